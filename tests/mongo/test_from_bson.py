# tests/mongo/test_from_bson.py: BSON to Python, on documents pymongo (or a hand) wrote.
#
# Most kinds go through the fake server: the running server drops the connection on Decimal128,
# NaN, code, symbol, undefined, DBPointer, MinKey and MaxKey, refuses infinities and nested
# arrays, and reads -0.0 back as 0.0. What it does store is read from it too (TestFromTheServer).
import datetime
import decimal
import math
import struct

import bson
import pytest
from bson.binary import Binary
from bson.code import Code
from bson.datetime_ms import DatetimeMS
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.regex import Regex
from bson.timestamp import Timestamp

from fake_server import Raw
from vorka import _zardin as zardin
from zardin_support import document, element, find_reply, run, string

UTC = datetime.timezone.utc


def read_back(fake, raw_doc: bytes):
    fake.script("find", Raw(find_reply(raw_doc)))
    return run(lambda: zardin.QueryBuilder("c").first())


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.5, 1.5),
        (-5, -5),  # Int32
        (Int64(2**40), 2**40),
        (True, True),
        (None, None),
        ("text é", "text é"),
        ("a\x00b", "a\x00b"),  # read by length, not up to the first NUL
        ([], []),
        ({}, {}),
        ([Regex("^a", "i"), Timestamp(1, 2)], [{"$regex": "^a", "$options": "i"}, {"t": 1, "i": 2}]),
        (Timestamp(4_000_000_000, 7), {"t": 4_000_000_000, "i": 7}),
        (Regex("^a", "im"), {"$regex": "^a", "$options": "im"}),
        (Binary(b"\x01" * 16, 4), b"\x01" * 16),
        (Binary(b"x", 0x80), b"x"),
        (Binary(b"old", 2), b"old"),
        (b"\x00plain", b"\x00plain"),
        (ObjectId(b"\xab" * 12), zardin.ObjectId("ab" * 12)),  # a str equal to the hex text
        (DatetimeMS(0), datetime.datetime(1970, 1, 1, tzinfo=UTC)),
        (DatetimeMS(-1), datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
        (DatetimeMS(1500), datetime.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC)),
        # exact to the millisecond at both ends of datetime's years
        (DatetimeMS(253_402_300_799_999), datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
        (DatetimeMS(-62_135_596_800_000), datetime.datetime(1, 1, 1, tzinfo=UTC)),
        (bson.Decimal128("1.50"), decimal.Decimal("1.50")),
        (bson.Decimal128("-0"), decimal.Decimal("-0")),
        (bson.Decimal128("1E+10"), decimal.Decimal("1E+10")),
        (bson.Decimal128("-Infinity"), decimal.Decimal("-Infinity")),
        (Code("f()"), "f()"),
        (Code("f()", {"a": 1}), "f()"),
        (Code("f()", {"é": ["ü", {"k": Code("g", {"ß": "€"})}]}), "f()"),
        (MinKey(), "MinKey"),
        (MaxKey(), "MaxKey"),
    ],
)
def test_kinds_through_the_fake(connected_fake, value, expected):
    got = read_back(connected_fake, bson.encode({"v": value}))["v"]
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, decimal.Decimal):
        assert str(got) == str(expected)  # sign, coefficient and exponent kept


def test_special_decimals_and_doubles(connected_fake):
    got = read_back(
        connected_fake,
        bson.encode({"n": bson.Decimal128("NaN"), "d": float("nan"), "i": float("-inf")}),
    )
    assert got["n"].is_nan() and math.isnan(got["d"]) and got["i"] == float("-inf")


@pytest.mark.parametrize(
    "raw, expected",
    [
        (element(0x0E, "v", string(b"sym")), 'Symbol("sym")'),
        (element(0x06, "v", b""), "undefined"),
        (element(0x0C, "v", string(b"db.c") + b"\xab" * 12), "DbPointer(db.c, " + "ab" * 12 + ")"),
    ],
)
def test_rare_kinds_by_hand(connected_fake, raw, expected):
    assert read_back(connected_fake, document(raw)) == {"v": expected}


def test_key_order_is_document_order(connected_fake):
    got = read_back(connected_fake, bson.encode({"b": 1, "a": 2, "c": {"z": 1, "y": 2}}))
    assert list(got) == ["b", "a", "c"] and list(got["c"]) == ["z", "y"]


class TestFromTheServer:
    """Documents pymongo stored in the server, read by vorka."""

    def test_seeded_kinds(self, connected, oracle):
        oracle.c.insert_one(
            {
                "_id": 1,
                "i32": 7,
                "ts": Timestamp(4_000_000_000, 1),
                "re": Regex("x+", "s"),
                "uuid": Binary(b"\x02" * 16, 4),
                "md5": Binary(b"\x03" * 16, 5),
                "old": DatetimeMS(-86_400_000 * 365 * 100),
            }
        )
        got = run(lambda: zardin.QueryBuilder("c").first())
        assert got == {
            "_id": 1,
            "i32": 7,
            "ts": {"t": 4_000_000_000, "i": 1},
            "re": {"$regex": "x+", "$options": "s"},
            "uuid": b"\x02" * 16,
            "md5": b"\x03" * 16,
            "old": datetime.datetime(1870, 1, 25, tzinfo=UTC),
        }

    def test_a_date_after_9999_fails_the_whole_read(self, connected, oracle):
        oracle.c.insert_many([{"_id": 1}, {"_id": 2, "far": DatetimeMS(253_402_300_800_000 + 1000)}])
        with pytest.raises((OverflowError, ValueError)):
            run(lambda: zardin.QueryBuilder("c").to_list())

    def test_vorka_writes_read_raw_by_pymongo(self, connected, oracle):
        run(lambda: zardin.QueryBuilder("c").filter_raw({"_id": 1}).upsert(
            {"$set": {"n": 1, "b": b"\x01", "f": 2.0, "s": "x"}}))
        raw = oracle.c.with_options(codec_options=oracle.codec_options.with_options(document_class=RawBSONDocument))
        doc = raw.find_one({"_id": 1})
        # int64 (0x12), not int32, and binary subtype 0
        assert element(0x12, "n", struct.pack("<q", 1)) in doc.raw
        assert element(0x05, "b", struct.pack("<i", 1) + b"\x00\x01") in doc.raw
