# tests/array/test_ndarray.py: the ndarray class: construction, getters, element access,
# operators with broadcasting, and the limits on element counts.
import inspect
import math

import numpy as np
import pytest

from array_support import same_floats


class TestConstruction:
    @pytest.mark.parametrize(
        "args, shape, data",
        [
            (([1, 2, 3],), [3], [1.0, 2.0, 3.0]),
            (([1, 2, 3, 4, 5, 6], [2, 3]), [2, 3], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
            (([],), [0], []),
            (([5.0], []), [], [5.0]),
            (((1.5, True, 2**60),), [3], [1.5, 1.0, float(2**60)]),
            (([], [2, 0, 3]), [2, 0, 3], []),
            ((range(4), (2, 2)), [2, 2], [0.0, 1.0, 2.0, 3.0]),
        ],
    )
    def test_builds(self, A, args, shape, data):
        a = A.ndarray(*args)
        assert a.shape == shape
        assert a.ndim == len(shape)
        assert a.size == math.prod(shape)
        assert a.tolist() == data
        assert repr(a) == f"ndarray(shape={shape}, dtype=float64)"

    def test_array_function_is_the_constructor(self, A):
        a = A.array([1, 2, 3, 4], shape=[2, 2])
        assert type(a) is A.ndarray and a.shape == [2, 2] and a.tolist() == [1, 2, 3, 4]
        assert A.ndarray(data=[1.0], shape=None).shape == [1]

    @pytest.mark.parametrize("ctor", ["ndarray", "array"])
    @pytest.mark.parametrize(
        "args, exc, text",
        [
            (([1, 2, 3], [2, 2]), ValueError, "Data length 3 does not match shape [2, 2] (expected 4)"),
            (([1, 2, 3, 4, 5, 6], [4]), ValueError, "Data length 6 does not match shape [4] (expected 4)"),
            (([[1, 2], [3, 4]],), TypeError, "argument 'data': "),
            (("abc",), TypeError, "argument 'data': "),
            ((5,), TypeError, "argument 'data': "),
            (([1, "x"],), TypeError, "argument 'data': "),
            (([1, 2], 2), TypeError, "argument 'shape': "),
            (([1, 2], "2"), TypeError, "argument 'shape': "),
            (([1, 2], [2.0]), TypeError, "argument 'shape': "),
            (([1, 2], [-1]), OverflowError, None),
            (([1, 2], [2**64]), OverflowError, None),
        ],
    )
    def test_refuses(self, A, ctor, args, exc, text):
        with pytest.raises(exc) as info:
            getattr(A, ctor)(*args)
        if text is not None:
            assert str(info.value).startswith(text)
            if exc is ValueError:
                assert str(info.value) == text

    def test_shape_getter_is_a_fresh_list(self, A):
        a = A.ndarray([1, 2, 3, 4], [2, 2])
        s = a.shape
        s.append(9)
        assert a.shape == [2, 2]

    def test_class_conventions(self, A):
        assert A.ndarray.__module__ == "builtins"
        assert A.ndarray.__doc__.splitlines()[0] == "Python wrapper for NdArray<f64>."
        assert str(inspect.signature(A.ndarray)) == "(data, shape=None)"
        with pytest.raises(TypeError):
            type("Sub", (A.ndarray,), {})
        a = A.ndarray([1.0])
        for op in ("__len__", "__iter__", "__neg__", "__matmul__", "__iadd__"):
            assert not hasattr(a, op)
        assert (a == A.ndarray([1.0])) is False and a == a

    def test_method_table_order_and_docstrings(self, A):
        names = [n for n, v in vars(A.ndarray).items() if callable(v) and not n.startswith("__")]
        assert names[:5] == ["zeros", "ones", "full", "arange", "tolist"]
        assert A.ndarray.tolist.__doc__ == "Get the underlying data as a list."
        assert str(inspect.signature(A.ndarray.clip)) == "(self, /, min_val, max_val)"
        assert str(inspect.signature(A.ndarray.arange)) == "(start, stop, step=1.0)"
        assert A.ndarray.shape.__doc__ == "Get the shape of the array."


class TestElementAccess:
    a23 = ([1, 2, 3, 4, 5, 6], [2, 3])

    @pytest.mark.parametrize("index, value", [((1, 2), 6.0), ([0, 1], 2.0), ((0, 0), 1.0)])
    def test_reads(self, A, index, value):
        assert A.ndarray(*self.a23)[index] == value

    def test_zero_and_one_dimensional(self, A):
        assert A.ndarray([5.0], [])[()] == 5.0
        a = A.ndarray([7.0, 8.0])
        assert a[(1,)] == 8.0 and a[[0]] == 7.0

    @pytest.mark.parametrize(
        "index, text",
        [
            ((2, 0), "Index [2, 0] out of bounds for shape [2, 3]"),
            ((0, 3), "Index [0, 3] out of bounds for shape [2, 3]"),
            ((1,), "Index [1] out of bounds for shape [2, 3]"),
            ((0, 0, 0), "Index [0, 0, 0] out of bounds for shape [2, 3]"),
            ((), "Index [] out of bounds for shape [2, 3]"),
        ],
    )
    def test_out_of_bounds(self, A, index, text):
        with pytest.raises(ValueError) as info:
            A.ndarray(*self.a23)[index]
        assert str(info.value) == text

    @pytest.mark.parametrize("index, exc", [(1, TypeError), (slice(0, 1), TypeError), (..., TypeError),
                                            ((0, -1), OverflowError), ((0.0, 1), TypeError), ("ab", TypeError)])
    def test_bad_index(self, A, index, exc):
        with pytest.raises(exc) as info:
            A.ndarray(*self.a23)[index]
        if exc is TypeError:
            assert str(info.value).startswith("argument 'index': ")


OPS = {"+": lambda x, y: x + y, "-": lambda x, y: x - y, "*": lambda x, y: x * y, "/": lambda x, y: x / y}


class TestOperators:
    @pytest.mark.parametrize("op", OPS)
    @pytest.mark.parametrize(
        "ls, rs",
        [
            ([2, 3], [2, 3]),
            ([2, 3], [3]),
            ([2, 1], [1, 3]),
            ([], [2, 3]),
            ([2, 3], []),
            ([3, 1, 4], [2, 1]),
            ([0], [1]),
            ([2, 0, 3], [1, 3]),
            ([1], [5]),
            ([4, 1, 1, 2], [3, 1]),
            # many chunks for the kernel threads, starting inside runs of rows
            ([3, 201, 703], [201, 1]),
            ([1, 703], [3, 201, 703]),
            ([5, 4000, 7], [4000, 1]),
        ],
    )
    def test_matches_numpy(self, A, op, ls, rs):
        rng = np.random.default_rng(len(ls) * 7 + len(rs))
        x = np.asarray(rng.normal(size=ls) * 10)
        y = np.asarray(rng.normal(size=rs) * 10)
        got = OPS[op](A.ndarray(x.ravel().tolist(), ls), A.ndarray(y.ravel().tolist(), rs))
        want = OPS[op](x, y)
        assert got.shape == list(want.shape)
        assert same_floats(got.tolist(), want.ravel().tolist())

    def test_division_by_zero_is_ieee(self, A):
        got = A.ndarray([1.0, -1.0, 0.0, -0.0]) / A.ndarray([0.0, 0.0, 0.0, 1.0])
        r = got.tolist()
        assert r[0] == math.inf and r[1] == -math.inf and math.isnan(r[2]) and same_floats([r[3]], [-0.0])

    @pytest.mark.parametrize(
        "ls, rs, text",
        [
            ([2, 3], [4], "Cannot broadcast shapes [2, 3] and [4]"),
            ([3], [2, 3, 2], "Cannot broadcast shapes [3] and [2, 3, 2]"),
            ([0], [2], "Cannot broadcast shapes [0] and [2]"),
        ],
    )
    def test_broadcast_error(self, A, ls, rs, text):
        a = A.zeros(ls)
        b = A.ones(rs)
        for op in OPS.values():
            with pytest.raises(ValueError) as info:
                op(a, b)
            assert str(info.value) == text

    @pytest.mark.parametrize("other", [1, 1.0, [1.0], None, np.float64(2.0)])
    def test_non_arrays_are_not_operands(self, A, other):
        a = A.ndarray([1.0, 2.0])
        for op in OPS.values():
            with pytest.raises(TypeError):
                op(a, other)
            with pytest.raises(TypeError):
                op(other, a)

    def test_augmented_assignment_binds_a_new_object(self, A):
        a = A.ndarray([1.0, 2.0])
        b = a
        a += A.ndarray([1.0, 1.0])
        assert a is not b and b.tolist() == [1.0, 2.0] and a.tolist() == [2.0, 3.0]

    def test_random_shape_rules_against_numpy(self, A):
        rng = np.random.default_rng(7)
        for _ in range(300):
            nd = rng.integers(0, 5)
            base = [int(v) for v in rng.integers(0, 4, size=nd)]
            other = [d if rng.random() < 0.6 else int(rng.choice([1, d, 0, 3])) for d in base]
            other = other[int(rng.integers(0, len(other) + 1)):] if other else other
            x = rng.normal(size=base)
            y = rng.normal(size=other)
            a, b = A.ndarray(x.ravel().tolist(), base), A.ndarray(y.ravel().tolist(), other)
            try:
                want = x + y
            except ValueError:
                with pytest.raises(ValueError, match="Cannot broadcast shapes"):
                    a + b
                continue
            got = a + b
            assert got.shape == list(want.shape)
            assert same_floats(got.tolist(), want.ravel().tolist())


class TestElementCounts:
    """Shapes whose element count overflows or cannot be held fail before anything is built."""

    @pytest.mark.parametrize(
        "build",
        [
            lambda A: A.ndarray([], [2**32, 2**32]),
            lambda A: A.ndarray([1.0], [2**63, 2, 1]),
            lambda A: A.zeros([2**32, 2**32]),
            lambda A: A.ones([2**40, 2**30]),
            lambda A: A.full([2**62], 1.0),
            lambda A: A.eye(2**32),
            lambda A: A.linspace(0, 1, 2**62),
            lambda A: A.ndarray([1.0] * 4, [2, 2]).reshape([2**32, 2**32]),
            lambda A: A.zeros([2**20, 1]) + A.zeros([1, 2**20]),  # 8 TB of result from 16 MB of operands
        ],
    )
    def test_memory_error(self, A, build):
        with pytest.raises(MemoryError):
            build(A)

    def test_zero_extent_with_huge_dims_is_empty(self, A):
        a = A.ndarray([], [0, 2**63, 2**63])
        assert a.size == 0 and a.tolist() == []
        with pytest.raises(ValueError, match=r"Index \[0, 0, 0\] out of bounds"):
            a[0, 0, 0]
        assert (a + A.ndarray([2.0], [])).shape == [0, 2**63, 2**63]


@pytest.mark.parametrize("method", ["tolist", "sum", "sqrt", "argmax", "median", "cov", "flatten", "zscore"])
def test_methods_without_parameters_refuse_arguments(A, method):
    a = A.ndarray([1.0, 2.0, 3.0, 4.0], [2, 2])
    with pytest.raises(TypeError, match=rf"^ndarray\.{method}\(\) takes 0 positional arguments but 1 was given$"):
        getattr(a, method)(1)
    with pytest.raises(TypeError, match=rf"^ndarray\.{method}\(\) got an unexpected keyword argument 'x'$"):
        getattr(a, method)(x=1)
