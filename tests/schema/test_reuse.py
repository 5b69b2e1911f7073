# tests/schema/test_reuse.py: descriptions passed again and again, changed in place between calls,
# and many of them; values read in place must come out exactly as converted ones do.
import json
import sys

import pytest

INT = {"type": "int64"}


def number(text):
    """An int made at run time: a new object, never one shared with a constant."""
    return int(text)


def replace_type(d):
    d["type"] = "int64"


def raise_minimum(d):
    d["constraints"]["minimum"] = number("2000")


def add_min_length(d):
    d["constraints"]["min_length"] = 3


def drop_constraints(d):
    del d["constraints"]


def replace_enum_value(d):
    d["values"][1] = "c"


def append_enum_value(d):
    d["values"].append("z")


def append_field(d):
    d["fields"].append({"name": "b", "type": {"type": "int64"}})


def retype_field(d):
    d["fields"][0]["type"] = {"type": "string"}


def re_add_key(d):
    # Same keys and size afterwards, in another order, with another value.
    c = d["constraints"]
    del c["minimum"]
    c["minimum"] = 20


def change_shared(d):
    d["fields"][1]["type"]["type"] = "string"  # the dict both fields share


def replace_items(d):
    d["items"] = {"type": "string"}


def change_inner(d):
    d["inner"]["type"] = "string"


def drop_variant(d):
    d["variants"].pop()


def make_field_optional(d):
    d["fields"][0]["required"] = False


def set_unique(d):
    d["constraints"]["unique_items"] = True


def lower_deep_maximum(d):
    d["variants"][1]["items"]["constraints"]["maximum"] = 1  # three containers down a list


def replace_enum_value_with_equal(d):
    d["values"][0] = number("7")  # an equal value in a new object: still read again, still right


SHARED = {"type": "int64"}

# (description, value, change, passes before, passes after)
CHANGES = [
    ({"type": "string"}, "x", replace_type, True, False),
    ({"type": "int64", "constraints": {"minimum": number("1000")}}, 1500, raise_minimum, True, False),
    ({"type": "string", "constraints": {}}, "ab", add_min_length, True, False),
    ({"type": "string", "constraints": {"max_length": 1}}, "ab", drop_constraints, False, True),
    ({"type": "enum", "values": ["a", "b"]}, "b", replace_enum_value, True, False),
    ({"type": "enum", "values": ["a", "b"]}, "z", append_enum_value, False, True),
    ({"type": "object", "fields": [{"name": "a", "type": INT}]}, {"a": 1}, append_field, True, False),
    ({"type": "object", "fields": [{"name": "a", "type": {"type": "int64"}}]}, {"a": 1}, retype_field, True, False),
    ({"type": "int64", "constraints": {"minimum": 1, "maximum": 30}}, 5, re_add_key, True, False),
    (
        {"type": "object", "fields": [{"name": "a", "type": SHARED}, {"name": "b", "type": SHARED}]},
        {"a": 1, "b": 2},
        change_shared,
        True,
        False,
    ),
    ({"type": "list", "items": {"type": "int64"}}, [1], replace_items, True, False),
    ({"type": "optional", "inner": {"type": "int64"}}, 3, change_inner, True, False),
    ({"type": "union", "variants": [{"type": "string"}, {"type": "int64"}]}, 3, drop_variant, True, False),
    ({"type": "object", "fields": [{"name": "a", "type": {"type": "int64"}}]}, {}, make_field_optional, False, True),
    ({"type": "list", "items": {"type": "int64"}, "constraints": {}}, [1, 1], set_unique, True, False),
    (
        {"type": "union", "variants": [{"type": "string"}, {"type": "list", "items": {"type": "int64", "constraints": {"maximum": 5}}}]},
        [3],
        lower_deep_maximum,
        True,
        False,
    ),
    ({"type": "enum", "values": [7, 8]}, 7, replace_enum_value_with_equal, True, True),
]


def passes(schema, value, desc):
    try:
        schema.validate(value, desc)
    except schema.ValidationError:
        return False
    return True


@pytest.mark.parametrize("desc, value, change, before, after", CHANGES, ids=[c[2].__name__ for c in CHANGES])
def test_changed_description_is_read_again(schema, desc, value, change, before, after):
    # Called twice before the change: the second call may be served from what the first read.
    assert [passes(schema, value, desc) for _ in range(2)] == [before, before]
    change(desc)
    assert [passes(schema, value, desc) for _ in range(2)] == [after, after]


def test_reordered_fields_report_in_their_new_order(schema):
    # The same field dicts in another order: the failures follow the order a fresh read gives.
    desc = {"type": "object", "fields": [{"name": "a", "type": {"type": "int64"}}, {"name": "b", "type": {"type": "string"}}]}
    value = {"a": "x", "b": 1}
    messages = []
    for reverse in (False, False, True, False):
        if reverse:
            desc["fields"].reverse()
        with pytest.raises(schema.ValidationError) as e:
            schema.validate(value, desc)
        messages.append(str(e.value))
    fresh = json.loads(json.dumps(desc))
    with pytest.raises(schema.ValidationError) as e:
        schema.validate(value, fresh)
    assert messages[0] == messages[1] and messages[2] == messages[3] == str(e.value)
    assert messages[0].index("- a:") < messages[0].index("- b:") and messages[2].index("- b:") < messages[2].index("- a:")


def test_changed_description_in_coerce(schema):
    items = {"type": "int64"}
    desc = {"type": "list", "items": items}
    texts = ["1", "2"]
    assert schema.coerce(texts, desc) == [1, 2]
    items["type"] = "string"
    assert schema.coerce(texts, desc) is texts
    desc["items"] = {"type": "float"}
    assert schema.coerce(texts, desc) == [1.0, 2.0]


def unique_text(i):
    return "".join(["^", str(i), "$"])  # made at run time: only the test and its description hold it


def test_descriptions_go_with_their_dicts(schema):
    pattern = unique_text(7)
    base = sys.getrefcount(pattern)
    desc = {"type": "string", "constraints": {"pattern": pattern}}
    schema.validate("7", desc)
    del desc
    schema.validate("x", {"type": "string"})  # a later read drops what only the cache holds
    assert sys.getrefcount(pattern) == base


def test_many_descriptions_are_bounded_and_right(schema):
    patterns = [unique_text(i) for i in range(500)]
    descs = [{"type": "string", "constraints": {"pattern": p}} for p in patterns]
    bases = [sys.getrefcount(p) for p in patterns]
    for rounds in range(2):
        for i, desc in enumerate(descs):
            schema.validate(str(i), desc)
            assert not passes(schema, str(i + 1), desc)
    counts = [sys.getrefcount(p) for p in patterns]  # counted the same way as the bases
    held = sum(count > base for count, base in zip(counts, bases))
    assert held < 100


def deep_list(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


class Text(str):
    pass


class Number(int):
    pass


# Values the in-place reading does not take: they go the full way, with its results and errors.
@pytest.mark.parametrize(
    "value, desc, error",
    [
        (Text("a"), {"type": "string"}, None),
        (Number(3), {"type": "int64", "constraints": {"minimum": 5}}, "Value must be >= 5 (got 3)"),
        (2**63, {"type": "any"}, OverflowError),
        ("a\ud800", {"type": "any"}, UnicodeEncodeError),
        ({"k": (1,)}, {"type": "object", "fields": []}, TypeError),
        ({1: 2}, {"type": "any"}, TypeError),
        (deep_list(513), {"type": "any"}, RecursionError),
        (deep_list(512), {"type": "any"}, None),
        ([1, 1], {"type": "set", "items": INT}, "Set contains duplicate value at index 1"),
    ],
)
def test_values_read_in_full(schema, value, desc, error):
    if error is None:
        assert schema.validate(value, desc) is None
    elif isinstance(error, str):
        with pytest.raises(schema.ValidationError) as e:
            schema.validate(value, desc)
        assert str(e.value) == error
    else:
        with pytest.raises(error):
            schema.validate(value, desc)


def test_coerced_list_is_made_anew(schema):
    big = number("12345678901234")
    value = ["1", big, None, [2]]
    desc = {"type": "list", "items": {"type": "any"}}
    assert schema.coerce(value, desc) is value
    mixed = ["1", big]
    out = schema.coerce(mixed, {"type": "list", "items": INT})
    assert out == [1, big] and out[1] is not big


RECORD = {
    "type": "object",
    "fields": [{"name": "alpha", "type": {"type": "int64"}}, {"name": "beta", "type": {"type": "string"}}],
}


@pytest.mark.parametrize(
    "text, error",
    [
        ('{"alpha": 1, "beta": "x"}', None),
        ('{"beta": "x", "alpha": 1, "gamma": null}', None),
        ('{"beta": "x"}', "alpha: Field required"),
        ('{"alpha": "1", "beta": "x"}', "alpha: Expected integer, got string"),
    ],
)
def test_fields_found_whatever_the_key_objects(schema, text, error):
    # Keys from json are other str objects than the names in the description; keys written as
    # literals are the same ones. Both must find the same fields.
    for value in (json.loads(text), dict(json.loads(text).items())):
        literal = {{"alpha": "alpha", "beta": "beta", "gamma": "gamma"}[k]: v for k, v in value.items()}
        for candidate in (value, literal):
            if error is None:
                assert schema.validate(candidate, RECORD) is None
            else:
                with pytest.raises(schema.ValidationError) as e:
                    schema.validate(candidate, RECORD)
                assert str(e.value) == error


def test_reading_that_runs_code_which_validates(schema):
    # A description that runs user code while it is read is never kept; the code it runs may
    # itself validate with kept descriptions.
    inner = {"type": "string", "constraints": {"max_length": 1}}
    calls = []

    class Length:
        def __index__(self):
            calls.append(1)
            assert passes(schema, "a", inner) and not passes(schema, "ab", inner)
            return 2

    desc = {"type": "string", "constraints": {"min_length": Length()}}
    assert [passes(schema, v, desc) for v in ("ab", "a", "abc")] == [True, False, True]
    assert len(calls) == 3  # read on every call
