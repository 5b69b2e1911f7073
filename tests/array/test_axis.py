# tests/array/test_axis.py: reductions along one axis.
import math
import warnings

import numpy as np
import pytest

from array_support import same_floats, seq_sum

NAN = math.nan
METHODS = ["sum_axis", "mean_axis", "min_axis", "max_axis", "var_axis", "std_axis"]


def lanes(x, axis):
    """Every lane of x along axis, in output order, as Python lists."""
    moved = np.moveaxis(x, axis, -1)
    return [list(map(float, lane)) for lane in moved.reshape(-1, x.shape[axis])] if x.shape[axis] else []


def lane_model(method, xs):
    n = len(xs)
    if method in ("sum_axis", "mean_axis"):
        s = seq_sum(xs)
        return s if method == "sum_axis" else (s / n if n else NAN)
    if method in ("min_axis", "max_axis"):
        if not xs:
            return 0.0
        cur = xs[0]
        for v in xs[1:]:
            if (v < cur) if method == "min_axis" else (v > cur):
                cur = v
        return NAN if any(math.isnan(v) for v in xs) else cur  # a NaN anywhere, as numpy
    if n < 2:
        return math.nan
    m = seq_sum(xs) / n
    var = seq_sum((v - m) * (v - m) for v in xs) / (n - 1)
    return var if method == "var_axis" else math.sqrt(var)


class TestValues:
    def test_two_by_three(self, A):
        a = A.ndarray([1, 2, 3, 4, 5, 6], [2, 3])
        assert a.sum_axis(0).tolist() == [5, 7, 9] and a.sum_axis(0).shape == [3]
        assert a.sum_axis(1).tolist() == [6, 15] and a.sum_axis(1).shape == [2]
        assert a.mean_axis(1).tolist() == [2, 5]
        assert a.max_axis(0).tolist() == [4, 5, 6]
        assert a.var_axis(1).tolist() == [1, 1]
        assert a.std_axis(0).tolist() == [math.sqrt(4.5)] * 3

    @pytest.mark.parametrize("method", METHODS)
    @pytest.mark.parametrize("shape, axis", [([2, 3, 4], 1), ([5, 40], 1), ([40, 5], 0), ([3, 17, 9], 2),
                                             ([2, 3, 4], 0), ([7], 0), ([1, 3], 0), ([9, 1, 33], 1),
                                             # split over the kernel threads: runs of side-by-side
                                             # lanes with a short last one, and groups of rows
                                             ([3, 40, 2100], 1), ([40, 2100], 0), ([2100, 70], 1)])
    def test_each_lane_is_the_sequential_reduction(self, A, method, shape, axis):
        rng = np.random.default_rng(sum(shape) + axis)
        x = rng.normal(size=shape) * 1e4
        x.ravel()[::7] = np.round(x.ravel()[::7])
        got = getattr(A.ndarray(x.ravel().tolist(), shape), method)(axis)
        want_shape = shape[:axis] + shape[axis + 1:]
        assert got.shape == want_shape
        assert same_floats(got.tolist(), [lane_model(method, lane) for lane in lanes(x, axis)])

    @pytest.mark.parametrize("method", ["min_axis", "max_axis", "sum_axis"])
    def test_nan_in_lanes(self, A, method):
        x = np.array([[NAN, 1.0, 2.0], [1.0, NAN, 2.0]])
        for axis in (0, 1):
            got = getattr(A.ndarray(x.ravel().tolist(), [2, 3]), method)(axis).tolist()
            want = [lane_model(method, lane) for lane in lanes(x, axis)]
            assert len(got) == len(want) and all(
                (math.isnan(g) and math.isnan(w)) or g == w for g, w in zip(got, want))
            if method != "sum_axis":
                want = getattr(np, method[:3])(x, axis=axis).tolist()
                assert [math.isnan(g) for g in got] == [math.isnan(w) for w in want]

    def test_empty_lanes_and_outputs(self, A):
        # Along an empty axis: a sum is 0.0; a mean, extreme or spread of no values is NaN (numpy
        # gives NaN for the mean, var and std, and refuses the extremes).
        a = A.zeros([3, 0])
        assert a.sum_axis(1).tolist() == [0.0, 0.0, 0.0]
        for method in ("mean_axis", "min_axis", "max_axis", "var_axis", "std_axis"):
            assert all(math.isnan(v) for v in getattr(a, method)(1).tolist()), method
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert all(math.isnan(v) for v in np.zeros([3, 0]).var(axis=1, ddof=1))
        e = a.sum_axis(0)
        assert e.shape == [0] and e.tolist() == []
        assert A.ndarray([1, 2, 3]).sum_axis(0).shape == [] and A.ndarray([1, 2, 3]).sum_axis(0)[()] == 6.0
        # The sample spread of one value has no value, as numpy's ddof=1 gives.
        assert all(math.isnan(v) for v in A.zeros([1, 3]).var_axis(0).tolist())

    def test_random_shapes_against_numpy(self, A):
        rng = np.random.default_rng(12)
        for _ in range(150):
            shape = [int(v) for v in rng.integers(0, 5, size=rng.integers(1, 5))]
            axis = int(rng.integers(0, len(shape)))
            x = rng.normal(size=shape)
            a = A.ndarray(x.ravel().tolist(), shape)
            got = a.sum_axis(axis)
            want = x.sum(axis=axis)
            assert got.shape == list(want.shape)
            assert np.allclose(got.tolist(), want.ravel(), rtol=1e-12, atol=1e-12)
            if x.shape[axis] > 0:
                assert got.shape == list(x.max(axis=axis).shape)
                assert a.max_axis(axis).tolist() == x.max(axis=axis).ravel().tolist()


class TestErrors:
    @pytest.mark.parametrize("method", METHODS)
    def test_axis_past_the_last(self, A, method):
        with pytest.raises(ValueError) as info:
            getattr(A.zeros([3, 4]), method)(2)
        assert str(info.value) == "Index [2] out of bounds for shape [3, 4]"
        with pytest.raises(ValueError, match=r"^Index \[0\] out of bounds for shape \[\]$"):
            getattr(A.ndarray([1.0], []), method)(0)

    @pytest.mark.parametrize("axis, exc", [(-1, OverflowError), (1.0, TypeError), ("0", TypeError)])
    def test_axis_conversion(self, A, axis, exc):
        with pytest.raises(exc) as info:
            A.zeros([2, 2]).sum_axis(axis)
        if exc is TypeError:
            assert str(info.value).startswith("argument 'axis': ")
