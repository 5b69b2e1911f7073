# tests/typer/test_app.py: registration, parsing, help and error texts, conversion, and reentry.
import datetime
import enum
import inspect
import subprocess
import sys
import threading
from pathlib import Path
from typing import Annotated, Literal, Optional

import pytest

import vorka
from vorka import _typer
from vorka._typer import App


def recording():
    app, calls = App("prog"), []

    @app.command()
    def hello(name: str, count: int):
        calls.append(("hello", name, count))

    @app.command(name="go", help="Go somewhere.")
    def anything(where: Path, fast: bool, ratio: float) -> str:
        calls.append(("go", where, fast, ratio))
        return "ignored"

    @app.command()
    def user_name(user_name: str):
        calls.append(("user_name", user_name))

    return app, calls


def failure(app, words):
    with pytest.raises(RuntimeError) as info:
        app.run(words)
    return str(info.value)


class TestModule:
    def test_contents(self):
        assert _typer.App is not vorka._cmd.App
        assert _typer.__doc__.startswith("CLI framework")
        assert "App" in _typer.__all__

    def test_standalone(self):
        code = "import _typer; print(_typer.__name__, _typer.__doc__.startswith('CLI framework'), repr(_typer.App()))"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out == "_typer True App(name='app', commands=0)\n"

    def test_docstrings(self):
        assert App.__doc__.splitlines()[0] == "Python wrapper for the CLI App."
        assert str(inspect.signature(App)) == "(name='app', help=None)"
        assert App.command.__doc__.startswith("Register a command via decorator.\n\nUsage:\n    @app.command()")
        assert App.run.__doc__.splitlines()[0] == "Run the CLI application."

    @pytest.mark.parametrize(
        "call",
        [lambda: App(None), lambda: App(1), lambda: App("a", 2), lambda: App("a", None, 3), lambda: App(x=1),
         lambda: App().command(name=1), lambda: App().command(help=2), lambda: App().run("prog"),
         lambda: App().run(["prog", 3])],
    )
    def test_type_errors(self, call):
        with pytest.raises(TypeError):
            call()


class TestRegistration:
    def test_repr_counts(self):
        app = App()
        assert repr(app) == "App(name='app', commands=0)"
        app.command()(lambda: None)
        app.command()(lambda: None)
        assert repr(App("it's")) == "App(name='it's', commands=0)"
        assert repr(app) == "App(name='app', commands=2)"

    def test_returns_function(self):
        app = App()

        def f(x: int):
            return x * 2

        assert app.command()(f) is f and f(2) == 4

    @pytest.mark.parametrize(
        "thing, error",
        [(None, IndexError), (object(), AttributeError), (type("N", (), {"__name__": 5})(), TypeError)],
    )
    def test_decorator_failures(self, thing, error):
        app = App()
        with pytest.raises(error):
            app.command(name="n")() if thing is None else app.command(name="n")(thing)
        assert repr(app) == "App(name='app', commands=0)"

    def test_non_str_annotation_key(self):
        app = App()

        def f():
            pass

        f.__annotations__ = {1: int}
        with pytest.raises(TypeError):
            app.command()(f)

        class NotDict:
            __name__ = "g"
            __annotations__ = "not a dict"

            def __call__(self):
                pass

        app.command()(NotDict())
        assert repr(app) == "App(name='app', commands=1)"

    def test_unannotated_parameter_left_out(self):
        app = App()

        @app.command()
        def f(a, b: int):
            pass

        with pytest.raises(TypeError):  # Python's own: a is missing
            app.run(["p", "f", "2"])


class TestRun:
    @pytest.mark.parametrize(
        "words, calls",
        [
            (["/usr/bin/prog", "hello", "Bob", "3"], [("hello", "Bob", 3)]),
            (["prog", "hello", "--", "-x", "-3"], [("hello", "-x", -3)]),
            (["prog", "go", "/tmp", "YES", "1e-3"], [("go", Path("/tmp"), True, 0.001)]),
            (["prog", "user_name", "u"], [("user_name", "u")]),
            # as typer takes them: an int past 64 bits, digits in groups, the bool words y/n/t/f
            (["prog", "hello", "Bob", "9223372036854775808"], [("hello", "Bob", 9223372036854775808)]),
            (["prog", "hello", "Bob", "1_000"], [("hello", "Bob", 1000)]),
            (["prog", "go", ".", "y", "1"], [("go", Path("."), True, 1.0)]),
            (["prog", "go", ".", "f", "1"], [("go", Path("."), False, 1.0)]),
        ],
    )
    def test_calls(self, words, calls):
        app, got = recording()
        assert app.run(words) is None
        assert got == calls

    @pytest.mark.parametrize(
        "words, message",
        [
            ([], "Command not found: No matching command"),
            (["prog"], "Command not found: No matching command"),
            (["prog", "hello", "Bob", "x"], "Invalid argument type for 'count': expected an integer, got x"),
            (["prog", "hello", "Bob", "1e3"], "Invalid argument type for 'count': expected an integer, got 1e3"),
            (["prog", "go", ".", "maybe", "1"],
             "Invalid argument type for 'fast': expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0), got maybe"),
            (["prog", "go", ".", "no", "nan(1)"], "Invalid argument type for 'ratio': expected a number, got nan(1)"),
            (["prog", "nope"],
             "error: unrecognized subcommand 'nope'\n\nUsage: prog [COMMAND]\n\nFor more information, try '--help'.\n"),
            (["x/y/tool", "--version"],
             "error: unexpected argument '--version' found\n\nUsage: tool [COMMAND]\n\nFor more information, try '--help'.\n"),
            (["prog", "hello", "Bob"],
             "error: the following required arguments were not provided:\n  <count>\n\n"
             "Usage: prog hello <name> <count>\n\nFor more information, try '--help'.\n"),
            (["prog", "hello", "a", "1", "b"],
             "error: unexpected argument 'b' found\n\nUsage: prog hello <name> <count>\n\nFor more information, try '--help'.\n"),
            (["prog", "hello", "--count=1"],
             "error: unexpected argument '--count=1' found\n\nUsage: prog hello <name> <count>\n\n"
             "For more information, try '--help'.\n"),
            (["prog", "help", "nope"],
             "error: unrecognized subcommand 'nope'\n\nUsage: prog [COMMAND]\n\nFor more information, try '--help'.\n"),
        ],
    )
    def test_refused(self, words, message):
        app, calls = recording()
        assert failure(app, words) == message
        assert calls == []

    def test_surplus_word_for_command_without_parameters(self):
        app = App()
        app.command(name="f")(lambda: None)
        assert failure(app, ["p", "f", "x"]).startswith("error: unexpected argument 'x' found\n\nUsage: p f\n")

    def test_duplicate_names_first_wins(self):
        app, calls = App(), []
        app.command(name="x")(lambda: calls.append(1))
        app.command(name="x")(lambda: calls.append(2))
        app.run(["p", "x"])
        assert calls == [1]

    def test_function_exception_passes(self):
        app = App()

        @app.command()
        def boom():
            raise KeyError("k")

        with pytest.raises(KeyError):
            app.run(["p", "boom"])

    def test_reads_sys_argv_program_name_first(self, monkeypatch):
        app, calls = recording()
        monkeypatch.setattr(sys, "argv", ["script.py", "hello", "A", "1"])
        app.run()
        assert calls == [("hello", "A", 1)]
        monkeypatch.setattr(sys, "argv", ["script.py", "\udcff"])
        with pytest.raises(UnicodeEncodeError):
            app.run()

    def test_script_in_a_real_process(self, tmp_path):
        script = tmp_path / "script.py"
        script.write_text(
            "from vorka._typer import App\napp = App()\n"
            "@app.command()\ndef hello(name: str):\n    print('hi', name)\napp.run()\n")
        out = subprocess.run([sys.executable, str(script), "hello", "you"], capture_output=True, text=True, check=True)
        assert out.stdout == "hi you\n"


PROG_HELP = """\
A tool

Usage: prog [COMMAND]

Commands:
  hello
  go         Go somewhere.
  user_name
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
"""

GO_HELP = """\
Go somewhere.

Usage: prog go <where> <fast> <ratio>

Arguments:
  <where>
  <fast>
  <ratio>

Options:
  -h, --help  Print help
"""


class Color(enum.Enum):
    red = "r"
    green = "g"


class Level(enum.IntEnum):
    low = 1
    high = 2


def typed():
    app, calls = App("prog"), []

    @app.command()
    def wrapped(a: Optional[int], b: int | None, c: Annotated[float, "meta"], d: Optional[Annotated[bool, 1]],
                e: Annotated[Path, "x"] | None):
        calls.append((a, b, c, d, e))

    @app.command()
    def paint(color: Color, level: Level):
        calls.append((color, level))

    @app.command()
    def when(at: datetime.datetime, day: Optional[datetime.date]):
        calls.append((at, day))

    return app, calls


def bad_choice(word, argument, values):
    return (f"error: invalid value '{word}' for '<{argument}>'\n  [possible values: {values}]\n\n"
            "Usage: prog paint <color> <level>\n\nFor more information, try '--help'.\n")


NOT_DATETIME = ("Invalid argument type for 'at': expected a date-time (ISO 8601: "
                "YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM]), got ")


class TestAnnotationsConvert:
    """Optional, `| None` and Annotated give their inner type; an Enum takes a member's value or name."""

    @pytest.mark.parametrize("words, calls", [
        (["wrapped", "4", "+5", "1.5", "yes", "/tmp"], [(4, 5, 1.5, True, Path("/tmp"))]),
        (["paint", "g", "2"], [(Color.green, Level.high)]),
        (["paint", "red", "low"], [(Color.red, Level.low)]),
        (["when", "2024-01-02T03:04:05", "2024-05-06"],
         [(datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.date(2024, 5, 6))]),
        (["when", "2024-01-02", "2024-05-06"], [(datetime.datetime(2024, 1, 2), datetime.date(2024, 5, 6))]),
        (["when", "2024-01-02 03:04:05", "2024-05-06"],
         [(datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.date(2024, 5, 6))]),
        # ISO text with a zone or a fraction too: an aware datetime, with the offset given
        (["when", "2024-01-02T03:04:05.25+01:00", "2024-05-06"],
         [(datetime.datetime(2024, 1, 2, 3, 4, 5, 250000, datetime.timezone(datetime.timedelta(hours=1))),
           datetime.date(2024, 5, 6))]),
    ])
    def test_calls(self, words, calls):
        app, got = typed()
        app.run(["prog", *words])
        assert got == calls
        assert all(type(v) is type(w) for v, w in zip(got[0], calls[0]))

    @pytest.mark.parametrize("words, message", [
        (["wrapped", "x", "1", "1", "no", "."], "Invalid argument type for 'a': expected an integer, got x"),
        (["wrapped", "1", "1.5", "1", "no", "."], "Invalid argument type for 'b': expected an integer, got 1.5"),
        (["wrapped", "1", "1", "y", "no", "."], "Invalid argument type for 'c': expected a number, got y"),
        (["wrapped", "1", "1", "1", "perhaps", "."],
         "Invalid argument type for 'd': expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0), got perhaps"),
        (["paint", "blue", "1"], bad_choice("blue", "color", "r, g")),
        (["paint", "RED", "1"], bad_choice("RED", "color", "r, g")),
        (["paint", "r", "3"], bad_choice("3", "level", "1, 2")),
        (["when", "soon", "2024-05-06"], NOT_DATETIME + "soon"),
        (["when", "2024-13-01", "2024-05-06"], NOT_DATETIME + "2024-13-01"),
        (["when", "2024-01-02", "2024-05-06T01:00:00"],
         "Invalid argument type for 'day': expected a date (YYYY-MM-DD), got 2024-05-06T01:00:00"),
    ])
    def test_refused(self, words, message):
        app, calls = typed()
        assert failure(app, ["prog", *words]) == message
        assert calls == []


class TestListsAndLiterals:
    """A list takes every remaining word, each converted as its element; a Literal's word is its value."""

    def app(self):
        app, calls = App("prog"), []

        @app.command()
        def many(first: int, rest: list[Color]):
            calls.append((first, rest))

        @app.command()
        def paths(where: tuple[Path, ...]):
            calls.append((where,))

        @app.command()
        def pick(mode: Literal["a", "b"], n: Literal[1, 2]):
            calls.append((mode, n))

        return app, calls

    @pytest.mark.parametrize("words, call", [
        (["many", "1", "r", "green", "g"], (1, [Color.red, Color.green, Color.green])),
        (["paths", "a", "b"], ((Path("a"), Path("b")),)),
        (["pick", "b", "2"], ("b", 2)),
    ])
    def test_calls(self, words, call):
        app, got = self.app()
        app.run(["prog", *words])
        assert got == [call]
        assert [type(v) for v in got[0]] == [type(v) for v in call]

    @pytest.mark.parametrize("words, start", [
        (["many", "1", "r", "blue"], "error: invalid value 'blue' for '<rest>'\n  [possible values: r, g]"),
        (["many", "x", "r"], "Invalid argument type for 'first': expected an integer, got x"),
        (["many", "1"], "error: the following required arguments were not provided:\n  <rest>"),
        (["pick", "c", "1"], "error: invalid value 'c' for '<mode>'\n  [possible values: a, b]"),
    ])
    def test_refused(self, words, start):
        app, calls = self.app()
        assert failure(app, ["prog", *words]).startswith(start)
        assert calls == []


class TestHelp:
    @pytest.mark.parametrize(
        "words, text",
        [
            (["prog", "--help"], PROG_HELP),
            (["prog", "-h", "hello"], PROG_HELP),
            (["prog", "help"], PROG_HELP),
            (["prog", "go", "-h"], GO_HELP),
            (["prog", "go", "x", "--help"], GO_HELP),
            (["prog", "help", "go"], GO_HELP),
        ],
    )
    def test_texts(self, words, text, capfd):
        app = App("prog", help="A tool")

        @app.command()
        def hello(name: str, count: int):
            pass

        @app.command(name="go", help="Go somewhere.")
        def anything(where: Path, fast: bool, ratio: float):
            pass

        @app.command()
        def user_name(user_name: str):
            pass

        assert failure(app, words) == text
        assert capfd.readouterr() == ("", "")


class TestReentry:
    @pytest.mark.timeout(20)
    def test_function_uses_its_own_app(self):
        app, seen = App(), []

        @app.command()
        def outer():
            app.command(name="inner")(lambda: seen.append(repr(app)))
            app.run(["p", "inner"])

        app.run(["p", "outer"])
        assert seen == ["App(name='app', commands=2)"]

    @pytest.mark.timeout(20)
    def test_other_thread_meanwhile(self):
        app, seen = App(), []

        @app.command()
        def wait():
            t = threading.Thread(target=lambda: (app.command(name="x")(lambda: None), seen.append(repr(app))))
            t.start()
            t.join()

        app.run(["p", "wait"])
        assert seen == ["App(name='app', commands=2)"]


class TestHostileInput:
    def test_many_words(self):
        app, _ = recording()
        message = failure(app, ["p", "hello", "a", "1"] + ["x"] * 100_000)
        assert message.startswith("error: unexpected argument 'x' found")

    def test_long_dash_word(self):
        app, _ = recording()
        word = "-" + "a" * 1_000_000
        assert failure(app, ["p", "hello", word]).startswith("error: unexpected argument '-aaaa")
        assert failure(app, ["p", "--="]).startswith("error: unexpected argument '--=' found")
