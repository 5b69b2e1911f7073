# tests/schema/test_json_schema.py: JSON Schema text, member order and number forms.
import json
import math
import sys

import jsonschema
import pytest

STR = {"type": "string"}
INT = {"type": "integer"}


@pytest.mark.parametrize(
    "desc, text",
    [
        ({"type": "string", "constraints": {"min_length": 1}}, '{"type": "string", "minLength": 1}'),
        (
            {"type": "string", "constraints": {"max_length": 9, "min_length": 1, "format": "uuid", "pattern": "^a"}},
            '{"type": "string", "format": "uuid", "minLength": 1, "maxLength": 9, "pattern": "^a"}',
        ),
        (
            {"type": "optional", "inner": {"type": "string", "constraints": {"format": "email"}}},
            '{"type": ["string", "null"], "format": "email"}',
        ),
        ({"type": "optional", "inner": {"type": "optional", "inner": INT}}, '{"type": ["integer", "null"]}'),
        ({"type": "optional", "inner": {"type": "any"}}, "{}"),
        # What accepts None says so: a type list gains "null", a union a null variant, an enum
        # the value null; what accepts it already, or accepts anything, stays as it is.
        ({"type": "optional", "inner": {"type": "enum", "values": [1]}}, '{"enum": [1, null]}'),
        ({"type": "optional", "inner": {"type": "literal", "values": [None, "a"]}}, '{"enum": [null, "a"]}'),
        (
            {"type": "optional", "inner": {"type": "union", "variants": [STR, INT]}},
            '{"anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}]}',
        ),
        (
            {"type": "optional", "inner": {"type": "union", "variants": [STR, {"type": "null"}]}},
            '{"anyOf": [{"type": "string"}, {"type": "null"}]}',
        ),
        (
            {"type": "optional", "inner": {"type": "union", "variants": [STR], "nullable": True}},
            '{"anyOf": [{"type": "string"}, {"type": "null"}]}',
        ),
        (
            {"type": "tuple", "items": [INT, {"type": "boolean"}]},
            '{"type": "array", "minItems": 2, "maxItems": 2, "prefixItems": [{"type": "integer"}, {"type": "boolean"}], "items": false}',
        ),
        # "prefixItems" and "anyOf" may not be empty, "type" and "required" name each entry once.
        ({"type": "tuple", "items": []}, '{"type": "array", "minItems": 0, "maxItems": 0, "items": false}'),
        (
            {"type": "optional", "inner": {"type": "tuple", "items": []}},
            '{"type": ["array", "null"], "minItems": 0, "maxItems": 0, "items": false}',
        ),
        ({"type": "optional", "inner": {"type": "null"}}, '{"type": "null"}'),
        ({"type": "optional", "inner": {"type": "optional", "inner": {"type": "null"}}}, '{"type": "null"}'),
        ({"type": "union", "variants": []}, '{"not": {}}'),
        ({"type": "union", "variants": [], "nullable": True}, '{"anyOf": [{"type": "null"}]}'),
        (
            {"type": "object", "fields": [{"name": "id", "type": INT}]},
            '{"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]}',
        ),
        ({"type": "object"}, '{"type": "object", "properties": {}}'),
        (
            {"type": "object", "fields": [{"name": "a", "type": INT, "required": False}], "additional": STR},
            '{"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": {"type": "string"}}',
        ),
        (
            {"type": "object", "fields": [{"name": "a", "type": INT}, {"name": "a", "type": STR}]},
            '{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}',
        ),
        (
            {"type": "object", "fields": [{"name": "b", "type": INT}, {"name": "a", "type": INT}, {"name": "b", "type": STR}]},
            '{"type": "object", "properties": {"b": {"type": "string"}, "a": {"type": "integer"}}, "required": ["b", "a"]}',
        ),
        (
            {"type": "object", "fields": [{"name": "a", "type": INT, "required": False}, {"name": "a", "type": STR}]},
            '{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}',
        ),
        ({"type": "union", "variants": [STR, {"type": "null"}]}, '{"anyOf": [{"type": "string"}, {"type": "null"}]}'),
        ({"type": "union", "variants": [STR], "nullable": True}, '{"anyOf": [{"type": "string"}, {"type": "null"}]}'),
        ({"type": "array", "items": STR}, '{"type": "array", "items": {"type": "string"}}'),
        (
            {"type": "array", "items": STR, "constraints": {"unique_items": True, "min_items": 1, "max_items": 3}},
            '{"type": "array", "minItems": 1, "maxItems": 3, "uniqueItems": true, "items": {"type": "string"}}',
        ),
        ({"type": "set", "items": INT}, '{"type": "array", "uniqueItems": true, "items": {"type": "integer"}}'),
        ({"type": "bytes"}, '{"type": "string", "format": "byte"}'),
        ({"type": "decimal", "constraints": {"minimum": 1, "maximum": 2.5}}, '{"type": "number", "minimum": 1, "maximum": 2.5}'),
        (
            {"type": "decimal", "constraints": {"exclusive_minimum": 0, "exclusive_maximum": 1e21, "multiple_of": 0.01}},
            '{"type": "number", "exclusiveMinimum": 0, "exclusiveMaximum": 1000000000000000000000, "multipleOf": 0.01}',
        ),
        ({"type": "integer", "constraints": {"multiple_of": 3}}, '{"type": "integer", "multipleOf": 3}'),
        # The validator takes a divisor by its size and lets a zero one pass everything.
        ({"type": "integer", "constraints": {"multiple_of": -4}}, '{"type": "integer", "multipleOf": 4}'),
        ({"type": "integer", "constraints": {"multiple_of": -(2**63)}}, '{"type": "integer", "multipleOf": 9223372036854775808}'),
        ({"type": "integer", "constraints": {"multiple_of": 0}}, '{"type": "integer"}'),
        ({"type": "float", "constraints": {"multiple_of": -0.5}}, '{"type": "number", "multipleOf": 0.5}'),
        ({"type": "float", "constraints": {"multiple_of": math.nan}}, '{"type": "number"}'),
        ({"type": "integer", "constraints": {"minimum": 0}}, '{"type": "integer", "minimum": 0}'),
        # Integer bounds keep every digit: no float on the way.
        ({"type": "integer", "constraints": {"maximum": 2**53 + 1}}, '{"type": "integer", "maximum": 9007199254740993}'),
        (
            {"type": "integer", "constraints": {"minimum": -(2**63), "exclusive_maximum": 2**63 - 1}},
            '{"type": "integer", "minimum": -9223372036854775808, "exclusiveMaximum": 9223372036854775807}',
        ),
        (
            {"type": "float", "constraints": {"exclusive_minimum": 0.1, "exclusive_maximum": 1e21, "minimum": -1e-7}},
            '{"type": "number", "minimum": -0.0000001, "exclusiveMinimum": 0.1, "exclusiveMaximum": 1000000000000000000000}',
        ),
        ({"type": "null"}, '{"type": "null"}'),
        ({"type": "any"}, "{}"),
    ],
)
def test_schema_text(schema, desc, text):
    assert schema.to_json_schema(desc) == text


@pytest.mark.parametrize(
    "kind, fmt", [("email", "email"), ("url", "uri"), ("uuid", "uuid"), ("datetime", "date-time"), ("date", "date"), ("time", "time")]
)
def test_format_kinds(schema, kind, fmt):
    assert schema.to_json_schema({"type": kind}) == f'{{"type": "string", "format": "{fmt}"}}'


def test_enum_values(schema):
    # Each value as its JSON; bytes as Base64, the form "format": "byte" gives them.
    desc = {"type": "enum", "values": [1, 2.5, True, None, "a", b"x", b"", b"\xff\x00ab", [1, [b"hi"]], {"k": 1, "q\"": [None]}]}
    assert schema.to_json_schema(desc) == (
        '{"enum": [1, 2.5, true, null, "a", "eA==", "", "/wBhYg==", [1, ["aGk="]], {"k": 1, "q\\"": [null]}]}'
    )
    # A list holding a value JSON cannot write is left out, like that value alone.
    assert schema.to_json_schema({"type": "enum", "values": [[1, math.nan], {"x": math.inf}, [2]]}) == '{"enum": [[2]]}'


# The written schema accepts what the validator accepts, None, bounds and divisors included.
@pytest.mark.parametrize(
    "desc, values",
    [
        ({"type": "optional", "inner": {"type": "union", "variants": [STR, INT]}}, [None, "a", 1, 1.5, []]),
        ({"type": "union", "variants": [INT], "nullable": True}, [None, 1, "a"]),
        ({"type": "optional", "inner": {"type": "enum", "values": ["a", [1, 2], {"k": 1}]}}, [None, "a", "b", [1, 2], [2, 1], {"k": 1}, {"k": 2}]),
        ({"type": "integer", "constraints": {"maximum": 2**53 + 1}}, [2**53, 2**53 + 1, 2**53 + 2]),
        ({"type": "integer", "constraints": {"exclusive_minimum": -(2**53) - 1}}, [-(2**53) - 1, -(2**53)]),
        ({"type": "integer", "constraints": {"multiple_of": -3}}, [0, 3, -6, 4, 2**62]),
        ({"type": "decimal", "constraints": {"minimum": 1, "exclusive_maximum": 2}}, [0.5, 1, 1.5, 2, 3]),
        ({"type": "float", "constraints": {"multiple_of": 0.5}}, [0.0, 1.5, -2.0, 0.3]),
    ],
)
def test_written_schema_agrees_with_the_validator(schema, failure, desc, values):
    written = jsonschema.Draft202012Validator(json.loads(schema.to_json_schema(desc)))
    for value in values:
        assert written.is_valid(value) == (failure(value, desc) is None), value


def test_escaping_keeps_json_valid(schema):
    desc = {
        "type": "object",
        "fields": [
            {"name": 'q"\\\n\x01é', "type": {"type": "string", "constraints": {"pattern": r'^"\d'}}},
            {"name": "e", "type": {"type": "literal", "values": ['a"b\t']}},
        ],
    }
    text = schema.to_json_schema(desc)
    assert text == (
        '{"type": "object", "properties": {"q\\"\\\\\\n\\u0001é": {"type": "string", "pattern": "^\\"\\\\d"}, '
        '"e": {"enum": ["a\\"b\\t"]}}, "required": ["q\\"\\\\\\n\\u0001é", "e"]}'
    )
    assert json.loads(text)["properties"]["e"] == {"enum": ['a"b\t']}


BIG = str(int(sys.float_info.max))  # every digit of the largest float


# JSON has no NaN or infinity. The validator never fails a NaN bound or one at the open end, so
# those are left out; an infinite bound at the closed end fails every finite number, as an
# exclusive bound at the largest float does. NaN and infinite allowed values match no JSON number.
@pytest.mark.parametrize(
    "constraints, members",
    [
        ({"maximum": math.inf, "minimum": -math.inf}, ""),
        ({"minimum": -math.inf, "exclusive_minimum": math.nan, "exclusive_maximum": 1}, ', "exclusiveMaximum": 1'),
        ({"exclusive_minimum": -math.inf, "exclusive_maximum": math.inf, "maximum": math.nan}, ""),
        ({"minimum": math.inf}, f', "exclusiveMinimum": {BIG}'),
        ({"exclusive_minimum": math.inf, "minimum": 1}, f', "exclusiveMinimum": {BIG}'),
        ({"minimum": math.inf, "exclusive_minimum": 5, "maximum": 7}, f', "maximum": 7, "exclusiveMinimum": {BIG}'),
        ({"maximum": -math.inf}, f', "exclusiveMaximum": -{BIG}'),
        ({"exclusive_maximum": -math.inf, "maximum": 3, "minimum": 0.5}, f', "minimum": 0.5, "exclusiveMaximum": -{BIG}'),
    ],
)
def test_non_finite_bounds(schema, failure, constraints, members):
    desc = {"type": "float", "constraints": constraints}
    text = schema.to_json_schema(desc)
    assert text == '{"type": "number"' + members + "}"
    written = json.loads(text, parse_constant=lambda name: pytest.fail(f"{name} in {text}"))
    for value in (-1.7976931348623157e308, -2.0, 0.0, 0.5, 1.0, 6.0, 1e300, 1.7976931348623157e308):
        assert jsonschema.Draft202012Validator(written).is_valid(value) == (failure(value, desc) is None), value


def test_non_finite_allowed_values_are_left_out(schema, failure):
    desc = {"type": "enum", "values": [math.nan, math.inf, -math.inf, 0.5]}
    assert schema.to_json_schema(desc) == '{"enum": [0.5]}'
    only_nan = {"type": "literal", "values": [math.nan]}
    assert schema.to_json_schema(only_nan) == '{"enum": []}'
    assert failure(math.nan, only_nan) is not None and failure(None, only_nan) is not None


# Where the written schema was reshaped to pass the meta-schema, it still accepts what the
# validator accepts.
@pytest.mark.parametrize(
    "desc",
    [
        {"type": "tuple", "items": []},
        {"type": "optional", "inner": {"type": "tuple", "items": []}},
        {"type": "optional", "inner": {"type": "null"}},
        {"type": "union", "variants": []},
    ],
)
def test_reshaped_schemas_keep_their_meaning(schema, failure, desc):
    written = jsonschema.Draft202012Validator(json.loads(schema.to_json_schema(desc)))
    for value in (None, [], [None], 0, "a", {}):
        assert written.is_valid(json.loads(json.dumps(value))) == (failure(value, desc) is None), value


def test_properties_in_declaration_order(schema):
    def field(name, kind="integer", required=True):
        return {"name": name, "type": {"type": kind}, "required": required}

    text = schema.to_json_schema({"type": "object", "fields": [field("zeta"), field("alpha"), field("mid", required=False), field("beta")]})
    parsed = json.loads(text)
    assert list(parsed["properties"]) == ["zeta", "alpha", "mid", "beta"]
    assert parsed["required"] == ["zeta", "alpha", "beta"]
    # A repeated name keeps its first place and takes the later field's schema.
    text = schema.to_json_schema({"type": "object", "fields": [field("zeta"), field("alpha"), field("mid"), field("alpha", "string", False)]})
    assert list(json.loads(text)["properties"].items()) == [
        ("zeta", {"type": "integer"}),
        ("alpha", {"type": "string"}),
        ("mid", {"type": "integer"}),
    ]


def test_errors_come_from_the_descriptor(schema):
    with pytest.raises(TypeError, match="^argument 'type_desc_dict': 'list' object cannot be converted to 'PyDict'$"):
        schema.to_json_schema([])
    with pytest.raises(ValueError, match="^Unknown type descriptor: strng$"):
        schema.to_json_schema({"type": "strng"})
