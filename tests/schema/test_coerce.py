# tests/schema/test_coerce.py: lax and strict coercion.
import math

import pytest

INT = {"type": "int64"}
LIST_INT = {"type": "list", "items": INT}
FAILED = "Coercion failed: value cannot be converted to target type"


def refused(what, kind):
    return f"Coercion failed: {what} is not a valid {kind}"


class TestLax:
    @pytest.mark.parametrize(
        "value, desc, expected",
        [
            ("123", INT, 123),
            (" 42 ", {"type": "integer"}, 42),
            ("\u2003+7\n", INT, 7),
            ("-9223372036854775808", INT, -(2**63)),
            (3.0, INT, 3),
            (-0.0, INT, 0),
            (2.0**63 - 1024, INT, 2**63 - 1024),
            (-(2.0**63), INT, -(2**63)),
            (True, INT, 1),
            (False, {"type": "float"}, 0.0),
            (2, {"type": "number"}, 2.0),
            (" 1e3 ", {"type": "number"}, 1000.0),
            ("-Infinity", {"type": "number"}, -math.inf),
            ("1e999", {"type": "number"}, math.inf),
            (0, {"type": "boolean"}, False),
            ("Yes", {"type": "boolean"}, True),
            (" T ", {"type": "boolean"}, True),
            ("off", {"type": "bool"}, False),
            (0.1, {"type": "string"}, "0.1"),
            (1e21, {"type": "string"}, "1" + "0" * 21),
            (-0.0, {"type": "string"}, "-0"),
            (float("-inf"), {"type": "string"}, "-inf"),
            (3.0, {"type": "string"}, "3"),
            (True, {"type": "string"}, "true"),
            (-5, {"type": "string"}, "-5"),
            (["1", "2", "3"], LIST_INT, [1, 2, 3]),
            ([1, "2", 3.0, True], LIST_INT, [1, 2, 3, 1]),
            ([[1, 2], ["3"], [], [4.0]], {"type": "list", "items": LIST_INT}, [[1, 2], [3], [], [4]]),
            ([None, "a", 1], {"type": "list", "items": {"type": "optional", "inner": {"type": "string"}}}, [None, "a", "1"]),
            ("5", {"type": "optional", "inner": INT}, 5),
        ],
    )
    def test_converted(self, schema, value, desc, expected):
        assert schema.coerce(value, desc) == expected
        assert type(schema.coerce(value, desc)) is type(expected)

    @pytest.mark.parametrize(
        "value, desc",
        [
            ([1, 2], LIST_INT),
            ("abc", {"type": "email"}),
            ("abc", {"type": "uuid"}),
            ("abc", {"type": "enum", "values": [1]}),
            ([5], {"type": "tuple", "items": [INT]}),
            ({"a": 1, "b": "1"}, {"type": "object", "fields": [{"name": "a", "type": INT}]}),
            ("1", {"type": "union", "variants": [INT]}),
            ("1", {"type": "decimal"}),
            (None, {"type": "optional", "inner": INT}),
            (None, {"type": "any"}),
            (float("nan"), {"type": "number"}),
            ("x", {"type": "string"}),
        ],
    )
    def test_unchanged_returns_the_same_object(self, schema, value, desc):
        assert schema.coerce(value, desc) is value

    @pytest.mark.parametrize(
        "value, desc",
        [
            ("4 2", INT),
            ("+", INT),
            ("9223372036854775808", INT),
            ("0x10", INT),
            (3.5, INT),
            (2.0**64, INT),
            (2.0**63, INT),
            (2.0**63 + 2048, INT),
            (-(2.0**63) - 4096, INT),
            (1e300, INT),
            (-1e300, INT),
            (float("-inf"), INT),
            (float("inf"), INT),
            (float("nan"), INT),
            ("1,5", {"type": "number"}),
            ("maybe", {"type": "boolean"}),
            ({"a": 1}, INT),
            ([1], {"type": "string"}),
            (b"1", INT),
            (None, LIST_INT),
            ("1", LIST_INT),
            (["1", "x"], LIST_INT),
        ],
    )
    def test_failed(self, schema, value, desc):
        with pytest.raises(ValueError) as info:
            schema.coerce(value, desc)
        assert str(info.value) == FAILED

    # A number becomes a bool only where it names one: 0 and 1, 0.0 and 1.0 (pydantic's lax
    # rule); any other number fails, also as a list item or a field's value. pydantic is the oracle.
    NUMBERS = [0, 1, 2, -1, 10, 2**62, -(2**63), 0.0, -0.0, 1.0, 0.1, 0.5, -1.0, 2.0, 0.9999999999999999,
               1.0000000000000002, 5e-324, 1e21, math.inf, -math.inf, math.nan, True, False]

    @pytest.mark.parametrize("value", NUMBERS, ids=repr)
    @pytest.mark.parametrize("wrap", ["top", "list", "field", "optional"])
    def test_number_to_bool_as_pydantic(self, schema, value, wrap):
        pydantic = pytest.importorskip("pydantic")
        try:
            want = pydantic.TypeAdapter(bool).validate_python(value)
        except pydantic.ValidationError:
            want = None
        desc = {"type": "boolean"}
        if wrap == "list":
            value, desc, want = [value], {"type": "list", "items": desc}, None if want is None else [want]
        elif wrap == "field":
            desc = {"type": "object", "fields": [{"name": "b", "type": desc}]}
            value, want = {"b": value}, None if want is None else {"b": want}
        elif wrap == "optional":
            desc = {"type": "optional", "inner": desc}
        if want is None:
            with pytest.raises(ValueError) as info:
                schema.coerce(value, desc)
            assert str(info.value) == FAILED
        else:
            got = schema.coerce(value, desc)
            assert got == want
            assert repr(got) == repr(want)

    # None and a text with nothing in it are no value of a scalar kind: no "null" text, no
    # False, and the message says which value and kind (also inside a list).
    @pytest.mark.parametrize(
        "value, desc, message",
        [
            (None, {"type": "string"}, refused("None", "string")),
            (None, INT, refused("None", "integer")),
            (None, {"type": "boolean"}, refused("None", "boolean")),
            (None, {"type": "number"}, refused("None", "float")),
            ("", INT, refused("an empty string", "integer")),
            (" \t", INT, refused("an empty string", "integer")),
            ("", {"type": "boolean"}, refused("an empty string", "boolean")),
            ("\u2003", {"type": "bool"}, refused("an empty string", "boolean")),
            ("", {"type": "number"}, refused("an empty string", "float")),
            (["1", None], LIST_INT, refused("None", "integer")),
            ([["1"], ["2", None]], {"type": "list", "items": LIST_INT}, refused("None", "integer")),
            (["yes", ""], {"type": "list", "items": {"type": "boolean"}}, refused("an empty string", "boolean")),
            (["a", None], {"type": "list", "items": {"type": "string"}}, refused("None", "string")),
        ],
    )
    def test_none_and_empty_text_are_refused(self, schema, value, desc, message):
        with pytest.raises(ValueError) as info:
            schema.coerce(value, desc)
        assert str(info.value) == message

    def test_optional_depth_bound(self, schema):
        def wrap(n):
            desc = INT
            for _ in range(n):
                desc = {"type": "optional", "inner": desc}
            return desc

        assert schema.coerce("7", wrap(64)) == 7
        with pytest.raises(ValueError, match=f"^{FAILED}$"):
            schema.coerce("7", wrap(65))
        assert schema.coerce(None, wrap(65)) is None

    def test_list_nesting_bound(self, schema):
        desc, value = INT, "1"
        for _ in range(65):
            desc, value = {"type": "list", "items": desc}, [value]
        with pytest.raises(ValueError, match=f"^{FAILED}$"):
            schema.coerce(value, desc)


class TestStrict:
    @pytest.mark.parametrize(
        "value, desc",
        [
            (1, {"type": "number"}),
            (1, {"type": "decimal"}),
            ("not an email", {"type": "email"}),
            (None, {"type": "optional", "inner": INT}),
            (None, {"type": "null"}),
            (5, {"type": "optional", "inner": {"type": "optional", "inner": INT}}),
            (b"x", {"type": "any"}),
            ([], {"type": "set", "items": INT}),
        ],
    )
    def test_fits(self, schema, value, desc):
        assert schema.coerce(value, desc, strict=True) is value

    @pytest.mark.parametrize(
        "value, desc",
        [
            ("123", INT),
            (1.0, INT),
            (True, INT),
            (1, {"type": "boolean"}),
            (None, {"type": "string"}),
            ("x", {"type": "enum", "values": ["x"]}),
            ("x", {"type": "union", "variants": [{"type": "string"}]}),
        ],
    )
    def test_refused(self, schema, value, desc):
        with pytest.raises(ValueError, match=f"^{FAILED}$"):
            schema.coerce(value, desc, True)


class TestStrictMembers:
    """Strict mode holds list items, tuple positions and dict values to the top level's test."""

    OBJ = {"type": "object", "fields": [{"name": "a", "type": INT}]}
    DICT_INT = {"type": "dict", "additional": INT}

    @pytest.mark.parametrize(
        "value, desc",
        [
            ([1, 2], LIST_INT),
            ([[1], []], {"type": "list", "items": LIST_INT}),
            ([1, None], {"type": "list", "items": {"type": "optional", "inner": INT}}),
            ([1, "x"], {"type": "tuple", "items": [INT, {"type": "string"}]}),
            ({"a": 1, "other": "x"}, OBJ),
            ({}, OBJ),
            ({"a": 1, "b": 2}, DICT_INT),
            ({"a": [1]}, {"type": "dict", "additional": LIST_INT}),
            (["not an email"], {"type": "list", "items": {"type": "email"}}),
        ],
    )
    def test_fits(self, schema, value, desc):
        assert schema.coerce(value, desc, strict=True) is value

    @pytest.mark.parametrize(
        "value, desc",
        [
            (["x"], LIST_INT),
            ([1, "2"], LIST_INT),
            ([[1], ["2"]], {"type": "list", "items": LIST_INT}),
            ([True], LIST_INT),
            ([None], LIST_INT),
            (["1"], {"type": "set", "items": INT}),
            ([1, 2], {"type": "tuple", "items": [INT, {"type": "string"}]}),
            ([1], {"type": "tuple", "items": [INT, INT]}),
            ({"a": "x"}, OBJ),
            ({"a": None}, OBJ),
            ({"a": 1, "b": "2"}, DICT_INT),
            ({"a": {"a": "1"}}, {"type": "dict", "additional": OBJ}),
        ],
    )
    def test_refused(self, schema, value, desc):
        with pytest.raises(ValueError, match=f"^{FAILED}$"):
            schema.coerce(value, desc, strict=True)

    def test_lax_mode_unchanged(self, schema):
        assert schema.coerce(["1"], LIST_INT) == [1]


class TestLaxMembers:
    """Lax mode converts an object's declared fields and "additional" values, tuple positions and
    set items by the rules it uses for list items; undeclared keys stay as they came."""

    OBJ = {"type": "object", "fields": [{"name": "id", "type": {"type": "integer"}},
                                        {"name": "tags", "type": LIST_INT, "required": False}]}

    @pytest.mark.parametrize(
        "value, desc, expected",
        [
            ({"id": "5"}, OBJ, {"id": 5}),
            ({"id": "5", "other": "7", "tags": ["1", 2.0]}, OBJ, {"id": 5, "other": "7", "tags": [1, 2]}),
            ([{"id": "5"}, {"id": 6}], {"type": "list", "items": OBJ}, [{"id": 5}, {"id": 6}]),
            ({"a": "1", "b": True}, {"type": "dict", "additional": INT}, {"a": 1, "b": 1}),
            ({"id": "5", "x": "2"}, {**OBJ, "additional": {"type": "float"}}, {"id": 5, "x": 2.0}),
            (["1", 2], {"type": "tuple", "items": [INT, {"type": "string"}]}, [1, "2"]),
            (["1", "2"], {"type": "set", "items": INT}, [1, 2]),
            ({"inner": {"id": "5"}}, {"type": "object", "fields": [{"name": "inner", "type": OBJ}]},
             {"inner": {"id": 5}}),
            ({"id": "5"}, {"type": "optional", "inner": OBJ}, {"id": 5}),
        ],
    )
    def test_converted(self, schema, value, desc, expected):
        out = schema.coerce(value, desc)
        assert out == expected
        assert [type(v) for v in (out.values() if isinstance(out, dict) else out)] == \
            [type(v) for v in (expected.values() if isinstance(expected, dict) else expected)]
        schema.coerce(out, desc, strict=True)  # what lax coercion returns, strict takes

    def test_positions_past_those_declared_stay(self, schema):
        assert schema.coerce(["1", 2, "extra"], {"type": "tuple", "items": [INT, {"type": "string"}]}) == [1, "2", "extra"]

    def test_the_readme_object_example(self, schema):
        desc = {"type": "object", "fields": [{"name": "id", "type": {"type": "integer"}}]}
        out = schema.coerce({"id": "5"}, desc)
        assert out == {"id": 5}
        schema.validate(out, desc)

    @pytest.mark.parametrize(
        "value, desc, message",
        [
            ({"id": "x"}, OBJ, FAILED),
            ({"id": None}, OBJ, refused("None", "integer")),
            ([{"id": "5"}, {"id": ""}], {"type": "list", "items": OBJ}, refused("an empty string", "integer")),
            ({"a": "x"}, {"type": "dict", "additional": INT}, FAILED),
            (["x"], {"type": "tuple", "items": [INT]}, FAILED),
            (["1", "x"], {"type": "set", "items": INT}, FAILED),
        ],
    )
    def test_a_member_that_cannot_be_converted_fails(self, schema, value, desc, message):
        with pytest.raises(ValueError) as info:
            schema.coerce(value, desc)
        assert str(info.value) == message

    @pytest.mark.parametrize(
        "value, desc",
        [
            ({"id": 5, "other": "7"}, OBJ),
            ({"x": "1"}, {"type": "object", "fields": []}),
            ([1, "x", "extra"], {"type": "tuple", "items": [INT, {"type": "string"}]}),
            ("not an object", OBJ),
        ],
    )
    def test_unchanged(self, schema, value, desc):
        assert schema.coerce(value, desc) is value


def test_check_order(schema):
    with pytest.raises(TypeError, match="^argument 'type_desc_dict'"):
        schema.coerce((1,), None, strict=1)
    with pytest.raises(TypeError, match="^argument 'strict'"):
        schema.coerce((1,), {"type": "nope"}, strict=1)
    with pytest.raises(TypeError, match="^Unsupported Python type for validation: tuple$"):
        schema.coerce((1,), {"type": "nope"})


def reference_int(text):
    """The integer rule as a plain reading: ASCII digits with an optional sign, within int64."""
    body = text.strip(" \t\n")
    digits = body[1:] if body[:1] in "+-" else body
    if not digits or any(c not in "0123456789" for c in digits):
        return None
    value = int(body)
    return value if -(2**63) <= value < 2**63 else None


@pytest.mark.parametrize(
    "text",
    [
        "0", "7", "42", "123", "1234", "12345", "1234567", "12345678", "123456789", "-500000", "+791000",
        "0000", "00001234", "0000000000000000000000012", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "12345678901234567890", "99999999999999999999",
        "1234x678", "123/", "12:4", "x1234", "1234 5", "12345678a", "/0000", "9:99", "+", "-", "",
        "+-1", "1e3", "１２", "１２３４", "12\x00", " 1234 ",
        "1234567890123456", "-1234567890123456789", "000000009223372036854775807",
        # a byte just outside the digits at every place of the first two eight-byte chunks
        *("1234567890123456"[:i] + bad + "1234567890123456"[i + 1:] for i in range(16) for bad in "/:"),
        # every length up to the longest that always fits and past it, signed or not, and a byte
        # just outside the digits at every place of each (texts are read in overlapping pieces)
        *(sign + "98765432109876543"[:n] for n in range(1, 18) for sign in ("", "-", "+")),
        *("98765432109876543"[:n][:i] + bad + "98765432109876543"[:n][i + 1:]
          for n in range(1, 18) for i in range(n) for bad in "/:"),
    ],
)
def test_integer_texts(schema, text):
    expected = reference_int(text)
    if expected is None:
        with pytest.raises(ValueError) as e:
            schema.coerce(text, INT)
        assert str(e.value) == (refused("an empty string", "integer") if not text.strip() else FAILED)
        with pytest.raises(ValueError):
            schema.coerce([text], LIST_INT)
    else:
        assert schema.coerce(text, INT) == expected
        assert schema.coerce([text], LIST_INT) == [expected]


@pytest.mark.parametrize("at", [0, 1, 7, 8, 9, 15, 29])
@pytest.mark.parametrize("odd", [7, True, 2.0, " 12 ", "0012", "-5", "x", "1.5", "", None])
def test_long_list_of_texts_with_one_odd_element(schema, odd, at):
    """A list of numeric texts with another element at some place: the same as coercing each
    element on its own, or a failure when one fails."""
    items = [str(i * 7919 - 500) for i in range(30)]
    items[at] = odd
    try:
        expected = [schema.coerce(item, INT) for item in items]
    except ValueError as single:
        with pytest.raises(ValueError) as whole:
            schema.coerce(items, LIST_INT)
        assert str(whole.value) == str(single)
        return
    result = schema.coerce(items, LIST_INT)
    assert result == expected and [type(x) for x in result] == [int] * 30
