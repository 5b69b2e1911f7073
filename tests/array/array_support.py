# tests/array/array_support.py: float comparisons and sequential models shared by the array tests.
import functools
import math
import operator
import struct


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_floats(got, want) -> bool:
    """Bit-for-bit equality of two float lists (NaN equals NaN, -0.0 differs from 0.0)."""
    return len(got) == len(want) and all(bits(a) == bits(b) for a, b in zip(got, want))


def seq_sum(xs) -> float:
    """A sum one value at a time from +0.0 (Python's sum() of floats is compensated)."""
    return functools.reduce(operator.add, xs, 0.0)


def nan_eq(a, b) -> bool:
    return (math.isnan(a) and math.isnan(b)) if isinstance(a, float) and math.isnan(a) else a == b


def same_values(got, want) -> bool:
    """Equality with signed zeros told apart and every NaN equal to every NaN (its sign bit
    depends on the instruction that made it)."""
    if len(got) != len(want):
        return False
    for a, b in zip(got, want):
        if math.isnan(a) or math.isnan(b):
            if not (math.isnan(a) and math.isnan(b)):
                return False
        elif bits(a) != bits(b):
            return False
    return True


def seq_matmul(a, b):
    """a @ b for numpy arrays with each element summed over k in order from +0.0, every product
    rounded before its add (numpy's separate multiply and add never fuse)."""
    import numpy as np

    c = np.zeros((a.shape[0], b.shape[1]))
    with np.errstate(all="ignore"):  # infinities and NaN are ordinary values here
        for k in range(a.shape[1]):
            c = c + a[:, k:k + 1] * b[k:k + 1, :]
    return c
