"""validate_value, and the Python <-> ApiValue conversions it runs on the way."""
import dataclasses
import datetime
import decimal
import enum
import fractions
import inspect
import math
import types
import typing
import uuid

import pytest

NAME = {"properties": {"name": {"type": "string"}}, "required": ["name"]}


def failed(count):
    return f"Validation failed: {count} validation errors"


class TestValidateValue:
    def test_returns_a_new_equal_dict(self, api):
        data = {"name": "ada"}
        out = api.validate_value(data, NAME)
        assert out == data and out is not data

    @pytest.mark.parametrize("data", [{}, {"name": 5}, {"name": None}])
    def test_one_failure(self, api, data):
        with pytest.raises(ValueError) as e:
            api.validate_value(data, NAME)
        assert str(e.value) == failed(1)

    def test_failures_are_counted(self, api):
        desc = {"properties": {k: {"type": "integer"} for k in "abc"}, "required": list("abc")}
        with pytest.raises(ValueError) as e:
            api.validate_value({"a": "x", "b": 1.5}, desc)
        assert str(e.value) == failed(3)

    @pytest.mark.parametrize("required", [[], ("name",), ["name"]])
    def test_required_list(self, api, required):
        desc = {"properties": {"name": {"type": "string"}}, "required": required}
        if required:
            with pytest.raises(ValueError, match=f"^{failed(1)}$"):
                api.validate_value({}, desc)
        else:
            assert api.validate_value({}, desc) == {}

    def test_extra_keys_pass(self, api):
        assert api.validate_value({"name": "a", "x": [1]}, NAME) == {"name": "a", "x": [1]}

    @pytest.mark.parametrize("value, ok", [("a", True), (None, True), (1, False)])
    def test_any_of_string_or_null(self, api, value, ok):
        desc = {"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "null"}]}}}
        if ok:
            assert api.validate_value({"v": value}, desc) == {"v": value}
        else:
            with pytest.raises(ValueError):
                api.validate_value({"v": value}, desc)

    def test_any_of_union_and_null_only(self, api):
        union = {"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}]}}}
        assert api.validate_value({"v": 3}, union) == {"v": 3}
        with pytest.raises(ValueError):
            api.validate_value({"v": None}, union)
        # Only null variants: the other keys decide (here a plain integer).
        only_null = {"properties": {"v": {"anyOf": [{"type": "null"}], "type": "integer"}}}
        assert api.validate_value({"v": 3}, only_null) == {"v": 3}

    @pytest.mark.parametrize(
        "prop, value, ok",
        [
            ({"type": "array", "items": {"type": "integer"}, "minItems": 1}, [], False),
            ({"type": "array", "items": {"type": "integer"}, "minItems": 1}, [1, 2], True),
            ({"type": "array", "items": {"type": "integer"}}, [1, "x"], False),
            ({"type": "array"}, [1, "x", None], True),
            ({"type": "array", "maxItems": 1}, [1, 2], False),
            ({"properties": {"x": {"type": "integer"}}, "required": ["x"]}, {}, False),
            ({"properties": {"x": {"type": "integer"}}, "required": ["x"]}, {"x": 1}, True),
        ],
    )
    def test_arrays_and_nested_objects(self, api, prop, value, ok):
        desc = {"properties": {"v": prop}}
        if ok:
            assert api.validate_value({"v": value}, desc) == {"v": value}
        else:
            with pytest.raises(ValueError):
                api.validate_value({"v": value}, desc)

    def test_plain_type_dict(self, api):
        assert api.validate_value({"a": 1}, {"type": "any"}) == {"a": 1}
        with pytest.raises(ValueError) as e:
            api.validate_value({"a": 1}, {"type": "string"})
        assert str(e.value) == failed(1)

    # {"type": "object"} alone is any object, at the top as inside "properties"; so is
    # "additionalProperties": true beside it, and {"type": "array"} any array.
    @pytest.mark.parametrize(
        "desc",
        [{"type": "object"}, {"type": "object", "additionalProperties": True},
         {"type": "object", "title": "T", "description": "any"}],
    )
    @pytest.mark.parametrize("data", [{}, {"a": 1}, {"a": {"b": [1, None]}, "c": "d"}])
    def test_any_object(self, api, desc, data):
        assert api.validate_value(data, desc) == data
        assert api.validate_value({"v": data}, {"properties": {"v": desc}}) == {"v": data}

    @pytest.mark.parametrize(
        "value, ok",
        [({}, True), ({"x": [1]}, True), ([], False), ("{}", False), (None, False), (1, False)],
    )
    def test_any_object_inside_properties(self, api, value, ok):
        desc = {"properties": {"v": {"type": "object"}}, "required": ["v"]}
        if ok:
            assert api.validate_value({"v": value}, desc) == {"v": value}
        else:
            with pytest.raises(ValueError, match=f"^{failed(1)}$"):
                api.validate_value({"v": value}, desc)

    def test_any_array_refuses_a_dict(self, api):
        with pytest.raises(ValueError, match=f"^{failed(1)}$"):
            api.validate_value({"a": 1}, {"type": "array"})

    @pytest.mark.parametrize(
        "desc, exc, message",
        [
            ({"type": "object", "additionalProperties": False}, TypeError,
             "'additionalProperties' must be True, not False"),
            ({"type": "object", "additionalProperties": {"type": "int"}}, TypeError,
             "'additionalProperties' must be True, not {'type': 'int'}"),
            ({"type": "object", "fields": []}, ValueError, "Unknown key 'fields' in 'object' type descriptor"),
            ({"type": "object", "required": ["a"]}, ValueError, "'required' names 'a', which 'properties' does not describe"),
            ({"type": "object", "items": {}}, ValueError, "Unknown key 'items' in 'object' type descriptor"),
            ({"properties": {}, "additionalProperties": 1}, TypeError, "'additionalProperties' must be True, not 1"),
        ],
    )
    def test_any_object_refusals(self, api, desc, exc, message):
        with pytest.raises(exc) as e:
            api.validate_value({}, desc)
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "args, message",
        [
            (([], {}), "argument 'data': 'list' object cannot be converted to 'PyDict'"),
            (({}, "x"), "argument 'type_descriptor': 'str' object cannot be converted to 'PyDict'"),
            (([], "x"), "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        ],
    )
    def test_argument_types(self, api, args, message):
        with pytest.raises(TypeError) as e:
            api.validate_value(*args)
        assert str(e.value) == message

    def test_property_descriptions_must_be_dicts(self, api):
        with pytest.raises(TypeError) as e:
            api.validate_value({}, {"properties": {"a": "string"}})
        assert str(e.value) == "'str' object cannot be converted to 'PyDict'"

    def test_self_containing_description_is_refused(self, api):
        desc = {"type": "array"}
        desc["items"] = desc
        with pytest.raises(RecursionError) as e:
            api.validate_value({"v": []}, {"properties": {"v": desc}})
        assert str(e.value) == "Type descriptor is nested deeper than 256 levels"

    def test_signature_and_docstring(self, api):
        assert str(inspect.signature(api.validate_value)) == "(data, type_descriptor)"
        assert api.validate_value.__doc__.startswith(
            "Validate a Python value against a type descriptor\n\n"
            "This is the core validation function exposed for `vorka.api`.\n"
            "It takes a Python dict (data) and a type descriptor dict, validates the data,\n"
            "and returns the validated/coerced data or raises a ValidationError."
        )


class Str:
    def __str__(self):
        return "custom"


class Index:
    def __index__(self):
        return 7


class BadStr:
    def __str__(self):
        raise KeyError("nope")


class Text(str):
    pass


class Real(float):
    pass


class Mode(enum.IntEnum):
    ON = 3


class Color(enum.Enum):
    RED = 1
    AT = datetime.date(2024, 1, 2)


@dataclasses.dataclass
class Point:
    x: int
    label: object = None
    scale: dataclasses.InitVar[int] = 1
    unit: "typing.ClassVar[str]" = "px"


AT = datetime.datetime(2024, 1, 2, 3, 4, 5)
UID = uuid.UUID("12345678-1234-5678-1234-567812345678")


class TestConversionRules:
    """What a value becomes on its way through validate_value (Python -> ApiValue -> Python):
    its JSON form, exact, or the refusal json.dumps gives."""

    @pytest.mark.parametrize(
        "value, expected",
        [
            (True, True),
            (1, 1),
            (1.0, 1.0),
            (2**63, 2**63),
            (2**64 - 1, 2**64 - 1),
            (2**70, 2**70),
            (-(2**70), -(2**70)),
            (10**400, 10**400),
            (decimal.Decimal("1.50"), "1.50"),
            (Index(), 7),
            ("12", "12"),
            (b"\x00\xff", b"\x00\xff"),
            ((1, 2), [1, 2]),
            ({3}, [3]),
            (frozenset({4}), [4]),
            ((), []),
            (AT, "2024-01-02T03:04:05"),
            (AT.replace(tzinfo=datetime.timezone.utc, microsecond=7), "2024-01-02T03:04:05.000007+00:00"),
            (datetime.date(2024, 1, 2), "2024-01-02"),
            (datetime.time(3, 4, 5), "03:04:05"),
            (UID, "12345678-1234-5678-1234-567812345678"),
            (Text("12"), "12"),
            (Real(0.5), 0.5),
            (Mode.ON, 3),
            (Color.RED, 1),
            (Color.AT, "2024-01-02"),
            (Point(2**70, Color.RED), {"x": 2**70, "label": 1}),
            ([Point(1, Point(2, {3}))], [{"x": 1, "label": {"x": 2, "label": [3]}}]),
            ([Text("a"), Mode.ON, (2**70, {AT})], ["a", 3, [2**70, ["2024-01-02T03:04:05"]]]),
            ({"a": {"b": [None, True]}}, {"a": {"b": [None, True]}}),
        ],
    )
    def test_rules(self, api, value, expected):
        out = api.validate_value({"v": value}, {"type": "any"})["v"]
        assert out == expected and type(out) is type(expected)

    @pytest.mark.parametrize(
        "value, exc, message",
        [
            (bytearray(b"ab"), TypeError, "Object of type bytearray is not JSON serializable"),
            (1j, TypeError, "Object of type complex is not JSON serializable"),
            (range(3), TypeError, "Object of type range is not JSON serializable"),
            (types.MappingProxyType({"a": 1}), TypeError, "Object of type mappingproxy is not JSON serializable"),
            (fractions.Fraction(1, 4), TypeError, "Object of type Fraction is not JSON serializable"),
            (Point, TypeError, "Object of type type is not JSON serializable"),
            (Point(1, object()), TypeError, "Object of type object is not JSON serializable"),
            (Str(), TypeError, "Object of type Str is not JSON serializable"),
            (BadStr(), TypeError, "Object of type BadStr is not JSON serializable"),
            ([1, (2, object())], TypeError, "Object of type object is not JSON serializable"),
        ],
    )
    def test_refusals(self, api, value, exc, message):
        with pytest.raises(exc) as e:
            api.validate_value({"v": value}, {"type": "any"})
        assert str(e.value) == message

    def test_lone_surrogate_is_refused(self, api):
        with pytest.raises(UnicodeEncodeError):
            api.validate_value({"v": "a\ud800b"}, {"type": "any"})

    @pytest.mark.parametrize(
        "value, schema, ok",
        [
            (2**70, {"type": "integer"}, True),
            (-(2**70), {"type": "integer", "minimum": 0}, False),
            (2**70, {"type": "integer", "minimum": 0}, True),
            (2**70, {"type": "integer", "maximum": 10}, False),
            (2**70, {"type": "number"}, True),
            (2**70, {"type": "string"}, False),
            ((1, 2), {"type": "array", "items": {"type": "integer"}}, True),
            (AT, {"type": "string", "min_length": 19}, True),
        ],
    )
    def test_exact_values_are_validated(self, api, value, schema, ok):
        desc = {"properties": {"v": schema}, "required": ["v"]}
        if ok:
            out = api.validate_value({"v": value}, desc)["v"]
            assert out == api.validate_value({"v": value}, {"type": "any"})["v"]
        else:
            with pytest.raises(ValueError, match="^Validation failed: 1 validation errors$"):
                api.validate_value({"v": value}, desc)

    def test_str_subclass_keys_become_str(self, api):
        out = api.validate_value({"v": {Text("k"): 1, "j": 2}}, {"type": "any"})["v"]
        assert out == {"k": 1, "j": 2} and [type(k) for k in out] == [str, str]

    def test_key_order_is_kept(self, api):
        assert list(api.validate_value({"b": 1, "a": 2}, {"type": "any"})) == ["b", "a"]

    def test_non_str_key(self, api):
        with pytest.raises(TypeError) as e:
            api.validate_value({"v": {1: "a"}}, {"type": "any"})
        assert str(e.value) == "'int' object cannot be converted to 'PyString'"

    def test_isoformat_failure_propagates(self, api):
        class BadDate(datetime.date):
            def isoformat(self):
                raise KeyError("nope")

        with pytest.raises(KeyError):
            api.validate_value({"v": BadDate(2024, 1, 2)}, {"type": "any"})

    def test_self_containing_value_is_refused(self, api):
        loop = []
        loop.append(loop)
        with pytest.raises(RecursionError) as e:
            api.validate_value({"v": loop}, {"type": "any"})
        assert str(e.value) == "Value is nested deeper than 512 levels"

    def test_list_changed_by_element_conversion(self, api):
        items = []

        class Shrinks:
            def __index__(self):
                items.clear()
                return 1

        items.extend([Shrinks(), 2, 3])
        assert api.validate_value({"v": items}, {"type": "any"}) == {"v": [1]}


def retype_property(d):
    d["properties"]["a"]["type"] = "string"


def require_more(d):
    d["required"].append("b")


def drop_null_variant(d):
    d["properties"]["a"]["anyOf"].pop()


def add_min_items(d):
    d["properties"]["a"]["minItems"] = 2


def add_property(d):
    d["properties"]["b"] = {"type": "integer"}


def raise_maximum(d):
    d["properties"]["a"]["maximum"] = int("3")


class TestChangedDescriptions:
    """A description changed in place between calls is read again, at any depth."""

    @pytest.mark.parametrize(
        "desc, data, change, before, after",
        [
            ({"properties": {"a": {"type": "integer"}}, "required": ["a"]}, {"a": 1}, retype_property, True, False),
            (
                {"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}, "required": ["a"]},
                {"a": 1},
                require_more,
                True,
                False,
            ),
            (
                {"properties": {"a": {"anyOf": [{"type": "string"}, {"type": "null"}]}}},
                {"a": None},
                drop_null_variant,
                True,
                False,
            ),
            (
                {"properties": {"a": {"type": "array", "items": {"type": "integer"}}}},
                {"a": [1]},
                add_min_items,
                True,
                False,
            ),
            ({"properties": {"a": {"type": "integer"}}}, {"b": "x"}, add_property, True, False),
            ({"properties": {"a": {"type": "integer", "maximum": int("9")}}}, {"a": 5}, raise_maximum, True, False),
        ],
        ids=["retype", "require", "any_of", "min_items", "add_property", "maximum"],
    )
    def test_read_again(self, api, desc, data, change, before, after):
        def passes():
            try:
                api.validate_value(data, desc)
            except ValueError:
                return False
            return True

        assert [passes(), passes()] == [before, before]
        change(desc)
        assert [passes(), passes()] == [after, after]


def test_result_shares_only_immutable_leaves(api):
    inner = [2]
    data = {"s": "text", "n": int("1000000000000"), "f": 0.5, "l": [1, "x"], "d": {"k": inner}, "t": inner}
    desc = {
        "properties": {"s": {"type": "string"}, "n": {"type": "integer"}, "l": {"type": "array"}, "d": {"type": "any"}},
        "required": ["s", "n"],
    }
    out = api.validate_value(data, desc)
    assert out == data and out is not data and list(out) == list(data)
    assert all(out[k] is data[k] for k in "snf")
    assert out["l"] is not data["l"] and out["l"][1] is data["l"][1]
    assert out["d"] is not data["d"] and out["d"]["k"] is not inner
    assert out["t"] is not inner and out["t"] is not out["d"]["k"]


@pytest.mark.parametrize("arrange", ["declared", "reversed", "undeclared", "other key objects"])
def test_result_whatever_the_keys(api, arrange):
    # Keys in the declared order and the very str objects of the description, or not: the same
    # result, sharing and copying the same objects, and the same failures.
    desc = {
        "properties": {
            "text": {"type": "string"},
            "num": {"type": "integer"},
            "ints": {"type": "array", "items": {"type": "integer"}},
            "obj": {"type": "object", "properties": {"inner": {"type": "array"}}},
            "opt": {"anyOf": [{"type": "string"}, {"type": "null"}]},
        },
        "required": ["text", "num", "ints", "obj", "opt"],
    }
    data = {"text": "t", "num": int("1000000000000"), "ints": [1, 2], "obj": {"inner": [3]}, "opt": None}
    if arrange == "reversed":
        data = dict(reversed(data.items()))
    elif arrange == "undeclared":
        data["extra"] = [4]
    elif arrange == "other key objects":
        data = {k[:1] + k[1:]: v for k, v in data.items()}
        assert not any(a is b for a, b in zip(data, desc["properties"]))
    for _ in range(2):
        out = api.validate_value(data, desc)
        assert out == data and list(out) == list(data)
        assert out["text"] is data["text"] and out["num"] is data["num"] and out["opt"] is None
        assert out["ints"] is not data["ints"] and out["obj"] is not data["obj"]
        assert out["obj"]["inner"] is not data["obj"]["inner"]
        with pytest.raises(ValueError) as e:
            api.validate_value(dict(data, num="x", ints=[1, "y"]), desc)
        assert str(e.value) == failed(2)


@pytest.mark.parametrize(
    "items",
    [[1, "a", 2.5], [[1], "a", {"k": [2]}], ["a", 2, [3], None, {"k": 1}, "b"], ["a", "b", [1]], [{"k": 1}, "b"]],
)
def test_lists_copied_with_leaves_shared(api, items):
    # Wherever the lists and dicts sit among a list's elements, each is copied and the rest shared.
    data = {"v": items}
    out = api.validate_value(data, {"properties": {"v": {"type": "array"}}, "required": ["v"]})
    assert out == data and out["v"] is not items
    for got, given in zip(out["v"], items):
        assert (got is given) == (type(given) not in (list, dict))


# A key the deciding rule does not read, or a key of the wrong shape, raises at the call: left
# unread, it would check nothing.
class TestDescriptionKeys:
    PRODUCT = {"name": {"type": "string"}, "price": {"type": "number"}}

    @pytest.mark.parametrize(
        "desc, exc, message",
        [
            ({"properties": PRODUCT, "required": "name"}, TypeError, "'required' must be a list of str, not str"),
            ({"properties": PRODUCT, "required": 5}, TypeError, "'required' must be a list of str, not int"),
            ({"properties": PRODUCT, "required": None}, TypeError, "'required' must be a list of str, not NoneType"),
            ({"properties": PRODUCT, "required": ["name", 1]}, TypeError,
             "'required' must be a list of str, not a list holding int"),
            ({"properties": PRODUCT, "required": ["name", "nmae"]}, ValueError,
             "'required' names 'nmae', which 'properties' does not describe"),
            ({"properties": [PRODUCT]}, TypeError, "'properties' must be a dict, not list"),
            ({"properties": PRODUCT, "additionalProperties": False}, TypeError,
             "'additionalProperties' must be True, not False"),
            ({"properties": PRODUCT, "minimum": 1}, ValueError, "Unknown key 'minimum' in 'object' type descriptor"),
            ({"properties": PRODUCT, "type": "string"}, TypeError,
             "'type' must be \"object\" beside 'properties', not 'string'"),
            ({"properties": {"v": {"type": "string", "maxLength": 3}}}, ValueError,
             "Unknown key 'maxLength' in 'string' type descriptor"),
            ({"properties": {"v": {"type": "string", "enum": ["a"]}}}, ValueError,
             "Unknown key 'enum' in 'string' type descriptor"),
            ({"properties": {"v": {"type": "string", "format": "email"}}}, ValueError,
             "Unknown key 'format' in 'string' type descriptor"),
            ({"properties": {"v": {"type": "integer", "required": ["x"]}}}, ValueError,
             "Unknown key 'required' in 'integer' type descriptor"),
            ({"properties": {"v": {"type": "integer", "items": {}}}}, ValueError,
             "Unknown key 'items' in 'integer' type descriptor"),
            ({"properties": {"v": {"type": "array", "uniqueItems": True}}}, ValueError,
             "Unknown key 'uniqueItems' in 'array' type descriptor"),
            ({"properties": {"v": {"type": "array", "min_length": 1}}}, ValueError,
             "Unknown key 'min_length' in 'array' type descriptor"),
            ({"properties": {"v": {"type": "array", "items": [{"type": "string"}]}}}, TypeError,
             "'items' must be a dict, not list"),
            ({"properties": {"v": {"type": "array", "minItems": "2"}}}, TypeError, "'minItems' must be an int, not str"),
            ({"properties": {"v": {"type": "array", "maxItems": 1.0}}}, TypeError, "'maxItems' must be an int, not float"),
            ({"properties": {"v": {"anyOf": {"type": "string"}}}}, TypeError, "'anyOf' must be a list of dicts, not dict"),
            ({"properties": {"v": {"anyOf": [{"type": "string"}, 7]}}}, TypeError,
             "'anyOf' must be a list of dicts, not a list holding int"),
            ({"properties": {"v": {"anyOf": [{"type": "string"}], "type": "integer"}}}, ValueError,
             "Unknown key 'type' in 'anyOf' type descriptor"),
            ({"properties": {"v": {"type": "integer", 1: "x"}}}, ValueError, "Unknown key 1 in 'integer' type descriptor"),
            ({"type": "string", "maxLength": 3}, ValueError, "Unknown key 'maxLength' in 'string' type descriptor"),
            ({"type": "any", "properties_": {}}, ValueError, "Unknown key 'properties_' in 'any' type descriptor"),
        ],
    )
    def test_refused(self, api, desc, exc, message):
        with pytest.raises(exc) as e:
            api.validate_value({}, desc)
        assert str(e.value) == message

    def test_negative_item_count_is_pythons_overflow(self, api):
        with pytest.raises(OverflowError):
            api.validate_value({}, {"properties": {"v": {"type": "array", "maxItems": -1}}})

    def test_annotations_and_object_type_are_accepted(self, api):
        notes = {"title": "T", "description": "d", "default": None, "examples": [], "deprecated": False,
                 "readOnly": False, "writeOnly": False, "$comment": "c"}
        desc = {"type": "object", **notes, "required": ["a"], "properties": {
            "a": {"type": "integer", "minimum": 1, **notes},
            "b": {"anyOf": [{"type": "string"}, {"type": "null"}], **notes},
            "c": {"type": "array", "items": {"type": "string", **notes}, "minItems": 1, **notes},
            "d": {"type": "object", "properties": {}, **notes},
        }}
        assert api.validate_value({"a": 1, "b": None, "c": ["x"], "d": {}}, desc) == {"a": 1, "b": None, "c": ["x"], "d": {}}
        with pytest.raises(ValueError, match=f"^{failed(1)}$"):
            api.validate_value({"a": 0}, desc)

    def test_a_pydantic_schema_is_read(self, api):
        pydantic = pytest.importorskip("pydantic")

        class Item(pydantic.BaseModel):
            name: str
            tags: list[str] = []
            note: typing.Optional[str] = None
            count: int

        desc = Item.model_json_schema()
        assert api.validate_value({"name": "a", "count": 1}, desc) == {"name": "a", "count": 1}
        with pytest.raises(ValueError, match=f"^{failed(3)}$"):  # name, count, tags[0]
            api.validate_value({"tags": [1]}, desc)


def pattern_description(pattern):
    return {"properties": {"c": {"type": "string", "pattern": pattern}}, "required": ["c"]}


def pattern_validator(pattern):
    return {"path_params": [{"name": "c", "type": {"type": "string", "pattern": pattern}}]}


class TestPatternsReadWithTheDescription:
    """A pattern the engine refuses raises where the description is read (at registration, in
    validate_value before any value is checked), with its reason, as an unknown key does."""

    REFUSED = [
        (r"^(?=.*[A-Z])(?=.*\d).{8,}$", "look-around is not supported"),
        (r"^(?!x)", "look-around is not supported"),
        (r"(?<=a)b", "look-around is not supported"),
        (r"(?<!a)b", "look-around is not supported"),
        (r"(a)\1", "back-references are not supported"),
        ("(", "missing ): ("),
        (r"\w*a\w{50000}!", "pattern too costly: its matcher cannot keep a bounded cost per character"),
        (r"\uD800", "hexadecimal literal is not a Unicode scalar value"),
    ]

    @pytest.mark.parametrize("pattern, reason", REFUSED)
    def test_validate_value_refuses_before_any_value(self, api, pattern, reason):
        for data in ({"c": "DE-123"}, {}, {"c": 5}):
            with pytest.raises(ValueError) as e:
                api.validate_value(data, pattern_description(pattern))
            assert str(e.value) == f"Invalid regex pattern: {pattern} ({reason})"

    @pytest.mark.parametrize("pattern, reason", REFUSED)
    def test_registration_refuses(self, api, pattern, reason):
        app = api.ApiApp()
        for validator in (pattern_validator(pattern), {"body": {"type": "string", "pattern": pattern}},
                          {"body": pattern_description(pattern)}):
            with pytest.raises(ValueError) as e:
                app.register_route("GET", "/p/{c}", lambda r: r, validator)
            assert str(e.value) == f"Invalid regex pattern: {pattern} ({reason})"

    def test_a_refused_pattern_nested_in_the_description(self, api):
        desc = {"properties": {"rows": {"type": "array", "items": {"anyOf": [
            {"type": "null"}, {"properties": {"c": {"type": "string", "pattern": "a(?=b)"}}}]}}}}
        with pytest.raises(ValueError, match=r"^Invalid regex pattern: a\(\?=b\) \(look-around is not supported\)$"):
            api.validate_value({}, desc)

    def test_a_description_not_kept_is_refused_too(self, api):
        class Desc(dict):  # not an exact dict: read afresh on every call
            pass

        with pytest.raises(ValueError, match="look-around"):
            api.validate_value({"c": "x"}, Desc(pattern_description("x(?=y)")))

    @pytest.mark.parametrize(
        "pattern, value, ok",
        [
            (r"^(?<cc>[A-Z]{2})-\d+$", "DE-123", True),
            (r"^(?<cc>[A-Z]{2})-\d+$", "de-123", False),
            (r"^(?P<cc>[A-Z]{2})-\d+$", "DE-123", True),
            (r"^(?<a>x)(?<b>y)$", "xy", True),
        ],
    )
    def test_named_groups_in_either_spelling(self, api, pattern, value, ok):
        if ok:
            assert api.validate_value({"c": value}, pattern_description(pattern)) == {"c": value}
        else:
            with pytest.raises(ValueError, match=f"^{failed(1)}$"):
                api.validate_value({"c": value}, pattern_description(pattern))
        api.ApiApp().register_route("GET", "/p/{c}", lambda r: r, pattern_validator(pattern))


class TestUuidVersions:
    NIL, MAX = "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"
    V7 = "0190a6b2-3c4d-7e5f-9a6b-7c8d9e0f1a2b"

    @pytest.mark.parametrize("text", [pytest.param(str(uuid.uuid1()), id="uuid1"), pytest.param(str(uuid.uuid4()), id="uuid4"),
                                      str(uuid.uuid3(uuid.NAMESPACE_DNS, "x")), str(uuid.uuid5(uuid.NAMESPACE_DNS, "x")),
                                      V7, NIL, MAX, MAX.upper()])
    def test_any_rfc_version_and_nil_and_max(self, api, text):
        assert api.validate_value({"id": text}, {"properties": {"id": {"type": "uuid"}}}) == {"id": text}

    @pytest.mark.parametrize("text", ["0190a6b2-3c4d-0e5f-9a6b-7c8d9e0f1a2b", "0190a6b2-3c4d-9e5f-9a6b-7c8d9e0f1a2b",
                                      "0190a6b2-3c4d-7e5f-ca6b-7c8d9e0f1a2b", "0190a6b23c4d7e5f9a6b7c8d9e0f1a2b",
                                      "00000000-0000-0000-0000-000000000001"])
    def test_other_texts_fail(self, api, text):
        with pytest.raises(ValueError, match=f"^{failed(1)}$"):
            api.validate_value({"id": text}, {"properties": {"id": {"type": "uuid"}}})


class TestNanAndBounds:
    @pytest.mark.parametrize(
        "prop, fails",
        [
            ({"type": "number", "minimum": 0, "maximum": 100}, 2),
            ({"type": "number", "minimum": 0}, 1),
            ({"type": "float", "maximum": 100}, 1),
            ({"type": "number"}, 0),
        ],
    )
    def test_nan_fails_each_bound(self, api, prop, fails):
        desc = {"properties": {"price": prop}}
        data = {"price": float("nan")}
        if not fails:
            out = api.validate_value(data, desc)
            assert math.isnan(out["price"])
            return
        with pytest.raises(ValueError, match=f"^{failed(fails)}$"):
            api.validate_value(data, desc)
