# tests/mongo/test_to_bson.py: Python values to BSON, read back from the wire by pymongo.
import datetime
import decimal
import enum
import fractions
import os
import re
import subprocess
import sys
import types
import uuid

import bson
import numpy
import pytest
from bson.int64 import Int64
from bson.objectid import ObjectId as PyMongoObjectId

from vorka import _zardin as zardin
from zardin_support import run

UTC = datetime.timezone.utc
HEX = "5f1d7e1b2c3d4e5f6a7b8c9d"


def sent(fake, value):
    """The filter vorka sends for {"v": value}, decoded by pymongo."""
    run(lambda: zardin.QueryBuilder("c").filter_raw({"v": value}).to_list())
    return fake.named("find")[-1].body["filter"]["v"]


class ObjectId:  # any class of this name counts
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class PydanticObjectId(ObjectId):
    pass


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class Money(decimal.Decimal):
    pass


class Moment(datetime.datetime):
    pass


class Day(datetime.date):
    pass


class Tag(uuid.UUID):
    pass


class Huge(enum.IntEnum):
    X = 2**64


class Mode(str, enum.Enum):
    FAST = "fast"


class Foo:
    def __str__(self):
        raise RuntimeError("no text")


class datetime_like:  # noqa: N801 - the name is what matters
    def timestamp(self):
        raise ValueError("nope")

    def __str__(self):
        return "as text"


Weird = type("datetime", (), {"timestamp": lambda self: 1.5, "__str__": lambda self: "x"})


@pytest.mark.parametrize(
    "value, expected, kind",
    [
        (None, None, type(None)),
        (True, True, bool),
        (1, Int64(1), Int64),
        (-1, Int64(-1), Int64),
        (1.0, 1.0, float),
        (2**63 - 1, Int64(2**63 - 1), Int64),
        (-(2**63), Int64(-(2**63)), Int64),
        (HEX, HEX, str),
        ("123", "123", str),
        (b"\x00\x01", b"\x00\x01", bytes),
        (bytearray(b"ab"), b"ab", bytes),
        (memoryview(b"ab"), b"ab", bytes),
        ((1, 2), [Int64(1), Int64(2)], list),
        ({1}, [Int64(1)], list),
        (frozenset({"a"}), ["a"], list),
        ((), [], list),
        ({"t": ((1,), {2})}, {"t": [[Int64(1)], [Int64(2)]]}, dict),
        (uuid.UUID(int=1), str(uuid.UUID(int=1)), str),
        (Level.HIGH, Int64(3), Int64),
        (Mode.FAST, "fast", str),
        # numpy scalars: a bool a boolean (so {"flag": True} finds it), an integer its int,
        # a float64 (a float subclass) a double.
        (numpy.bool_(True), True, bool),
        (numpy.bool_(False), False, bool),
        (numpy.int32(-5), Int64(-5), Int64),
        (numpy.uint64(2**63 - 1), Int64(2**63 - 1), Int64),
        (numpy.float64(0.5), 0.5, float),
        (decimal.Decimal("1.5"), bson.Decimal128("1.5"), bson.Decimal128),
        (decimal.Decimal("-0"), bson.Decimal128("-0"), bson.Decimal128),
        (decimal.Decimal("NaN"), bson.Decimal128("NaN"), bson.Decimal128),
        (decimal.Decimal("1.234567890123456789012345678901234"), bson.Decimal128("1.234567890123456789012345678901234"),
         bson.Decimal128),
        (decimal.Decimal("-Infinity"), bson.Decimal128("-Infinity"), bson.Decimal128),
        (decimal.Decimal("9.999999999999999999999999999999999E+6144"),
         bson.Decimal128("9.999999999999999999999999999999999E+6144"), bson.Decimal128),
        # Subclasses of other names are written as their base is, never as a float or text.
        (Money("0.1"), bson.Decimal128("0.1"), bson.Decimal128),
        (Moment(2024, 1, 2, tzinfo=UTC), datetime.datetime(2024, 1, 2, tzinfo=UTC), datetime.datetime),
        (Day(2024, 1, 2), datetime.datetime(2024, 1, 2, tzinfo=UTC), datetime.datetime),
        (Tag(int=2), str(uuid.UUID(int=2)), str),
        (zardin.ObjectId(HEX), PyMongoObjectId(HEX), PyMongoObjectId),
        (zardin.ObjectId(HEX.upper()), PyMongoObjectId(HEX), PyMongoObjectId),
        (re.compile("^a.b$"), bson.Regex("^a.b$", "u"), bson.Regex),
        (re.compile("x", re.I | re.M | re.S | re.X), bson.Regex("x", "imsux"), bson.Regex),
        (re.compile(b"^b", re.I), bson.Regex("^b", "i"), bson.Regex),
        (re.compile("é", re.ASCII), bson.Regex("é", ""), bson.Regex),
        (ObjectId(HEX), PyMongoObjectId(HEX), PyMongoObjectId),
        (ObjectId(HEX.upper()), PyMongoObjectId(HEX), PyMongoObjectId),
        (PydanticObjectId(HEX), PyMongoObjectId(HEX), PyMongoObjectId),
        (datetime.datetime(2024, 1, 1, tzinfo=UTC), datetime.datetime(2024, 1, 1, tzinfo=UTC), datetime.datetime),
        (datetime.datetime(2024, 1, 1, 0, 0, 0, 999, tzinfo=UTC), datetime.datetime(2024, 1, 1, tzinfo=UTC), None),
        (datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 1, tzinfo=UTC), None),  # local time is UTC here
        (datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 1, tzinfo=UTC), datetime.datetime),
        (datetime.date.min, datetime.datetime.min.replace(tzinfo=UTC), None),
        # Floored, as pymongo writes them: half a millisecond before the epoch stays before it.
        (datetime.datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=UTC),
         datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), None),
        (datetime.datetime(1969, 12, 31, 23, 59, 59, 998700, tzinfo=UTC),
         datetime.datetime(1969, 12, 31, 23, 59, 59, 998000, tzinfo=UTC), None),
        # The last microsecond of 9999 stays in 9999: a float timestamp would round it into 10000.
        (datetime.datetime.max.replace(tzinfo=UTC), datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), None),
        (datetime.datetime.min.replace(tzinfo=UTC), datetime.datetime.min.replace(tzinfo=UTC), None),
        (Weird(), datetime.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC), None),
        ({"a": {"b": [1, None]}}, {"a": {"b": [Int64(1), None]}}, dict),
        ({"$set": {"x.y": 1}}, {"$set": {"x.y": Int64(1)}}, dict),
    ],
)
def test_value_kinds(connected_fake, value, expected, kind):
    got = sent(connected_fake, value)
    assert got == expected
    if kind is not None:
        assert type(got) is kind


# A part below the millisecond is dropped on both sides of 1970, as pymongo writes it, so no
# instant is stored later than given; a filter value and a QueryExpr value take the same rule.
MOMENTS = [
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=UTC),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 1, tzinfo=UTC),
    datetime.datetime(1900, 1, 1, 0, 0, 0, 1, tzinfo=UTC),
    datetime.datetime(1, 1, 1, 0, 0, 0, 999, tzinfo=UTC),
    datetime.datetime(1970, 1, 1, 0, 0, 0, 999, tzinfo=UTC),
    datetime.datetime(2024, 5, 6, 7, 8, 9, 123999, tzinfo=UTC),
    datetime.datetime(1950, 6, 1, 12, 0, 0, 500, tzinfo=datetime.timezone(datetime.timedelta(hours=5))),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),  # naive: local time, UTC here
]


@pytest.mark.parametrize("moment", MOMENTS)
def test_datetimes_are_floored_as_pymongo_writes_them(connected_fake, moment):
    theirs = bson.decode(bson.encode({"v": moment}), codec_options=bson.CodecOptions(tz_aware=True))["v"]
    aware = moment if moment.tzinfo else moment.replace(tzinfo=UTC)
    assert theirs <= aware and theirs == aware.replace(microsecond=aware.microsecond // 1000 * 1000)
    assert sent(connected_fake, moment) == theirs
    assert sent(connected_fake, [moment]) == [theirs]
    run(lambda: zardin.QueryBuilder("c").filter(zardin.QueryExpr.eq("v", moment)).to_list())
    assert connected_fake.named("find")[-1].body["filter"] == {"v": {"$eq": theirs}}
    run(lambda: zardin.QueryBuilder("c").filter(zardin.QueryExpr.in_("v", [moment])).to_list())
    assert connected_fake.named("find")[-1].body["filter"] == {"v": {"$in": [theirs]}}


class Plain:
    pass


# Values with no faithful BSON form: each refused at the call with the field's dotted path,
# never stored as str() text, a rounded double or inf.
REFUSED = [
    (2**63, OverflowError, "Integer outside BSON's signed 64-bit range"),
    (-(2**63) - 1, OverflowError, "Integer outside BSON's signed 64-bit range"),
    (2**70, OverflowError, "Integer outside BSON's signed 64-bit range"),
    (10**400, OverflowError, "Integer outside BSON's signed 64-bit range"),
    (Huge.X, OverflowError, "Integer outside BSON's signed 64-bit range"),
    (decimal.Decimal("1.2345678901234567890123456789012345678"), ValueError,
     "Decimal has no decimal128 form: more than 34 digits or an exponent out of range"),
    (decimal.Decimal("12345678901234567890123456789012345"), ValueError,
     "Decimal has no decimal128 form: more than 34 digits or an exponent out of range"),
    (decimal.Decimal("1E+7000"), ValueError,
     "Decimal has no decimal128 form: more than 34 digits or an exponent out of range"),
    (Money("1E-7000"), ValueError, "Decimal has no decimal128 form: more than 34 digits or an exponent out of range"),
    (1 + 2j, TypeError, "Cannot convert Python type to BSON: complex"),
    (range(3), TypeError, "Cannot convert Python type to BSON: range"),
    (types.MappingProxyType({"a": 1}), TypeError, "Cannot convert Python type to BSON: mappingproxy"),
    (Color.RED, TypeError, "Cannot convert Python type to BSON: Color"),
    (Plain(), TypeError, "Cannot convert Python type to BSON: Plain"),
    (Foo(), TypeError, "Cannot convert Python type to BSON: Foo"),
    (ObjectId("xyz"), TypeError, "Cannot convert Python type to BSON: ObjectId"),
    (datetime_like(), TypeError, "Cannot convert Python type to BSON: datetime_like"),
    (iter([1]), TypeError, "Cannot convert Python type to BSON: list_iterator"),
    # Nothing is taken through __float__.
    (fractions.Fraction(1, 3), TypeError, "Cannot convert Python type to BSON: Fraction"),
    (numpy.float32(0.5), TypeError, "Cannot convert Python type to BSON: float32"),
    (numpy.array([1]), TypeError, "Cannot convert Python type to BSON: ndarray"),
    (numpy.uint64(2**63), OverflowError, "Integer outside BSON's signed 64-bit range"),
    (re.compile("a\x00b"), ValueError, "Regex pattern cannot contain null characters"),
]


def refused_calls(value):
    """Every way a value reaches the BSON writer at the call, with the field path it gets."""
    D = zardin.Document
    return [
        (lambda: zardin.QueryBuilder("c").filter_raw({"v": value}), "v"),
        (lambda: zardin.QueryBuilder("c").filter_raw({"a": {"b": [0, value]}}), "a.b.1"),
        (lambda: zardin.QueryBuilder("c").filter_raw({"a": ({"b": value},)}), "a.0.b"),
        (lambda: zardin.QueryExpr.eq("price", value), "price"),
        (lambda: zardin.QueryExpr.in_("price", [1, value]), "price"),
        (lambda: D("c", {"v": value}), "v"),
        (lambda: D("c").set("v", value), "v"),
        (lambda: zardin.StateTracker().track_change("v", value), "v"),
        (lambda: D.update_one("c", {}, {"v": value}), "v"),
        (lambda: D.insert_many("c", [{"k": 1}, {"v": value}]), "v"),
        (lambda: D.bulk_write("c", [{"op": "insert_one", "document": {"v": value}}]), "v"),
    ]


@pytest.mark.parametrize("value, error, message", REFUSED, ids=[type(r[0]).__name__ for r in REFUSED])
def test_values_without_a_faithful_form_are_refused(connected_fake, value, error, message):
    for call, path in refused_calls(value):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == f"{message} (field '{path}')"
    assert connected_fake.named("find") == [] and connected_fake.named("insert") == []


def test_kinds_read_back_from_the_server(connected, oracle):
    # (The test server stores no nested arrays and no decimal128: the wire table above has them.)
    oid = PyMongoObjectId()
    doc = {
        "t": (1, "a", 2.5), "s": {3}, "f": frozenset({"x"}), "max": 2**63 - 1, "min": -(2**63),
        "day": datetime.date(2024, 1, 1), "u": uuid.UUID(int=7), "oid": zardin.ObjectId(str(oid)),
        "r": re.compile("^a", re.I), "n": {"deep": {"k": (None,)}, "e": ()},
    }
    run(lambda: zardin.Document("c", doc).save())
    stored = oracle["c"].find_one({}, {"_id": 0})
    assert stored == {
        "t": [1, "a", 2.5], "s": [3], "f": ["x"], "max": 2**63 - 1, "min": -(2**63),
        "day": datetime.datetime(2024, 1, 1), "u": str(uuid.UUID(int=7)), "oid": oid,
        "r": bson.Regex("^a", re.I | re.U), "n": {"deep": {"k": [None]}, "e": []},
    }
    assert type(stored["r"]) is bson.Regex and stored["r"].flags == re.I | re.U
    # The server matches the pattern and the ObjectId, as it does pymongo's.
    assert run(lambda: zardin.Document.count("c", {"oid": zardin.ObjectId(str(oid))})) == 1
    oracle["c"].insert_one({"name": "alan"})
    # (A bytes pattern carries no "u", which the test server refuses in a filter.)
    assert run(lambda: zardin.Document.count("c", {"name": re.compile(b"^AL", re.I)})) == 1


def test_a_lone_surrogate_raises_unicode_encode_error_naming_the_field(connected_fake):
    for call, path in refused_calls("a\udcffb"):
        with pytest.raises(UnicodeEncodeError) as info:
            call()
        err = info.value
        assert (err.encoding, err.object, err.start, err.end) == ("utf-8", "a\udcffb", 1, 2)
        assert err.reason == f"surrogates not allowed (field '{path}')"
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        zardin.QueryBuilder("c").filter_raw({"v": re.compile("\ud800")})
    assert connected_fake.named("find") == []


@pytest.mark.parametrize("hours, value", [(-1, datetime.datetime.max), (1, datetime.datetime.min)])
def test_instants_outside_years_1_to_9999_are_refused(connected_fake, hours, value):
    value = value.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=hours)))
    with pytest.raises(ValueError, match="^datetime is outside the years 1 to 9999 in UTC: it could not be read back$"):
        zardin.QueryBuilder("c").filter_raw({"v": value})
    assert connected_fake.named("find") == []


def test_key_order_and_int64_on_the_wire(connected_fake):
    run(lambda: zardin.QueryBuilder("c").filter_raw({"b": 1, "a": True, "c": [1]}).to_list())
    raw = connected_fake.named("find")[-1].raw
    # find's own filter as pymongo sees it, without any codec help: keys in order, 0x12 for ints.
    filt = bson.decode(raw)["filter"]
    assert list(filt) == ["b", "a", "c"]
    assert bson.encode({"b": Int64(1), "a": True, "c": [Int64(1)]}) in raw


def test_a_date_is_utc_midnight_in_any_zone(fake):
    code = f"""
import asyncio, datetime, sys
sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
from fake_server import FakeMongo
from vorka import _zardin as z
f = FakeMongo()
async def main():
    await z.init(f.url)
    await z.QueryBuilder("c").filter_raw({{"d": datetime.date(2024, 1, 1), "n": datetime.datetime(2024, 7, 1)}}).to_list()
asyncio.run(main())
filt = f.named("find")[-1].body["filter"]
print(filt["d"].isoformat(), filt["n"].isoformat())
"""
    env = dict(os.environ, TZ="America/New_York", PYTHONPATH=":".join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # The date is that day's UTC midnight; a naive datetime is still read in local time.
    assert out.stdout.split() == ["2024-01-01T00:00:00+00:00", "2024-07-01T04:00:00+00:00"]


class Growing:
    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target["zz"] = 1
        return 1


class TestErrors:
    @pytest.mark.parametrize(
        "doc, error, message",
        [
            ({1: "x"}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"a": {("t",): 1}}, TypeError, "'tuple' object cannot be converted to 'PyString'"),
            ({"a\x00b": 1}, ValueError, "Field name cannot contain null characters"),
            ({"a": {"x\x00": 1}}, ValueError, "Field name cannot contain null characters"),
            ({"a": Foo()}, TypeError, "Cannot convert Python type to BSON: Foo (field 'a')"),
            ({"a": [1, Foo()]}, TypeError, "Cannot convert Python type to BSON: Foo (field 'a.1')"),
        ],
    )
    def test_conversion_errors(self, doc, error, message):
        with pytest.raises(error) as info:
            zardin.QueryBuilder("c").filter_raw(doc)
        assert str(info.value) == message

    def test_self_containing_values_raise_recursion_error(self):
        loop = []
        loop.append(loop)
        cyc = {}
        cyc["me"] = cyc
        for doc in ({"a": loop}, cyc):
            with pytest.raises(RecursionError):
                zardin.QueryBuilder("c").filter_raw(doc)

    def test_a_dict_that_grows_while_converted(self):
        doc = {"a": 1}
        doc["b"] = Growing(doc)
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            zardin.QueryBuilder("c").filter_raw(doc)

    def test_deep_but_finite_nesting_converts(self, connected_fake):
        doc = {}
        for _ in range(200):
            doc = {"d": doc}
        got = sent(connected_fake, doc)
        depth = 0
        while got:
            got = got["d"]
            depth += 1
        assert depth == 200
