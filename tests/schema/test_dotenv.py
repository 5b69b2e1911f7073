# tests/schema/test_dotenv.py: the dotenv syntax as load_settings reads it.
import pytest


@pytest.fixture
def read_env(schema, tmp_path, monkeypatch):
    """read_env(text, *names) -> {name: value} read from a dotenv file holding text."""
    monkeypatch.setenv("VKTHOME", "/home/ann")
    monkeypatch.setenv("VKTHOME_DIR", "/srv")
    monkeypatch.delenv("VKTUNSET", raising=False)

    def run(text, *names):
        path = tmp_path / ".env"
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        fields = {n: {"type": "str", "default": "<absent>"} for n in names}
        return schema.load_settings(fields, {"env_file": str(path), "case_sensitive": True}, {})

    return run


def dotenv_error(read_env, tmp_path, text):
    with pytest.raises(ValueError) as info:
        read_env(text, "A")
    prefix = f'dotenv error ("{tmp_path}/.env"): '
    assert str(info.value).startswith(prefix)
    return str(info.value)[len(prefix) :]


class TestSyntax:
    @pytest.mark.parametrize(
        "text, expected",
        [
            ("A=1\nB = two # comment\n", {"A": "1", "B": "two"}),
            ("# only a comment\n  # indented comment\n\nA=x\n", {"A": "x"}),
            ("export A=1\nexport=2\n", {"A": "1", "export": "2"}),
            ("A.b_1=x\n_Z=y\n", {"A.b_1": "x", "_Z": "y"}),
            ("A='x y # not a comment'\n", {"A": "x y # not a comment"}),
            ("A='$VKTHOME \\n'\n", {"A": "$VKTHOME \\n"}),
            ('A="a\\nb \\" \\\\ \\$ \\\' x"\n', {"A": 'a\nb " \\ $ \' x'}),
            ("A=a\\ b\n", {"A": "a b"}),
            ("A=a#b\n", {"A": "a#b"}),
            ("A=\nB=#c\n", {"A": "", "B": ""}),
            ('A=x"y z"\'w\'v\n', {"A": "xy zwv"}),
            ('A="multi\nline # kept"\nB=2\n', {"A": "multi\nline # kept", "B": "2"}),
            ("A='one\n\ntwo'\n", {"A": "one\n\ntwo"}),
            ("A=x # it's fine\nB=y\n", {"A": "x", "B": "y"}),
            ("A=#'\nB=2\n", {"A": "", "B": "2"}),
            ("A=1\r\nB=2\r\n", {"A": "1", "B": "2"}),
            ("A=1\nA=2\n", {"A": "2"}),
            ("  A  =  1  \n", {"A": "1"}),
            ("A=1", {"A": "1"}),
        ],
    )
    def test_entries(self, read_env, text, expected):
        assert read_env(text, *expected) == expected

    @pytest.mark.parametrize(
        "text, expected",
        [
            # A bare name is [A-Za-z_][A-Za-z0-9_]*: "_" belongs to it, other characters end it.
            ("A=$VKTHOME_DIR\n", "/srv"),
            ("A=http://$VKTHOME_UNSET/x\n", "http:///x"),
            ("_VKT_UNDER9=u9\nA=$_VKT_UNDER9\n", "u9"),
            ("A=$VKTHOMEé\n", "/home/anné"),
            ("A=$VKTHOME-x\n", "/home/ann-x"),
            ("A=$1x\n", "1x"),
            ("A=${VKTHOME_DIR}\n", "/srv"),
            ('A="$VKTHOME"\n', "/home/ann"),
            ("A=$VKTHOME/x\n", "/home/ann/x"),
            ("A=[$VKTUNSET]\n", "[]"),
            ("VKTUNSET=early\nA=$VKTUNSET\n", "early"),
            ("VKTHOME=file\nA=$VKTHOME\n", "/home/ann"),
            ("A=${}x\n", "x"),
        ],
    )
    def test_substitution(self, read_env, text, expected):
        assert read_env(text, "A")["A"] == expected


class TestErrors:
    @pytest.mark.parametrize(
        "text, message",
        [
            ("1A=x\n", "Error parsing line: '1A=x', error at line index: 0"),
            ("A-B=1\n", "Error parsing line: 'A-B=1', error at line index: 1"),
            ("A B=1\n", "Error parsing line: 'A B=1', error at line index: 2"),
            ("OK=1\nNOEQUALS\n", "Error parsing line: 'NOEQUALS', error at line index: 8"),
            ("A=x y\n", "Error parsing line: 'x y', error at line index: 2"),
            ("A=é\\q\n", "Error parsing line: 'é\\q', error at line index: 2"),
            ("A=${VKTHOME\n", "Error parsing line: '${VKTHOME', error at line index: 8"),
            ('A="abc\n', "Error parsing line: 'A=\"abc\n', error at line index: 7"),
            ("A='x'y'\n", "Error parsing line: 'A='x'y'\n', error at line index: 8"),
        ],
    )
    def test_syntax(self, read_env, tmp_path, text, message):
        assert dotenv_error(read_env, tmp_path, text) == message

    def test_not_utf8(self, read_env, tmp_path):
        assert dotenv_error(read_env, tmp_path, b"A=\xff\n") == "stream did not contain valid UTF-8"

    def test_directory(self, schema, tmp_path):
        with pytest.raises(ValueError) as info:
            schema.load_settings({}, {"env_file": str(tmp_path)}, {})
        assert str(info.value) == f'dotenv error ("{tmp_path}"): Is a directory (os error 21)'

    def test_missing_file_is_skipped(self, schema, tmp_path):
        assert schema.load_settings({}, {"env_file": str(tmp_path / "none")}, {}) == {}
