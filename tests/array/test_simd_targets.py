"""Each SIMD target built into the library gives the bits of the scalar build: matrix products,
covariances, element-wise operations, axis reductions and the whole-array extremes.

The same script runs in a child per target (VORKA_SIMD_TARGET, set before the first kernel call,
pins the dispatch; the child checks that the pin took) and prints a digest per result; every
target's digests must equal the SCALAR ones. The shapes put tile and vector edges at odd places,
and the inputs hold signed zeros, infinities and NaN (NaN compared as NaN, whatever its bits).
"""
import pytest

from _vorka_binding_test import simd_targets

SCRIPT = r"""
import hashlib, math, os
os.environ["VORKA_SIMD_TARGET"] = {target!r}
from _vorka_binding_test import simd_targets
from vorka._array import RandomState, ndarray
assert simd_targets()[0] == {target!r}, simd_targets()

rng = RandomState(5)
def values(shape, scale=1.0):
    a = rng.normal(0.0, scale, shape).tolist()
    for i, v in zip(range(0, len(a), 37), [0.0, -0.0, math.inf, -math.inf, math.nan] * len(a)):
        a[i] = v
    return ndarray(a, shape)

def digest(a):
    return hashlib.sha256(repr(["nan" if v != v else v for v in a.tolist()]).encode()).hexdigest()

results = {{}}
for m, k, n in [(1, 1, 1), (7, 300, 53), (64, 257, 512), (130, 5, 270), (301, 600, 263)]:
    results[f"dot {{m}}x{{k}}x{{n}}"] = values([m, k], 1e3).dot(values([k, n], 1e-3))
for v, o in [(1, 5), (33, 500), (300, 70)]:
    results[f"cov {{v}}x{{o}}"] = values([v, o]).cov()
a, b = values([1003]), values([1003])
cube, col, row = values([3, 41, 37]), values([41, 1]), values([1, 37])
results.update({{
    "add": a + b, "sub": a - b, "mul": a * b, "div": a / b, "cube+col": cube + col, "row/cube": row / cube,
    "add_scalar": a.add_scalar(0.1), "mul_scalar": a.mul_scalar(-3.7), "abs": a.abs(), "sqrt": a.sqrt(),
    "clip": a.clip(-0.5, 0.75), "clip nan": a.clip(math.nan, 0.0),
}})
for axis in range(3):
    for method in ["sum_axis", "mean_axis", "min_axis", "max_axis", "var_axis", "std_axis"]:
        results[f"{{method}} {{axis}}"] = getattr(cube, method)(axis)
zeros = ndarray([0.0, -0.0] * 40 + [1.0] * 3, [83])
clean = [v for v in a.tolist() if v == v]
clean = ndarray(clean, [len(clean)])
for name, x in [("a", a), ("a without nan", clean), ("zeros", zeros), ("-zeros", zeros.mul_scalar(-1.0))]:
    results[f"min max argmin argmax {{name}}"] = ndarray([x.min(), x.max(), x.argmin(), x.argmax()], [4])
for name, r in results.items():
    print(name, r.shape, digest(r))
"""


@pytest.mark.parametrize("target", ["AVX3", "AVX2", "SSE4", "SSSE3"])
def test_target_gives_the_scalar_bits(target, run_kernel_threads):
    if target not in simd_targets()[1:]:
        pytest.skip(f"this processor does not run {target}")
    got = run_kernel_threads(SCRIPT.format(target=target), None)
    assert len(got) == 8 + 12 + 18 + 4
    assert got == run_kernel_threads(SCRIPT.format(target="SCALAR"), None)
