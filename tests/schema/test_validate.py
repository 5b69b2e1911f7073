# tests/schema/test_validate.py: the validator's walk and the ValidationError text.
import pytest

STR = {"type": "string"}
INT = {"type": "integer"}


def obj(*fields, **extra):
    return {"type": "object", "fields": [{"name": n, "type": t, **o} for n, t, o in fields], **extra}


class TestKinds:
    @pytest.mark.parametrize(
        "value, desc, message",
        [
            ("x", STR, None),
            (None, STR, "Expected string, got null"),
            (None, {"type": "optional", "inner": STR}, None),
            (1, {"type": "optional", "inner": STR}, "Expected string, got integer"),
            (3.0, INT, "Expected integer, got float"),
            (3, {"type": "float"}, None),
            (True, {"type": "float"}, "Expected number, got boolean"),
            (None, {"type": "decimal"}, "Expected number, got null"),
            (None, {"type": "null"}, None),
            (0, {"type": "null"}, "Expected null, got integer"),
            (b"x", {"type": "bytes"}, None),
            ("x", {"type": "bytes"}, "Expected bytes, got string"),
            ({}, {"type": "array", "items": STR}, "Expected array, got object"),
            ("ab", {"type": "tuple", "items": []}, "Expected tuple (array), got string"),
            (1, {"type": "set", "items": INT}, "Expected set (array with unique items), got integer"),
            ([], {"type": "object"}, "Expected object, got array"),
            (None, {"type": "boolean"}, "Expected boolean, got null"),
            (None, {"type": "any"}, None),
            ({"a": [b"x"]}, {"type": "any"}, None),
        ],
    )
    def test_accepted_variants(self, failure, value, desc, message):
        assert failure(value, desc) == message

    def test_wrong_variant_stops_the_branch(self, failure):
        # Nothing inside a value of the wrong variant is examined.
        assert failure({"a": 1}, {"type": "array", "items": STR, "constraints": {"min_items": 5}}) == (
            "Expected array, got object"
        )

    def test_tuple_length_hides_elements(self, failure):
        desc = {"type": "tuple", "items": [INT, INT]}
        assert failure(["a", "b", "c"], desc) == "Tuple must have exactly 2 items (got 3)"
        assert failure([1, "b"], desc) == "[1]: Expected integer, got string"


class TestObjects:
    def test_missing_required_field(self, failure):
        assert failure({}, obj(("title", STR, {}))) == "title: Field required"

    @pytest.mark.parametrize(
        "options",
        [{"default": "x"}, {"default": None}, {"required": False}],
    )
    def test_absent_field_that_may_be_absent(self, failure, options):
        assert failure({}, obj(("title", INT, options))) is None

    def test_default_is_not_validated_nor_inserted(self, failure):
        assert failure({}, obj(("n", INT, {"default": "not a number"}))) is None

    def test_present_null_is_validated(self, failure):
        assert failure({"n": None}, obj(("n", INT, {"required": False}))) == "n: Expected integer, got null"

    def test_undeclared_keys(self, failure):
        desc = obj(("a", INT, {}))
        assert failure({"a": 1, "b": "x"}, desc) is None
        with_additional = obj(("a", INT, {}), additional=INT)
        assert failure({"a": 1, "b": "x", "c": 2}, with_additional) == "b: Expected integer, got string"

    def test_declared_fields_before_extra_keys(self, failure):
        desc = obj(("a", INT, {}), ("b", INT, {}), additional=INT)
        assert failure({"x": "1", "b": "2", "a": "3"}, desc) == (
            "Validation failed:\n"
            "- a: Expected integer, got string\n"
            "- b: Expected integer, got string\n"
            "- x: Expected integer, got string"
        )

    def test_only_the_first_location_step_is_shown(self, failure):
        desc = obj(("a", obj(("b", STR, {})), {}))
        assert failure({"a": {"b": 1}}, desc) == "a: Expected string, got integer"
        items = obj(("items", {"type": "list", "items": INT}, {}))
        assert failure({"items": [1, 2, "x"]}, items) == "items: Expected integer, got string"
        assert failure([1, "x"], {"type": "list", "items": INT}) == "[1]: Expected integer, got string"


class TestUnions:
    UNION = {"type": "union", "variants": [STR, INT]}

    def test_no_variant_matches(self, failure):
        assert failure(1.5, self.UNION) == "Value does not match any of: [string, integer]"
        assert failure("x", self.UNION) is None
        assert failure(3, self.UNION) is None

    def test_variant_failures_are_not_reported(self, failure):
        union = {"type": "union", "variants": [obj(("a", INT, {})), {"type": "list", "items": INT}]}
        assert failure({"a": "x"}, union) == "Value does not match any of: [object, array]"

    def test_null(self, failure):
        with_null = {"type": "union", "variants": [STR, {"type": "null"}]}
        assert failure(None, with_null) == "Value cannot be null"
        assert failure(None, {**with_null, "nullable": True}) is None

    def test_optional_is_looked_through_silently(self, failure):
        union = {"type": "union", "variants": [{"type": "optional", "inner": INT}]}
        assert failure("x", union) == "Value does not match any of: [optional]"


class TestMessage:
    def test_several_failures(self, failure):
        desc = obj(("a", INT, {}), ("b", STR, {}))
        assert failure({"a": "1", "b": 2}, desc) == (
            "Validation failed:\n- a: Expected integer, got string\n- b: Expected string, got integer"
        )

    def test_top_level_failures_have_no_location(self, failure):
        desc = {"type": "string", "constraints": {"min_length": 10, "format": "email"}}
        assert failure("abc", desc) == (
            "Validation failed:\n- String must be at least 10 characters (got 3)\n- Invalid email format"
        )

    def test_single_failure_loses_every_leading_marker(self, failure):
        assert failure({}, obj(("- - b", STR, {}))) == "b: Field required"

    def test_value_is_not_changed(self, schema):
        value = {"a": ["1"], "extra": None}
        schema.validate(value, obj(("a", {"type": "list", "items": STR}, {}), ("b", INT, {"default": 1})))
        assert value == {"a": ["1"], "extra": None}
