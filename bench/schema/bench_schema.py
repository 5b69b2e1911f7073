"""vorka._schema against pydantic v2, fastjsonschema and pydantic-settings.

1. validate: one 8-field record 100,000 times, and one list of 100,000 such records of which
   10% are invalid; peers: pydantic TypeAdapter.validate_python of the same model (strict, as
   validate converts nothing) and a compiled fastjsonschema validator. validate and pydantic
   report every failure of the list; fastjsonschema stops at the first, so it is called once
   per record there. validate reads its descriptor dict afresh on every call, the peers
   compile theirs once.
2. coerce: 100,000 numeric strings to a list of ints; peer: pydantic in lax mode.
3. load_settings: 200 fields against 2,000 environment variables; peer: pydantic-settings.

Prints each rate (best of REPEAT runs) and our rate divided by the peer's (goal >= 1x).
"""
import os
import time
from typing import Annotated, Literal, Optional

import fastjsonschema
import pydantic
import pydantic_settings

import vorka

schema = vorka._schema

N = 100_000
REPEAT = 5
EMAIL = r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$"
USERNAME = r"^[a-z][a-z0-9_]{2,15}$"
STATUSES = ["active", "inactive", "pending"]


def best_rate(count, fn):
    """Items per second of fn (which handles count items), best of REPEAT runs."""
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return count / best


def report(title, unit, ours, peers):
    print(title)
    print(f"  {'vorka':28} {ours:14,.0f} {unit}/s")
    for name, rate in peers:
        print(f"  {name:28} {rate:14,.0f} {unit}/s   ratio {ours / rate:6.2f}x")


# ---- 1. validate ---------------------------------------------------------------------------

STR = {"type": "string"}
RECORD_DESC = {
    "type": "object",
    "fields": [
        {"name": "id", "type": {"type": "integer", "constraints": {"minimum": 1, "maximum": 1_000_000}}},
        {"name": "email", "type": {"type": "email"}},
        {"name": "username", "type": {"type": "string", "constraints": {"pattern": USERNAME}}},
        {"name": "tags", "type": {"type": "list", "items": STR}},
        {
            "name": "address",
            "type": {"type": "optional", "inner": {"type": "object", "fields": [{"name": "street", "type": STR}, {"name": "city", "type": STR}]}},
            "required": False,
        },
        {"name": "status", "type": {"type": "enum", "values": STATUSES}},
        {"name": "score", "type": {"type": "float"}},
        {"name": "active", "type": {"type": "boolean"}},
    ],
}
RECORDS_DESC = {"type": "list", "items": RECORD_DESC}


class Address(pydantic.BaseModel):
    street: str
    city: str


class Record(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(strict=True)
    id: Annotated[int, pydantic.Field(ge=1, le=1_000_000)]
    email: Annotated[str, pydantic.Field(pattern=EMAIL)]
    username: Annotated[str, pydantic.Field(pattern=USERNAME)]
    tags: list[str]
    address: Optional[Address] = None
    status: Literal["active", "inactive", "pending"]
    score: float
    active: bool


JSON_SCHEMA = {
    "type": "object",
    "properties": {
        "id": {"type": "integer", "minimum": 1, "maximum": 1_000_000},
        "email": {"type": "string", "pattern": EMAIL},
        "username": {"type": "string", "pattern": USERNAME},
        "tags": {"type": "array", "items": {"type": "string"}},
        "address": {
            "type": ["object", "null"],
            "properties": {"street": {"type": "string"}, "city": {"type": "string"}},
            "required": ["street", "city"],
        },
        "status": {"enum": STATUSES},
        "score": {"type": "number"},
        "active": {"type": "boolean"},
    },
    "required": ["id", "email", "username", "tags", "status", "score", "active"],
}


def record(i):
    return {
        "id": i % 1_000_000 + 1,
        "email": f"user{i}@example.com",
        "username": f"user_{i % 100_000}",
        "tags": ["a", "b", f"t{i % 7}"],
        "address": {"street": f"{i} Main St", "city": "Springfield"} if i % 2 else None,
        "status": STATUSES[i % 3],
        "score": i * 0.5,
        "active": i % 2 == 0,
    }


def invalid_record(i):
    r = record(i)
    r["id"] = 0  # below the minimum
    return r


def bench_validate():
    one = record(12345)
    schema.validate(one, RECORD_DESC)
    record_adapter = pydantic.TypeAdapter(Record)
    record_adapter.validate_python(one)
    fast = fastjsonschema.compile(JSON_SCHEMA)
    fast(one)

    def ours_one():
        for _ in range(N):
            schema.validate(one, RECORD_DESC)

    def pydantic_one():
        for _ in range(N):
            record_adapter.validate_python(one)

    def fast_one():
        for _ in range(N):
            fast(one)

    report(
        "validate: one record, 100,000 times",
        "records",
        best_rate(N, ours_one),
        [("pydantic TypeAdapter", best_rate(N, pydantic_one)), ("fastjsonschema", best_rate(N, fast_one))],
    )

    records = [invalid_record(i) if i % 10 == 0 else record(i) for i in range(N)]
    list_adapter = pydantic.TypeAdapter(list[Record])

    def ours_list():
        try:
            schema.validate(records, RECORDS_DESC)
        except schema.ValidationError as e:
            assert str(e).count("\n") == N // 10
        else:
            raise AssertionError("invalid records passed")

    def pydantic_list():
        try:
            list_adapter.validate_python(records)
        except pydantic.ValidationError as e:
            assert e.error_count() == N // 10
        else:
            raise AssertionError("invalid records passed")

    def fast_list_run():
        # It stops at a list's first error; one call per record finds them all.
        errors = []
        for r in records:
            try:
                fast(r)
            except fastjsonschema.JsonSchemaValueException as e:
                errors.append(e)
        assert len(errors) == N // 10

    report(
        "validate: list of 100,000 records, 10% invalid (every failure reported)",
        "records",
        best_rate(N, ours_list),
        [("pydantic TypeAdapter", best_rate(N, pydantic_list)), ("fastjsonschema, per record", best_rate(N, fast_list_run))],
    )


# ---- 2. coerce -----------------------------------------------------------------------------


def bench_coerce():
    texts = [str(i * 7919 - 500_000) for i in range(N)]
    desc = {"type": "list", "items": {"type": "int64"}}
    adapter = pydantic.TypeAdapter(list[int])
    assert schema.coerce(texts, desc) == adapter.validate_python(texts)
    report(
        "coerce: 100,000 numeric strings to list[int]",
        "items",
        best_rate(N, lambda: schema.coerce(texts, desc)),
        [("pydantic (lax)", best_rate(N, lambda: adapter.validate_python(texts)))],
    )


# ---- 3. load_settings ----------------------------------------------------------------------

FIELDS = 200
VARIABLES = 2_000
LOADS = 200
TYPES = [("int", int, "42"), ("str", str, "text"), ("bool", bool, "true"), ("float", float, "1.5")]


class PeerSettings(pydantic_settings.BaseSettings):
    model_config = pydantic_settings.SettingsConfigDict(env_prefix="benchset_", case_sensitive=False)


def bench_settings():
    # 2,000 variables under the prefix, in mixed case; the 200 fields match one in ten of them.
    for i in range(VARIABLES):
        os.environ[f"BenchSet_V{i}" if i % 2 else f"BENCHSET_V{i}"] = TYPES[(i // 10) % 4][2]
    fields = {f"v{i * 10}": {"type": TYPES[i % 4][0]} for i in range(FIELDS)}
    config = {"env_prefix": "benchset_"}
    peer_fields = {f"v{i * 10}": (TYPES[i % 4][1], ...) for i in range(FIELDS)}
    Peer = pydantic.create_model("Peer", __base__=PeerSettings, **peer_fields)

    ours = schema.load_settings(fields, config, {})
    assert ours == Peer().model_dump(), "the two loaders disagree"

    def ours_run():
        for _ in range(LOADS):
            schema.load_settings(fields, config, {})

    def peer_run():
        for _ in range(LOADS):
            Peer()

    report(
        f"load_settings: {FIELDS} fields, {VARIABLES:,} environment variables",
        "loads",
        best_rate(LOADS, ours_run),
        [("pydantic-settings", best_rate(LOADS, peer_run))],
    )


if __name__ == "__main__":
    print(f"pydantic {pydantic.VERSION}, pydantic-settings {pydantic_settings.__version__}, fastjsonschema {fastjsonschema.VERSION}")
    print("ratio: our rate / the peer's rate (goal >= 1x)")
    bench_validate()
    bench_coerce()
    bench_settings()
