# tests/array/test_nan_rule.py: one rule for NaN wherever it stands, numpy's: it makes the
# extremes and the order statistics NaN, the index searches give the first NaN's position; a
# histogram refuses a range that is not finite.
import math
import warnings

import numpy as np
import pytest

NAN, INF = math.nan, math.inf

PLACES = [
    [3, NAN, 1, 2],
    [NAN, 3, 1, 2],
    [3, 1, 2, NAN],
    [3, NAN, 1],
    [NAN, NAN, 1],
    [1, 2, NAN, NAN],
    [-INF, NAN, INF],
    # past the vector loops: a NaN in the middle, at the end, in the tail after the vectors
    [float(i % 17) for i in range(100)] + [NAN] + [float(i) for i in range(50)],
    [float(i) for i in range(257)] + [NAN],
    [float(i) for i in range(1000)] + [NAN] + [-1.0, 9e9, -0.0],
]


def nan_or_eq(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


class TestNanWhereverItStands:
    @pytest.mark.parametrize("data", PLACES)
    @pytest.mark.parametrize("method, args, oracle", [
        ("min", (), np.min),
        ("max", (), np.max),
        ("median", (), np.median),
        ("percentile", (25,), lambda x: np.percentile(x, 25)),
        ("percentile", (100,), lambda x: np.percentile(x, 100)),
        ("quantile", (0.5,), lambda x: np.quantile(x, 0.5)),
        ("quantile", (0.0,), lambda x: np.quantile(x, 0.0)),
        ("argmin", (), np.argmin),
        ("argmax", (), np.argmax),
    ])
    def test_as_numpy(self, A, data, method, args, oracle):
        got = getattr(A.array(data), method)(*args)
        with np.errstate(invalid="ignore"):  # numpy's interpolation between inf and NaN
            want = oracle(np.array(data))
        if method.startswith("arg"):
            assert got == want == data.index(next(v for v in data if v != v))
        else:
            assert math.isnan(got) and math.isnan(want)

    @pytest.mark.parametrize("method", ["min_axis", "max_axis"])
    def test_axis_lanes(self, A, method):
        rng = np.random.default_rng(5)
        for shape in ([3, 4], [40, 7], [7, 300]):
            x = rng.normal(size=shape)
            x.ravel()[rng.integers(0, x.size, size=5)] = NAN
            for axis in (0, 1):
                got = getattr(A.array(x.ravel().tolist(), shape), method)(axis).tolist()
                want = getattr(np, method[:3])(x, axis=axis).tolist()
                assert all(nan_or_eq(g, w) for g, w in zip(got, want))

    def test_without_nan_nothing_changes(self, A):
        rng = np.random.default_rng(6)
        x = rng.normal(size=999)
        a = A.array(x.tolist())
        assert (a.min(), a.max(), a.argmin()) == (x.min(), x.max(), x.argmin())
        assert a.median() == np.median(x) and a.percentile(30) == np.percentile(x, 30)


class TestSampleSpread:
    @pytest.mark.parametrize("data", [[5.0], [NAN], [NAN, 1.0], [1.0, NAN, 2.0], [INF], [-INF, INF]])
    @pytest.mark.parametrize("method", ["var", "std"])
    def test_as_numpy_ddof_1(self, A, data, method):
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = getattr(np, method)(np.array(data), ddof=1)
        assert nan_or_eq(getattr(A.array(data), method)(), want)

    @pytest.mark.parametrize("method", ["var_axis", "std_axis"])
    @pytest.mark.parametrize("shape, axis", [([1, 4], 0), ([4, 1], 1), ([2, 1, 3], 1)])
    def test_axis_of_one(self, A, method, shape, axis):
        x = np.arange(float(np.prod(shape))).reshape(shape)
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = getattr(np, method[:3])(x, axis=axis, ddof=1).ravel().tolist()
        got = getattr(A.array(x.ravel().tolist(), shape), method)(axis).tolist()
        assert all(nan_or_eq(g, w) for g, w in zip(got, want)) and len(got) == len(want)


class TestHistogramRange:
    @pytest.mark.parametrize("data, shown", [
        ([1, 2, INF], "[1.0, inf]"),
        ([-INF, 0.5], "[-inf, 0.5]"),
        ([INF, NAN, INF], "[inf, inf]"),
    ])
    def test_not_finite_is_refused_as_numpy(self, A, data, shown):
        with pytest.raises(ValueError) as e:
            A.array(data).histogram(3)
        assert str(e.value) == f"Invalid operation: autodetected range of {shown} is not finite"
        with pytest.raises(ValueError, match="autodetected range of .* is not finite"):
            np.histogram(np.array(data), 3)

    def test_finite_range_with_nan_is_binned(self, A):
        counts, edges = A.array([0, 10, NAN]).histogram(2)
        assert (counts, edges) == ([1, 1], [0.0, 5.0, 10.0])


class TestCorrelationWithoutVariance:
    def test_nan_as_numpy(self, A):
        x = np.array([[1, 1, 1], [1, 2, 3], [3, 1, 2]], dtype=float)
        got = np.array(A.array(x.ravel().tolist(), [3, 3]).corrcoef().tolist()).reshape(3, 3)
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = np.corrcoef(x)
        assert np.array_equal(np.isnan(got), np.isnan(want)) and np.isnan(got[0]).all()
        assert np.allclose(got[1:, 1:], want[1:, 1:])
