# tests/array/test_cov_histogram.py: covariance, correlation and the histogram.
import math
import warnings

import numpy as np
import pytest

from array_support import same_floats, same_values, seq_matmul, seq_sum

NAN, INF = math.nan, math.inf


def cov_model(rows):
    o = len(rows[0])
    means = [seq_sum(r) / o for r in rows]
    v = len(rows)
    c = [[0.0] * v for _ in range(v)]
    for i in range(v):
        for j in range(i, v):
            s = seq_sum((rows[j][t] - means[j]) * (rows[i][t] - means[i]) for t in range(o))
            c[i][j] = c[j][i] = s / (o - 1)
    return [x for row in c for x in row]


class TestCovariance:
    def test_small(self, A):
        a = A.ndarray([1, 2, 3, 2, 4, 6], [2, 3])
        assert a.cov().tolist() == [1, 2, 2, 4] and a.cov().shape == [2, 2]
        assert a.corrcoef().tolist() == pytest.approx([1, 1, 1, 1])
        assert A.zeros([0, 5]).cov().shape == [0, 0]

    @pytest.mark.parametrize("v, o", [(1, 2), (3, 10), (7, 129), (20, 33)])
    def test_bits_of_the_definition(self, A, v, o):
        rng = np.random.default_rng(v * o)
        x = rng.normal(size=(v, o)) * 10 + 3
        got = A.ndarray(x.ravel().tolist(), [v, o]).cov().tolist()
        want = cov_model(x.tolist())
        assert same_floats(got, want)
        assert np.allclose(got, np.cov(x).ravel(), rtol=1e-12, atol=1e-12)
        c = np.array(want).reshape(v, v)
        d = np.sqrt(np.diag(c))
        r = A.ndarray(x.ravel().tolist(), [v, o]).corrcoef().tolist()
        assert r == [c[i, j] / (d[j] * d[i]) for i in range(v) for j in range(v)]

    # Enough rows for many bands on the kernel threads, the upper half computed and mirrored.
    @pytest.mark.parametrize("v, o", [(300, 70), (530, 9), (40, 1100)])
    def test_bits_of_the_definition_split_over_threads(self, A, v, o):
        rng = np.random.default_rng(v + o)
        x = rng.normal(size=(v, o)) * 10 + 3
        x[7, 3] = NAN
        means = np.array([seq_sum(r) / o for r in x.tolist()])
        centred = x - means[:, None]
        want = seq_matmul(centred, centred.T) / (o - 1)
        assert same_values(A.ndarray(x.ravel().tolist(), [v, o]).cov().tolist(), want.ravel().tolist())

    def test_integer_rows_match_numpy(self, A):
        x = np.random.default_rng(3).integers(-20, 20, size=(6, 40)).astype(float)
        assert np.allclose(A.ndarray(x.ravel().tolist(), [6, 40]).cov().tolist(), np.cov(x).ravel())

    @pytest.mark.parametrize("rows", [
        [[1, 1, 1], [1, 2, 3]],                    # zero variance: no correlation, itself included
        [[1, 1, 1], [NAN, 2, 3], [4, 5, 7]],       # and a NaN row
        [[2, 2, 2, 2], [5, 5, 5, 5]],
    ])
    def test_zero_or_nan_variance_is_nan_as_numpy(self, A, rows):
        x = np.array(rows, dtype=float)
        got = A.ndarray(x.ravel().tolist(), list(x.shape)).corrcoef().tolist()
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = np.corrcoef(x).ravel()
        assert np.array_equal(np.isnan(got), np.isnan(want))
        assert np.allclose(np.array(got)[~np.isnan(want)], want[~np.isnan(want)])

    @pytest.mark.parametrize("method", ["cov", "corrcoef"])
    @pytest.mark.parametrize(
        "shape, text",
        [
            ([2, 1], "Invalid operation: need at least 2 observations"),
            ([0, 0], "Invalid operation: need at least 2 observations"),
            ([2, 2, 2], "Shape mismatch: expected [2], got [3]"),
            ([4], "Shape mismatch: expected [2], got [1]"),
            ([], "Shape mismatch: expected [2], got [0]"),
        ],
    )
    def test_errors(self, A, method, shape, text):
        with pytest.raises(ValueError) as info:
            getattr(A.zeros(shape), method)()
        assert str(info.value) == text


class TestHistogram:
    @pytest.mark.parametrize(
        "data, bins, counts, edges",
        [
            ([0, 1, 2, 3, 4], 4, [1, 1, 1, 2], [0, 1, 2, 3, 4]),
            ([7, 7, 7], 10, [3], [7.0, 7.0]),
            # NaN has no place on the range: left out of the bounds and the counts.
            ([5, NAN], 3, [1], [5.0, 5.0]),
            ([0, 10, NAN], 2, [1, 1], [0, 5, 10]),
            ([NAN, 0, NAN, 4, 1], 2, [2, 1], [0, 2, 4]),
            ([1, 2, 3], 0, [], []),
            ([], 5, [], []),
            ([0, 1], 1, [2], [0, 1]),
        ],
    )
    def test_cases(self, A, data, bins, counts, edges):
        got = A.ndarray([float(x) for x in data]).histogram(bins)
        assert type(got) is tuple and got == (counts, [float(e) for e in edges])
        assert all(type(c) is int for c in got[0])

    def test_all_nan(self, A):
        assert A.ndarray([NAN, NAN]).histogram(2) == ([], [])

    def test_nan_left_out_as_numpy(self, A):
        rng = np.random.default_rng(9)
        x = rng.normal(size=2000)
        x[rng.random(2000) < 0.2] = np.nan
        for bins in (1, 4, 13):
            counts, edges = A.ndarray(x.tolist()).histogram(bins)
            finite = x[~np.isnan(x)]
            want, want_edges = np.histogram(finite, bins=bins)
            assert sum(counts) == finite.size
            assert np.abs(np.array(counts) - want).sum() <= 2  # edge values may round either way
            assert np.allclose(edges, want_edges, rtol=1e-12, atol=1e-12)

    def test_counts_match_numpy(self, A):
        rng = np.random.default_rng(6)
        for bins in (1, 3, 10, 64):
            x = rng.normal(size=5000)
            counts, edges = A.ndarray(x.tolist()).histogram(bins)
            lo, hi = x.min(), x.max()
            width = (hi - lo) / bins
            assert edges == [i * width + lo for i in range(bins + 1)]
            want, _ = np.histogram(x, bins=bins)
            assert sum(counts) == 5000
            assert np.abs(np.array(counts) - want).sum() <= 2  # edge values may round either way

    @pytest.mark.parametrize("bins, exc", [(-1, OverflowError), (2.0, TypeError), ("3", TypeError)])
    def test_bins_conversion(self, A, bins, exc):
        with pytest.raises(exc) as info:
            A.ndarray([1.0, 2.0]).histogram(bins)
        if exc is TypeError:
            assert str(info.value).startswith("argument 'bins': ")

    @pytest.mark.parametrize("bins", [2**40, 2**62, 2**64 - 1])
    def test_huge_bins_are_a_memory_error(self, A, bins):
        with pytest.raises(MemoryError):
            A.ndarray([1.0, 2.0]).histogram(bins)
