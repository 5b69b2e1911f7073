"""validate_value on a 20-field dict vs pydantic v2 TypeAdapter.validate_python, 100,000 calls each.

Prints both rates and their ratio (goal: vorka at least as fast as pydantic).
"""
import time
from typing import Optional, TypedDict

from pydantic import TypeAdapter

import vorka

N = 100_000


class Record(TypedDict):
    s0: str
    s1: str
    s2: str
    s3: str
    s4: str
    i0: int
    i1: int
    i2: int
    i3: int
    i4: int
    f0: float
    f1: float
    f2: float
    f3: float
    b0: bool
    b1: bool
    b2: bool
    l0: list[int]
    l1: list[int]
    o0: Optional[str]


DATA = {
    "s0": "alpha", "s1": "beta", "s2": "gamma", "s3": "delta", "s4": "epsilon",
    "i0": 1, "i1": 22, "i2": 333, "i3": -4444, "i4": 55555,
    "f0": 0.5, "f1": 1.25, "f2": -3.75, "f3": 1e10,
    "b0": True, "b1": False, "b2": True,
    "l0": [1, 2, 3], "l1": [4, 5, 6, 7],
    "o0": None,
}

KINDS = {"s": {"type": "string"}, "i": {"type": "integer"}, "f": {"type": "number"}, "b": {"type": "boolean"},
         "l": {"type": "array", "items": {"type": "integer"}},
         "o": {"anyOf": [{"type": "string"}, {"type": "null"}]}}
DESCRIPTION = {"properties": {k: KINDS[k[0]] for k in DATA}, "required": list(DATA)}


def best_rate(fn, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(N):
            fn()
        best = min(best, time.perf_counter() - start)
    return N / best


def main():
    validate = vorka.api.validate_value
    adapter = TypeAdapter(Record)
    assert validate(DATA, DESCRIPTION) == DATA
    assert adapter.validate_python(DATA) == DATA
    ours = best_rate(lambda: validate(DATA, DESCRIPTION))
    theirs = best_rate(lambda: adapter.validate_python(DATA))
    print(f"validate_value, 20 fields:            {ours:12,.0f} calls/s  ({1e6 / ours:6.2f} us/call)")
    print(f"pydantic TypeAdapter.validate_python: {theirs:12,.0f} calls/s  ({1e6 / theirs:6.2f} us/call)")
    print(f"ratio (goal >= 1.0x):                 {ours / theirs:12.2f}x")


if __name__ == "__main__":
    main()
