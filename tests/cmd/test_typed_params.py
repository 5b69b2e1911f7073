# tests/cmd/test_typed_params.py: a parameter typed by a pathlib class or an Enum (by annotation or
# default) is that type whether given or left off; typer hands the same values to the same function.
import datetime
import enum
import inspect
from pathlib import Path, PurePosixPath
from typing import List, Optional

import pytest

from vorka._cmd import App

typer = pytest.importorskip("typer")
from typer.testing import CliRunner  # noqa: E402


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


def save(out: Path = Path("a.txt"), c: Color = Color.GREEN, n: Level = Level.LOW, s: Path = "def",
         maybe: Optional[Path] = None, named: Color = "red", pure: PurePosixPath = PurePosixPath("p")):
    return dict(out=out, c=c, n=n, s=s, maybe=maybe, named=named, pure=pure)


def recording(fn, got):
    """A function with fn's signature that records what fn returns for the values it is called with."""
    record = lambda **kw: got.append(fn(**kw))  # noqa: E731
    record.__signature__ = inspect.signature(fn)
    return record


def ours(fn, words):
    got = []
    app = App()
    app.command(name="c")(recording(fn, got))
    app.run(["c", *words])
    return got[0]


def theirs(fn, words):
    got = []
    app = typer.Typer()
    app.command(name="c")(recording(fn, got))
    app.command(name="other")(lambda: None)  # two commands: the first word names the command
    result = CliRunner().invoke(app, ["c", *words])
    assert result.exit_code == 0, result.output
    return got[0]


def kinds(values):
    return {k: (type(v), v) for k, v in values.items()}


class TestOneTypePerParameter:
    @pytest.mark.parametrize("words", [
        [],
        ["--out", "b.txt", "--c", "red", "--n", "2", "--s", "z", "--maybe", "m", "--named", "green", "--pure", "q"],
        ["--out=", "--c=green"],
        ["--maybe", "/abs/dir/"],
    ])
    def test_agrees_with_typer(self, words):
        got = ours(save, words)
        assert kinds(got) == kinds(theirs(save, words))
        assert all(type(v) is not str for v in got.values())

    @pytest.mark.parametrize("fn, words, expected", [
        (lambda p=Path("a"): dict(p=p), ["--p", "b"], dict(p=Path("b"))),
        (lambda p=Color.RED: dict(p=p), ["--p", "green"], dict(p=Color.GREEN)),
        (lambda p=Level.HIGH: dict(p=p), [], dict(p=Level.HIGH)),
        (lambda p=Level.HIGH: dict(p=p), ["--p", "1"], dict(p=Level.LOW)),
    ])
    def test_typed_by_default(self, fn, words, expected):
        assert kinds(ours(fn, words)) == kinds(theirs(fn, words)) == kinds(expected)

    def test_positional_path_and_enum(self):
        def f(src: Path, colour: Color):
            return dict(src=src, colour=colour)

        assert kinds(ours(f, ["x/y", "red"])) == kinds(theirs(f, ["x/y", "red"])) == kinds(
            dict(src=Path("x/y"), colour=Color.RED))


class TestEnumWords:
    @pytest.mark.parametrize("word, member", [("red", Color.RED), ("GREEN", Color.GREEN), ("RED", Color.RED)])
    def test_value_then_name(self, word, member):
        assert ours(save, ["--c", word])["c"] is member

    def test_a_value_wins_over_a_name(self):
        class Swapped(enum.Enum):
            a = "b"
            b = "a"

        def f(x: Swapped = Swapped.a):
            return dict(x=x)

        assert ours(f, ["--x", "a"])["x"] is Swapped.b

    @pytest.mark.parametrize("words, message", [
        (["--c", "purple"], "Error: Invalid value for --c: 'purple'. Choose from: red, green"),
        (["--c", "Red"], "Error: Invalid value for --c: 'Red'. Choose from: red, green"),
        (["--n", "3"], "Error: Invalid value for --n: '3'. Choose from: 1, 2"),
        (["--named="], "Error: Invalid value for --named: ''. Choose from: red, green"),
    ])
    def test_other_text_is_a_usage_error_naming_the_option(self, words, message):
        with pytest.raises(ValueError) as info:
            ours(save, words)
        assert str(info.value) == message

    def test_positional_is_named_as_in_the_help(self):
        def f(colour: Color):
            return dict(colour=colour)

        with pytest.raises(ValueError) as info:
            ours(f, ["blue"])
        assert str(info.value) == "Error: Invalid value for COLOUR: 'blue'. Choose from: red, green"

    def test_a_default_that_is_no_member_fails_when_used(self):
        def f(c: Color = "blue"):
            return dict(c=c)

        assert ours(f, ["--c", "red"]) == dict(c=Color.RED)
        with pytest.raises(ValueError) as info:
            ours(f, [])
        assert str(info.value) == "Error: Invalid value for --c: 'blue'. Choose from: red, green"


class TestHelp:
    def test_members_are_choices_and_defaults_show(self, capfd, monkeypatch):
        monkeypatch.setenv("NO_COLOR", "1")
        app = App()
        app.command()(save)
        app.run(["save", "--help=x"])
        lines = capfd.readouterr().out.splitlines()
        assert [line for line in lines if line.startswith("  --")] == [
            "  --out PATH               [default: a.txt]",
            "  --c [red|green]          [default: green]",
            "  --n [1|2]                [default: 1]",
            "  --s PATH                 [default: def]",
            "  --maybe PATH           ",
            "  --named [red|green]      [default: red]",
            "  --pure PATH              [default: p]",
        ]


class TestDatetimesAndOptionalArguments:
    """A datetime is read by the shared reading, never passed on as text or None; Optional[int]
    without a default is an argument; every refused word names its option or argument."""

    @staticmethod
    def when(when: datetime.datetime, posts: int = 0, at: List[datetime.datetime] = []):  # noqa: B006
        return dict(when=when, posts=posts, at=at)

    @pytest.mark.parametrize("words, expected", [
        (["2024-01-02"], dict(when=datetime.datetime(2024, 1, 2), posts=0, at=[])),
        (["2024-01-02T03:04:05Z", "--at", "2025-01-01", "--at", "2025-01-01 10:00:00.5"],
         dict(when=datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), posts=0,
              at=[datetime.datetime(2025, 1, 1), datetime.datetime(2025, 1, 1, 10, 0, 0, 500000)])),
        (["2024-01-02T03:04:05-02:00", "--posts", "99999999999999999999"],
         dict(when=datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=-2))),
              posts=99999999999999999999, at=[])),
    ])
    def test_values(self, words, expected):
        got = ours(self.when, words)
        assert got == expected
        assert [type(v) for v in got["at"]] == [datetime.datetime] * len(expected["at"])
        assert got["when"].utcoffset() == expected["when"].utcoffset()

    @pytest.mark.parametrize("words, message", [
        (["garbage"], "Error: Invalid value for WHEN: 'garbage', expected a date-time "
                      "(ISO 8601: YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM])"),
        (["2024-01-02", "--at", "2025-01-01", "--at", "soon"],
         "Error: Invalid value for --at: 'soon', expected a date-time (ISO 8601: YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM])"),
        (["2024-01-02", "--posts", "many"], "Error: Invalid value for --posts: 'many', expected an integer"),
    ])
    def test_refused(self, words, message):
        with pytest.raises(ValueError) as info:
            ours(self.when, words)
        assert str(info.value) == message

    def test_optional_without_default_is_an_argument(self):
        def a(v: Optional[int]):
            return v

        assert ours(a, ["1"]) == theirs(a, ["1"]) == 1
        with pytest.raises(ValueError, match="^Error: Missing required argument: v$"):
            ours(a, [])
