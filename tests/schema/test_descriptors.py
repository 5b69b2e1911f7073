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
            {"title": "T", "description": "d", "examples": [5], "$comment": "c", "type": "integer", "constraints": {"minimum": 5}},
        ],
        ids=["runtime-str", "str-subclass", "annotations"],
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
        with pytest.raises(ValueError, match="^Unknown key 'format' in 'string' type descriptor$"):
            parse(schema, {"type": "string", "format": "email"})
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

    def test_keys_of_other_kinds_are_refused(self, schema):
        with pytest.raises(ValueError, match="^Unknown key 'constraints' in 'boolean' type descriptor$"):
            parse(schema, {"type": "boolean", "constraints": None, "items": 5})

    @pytest.mark.peer_refuses("jsonschema", "a pattern is copied as given, even one that does not compile")
    def test_bad_pattern_is_not_a_parse_error(self, schema, failure):
        desc = {"type": "string", "constraints": {"pattern": "("}}
        assert parse(schema, desc) == '{"type": "string", "pattern": "("}'
        assert failure("x", desc) == "Invalid regex pattern: ("


class TestFlagsAndEmptyLists:
    @pytest.mark.parametrize("nullable, accepts_none", [(True, True), (False, False)])
    def test_union_nullable_only_when_true(self, failure, nullable, accepts_none, schema):
        desc = {"type": "union", "variants": [STR], "nullable": nullable}
        assert (failure(None, desc) is None) == accepts_none

    @pytest.mark.parametrize("required, is_required", [(False, False), (True, True)])
    def test_field_required_only_false_is_false(self, failure, required, is_required):
        desc = {"type": "object", "fields": [{"name": "a", "type": STR, "required": required}]}
        assert (failure({}, desc) == "a: Field required") == is_required

    @pytest.mark.parametrize("value, type_name", [(1, "int"), ("no", "str"), (None, "NoneType"), (0, "int")])
    def test_flags_must_be_bools(self, schema, value, type_name):
        with pytest.raises(TypeError, match=f"^'nullable' must be a bool, not {type_name}$"):
            schema.validate(None, {"type": "union", "variants": [STR], "nullable": value})
        with pytest.raises(TypeError, match=f"^'required' must be a bool, not {type_name}$"):
            schema.validate({}, {"type": "object", "fields": [{"name": "a", "type": STR, "required": value}]})


# A key the descriptor's kind does not read raises at the call: ignored, it would check nothing.
class TestUnknownKeys:
    PRODUCT = {"name": {"type": "string"}, "price": {"type": "number"}}

    def test_object_with_json_schema_properties(self, schema):
        desc = {"type": "object", "properties": self.PRODUCT}
        message = "^Unknown key 'properties' in 'object' type descriptor$"
        for call in (
            lambda: schema.validate({"name": "a", "price": "x"}, desc),
            lambda: schema.to_json_schema(desc),
            lambda: schema.coerce({"price": "1"}, desc),
            lambda: schema.to_protobuf("M", desc),
        ):
            with pytest.raises(ValueError, match=message):
                call()

    @pytest.mark.parametrize(
        "desc, message",
        [
            ({"type": "string", "minLength": 1}, "Unknown key 'minLength' in 'string' type descriptor"),
            ({"type": "string", "enum": ["a"]}, "Unknown key 'enum' in 'string' type descriptor"),
            ({"type": "string", "constraints": {"minLength": 1}}, "Unknown key 'minLength' in constraints of 'string' type descriptor"),
            ({"type": "string", "constraints": {"minimum": 1}}, "Unknown key 'minimum' in constraints of 'string' type descriptor"),
            ({"type": "int64", "constraints": {"min_length": 1}}, "Unknown key 'min_length' in constraints of 'int64' type descriptor"),
            ({"type": "list", "items": STR, "constraints": {"title": "x"}}, "Unknown key 'title' in constraints of 'list' type descriptor"),
            ({"type": "list", "items": STR, "additional": STR}, "Unknown key 'additional' in 'list' type descriptor"),
            ({"type": "dict", "items": STR}, "Unknown key 'items' in 'dict' type descriptor"),
            ({"type": "optional", "inner": STR, "nullable": True}, "Unknown key 'nullable' in 'optional' type descriptor"),
            ({"type": "enum", "values": [1], "default": 1}, "Unknown key 'default' in 'enum' type descriptor"),
            ({"type": "email", "constraints": {}}, "Unknown key 'constraints' in 'email' type descriptor"),
            ({"type": "string", 1: "x"}, "Unknown key 1 in 'string' type descriptor"),
            ({"type": "string", Key("pattern"): "x"}, "Unknown key 'pattern' in 'string' type descriptor"),
            ({"type": "object", "fields": [{"name": "a", "type": STR, "optional": True}]}, "Unknown key 'optional' in field descriptor 'a'"),
            ({"type": "list", "items": {"type": "object", "fields": [{"name": "a", "type": {"type": "integer", "max": 3}}]}},
             "Unknown key 'max' in 'integer' type descriptor"),
        ],
    )
    def test_refused(self, schema, desc, message):
        with pytest.raises(ValueError) as info:
            schema.validate(None, desc)
        assert str(info.value) == message

    def test_errors_of_the_type_come_first(self, schema):
        with pytest.raises(KeyError):
            schema.validate(1, {"kind": "string", "minLength": 1})
        with pytest.raises(ValueError, match="^Unknown type descriptor: str$"):
            schema.validate(1, {"type": "str", "minLength": 1})

    def test_annotations_are_accepted_everywhere(self, schema, failure):
        notes = {"title": "T", "description": "d", "examples": [1], "deprecated": False, "readOnly": True,
                 "writeOnly": False, "$comment": "c"}
        desc = {"type": "object", **notes, "fields": [
            {"name": "a", "type": {"type": "int64", **notes}, "required": False, **notes},
            {"name": "b", "type": {"type": "list", "items": {"type": "email", **notes}, **notes}},
        ]}
        assert failure({"a": 1, "b": ["a@b.co"]}, desc) is None
        assert failure({"a": "x", "b": []}, desc) == "a: Expected integer, got string"
        assert schema.to_json_schema(desc) == schema.to_json_schema({"type": "object", "fields": [
            {"name": "a", "type": {"type": "int64"}, "required": False},
            {"name": "b", "type": {"type": "list", "items": {"type": "email"}}},
        ]})

    def test_empty_lists(self, schema, failure):
        assert failure("x", {"type": "union", "variants": []}) == "Value does not match any of: []"
        assert failure("x", {"type": "enum", "values": []}) == "Value must be one of: []"
        assert failure([], {"type": "tuple", "items": []}) is None
        assert parse(schema, {"type": "object", "fields": []}) == '{"type": "object", "properties": {}}'

    def test_nested_error_has_no_path(self, schema):
        with pytest.raises(ValueError) as info:
            parse(schema, {"type": "object", "fields": [{"name": "a", "type": {"type": "array", "items": {"type": "foo"}}}]})
        assert str(info.value) == "Unknown type descriptor: foo"
