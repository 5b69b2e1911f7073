# tests/schema/test_depth.py: structures too deep to walk, at every entry point.
#
# A container that holds itself and a very deep one end with RecursionError (never a crashed
# process); just inside each limit everything still works.
import pytest

ANY = {"type": "any"}
INT = {"type": "integer"}
DESCRIPTOR_TOO_DEEP = "Type descriptor is nested deeper than 256 levels"
VALUE_TOO_DEEP = "Value is nested deeper than 512 levels"
SETTINGS_TOO_DEEP = "Settings fields are nested deeper than 64 levels"
VERY_DEEP = 100_000


def nested_lists(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def nested_dicts(depth):
    value = 1
    for _ in range(depth):
        value = {"k": value}
    return value


def self_list():
    loop = []
    loop.append(loop)
    return loop


def self_dict():
    loop = {}
    loop["k"] = loop
    return loop


def nested_arrays(depth):
    desc = INT
    for _ in range(depth):
        desc = {"type": "array", "items": desc}
    return desc


def nested_objects(depth):
    desc = INT
    for i in range(depth):
        desc = {"type": "object", "fields": [{"name": f"n{i}", "type": desc}]}
    return desc


def self_optional():
    desc = {"type": "optional"}
    desc["inner"] = desc
    return desc


def self_object():
    desc = {"type": "object", "fields": []}
    desc["fields"].append({"name": "me", "type": desc})
    return desc


def self_union():
    desc = {"type": "union", "variants": []}
    desc["variants"].append(desc)
    return desc


def self_tuple():
    desc = {"type": "tuple", "items": []}
    desc["items"].append(desc)
    return desc


def self_additional():
    desc = {"type": "object"}
    desc["additional"] = desc
    return desc


VALUES = [
    pytest.param(self_list, id="self-list"),
    pytest.param(self_dict, id="self-dict"),
    pytest.param(lambda: nested_lists(VERY_DEEP), id="deep-lists"),
    pytest.param(lambda: nested_dicts(VERY_DEEP), id="deep-dicts"),
]

DESCRIPTORS = [
    pytest.param(self_optional, id="self-optional"),
    pytest.param(self_object, id="self-object"),
    pytest.param(self_union, id="self-union"),
    pytest.param(self_tuple, id="self-tuple"),
    pytest.param(self_additional, id="self-additional"),
    pytest.param(lambda: nested_arrays(VERY_DEEP), id="deep-arrays"),
]

# Each call takes the structure under test and gives it to one entry point.
VALUE_ENTRIES = [
    pytest.param(lambda s, v: s.validate(v, ANY), id="validate"),
    pytest.param(lambda s, v: s.coerce(v, ANY), id="coerce"),
    pytest.param(lambda s, v: s.validate(1, {"type": "enum", "values": [v]}), id="enum-value"),
    pytest.param(lambda s, v: s.to_json_schema({"type": "literal", "values": [v]}), id="literal-value"),
    pytest.param(
        lambda s, v: s.to_protobuf("M", {"type": "object", "fields": [{"name": "a", "type": ANY, "default": v}]}),
        id="field-default",
    ),
]

DESCRIPTOR_ENTRIES = [
    pytest.param(lambda s, d: s.validate(1, d), id="validate"),
    pytest.param(lambda s, d: s.coerce(1, d), id="coerce"),
    pytest.param(lambda s, d: s.to_json_schema(d), id="to_json_schema"),
    pytest.param(lambda s, d: s.to_protobuf("M", d), id="to_protobuf"),
]


class TestValues:
    @pytest.mark.parametrize("make", VALUES)
    @pytest.mark.parametrize("call", VALUE_ENTRIES)
    def test_refused(self, schema, call, make):
        with pytest.raises(RecursionError) as info:
            call(schema, make())
        assert str(info.value) == VALUE_TOO_DEEP

    def test_limit(self, schema):
        schema.validate(nested_lists(512), ANY)
        assert schema.coerce(nested_dicts(512), ANY) == nested_dicts(512)
        with pytest.raises(RecursionError):
            schema.validate(nested_lists(513), ANY)


class TestDescriptors:
    @pytest.mark.parametrize("make", DESCRIPTORS)
    @pytest.mark.parametrize("call", DESCRIPTOR_ENTRIES)
    def test_refused(self, schema, call, make):
        with pytest.raises(RecursionError) as info:
            call(schema, make())
        assert str(info.value) == DESCRIPTOR_TOO_DEEP

    def test_limit(self, schema, failure):
        desc = nested_arrays(255)
        assert schema.to_json_schema(desc).count('"items"') == 255
        assert schema.to_protobuf("M", nested_objects(255)).count("message ") == 255
        assert failure(nested_lists(255), desc) is None
        assert failure(nested_lists(254), desc) == "[0]: Expected array, got integer"
        with pytest.raises(RecursionError):
            schema.to_json_schema(nested_arrays(256))


class TestCoercionDepth:
    # Within both limits above, coercion stops on its own past 64 levels and fails.
    def test_nested_lists(self, schema):
        assert schema.coerce(nested_lists(64, "1"), nested_arrays(64)) == nested_lists(64)
        with pytest.raises(ValueError, match="^Coercion failed: value cannot be converted to target type$"):
            schema.coerce(nested_lists(65, "1"), nested_arrays(65))


class TestSettings:
    def nested(self, depth):
        fields = {"leaf": {"type": "str", "default": "x"}}
        for _ in range(depth):
            fields = {"n": {"type": "nested", "is_nested": True, "nested_fields": fields}}
        return fields

    def test_self_nested_fields(self, schema):
        fields = {}
        fields["me"] = {"type": "nested", "is_nested": True, "nested_fields": fields}
        with pytest.raises(RecursionError) as info:
            schema.load_settings(fields, {}, {})
        assert str(info.value) == SETTINGS_TOO_DEEP

    @pytest.mark.parametrize("depth, refused", [(63, False), (64, True), (VERY_DEEP, True)])
    def test_deep_nested_fields(self, schema, depth, refused):
        if refused:
            with pytest.raises(RecursionError, match=f"^{SETTINGS_TOO_DEEP}$"):
                schema.load_settings(self.nested(depth), {}, {})
        else:
            result = schema.load_settings(self.nested(depth), {}, {})
            for _ in range(depth):
                result = result["n"]
            assert result == {"leaf": "x"}

    @pytest.mark.parametrize("make", VALUES)
    def test_default_too_deep_names_the_field(self, schema, make):
        # A default that cannot be converted raises, naming the field.
        with pytest.raises(RecursionError) as info:
            schema.load_settings({"vkt_deep": {"type": "list", "default": make()}}, {}, {})
        assert str(info.value) == f"invalid default for field 'vkt_deep': {VALUE_TOO_DEEP}"

    def test_override_text_of_a_self_list(self, schema):
        # A list override is its JSON text: a list holding itself has none.
        with pytest.raises(RecursionError):
            schema.load_settings({"vkt_x": {"type": "str"}}, {}, {"vkt_x": self_list()})

    def test_override_text_of_a_deep_list(self, schema):
        # str() of the value is Python's own, and so is its recursion limit.
        with pytest.raises(RecursionError):
            schema.load_settings({"vkt_x": {"type": "str"}}, {}, {"vkt_x": nested_lists(VERY_DEEP)})
