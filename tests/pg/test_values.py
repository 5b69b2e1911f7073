"""Python values to PgValue and back: conversion order, debug texts, argument binding."""
import datetime
import decimal
import enum
import re
import types
import uuid

import pytest


class Boom:
    def __str__(self):
        raise ValueError("no text")


class Color(enum.Enum):
    RED = 1


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class TestConversion:
    @pytest.mark.parametrize(
        "value, debug",
        [
            (None, "Null"),
            (True, "Bool(true)"),
            (False, "Bool(false)"),
            (1, "BigInt(1)"),
            (-1, "BigInt(-1)"),
            (Index(7), "BigInt(7)"),
            (2**63 - 1, "BigInt(9223372036854775807)"),
            (-(2**63), "BigInt(-9223372036854775808)"),
            # Beyond 64 bits an int keeps every digit as NUMERIC.
            (2**63, "Decimal(9223372036854775808)"),
            (-(10**30), "Decimal(-1000000000000000000000000000000)"),
            (0.1, "Double(0.1)"),
            (1e300, "Double(1e300)"),
            (1e16, "Double(1e16)"),
            (0.00001, "Double(1e-5)"),
            (0.0001, "Double(0.0001)"),
            (float("nan"), "Double(NaN)"),
            (float("-inf"), "Double(-inf)"),
            (decimal.Decimal("2.5"), "Decimal(2.5)"),
            (decimal.Decimal("-12.50"), "Decimal(-12.50)"),
            (decimal.Decimal("1E+3"), "Decimal(1000)"),
            (decimal.Decimal("NaN"), "Decimal(NaN)"),
            (decimal.Decimal("-Infinity"), "Decimal(-Infinity)"),
            ("héllo", 'String("héllo")'),
            ('a"b\\c\t\n\0', 'String("a\\"b\\\\c\\t\\n\\0")'),
            (b"ab", "Bytes([97, 98])"),
            (bytearray(b"\x01\x02"), "Bytes([1, 2])"),
            (memoryview(b"xy"), "Bytes([120, 121])"),
            (b"", "Bytes([])"),
            # Only byte strings are bytea: lists of small ints and empty sequences are arrays.
            ([], "Array([])"),
            ((), "Array([])"),
            ([1, 2, 3], "Array([BigInt(1), BigInt(2), BigInt(3)])"),
            ([True, False], "Array([Bool(true), Bool(false)])"),
            (["a", 1], 'Array([String("a"), BigInt(1)])'),
            ([[1, 2], [3]], "Array([Array([BigInt(1), BigInt(2)]), Array([BigInt(3)])])"),
            ((None, 1.5), "Array([Null, Double(1.5)])"),
            (range(2), "Array([BigInt(0), BigInt(1)])"),
            (datetime.date(2024, 1, 31), "Date(2024-01-31)"),
            (datetime.time(12, 30, 5, 250000), "Time(12:30:05.250)"),
            (datetime.time(1, 2, 3, 4), "Time(01:02:03.000004)"),
            (datetime.datetime(2024, 1, 2, 3, 4, 5), "Timestamp(2024-01-02T03:04:05)"),
            (
                datetime.datetime(2024, 1, 2, 1, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
                "TimestampTz(2024-01-01T23:00:00Z)",
            ),
            (uuid.UUID("12345678-1234-5678-1234-567812345678"), "Uuid(12345678-1234-5678-1234-567812345678)"),
            # Sets are arrays, as lists; their order is the set's own.
            ({1}, "Array([BigInt(1)])"),
            (frozenset(["a"]), 'Array([String("a")])'),
            (Color.RED, 'String("RED")'),
            (datetime.timedelta(days=1), 'String("1 days 0 seconds 0 microseconds")'),
            (datetime.timedelta(days=-1, seconds=5, microseconds=7), 'String("-1 days 5 seconds 7 microseconds")'),
        ],
    )
    def test_debug_text(self, native, value, debug):
        assert native.debug(value) == debug

    @pytest.mark.parametrize(
        "value, exc, message",
        [
            # Nothing is bound as its str() text: the server would store or compare that text.
            (Boom(), TypeError, "cannot bind a value of type 'Boom'"),
            ([1, Boom()], TypeError, "cannot bind a value of type 'Boom'"),
            ({"a": 1}, TypeError, "cannot bind a value of type 'dict'"),
            (1 + 2j, TypeError, "cannot bind a value of type 'complex'"),
            (types.MappingProxyType({}), TypeError, "cannot bind a value of type 'mappingproxy'"),
            (object(), TypeError, "cannot bind a value of type 'object'"),
            ("a\udc80", UnicodeEncodeError, "surrogates not allowed"),
            (["a\udc80"], UnicodeEncodeError, "surrogates not allowed"),
        ],
    )
    def test_values_without_a_faithful_form_are_refused(self, native, value, exc, message):
        with pytest.raises(exc, match=re.escape(message)):
            native.debug(value)

    def test_self_containing_list_raises_recursion_error(self, native):
        loop = []
        loop.append(loop)
        with pytest.raises(RecursionError, match="maximum nesting depth of 32"):
            native.debug(loop)

    def test_numpy_style_bool_is_bool(self, native):
        np_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
        assert native.debug(np_bool()) == "Bool(true)"

    @pytest.mark.parametrize(
        "value",
        [
            None, True, 5, -(2**63), 10**40, 0.1, "x", b"\x00\xff", [1, None, "a"], [[1], [2]],
            decimal.Decimal("-0.000123"), decimal.Decimal("123456789012345678901234567890.5"),
            datetime.date(1, 1, 1), datetime.time(23, 59, 59, 999999),
            datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
            uuid.UUID(int=2**128 - 1),
        ],
    )
    def test_round_trip_in_process(self, native, value):
        got = native.round_trip(value)
        big = isinstance(value, int) and not -(2**63) <= value < 2**63
        expected = decimal.Decimal(value) if big else value
        assert got == expected
        assert type(got) is type(expected) or isinstance(value, (list, tuple))

    def test_aware_datetime_comes_back_in_utc(self, native):
        value = datetime.datetime(2024, 6, 1, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))
        got = native.round_trip(value)
        assert got == value
        assert got.tzinfo is datetime.timezone.utc


class TestBinding:
    @pytest.mark.parametrize(
        "value, oid, binary, data",
        [
            (None, 0, False, None),
            (True, 16, True, b"\x01"),
            (7, 20, True, (7).to_bytes(8, "big")),
            (-2, 20, True, (-2).to_bytes(8, "big", signed=True)),
            (0.5, 701, True, bytes.fromhex("3fe0000000000000")),
            ("x", 25, True, b"x"),
            (b"ab", 17, True, b"ab"),
            (decimal.Decimal("1.10"), 1700, False, b"1.10"),
            (2**64, 1700, False, b"18446744073709551616"),
            (datetime.date(2000, 1, 2), 1082, True, (1).to_bytes(4, "big")),
            (datetime.time(0, 0, 1), 1083, True, (1_000_000).to_bytes(8, "big")),
            (datetime.datetime(2000, 1, 1, 0, 0, 0, 1), 1114, True, (1).to_bytes(8, "big")),
            (uuid.UUID(int=1), 2950, True, (1).to_bytes(16, "big")),
            (["a", None], 1009, False, b'{"a",NULL}'),
            (['q"\\', ""], 1009, False, b'{"q\\"\\\\",""}'),
            ([1, None], 0, False, b"{1,NULL}"),
            ([None], 0, False, b"{NULL}"),
            ([], 0, False, b"{}"),
            ([[1, 2], [3, 4]], 0, False, b"{{1,2},{3,4}}"),
            ([b"\x01"], 0, False, b'{"\\\\x01"}'),
            ([float("nan"), float("inf")], 0, False, b"{NaN,Infinity}"),
            ({"red"}, 1009, False, b'{"red"}'),
            ((1, 2), 0, False, b"{1,2}"),
            # A plain Enum member untyped, so the server types it from its context (an enum
            # column); a timedelta typed interval, as psycopg binds it.
            (Color.RED, 0, False, b"RED"),
            (datetime.timedelta(days=-1, seconds=5, microseconds=7), 1186, False, b"-1 days 5 seconds 7 microseconds"),
        ],
    )
    def test_parameter_type_and_bytes(self, native, value, oid, binary, data):
        assert native.bind(value) == (oid, binary, data)


    def test_text_format_value_with_nul_is_refused(self, conn):
        with pytest.raises(RuntimeError, match=r"^Encoding argument \$2 failed: a text-format value cannot hold a NUL byte$"):
            conn.query("SELECT $1::int, $2::text[] AS v", [1, ["a\0b"]])
        with pytest.raises(RuntimeError, match=r"^Encoding argument \$1 failed"):
            conn.query("SELECT $1 AS v", [enum.Enum("J", [("a\0x", 1)])["a\0x"]])

    def test_text_with_nul_reaches_the_server(self, conn):
        # Binary text keeps every byte: the server itself refuses the NUL.
        with pytest.raises(RuntimeError, match="invalid byte sequence"):
            conn.query("SELECT $1::text AS v", ["a\0b"])
        assert conn.query("SELECT length($1) AS v", ["héllo"]) == [{"v": 5}]


class TestDecimal96:
    @pytest.mark.parametrize(
        "text, expected",
        [
            ("0", (False, 0, 0, "0")),
            ("-12.50", (True, 1250, 2, "-12.50")),
            ("+.5", (False, 5, 1, "0.5")),
            ("1e3", (False, 1000, 0, "1000")),
            ("1.5E-3", (False, 15, 4, "0.0015")),
            ("-0.00", (False, 0, 2, "0.00")),
            (str(2**96 - 1), (False, 2**96 - 1, 0, str(2**96 - 1))),
            ("0." + "0" * 27 + "1", (False, 1, 28, "0." + "0" * 27 + "1")),
            ("1." + "0" * 40, (False, 10**28, 28, "1." + "0" * 28)),
        ],
    )
    def test_parse_and_text(self, native, text, expected):
        assert native.decimal96(text) == expected

    @pytest.mark.parametrize(
        "text, reason",
        [
            (str(2**96), "number exceeds 96 bits"),
            ("0." + "0" * 28 + "1", "scale exceeds 28"),
            ("", "no digits"),
            (".", "no digits"),
            ("1e", "exponent without digits"),
            ("1e99999", "exponent out of range"),
            ("12a", "invalid character"),
            ("NaN", "no digits"),
        ],
    )
    def test_refused(self, native, text, reason):
        with pytest.raises(ValueError, match=f"^{reason}$"):
            native.decimal96(text)

    def test_agrees_with_python_decimal(self, native):
        for text in ["3.14159", "-0.1", "79228162514264337593543950335", "1.0000000000000000000000000001"]:
            neg, coef, scale, out = native.decimal96(text)
            assert decimal.Decimal(out) == decimal.Decimal(text)
            assert decimal.Decimal((int(neg), tuple(int(c) for c in str(coef)), -scale)) == decimal.Decimal(text)


class TestColumnTypeText:
    @pytest.mark.parametrize(
        "spec, text",
        [
            (("numeric", 10, 2), "NUMERIC(10, 2)"),
            (("numeric", 10), "NUMERIC(10)"),
            (("numeric", None, 2), "NUMERIC"),
            (("numeric",), "NUMERIC"),
            (("varchar", 255), "VARCHAR(255)"),
            (("varchar",), "VARCHAR"),
            (("array", ("text",)), "TEXT[]"),
            (("array", ("array", ("integer",))), "INTEGER[][]"),
            (("custom", "citext"), "citext"),
            (("double",), "DOUBLE PRECISION"),
            (("timestamptz",), "TIMESTAMPTZ"),
            (("numeric", -1, -2), "NUMERIC(-1, -2)"),
        ],
    )
    def test_text(self, native, spec, text):
        assert native.column_type_sql(spec) == text


class Mood(enum.Enum):
    sad = 1
    happy = 2


class TestBuilderBindsAsTheRawCall:
    """The builder hands its values on as given (containers copied), so an enum column and an
    interval take them as a raw query does."""

    @pytest.fixture(scope="class")
    def moods(self, conn):
        conn.query("DROP TABLE IF EXISTS pg_temp.moods")
        conn.query("DROP TYPE IF EXISTS pg_temp.mood")
        conn.query("CREATE TYPE pg_temp.mood AS ENUM ('sad', 'happy')")
        conn.query("CREATE TEMP TABLE moods (id int4, m pg_temp.mood, iv interval)")
        conn.query("INSERT INTO moods VALUES (1, 'sad', '30 minutes'), (2, 'happy', '2 hours')")
        yield conn
        conn.query("DROP TABLE pg_temp.moods")
        conn.query("DROP TYPE pg_temp.mood")

    @pytest.mark.parametrize("column, op, value, ids", [
        ("m", "=", Mood.happy, [2]),
        ("m", "in", [Mood.sad, Mood.happy], [1, 2]),
        ("iv", ">", datetime.timedelta(hours=1), [2]),
        ("iv", "<=", datetime.timedelta(minutes=30), [1]),
    ])
    def test_builder_and_raw_query(self, moods, column, op, value, ids):
        from vorka import _pg as pg
        sql, params = pg.PgQueryBuilder("moods").select(["id"]).where_clause(column, op, value).order_by("id").build()
        assert params == [value]
        # A list is copied at the call, its members kept: the Enum members themselves.
        given, built = (value, params[0]) if isinstance(value, list) else ([value], params)
        assert all(a is b for a, b in zip(given, built))
        assert [r["id"] for r in moods.query(sql, params)] == ids

    def test_an_interval_parameter_is_typed(self, conn):
        got = conn.query("SELECT (TIMESTAMPTZ '2024-01-02 00:00:00+00' - $1)::text AS x", [datetime.timedelta(days=1)])
        assert got == [{"x": "2024-01-01 00:00:00+00"}]
