# tests/schema/test_module.py: the content of _schema and schema, signatures and ValidationError.
import inspect

import pytest

import vorka

FUNCTIONS = {
    "validate": ("(value, type_desc_dict)", "Validate a Python value against a type descriptor"),
    "to_json_schema": ("(type_desc_dict)", "Convert a type descriptor to JSON Schema string"),
    "to_protobuf": ("(name, type_desc_dict)", "Convert a type descriptor to Protobuf message definition"),
    "coerce": ("(value, type_desc_dict, strict=False)", "Coerce a Python value to match a type descriptor"),
    "load_settings": (
        "(fields_dict, config_dict, overrides)",
        "Load settings values from environment, .env files, and secrets.",
    ),
    "coerce_env_value": ("(value, type_name)", "Coerce a single string value to the given type."),
    "pattern_cache_info": ("()", "Report the cache of compiled patterns."),
    "set_pattern_cache_limit": ("(max_bytes)", "Set the budget of the cache of compiled patterns."),
}


class TestModuleContent:
    @pytest.mark.parametrize("module", [vorka._schema, vorka.schema], ids=["_schema", "schema"])
    def test_names_in_order(self, module):
        assert module.__all__ == [
            "ValidationError",
            "validate",
            "to_json_schema",
            "to_protobuf",
            "coerce",
            "load_settings",
            "coerce_env_value",
            "pattern_cache_info",
            "set_pattern_cache_limit",
        ]
        assert module.__doc__ is None

    @pytest.mark.parametrize("name", list(FUNCTIONS))
    def test_signature_and_summary(self, schema, name):
        fn = getattr(schema, name)
        signature, summary = FUNCTIONS[name]
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__.splitlines()[0] == summary

    @pytest.mark.parametrize("name", ["validate", "to_json_schema", "to_protobuf", "coerce"])
    def test_docstring_sections(self, schema, name):
        doc = getattr(schema, name).__doc__
        for section in ("# Arguments", "# Returns", "# Example (Python)", "from vorka import schema\n"):
            assert section in doc

    def test_coerce_env_value_docstring(self, schema):
        assert schema.coerce_env_value.__doc__.splitlines()[1:3] == [
            "",
            "Useful for Python-side coercion of individual env values.",
        ]

    def test_load_settings_docstring(self, schema):
        lines = schema.load_settings.__doc__.splitlines()
        assert "BaseSettings.__init__" in lines[2]
        assert lines[3:5] == [
            "It takes the field definitions and config from the Python side and returns",
            "a dict of resolved values.",
        ]
        assert lines[7].startswith("* `fields_dict` — Python dict: field_name -> ")
        assert lines[-2:] == ["# Returns", "Python dict of resolved, type-coerced values."]


class TestValidationError:
    def test_one_class_for_both_modules(self):
        cls = vorka._schema.ValidationError
        assert vorka.schema.ValidationError is cls
        assert cls.__bases__ == (Exception,)
        assert (cls.__name__, cls.__module__) == ("ValidationError", "vorka_schema")
        assert cls.__doc__.startswith("Raised by validate and coerce")
        assert str(inspect.signature(cls)) == "(*args)"

    def test_raised_through_alias_caught_by_underscore_class(self):
        with pytest.raises(vorka._schema.ValidationError) as info:
            vorka.schema.validate(1, {"type": "string"})
        assert info.value.args == ("Expected string, got integer",)


class TestArguments:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda s: s.validate(1), "validate() missing 1 required positional argument: 'type_desc_dict'"),
            (lambda s: s.validate(1, {}, 2), "validate() takes 2 positional arguments but 3 were given"),
            (lambda s: s.to_json_schema(type_desc=1), "to_json_schema() got an unexpected keyword argument 'type_desc'"),
            (
                lambda s: s.validate(1, ["string"]),
                "argument 'type_desc_dict': 'list' object cannot be converted to 'PyDict'",
            ),
            (
                lambda s: s.coerce(1, {"type": "any"}, strict=None),
                "argument 'strict': 'NoneType' object cannot be converted to 'PyBool'",
            ),
            (
                lambda s: s.coerce(1, [], strict=None),
                "argument 'type_desc_dict': 'list' object cannot be converted to 'PyDict'",
            ),
            (
                lambda s: s.to_protobuf(1, {"type": "nope"}),
                "argument 'name': 'int' object cannot be converted to 'PyString'",
            ),
            (
                lambda s: s.coerce_env_value(42, 7),
                "argument 'value': 'int' object cannot be converted to 'PyString'",
            ),
            (
                lambda s: s.coerce_env_value("42", None),
                "argument 'type_name': 'NoneType' object cannot be converted to 'PyString'",
            ),
            (
                lambda s: s.load_settings({}, None, {}),
                "argument 'config_dict': 'NoneType' object cannot be converted to 'PyDict'",
            ),
        ],
    )
    def test_type_errors(self, schema, call, message):
        with pytest.raises(TypeError) as info:
            call(schema)
        assert str(info.value) == message

    def test_keywords_accepted(self, schema):
        assert schema.validate(value="x", type_desc_dict={"type": "string"}) is None
        assert schema.coerce(value="1", type_desc_dict={"type": "integer"}, strict=False) == 1

    def test_unsupported_value_reported_before_descriptor(self, schema):
        with pytest.raises(TypeError, match="^Unsupported Python type for validation: tuple$"):
            schema.validate((1,), {"type": "nope"})
