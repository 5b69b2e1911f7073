# tests/array/test_ops.py: element-wise, cumulative, index, shape and matrix operations.
import math

import numpy as np
import pytest

from array_support import same_floats, same_values, seq_matmul, seq_sum

NAN, INF = math.nan, math.inf


def arr(A, xs, shape=None):
    return A.ndarray(list(xs), shape)


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(3)
    x = rng.normal(size=1000) * 100
    x[:6] = [0.0, -0.0, NAN, INF, -INF, 1e-310]
    return x


class TestElementWise:
    @pytest.mark.parametrize(
        "method, args, ref",
        [
            ("abs", (), np.abs),
            ("sqrt", (), np.sqrt),
            ("add_scalar", (2.5,), lambda x: x + 2.5),
            ("mul_scalar", (-3.0,), lambda x: x * -3.0),
            ("clip", (-50.0, 75.0), lambda x: np.clip(x, -50.0, 75.0)),
            ("cumsum", (), np.cumsum),
            ("cumprod", (), np.cumprod),
        ],
    )
    def test_exact_against_numpy(self, A, sample, method, args, ref):
        x = sample / 100 if method == "cumprod" else sample  # a product that neither dies nor explodes
        with np.errstate(all="ignore"):
            want = ref(x).tolist()
        got = getattr(arr(A, x, [10, 100]), method)(*args)
        assert got.shape == [10, 100]
        assert same_floats(got.tolist(), want)

    @pytest.mark.parametrize("method", ["exp", "log"])
    def test_libm_within_one_ulp(self, A, method):
        rng = np.random.default_rng(5)
        x = rng.uniform(-700, 700, size=2000) if method == "exp" else rng.uniform(0, 1e6, size=2000)
        got = np.array(getattr(arr(A, x), method)().tolist())
        want = getattr(np, method)(x)
        assert np.all(np.abs(got - want) <= np.spacing(np.abs(want)))

    @pytest.mark.parametrize(
        "method, args, data, want",
        [
            ("abs", (), [-0.0, -2, NAN], [0.0, 2, NAN]),
            ("log", (), [0, -1, 1], [-INF, NAN, 0.0]),
            ("sqrt", (), [-4, 4], [NAN, 2.0]),
            ("exp", (), [0, 1000, -INF], [1.0, INF, 0.0]),
            ("clip", (2, 5), [1, 3, 7], [2, 3, 5]),
            ("clip", (5, 2), [1, 3, 7], [5, 5, 2]),
            ("clip", (NAN, NAN), [1, NAN], [1, NAN]),
            ("clip", (0, 1), [NAN], [NAN]),
            ("cumprod", (), [2, 0, 5], [2, 0, 0]),
            ("cumsum", (), [-0.0], [0.0]),
            ("add_scalar", (True,), [1], [2]),
        ],
    )
    def test_cases(self, A, method, args, data, want):
        assert same_values(getattr(arr(A, data), method)(*args).tolist(), [float(w) for w in want])

    def test_cumsum_is_flat_and_sequential(self, A):
        got = arr(A, [1, 2, 3, 4], [2, 2]).cumsum()
        assert got.shape == [2, 2] and got.tolist() == [1, 3, 6, 10]
        xs = [0.1] * 10 + [1e16, 1.0, -1e16]
        want, s = [], 0.0
        for v in xs:
            s += v
            want.append(s)
        assert same_floats(arr(A, xs).cumsum().tolist(), want)
        assert arr(A, xs).cumsum().tolist()[-1] == seq_sum(xs)

    @pytest.mark.parametrize("method", ["abs", "sqrt", "exp", "log", "cumsum", "cumprod", "flatten", "transpose"])
    def test_empty_keeps_dims(self, A, method):
        got = getattr(A.zeros([3, 0]), method)()
        assert got.size == 0
        assert got.shape == {"flatten": [0], "transpose": [0, 3]}.get(method, [3, 0])

    @pytest.mark.parametrize("method, arg", [("add_scalar", "scalar"), ("mul_scalar", "scalar"), ("clip", "min_val")])
    def test_argument_type(self, A, method, arg):
        with pytest.raises(TypeError, match=f"^argument '{arg}': "):
            getattr(arr(A, [1]), method)(*(["x"] * (2 if method == "clip" else 1)))


class TestIndexSearch:
    @pytest.mark.parametrize(
        "data, amin, amax",
        [
            ([1, 3, 3], 0, 2),
            ([1, 0, 0], 1, 0),
            # a NaN wins both, the first one (numpy's rule)
            ([NAN, 1], 0, 0),
            ([1, NAN], 1, 1),
            ([5, NAN, 3, 2], 1, 1),
            ([5, NAN, 3, 7, NAN], 1, 1),
            ([0.0, -0.0, 0.0], 0, 2),
            ([-INF, -INF], 0, 1),
            ([NAN, NAN], 0, 0),
            ([2.0], 0, 0),
        ],
    )
    def test_scan_rules(self, A, data, amin, amax):
        a = arr(A, data)
        assert a.argmin() == amin and a.argmax() == amax

    def test_long_arrays_match_a_scan(self, A):
        rng = np.random.default_rng(11)
        for trial in range(40):
            x = rng.integers(-5, 5, size=int(rng.integers(1, 300))).astype(float)
            if trial % 3 == 0:
                x[rng.integers(0, len(x), size=3)] = NAN
            best_min = best_max = 0
            for i in range(1, len(x)):
                if x[best_min] > x[i]:
                    best_min = i
                if not (x[best_max] > x[i]):
                    best_max = i
            if np.isnan(x).any():
                best_min = best_max = int(np.flatnonzero(np.isnan(x))[0])
            a = arr(A, x)
            assert (a.argmin(), a.argmax()) == (best_min, best_max)

    def test_empty_and_flat_positions(self, A):
        assert A.zeros([0]).argmin() is None and A.zeros([2, 0]).argmax() is None
        assert arr(A, [1, 9, 3, 0], [2, 2]).argmax() == 1


class TestShape:
    def test_reshape(self, A):
        a = arr(A, range(6), [2, 3])
        r = a.reshape([3, 2])
        assert r.shape == [3, 2] and r.tolist() == a.tolist()
        assert arr(A, [4.0]).reshape([]).shape == []
        assert a.reshape((1, 6, 1)).shape == [1, 6, 1]

    @pytest.mark.parametrize(
        "shape, dims, exc, text",
        [
            ([2, 3], [4], ValueError, "Shape mismatch: expected [4], got [2, 3]"),
            ([2, 4], [3, 3], ValueError, "Shape mismatch: expected [3, 3], got [2, 4]"),
            ([2, 3], [-1, 3], OverflowError, None),
            ([2, 3], 6, TypeError, "argument 'shape': "),
        ],
    )
    def test_reshape_errors(self, A, shape, dims, exc, text):
        with pytest.raises(exc) as info:
            A.zeros(shape).reshape(dims)
        if text:
            assert str(info.value).startswith(text)

    def test_flatten(self, A):
        assert A.ndarray([5.0], []).flatten().shape == [1]
        assert arr(A, range(6), [3, 2]).flatten().tolist() == list(map(float, range(6)))

    @pytest.mark.parametrize("shape", [[2, 3], [2, 3, 4], [1, 5], [3, 1, 2, 2], [4], []])
    def test_transpose_reverses_all_axes(self, A, shape):
        x = np.arange(math.prod(shape), dtype=float).reshape(shape)
        got = arr(A, x.ravel(), shape).transpose()
        assert got.shape == list(x.T.shape)
        assert got.tolist() == x.T.ravel().tolist()


    def test_random_reshape_and_transpose_against_numpy(self, A):
        rng = np.random.default_rng(17)
        for _ in range(200):
            shape = [int(v) for v in rng.integers(1, 4, size=rng.integers(0, 5))]
            x = rng.normal(size=shape)
            a = arr(A, np.ravel(x), shape)
            size = math.prod(shape)
            # a random factorisation of the size as the new shape
            new, rest = [], size
            for p in (2, 3, 2, 3):
                if rest % p == 0 and rng.random() < 0.5:
                    new.append(p)
                    rest //= p
            new.append(rest)
            rng.shuffle(new)
            got = a.reshape(new).transpose()
            want = np.reshape(x, new).T
            assert got.shape == list(want.shape)
            assert got.tolist() == np.ravel(want).tolist()


def seq_dot(a, b, m, k, n):
    return [seq_sum(a[i * k + t] * b[t * n + j] for t in range(k)) for i in range(m) for j in range(n)]


class TestDot:
    def test_small(self, A):
        a = arr(A, [1, 2, 3, 4], [2, 2])
        assert a.dot(a).tolist() == [7, 10, 15, 22]
        z = A.zeros([2, 0]).dot(A.zeros([0, 3]))
        assert z.shape == [2, 3] and z.tolist() == [0.0] * 6
        assert A.zeros([0, 4]).dot(A.zeros([4, 5])).shape == [0, 5]

    @pytest.mark.parametrize("m, k, n", [(1, 1, 1), (3, 7, 5), (5, 300, 17), (9, 33, 40), (4, 513, 16), (6, 260, 300)])
    def test_bits_of_the_sequential_sum(self, A, m, k, n):
        rng = np.random.default_rng(m * 100 + n)
        a = (rng.normal(size=m * k) * 1e3).tolist()
        b = (rng.normal(size=k * n) * 1e-3).tolist()
        got = arr(A, a, [m, k]).dot(arr(A, b, [k, n])).tolist()
        assert same_floats(got, seq_dot(a, b, m, k, n))

    def test_signed_zeros_and_special_values_in_full_tiles(self, A):
        rng = np.random.default_rng(21)
        m, k, n = 8, 5, 40
        pool = [0.0, -0.0, 1.0, -2.5, INF, -INF, NAN, 1e-310]
        a = [pool[i] for i in rng.integers(0, len(pool), size=m * k)]
        b = [pool[i] for i in rng.integers(0, len(pool), size=k * n)]
        got = arr(A, a, [m, k]).dot(arr(A, b, [k, n])).tolist()
        assert same_values(got, seq_dot(a, b, m, k, n))
        zeros = arr(A, [-0.0] * 64, [4, 16])
        assert same_floats(zeros.dot(arr(A, [3.0] * 256, [16, 16])).tolist(), [0.0] * 64)

    # Shapes that are cut into many bands and column blocks for the kernel threads, with edge
    # tiles in both directions and k running over several blocks.
    @pytest.mark.parametrize("m, k, n", [(130, 270, 90), (301, 600, 263), (64, 1030, 512), (517, 3, 300)])
    def test_bits_of_the_sequential_sum_split_over_threads(self, A, m, k, n):
        rng = np.random.default_rng(m + k + n)
        a, b = rng.normal(size=(m, k)) * 1e3, rng.normal(size=(k, n)) * 1e-3
        a.ravel()[::97], b.ravel()[::89] = -0.0, INF
        got = arr(A, a.ravel(), [m, k]).dot(arr(A, b.ravel(), [k, n])).tolist()
        assert same_values(got, seq_matmul(a, b).ravel().tolist())

    def test_large_random_against_numpy(self, A):
        rng = np.random.default_rng(1)
        a, b = rng.normal(size=(130, 270)), rng.normal(size=(270, 90))
        got = np.array(arr(A, a.ravel(), [130, 270]).dot(arr(A, b.ravel(), [270, 90])).tolist())
        assert np.allclose(got, (a @ b).ravel(), rtol=1e-12, atol=1e-12)

    @pytest.mark.parametrize("scale, m, k, n", [(1, 64, 100, 48), (1000, 64, 100, 48), (2**20, 64, 100, 48),
                                                (1000, 700, 300, 400)])
    def test_integer_valued_exact(self, A, scale, m, k, n):
        rng = np.random.default_rng(scale)
        a = rng.integers(-scale, scale, size=(m, k)).astype(float)
        b = rng.integers(-scale, scale, size=(k, n)).astype(float)
        got = arr(A, a.ravel(), [m, k]).dot(arr(A, b.ravel(), [k, n])).tolist()
        assert got == (a @ b).ravel().tolist()
        assert all(math.copysign(1, v) == 1 for v in got if v == 0)

    def test_no_negative_zero_from_a_sum(self, A):
        # (-1)*0 + (-1)*0: each product is -0.0, a sum from +0.0 stays +0.0.
        got = arr(A, [-1, -1], [1, 2]).dot(arr(A, [0, 0], [2, 1])).tolist()
        assert same_floats(got, [0.0])
        got = arr(A, [-1.5, -1], [1, 2]).dot(arr(A, [0, 0], [2, 1])).tolist()
        assert same_floats(got, [0.0])

    def test_special_values_take_our_kernel(self, A):
        got = arr(A, [INF, 1, 0, 1], [2, 2]).dot(arr(A, [0, 1, 1, 1], [2, 2])).tolist()
        assert math.isnan(got[0]) and got[1] == INF and got[2:] == [1.0, 1.0]

    @pytest.mark.parametrize(
        "ls, rs, text",
        [
            ([3], [3, 1], "Shape mismatch: expected [2], got [1, 2]"),
            ([2, 2], [2, 2, 1], "Shape mismatch: expected [2], got [2, 3]"),
            ([2, 3], [2, 3], "Shape mismatch: expected [2, 3], got [2, 3]"),
        ],
    )
    def test_shape_errors(self, A, ls, rs, text):
        with pytest.raises(ValueError) as info:
            A.zeros(ls).dot(A.zeros(rs))
        assert str(info.value) == text

    def test_other_must_be_an_ndarray(self, A):
        with pytest.raises(TypeError, match="^argument 'other': "):
            A.zeros([2, 2]).dot([[1, 0], [0, 1]])
