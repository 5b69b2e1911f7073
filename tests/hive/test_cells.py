# tests/hive/test_cells.py: coordinator replies read into columns and typed cells, and the text
# of error bodies.
import base64
import json
import math
import struct

import pytest

import _vorka_hive_test as native


def page(columns, rows, **extra):
    return json.dumps({"columns": [{"name": n, "type": t} for n, t in columns], "data": rows, **extra}).encode()


def cells(type_name, values):
    _, rows, _ = native.read_pages([page([("c", type_name)], [[v] for v in values])])
    return [r[0] for r in rows]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.mark.parametrize(
    "type_name, values, expected",
    [
        ("boolean", [True, False, None], [True, False, None]),
        ("tinyint", [-128, 127, 0], [-128, 127, 0]),
        ("smallint", [-32768, 32767], [-32768, 32767]),
        ("integer", [-2**31, 2**31 - 1], [-2**31, 2**31 - 1]),
        ("bigint", [-2**63, 2**63 - 1, None], [-2**63, 2**63 - 1, None]),
        ("real", [0.1, 1, 3.4e38], [f32(0.1), 1.0, f32(3.4e38)]),
        ("double", [0.1, -5, 1e308, 2**64], [0.1, -5.0, 1e308, float(2**64)]),
        ("varbinary", [base64.b64encode(b"\x00\xffab").decode(), "", "YQ=="], [b"\x00\xffab", b"", b"a"]),
        ("varchar", ["ü", "", None], ["ü", "", None]),
        ("varchar(10)", ["abc"], ["abc"]),
        ("decimal(10,2)", ["12.50"], ["12.50"]),
        ("array(integer)", [[1, 2, None]], ["[1,2,null]"]),
        ("map(varchar,integer)", [{"a": 1}], ['{"a":1}']),
        ("row(x integer)", [[1]], ["[1]"]),
        ("date", ["2024-02-29"], ["2024-02-29"]),
        ("json", [True], ["true"]),
        ("INTEGER", [5], [5]),
    ],
)
def test_cells_by_type(type_name, values, expected):
    assert cells(type_name, values) == expected


@pytest.mark.parametrize("type_name", ["real", "double"])
def test_special_floats_come_as_strings(type_name):
    got = cells(type_name, ["NaN", "Infinity", "-Infinity"])
    assert math.isnan(got[0]) and got[1:] == [math.inf, -math.inf]


@pytest.mark.parametrize(
    "type_name, value, shown",
    [
        ("boolean", "true", '"true"'),
        ("boolean", 1, "1"),
        ("tinyint", 128, "128"),
        ("tinyint", -129, "-129"),
        ("smallint", 32768, "32768"),
        ("integer", 2**31, "2147483648"),
        ("integer", 1.5, "1.5"),
        ("integer", "7", '"7"'),
        ("bigint", 2**63, "9223372036854775808"),
        ("real", 3.5e38, "3.5e38"),
        ("real", "nan", '"nan"'),
        ("double", "1.0", '"1.0"'),
        ("double", [1], "[1]"),
        ("varbinary", "YQ=", '"YQ="'),
        ("varbinary", "!!!!", '"!!!!"'),
        ("varbinary", 5, "5"),
    ],
)
def test_value_that_does_not_fit(type_name, value, shown):
    with pytest.raises(RuntimeError) as caught:
        cells(type_name, [value])
    assert str(caught.value) == f"Type conversion error: {shown} does not fit type {type_name} of column 'c'"


def test_pages_gather_rows_and_keep_the_first_columns():
    first = page([("a", "integer"), ("b", "varchar")], [[1, "x"]], nextUri="http://127.0.0.1:1/v1/statement/1/2")
    second = page([("a", "integer"), ("b", "varchar")], [[2, None]])
    columns, rows, next_uri = native.read_pages([first, second])
    assert columns == [("a", "integer"), ("b", "varchar")]
    assert rows == [[1, "x"], [2, None]]
    assert next_uri is None
    _, _, next_uri = native.read_pages([first])
    assert next_uri == "http://127.0.0.1:1/v1/statement/1/2"


def test_repeated_key_takes_the_first():
    body = b'{"nextUri": "http://a/1", "nextUri": "ftp://b"}'
    assert native.read_pages([body])[2] == "http://a/1"


def test_long_value_is_cut_in_the_message():
    with pytest.raises(RuntimeError) as caught:
        cells("integer", ["x" * 10_000])
    assert len(str(caught.value)) < 200


@pytest.mark.parametrize(
    "body, content_type, text",
    [
        (b"plain", "", "plain"),
        (b"caf\xe9", "text/plain; charset=iso-8859-1", "café"),
        (b"caf\xe9", 'text/plain; charset="ISO-8859-1"', "café"),
        (b"caf\xe9", "text/plain; charset=no-such-charset", "caf\ufffd"),
        (b"\xef\xbb\xbfbom", "text/plain; charset=iso-8859-1", "bom"),
        (b"\xfe\xff\x00h\x00i", "", "hi"),
        (b"\xff\xfeh\x00i\x00", "", "hi"),
        (b"\xff\xfe\x00\xd8", "", "\ufffd"),  # a lone surrogate
        ("ü".encode("utf-16-be"), "text/plain; charset=utf-16be", "ü"),
        (b"a\x80b", "text/plain; charset=utf-8", "a\ufffdb"),
        (b"\xc3", "", "\ufffd"),
    ],
)
def test_error_body_text(body, content_type, text):
    assert native.reply_text(body, content_type) == text
