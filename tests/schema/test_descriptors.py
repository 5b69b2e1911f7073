# tests/schema/test_descriptors.py: reading type descriptors from dicts.
import pytest

STR = {"type": "string"}


def parse(schema, desc):
    """Parses through to_json_schema, which shows what was read."""
    return schema.to_json_schema(desc)


class TestTypeNames:
    @pytest.mark.parametrize(
        "names, expected",
        [
            (["integer", "int64"], '{"type": "integer"}'),
            (["number", "float", "float64"], '{"type": "number"}'),
            (["boolean", "bool"], '{"type": "boolean"}'),
            (["object", "dict"], '{"type": "object", "properties": {}}'),
        ],
    )
    def test_synonyms(self, schema, names, expected):
        for name in names:
            assert parse(schema, {"type": name}) == expected

    @pytest.mark.parametrize("name", ["str", "int", "String", " string", "foo"])
    def test_unknown_type(self, schema, name):
        with pytest.raises(ValueError) as info:
            parse(schema, {"type": name})
        assert str(info.value) == f"Unknown type descriptor: {name}"

    def test_missing_type(self, schema):
        with pytest.raises(KeyError) as info:
            parse(schema, {"kind": "string"})
        assert info.value.args == ("Missing 'type' key in type descriptor",)

    def test_type_not_a_str(self, schema):
        with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
            parse(schema, {"type": 1})

    def test_dict_subclass_read_without_its_getitem(self, schema):
        class Odd(dict):
            def __getitem__(self, key):
                raise AssertionError("plain lookups only")

        assert parse(schema, Odd(type="string")) == '{"type": "string"}'


class Key(str):
    """A str subclass as a dict key: looked up the way a dict lookup compares it."""


def runtime(text):
    """The same text as a new, not interned str object."""
    return "".join(list(text))


class TestKeysAsWritten:
    # However the keys were made and whatever else the dict holds, a key is found by its text.
    @pytest.mark.parametrize(
        "desc",
        [
            {runtime("type"): runtime("integer"), runtime("constraints"): {runtime("minimum"): 5}},
            {Key("type"): "integer", "constraints": {Key("minimum"): 5}},
            {"type": "integer", 1: "x", ("t",): None, "constraints": {2.5: 1, "minimum": 5}},
            {**{f"extra{i}": i for i in range(40)}, "type": "integer", "constraints": {"minimum": 5}},
        ],
        ids=["runtime-str", "str-subclass", "non-str-keys", "many-keys"],
    )
    def test_found(self, schema, failure, desc):
        assert parse(schema, desc) == '{"type": "integer", "minimum": 5}'
        assert failure(3, desc) == "Value must be >= 5 (got 3)"

    def test_field_keys(self, failure):
        field = {runtime("name"): "a", Key("type"): {"type": "integer"}, runtime("required"): False}
        assert failure({}, {"type": "object", "fields": [field]}) is None
        assert failure({"a": "x"}, {"type": "object", "fields": [field]}) == "a: Expected integer, got string"

    def test_dict_read_as_it_was_when_its_parse_began(self, schema):
        constraints = {"minimum": None, "maximum": 9}

        class Sneaky:
            def __index__(self):
                constraints.clear()
                return 1

        constraints["minimum"] = Sneaky()
        assert parse(schema, {"type": "integer", "constraints": constraints}) == (
            '{"type": "integer", "minimum": 1, "maximum": 9}'
        )


class TestMissingKeys:
    @pytest.mark.parametrize(
        "desc, message",
        [
            ({"type": "literal"}, "Missing 'values' for literal type"),
            ({"type": "enum"}, "Missing 'values' for enum type"),
            ({"type": "union"}, "Missing 'variants' for union type"),
            ({"type": "optional"}, "Missing 'inner' for optional type"),
            ({"type": "set"}, "Missing 'items' for set type"),
            ({"type": "tuple"}, "Missing 'items' for tuple type"),
            ({"type": "list"}, "Missing 'items' for list type"),
            ({"type": "array"}, "Missing 'items' for list type"),
            ({"type": "object", "fields": [{"type": STR}]}, "Missing 'name' in field descriptor"),
            ({"type": "object", "fields": [{"name": "a"}]}, "Missing 'type' in field descriptor"),
            ({"type": "array", "items": {"type": "optional", "inner": {}}}, "Missing 'type' key in type descriptor"),
        ],
    )
    def test_key_errors(self, schema, desc, message):
        with pytest.raises(KeyError) as info:
            parse(schema, desc)
        assert info.value.args == (message,)


class TestWrongPythonTypes:
    @pytest.mark.parametrize(
        "desc, message",
        [
            ({"type": "string", "constraints": None}, "'NoneType' object cannot be converted to 'PyDict'"),
            ({"type": "tuple", "items": STR}, "'dict' object cannot be converted to 'PyList'"),
            ({"type": "array", "items": [STR]}, "'list' object cannot be converted to 'PyDict'"),
            ({"type": "tuple", "items": ["string"]}, "'str' object cannot be converted to 'PyDict'"),
            ({"type": "object", "fields": None}, "'NoneType' object cannot be converted to 'PyList'"),
            ({"type": "object", "additional": "string"}, "'str' object cannot be converted to 'PyDict'"),
            ({"type": "object", "fields": [{"name": "a", "type": "string"}]}, "'str' object cannot be converted to 'PyDict'"),
            ({"type": "object", "fields": [{"name": 1, "type": STR}]}, "'int' object cannot be converted to 'PyString'"),
            ({"type": "union", "variants": None}, "'NoneType' object cannot be converted to 'PyList'"),
            ({"type": "enum", "values": (1, 2)}, "'tuple' object cannot be converted to 'PyList'"),
            ({"type": "string", "constraints": {"pattern": 1}}, "'int' object cannot be converted to 'PyString'"),
            ({"type": "string", "constraints": {"format": None}}, "'NoneType' object cannot be converted to 'PyString'"),
            (
                {"type": "array", "items": STR, "constraints": {"unique_items": 1}},
                "'int' object cannot be converted to 'PyBool'",
            ),
            ({"type": "enum", "values": [(1,)]}, "Unsupported Python type for validation: tuple"),
            (
                {"type": "object", "fields": [{"name": "a", "type": STR, "default": {1, 2}}]},
                "Unsupported Python type for validation: set",
            ),
        ],
    )
    def test_type_errors(self, schema, desc, message):
        with pytest.raises(TypeError) as info:
            parse(schema, desc)
        assert str(info.value) == message

    @pytest.mark.parametrize(
        "desc, error",
        [
            ({"type": "integer", "constraints": {"minimum": 1.5}}, TypeError),
            ({"type": "integer", "constraints": {"maximum": 2**63}}, OverflowError),
            ({"type": "string", "constraints": {"min_length": -1}}, OverflowError),
            ({"type": "array", "items": STR, "constraints": {"max_items": -1}}, OverflowError),
            ({"type": "number", "constraints": {"minimum": "1"}}, TypeError),
        ],
    )
    def test_constraint_numbers_use_pythons_conversions(self, schema, desc, error):
        with pytest.raises(error):
            parse(schema, desc)


class TestConstraints:
    def test_format_only_inside_constraints(self, schema):
        assert parse(schema, {"type": "string", "format": "email"}) == '{"type": "string"}'
        assert parse(schema, {"type": "string", "constraints": {"format": "email"}}) == (
            '{"type": "string", "format": "email"}'
        )

    def test_unknown_format(self, schema):
        with pytest.raises(ValueError) as info:
            parse(schema, {"type": "string", "constraints": {"format": "ipv4"}})
        assert str(info.value) == "Unknown string format: ipv4"

    def test_index_objects_and_float_conversion(self, schema):
        class Three:
            def __index__(self):
                return 3

        assert parse(schema, {"type": "integer", "constraints": {"minimum": Three()}}) == (
            '{"type": "integer", "minimum": 3}'
        )
        assert parse(schema, {"type": "number", "constraints": {"minimum": 1}}) == '{"type": "number", "minimum": 1}'
        assert parse(schema, {"type": "string", "constraints": {}}) == '{"type": "string"}'

    def test_keys_of_other_kinds_are_ignored(self, schema):
        assert parse(schema, {"type": "boolean", "constraints": None, "items": 5}) == '{"type": "boolean"}'

    @pytest.mark.peer_refuses("jsonschema", "a pattern is copied as given, even one that does not compile")
    def test_bad_pattern_is_not_a_parse_error(self, schema, failure):
        desc = {"type": "string", "constraints": {"pattern": "("}}
        assert parse(schema, desc) == '{"type": "string", "pattern": "("}'
        assert failure("x", desc) == "Invalid regex pattern: ("


class TestFlagsAndEmptyLists:
    @pytest.mark.parametrize("nullable, accepts_none", [(True, True), (1, False), ("yes", False), (None, False)])
    def test_union_nullable_only_when_true(self, failure, nullable, accepts_none, schema):
        desc = {"type": "union", "variants": [STR], "nullable": nullable}
        assert (failure(None, desc) is None) == accepts_none

    @pytest.mark.parametrize("required, is_required", [(False, False), (True, True), ("no", True), (0, True), (None, True)])
    def test_field_required_only_false_is_false(self, failure, required, is_required):
        desc = {"type": "object", "fields": [{"name": "a", "type": STR, "required": required}]}
        assert (failure({}, desc) == "a: Field required") == is_required

    def test_empty_lists(self, schema, failure):
        assert failure("x", {"type": "union", "variants": []}) == "Value does not match any of: []"
        assert failure("x", {"type": "enum", "values": []}) == "Value must be one of: []"
        assert failure([], {"type": "tuple", "items": []}) is None
        assert parse(schema, {"type": "object", "fields": []}) == '{"type": "object", "properties": {}}'

    def test_nested_error_has_no_path(self, schema):
        with pytest.raises(ValueError) as info:
            parse(schema, {"type": "object", "fields": [{"name": "a", "type": {"type": "array", "items": {"type": "foo"}}}]})
        assert str(info.value) == "Unknown type descriptor: foo"
