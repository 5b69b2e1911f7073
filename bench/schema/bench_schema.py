"""vorka._schema against pydantic v2, fastjsonschema and pydantic-settings.

1. validate: one 8-field record 100,000 times, and one list of 100,000 such records of which
   10% are invalid; peers: pydantic TypeAdapter.validate_python of the same model (strict, as
   validate converts nothing), pydantic-core's SchemaValidator of the same core schema (without
   TypeAdapter's Python layer) and a compiled fastjsonschema validator. validate and pydantic
   report every failure of the list; fastjsonschema stops at the first, so it is called once
   per record there. validate is given the same description dict on every call, the peers
   compile theirs once.
   Then small plain records: 20 fields; a list of 50 objects of 5 fields; and the failure path,
   the 20-field record with one invalid field and the error list built (our message, the
   peers' errors()).
2. coerce: 100,000 numeric strings to a list of ints; peers: pydantic and pydantic-core in lax
   mode.
3. load_settings: 200 fields against 2,000 environment variables; peer: pydantic-settings.
4. patterns: string pattern constraints with \\w and \\b, on short ASCII values and on long
   non-ASCII ones (10,000 and 100,000 "é"), and the first use of a big pattern (compiled);
   peer: pydantic TypeAdapter of a str with the same pattern (Rust regex engine).
   `python bench_schema.py patterns` runs this part alone.
5. pattern cost: the time of one call per pattern and value, on 10^5 and 10^6 characters of
   "é", of "a" and of mixed text (ASCII and accented words, CJK, and the punctuation the
   patterns require), for patterns with counted repetitions, the e-mail and slug patterns
   people write, and open \b; pydantic beside it, or "refuses" where it does not take the
   pattern (goal: at least its speed where it takes the pattern, under 0.5 s per 10^6
   characters where it does not). The runs of "é" and "a" lack the punctuation: a pattern
   that requires it fails them at memchr speed.
   Then adversarial patterns (DFAs of exponentially many states, on values that make them
   meet new ones; patterns anchored at the end only) per 10^6 characters, and one call over
   n = 250 and 2,000 distinct long values (linear in n).
   Then the checked patterns (CHECKED_CASES): ours, the build before (BASELINE=<a build's
   python directory>, /work/baseline/python by default, where it accepts the pattern) and
   pydantic, seconds per 10^6 characters, best of three, and ours on the first value after the
   compile; among them lists people write (allowed words, codes, addresses, dates, fields with
   counts up to a few hundred), values of as many items as the count allows.
   `python bench_schema.py cost` runs this part alone, `python bench_schema.py checked` the
   checked patterns alone.

Prints each rate (best of REPEAT runs) and our rate divided by the peer's (goal >= 1x).
"""
import os
import time
from typing import Annotated, Literal, Optional, TypedDict

import fastjsonschema
import pydantic
import pydantic_core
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
    # Slow calls (long values) keep two decimals.
    shown = lambda rate: f"{rate:14,.0f}" if rate >= 100 else f"{rate:14,.2f}"
    print(title)
    print(f"  {'vorka':30} {shown(ours)} {unit}/s")
    for name, rate in peers:
        print(f"  {name:30} {shown(rate)} {unit}/s   ratio {ours / rate:6.2f}x")


def core_of(adapter):
    """pydantic-core's validator of the adapter's own core schema."""
    return pydantic_core.SchemaValidator(adapter.core_schema)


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
    record_core = core_of(record_adapter)
    fast = fastjsonschema.compile(JSON_SCHEMA)
    fast(one)

    def ours_one():
        for _ in range(N):
            schema.validate(one, RECORD_DESC)

    def pydantic_one():
        for _ in range(N):
            record_adapter.validate_python(one)

    def core_one():
        for _ in range(N):
            record_core.validate_python(one)

    def fast_one():
        for _ in range(N):
            fast(one)

    report(
        "validate: one record, 100,000 times",
        "records",
        best_rate(N, ours_one),
        [("pydantic TypeAdapter", best_rate(N, pydantic_one)), ("pydantic-core SchemaValidator", best_rate(N, core_one)),
         ("fastjsonschema", best_rate(N, fast_one))],
    )

    records = [invalid_record(i) if i % 10 == 0 else record(i) for i in range(N)]
    list_adapter = pydantic.TypeAdapter(list[Record])
    list_core = core_of(list_adapter)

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

    def core_list():
        try:
            list_core.validate_python(records)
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
        [("pydantic TypeAdapter", best_rate(N, pydantic_list)), ("pydantic-core SchemaValidator", best_rate(N, core_list)),
         ("fastjsonschema, per record", best_rate(N, fast_list_run))],
    )


# Small plain records, as validate_value's benchmark has them.
STRICT = pydantic.ConfigDict(strict=True)  # validate converts nothing
PLAIN_TYPES = {"s": ("string", str), "i": ("int64", int), "f": ("float", float), "b": ("boolean", bool)}
RECORD_20 = {
    "s0": "alpha", "s1": "beta", "s2": "gamma", "s3": "delta", "s4": "epsilon",
    "i0": 1, "i1": 22, "i2": 333, "i3": -4444, "i4": 55555,
    "f0": 0.5, "f1": 1.25, "f2": -3.75, "f3": 1e10,
    "b0": True, "b1": False, "b2": True,
    "l0": [1, 2, 3], "l1": [4, 5, 6, 7],
    "o0": None,
}


def plain_type(key):
    if key[0] == "l":
        return {"type": "list", "items": {"type": "int64"}}, list[int]
    if key[0] == "o":
        return {"type": "optional", "inner": STR}, Optional[str]
    name, peer = PLAIN_TYPES[key[0]]
    return {"type": name}, peer


def plain_record(name, data):
    """Our description and the peers' type of a record of plain fields (a TypedDict: dicts in,
    dicts out, no model instances)."""
    fields = {k: plain_type(k) for k in data}
    desc = {"type": "object", "fields": [{"name": k, "type": t} for k, (t, _) in fields.items()]}
    record = TypedDict(name, {k: peer for k, (_, peer) in fields.items()})
    record.__pydantic_config__ = STRICT
    return desc, record


ITEM_DESC = {
    "type": "object",
    "fields": [
        {"name": "id", "type": {"type": "int64"}},
        {"name": "name", "type": STR},
        {"name": "price", "type": {"type": "float"}},
        {"name": "tags", "type": {"type": "list", "items": STR}},
        {"name": "active", "type": {"type": "boolean"}},
    ],
}
ITEMS_DESC = {"type": "list", "items": ITEM_DESC}


class Item(TypedDict):
    __pydantic_config__ = STRICT
    id: int
    name: str
    price: float
    tags: list[str]
    active: bool


ITEMS = [{"id": i, "name": f"item {i}", "price": i * 1.25, "tags": ["new", f"t{i % 7}"], "active": i % 2 == 0}
         for i in range(50)]


def bench_plain():
    desc_20, model_20 = plain_record("Record20", RECORD_20)
    for title, desc, model, value, calls in [
        ("validate: one record of 20 plain fields", desc_20, model_20, RECORD_20, N),
        ("validate: a list of 50 objects of 5 fields", ITEMS_DESC, list[Item], ITEMS, N // 20),
    ]:
        adapter = pydantic.TypeAdapter(model)
        core = core_of(adapter)
        schema.validate(value, desc)
        adapter.validate_python(value)
        core.validate_python(value)

        def run(fn, value=value):
            def loop():
                for _ in range(calls):
                    fn(value)
            return loop

        report(title, "calls", best_rate(calls, run(lambda v, desc=desc: schema.validate(v, desc))),
               [("pydantic TypeAdapter", best_rate(calls, run(adapter.validate_python))),
                ("pydantic-core SchemaValidator", best_rate(calls, run(core.validate_python)))])

    invalid = dict(RECORD_20, i2="not a number")
    adapter = pydantic.TypeAdapter(model_20)
    core = core_of(adapter)

    def ours_failing():
        for _ in range(N):
            try:
                schema.validate(invalid, desc_20)
            except schema.ValidationError as e:
                assert str(e) == "i2: Expected integer, got string"
            else:
                raise AssertionError("the invalid record passed")

    def peer_failing(validator):
        def loop():
            for _ in range(N):
                try:
                    validator.validate_python(invalid)
                except pydantic.ValidationError as e:
                    assert len(e.errors()) == 1
                else:
                    raise AssertionError("the invalid record passed")
        return loop

    report("validate failure: record of 20 fields, one invalid, error list built", "calls",
           best_rate(N, ours_failing),
           [("pydantic TypeAdapter", best_rate(N, peer_failing(adapter))),
            ("pydantic-core SchemaValidator", best_rate(N, peer_failing(core)))])


# ---- 2. coerce -----------------------------------------------------------------------------


def bench_coerce():
    texts = [str(i * 7919 - 500_000) for i in range(N)]
    desc = {"type": "list", "items": {"type": "int64"}}
    adapter = pydantic.TypeAdapter(list[int])
    core = core_of(adapter)
    assert schema.coerce(texts, desc) == adapter.validate_python(texts) == core.validate_python(texts)
    report(
        "coerce: 100,000 numeric strings to list[int]",
        "items",
        best_rate(N, lambda: schema.coerce(texts, desc)),
        [("pydantic (lax)", best_rate(N, lambda: adapter.validate_python(texts))),
         ("pydantic-core (lax)", best_rate(N, lambda: core.validate_python(texts)))],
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


# ---- 4. patterns ---------------------------------------------------------------------------

WORDS_BANG = r"\w{1,100}!"
EMAIL_WORDS = r"[\w.+-]{1,64}@[\w-]{1,63}\.\w{2,24}"
ASCII_CASES = [
    (r"^\w+$", "user_name_123"),
    (WORDS_BANG, "a" * 50 + "!"),
    (EMAIL_WORDS, "john.doe+tag@example-mail.com"),
    (r"^\w{2,64}$", "a" * 60),
    (r"^.*\bfoo\b.*$", "hello foo bar"),
    (r"(Mr|Dr)?\.?\s?\bSmith\b", "Dr. Smith"),
]
LONG_CASES = [(pattern, "é" * n) for n in (10_000, 100_000) for pattern in (WORDS_BANG, EMAIL_WORDS)]
LONG_CASES.append((r"^.*\bfoo\b.*$", "é" * 100_000 + " foo"))


def rate_once(count, fn):
    start = time.perf_counter()
    fn()
    return count / (time.perf_counter() - start)


def pattern_peer(pattern):
    return pydantic.TypeAdapter(Annotated[str, pydantic.StringConstraints(pattern=pattern)])


def compiled_peer(pattern):
    """pydantic's validator of the pattern with the pattern compiled, or None where pydantic
    refuses the pattern (too big for its engine)."""
    try:
        peer = pattern_peer(pattern)
        peer.validate_python("x")
    except pydantic.ValidationError:
        pass
    except Exception:
        return None
    return peer


def bench_patterns():
    def case(title, pattern, value, calls, repeat):
        desc = {"type": "string", "constraints": {"pattern": pattern}}
        peer = pattern_peer(pattern)
        try:
            schema.validate(value, desc)
            ours_ok = True
        except schema.ValidationError:
            ours_ok = False
        try:
            peer.validate_python(value)
            peer_ok = True
        except pydantic.ValidationError:
            peer_ok = False
        assert ours_ok == peer_ok, f"{pattern}: the two disagree"

        def ours_run():
            for _ in range(calls):
                try:
                    schema.validate(value, desc)
                except schema.ValidationError:
                    pass

        def peer_run():
            for _ in range(calls):
                try:
                    peer.validate_python(value)
                except pydantic.ValidationError:
                    pass

        # Alternated, so that neither side has the machine to itself for long.
        ours = peer_rate = 0.0
        for _ in range(repeat):
            ours = max(ours, rate_once(calls, ours_run))
            peer_rate = max(peer_rate, rate_once(calls, peer_run))
        report(title, "calls", ours, [("pydantic", peer_rate)])

    for pattern, value in ASCII_CASES:
        case(f"pattern {pattern} on {value[:20]!r} ({len(value)} ASCII chars)", pattern, value, 20_000, 5)
    for pattern, value in LONG_CASES:
        calls = 20 if len(value) <= 10_000 else 2
        case(f"pattern {pattern} on {len(value):,} non-ASCII chars", pattern, value, calls, 3)

    # First use of a big pattern: the compile (ours kept per text, so each text is new).
    texts = [WORDS_BANG + "(?:)" * k for k in range(1, 4)]
    start = time.perf_counter()
    for t in texts:
        schema.validate("a!", {"type": "string", "constraints": {"pattern": t}})
    ours = len(texts) / (time.perf_counter() - start)
    start = time.perf_counter()
    for t in texts:
        pattern_peer(t).validate_python("a!")
    report(f"first use of {WORDS_BANG} (compile and one call)", "patterns", ours,
           [("pydantic", len(texts) / (time.perf_counter() - start))])


# ---- 5. pattern cost ----------------------------------------------------------------------

COST_PATTERNS = [
    r"(?:\w{1,100}\s?){1,10}\.",
    r"\w{1,1000}!",
    r"^(\w+\s?){1,50}$",
    r"^\w{1,100}!$",
    r"\w{1,100}!",
    r"^[\w.+-]+@[\w-]+\.[\w.-]+$",
    r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$",
    r"[\w.+-]{1,64}@[\w-]{1,63}\.\w{2,24}",
    r"^[a-z0-9]+(?:-[a-z0-9]+)*$",
    r"^[\w-]{3,64}$",
    r"\bfoo\b",
    r"^.*\bfoo\b.*$",
    r".\b.",
]
# Holds the characters the patterns require (so no prefilter decides it) in no matching order.
MIXED = "hello wörld 日本語 bar-baz - . ! @ abc_12 "


def pattern_calls(desc, peer, value):
    """One check of the value by ours and by pydantic's validator, a failure being an answer."""
    def ours():
        try:
            schema.validate(value, desc)
        except schema.ValidationError:
            pass

    def theirs():
        try:
            peer.validate_python(value)
        except pydantic.ValidationError:
            pass

    return ours, theirs


def cost_values(n):
    mixed = (MIXED * (n // len(MIXED) + 1))[:n]
    return [("é", "é" * n), ("a", "a" * n), ("mixed", mixed)]


def bench_cost():
    print(f"pattern cost: seconds per call (best of {REPEAT}), ratio = pydantic's time / ours (goal >= 1)")
    for pattern in COST_PATTERNS:
        desc = {"type": "string", "constraints": {"pattern": pattern}}
        peer = compiled_peer(pattern)
        for n in (100_000, 1_000_000):
            for name, value in cost_values(n):
                ours, theirs = pattern_calls(desc, peer, value)
                ours()  # the pattern compiled
                t_ours = 1 / best_rate(1, ours)
                label = f"{pattern:46} {n:>9,} {name:5}"
                if peer is None:
                    print(f"  {label} ours {t_ours:10.6f} s   pydantic refuses    per 10^6 chars {t_ours * 1e6 / n:.4f} s")
                    continue
                t_peer = 1 / best_rate(1, theirs)
                print(f"  {label} ours {t_ours:10.6f} s   pydantic {t_peer:10.6f} s   ratio {t_peer / t_ours:8.2f}x")


# Patterns whose DFA can reach exponentially many states, on values that make it meet new
# ones (random runs of the characters around the required one, characters outside any fixed
# probe set, two-character sequences, classes of several scripts), and patterns anchored at
# the end only on values that match nowhere but near their end. Accepted patterns must stay
# under 0.5 s per 10^6 characters; pydantic beside.
def mixture(parts, n, tail, seed=7):
    import random

    rng = random.Random(seed)
    out, size = [], 0
    while size < n:
        piece = rng.choice(parts) * rng.randint(1, 3)
        out.append(piece)
        size += len(piece)
    return "".join(out)[:n] + tail


ADVERSARIAL = [
    (r"\w*ж\w{1000}!", ("ж", "a"), "!"),
    (r"\w*xy\w{1000}!", ("xy", "a", "x"), "!"),
    (r".*ж.{1000}!", ("ж", "a"), "!"),
    (r"\p{Greek}*α\p{Greek}{500}\.", ("α", "β"), "."),
    (r"\p{Cyrillic}*д\p{Cyrillic}{300}\.", ("д", "ж"), "."),
    (r"\p{Han}*日\p{Han}{300}\.", ("日", "本"), "."),
    (r"\p{Arabic}*ب\p{Arabic}{300}\.", ("ب", "ت"), "."),
    (r"[a-z]*a[a-z]{1000}!", ("a", "b"), "!"),
    (r"[a-z]*a[a-z]{20}!", ("a", "b"), "!"),
    (r"\w*é\w{200}!", ("é", "ü"), "!"),
    # Their literal end everywhere, inside what their start takes (read back from each occurrence
    # within twice the value, then forward: the DFA, and the bit-parallel simulation past its budget).
    (r".*ж.{1000}!", ("ж", "a", "!"), ""),
    (r"\w*a\w{200}!(?:x)?", ("a", "b"), "!"),
    (r"^.{0,2048}$", ("a", "é"), ""),
    (r"^[\P{M}\p{M}]{0,10000}$", ("e\u0301", "a"), ""),
]
END_ANCHORED = [r"\S+@\S{1,64}\.com$", r"\S+@\S{1,100}\.com$"]

# Patterns whose DFA can meet a new state at every character, on random two-letter values; the
# patterns pydantic takes that the Unicode matcher once refused; paths that a reader from the
# end once made slower. Each value is a list of values checked one call each (10^6 characters
# in all); ours, the build before (BASELINE, a build's python directory, where it accepts the
# pattern) and pydantic per 10^6 characters, best of three.
BASELINE = os.environ.get("BASELINE", "/work/baseline/python")
GREEK = "alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa"
FIFTY = "|".join(
    "abandon ability absence academy account achieve acquire address advance adviser balance banking barrier "
    "battery bedroom bicycle biology blanket brother builder cabinet caliber capable capital captain cartoon "
    "ceiling channel chapter charity dancing dealing decline default defense deliver density deposit desktop "
    "diamond eastern economy edition elderly element embassy emotion enabled endless episode".split()
)
COUNTRIES = "AD|AE|AF|AG|AI|AL|AM|AO|AQ|AR|AS|AT|AU|AW|AX|AZ|BA|BB|BD|BE|BF|BG|BH|BI|BJ|BL|BM|BN|BO|BQ|BR|BS|BT|BV|BW|BY|BZ|CA|CC|CD"
OCTET = r"(?:25[0-5]|2[0-4]\d|1?\d?\d)"
IPV4 = rf"(?:{OCTET}\.){{3}}{OCTET}"
# An item of each list (given a random.Random), and what joins them.
LIST_ITEMS = {
    "two-or-three": (lambda r: r.choice(["ab", "xy", "123", "907"]), ""),
    "greek": (lambda r: r.choice(GREEK.split("|")), ","),
    "fifty": (lambda r: r.choice(FIFTY.split("|")), ","),
    "countries": (lambda r: r.choice(COUNTRIES.split("|")), ","),
    "ipv4": (lambda r: ".".join(str(r.randint(0, 255)) for _ in range(4)), ","),
    "zip": (lambda r: f"{r.randint(0, 99999):05d}" + (f"-{r.randint(0, 9999):04d}" if r.random() < 0.5 else ""), ","),
    "host": (lambda r: ".".join(r.choice(["mail", "ex-1", "a", "cdn0"]) for _ in range(r.randint(1, 3))) + ".com", ","),
    "csv": (lambda r: r.choice(['"a,b"', '""', "plain", "", 'x"y', '"q"']), ","),
    "token": (lambda r: r.choice(["abc", "x", "1234", "7"]), "-"),
    "yes-no": (lambda r: r.choice(["yes", "no"]), ","),
    "date": (lambda r: f"{r.randint(1900, 2099)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}", ","),
}


def list_values(kind, items, n=1_000_000):
    """Values of `items` items of the kind each, 10^6 characters in all."""
    import random

    rng = random.Random(1)
    make, separator = LIST_ITEMS[kind]
    out, size = [], 0
    while size < n:
        out.append(separator.join(make(rng) for _ in range(items)))
        size += len(out[-1])
    return out
CHECKED_CASES = [
    (r"(?i)\w*k\w{3000}(?:!|\?)", "k a mix + !"),
    (r"\w*a\w{4000}(?:!|\?)", "a b mix + !"),
    (r"[ab]*a[ab]{4000}(?:c|d)", "a b mix + c"),
    (r".*a.{4000}(?:!|\?)", "a b mix + !"),
    (r"(s{3,40}z){200}", "s sss z mix"),
    (r"\x{73}(?:\S{2,2000}|\p{Lu}+\x{1D400})\u{53}", "s a S mix"),
    (r"a\S{0,3000}!", "a b mix + !"),
    (r"[a-z]*a[a-z]{1000}!", "8,000 a b mix"),
    (r"[a-z]*a[a-z]{1000}!", "8,000 a b mix + !"),
    (r"a[\w!]*!", "b! * n + a"),
    (r"[a-z]*a[a-z]{1000}!", "(a * 999 + !) * n"),
    (r"\b\w+$", "a * n"),
    # Written out rather than counted: RE2 answered these alone (its DFA keeps making states).
    ("[ab]*a" + "[ab]" * 300 + r"(?:!|\?)", "a b mix + !"),
    ("[ab]*a" + "[ab]" * 300 + r"(?:!|\?)", "8,000 a b mix + !"),
    ("[ab]*a" + "[ab]" * 2100 + r"(?:!|\?)", "a b mix + !"),
    # A first call holds to the bound too (it once spent a free start of some 25 ms).
    ("[ab]*a" + "[ab]" * 18000 + r"(?:!|\?)", "20,000 a b mix + !"),
    # Runs of 40 "s" climbing through 198 copies, then a run of 41 that starts again: the DFA's
    # states (some 8,000) pass its memory, made again and again.
    (r"(s{3,40}z){200}", "s40 z climb, reset"),
    # Bounded by their programs now (a loop of one class, optional copies of one): values of
    # 10,000 characters, and words of "a" and "b" with a space now and then.
    (r"^[\P{M}\p{M}]{0,10000}$", "10,000 e mark a mix"),
    (r"^(\w+\s?){1,50}$", "200 a b space mix"),
    # Alternations of several characters copied 300 times: some 600 groups of jumps, whose
    # checks the bound counts over the words threads can be in.
    (r"^(?:ab|cd){1,300}$", "600 ab cd mix"),
    # Lists people write (allowed words, codes, addresses, dates, fields) with counts up to a
    # few hundred: values of as many items as the count allows, each read to its end. Their
    # simulation's bound once passed the limit (hundreds of jumps checked one by one).
    (r"(?:ab|cd){1,300}!", "ab cd mix + !"),
    (r"^(?:[a-z]{2}|[0-9]{3}){1,200}$", "list two-or-three 200"),
    (rf"^(?:{GREEK})(?:,(?:{GREEK})){{0,20}}$", "list greek 21"),
    (rf"^(?:{FIFTY})(?:,(?:{FIFTY})){{0,2}}$", "list fifty 3"),
    (rf"^(?:{COUNTRIES})(?:,(?:{COUNTRIES})){{0,126}}$", "list countries 127"),
    (rf"^{IPV4}(?:,{IPV4}){{0,20}}$", "list ipv4 21"),
    (r"^\d{5}(?:-\d{4})?(?:,\d{5}(?:-\d{4})?){0,99}$", "list zip 100"),
    (r"^(?:[a-z0-9-]+\.)+[a-z]{2,}(?:,(?:[a-z0-9-]+\.)+[a-z]{2,}){0,50}$", "list host 51"),
    (r'^(?:"[^"]*"|[^,]*)(?:,(?:"[^"]*"|[^,]*)){0,99}$', "list csv 100"),
    (r"^(?:(?:[a-z]+|\d+)-){1,100}(?:[a-z]+|\d+)$", "list token 101"),
    (r"^(?:yes|no)(?:,(?:yes|no)){0,200}$", "list yes-no 201"),
    (r"^[0-9]{4}-[0-9]{2}-[0-9]{2}(?:,[0-9]{4}-[0-9]{2}-[0-9]{2}){0,300}$", "list date 301"),
]


def shown_pattern(pattern):
    """The pattern, or its start and size where it is too long for the table."""
    return pattern if len(pattern) <= 46 else f"{pattern[:24]}... ({len(pattern):,} chars)"


def checked_values(name):
    """10^6 characters in all: one value, or values of the length the name starts with."""
    n = 1_000_000
    climb = ("s" * 40 + "z") * 198 + "s" * 41 + "z"
    fixed = {"b! * n + a": "b!" * (n // 2) + "a", "(a * 999 + !) * n": ("a" * 999 + "!") * (n // 1000), "a * n": "a" * n,
             "s40 z climb, reset": (climb * (n // len(climb) + 1))[:n]}
    if name in fixed:
        return [fixed[name]]
    if name.startswith("list "):
        _, kind, items = name.split()
        return list_values(kind, int(items))
    parts = {"k a": ("k", "a"), "a b": ("a", "b"), "s sss z": ("s", "sss", "z"), "s a S": ("s", "a", "S "),
             "e mark a": ("e\u0301", "a"), "a b space": ("a", "b", "ab", " "), "ab cd": ("ab", "cd")}
    size, _, rest = name.partition(" ")
    length = int(size.replace(",", "")) if size.replace(",", "").isdigit() else n
    if length == n:
        rest = name
    key = rest.split(" mix")[0]
    tail = rest.split("+ ")[1] if "+ " in rest else ""
    return [mixture(parts[key], length - len(tail), tail, seed=s) for s in range(n // length)]


def checked_times(peer_too):
    """Seconds per 10^6 characters for each case: ours (None where refused), pydantic's, and
    ours on the first value after the compile (the first call of a search: on a value of some
    tens of characters, its one-off costs, RE2's first states among them, weigh most)."""
    out = []
    for pattern, name in CHECKED_CASES:
        values = checked_values(name)
        chars = sum(map(len, values))
        desc = {"type": "string", "constraints": {"pattern": pattern}}
        try:
            schema.validate("", desc)
            refused = False
        except schema.ValidationError as e:
            refused = "Invalid regex" in str(e)
        peer = compiled_peer(pattern) if peer_too else None
        runs = [pattern_calls(desc, peer, v) for v in values]
        t_first = None if refused else timed(runs[0][0]) * 1e6 / len(values[0])
        t_ours = None if refused else min(timed(lambda: [o() for o, _ in runs]) for _ in range(3)) * 1e6 / chars
        t_peer = None
        if peer is not None:
            # Best of three, but once where one run passes 5 s (pydantic takes up to a minute).
            t_peer = timed(lambda: [t() for _, t in runs])
            if t_peer < 5:
                t_peer = min([t_peer] + [timed(lambda: [t() for _, t in runs]) for _ in range(2)])
            t_peer *= 1e6 / chars
        out.append((t_ours, t_peer, t_first))
    return out


def bench_checked():
    import json
    import subprocess
    import sys

    print(f"checked patterns: seconds per 10^6 characters (best of 3); the build before from {BASELINE}")
    ours = checked_times(True)
    before = [None] * len(CHECKED_CASES)
    if os.path.isdir(BASELINE):
        env = dict(os.environ, PYTHONPATH=BASELINE)
        done = subprocess.run([sys.executable, __file__, "checked-times"], env=env, capture_output=True, text=True)
        if done.returncode == 0:
            before = [t for t, *_ in json.loads(done.stdout.splitlines()[-1])]
    shown = lambda t, none: none if t is None else f"{t:10.5f}"
    for (pattern, name), (t_ours, t_peer, t_first), t_before in zip(CHECKED_CASES, ours, before):
        print(f"  {shown_pattern(pattern):46} {name:20} ours {shown(t_ours, '   refuses'):>10}   before {shown(t_before, '  refuses'):>10}"
              f"   pydantic {shown(t_peer, '  refuses'):>10}   ours' first call {shown(t_first, '   refuses'):>10}")


def bench_adversarial():
    print("adversarial patterns: seconds per call on 10^6 characters (best of 3)")
    for pattern, parts, tail in ADVERSARIAL:
        value = mixture(parts, 1_000_000, tail)
        run_cost_case(pattern, value, "mix", 3)
    for pattern in END_ANCHORED:
        run_cost_case(pattern, "a@b" * 333_333 + " x.com", "a@b..", 3)


def run_cost_case(pattern, value, name, repeat):
    desc = {"type": "string", "constraints": {"pattern": pattern}}
    peer = compiled_peer(pattern)
    try:
        schema.validate(value, desc)
    except schema.ValidationError as e:
        if "Invalid regex" in str(e):
            print(f"  {pattern:46} {len(value):>9,} {name:5} ours refuses the pattern" +
                  ("   pydantic refuses" if peer is None else ""))
            return

    ours, theirs = pattern_calls(desc, peer, value)
    t_ours = min(timed(ours) for _ in range(repeat))
    label = f"{pattern:46} {len(value):>9,} {name:5}"
    per = f"per 10^6 chars {t_ours * 1e6 / len(value):.4f} s"
    if peer is None:
        print(f"  {label} ours {t_ours:10.6f} s   pydantic refuses    {per}")
        return
    t_peer = min(timed(theirs) for _ in range(repeat))
    print(f"  {label} ours {t_ours:10.6f} s   pydantic {t_peer:10.6f} s   ratio {t_peer / t_ours:8.2f}x   {per}")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# Many long values in one call (each searched without the lock, then looked up by its text):
# the time must grow as the number of values, not its square.
def bench_many_long_values():
    desc = {"type": "list", "items": {"type": "string", "constraints": {"pattern": r"^[a-z0-9]+$"}}}
    print("many long values: one validate() of n distinct 70,000-character values (best of 3)")
    for n in (250, 2000):
        # They differ 100 characters before their end: their first and last bytes are alike.
        values = ["a" * 69_894 + f"{i:06d}" + "a" * 100 for i in range(n)]
        adapter = pydantic.TypeAdapter(list[Annotated[str, pydantic.StringConstraints(pattern=r"^[a-z0-9]+$")]])
        t_ours = min(timed(lambda: schema.validate(values, desc)) for _ in range(3))
        t_peer = min(timed(lambda: adapter.validate_python(values)) for _ in range(3))
        print(f"  n={n:5}  ours {t_ours:8.4f} s ({t_ours / n * 1e3:.3f} ms a value)   pydantic {t_peer:8.4f} s   "
              f"ratio {t_peer / t_ours:6.2f}x")


if __name__ == "__main__":
    import sys

    print(f"pydantic {pydantic.VERSION}, pydantic-core {pydantic_core.__version__}, "
          f"pydantic-settings {pydantic_settings.__version__}, fastjsonschema {fastjsonschema.VERSION}")
    print("ratio: our rate / the peer's rate (goal >= 1.5x for validate and coerce)")
    if sys.argv[1:] == ["checked-times"]:  # ours alone, as JSON: the "before" column of another build
        import json

        print(json.dumps(checked_times(False)))
        sys.exit()
    if sys.argv[1:] == ["checked"]:
        bench_checked()
        sys.exit()
    if sys.argv[1:] == ["cost"]:
        bench_cost()
        bench_adversarial()
        bench_checked()
        bench_many_long_values()
        sys.exit()
    if sys.argv[1:] != ["patterns"]:
        bench_validate()
        bench_plain()
        bench_coerce()
        bench_settings()
    bench_patterns()
    bench_cost()
    bench_adversarial()
    bench_checked()
    bench_many_long_values()
