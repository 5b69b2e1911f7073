# tests/schema/test_settings.py: load_settings: secrets, dotenv, environment and overrides.
import dataclasses
import datetime
import decimal
import enum
import fractions
import os
import pathlib
import uuid

import pytest

PORT = {"port": {"type": "int", "default": 8000}}


@pytest.fixture
def load(schema):
    def run(fields, config=None, overrides=None):
        return schema.load_settings(fields, config or {}, overrides or {})

    return run


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.upper().startswith(("PORT", "APP_", "DB__", "VKT")):
            monkeypatch.delenv(name)
    return monkeypatch


def value_error(call):
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


class TestSources:
    def test_default_then_environment(self, load, clean_env):
        assert load(PORT) == {"port": 8000}
        clean_env.setenv("PORT", "9000")
        assert load(PORT) == {"port": 9000}

    def test_precedence(self, load, clean_env, tmp_path):
        secrets = tmp_path / "secrets"
        secrets.mkdir()
        for name in ("VKT_A", "VKT_B", "VKT_C", "VKT_D"):
            (secrets / name).write_text("secret\n")
        env_file = tmp_path / ".env"
        env_file.write_text("VKT_B=dotenv\nVKT_C=dotenv\nVKT_D=dotenv\n")
        clean_env.setenv("VKT_C", "environ")
        clean_env.setenv("VKT_D", "environ")
        fields = {n: {"type": "str"} for n in ("a", "b", "c", "d")}
        config = {"env_prefix": "VKT_", "env_file": str(env_file), "secrets_dir": str(secrets)}
        assert load(fields, config, {"d": "override"}) == {"a": "secret", "b": "dotenv", "c": "environ", "d": "override"}

    def test_case_insensitive_keys_keep_source_precedence(self, load, clean_env, tmp_path):
        env_file = tmp_path / ".env"
        env_file.write_text("app_port=1\n")
        clean_env.setenv("APP_PORT", "2")
        assert load(PORT, {"env_prefix": "APP_", "env_file": str(env_file)}) == {"port": 2}

    # Keys that differ only in case: the higher source wins whichever spelling each uses.
    @pytest.mark.parametrize(
        "low, high",
        [
            ("secrets", "dotenv"),
            ("secrets", "environ"),
            ("secrets", "override"),
            ("dotenv", "environ"),
            ("dotenv", "override"),
            ("environ", "override"),
        ],
    )
    @pytest.mark.parametrize("low_key, high_key", [("vkt_port", "VKT_PORT"), ("VKT_PORT", "Vkt_Port")])
    def test_folded_keys_keep_source_precedence(self, load, clean_env, tmp_path, low, high, low_key, high_key):
        secrets = tmp_path / "secrets"
        secrets.mkdir()
        env_file = tmp_path / ".env"
        env_file.write_text("")
        overrides = {}

        def put(source, key, value):
            if source == "secrets":
                (secrets / key).write_text(value)
            elif source == "dotenv":
                env_file.write_text(f"{key}={value}\n")
            elif source == "environ":
                clean_env.setenv(key, value)
            else:
                overrides[key] = value

        put(low, low_key, "1")
        put(high, high_key, "2")
        config = {"env_file": str(env_file), "secrets_dir": str(secrets)}
        assert load({"vkt_port": {"type": "int"}}, config, overrides) == {"vkt_port": 2}

    def test_many_fields_and_variables(self, load, clean_env):
        for i in range(300):
            clean_env.setenv(f"vkt_var_{i}", str(i))
        fields = {f"VKT_VAR_{i}": {"type": "int"} for i in range(0, 300, 7)}
        assert load(fields) == {f"VKT_VAR_{i}": i for i in range(0, 300, 7)}

    @pytest.mark.parametrize("name", ["APP_PORT", "app_port", "App_Port"])
    def test_case_insensitive_by_default(self, load, clean_env, name):
        clean_env.setenv(name, "81")
        assert load(PORT, {"env_prefix": "APP_"}) == {"port": 81}

    def test_case_sensitive(self, load, clean_env):
        clean_env.setenv("APP_PORT", "81")
        assert load(PORT, {"env_prefix": "APP_", "case_sensitive": True}) == {"port": 8000}
        clean_env.setenv("APP_port", "82")
        assert load(PORT, {"env_prefix": "APP_", "case_sensitive": True}) == {"port": 82}

    def test_unicode_upper_case_matching(self, load, clean_env):
        clean_env.setenv("VKT_STRASSE", "x")
        assert load({"straße": {"type": "str"}}, {"env_prefix": "vkt_"}) == {"straße": "x"}

    def test_environment_is_not_modified(self, load, clean_env, tmp_path):
        env_file = tmp_path / ".env"
        env_file.write_text("VKT_ONLY_IN_FILE=1\n")
        load({"vkt_only_in_file": {"type": "int"}}, {"env_file": str(env_file)})
        assert "VKT_ONLY_IN_FILE" not in os.environ


class TestFields:
    def test_text_for_json_like_types_is_unchanged(self, load, clean_env):
        clean_env.setenv("VKT_J", '{"a": [1]}')
        fields = {"vkt_j": {"type": "json"}, "vkt_l": {"type": "list", "default": [None, 1.5]}}
        assert load(fields) == {"vkt_j": '{"a": [1]}', "vkt_l": [None, 1.5]}

    def test_defaults_are_not_coerced(self, load, clean_env):
        fields = {"vkt_a": {"type": "str", "default": 5}, "vkt_b": {"type": "int", "default": {"k": (1, 2)}}}
        assert load(fields) == {"vkt_a": 5, "vkt_b": {"k": [1, 2]}}

    # A default comes back as given: a tuple or set as a list (never its str() text), an integer
    # with every digit (never a float).
    @pytest.mark.parametrize(
        "default, expected",
        [
            ((1, 2), [1, 2]),
            ((), []),
            ({3}, [3]),
            (frozenset({"a"}), ["a"]),
            (2**70, 2**70),
            (-(2**70) - 1, -(2**70) - 1),
            (2**63, 2**63),
            ([2**64 + 1, (True, None)], [2**64 + 1, [True, None]]),
            ({"k": (1, {"n": 10**30})}, {"k": [1, {"n": 10**30}]}),
        ],
    )
    def test_default_values_are_exact(self, load, clean_env, default, expected):
        result = load({"vkt_a": {"type": "json", "default": default}})["vkt_a"]
        assert result == expected and type(result) is type(expected)
        assert repr(result) == repr(expected)  # ints stay ints, at every level

    def test_field_name_with_nul(self, load, clean_env):
        assert load({"a\0b": {"type": "str", "default": "x"}}) == {"a\0b": "x"}

    def test_missing_and_none_default(self, load, clean_env):
        assert value_error(lambda: load({"vkt_x": {"type": "int", "default": None}})) == "missing required field: vkt_x"

    def test_unconvertible_default_names_the_field(self, load, clean_env):
        # The conversion's own error, naming the field: not "missing required field".
        with pytest.raises(TypeError) as info:
            load({"vkt_x": {"type": "dict", "default": {"a": {1: "a"}}}})
        assert str(info.value) == "invalid default for field 'vkt_x': 'int' object cannot be converted to 'PyString'"

        class BadIndex:
            def __index__(self):
                raise ValueError("no index")

        with pytest.raises(ValueError) as info:
            load({"vkt_x": {"type": "str", "default": [BadIndex()]}})
        assert str(info.value) == "invalid default for field 'vkt_x': no index"

        with pytest.raises(UnicodeEncodeError) as info:
            load({"vkt_x": {"type": "str", "default": "a\udcffb"}})
        assert str(info.value).endswith("surrogates not allowed (invalid default for field 'vkt_x')")

    def test_coercion_error_names_the_field(self, load, clean_env):
        clean_env.setenv("PORT", "abc")
        assert value_error(lambda: load(PORT)) == (
            "coercion error for field 'port': cannot parse 'abc' as int: invalid digit found in string"
        )

    def test_nested(self, load, clean_env):
        fields = {"db": {"type": "nested", "is_nested": True, "nested_fields": {"host": {"type": "str"}, "port": PORT["port"]}}}
        clean_env.setenv("APP_DB__HOST", "h1")
        assert load(fields, {"env_prefix": "APP_"}) == {"db": {"host": "h1", "port": 8000}}

    def test_nested_with_delimiter(self, load, clean_env):
        fields = {"db": {"type": "nested", "is_nested": True, "nested_fields": {"port": {"type": "int"}}}}
        clean_env.setenv("APP_DB.PORT", "5")
        assert load(fields, {"env_prefix": "APP_", "env_nested_delimiter": "."}) == {"db": {"port": 5}}

    def test_nested_missing_names_the_sub_field(self, load, clean_env):
        fields = {"db": {"type": "nested", "is_nested": True, "default": {}, "nested_fields": {"host": {"type": "str"}}}}
        assert value_error(lambda: load(fields)) == "missing required field: host"

    def test_nested_without_sub_fields_reads_its_own_key(self, load, clean_env):
        clean_env.setenv("VKT_N", "7")
        assert load({"vkt_n": {"type": "int", "is_nested": True}}) == {"vkt_n": "7"}

    def test_is_nested_must_be_true(self, load, clean_env):
        clean_env.setenv("DB__HOST", "h")
        clean_env.setenv("DB", "plain")
        fields = {"db": {"type": "str", "is_nested": 1, "nested_fields": "ignored"}}
        assert load(fields) == {"db": "plain"}

    def test_first_failing_field_wins(self, load, clean_env):
        clean_env.setenv("VKT_B", "x")
        fields = {"vkt_a": {"type": "int"}, "vkt_b": {"type": "int"}}
        assert value_error(lambda: load(fields)) == "missing required field: vkt_a"


class Level(enum.Enum):
    INFO = "info"
    DEBUG = 10


@dataclasses.dataclass
class Point:
    x: int
    y: Level


class TestValuesByTheJsonRule:
    """Defaults and overrides are converted by the JSON rule: never a str() text or a float they are not."""

    CASES = [
        (Level.INFO, "info", "info"),
        (Level.DEBUG, 10, "10"),
        (decimal.Decimal("12345678901234567890.5"), "12345678901234567890.5", "12345678901234567890.5"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05", "2024-01-02T03:04:05"),
        (datetime.date(2024, 1, 2), "2024-01-02", "2024-01-02"),
        (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000001"),
        (Point(1, Level.INFO), {"x": 1, "y": "info"}, '{"x":1,"y":"info"}'),
        ([Level.DEBUG, decimal.Decimal("0.1")], [10, "0.1"], '[10,"0.1"]'),
        # A path (an os.PathLike) is its path text, as a setting holds one.
        (pathlib.PurePosixPath("/etc/app.toml"), "/etc/app.toml", "/etc/app.toml"),
    ]

    @pytest.mark.parametrize("value, default, override", CASES)
    def test_default(self, load, clean_env, value, default, override):
        assert load({"vkt_x": {"type": "str", "default": value}}) == {"vkt_x": default}

    @pytest.mark.parametrize("value, default, override", CASES)
    def test_override(self, load, clean_env, value, default, override):
        assert load({"vkt_x": {"type": "str"}}, {}, {"vkt_x": value}) == {"vkt_x": override}

    @pytest.mark.parametrize(
        "value, type_name",
        [(1 + 2j, "complex"), (b"x", "bytes"), (fractions.Fraction(1, 3), "Fraction"), (object(), "object")],
    )
    def test_refused_values_name_the_field(self, load, clean_env, value, type_name):
        with pytest.raises(TypeError) as info:
            load({"vkt_x": {"type": "str", "default": value}})
        assert str(info.value) == f"invalid default for field 'vkt_x': Object of type {type_name} is not JSON serializable"
        with pytest.raises(TypeError) as info:
            load({"vkt_x": {"type": "str"}}, {}, {"vkt_x": [value]})
        assert str(info.value) == f"invalid override for field 'vkt_x': Object of type {type_name} is not JSON serializable"
        with pytest.raises(TypeError) as info:
            load({"vkt_x": {"type": "str"}}, {}, {"vkt_x": value})
        assert str(info.value) == f"invalid override for field 'vkt_x': Object of type {type_name} is not JSON serializable"

    def test_floats_stay_floats(self, load, clean_env):
        fields = {"vkt_a": {"type": "float", "default": float("inf")}, "vkt_b": {"type": "float", "default": 0.1}}
        assert load(fields) == {"vkt_a": float("inf"), "vkt_b": 0.1}
        assert load({"vkt_a": {"type": "float"}}, {}, {"vkt_a": float("-inf")}) == {"vkt_a": -float("inf")}


class TestOverrides:
    @pytest.mark.parametrize(
        "value, field_type, expected",
        [
            ("7000", "int", 7000),
            (True, "bool", True),
            (2.0, "str", "2"),
            (1e20, "str", "1" + "0" * 20),
            (float("-inf"), "float", -float("inf")),
            # A list, tuple, set or dict is its JSON text; an integer keeps every digit.
            ([1, "a"], "str", '[1,"a"]'),
            ((1, 2), "list", "[1,2]"),
            ({"k": [None, True]}, "dict", '{"k":[null,true]}'),
            ({7}, "json", "[7]"),
            (2**70 + 1, "str", "1180591620717411303425"),
            (-(2**64), "str", "-18446744073709551616"),
        ],
    )
    def test_value_texts(self, load, clean_env, value, field_type, expected):
        clean_env.setenv("PORT", "1")
        assert load({"port": {"type": field_type}}, {}, {"port": value}) == {"port": expected}

    def test_none_overrides_nothing(self, load, clean_env):
        assert load(PORT, {}, {"port": None}) == {"port": 8000}
        clean_env.setenv("PORT", "1")
        assert load(PORT, {}, {"port": None}) == {"port": 1}
        assert value_error(lambda: load({"port": {"type": "str"}}, {"env_prefix": "VKT_"}, {"port": None})) == (
            "missing required field: port"
        )

    def test_big_integer_for_int_field_is_refused(self, load, clean_env):
        assert value_error(lambda: load(PORT, {}, {"port": 2**70})) == (
            "coercion error for field 'port': cannot parse '1180591620717411303424' as int: "
            "number too large to fit in target type"
        )

    def test_float_for_int_field(self, load, clean_env):
        assert value_error(lambda: load(PORT, {}, {"port": 1.5})) == (
            "coercion error for field 'port': cannot parse '1.5' as int: invalid digit found in string"
        )

    def test_key_is_prefixed_and_folded(self, load, clean_env):
        assert load(PORT, {"env_prefix": "app_"}, {"port": "5"}) == {"port": 5}
        assert load(PORT, {"env_prefix": "app_", "case_sensitive": True}, {"PORT": "5"}) == {"port": 8000}


class TestConfigAndArguments:
    def test_wrong_config_types_are_ignored(self, load, clean_env):
        clean_env.setenv("PORT", "5")
        config = {"env_prefix": None, "case_sensitive": 1, "env_file": None, "secrets_dir": b"/nope"}
        assert load({"PORT": {"type": "int"}, "port": PORT["port"]}, config) == {"PORT": 5, "port": 5}

    @pytest.mark.parametrize("wrap", [str, pathlib.Path, os.fsencode, lambda p: type("P", (), {"__fspath__": lambda self: str(p)})()])
    def test_paths_take_any_path_like(self, load, clean_env, tmp_path, wrap):
        (tmp_path / ".env").write_text("VKT_A=dotenv\n")
        (tmp_path / "secrets").mkdir()
        (tmp_path / "secrets" / "vkt_b").write_text("secret")
        fields = {"vkt_a": {"type": "str"}, "vkt_b": {"type": "str"}}
        config = {"env_file": wrap(tmp_path / ".env"), "secrets_dir": wrap(tmp_path / "secrets")}
        assert load(fields, config) == {"vkt_a": "dotenv", "vkt_b": "secret"}

    @pytest.mark.parametrize("key", ["env_file", "secrets_dir"])
    @pytest.mark.parametrize("value, type_name", [(3, "int"), (["a"], "list"), (True, "bool")])
    def test_paths_of_other_types_are_refused(self, load, clean_env, key, value, type_name):
        with pytest.raises(TypeError) as info:
            load(PORT, {key: value})
        assert str(info.value) == f"{key} must be a str, bytes or os.PathLike object, not {type_name}"

    @pytest.mark.parametrize(
        "fields, error, message",
        [
            ({"x": {}}, KeyError, "Missing 'type' for field 'x'"),
            ({"x": {"type": "String"}}, ValueError, "Unsupported field type: 'String'"),
            ({"x": "int"}, TypeError, "'str' object cannot be converted to 'PyDict'"),
            ({1: {"type": "int"}}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"x": {"type": 1}}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"x": {"type": "nested", "is_nested": True, "nested_fields": []}}, TypeError, "'list' object cannot be converted to 'PyDict'"),
        ],
    )
    def test_field_errors(self, load, clean_env, fields, error, message):
        with pytest.raises(error) as info:
            load(fields)
        assert info.value.args == (message,)

    def test_override_key_must_be_text(self, load, clean_env):
        with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
            load(PORT, {}, {1: "x"})

    def test_dict_changed_by_a_default(self, load, clean_env):
        fields = {}

        class Sneaky:
            def __index__(self):
                fields["late"] = {"type": "int"}
                return 1

        fields["x"] = {"type": "int", "default": Sneaky()}
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            load(fields)


class TestSecretsDirectory:
    def test_files(self, load, clean_env, tmp_path):
        (tmp_path / "APP_PASSWORD").write_text("  s3cret\n")
        (tmp_path / ".hidden").write_text("x")
        (tmp_path / "sub").mkdir()
        fields = {"password": {"type": "str"}, "hidden": {"type": "str", "default": "-"}, "sub": {"type": "str", "default": "-"}}
        config = {"env_prefix": "app_", "secrets_dir": str(tmp_path)}
        assert load(fields, config) == {"password": "s3cret", "hidden": "-", "sub": "-"}

    def test_missing_directory_is_ignored(self, load, clean_env, tmp_path):
        assert load(PORT, {"secrets_dir": str(tmp_path / "nope")}) == {"port": 8000}

    def test_regular_file_instead_of_directory(self, load, clean_env, tmp_path):
        path = tmp_path / "file"
        path.write_text("x")
        assert value_error(lambda: load(PORT, {"secrets_dir": str(path)})) == (
            f'secrets error ("{path}"): Not a directory (os error 20)'
        )

    def test_link_inside_the_directory_is_followed(self, load, clean_env, tmp_path):
        (tmp_path / "..data").mkdir()
        (tmp_path / "..data" / "vkt_key").write_text("inside")
        (tmp_path / "vkt_key").symlink_to(tmp_path / "..data" / "vkt_key")
        assert load({"vkt_key": {"type": "str"}}, {"secrets_dir": str(tmp_path)}) == {"vkt_key": "inside"}

    def test_link_leaving_the_directory_is_refused(self, load, clean_env, tmp_path):
        secrets = tmp_path / "secrets"
        secrets.mkdir()
        (tmp_path / "elsewhere").write_text("private")
        (secrets / "vkt_key").symlink_to(tmp_path / "elsewhere")
        assert value_error(lambda: load({"vkt_key": {"type": "str"}}, {"secrets_dir": str(secrets)})) == (
            f'secrets error ("{secrets}/vkt_key"): symbolic link leads outside the secrets directory'
        )

    def test_dangling_link_and_bad_contents(self, load, clean_env, tmp_path):
        (tmp_path / "dangling").symlink_to(tmp_path / "missing")
        assert value_error(lambda: load(PORT, {"secrets_dir": str(tmp_path)})) == (
            f'secrets error ("{tmp_path}/dangling"): No such file or directory (os error 2)'
        )
        (tmp_path / "dangling").unlink()
        (tmp_path / "binary").write_bytes(b"\xff\xfe")
        assert value_error(lambda: load(PORT, {"secrets_dir": str(tmp_path)})) == (
            f'secrets error ("{tmp_path}/binary"): stream did not contain valid UTF-8'
        )

    def test_fifo_does_not_block(self, load, clean_env, tmp_path):
        os.mkfifo(tmp_path / "pipe")
        assert value_error(lambda: load(PORT, {"secrets_dir": str(tmp_path)})) == (
            f'secrets error ("{tmp_path}/pipe"): not a regular file'
        )

    # A secret's value never shows in an error text; the same text from the environment does.
    @pytest.mark.parametrize(
        "field_type, reason",
        [
            ("int", "cannot parse '{}' as int: invalid digit found in string"),
            ("float", "cannot parse '{}' as float: invalid float literal"),
            ("bool", "cannot parse '{}' as bool"),
        ],
    )
    def test_secret_values_are_not_echoed(self, load, clean_env, tmp_path, field_type, reason):
        (tmp_path / "vkt_password").write_text("hunter2\n")
        fields = {"vkt_password": {"type": field_type}}
        assert value_error(lambda: load(fields, {"secrets_dir": str(tmp_path)})) == (
            "coercion error for field 'vkt_password': " + reason.format("[REDACTED]")
        )
        clean_env.setenv("VKT_PASSWORD", "hunter3")
        assert value_error(lambda: load(fields, {"secrets_dir": str(tmp_path)})) == (
            "coercion error for field 'vkt_password': " + reason.format("hunter3")
        )

    @pytest.mark.parametrize("key, source", [("secrets_dir", "secrets"), ("env_file", "dotenv")])
    def test_nul_in_path_is_refused(self, load, clean_env, tmp_path, key, source):
        # Truncated at the NUL, the path would name another file that exists.
        (tmp_path / "real").mkdir()
        assert value_error(lambda: load(PORT, {key: f"{tmp_path}/real\0.x"})) == (
            f'{source} error ("{tmp_path}/real\\0.x"): path contains a NUL byte'
        )

    def test_path_is_quoted_with_escapes(self, load, clean_env, tmp_path):
        path = tmp_path / 'a"b\tc'
        path.write_text("x")
        assert value_error(lambda: load(PORT, {"secrets_dir": str(path)})) == (
            f'secrets error ("{tmp_path}/a\\"b\\tc"): Not a directory (os error 20)'
        )
