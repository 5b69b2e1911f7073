# tests/kv/test_values.py: Python values through the wire and back, values the server sends,
# and the decoder's answers to malformed replies.
import decimal
import math
import struct

import pytest

from kv_fake_server import Reply, enc_int, enc_str, run
from vorka._qem import KvClient


def roundtrip(fake, value):
    async def go():
        c = await KvClient.connect(fake.addr())
        await c.set("k", value)
        return await c.get("k")

    return run(go)


def sent_value(fake):
    (op, payload), *_ = fake.requests()
    (k,) = struct.unpack_from(">H", payload)
    return payload[2 + k + 8 :]


class Decimal:  # a class of that name that is not decimal.Decimal
    def __str__(self):
        return "12.5"


@pytest.mark.parametrize(
    "value, wire, back",
    [
        (None, b"\x00", None),
        (True, enc_int(1), 1),
        (False, enc_int(0), 0),
        (-1, bytes.fromhex("01FFFFFFFFFFFFFFFF"), -1),
        (1, bytes.fromhex("010000000000000001"), 1),
        (1.5, b"\x02" + struct.pack(">d", 1.5), 1.5),
        ("héllo", enc_str("héllo"), "héllo"),
        (b"\x00\xff", b"\x05\x00\x00\x00\x02\x00\xff", b"\x00\xff"),
        (b"", b"\x05\x00\x00\x00\x00", b""),
        ([], b"\x06\x00\x00\x00\x00", []),
        ({}, b"\x07\x00\x00\x00\x00", {}),
        (decimal.Decimal("1.50"), b"\x03\x00\x041.50", decimal.Decimal("1.50")),
        (decimal.Decimal("1e-7"), b"\x03\x00\x090.0000001", decimal.Decimal("1E-7")),
        (decimal.Decimal("-0.000"), b"\x03\x00\x050.000", decimal.Decimal("0.000")),
        (Decimal(), b"\x03\x00\x0412.5", decimal.Decimal("12.5")),
        ({"a": [1, 2.0, None, b"x"]}, None, {"a": [1, 2.0, None, b"x"]}),
        ([[[]]], b"\x06\x00\x00\x00\x01\x06\x00\x00\x00\x01\x06\x00\x00\x00\x00", [[[]]]),
    ],
)
def test_values_roundtrip(fake, value, wire, back):
    got = roundtrip(fake, value)
    if wire is not None:
        assert sent_value(fake) == wire
    assert got == back and type(got) is type(back)
    if isinstance(back, decimal.Decimal):
        assert str(got) == str(back)


@pytest.mark.parametrize("value", [float("nan"), -0.0, float("inf")])
def test_float_bits_survive(fake, value):
    got = roundtrip(fake, value)
    assert struct.pack(">d", got) == struct.pack(">d", value) or (math.isnan(got) and math.isnan(value))


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ((1,), TypeError, "Unsupported type: tuple"),
        ({1}, TypeError, "Unsupported type: set"),
        (bytearray(b"x"), TypeError, "Unsupported type: bytearray"),
        ([1, (2,)], TypeError, "Unsupported type: tuple"),
        ({1: 2}, TypeError, "'int' object cannot be converted to 'PyString'"),
        (2**63, OverflowError, None),
        ("\ud800", UnicodeEncodeError, None),
        (decimal.Decimal("NaN"), ValueError, "Invalid Decimal: "),
        (decimal.Decimal("Infinity"), ValueError, "Invalid Decimal: "),
        (decimal.Decimal("1e40"), ValueError, "Invalid Decimal: "),
        (decimal.Decimal("0." + "1" * 29), ValueError, "Invalid Decimal: "),
        (type("Decimal", (), {"__str__": lambda self: "abc"})(), ValueError, "Invalid Decimal: "),
        (type("Decimal", (), {"__str__": lambda self: 1 / 0})(), ZeroDivisionError, None),
    ],
)
def test_unconvertible_values_raise_at_the_call(fake, value, exc, message):
    async def go():
        c = await KvClient.connect(fake.addr())
        with pytest.raises(exc) as e:
            c.set("k", value)
        return e.value

    err = run(go)
    if message:
        assert message in str(err)
    assert fake.requests() == []


def test_nesting_is_bounded(fake):
    deep = []
    for _ in range(200):
        deep = [deep]
    selfref = []
    selfref.append(selfref)
    d = {}
    d["d"] = d

    async def go():
        c = await KvClient.connect(fake.addr())
        for v in (deep, selfref, d):
            with pytest.raises(RecursionError):
                c.set("k", v)
        ok = []
        for _ in range(127):
            ok = [ok]
        await c.set("k", ok)
        return await c.get("k")

    got = run(go)
    depth = 0
    while got:
        got, depth = got[0], depth + 1
    assert depth == 127


def test_decimal_str_mutating_the_container(fake):
    """User code in str() cannot leave the conversion reading freed items."""
    target = {}

    class Decimal:
        def __str__(self):
            target.clear()
            return "1"

    target.update({"a": Decimal(), "b": "x" * 100})
    items = [Decimal()]

    lst = []

    class DecimalShrink:
        def __str__(self):
            lst.clear()
            return "2"

    DecimalShrink.__name__ = "Decimal"
    lst.extend([DecimalShrink(), "gone", "gone"])

    async def go():
        c = await KvClient.connect(fake.addr())
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            c.set("k", target)
        await c.set("k", lst)
        await c.set("j", items)
        return await c.get("k")

    assert run(go) == [decimal.Decimal("2")]


def reply_value(fake, payload):
    fake.push(Reply(0, payload))

    async def go():
        c = await KvClient.connect(fake.addr())
        return await c.get("k")

    return run(go)


def sset(*members):
    out = b"\x0a" + struct.pack(">I", len(members))
    for m, score in members:
        out += struct.pack(">H", len(m)) + m + struct.pack(">d", score)
    return out


@pytest.mark.parametrize(
    "payload, expected",
    [
        (sset((b"b", 2.0), (b"a", 1.0)), [("a", 1.0), ("b", 2.0)]),
        (sset((b"x", 1.0), (b"x", 2.0)), [("x", 2.0)]),
        (sset((b"b", 0.0), (b"B", 0.0), (b"ab", 0.0), (b"a", 0.0)), [("B", 0.0), ("a", 0.0), ("ab", 0.0), ("b", 0.0)]),
        (b"\x09\x00\x00\x00\x03\x00\x01a\x00\x01b\x00\x01a", {"a", "b"}),
        (b"\x07\x00\x00\x00\x02\x00\x01a" + enc_int(1) + b"\x00\x01a" + enc_int(2), {"a": 2}),
        (b"\x04\x00\x00\x00\x00", ""),
        (enc_int(5) + b"trailing", 5),
        (b"\x07\x00\x00\x00\x01\x00\x02a\x00" + enc_int(1), {"a\x00": 1}),
    ],
)
def test_server_values(fake, payload, expected):
    assert reply_value(fake, payload) == expected


def nested_lists(depth):
    return b"\x06\x00\x00\x00\x01" * depth + b"\x00"


@pytest.mark.parametrize(
    "payload, message",
    [
        (b"\x01" + bytes(7), "Unexpected end of data"),
        (b"\x04\x00\x00\x00\x05abcd", "Unexpected end of data"),
        (b"\x08", "Invalid value type: 8"),
        (b"\x0b", "Invalid value type: 11"),
        (b"\xff", "Invalid value type: 255"),
        (b"\x06\xff\xff\xff\xff", "Unexpected end of data"),
        (b"\x07\xff\xff\xff\xff", "Unexpected end of data"),
        (b"\x0a\xff\xff\xff\xff", "Unexpected end of data"),
        (b"\x04\x00\x00\x00\x01\xff", "Invalid UTF-8 string"),
        (b"\x09\x00\x00\x00\x01\x00\x01\xc3", "Invalid UTF-8 string"),
        (b"\x03\x00\x031.x", "Invalid UTF-8 string"),
        (b"\x03\x00\x03NaN", "Invalid UTF-8 string"),
        (b"\x03\x00\x02\xff1", "Invalid UTF-8 string"),
        (b"\x06\x00\x00\x00\x02\x00\x08", "Invalid value type: 8"),
        (nested_lists(129), "Invalid value type: 6"),
    ],
)
def test_malformed_server_values(fake, payload, message):
    with pytest.raises(RuntimeError) as e:
        reply_value(fake, payload)
    assert str(e.value) == "Protocol error: " + message


def test_nesting_at_the_limit_decodes(fake):
    got = reply_value(fake, nested_lists(128))
    depth = 0
    while isinstance(got, list):
        got, depth = (got[0] if got else None), depth + 1
    assert depth == 128
