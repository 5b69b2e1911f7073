# tests/schema/test_env_values.py: coerce_env_value, the settings loader's text coercion.
import math

import pytest


@pytest.mark.parametrize(
    "text, type_name, expected",
    [
        ("42", "int", 42),
        ("+42", "integer", 42),
        ("007", "int", 7),
        ("-0", "int", 0),
        ("9223372036854775807", "int", 2**63 - 1),
        ("-9223372036854775808", "int", -(2**63)),
        ("1e3", "float", 1000.0),
        ("1.", "number", 1.0),
        (".5", "float", 0.5),
        ("-InFinity", "float", -math.inf),
        ("1e400", "float", math.inf),
        ("1e-400", "float", 0.0),
        ("yes", "bool", True),
        ("ON", "boolean", True),
        ("1", "bool", True),
        ("Off", "bool", False),
        ("FALSE", "bool", False),
        ("0", "bool", False),
        ('["a", 1]', "list", '["a", 1]'),
        ('{"a": 1}', "dict", '{"a": 1}'),
        (" x ", "str", " x "),
        ("", "string", ""),
        ("1", "array", "1"),
        ("1", "object", "1"),
        ("null", "json", "null"),
        ("x", "nested", "x"),
    ],
)
def test_converted(schema, text, type_name, expected):
    out = schema.coerce_env_value(text, type_name)
    assert out == expected and type(out) is type(expected)


def test_nan(schema):
    assert math.isnan(schema.coerce_env_value("NaN", "float"))


@pytest.mark.parametrize(
    "text, type_name, message",
    [
        ("", "int", "cannot parse '' as int: cannot parse integer from empty string"),
        (" 42", "int", "cannot parse ' 42' as int: invalid digit found in string"),
        ("42 ", "int", "cannot parse '42 ' as int: invalid digit found in string"),
        ("-", "int", "cannot parse '-' as int: invalid digit found in string"),
        ("1_000", "int", "cannot parse '1_000' as int: invalid digit found in string"),
        ("1.5", "int", "cannot parse '1.5' as int: invalid digit found in string"),
        ("9223372036854775808", "int", "cannot parse '9223372036854775808' as int: number too large to fit in target type"),
        ("-9223372036854775809", "int", "cannot parse '-9223372036854775809' as int: number too small to fit in target type"),
        ("", "float", "cannot parse '' as float: cannot parse float from empty string"),
        ("1,5", "float", "cannot parse '1,5' as float: invalid float literal"),
        ("+", "float", "cannot parse '+' as float: invalid float literal"),
        (".", "float", "cannot parse '.' as float: invalid float literal"),
        ("0x1p3", "float", "cannot parse '0x1p3' as float: invalid float literal"),
        (" true", "bool", "cannot parse ' true' as bool"),
        ("t", "bool", "cannot parse 't' as bool"),
        ("", "bool", "cannot parse '' as bool"),
        ("TRUE!", "bool", "cannot parse 'TRUE!' as bool"),
    ],
)
def test_parse_errors(schema, text, type_name, message):
    with pytest.raises(ValueError) as info:
        schema.coerce_env_value(text, type_name)
    assert str(info.value) == message


@pytest.mark.parametrize("type_name", ["decimal", "Boolean", " int", "INT"])
def test_unknown_type_names(schema, type_name):
    with pytest.raises(ValueError) as info:
        schema.coerce_env_value("1", type_name)
    assert str(info.value) == f"Unsupported field type: '{type_name}'"


def test_type_name_checked_before_parsing(schema):
    with pytest.raises(ValueError, match="^Unsupported field type: 'decimal'$"):
        schema.coerce_env_value("not a number", "decimal")
