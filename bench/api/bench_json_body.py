"""JSON request bodies of 1 KiB and 100 KiB: vorka's body path (strict reader, validation against
a JSON-Schema-style description, conversion to Python) vs orjson.loads + pydantic v2
TypeAdapter.validate_python; and parsing alone vs orjson.loads.

Prints the rates and their ratios (goal: vorka at least as fast as orjson + pydantic).
Needs the test-only module _vorka_api_test (build/tests-python), as the body path is otherwise
reached only through a server.
"""
import json
import time
from typing import TypedDict

import orjson
from pydantic import TypeAdapter

import _vorka_api_test as native


class Item(TypedDict):
    id: int
    name: str
    price: float
    tags: list[str]
    active: bool


DESCRIPTION = {
    "type": "array",
    "items": {
        "properties": {
            "id": {"type": "integer"},
            "name": {"type": "string"},
            "price": {"type": "number"},
            "tags": {"type": "array", "items": {"type": "string"}},
            "active": {"type": "boolean"},
        },
        "required": ["id", "name", "price", "tags", "active"],
    },
}


def document(size):
    items, text = [], b"[]"
    while len(text) < size:
        i = len(items)
        items.append({"id": i, "name": f"item number {i}", "price": i * 1.25 + 0.1,
                      "tags": ["new", "sale", f"t{i % 7}"], "active": i % 2 == 0})
        text = json.dumps(items).encode()
    return json.dumps(items[:-1]).encode()


def best_rate(fn, calls, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - start)
    return calls / best


def main():
    adapter = TypeAdapter(list[Item])
    for label, size, calls in (("1 KiB", 1024, 20_000), ("100 KiB", 100 * 1024, 300)):
        body = document(size)
        assert native.parse_body(body, DESCRIPTION) == adapter.validate_python(orjson.loads(body))
        ours = best_rate(lambda: native.parse_body(body, DESCRIPTION), calls)
        theirs = best_rate(lambda: adapter.validate_python(orjson.loads(body)), calls)
        parse_ours = best_rate(lambda: native.parse_body(body), calls)
        parse_theirs = best_rate(lambda: orjson.loads(body), calls)
        mib = len(body) / 2**20
        print(f"{label} document ({len(body)} bytes):")
        print(f"  vorka parse + validate:        {ours:10,.0f} /s  {ours * mib:8.1f} MiB/s")
        print(f"  orjson.loads + pydantic:       {theirs:10,.0f} /s  {theirs * mib:8.1f} MiB/s")
        print(f"  ratio (goal >= 1.0x):          {ours / theirs:10.2f}x")
        print(f"  vorka parse only:              {parse_ours:10,.0f} /s")
        print(f"  orjson.loads only:             {parse_theirs:10,.0f} /s")
        print(f"  ratio:                         {parse_ours / parse_theirs:10.2f}x")


if __name__ == "__main__":
    main()
