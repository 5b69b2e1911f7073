"""Rows of query, value by value: each column type against query_one and against the text the
server writes for the same value, on both paths, with NULLs, extremes and arrays."""
import datetime
import decimal
import json
import math
import struct
import uuid

import pytest

import vorka

pg = vorka._pg

LONG_TEXT = "long " * 40000 + "end"


def as_key(v):
    """What two equal values share, NaNs and the digits of a Decimal included."""
    if isinstance(v, float):
        return ("float", repr(v))
    if isinstance(v, decimal.Decimal):
        return ("decimal", v.as_tuple())
    if isinstance(v, list):
        return [as_key(x) for x in v]
    return (type(v).__name__, v)


def same_float(v, text):
    want = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(text)
    want = float(text) if want is None else want
    return as_key(v) == as_key(want)


def same_float4(v, text):
    return same_float(v, text) or as_key(v) == as_key(struct.unpack("f", struct.pack("f", float(text)))[0])


def same_decimal(v, text):
    return type(v) is decimal.Decimal and v.as_tuple() == decimal.Decimal(text).as_tuple()


def compact(text):
    """JSON text without whitespace outside strings."""
    out, in_string, escaped = [], False, False
    for c in text:
        if in_string:
            in_string = escaped or c != '"'
            escaped = not escaped and c == "\\"
        elif c in " \t\n\r":
            continue
        else:
            in_string = c == '"'
        out.append(c)
    return "".join(out)


def same_json(v, text):
    return type(v) is str and v == compact(text)


def int_array_text(v):
    if v is None:
        return "NULL"
    if isinstance(v, list):
        return "{" + ",".join(int_array_text(x) for x in v) + "}"
    return str(v)


# type: (literals as the server reads them, whether a value is the server's text of itself)
CASES = {
    "int2": (["0", "-32768", "32767", "-1", None], lambda v, t: type(v) is int and str(v) == t),
    "int4": (["0", "-2147483648", "2147483647", "255", "256", None], lambda v, t: type(v) is int and str(v) == t),
    "int8": (["0", "-9223372036854775808", "9223372036854775807", "9007199254740993", None],
             lambda v, t: type(v) is int and str(v) == t),
    "float4": (["0.1", "NaN", "Infinity", "-Infinity", "3.4028235e38", "-0", "1e-45", None], same_float4),
    "float8": (["0.1", "NaN", "Infinity", "-Infinity", "1.7976931348623157e308", "5e-324", "-0", "-2.5", None],
               same_float),
    "numeric": (["0", "0.00", "-0.5", "123.4500", "NaN", "Infinity", "-Infinity", "79228162514264337593543950335",
                 "79228162514264337593543950336", "-" + "9" * 120 + "." + "1" * 40, "0." + "0" * 500 + "1",
                 "1" + "0" * 1000, "10000", "0.0001", None], same_decimal),
    "bool": (["t", "f", None], lambda v, t: v is {"true": True, "false": False}[t]),
    "text": (["", "x", "€ and 😀", "tab\there", "quote \" and \\ back", LONG_TEXT, None], lambda v, t: v == t),
    "varchar": (["", "user@example.org", "ü" * 300, None], lambda v, t: v == t),
    "bpchar": (["a", "", "abc  "], lambda v, t: v.rstrip(" ") == t),  # its text drops the padding
    "name": (["pg_class", ""], lambda v, t: v == t),
    "bytea": (["\\x", "\\x00ff10", "\\x" + bytes(range(256)).hex(), "\\x" + "ab" * 100000, None],
              lambda v, t: type(v) is bytes and v == bytes.fromhex(t[2:])),
    "uuid": (["00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
              "12345678-1234-5678-1234-567812345678", None],
             lambda v, t: type(v) is uuid.UUID and str(v) == t and v == uuid.UUID(t) and v.is_safe is uuid.SafeUUID.unknown),
    "date": (["2000-01-01", "0001-01-01", "9999-12-31", "2024-02-29", "1999-12-31", None],
             lambda v, t: type(v) is datetime.date and v.isoformat() == t),
    "time": (["00:00:00", "23:59:59.999999", "12:34:56.789", "00:00:00.000001", None],
             lambda v, t: type(v) is datetime.time and v == datetime.time.fromisoformat(t)),
    "timestamp": (["2000-01-01 00:00:00", "0001-01-01 00:00:00", "9999-12-31 23:59:59.999999",
                   "1969-12-31 23:59:59.5", None],
                  lambda v, t: type(v) is datetime.datetime and v.tzinfo is None and v == datetime.datetime.fromisoformat(t)),
    "timestamptz": (["2000-01-01 00:00:00+00", "0001-01-01 00:00:00+00", "9999-12-31 23:59:59.999999+00",
                     "2024-01-02 03:04:05.678+02", "1969-12-31 23:59:59.5-01", None],
                    lambda v, t: v.tzinfo is datetime.timezone.utc and v == datetime.datetime.fromisoformat(t)),
    "interval": (["0", "1 day", "-1 day", "1 year 2 mons -3 days +04:05:06.5", "-00:00:00.000001",
                  "178000000 years", "-178000000 years", "1 day -00:00:01", "2562047788:00:54.775807", None],
                 lambda v, t: type(v) is str and v == t),
    "timetz": (["12:34:56+02", "00:00:00-15:59", "23:59:59.999999+14"], lambda v, t: type(v) is str and v == t),
    "oid": (["0", "4294967295", "1259"], lambda v, t: type(v) is str and v == t),
    "jsonb": (['{"a": 1, "b": [true, null, "x, y: z"]}', "[]", "{}", '"\\u00e9 \\"q\\""', "1e400", "-0.5",
               '{"deep": [[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]}', '[' + ", ".join(str(i) for i in range(500)) + "]", None],
              same_json),
    "json": (['{ "a" :1,  "b":[ 1 , 2 ], "c": " x " }', "null", None], same_json),
    "int4[]": (["{}", "{1,NULL,3}", "{{1,2},{3,4}}", "{{{1},{NULL}},{{-2147483648},{2147483647}}}", "{NULL}", None],
               lambda v, t: int_array_text(v) == t),
    "int8[]": (["{9223372036854775807,-9223372036854775808}", "{{1,2,3}}"], lambda v, t: int_array_text(v) == t),
    "text[]": (['{"",x,NULL,"a,b","\\"q\\"",€}', '{{a,b},{c,NULL}}', "{}", None], None),
    "float8[]": (["{1.5,NaN,-Infinity,NULL}"], None),
    "numeric[]": (["{1.50,NaN,NULL,-0.001}"], None),
    "uuid[]": (["{12345678-1234-5678-1234-567812345678,NULL}"], None),
    "date[]": (["{2024-01-31,NULL}"], None),
    "bool[]": (["{t,f,NULL}"], None),
    "jsonb[]": (['{"{\\"a\\": 1}",NULL}'], None),
    "timestamptz[]": (['{"2024-01-02 03:04:05+00",NULL}'], None),
}

# Arrays whose text form the tests do not rebuild: their exact values.
ARRAY_VALUES = {
    "text[]": [["", "x", None, "a,b", '"q"', "€"], [["a", "b"], ["c", None]], [], None],
    "float8[]": [[1.5, math.nan, -math.inf, None]],
    "numeric[]": [[decimal.Decimal("1.50"), decimal.Decimal("NaN"), None, decimal.Decimal("-0.001")]],
    "uuid[]": [[uuid.UUID("12345678-1234-5678-1234-567812345678"), None]],
    "date[]": [[datetime.date(2024, 1, 31), None]],
    "bool[]": [[True, False, None]],
    "jsonb[]": [['{"a":1}', None]],
    "timestamptz[]": [[datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), None]],
}

# Enough copies of every value that a query's rows span several reads of the socket.
COPIES = 40
# A result of this many bytes or more is read on past its start by the io threads.
LONG_RESULT = 300_000


def copies_for(literals, long):
    """COPIES, or enough copies that the result is long (a value comes twice a row: itself and its text)."""
    if not long:
        return COPIES
    round_bytes = sum(2 * len(lit) + 40 for lit in literals if lit is not None) + 40
    return max(COPIES, LONG_RESULT // round_bytes + 1)


def rows_sql(type_name, copies=COPIES):
    return (f"SELECT x::{type_name} AS v, x::{type_name}::text AS t, n"
            f" FROM unnest($1::text[]) WITH ORDINALITY u(x, n), generate_series(1, {copies}) c ORDER BY c, n")


@pytest.mark.parametrize("long", [False, True], ids=["short", "long"])
@pytest.mark.parametrize("type_name", list(CASES))
def test_query_agrees_with_query_one_and_the_server_text(run, dsn, type_name, long):
    literals, same = CASES[type_name]
    copies = copies_for(literals, long)

    async def body():
        await pg.init(dsn)
        await pg.execute("SET TimeZone = 'UTC'")
        rows = await pg.query(rows_sql(type_name, copies), [literals])
        ones = [await pg.query_one(f"SELECT $1::text::{type_name} AS v", [lit]) for lit in literals]
        return rows, ones

    rows, ones = run(body())
    assert len(rows) == copies * len(literals)
    for i, row in enumerate(rows):
        lit, one = literals[i % len(literals)], ones[i % len(literals)]
        assert list(row) == ["v", "t", "n"]
        v = row["v"]
        assert type(v) is type(one["v"]) and as_key(v) == as_key(one["v"]), (lit, v, one["v"])
        if lit is None:
            assert v is None and row["t"] is None
        elif same is not None:
            assert same(v, row["t"]), (lit, v, row["t"])
        else:
            assert as_key(v) == as_key(ARRAY_VALUES[type_name][i % len(literals)]), (lit, v)


@pytest.mark.parametrize("columns", [
    "1::int8 AS a, 'x'::text AS b, NULL::uuid AS c, 2.5::numeric AS d",
    "NULL::int4 AS a, NULL::text AS a",          # the last column of a name wins, even a NULL
    "1::int4 AS a, NULL::text AS b, 3::int4 AS a",
    "ARRAY[1, 2]::int4[] AS a, gen_random_uuid() IS NOT NULL AS b",
    # a point has no binary reader: the whole statement comes back as text
    "1::int8 AS a, 'x'::text AS b, point(1, 2) AS p, 2.50::numeric AS d, NULL::date AS n,"
    " '12345678-1234-5678-1234-567812345678'::uuid AS u, ARRAY[[1, NULL]]::int4[] AS arr, '{\"k\": [1]}'::jsonb AS j",
])
def test_rows_of_several_columns(run, dsn, columns):
    async def body():
        await pg.init(dsn)
        rows = await pg.query(f"SELECT {columns} FROM generate_series(1, 3000)")
        one = await pg.query_one(f"SELECT {columns}")
        return rows, one

    rows, one = run(body())
    assert len(rows) == 3000 and all(row == one for row in rows) and all(list(row) == list(one) for row in rows)


FINE = {"date": "2000-01-01", "timestamptz": "2000-01-01 00:00:00+00", "timestamp": "2000-01-01 00:00:00",
        "time": "12:00:00", "date[]": "{}"}


@pytest.mark.parametrize("type_name, literal, message", [
    ("date", "infinity", "Failed to extract DATE from column 'v': infinite date"),
    ("date", "0044-03-15 BC", "Failed to extract DATE from column 'v': date is outside the years 1 to 9999"),
    ("date", "10000-01-01", "Failed to extract DATE from column 'v': date is outside the years 1 to 9999"),
    ("timestamptz", "-infinity", "Failed to extract TIMESTAMPTZ from column 'v': infinite timestamp"),
    ("timestamp", "0001-01-01 00:00:00 BC", "Failed to extract TIMESTAMP from column 'v': date is outside"),
    ("time", "24:00:00", "Failed to extract TIME from column 'v': time of day is outside 00:00:00 to 23:59:59.999999"),
    ("date[]", "{2024-01-01,infinity}", "Failed to extract array from column 'v': infinite date"),
])
def test_values_python_cannot_hold_fail_alike(run, dsn, type_name, literal, message):
    async def body():
        await pg.init(dsn)
        errors = []
        for call in (pg.query(rows_sql(type_name), [[FINE[type_name], literal]]),
                     pg.query_one(f"SELECT $1::text::{type_name} AS v", [literal])):
            with pytest.raises(RuntimeError) as e:
                await call
            errors.append(str(e.value))
        assert await pg.query_one("SELECT 1 AS ok") == {"ok": 1}
        return errors

    for error in run(body()):
        assert error.startswith("Query error: " + message), error
