"""validate_value vs pydantic v2 (TypeAdapter.validate_python) and pydantic-core (SchemaValidator
of the same core schema, without TypeAdapter's Python layer), in one process run.

Cases: single small records of 8 and 20 fields; a list of 50 objects of 5 fields; and the
failure path: the 20-field record with one invalid field, the error list built (our
ValueError carries its count; the peers' errors() is called). The description dict is the same
object on every call, as a route's would be.

Prints each rate and our rate divided by each peer's (goal >= 1.5x).
"""
import time
from typing import Optional, TypedDict

import pydantic
import pydantic_core
from pydantic import TypeAdapter

import vorka

REPEAT = 5


class Record8(TypedDict):
    s0: str
    s1: str
    i0: int
    i1: int
    f0: float
    b0: bool
    l0: list[int]
    o0: Optional[str]


class Record20(TypedDict):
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


class Item(TypedDict):
    id: int
    name: str
    price: float
    tags: list[str]
    active: bool


class Items(TypedDict):
    items: list[Item]


DATA_20 = {
    "s0": "alpha", "s1": "beta", "s2": "gamma", "s3": "delta", "s4": "epsilon",
    "i0": 1, "i1": 22, "i2": 333, "i3": -4444, "i4": 55555,
    "f0": 0.5, "f1": 1.25, "f2": -3.75, "f3": 1e10,
    "b0": True, "b1": False, "b2": True,
    "l0": [1, 2, 3], "l1": [4, 5, 6, 7],
    "o0": None,
}
DATA_8 = {k: DATA_20[k] for k in Record8.__annotations__}
DATA_NESTED = {
    "items": [
        {"id": i, "name": f"item {i}", "price": i * 1.25, "tags": ["new", f"t{i % 7}"], "active": i % 2 == 0}
        for i in range(50)
    ]
}
INVALID_20 = dict(DATA_20, i2="not a number")

KINDS = {"s": {"type": "string"}, "i": {"type": "integer"}, "f": {"type": "number"}, "b": {"type": "boolean"},
         "l": {"type": "array", "items": {"type": "integer"}},
         "o": {"anyOf": [{"type": "string"}, {"type": "null"}]}}


def record_description(data):
    return {"properties": {k: KINDS[k[0]] for k in data}, "required": list(data)}


ITEM = {
    "properties": {
        "id": {"type": "integer"},
        "name": {"type": "string"},
        "price": {"type": "number"},
        "tags": {"type": "array", "items": {"type": "string"}},
        "active": {"type": "boolean"},
    },
    "required": ["id", "name", "price", "tags", "active"],
}
NESTED_DESCRIPTION = {"properties": {"items": {"type": "array", "items": ITEM}}, "required": ["items"]}


def best_rate(fn, calls):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - start)
    return calls / best


def failing(fn, errors):
    """A call that must fail; the error list is built as a caller would read it."""

    def run():
        try:
            fn()
        except ValueError as e:
            errors(e)
        else:
            raise AssertionError("the invalid record passed")

    return run


def peers(model):
    adapter = TypeAdapter(model)
    return adapter, pydantic_core.SchemaValidator(adapter.core_schema)


def case(title, calls, ours, adapter_fn, core_fn):
    rates = [best_rate(f, calls) for f in (ours, adapter_fn, core_fn)]
    print(title)
    print(f"  {'vorka validate_value':32} {rates[0]:12,.0f} calls/s  ({1e6 / rates[0]:7.2f} us/call)")
    for name, rate in zip(("pydantic TypeAdapter", "pydantic-core SchemaValidator"), rates[1:]):
        print(f"  {name:32} {rate:12,.0f} calls/s  ({1e6 / rate:7.2f} us/call)   ratio {rates[0] / rate:5.2f}x")
    return rates


def main():
    validate = vorka.api.validate_value
    print(f"pydantic {pydantic.VERSION}, pydantic-core {pydantic_core.__version__}")
    for title, model, data, desc, calls in [
        ("record of 8 fields", Record8, DATA_8, record_description(DATA_8), 100_000),
        ("record of 20 fields", Record20, DATA_20, record_description(DATA_20), 100_000),
        ("list of 50 objects of 5 fields", Items, DATA_NESTED, NESTED_DESCRIPTION, 5_000),
    ]:
        adapter, core = peers(model)
        assert validate(data, desc) == data == adapter.validate_python(data) == core.validate_python(data)
        case(title, calls, lambda: validate(data, desc), lambda: adapter.validate_python(data),
             lambda: core.validate_python(data))

    desc = record_description(DATA_20)
    adapter, core = peers(Record20)

    def count_ours(e):
        assert str(e) == "Validation failed: 1 validation errors"

    def count_peer(e):
        assert len(e.errors()) == 1

    case("failure: record of 20 fields, one invalid field, error list built", 100_000,
         failing(lambda: validate(INVALID_20, desc), count_ours),
         failing(lambda: adapter.validate_python(INVALID_20), count_peer),
         failing(lambda: core.validate_python(INVALID_20), count_peer))


if __name__ == "__main__":
    main()
