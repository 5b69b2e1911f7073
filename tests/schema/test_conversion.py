# tests/schema/test_conversion.py: Python values into the validator's value tree and back.
import datetime
import decimal
import enum
import math

import pytest

ANY = {"type": "any"}


class TestValueFromPython:
    @pytest.mark.parametrize(
        "value, name",
        [
            ((1, 2), "tuple"),
            ({1}, "set"),
            (frozenset(), "frozenset"),
            (bytearray(b"x"), "bytearray"),
            (datetime.datetime(2024, 1, 1), "datetime"),
            (decimal.Decimal("1.5"), "Decimal"),
            ([1, {"a": (1,)}], "tuple"),
        ],
    )
    def test_unsupported_types(self, schema, value, name):
        with pytest.raises(TypeError) as info:
            schema.validate(value, ANY)
        assert str(info.value) == f"Unsupported Python type for validation: {name}"

    def test_non_text_key(self, schema):
        with pytest.raises(TypeError) as info:
            schema.validate({1: "x"}, ANY)
        assert str(info.value) == "'int' object cannot be converted to 'PyString'"

    def test_integer_range(self, schema):
        schema.validate(-(2**63), {"type": "integer"})
        with pytest.raises(OverflowError):
            schema.validate(2**63, ANY)

    def test_lone_surrogate(self, schema):
        with pytest.raises(UnicodeEncodeError):
            schema.validate("\ud800", ANY)

    @pytest.mark.parametrize(
        "value, desc, message",
        [
            (True, {"type": "integer"}, "Expected integer, got boolean"),
            (1, {"type": "boolean"}, "Expected boolean, got integer"),
            (1.0, {"type": "integer"}, "Expected integer, got float"),
            (b"x", {"type": "string"}, "Expected string, got bytes"),
            ([], {"type": "string"}, "Expected string, got array"),
            ({}, {"type": "string"}, "Expected string, got object"),
        ],
    )
    def test_variants(self, failure, value, desc, message):
        assert failure(value, desc) == message

    def test_subclasses_keep_their_base_variant(self, failure):
        class Color(str, enum.Enum):
            RED = "red"

        class Level(enum.IntEnum):
            LOW = 1

        assert failure(Color.RED, {"type": "string"}) is None
        assert failure(Level.LOW, {"type": "integer"}) is None
        assert failure(Level.LOW, {"type": "enum", "values": [1]}) is None



class TestValueToPython:
    def test_coerced_lists_are_new_objects(self, schema):
        desc = {"type": "list", "items": {"type": "list", "items": {"type": "integer"}}}
        inner = [2]
        out = schema.coerce([["1"], inner], desc)
        assert out == [[1], [2]]
        assert out[1] is not inner

    def test_nan_roundtrip(self, schema):
        assert math.isnan(schema.coerce("nan", {"type": "number"}))
        value = float("nan")
        assert schema.coerce(value, {"type": "number"}) is value
