"""Column decoding against the PostgreSQL test server, in both transfer formats, and the
decoders' answers to malformed server bytes."""
import datetime
import decimal
import struct
import uuid

import pytest

FORMATS = ["binary", "text"]
UTC = datetime.timezone.utc


@pytest.fixture(params=FORMATS)
def fmt(request):
    return request.param


class TestRoundTrip:
    @pytest.mark.parametrize(
        "sql_type, value",
        [
            ("bool", True),
            ("int2", -32768),
            ("int4", 2147483647),
            ("int8", -(2**63)),
            ("float8", 0.1),
            ("float8", float("inf")),
            ("float8", 1e-310),
            ("text", "héllo \"wörld\" \\ {,}"),
            ("varchar(10)", "short"),
            ("name", "a_name"),
            ("bytea", bytes(range(256))),
            ("uuid", uuid.UUID("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")),
            ("date", datetime.date(1, 1, 1)),
            ("date", datetime.date(9999, 12, 31)),
            ("time", datetime.time(23, 59, 59, 999999)),
            ("timestamp", datetime.datetime(1999, 12, 31, 23, 59, 59, 500000)),
            ("timestamp", datetime.datetime(1, 1, 1)),
            ("timestamptz", datetime.datetime(2024, 2, 29, 12, 0, 0, 1, tzinfo=UTC)),
            ("numeric", decimal.Decimal("12.50")),
            ("numeric", decimal.Decimal("-0.000000000000000000000000000001")),
            ("numeric", decimal.Decimal("1234567890123456789012345678901234567890")),
            ("numeric", decimal.Decimal("-1234567890123456789.012345678901234567890")),
            ("numeric", decimal.Decimal("0.00")),
            ("numeric", 10**40),
            ("int4[]", [1, None, 3]),
            ("int8[]", [[1, 2], [3, 4]]),
            ("text[]", ["a", None, "b,c", "", "NULL", 'q"\\']),
            ("float8[]", [1.5, float("-inf")]),
            ("bool[]", [True, False, None]),
            ("uuid[]", [uuid.UUID(int=1), None]),
            ("date[]", [datetime.date(2024, 1, 1)]),
            ("timestamptz[]", [datetime.datetime(2024, 1, 1, tzinfo=UTC)]),
            ("numeric[]", [decimal.Decimal("1.5"), None]),
            ("bytea[]", [b"\x00\x01", None]),
            ("int4[]", []),
        ],
    )
    def test_value_comes_back(self, conn, fmt, sql_type, value):
        rows = conn.query(f"SELECT $1::{sql_type} AS v", [value], result_format=fmt)
        expected = decimal.Decimal(value) if isinstance(value, int) and sql_type == "numeric" else value
        assert rows == [{"v": expected}]

    def test_nan_survives(self, conn, fmt):
        for sql in ["SELECT 'NaN'::float8 AS v", "SELECT 'NaN'::float4 AS v"]:
            (row,) = conn.query(sql, result_format=fmt)
            assert row["v"] != row["v"]
        assert conn.query("SELECT 'NaN'::numeric AS v", result_format=fmt)[0]["v"].is_nan()
        assert conn.query("SELECT '-Infinity'::numeric AS v", result_format=fmt) == [{"v": decimal.Decimal("-Infinity")}]

    def test_float4_is_widened(self, conn, fmt):
        assert conn.query("SELECT 0.1::float4 AS v", result_format=fmt) == [{"v": 0.10000000149011612}]

    def test_float_binds_as_float8(self, conn):
        assert conn.query("SELECT $1::numeric::text AS v", [0.1]) == [{"v": "0.1"}]

    @pytest.mark.parametrize(
        "sql, expected",
        [
            ("SELECT 'x'::char(3) AS v", "x  "),
            ("SELECT 'a'::\"char\" AS v", "a"),
            ("SELECT 42::oid AS v", "42"),
            ("SELECT interval '1 year 2 mons -3 days 04:05:06.5' AS v", "1 year 2 mons -3 days +04:05:06.5"),
            ("SELECT interval '0' AS v", "00:00:00"),
            ("SELECT interval '-1 day' AS v", "-1 days"),
            ("SELECT interval '-00:00:01.25' AS v", "-00:00:01.25"),
            ("SELECT interval '100 hours' AS v", "100:00:00"),
            ("SELECT '12:30:00+05:30'::timetz AS v", "12:30:00+05:30"),
            ("SELECT '1.5'::money AS v", "$1.50"),
            ("SELECT '(1,2)'::point AS v", "(1,2)"),
            ("SELECT ARRAY[interval '1 day'] AS v", ["1 day"]),
        ],
    )
    def test_types_without_a_decoder_come_back_as_text(self, conn, fmt, sql, expected):
        # point and money have no binary decoder here: their statements are read as text.
        assert conn.query(sql, result_format=None if fmt == "binary" else "text") == [{"v": expected}]

    def test_interval_binary_matches_server_text(self, conn):
        samples = ["1 year", "-2 years 3 mons", "1 mon -1 days", "-1 days +01:00:00", "3 days 00:00:00.000001",
                   "-1 years -2 mons +3 days -04:05:06", "1 day 2562047788:00:54.775807"]
        for s in samples:
            text = conn.query(f"SELECT '{s}'::interval::text AS v")[0]["v"]
            assert conn.query(f"SELECT '{s}'::interval AS v", result_format="binary") == [{"v": text}]

    def test_enum_comes_back_as_text(self, conn, fmt):
        conn.query("DROP TYPE IF EXISTS vorka_test_mood")
        conn.query("CREATE TYPE vorka_test_mood AS ENUM ('sad', 'happy')")
        try:
            got = conn.query("SELECT 'happy'::vorka_test_mood AS v, NULL::vorka_test_mood AS n",
                             result_format=None if fmt == "binary" else "text")
            assert got == [{"v": "happy", "n": None}]
            # An untyped str() fallback and a str both reach an enum column.
            assert conn.query("SELECT $1::vorka_test_mood::text AS v", ["sad"]) == [{"v": "sad"}]
        finally:
            conn.query("DROP TYPE vorka_test_mood")

    def test_null_of_every_type_is_none(self, conn, fmt):
        types = ["bool", "int2", "int4", "int8", "float4", "float8", "text", "bytea", "uuid", "date", "time",
                 "timestamp", "timestamptz", "json", "jsonb", "numeric", "interval", "int4[]", "text[]", "oid"]
        sql = "SELECT " + ", ".join(f"NULL::{t} AS c{i}" for i, t in enumerate(types))
        (row,) = conn.query(sql, result_format=fmt)
        assert row == {f"c{i}": None for i in range(len(types))}

    def test_json_keeps_server_text_compact(self, conn, fmt):
        row = conn.query(
            """SELECT '{"b": 1, "a": [true, null], "s": "x  y", "n": 1.50}'::jsonb AS jb,"""
            """ '{"b": 1, "a": [true, null], "s": "x  y", "n": 1.50}'::json AS j, 'null'::jsonb AS nul""",
            result_format=fmt,
        )[0]
        # jsonb orders members by key length, then bytes; json keeps them as stored.
        assert row == {"jb": '{"a":[true,null],"b":1,"n":1.50,"s":"x  y"}',
                       "j": '{"b":1,"a":[true,null],"s":"x  y","n":1.50}', "nul": "null"}

    @pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/St_Johns"])
    def test_timestamptz_is_utc_whatever_the_time_zone(self, conn, fmt, zone):
        conn.query(f"SET TimeZone = '{zone}'")
        try:
            rows = conn.query("SELECT '2024-03-10 06:30:00.25+00'::timestamptz AS v, '1900-01-01 00:00:00+00'::timestamptz AS old",
                              result_format=fmt)
        finally:
            conn.query("SET TimeZone = 'UTC'")
        assert rows == [{"v": datetime.datetime(2024, 3, 10, 6, 30, 0, 250000, tzinfo=UTC),
                         "old": datetime.datetime(1900, 1, 1, tzinfo=UTC)}]

    def test_repeated_column_name_keeps_the_last_value(self, conn, fmt):
        assert conn.query("SELECT 1 AS a, 2 AS a", result_format=fmt) == [{"a": 2}]


class TestServerAcceptsBoundTypes:
    def test_insert_and_read_every_kind(self, conn):
        conn.query("CREATE TEMP TABLE IF NOT EXISTS kinds (i int4, b bigint, ts timestamp, tz timestamptz, d date,"
                   " t time, u uuid, n numeric, j jsonb, arr int4[], txt text[])")
        conn.query("TRUNCATE kinds")
        values = [5, None, datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
                  datetime.date(2024, 1, 2), datetime.time(3, 4, 5), uuid.UUID(int=9), decimal.Decimal("0.1"),
                  '{"k": [1, 2]}', [1, 2], ["x", None]]
        # A str is text: a jsonb column takes it through an explicit cast.
        conn.query("INSERT INTO kinds VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10, $11)", values)
        (row,) = conn.query("SELECT * FROM kinds")
        assert list(row.values()) == values[:8] + ['{"k":[1,2]}', [1, 2], ["x", None]]

    @pytest.mark.parametrize(
        "sql, params, expected",
        [
            ("SELECT ARRAY[1,2,3]::int4[] @> $1 AS v", [[1, 3]], True),
            ("SELECT 2 = ANY($1) AS v", [[1, 2]], True),
            ("SELECT 'b' = ANY($1) AS v", [["a", "b"]], True),
            ("SELECT $1::int4 + 1 AS v", [None], None),
            ("SELECT cardinality($1::int4[]) AS v", [[]], 0),
            ("SELECT array_ndims($1::int8[]) AS v", [[[1, 2], [3, 4]]], 2),
            ("SELECT $1 = 10000000000000000000000000000000000000001 AS v", [10**40 + 1], True),
        ],
    )
    def test_typed_by_the_server(self, conn, sql, params, expected):
        assert conn.query(sql, params) == [{"v": expected}]


class TestUnrepresentableValues:
    @pytest.mark.parametrize(
        "sql, message",
        [
            ("SELECT 'infinity'::date AS v", "Failed to extract DATE from column 'v': infinite date"),
            ("SELECT '0044-03-15 BC'::date AS v", "Failed to extract DATE from column 'v': "),
            ("SELECT '-infinity'::timestamp AS v", "Failed to extract TIMESTAMP from column 'v': infinite"),
            ("SELECT 'infinity'::timestamptz AS v", "Failed to extract TIMESTAMPTZ from column 'v': infinite"),
            ("SELECT '24:00:00'::time AS v", "Failed to extract TIME from column 'v': time of day is outside"),
            ("SELECT '10000-01-01'::date AS v", "Failed to extract DATE from column 'v': date is outside"),
            ("SELECT ARRAY['infinity'::date] AS v", "Failed to extract array from column 'v': infinite date"),
        ],
    )
    def test_fail_with_the_column_message(self, conn, fmt, sql, message):
        with pytest.raises(RuntimeError) as e:
            conn.query(sql, result_format=fmt)
        assert str(e.value).startswith("Query error: " + message)


def numeric_header(ndigits, weight, sign, dscale):
    return struct.pack(">hhHh", ndigits, weight, sign, dscale)


def array_header(ndim, flags, element, dims):
    out = struct.pack(">iiI", ndim, flags, element)
    for n in dims:
        out += struct.pack(">ii", n, 1)
    return out


class TestMalformedServerBytes:
    @pytest.mark.parametrize(
        "oid, data, message",
        [
            (23, b"\x00\x01", "Failed to extract INT from column 'c': expected 4 bytes, got 2"),
            (20, b"", "Failed to extract BIGINT from column 'c': expected 8 bytes, got 0"),
            (16, b"\x02", "Failed to extract BOOL from column 'c': invalid boolean"),
            (25, b"\xff\xfe", "Failed to extract STRING from column 'c': invalid UTF-8"),
            (2950, b"\x00" * 15, "Failed to extract UUID from column 'c': expected 16 bytes, got 15"),
            (3802, b"\x02{}", "Failed to extract JSON from column 'c': unsupported jsonb format version"),
            (3802, b"\x01{not json", "Failed to extract JSON from column 'c': invalid JSON at byte 1"),
            (1083, struct.pack(">q", -1), "Failed to extract TIME from column 'c': time of day is outside"),
            (1700, numeric_header(1000, 0, 0, 0) + b"\x00\x01", "Failed to extract DECIMAL from column 'c': incompatible type"),
            (1700, numeric_header(1, 0, 0x1234, 0) + b"\x00\x01", "Failed to extract DECIMAL from column 'c': incompatible type"),
            (1700, numeric_header(1, 0, 0, 0) + b"\x27\x10", "Failed to extract DECIMAL from column 'c': incompatible type"),
            (1700, b"\x00", "Failed to extract DECIMAL from column 'c': incompatible type"),
            (1007, array_header(7, 0, 23, []), "Failed to extract array from column 'c': invalid number of dimensions: 7"),
            (1007, array_header(2, 0, 23, [0x7FFFFFFF, 0x7FFFFFFF]), "Failed to extract array from column 'c': array dimensions exceed the data"),
            (1007, array_header(1, 0, 23, [1000000]) + b"\x00" * 8, "Failed to extract array from column 'c': array dimensions exceed the data"),
            (1007, array_header(1, 0, 23, [-1]), "Failed to extract array from column 'c': negative array dimension"),
            (1007, array_header(1, 0, 20, [1]) + struct.pack(">i", 8) + b"\x00" * 8, "Failed to extract array from column 'c': element type 20 does not match"),
            (1007, array_header(1, 0, 23, [1]) + struct.pack(">i", 400) + b"\x00" * 4, "Failed to extract array from column 'c': array element exceeds the data"),
            (1007, array_header(1, 0, 23, [1]) + struct.pack(">i", 2) + b"\x00" * 2, "Failed to extract array from column 'c': expected 4 bytes, got 2"),
            (1007, array_header(1, 0, 23, [1]) + struct.pack(">i", 4) + b"\x00" * 5, "Failed to extract array from column 'c': unexpected bytes after the array"),
            (1007, b"\x00\x00", "Failed to extract array from column 'c': short array header"),
            (1186, b"\x00" * 3, "Failed to extract unknown type 'INTERVAL' from column 'c': expected 16 bytes, got 3"),
            (600, b"\x00" * 16, "Failed to extract unknown type 'oid 600' from column 'c': no decoder for its binary form"),
        ],
    )
    def test_binary(self, native, oid, data, message):
        with pytest.raises(RuntimeError) as e:
            native.decode(oid, True, data)
        assert str(e.value).startswith("Query error: " + message)

    @pytest.mark.parametrize(
        "oid, data, message",
        [
            (23, b"12x", "Failed to extract INT from column 'c': invalid integer text '12x'"),
            (21, b"40000", "Failed to extract SMALLINT from column 'c': invalid integer text '40000'"),
            (701, b"inf", "Failed to extract DOUBLE from column 'c': invalid float text 'inf'"),
            (16, b"true", "Failed to extract BOOL from column 'c': invalid boolean text 'true'"),
            (17, b"\\x0", "Failed to extract BYTES from column 'c': bytea text is not in hex form"),
            (17, b"abc", "Failed to extract BYTES from column 'c': bytea text is not in hex form"),
            (1082, b"2024-02-30", "Failed to extract DATE from column 'c': invalid date text '2024-02-30'"),
            (1083, b"12:00", "Failed to extract TIME from column 'c': invalid time text '12:00'"),
            (1114, b"2024-01-01 12:00:00.1234567", "Failed to extract TIMESTAMP from column 'c': invalid time text"),
            (1184, b"2024-01-01 12:00:00", "Failed to extract TIMESTAMPTZ from column 'c': invalid time zone"),
            (1700, b"1e5", "Failed to parse DECIMAL from string '1e5': not a decimal number: '1e5'"),
            (1700, b"", "Failed to parse DECIMAL from string '': not a decimal number: ''"),
            (1007, b"{1,2", "Failed to extract array from column 'c': array text ends early"),
            (1007, b"{1,,2}", "Failed to extract array from column 'c': empty array element"),
            (1007, b"{{{{{{{1}}}}}}}", "Failed to extract array from column 'c': too many array dimensions"),
            (1009, b'{"a}', "Failed to extract array from column 'c': unterminated quoted array element"),
            (1007, b"{1}x", "Failed to extract array from column 'c': unexpected text after the array"),
            (600, b"\xff", "Failed to extract unknown type 'oid 600' from column 'c': invalid UTF-8"),
            (114, b"{not json", "Failed to extract JSON from column 'c': invalid JSON at byte 1"),
            (114, b'{"a": 1,}', "Failed to extract JSON from column 'c': invalid JSON at byte 8"),
            (114, b'{"a" 1}', "Failed to extract JSON from column 'c': invalid JSON at byte 5"),
            (114, b"[1, 2", "Failed to extract JSON from column 'c': invalid JSON at byte 5"),
            (114, b"[1] [2]", "Failed to extract JSON from column 'c': invalid JSON at byte 4"),
            (114, b"", "Failed to extract JSON from column 'c': invalid JSON at byte 0"),
            (114, b"01", "Failed to extract JSON from column 'c': invalid JSON at byte 1"),
            (114, b"1.", "Failed to extract JSON from column 'c': invalid JSON at byte 2"),
            (114, b"-", "Failed to extract JSON from column 'c': invalid JSON at byte 1"),
            (114, b"tru", "Failed to extract JSON from column 'c': invalid JSON at byte 0"),
            (114, b'"a\x01"', "Failed to extract JSON from column 'c': invalid JSON at byte 2"),
            (114, b'"\\q"', "Failed to extract JSON from column 'c': invalid JSON at byte 2"),
            (114, b'"\\u12g4"', "Failed to extract JSON from column 'c': invalid JSON at byte 5"),
            (3802, b"{'a': 1}", "Failed to extract JSON from column 'c': invalid JSON at byte 1"),
            (199, b'{"{\\"a\\": }"}', "Failed to extract array from column 'c': invalid JSON at byte 6"),
        ],
    )
    def test_text(self, native, oid, data, message):
        with pytest.raises(RuntimeError) as e:
            native.decode(oid, False, data)
        assert str(e.value).startswith("Query error: " + message)

    @pytest.mark.parametrize(
        "oid, binary, data, debug",
        [
            (1007, False, b"[0:1]={7,8}", "Array([Int(7), Int(8)])"),
            (1009, False, b'{"a\\"b",NULL,"NULL", c d }', 'Array([String("a\\"b"), Null, String("NULL"), String("c d")])'),
            (1007, True, array_header(0, 0, 23, []), "Array([])"),
            (1007, True, array_header(2, 0, 23, [2, 0]), "Array([])"),
            (23, True, struct.pack(">i", -5), "Int(-5)"),
            (21, False, b"-7", "SmallInt(-7)"),
            (700, True, struct.pack(">f", 0.5), "Float(0.5)"),
            (1700, True, numeric_header(2, 1, 0x4000, 3) + struct.pack(">hh", 12, 3400), "Decimal(-123400.000)"),
            (1700, True, numeric_header(2, 0, 0x4000, 3) + struct.pack(">hh", 12, 3400), "Decimal(-12.340)"),
            (1700, True, numeric_header(1, -2, 0, 8) + struct.pack(">h", 5), "Decimal(0.00000005)"),
            (1700, True, numeric_header(0, 0, 0, 2), "Decimal(0.00)"),
            (1700, False, b"-0.5", "Decimal(-0.5)"),
            (1184, False, b"2024-01-01 00:30:00+05:53:28", "TimestampTz(2023-12-31T18:36:32Z)"),
            (1083, False, b"01:02:03.5", "Time(01:02:03.500)"),
            # JSON: any number size, escapes, deep nesting; whitespace outside strings dropped.
            (114, False, b' { "a" : [ 1e400 , -0.5E-3 , "\\u00e9\\n" ] } ', 'Json({"a":[1e400,-0.5E-3,"\\u00e9\\n"]})'),
            (3802, True, b"\x01" + b"[" * 5000 + b"]" * 5000, "Json(" + "[" * 5000 + "]" * 5000 + ")"),
        ],
    )
    def test_accepted_forms(self, native, oid, binary, data, debug):
        assert native.decode_debug(oid, binary, data) == debug
