# tests/array/test_constructors.py: zeros, ones, full, arange, linspace, eye, diag and the
# _array module's contents.
import inspect
import math
import random

import numpy as np
import pytest

from array_support import same_floats


class TestShapeConstructors:
    @pytest.mark.parametrize("where", ["class", "module", "instance"])
    @pytest.mark.parametrize(
        "name, args, value",
        [("zeros", ([2, 3],), 0.0), ("ones", ([2, 0],), 1.0), ("full", ([], 2.5), 2.5), ("full", ((3,), -0.0), -0.0)],
    )
    def test_fill(self, A, where, name, args, value):
        owner = {"class": A.ndarray, "module": A, "instance": A.ndarray([1.0])}[where]
        a = getattr(owner, name)(*args)
        assert type(a) is A.ndarray and a.shape == list(args[0])
        assert same_floats(a.tolist(), [value] * math.prod(args[0]))

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda A: A.zeros(3), TypeError, "argument 'shape': "),
            (lambda A: A.ones("ab"), TypeError, "argument 'shape': "),
            (lambda A: A.full([2], "x"), TypeError, "argument 'value': "),
            (lambda A: A.ndarray.full([-2], 1.0), OverflowError, None),
            (lambda A: A.zeros(), TypeError, None),
        ],
    )
    def test_refuses(self, A, call, exc, text):
        with pytest.raises(exc) as info:
            call(A)
        if text:
            assert str(info.value).startswith(text)


def random_ranges(n, seed=118):
    r = random.Random(seed)
    out = []
    for _ in range(n):
        start, step = r.uniform(-10, 10), r.uniform(-3, 3)
        out.append((start, start + step * r.uniform(0, 30), step))
    return out


class TestArange:
    RANDOM_RANGES = random_ranges(60)

    @pytest.mark.parametrize(
        "args, want",
        [
            ((0, 1, 0.25), [0, 0.25, 0.5, 0.75]),
            ((5, 0, -2), [5, 3, 1]),
            ((0, 5, 0), []),
            ((3, 0), []),
            ((0, 3), [0, 1, 2]),
            ((0, 0.3, 0.1), [0.0, 0.1, 0.2, 0.30000000000000004][:3]),
            # Deliberate: numpy raises for these (ZeroDivisionError, "cannot compute length");
            # a step of 0 and NaN give no values, as they always have here.
            ((math.nan, 5), []),
            ((0, math.nan), []),
            ((0, 1, math.nan), []),
            ((1, 0, math.nan), []),
        ],
    )
    def test_values(self, A, args, want):
        for f in (A.arange, A.ndarray.arange):
            a = f(*args)
            assert a.shape == [len(want)] and a.tolist() == [float(w) for w in want]

    # Tenths from 0 and from -1 and their neighbours: both directions, steps that are not binary
    # fractions, counts whose quotient lands a hair above a whole number (numpy's extra value),
    # a quotient that underflows to 0 (one value), large starts and long ranges.
    NUMPY_RANGES = [
        (0, 1, 0.1), (-1, 0, 0.1), (0, -1, -0.1), (1, 0, -0.1), (0, 0.3, 0.1), (0.1, 1, 0.2),
        (1, 1.3, 0.1), (0, 1, 0.3), (-0.0, 3, 1), (0.0, -3, -1), (2.5, 7, 0.7), (-3, 3, 0.25),
        (0, 10, 1 / 3), (1e-3, 2e-3, 1e-4), (0, 1e-300, 1e300), (0, 5, math.inf), (5, 0, -math.inf),
        (1e6, 1e6 + 1000, 0.1), (-5e5, 5e5, 7.3), (2.0**53, 2.0**53 + 10, 1.0), (2.0**53 - 3, 2.0**53 + 10, 1.0),
        (1e20, 1e20 + 1e5, 1.0), (-(2.0**53), -(2.0**53) - 10, -1.0), (0, 100000, 0.1),
    ]

    @staticmethod
    def numpy_arange(start, stop, step):
        want = np.arange(start, stop, step)
        # Deliberate: numpy steps by (start + step) - start, which can differ from step (by an
        # ulp at 0.1, by all of it at 2**53) and the difference grows with i; here value i is
        # start + i * step with the step as given.
        if (start + step) - start != step:
            want = start + np.arange(len(want)) * float(step)
            want[:1] = start
        return want.tolist()

    @pytest.mark.parametrize("args", NUMPY_RANGES + RANDOM_RANGES)
    def test_count_and_values_as_numpy(self, A, args):
        start, stop, step = args
        want = self.numpy_arange(start, stop, step)
        for f in (A.arange, A.ndarray.arange):
            got = f(start, stop, step).tolist()
            assert len(got) == len(want) and same_floats(got, want)

    def test_tenths_stop_before_stop(self, A):
        assert A.arange(0, 1, 0.1).tolist() == [i * 0.1 for i in range(10)]
        assert A.arange(-1, 0, 0.1).tolist()[-1] == -1 + 9 * 0.1  # stop itself is not among them

    @pytest.mark.parametrize("args", [(-1e308, 1e308, 1e306), (1e308, -1e308, -2e306), (-1e308, 1e308, 1e300 * 1e7),
                                      (-1.7e308, 1.7e308, 1e307)])
    def test_range_wider_than_the_largest_float(self, A, args):
        # numpy refuses these (stop - start overflows): the count is taken dividing first, and
        # value i is start + i * step computed from halves, so no product overflows either.
        start, stop, step = args
        n = math.ceil(stop / step - start / step)
        want = [start] + [(start / 2 + i * (step / 2)) * 2 for i in range(1, n)]
        got = A.arange(*args).tolist()
        assert same_floats(got, want) and len(want) > 1 and all(math.isfinite(v) for v in got)

    @pytest.mark.parametrize(
        "args",
        [
            (0, 1e300, 1e-300),
            (0, math.inf, 1.0),
            (-math.inf, 0, 1.0),
            (0, -1e300, -1e-290),
        ],
    )
    def test_unbounded_ranges_raise_memory_error(self, A, args):
        with pytest.raises(MemoryError):
            A.arange(*args)

    def test_argument_names(self, A):
        assert str(inspect.signature(A.arange)) == "(start, stop, step=1.0)"
        with pytest.raises(TypeError, match="^argument 'step': "):
            A.arange(0, 1, step="x")


class TestLinspaceEyeDiag:
    @pytest.mark.parametrize(
        "args, want",
        [
            ((0, 1, 5), [0, 0.25, 0.5, 0.75, 1]),
            ((3, 7, 1), [3]),
            ((3, 7, 0), []),
            ((1, 0, 3), [1, 0.5, 0]),
        ],
    )
    def test_linspace(self, A, args, want):
        a = A.linspace(*args)
        assert a.shape == [len(want)] and a.tolist() == [float(w) for w in want]

    def test_linspace_default_and_formula(self, A):
        a = A.linspace(0, 1)
        assert a.size == 50 and a.tolist()[0] == 0.0 and a.tolist()[-1] == 49 * (1 / 49)  # not forced to stop
        step = (0.7 - 0.1) / 6
        assert same_floats(A.linspace(0.1, 0.7, num=7).tolist(), [i * step + 0.1 for i in range(7)])
        with pytest.raises(OverflowError):
            A.linspace(0, 1, -1)

    @pytest.mark.parametrize("n", [0, 1, 3])
    def test_eye(self, A, n):
        a = A.eye(n)
        assert a.shape == [n, n]
        assert a.tolist() == [1.0 if i % (n + 1) == 0 else 0.0 for i in range(n * n)]

    def test_diag(self, A):
        assert A.diag([1, 2]).tolist() == [1, 0, 0, 2] and A.diag([1, 2]).shape == [2, 2]
        assert A.diag([]).shape == [0, 0]
        with pytest.raises(TypeError, match="^argument 'data': "):
            A.diag([[1, 2]])
        with pytest.raises(OverflowError):
            A.eye(-1)


class TestModule:
    def test_contents_in_order(self, A):
        assert A.__all__ == ["ndarray", "array", "zeros", "ones", "full", "arange", "linspace", "eye", "diag",
                             "RandomState"]
        assert A.__doc__ is None

    @pytest.mark.parametrize(
        "name, sig",
        [("array", "(data, shape=None)"), ("zeros", "(shape)"), ("full", "(shape, value)"),
         ("linspace", "(start, stop, num=50)"), ("eye", "(n)"), ("diag", "(data)")],
    )
    def test_function_signatures(self, A, name, sig):
        f = getattr(A, name)
        assert str(inspect.signature(f)) == sig
        assert f.__doc__

    def test_alias_free_type_identity(self, A):
        import vorka
        assert vorka._array.ndarray is A.ndarray
        assert type(A.zeros([1])) is A.ndarray
