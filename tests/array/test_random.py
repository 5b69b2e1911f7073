# tests/array/test_random.py: RandomState against a pure-Python model of the generator (Python
# ints make the 128-bit arithmetic exact).
import inspect
import math

import numpy as np
import pytest

M = 6364136223846793005
MASK128 = (1 << 128) - 1
TWO_PI = 6.283185307179586


class Model:
    def __init__(self, seed=42):
        self.seed(seed)

    def seed(self, s):
        self.state = (s * M + 1) & MASK128

    def u32(self):
        old = self.state
        self.state = (old * M + 1) & MASK128
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        r = (old >> 59) & 31
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def u64(self):
        hi = self.u32()
        lo = self.u32()
        return hi << 32 | lo

    def f64(self):
        return (self.u64() >> 11) * 2.0**-53

    def normal(self):
        while True:
            u1 = self.f64()
            u2 = self.f64()
            if u1 > 0:
                break
        return math.cos(u2 * TWO_PI) * math.sqrt(math.log(u1) * -2.0)


def round_half_away(y):
    return math.floor(y + 0.5) if y >= 0 else -math.floor(-y + 0.5)


def sat(y):
    if math.isnan(y) or y <= 0:
        return 0
    return min(int(y), 2**64 - 1)


def binomial_model(g, n, p):
    if p <= 0:
        return 0.0
    if p >= 1:
        return float(n)
    mu, sigma = p * n, math.sqrt((1 - p) * (p * n))
    if n > 30:
        y = round_half_away(g.normal() * sigma + mu)
        return float(sat(min(max(y, 0), n)))
    return float(sum(1 for _ in range(n) if p > g.f64()))


def poisson_model(g, lam):
    if lam <= 0:
        return 0.0
    if lam < 30:
        limit, k, q = math.exp(-lam), -1, 1.0
        while True:
            q *= g.f64()
            k += 1
            if not limit < q:
                return float(k)
    return float(sat(max(round_half_away(g.normal() * math.sqrt(lam) + lam), 0)))


class TestGenerator:
    def test_known_first_values(self, A):
        assert A.RandomState(42).rand([3]).tolist() == [0.04890992589973597, 0.5961241628040019, 0.8856860417327234]

    @pytest.mark.parametrize("seed", [0, 1, 42, 2**32 + 5, 2**63, 2**64 - 1])
    def test_rand_follows_the_model(self, A, seed):
        g = Model(seed)
        assert A.RandomState(seed).rand([4, 50]).tolist() == [g.f64() for _ in range(200)]

    def test_default_seed_and_reseed(self, A):
        assert A.RandomState().rand([5]).tolist() == A.RandomState(42).rand([5]).tolist()
        r = A.RandomState(1)
        r.rand([3])
        assert r.seed(7) is None
        assert r.normal(size=[6]).tolist() == A.RandomState(7).normal(size=[6]).tolist()

    def test_state_carries_across_methods(self, A):
        r, g = A.RandomState(5), Model(5)
        got = r.rand([2]).tolist() + r.normal(size=[3]).tolist() + r.choice(10, size=2) + r.uniform(-1, 1).tolist()
        want = [g.f64(), g.f64()] + [g.normal() for _ in range(3)] + [g.u64() % 10 for _ in range(2)]
        want.append(g.f64() * 2.0 + -1.0)
        assert got == want


class TestSamplers:
    @pytest.mark.parametrize(
        "call, model",
        [
            (lambda r: r.uniform(2.0, 5.0, [100]), lambda g: g.f64() * 3.0 + 2.0),
            (lambda r: r.normal(1.5, 2.0, [100]), lambda g: g.normal() * 2.0 + 1.5),
            (lambda r: r.randint(5, size=[100]), lambda g: float(g.u64() % 5)),
            (lambda r: r.randint(-2, 2, size=[100]), lambda g: float(g.u64() % 4 - 2)),
            (lambda r: r.randint(-2**63, 2**63 - 1, size=[50]),
             lambda g: float(g.u64() % (2**64 - 1) - 2**63)),
            (lambda r: r.binomial(10, 0.3, [100]), lambda g: binomial_model(g, 10, 0.3)),
            (lambda r: r.binomial(100, 0.5, [100]), lambda g: binomial_model(g, 100, 0.5)),
            (lambda r: r.binomial(31, 0.999, [100]), lambda g: binomial_model(g, 31, 0.999)),
            (lambda r: r.poisson(3.5, [100]), lambda g: poisson_model(g, 3.5)),
            (lambda r: r.poisson(30.0, [100]), lambda g: poisson_model(g, 30.0)),
            (lambda r: r.poisson(size=[100]), lambda g: poisson_model(g, 1.0)),
        ],
    )
    def test_follow_the_model(self, A, call, model):
        g = Model(99)
        got = call(A.RandomState(99)).tolist()
        assert got == [model(g) for _ in range(len(got))]

    @pytest.mark.parametrize(
        "d",
        [1, 2, 3, 7, 10, 1000, 2**32 - 1, 2**32, 2**32 + 1, 12345678910111, 2**62 + 3, 2**63 - 1, 2**63, 2**63 + 1,
         2**64 - 3, 2**64 - 1],
    )
    def test_randint_remainders(self, A, d):
        low = -(2**63) if d > 2**63 else -(2**62)
        g = Model(d % 1000)
        got = A.RandomState(d % 1000).randint(low, low + d, size=[300]).tolist()
        assert got == [float(g.u64() % d + low) for _ in range(300)]

    @pytest.mark.parametrize(
        "call, want",
        [
            (lambda r: r.randint(3, 3, size=[4]), [3.0] * 4),
            (lambda r: r.randint(0, size=[4]), [0.0] * 4),
            (lambda r: r.binomial(10, 0.0, [3]), [0.0] * 3),
            (lambda r: r.binomial(10, 1.0, [3]), [10.0] * 3),
            (lambda r: r.poisson(0.0, [3]), [0.0] * 3),
        ],
    )
    def test_degenerate_cases_draw_nothing(self, A, call, want):
        r = A.RandomState(3)
        assert call(r).tolist() == want
        assert r.rand([2]).tolist() == A.RandomState(3).rand([2]).tolist()

    def test_no_trials(self, A):
        assert A.RandomState(1).binomial(0, 0.5, [3]).tolist() == [0.0] * 3

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda r: r.randint(3, 1, size=[4]), "low > high"),
            (lambda r: r.randint(-1), "low > high"),  # [0, -1)
            (lambda r: r.randint(2**63 - 1, -(2**63)), "low > high"),
            (lambda r: r.binomial(10, 1.5, [3]), "p < 0, p > 1 or p is NaN"),
            (lambda r: r.binomial(10, -1.0, [3]), "p < 0, p > 1 or p is NaN"),
            (lambda r: r.binomial(40, math.nan, [3]), "p < 0, p > 1 or p is NaN"),
            (lambda r: r.binomial(0, math.nan), "p < 0, p > 1 or p is NaN"),
            (lambda r: r.poisson(-1.0, [3]), "lam < 0 or lam is NaN"),
            (lambda r: r.poisson(-math.inf), "lam < 0 or lam is NaN"),
            (lambda r: r.poisson(math.nan, [3]), "lam < 0 or lam is NaN"),
        ],
    )
    def test_bad_parameters(self, A, call, message):
        # A constant drawn from parameters out of range would pass for a sample; numpy refuses
        # them alike.
        r = A.RandomState(3)
        with pytest.raises(ValueError) as e:
            call(r)
        assert str(e.value) == message
        with pytest.raises(ValueError):
            call(np.random.RandomState(3))
        assert r.rand([2]).tolist() == A.RandomState(3).rand([2]).tolist()  # nothing drawn

    def test_ranges(self, A):
        r = A.RandomState(11)
        assert set(r.randint(5, size=[500]).tolist()) == {0.0, 1.0, 2.0, 3.0, 4.0}
        assert set(r.randint(-2, 2, size=[200]).tolist()) == {-2.0, -1.0, 0.0, 1.0}
        assert all(0 <= v <= 100 for v in r.binomial(100, 0.5, [500]).tolist())
        assert all(0 <= v < 1 for v in r.rand([1000]).tolist())

    @pytest.mark.parametrize(
        "shape, size",
        [([2, 3], 6), ([], 1), ([0, 4], 0)],
    )
    def test_shapes(self, A, shape, size):
        r = A.RandomState(2)
        a = r.rand(shape)
        assert a.shape == shape and a.size == size
        assert A.RandomState(2).uniform().shape == [1] and A.RandomState(2).normal(size=None).shape == [1]
        if size == 0:
            assert r.rand([1]).tolist() == A.RandomState(2).rand([1]).tolist()  # drew nothing


class TestChoice:
    def test_with_replacement(self, A):
        g = Model(4)
        assert A.RandomState(4).choice(7, size=20) == [g.u64() % 7 for _ in range(20)]
        assert len(A.RandomState(4).choice(5)) == 1 and A.RandomState(4).choice(3, size=0) == []

    @pytest.mark.parametrize("n, k", [(5, 10), (10, 3), (1, 1), (0, 4), (2**40, 5), (2**64 - 1, 3)])
    def test_without_replacement_is_the_partial_shuffle(self, A, n, k):
        g = Model(8)
        m = min(n, k)
        swapped = {}
        for i in range(m):
            j = i + g.u64() % (n - i)
            swapped[i], swapped[j] = swapped.get(j, j), swapped.get(i, i)
        want = [swapped.get(i, i) for i in range(m)]
        got = A.RandomState(8).choice(n, size=k, replace=False)
        assert got == want and len(set(got)) == m
        if n == 5:
            assert sorted(got) == [0, 1, 2, 3, 4]

    def test_empty_range(self, A):
        with pytest.raises(ValueError, match="^cannot choose from an empty range$"):
            A.RandomState(1).choice(0)
        with pytest.raises(ValueError, match="^cannot choose from an empty range$"):
            A.RandomState(1).choice(0, size=3, replace=True)
        assert A.RandomState(1).choice(0, size=0) == [] and A.RandomState(1).choice(0, 3, False) == []

    @pytest.mark.parametrize("k", [2**62, 2**64 - 1])
    def test_huge_sample_is_a_memory_error(self, A, k):
        with pytest.raises(MemoryError):
            A.RandomState(1).choice(10, size=k)
        with pytest.raises(MemoryError):
            A.RandomState(1).choice(2**64 - 1, size=k, replace=False)


class TestClass:
    def test_conventions(self, A):
        assert repr(A.RandomState(1)) == "RandomState(pcg64)"
        assert A.RandomState.__module__ == "builtins"
        assert A.RandomState.__doc__.splitlines()[0] == "Python wrapper for the PCG64 random generator."
        assert str(inspect.signature(A.RandomState)) == "(seed=42)"
        names = [n for n in vars(A.RandomState) if not n.startswith("__")]
        assert names == ["seed", "rand", "uniform", "normal", "randint", "binomial", "poisson", "choice"]
        assert str(inspect.signature(A.RandomState.choice)) == "(self, /, n, size=None, replace=True)"
        with pytest.raises(TypeError):
            type("Sub", (A.RandomState,), {})

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda A, r: A.RandomState(-1), OverflowError, None),
            (lambda A, r: r.seed(-1), OverflowError, None),
            (lambda A, r: r.choice(-1), OverflowError, None),
            (lambda A, r: r.choice(3, size=-1), OverflowError, None),
            (lambda A, r: r.rand(3), TypeError, "argument 'shape': "),
            (lambda A, r: r.rand("ab"), TypeError, "argument 'shape': "),
            (lambda A, r: r.normal(size=4), TypeError, "argument 'size': "),
            (lambda A, r: r.randint(1.5), TypeError, "argument 'low': "),
            (lambda A, r: r.randint(2**63), OverflowError, None),
            (lambda A, r: r.uniform(low="a"), TypeError, "argument 'low': "),
            (lambda A, r: r.binomial(-3, 0.5), OverflowError, None),
            (lambda A, r: r.rand([2**40, 2**40]), MemoryError, None),
            (lambda A, r: r.normal(size=[2**62]), MemoryError, None),
        ],
    )
    def test_argument_errors(self, A, call, exc, text):
        with pytest.raises(exc) as info:
            call(A, A.RandomState(1))
        if text:
            assert str(info.value).startswith(text)
