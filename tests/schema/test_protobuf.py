# tests/schema/test_protobuf.py: Protobuf message text and name conversions.
import pytest

STR = {"type": "string"}
INT = {"type": "integer"}


def fields(*specs):
    """fields(("name", desc), ("other", desc, {"required": False}), ...) -> an object descriptor."""
    out = []
    for name, desc, *options in specs:
        out.append({"name": name, "type": desc, **(options[0] if options else {})})
    return {"type": "object", "fields": out}


@pytest.mark.parametrize(
    "name, desc, text",
    [
        (
            "User",
            fields(("id", {"type": "int64"}), ("name", STR)),
            "message User {\n  int64 id = 1;\n  string name = 2;\n}",
        ),
        ("N", INT, "message N {\n  int64 value = 1;\n}"),
        (
            "Status",
            {"type": "enum", "values": ["active", "on_hold"]},
            "enum ValueEnum {\n  VALUE_UNSPECIFIED = 0;\n  ACTIVE = 1;\n  ON_HOLD = 2;\n}\n\n"
            "message Status {\n  ValueEnum value = 1;\n}",
        ),
        pytest.param(
            "M",
            fields(("tags", {"type": "array", "items": STR}, {"required": False})),
            "message M {\n  optional repeated string tags = 1;\n}",
            marks=pytest.mark.peer_refuses("protoc", "an optional list keeps both labels"),
        ),
        pytest.param(
            "M",
            fields(("grid", {"type": "array", "items": {"type": "set", "items": INT}})),
            "message M {\n  repeated repeated int64 grid = 1;\n}",
            marks=pytest.mark.peer_refuses("protoc", "a list of lists repeats the label"),
        ),
        (
            "Person",
            fields(("address", fields(("street", STR)))),
            "message Address {\n  string street = 1;\n}\n\nmessage Person {\n  Address address = 1;\n}",
        ),
        (
            "M",
            fields(("value", {"type": "union", "variants": [STR, INT]})),
            "message ValueUnion {\n  oneof value {\n    string option0 = 1;\n    int64 option1 = 2;\n  }\n}\n\n"
            "message M {\n  ValueUnion value = 1;\n}",
        ),
        (
            "M",
            fields(("point", {"type": "tuple", "items": [INT, INT]})),
            "message PointTuple {\n  int64 item0 = 1;\n  int64 item1 = 2;\n}\n\nmessage M {\n  PointTuple point = 1;\n}",
        ),
        (
            "M",
            fields(("maybe", {"type": "optional", "inner": {"type": "float"}}, {"required": False}), ("n", {"type": "null"})),
            "message M {\n  optional double maybe = 1;\n  google.protobuf.NullValue n = 2;\n}",
        ),
        (
            "M",
            fields(("a", {"type": "any"}), ("b", {"type": "bytes"}), ("c", {"type": "decimal"}), ("d", {"type": "uuid"}), ("e", {"type": "boolean"})),
            "message M {\n  google.protobuf.Any a = 1;\n  bytes b = 2;\n  string c = 3;\n  string d = 4;\n  bool e = 5;\n}",
        ),
    ],
)
def test_message_text(schema, name, desc, text):
    assert schema.to_protobuf(name, desc) == text


def test_tuple_element_definitions_go_in_front(schema):
    desc = {"type": "tuple", "items": [fields(("x", INT)), {"type": "enum", "values": [1]}]}
    assert schema.to_protobuf("T", desc) == (
        "enum Item1Enum {\n  ITEM1_UNSPECIFIED = 0;\n  VALUE_1 = 1;\n}\n\n"
        "message Item0 {\n  int64 x = 1;\n}\n\n"
        "message ValueTuple {\n  Item0 item0 = 1;\n  Item1Enum item1 = 2;\n}\n\n"
        "message T {\n  ValueTuple value = 1;\n}"
    )


# A name is reused only for the same definition; another definition of that name is numbered.
def test_same_name_other_definition_is_numbered(schema):
    desc = fields(("billing", fields(("address", fields(("street", STR))))), ("shipping", fields(("address", fields(("zip", STR))))))
    assert schema.to_protobuf("Order", desc) == (
        "message Address {\n  string street = 1;\n}\n\n"
        "message Billing {\n  Address address = 1;\n}\n\n"
        "message Address2 {\n  string zip = 1;\n}\n\n"
        "message Shipping {\n  Address2 address = 1;\n}\n\n"
        "message Order {\n  Billing billing = 1;\n  Shipping shipping = 2;\n}"
    )


def test_same_definition_is_written_once(schema):
    desc = fields(("billing", fields(("address", fields(("street", STR))))), ("home", fields(("address", fields(("street", STR))))))
    text = schema.to_protobuf("Order", desc)
    assert text.count("message Address ") == 1 and "Address2" not in text
    assert "message Home {\n  Address address = 1;\n}" in text


def test_unions_with_other_enums_get_their_own(schema):
    union_a = {"type": "union", "variants": [{"type": "enum", "values": ["x"]}]}
    union_b = {"type": "union", "variants": [{"type": "enum", "values": ["y", "z"]}]}
    text = schema.to_protobuf("M", fields(("a", union_a), ("b", union_b), ("c", union_a)))
    # Enum values are siblings of their enum in Protobuf: a name met before is numbered.
    assert text == (
        "enum Option0Enum {\n  OPTION0_UNSPECIFIED = 0;\n  X = 1;\n}\n\n"
        "message AUnion {\n  oneof value {\n    Option0Enum option0 = 1;\n  }\n}\n\n"
        "enum Option0Enum2 {\n  OPTION0_UNSPECIFIED_2 = 0;\n  Y = 1;\n  Z = 2;\n}\n\n"
        "message BUnion {\n  oneof value {\n    Option0Enum2 option0 = 1;\n  }\n}\n\n"
        "message CUnion {\n  oneof value {\n    Option0Enum option0 = 1;\n  }\n}\n\n"
        "message M {\n  AUnion a = 1;\n  BUnion b = 2;\n  CUnion c = 3;\n}"
    )


def test_top_level_name_is_reserved(schema):
    text = schema.to_protobuf("Inner", fields(("inner", fields(("a", INT)))))
    assert text == "message Inner2 {\n  int64 a = 1;\n}\n\nmessage Inner {\n  Inner2 inner = 1;\n}"


# Value names are Protobuf identifiers: any other character becomes "_", a leading digit gets
# one in front, and a repeated name is numbered.
@pytest.mark.parametrize(
    "values, names",
    [
        ([True, 7, -3, 1.5, None], ["TRUE", "VALUE_7", "VALUE__3", "UNKNOWN", "UNKNOWN_2"]),
        (["In Progress", "userName", "ABC", "ärger", "aÄ"], ["IN__PROGRESS", "USER_NAME", "A_B_C", "_RGER", "A__"]),
        (["on_hold", "on hold", "on-hold", "1st", "", "true", True], ["ON_HOLD", "ON_HOLD_2", "ON_HOLD_3", "_1ST", "_", "TRUE", "TRUE_2"]),
        (["x", "x_2", "x", "X"], ["X", "X_2", "X_3", "X_4"]),
    ],
)
def test_enum_value_names(schema, values, names):
    text = schema.to_protobuf("M", fields(("my_field", {"type": "literal", "values": values})))
    lines = text.splitlines()
    assert lines[0] == "enum MyFieldEnum {"
    assert lines[1] == "  MY_FIELD_UNSPECIFIED = 0;"
    assert lines[2 : 2 + len(names)] == [f"  {n} = {i};" for i, n in enumerate(names, 1)]


@pytest.mark.parametrize(
    "field, line",
    [
        ("user_profile", "UserProfile user_profile = 1;"),
        ("user-profile", 'UserProfile user_profile = 1 [json_name = "user-profile"];'),
        ("user profile", 'UserProfile user_profile = 1 [json_name = "user profile"];'),
        ("max_ID", "MaxID max_ID = 1;"),
        ("__x__", "X __x__ = 1;"),
        ("ßtraße", 'SStra_e _tra_e = 1 [json_name = "ßtraße"];'),
    ],
)
def test_pascal_case(schema, field, line):
    assert f"\n  {line}\n" in schema.to_protobuf("M", fields((field, fields(("a", INT)))))


# Field and message names are written as identifiers (protoc checks every text these tests
# make); a field whose name changed keeps it as its JSON name.
class TestNamesAsIdentifiers:
    @pytest.mark.parametrize(
        "names, lines",
        [
            (["first-name", "$ref", "@type"], [
                'string first_name = 1 [json_name = "first-name"];',
                'string _ref = 2 [json_name = "$ref"];',
                'string _type = 3 [json_name = "@type"];',
            ]),
            (["1st", "", "a.b c", "é"], [
                'string _1st = 1 [json_name = "1st"];',
                'string _ = 2 [json_name = ""];',
                'string a_b_c = 3 [json_name = "a.b c"];',
                'string __2 = 4 [json_name = "é"];',
            ]),
            # protoc takes names that differ only in ASCII case or underscores for one.
            (["first_name", "firstName", "FIRST_NAME", "first-name"], [
                "string first_name = 1;",
                'string firstName_2 = 2 [json_name = "firstName"];',
                'string FIRST_NAME_3 = 3 [json_name = "FIRST_NAME"];',
                'string first_name_4 = 4 [json_name = "first-name"];',
            ]),
            (["x", "x_2", "x-2"], ["string x = 1;", "string x_2 = 2;", 'string x_2_2 = 3 [json_name = "x-2"];']),
            (['say "hi"\\\n', "[ext]"], [
                'string say__hi___ = 1 [json_name = "say \\"hi\\"\\\\\\012"];',
                "string _ext_ = 2;",
            ]),
        ],
    )
    def test_field_names(self, schema, names, lines):
        text = schema.to_protobuf("M", fields(*((name, STR) for name in names)))
        assert text == "message M {\n" + "".join(f"  {line}\n" for line in lines) + "}"

    @pytest.mark.parametrize(
        "name, header",
        [("my-message", "message my_message {"), ("2fa", "message _2fa {"), ("Ok", "message Ok {")],
    )
    def test_message_name(self, schema, name, header):
        assert schema.to_protobuf(name, INT) == f"{header}\n  int64 value = 1;\n}}"

    def test_nested_type_names(self, schema):
        desc = fields(("$ref", fields(("a", INT))), ("@type", {"type": "enum", "values": ["x"]}),
                      ("1-2", {"type": "union", "variants": [STR]}))
        assert schema.to_protobuf("M", desc) == (
            "message _ref {\n  int64 a = 1;\n}\n\n"
            "enum _typeEnum {\n  _TYPE_UNSPECIFIED = 0;\n  X = 1;\n}\n\n"
            "message _12Union {\n  oneof value {\n    string option0 = 1;\n  }\n}\n\n"
            "message M {\n"
            '  _ref _ref = 1 [json_name = "$ref"];\n'
            '  _typeEnum _type = 2 [json_name = "@type"];\n'
            '  _12Union _1_2 = 3 [json_name = "1-2"];\n'
            "}"
        )


def test_argument_order(schema):
    with pytest.raises(TypeError, match="^argument 'name': 'bytes' object cannot be converted to 'PyString'$"):
        schema.to_protobuf(b"M", [])
    with pytest.raises(UnicodeEncodeError):
        schema.to_protobuf("\udc80", INT)
