# tests/array/test_stats.py: whole-array statistics.
import math
import warnings

import numpy as np
import pytest

from array_support import same_floats, same_values, seq_sum

NAN, INF = math.nan, math.inf


def arr(A, xs, shape=None):
    return A.ndarray([float(x) for x in xs], shape)


def seq_model(xs):
    """The sequential definitions, in Python floats."""
    n = len(xs)
    m = seq_sum(xs) / n
    ss = seq_sum((x - m) ** 2 for x in xs)
    return m, ss


def nan_or_eq(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


@pytest.fixture(scope="module")
def messy():
    rng = np.random.default_rng(9)
    return (rng.normal(size=997) * 1e3 + rng.uniform(-1e-3, 1e-3, size=997)).tolist()


class TestSums:
    def test_sequential_bits(self, A, messy):
        a = arr(A, messy, [997])
        m, ss = seq_model(messy)
        n = len(messy)
        assert a.sum() == seq_sum(messy)
        assert a.mean() == m
        assert a.var() == ss / (n - 1) and a.std() == math.sqrt(ss / (n - 1))
        assert a.var_pop() == ss / n and a.std_pop() == math.sqrt(ss / n)
        assert a.sem() == math.sqrt(ss / (n - 1)) / math.sqrt(n)
        assert a.coefficient_of_variation() == math.sqrt(ss / (n - 1)) / abs(m)

    def test_close_to_numpy_on_large_input(self, A):
        x = np.random.default_rng(2).normal(size=200_000)
        a = arr(A, x)
        assert a.sum() == pytest.approx(x.sum(), rel=1e-10, abs=1e-9)
        assert a.std() == pytest.approx(x.std(ddof=1), rel=1e-12)

    def test_sum_is_not_compensated(self, A):
        xs = [1e16, 1.0, 1.0, -1e16]
        assert arr(A, xs).sum() == 0.0 != math.fsum(xs)

    @pytest.mark.parametrize(
        "method, want",
        [
            # A sum of nothing is 0.0; a mean or spread of nothing is NaN, as numpy gives.
            ("sum", 0.0), ("mean", NAN), ("var", NAN), ("std", NAN), ("var_pop", NAN), ("std_pop", NAN),
            ("min", None), ("max", None), ("median", None), ("mode", None), ("iqr", None),
            ("skew", NAN), ("kurtosis", NAN), ("geometric_mean", NAN), ("harmonic_mean", NAN), ("sem", NAN),
            ("coefficient_of_variation", NAN),
        ],
    )
    def test_empty(self, A, method, want):
        got = getattr(A.zeros([0, 3]), method)()
        assert got is None if want is None else nan_or_eq(got, want)
        numpy_name = {"var": "var", "std": "std", "mean": "mean", "var_pop": "var", "std_pop": "std"}.get(method)
        if numpy_name:
            with np.errstate(all="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ddof = 1 if method in ("var", "std") else 0
                kw = {} if method == "mean" else {"ddof": ddof}
                assert nan_or_eq(got, float(getattr(np.zeros([0, 3]), numpy_name)(**kw)))

    def test_empty_with_arguments(self, A):
        e = A.zeros([0])
        assert math.isnan(e.moment(2)) and math.isnan(e.trim_mean(0.1))
        assert e.percentile(50) is None and e.quantile(0.5) is None
        z = e.zscore()
        assert z.shape == [0] and z.tolist() == []

    @pytest.mark.parametrize(
        "method, want",
        # The sample form (n - 1) has no spread of one value, as numpy's ddof=1 gives.
        [("var", NAN), ("std", NAN), ("sem", NAN), ("coefficient_of_variation", NAN), ("median", 5.0),
         ("mode", 5.0), ("var_pop", 0.0), ("skew", NAN), ("kurtosis", NAN)],
    )
    def test_one_element(self, A, method, want):
        assert nan_or_eq(getattr(arr(A, [5.0]), method)(), want)

    def test_zero_dimensional_counts_one(self, A):
        a = A.ndarray([4.0], [])
        assert a.sum() == 4.0 and a.mean() == 4.0 and a.zscore().shape == []


class TestMinMax:
    @pytest.mark.parametrize(
        "data, lo, hi",
        [
            # a NaN anywhere makes both NaN (numpy's rule)
            ([NAN, 1.0], NAN, NAN),
            ([1.0, NAN], NAN, NAN),
            ([3.0, NAN, -2.0, 9.0], NAN, NAN),
            ([0.0, -0.0], 0.0, 0.0),
            ([-0.0, 0.0], -0.0, -0.0),
            ([5.0, -0.0, 0.0], -0.0, 5.0),
            ([-5.0, 0.0, -0.0], -5.0, 0.0),
            ([INF, -INF], -INF, INF),
        ],
    )
    def test_replace_only_when_strictly_better(self, A, data, lo, hi):
        a = arr(A, data)
        for got, want in ((a.min(), lo), (a.max(), hi)):
            assert (math.isnan(got) and math.isnan(want)) or same_floats([got], [want])

    def test_long_arrays(self, A):
        rng = np.random.default_rng(4)
        for size in (1, 31, 32, 33, 100, 1000):
            x = rng.normal(size=size)
            x[rng.integers(0, size, size=size // 10)] = NAN
            x[0] = abs(x[0]) if not math.isnan(x[0]) else 1.0
            a = arr(A, x)
            assert nan_or_eq(a.min(), np.min(x)) and nan_or_eq(a.max(), np.max(x))
            assert arr(A, x[~np.isnan(x)]).min() == np.nanmin(x)
        z = [1.0] * 100 + [-0.0] + [0.0] * 40
        assert same_floats([arr(A, z).min()], [-0.0])


class TestOrderStatistics:
    @pytest.mark.parametrize(
        "data, method, args, want",
        [
            ([1, 2, 3, 4], "median", (), 2.5),
            ([1, 2, 3, 4], "percentile", (50,), 2.5),
            ([1, 2, 3, 4], "quantile", (0.25,), 1.75),
            ([1, 2, 3, 4], "iqr", (), 1.5),
            ([1, NAN, 0], "median", (), NAN),
            ([3, 1, 2], "median", (), 2.0),
            ([1, 2, 3, 4], "percentile", (100.5,), None),
            ([1, 2, 3, 4], "percentile", (-1,), None),
            ([1, 2, 3, 4], "quantile", (1.5,), None),
            ([4, 2, 3, 1], "percentile", (100,), 4.0),
            ([4, 2, 3, 1], "percentile", (0,), 1.0),
            ([0.0, -0.0], "percentile", (0,), -0.0),
            ([1, 2, 3, 10], "trim_mean", (0.5,), 2.5),
            ([1, 2, 3, 10], "trim_mean", (-0.2,), 4.0),
            ([1, 2, 3, 10], "trim_mean", (NAN,), 4.0),
            ([1, 2, 3, 10], "trim_mean", (1e300,), 2.5),
            (list(range(10)), "trim_mean", (0.1,), 4.5),
        ],
    )
    def test_cases(self, A, data, method, args, want):
        got = getattr(arr(A, data), method)(*args)
        assert got is None if want is None else same_floats([got], [float(want)])

    def test_against_numpy(self, A):
        rng = np.random.default_rng(8)
        for n in (1, 2, 5, 100, 1001):
            x = rng.normal(size=n)
            x[: n // 3] = np.round(x[: n // 3])  # ties
            a = arr(A, x)
            assert a.median() == np.median(x)
            for q in (0, 12.5, 25, 50, 73.3, 99, 100):
                assert a.percentile(q) == pytest.approx(np.percentile(x, q), rel=1e-15, abs=1e-15)
            assert a.iqr() == pytest.approx(np.percentile(x, 75) - np.percentile(x, 25), abs=1e-14)

    def test_percentile_formula_bits(self, A):
        xs = [0.1, 0.7, 0.3, 0.9, 0.5]
        s = sorted(xs)
        rank = 4 * (37.0 / 100)
        f = rank - 1
        assert arr(A, xs).percentile(37.0) == f * s[2] + (1 - f) * s[1]

    def test_trim_mean_sums_in_ascending_order(self, A):
        xs = [1e16, 3.0, -1e16, 1.0, 1.0, 2.0]
        s = sorted(xs)[1:-1]
        assert arr(A, xs).trim_mean(0.2) == seq_sum(s) / 4

    # Every entry point that takes a rank, over arrays with values, none and a NaN, with a NaN q
    # of either sign and its neighbours. numpy refuses a NaN q and one out of range alike;
    # deliberate: a q out of range gives None here, as it always has, and only NaN is refused.
    @pytest.mark.parametrize("data", [[4, 2, 3, 1], [], [1, NAN], [7.5]])
    @pytest.mark.parametrize("method, q, numpy_fn", [
        ("percentile", NAN, np.percentile), ("percentile", -NAN, np.percentile),
        ("quantile", NAN, np.quantile), ("quantile", -NAN, np.quantile),
        ("percentile", INF, np.percentile), ("percentile", -1e-300, np.percentile),
        ("quantile", 1 + 2**-52, np.quantile), ("quantile", -INF, np.quantile),
        ("percentile", 100, np.percentile), ("quantile", 0.0, np.quantile), ("quantile", 0.4, np.quantile),
    ])
    def test_q_against_numpy(self, A, data, method, q, numpy_fn):
        a = arr(A, data)
        try:
            want = float(numpy_fn(np.array(data, dtype=float), q))
        except ValueError:
            want = ValueError
        except IndexError:  # numpy has no rank of no values
            want = None
        if math.isnan(q):
            assert want is ValueError
            with pytest.raises(ValueError) as e:
                getattr(a, method)(q)
            assert str(e.value) == f"Invalid operation: {method} q is NaN"
        elif want is ValueError or want is None:
            assert getattr(a, method)(q) is None
        else:
            assert same_values([getattr(a, method)(q)], [want])

    def test_nan_makes_every_rank_nan(self, A):
        negative_nan = math.copysign(NAN, -1.0)
        for data in ([NAN, 1.0, 2.0], [1.0, negative_nan, 2.0]):
            for q in (0, 50, 100):
                assert math.isnan(arr(A, data).percentile(q)) and math.isnan(np.percentile(data, q))


class TestShapeStatistics:
    @pytest.mark.parametrize(
        "data, want",
        [([1, 2, 2, 3], 2.0), ([0.1, 0.1 + 1e-12], 0.1), ([NAN, 0.0, 5.0, 0.0], NAN), ([7.0], 7.0),
         ([INF, INF, 1.0], INF), ([3.0, 3.0, 1.0, 1.0], 3.0)],
    )
    def test_mode(self, A, data, want):
        assert nan_or_eq(arr(A, data).mode(), want)

    def test_means(self, A):
        assert arr(A, [2, 8]).geometric_mean() == pytest.approx(4.0)
        assert arr(A, [1, 4]).harmonic_mean() == pytest.approx(1.6)
        for data in ([1.0, 0.0], [1.0, -0.0], [2.0, -1.0]):
            assert math.isnan(arr(A, data).harmonic_mean())

    @pytest.mark.parametrize("data", [[1.0, 0.0], [0.0, 5.0, 2.0], [1.0, -0.0], [0.0], [2.0, -1.0], [0.0, -1.0]])
    def test_geometric_mean_with_zero_or_negative(self, A, data):
        # A zero makes the product zero (0.0); a negative value has no real root (NaN).
        got = arr(A, data).geometric_mean()
        want = 0.0 if min(data) >= 0 else NAN
        assert nan_or_eq(got, want)
        gmean = pytest.importorskip("scipy.stats").gmean
        with np.errstate(all="ignore"):
            assert nan_or_eq(got, float(gmean(data)))

    def test_moments_against_the_definitions(self, A, messy):
        a = arr(A, messy)
        m, ss = seq_model(messy)
        n = len(messy)
        m2 = ss / n
        m3 = seq_sum((x - m) * (x - m) * (x - m) for x in messy) / n
        m4 = seq_sum(((x - m) * (x - m)) ** 2 for x in messy) / n
        assert a.skew() == m3 / m2 ** 1.5 * (math.sqrt((n - 1) * n) / (n - 2))
        g2 = m4 / (m2 * m2) - 3
        assert a.kurtosis() == ((n + 1) * g2 + 6) * ((n - 1) / ((n - 3) * (n - 2)))
        assert a.moment(2) == a.var_pop()
        assert a.moment(0) == 1.0
        assert abs(a.moment(1)) < 1e-9
        assert a.moment(-2) == pytest.approx(seq_sum((x - m) ** -2 for x in messy) / n, rel=1e-12)

    def test_constant_arrays(self, A):
        assert arr(A, [2, 2, 2]).skew() == 0.0 and arr(A, [2, 2, 2, 2]).kurtosis() == 0.0
        assert math.isnan(arr(A, [1, 2]).skew()) and math.isnan(arr(A, [1, 2, 3]).kurtosis())
        assert math.isnan(arr(A, [0, 0]).coefficient_of_variation())

    def test_zscore(self, A, messy):
        a = arr(A, messy, [1, 997])
        z = a.zscore()
        m, ss = seq_model(messy)
        s = math.sqrt(ss / (len(messy) - 1))
        assert z.shape == [1, 997] and same_floats(z.tolist(), [(x - m) / s for x in messy])
        assert arr(A, [3, 3, 3]).zscore().tolist() == [0.0, 0.0, 0.0]
        assert arr(A, [5]).zscore().tolist() == [5.0]

    @pytest.mark.parametrize(
        "method, arg, exc",
        [("moment", 2**31, OverflowError), ("moment", 1.5, TypeError), ("percentile", "x", TypeError),
         ("trim_mean", None, TypeError), ("quantile", [1], TypeError)],
    )
    def test_argument_errors(self, A, method, arg, exc):
        with pytest.raises(exc) as info:
            getattr(arr(A, [1, 2]), method)(arg)
        if exc is TypeError:
            assert str(info.value).startswith("argument '")
