"""Element-wise operations, axis reductions, matrix products, covariances and correlations split
over the kernel threads give the bytes of a one-thread run; a product on several threads stops
soon after Ctrl+C.

The same script runs in two child processes, one with the default threads and one limited to
a single thread (VORKA_KERNEL_THREADS=1); every result must hash the same. The arrays are large
enough to be cut into many chunks, with odd lengths and broadcast shapes so that chunk edges
fall inside rows.
"""
import os

import pytest

SCRIPT = r"""
import hashlib, struct
from vorka._array import RandomState

rng = RandomState(11)
def values(shape):  # mixed signs and magnitudes, so log and sqrt meet NaN too
    return rng.rand(shape).add_scalar(-0.3).mul_scalar(40.0)

def digest(a):
    return hashlib.sha256(struct.pack(f"<{a.size}d", *a.tolist())).hexdigest()

a, b = values([300_001]), values([300_001])
cube, col, row = values([3, 201, 703]), values([201, 1]), values([1, 703])
results = {
    "add": a + b, "sub": a - b, "mul": a * b, "div": a / b,
    "cube+col": cube + col, "row*cube": row * cube, "col/row": col / row, "cube-cube": cube - cube,
    "add_scalar": a.add_scalar(0.1), "mul_scalar": a.mul_scalar(-3.7), "abs": a.abs(), "sqrt": a.sqrt(),
    "exp": a.exp(), "log": a.log(), "clip": a.clip(-5.0, 7.5),
    "cumsum": a.cumsum(), "cumprod": a.mul_scalar(0.05).cumprod(),
    "dot": values([301, 600]).dot(values([600, 263])), "cov": values([530, 40]).cov(),
    "corrcoef": values([600, 9]).corrcoef(),
    "dot of integers": rng.randint(-999, 999, [700, 300]).dot(rng.randint(-999, 999, [300, 400])),
}
for axis in range(3):
    for method in ["sum_axis", "mean_axis", "min_axis", "max_axis", "var_axis", "std_axis"]:
        results[f"{method} {axis}"] = getattr(values([7, 300, 601]), method)(axis)
for name, r in results.items():
    print(name, r.shape, digest(r))
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: nothing runs in parallel")
def test_parallel_run_equals_one_thread_run(run_kernel_threads):
    # OpenBLAS may print "BLAS : Bad memory unallocation! ..." to standard output on a loaded
    # machine (its own buffer table); the results are the digests.
    def results(threads):
        return [line for line in run_kernel_threads(SCRIPT, threads) if not line.startswith("BLAS : ")]

    parallel = results(None)
    assert len(parallel) == 21 + 18
    assert parallel == results(1)


FORK = r"""
import os
from vorka._array import RandomState

a = RandomState(3).rand([1_000_000])
want = (a + a).tolist()
pid = os.fork()
if pid == 0:  # the child's kernel threads are its own: the parent's did not survive the fork
    os._exit(0 if (a + a).tolist() == want else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.no_sanitizer(reason="ThreadSanitizer cannot start threads in a forked child of a threaded process", sanitizers=("tsan",))
def test_forked_child_runs_parallel_work(run_kernel_threads):
    assert run_kernel_threads(FORK, None) == ["0"]


# Two threads: the call's helper must stop too, so the time runs to the end of the call. It is
# measured against a product of the same kind on an eighth of the work, timed beside it: the
# call ends sooner than that, where running on would take some eight times as long.
@pytest.mark.no_sanitizer(reason="a time bound: a sanitizer build runs the work many times slower")
@pytest.mark.timeout(300)
@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: nothing runs in parallel")
@pytest.mark.parametrize("operand, n", [("rng.rand([{n}, {n}])", 4000), ("rng.randint(-999, 999, [{n}, {n}])", 6000)],
                         ids=["our kernel", "integers"])
def test_ctrl_c_ends_a_product_on_several_threads(operand, n, interrupt_long_call):
    setup = ("import os\n"
             "os.environ['VORKA_KERNEL_THREADS'] = '2'\n"
             "from vorka._array import RandomState\n"
             f"rng = RandomState(1)\na = {operand.format(n=n)}\nb = {operand.format(n=n // 2)}\n")
    assert interrupt_long_call(setup, "a.dot(a)", delay=0.3, until_end=True, reference="b.dot(b)") < 1
