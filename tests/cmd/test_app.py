# tests/cmd/test_app.py: App, the decorator, parameters derived from signatures, and dispatch.
import enum
import inspect
import sys
import threading
from types import SimpleNamespace
from pathlib import Path
from typing import Literal, Optional

import pytest

from vorka import _cmd
from vorka._cmd import App


class Mode(enum.Enum):
    FAST = 1


def runner(fn, name="c"):
    """An app with fn registered under name; returns run(*words) -> kwargs of the call."""
    app = App()
    got = []
    wrapper = lambda **kw: got.append(kw)  # noqa: E731
    wrapper.__signature__ = inspect.signature(fn)
    app.command(name=name)(wrapper)

    def run(*words):
        got.clear()
        app.run([name, *words])
        return got[0] if got else None

    return run


class TestModule:
    def test_contents(self):
        assert _cmd.__all__ == ["App"]
        assert _cmd.__doc__ is None
        assert not hasattr(_cmd, "PyClosureWrapper")

    def test_docstrings(self):
        assert App.__doc__.startswith("Python CLI Application")
        assert "from vorka._cmd import App" in App.__doc__
        assert str(inspect.signature(App)) == "(name=None, help=None, version=None)"
        assert str(inspect.signature(App().command)) == "(name=None, help=None, aliases=None, hidden=False)"
        assert App.command.__doc__.startswith("Register a command using a decorator")
        assert App.group.__doc__.startswith("Register a command group (sub-application)")
        assert "Override arguments (defaults to sys.argv[1:])" in App.run.__doc__

    def test_wrapper_class(self):
        deco = App().command()
        assert type(deco).__name__ == "PyClosureWrapper"
        with pytest.raises(TypeError, match="No constructor defined for PyClosureWrapper"):
            type(deco)()
        with pytest.raises(TypeError):
            type("Sub", (App,), {})


class TestArguments:
    @pytest.mark.parametrize(
        "call",
        [
            lambda: App(1),
            lambda: App(help=b"x"),
            lambda: App(version=1.2),
            lambda: App("a", "b", "c", "d"),
            lambda: App(other=1),
            lambda: App().command(name=1),
            lambda: App().command(aliases="ab"),
            lambda: App().command(aliases=["a", 1]),
            lambda: App().command(hidden=1),
            lambda: App().command(lambda: None),
            lambda: App().group(),
            lambda: App().group(None),
            lambda: App().run("hello"),
            lambda: App().run(["a", 1]),
            lambda: App().run(5),
        ],
    )
    def test_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    def test_messages(self):
        with pytest.raises(TypeError, match="argument 'args': Can't extract `str` to `Vec`"):
            App().run("hello")
        with pytest.raises(TypeError, match="argument 'name'"):
            App(5)

    def test_decorator_failures_register_nothing(self, plain, capfd):
        app = App()
        deco = app.command()
        with pytest.raises(IndexError):
            deco()
        with pytest.raises(AttributeError):
            deco(object())

        class Odd:
            __name__ = 5

            def __call__(self):
                pass

        with pytest.raises(TypeError):
            deco(Odd())

        class NoSignature:
            __name__ = "n"
            __signature__ = 5

        with pytest.raises(TypeError):
            deco(NoSignature())
        app.run([])
        assert "Commands:" not in capfd.readouterr().out


class TestDerivation:
    @pytest.mark.parametrize(
        "fn, words, expected",
        [
            (lambda name, count=1, loud=False: 0, ["Bob"], dict(name="Bob", count=1, loud=False)),
            (lambda first_name="x": 0, ["--first-name", "Ann"], dict(first_name="Ann")),
            (lambda *a, k: 0, [], dict(k=None)),
            (lambda *, k: 0, ["--k", "v"], dict(k="v")),
            (lambda *args, **kw: 0, [], {}),
            # A default left off the command line is the function's own object, whatever its type.
            (lambda p=[1]: 0, [], dict(p=[1])),
            (lambda p=Path("/x"): 0, [], dict(p=Path("/x"))),
            (lambda p=(1, 2): 0, [], dict(p=(1, 2))),
            (lambda p=Mode.FAST: 0, [], dict(p=Mode.FAST)),
            (lambda p=2**70: 0, [], dict(p=2**70)),
            (lambda p=2**70: 0, ["--p", "5"], dict(p="5")),
            (lambda p=1.5: 0, [], dict(p=1.5)),
            (lambda p="s": 0, [], dict(p="s")),
            (lambda p=None: 0, [], dict(p=None)),
            (lambda p=True: 0, [], dict(p=True)),
        ],
    )
    def test_unannotated(self, fn, words, expected):
        assert runner(fn)(*words) == expected

    def test_annotations(self):
        def f(n: int, b: bool, o: Optional[int], o5: Optional[int] = 5, ob: Optional[bool] = None,
              kw_int: int = 0, p: Path = Path("."), quoted: "int" = 0, qpath: "Path" = ".",
              lit: Literal["a", "b"] = "a", ints: Literal[1, 2] = 1, mixed: Literal["s", 2] = "s"):
            pass

        run = runner(f)
        # Optional[int] without a default is an argument, as in typer (the word gives the int)
        assert run("7", "yes", "8") == dict(n=7, b=True, o=8, o5=5, ob=None, kw_int=0, p=Path("."), quoted=0,
                                           qpath=Path("."), lit="a", ints=1, mixed="s")
        got = run("7", "no", "3", "--ob", "--p", "/tmp", "--quoted", "4", "--qpath", "x",
                  "--lit", "b", "--ints", "2", "--mixed", "s")
        # a Literal's word is its value, of the value's type (the shared reading of MCP and _typer too)
        assert got == dict(n=7, b=False, o=3, o5=5, ob=True, kw_int=0, p=Path("/tmp"), quoted=4, qpath=Path("x"),
                           lit="b", ints=2, mixed="s")
        assert run("7", "no", "0", "--mixed", "2")["mixed"] == 2
        for words, message in [(["1", "1", "x"], "Error: Invalid value for O: 'x', expected an integer"),
                               (["1", "1", "2", "--quoted", "x"],
                                "Error: Invalid value for --quoted: 'x', expected an integer"),
                               (["1", "1", "2", "--mixed", "t"], "Error: Invalid value for --mixed: 't'. Choose from: s, 2"),
                               (["1", "1", "2", "--ints", "3"], "Error: Invalid value for --ints: '3'. Choose from: 1, 2"),
                               (["1", "1", "2", "--lit", "c"], "Error: Invalid value for --lit: 'c'. Choose from: a, b"),
                               (["1", "1"], "Error: Missing required argument: o")]:
            with pytest.raises(ValueError) as info:
                run(*words)
            assert str(info.value) == message

    def test_keyword_only_int_is_optional(self):
        def f(*, count: int):
            pass

        assert runner(f)() == dict(count=None)

    def test_positional_only_parameter_fails_at_call(self):
        app = App()

        @app.command()
        def f(a, /):
            pass

        with pytest.raises(TypeError):
            app.run(["f", "x"])


class TestRegistration:
    def test_returns_function_and_names(self, plain, capfd):
        app = App()

        def hello(name: str):
            pass

        assert app.command(name="greet")(hello) is hello
        with pytest.raises(ValueError, match="Error: No such command: hello"):
            app.run(["hello", "x"])

    def test_first_of_duplicates_runs(self):
        app, calls = App(), []
        app.command(name="x")(lambda: calls.append(1))
        app.command(name="x")(lambda: calls.append(2))
        app.run(["x"])
        assert calls == [1]

    def test_one_decorator_registers_twice(self):
        app, calls = App(), []
        deco = app.command(name="x", aliases=["y"])
        deco(lambda: calls.append(1))
        deco(lambda: calls.append(2))
        app.run(["y"])
        assert calls == [1]

    def test_group_replaced(self):
        app, calls = App(), []
        first = app.group("g")
        first.command(name="c")(lambda: calls.append("first"))
        second = app.group("g")
        second.command(name="c")(lambda: calls.append("second"))
        app.run(["g", "c"])
        first.run(["c"])
        assert calls == ["second", "first"]


class TestDispatch:
    @pytest.fixture
    def app(self):
        app, calls = App("tool", version="2.0"), []

        @app.command(aliases=["hi", "yo"])
        def greet(name: str):
            calls.append(("greet", name))

        @app.command(hidden=True)
        def secret():
            calls.append(("secret",))
            return 42

        @app.command()
        def boom():
            raise KeyError("k")

        db = app.group("db")

        @db.command()
        def migrate(path: Path):
            calls.append(("migrate", path))

        return SimpleNamespace(run=app.run, calls=calls)

    @pytest.mark.parametrize(
        "words, calls",
        [
            (["greet", "Ann"], [("greet", "Ann")]),
            (["hi", "Ann"], [("greet", "Ann")]),
            (["secret"], [("secret",)]),
            (["db", "migrate", "/p"], [("migrate", Path("/p"))]),
        ],
    )
    def test_calls(self, app, words, calls):
        assert app.run(words) is None
        assert app.calls == calls

    @pytest.mark.parametrize(
        "words, out",
        [
            (["--version"], "tool 2.0\n"),
            (["greet", "--version"], "tool 2.0\n"),
            (["greet", "x", "-h"], "  tool [OPTIONS] COMMAND\n"),
            (["greet", "--help"], "  tool [OPTIONS] COMMAND\n"),
            (["greet", "-hh"], "  greet NAME\n"),
            (["hi", "--help=1"], "  greet NAME\n"),
            (["db"], "  db [OPTIONS] COMMAND\n"),
            (["db", "migrate", "-hh"], "  migrate PATH\n"),
        ],
    )
    def test_printed(self, app, plain, capfd, words, out):
        capfd.readouterr()
        app.run(words)
        assert out in capfd.readouterr().out
        assert app.calls == []

    @pytest.mark.parametrize(
        "words, message",
        [
            (["nope"], "Error: No such command: nope"),
            (["hi", "--loud"], "Error: No such option: --loud"),
            (["db", "nope"], "Error: No such command: nope"),
            (["greet"], "Error: Missing required argument: name"),
            ([""], "Error: No such command: "),
        ],
    )
    def test_errors(self, app, words, message):
        with pytest.raises(ValueError) as info:
            app.run(words)
        assert str(info.value) == message

    def test_function_exception_passes(self, app):
        with pytest.raises(KeyError):
            app.run(["boom"])

    def test_group_version_is_its_name(self, capfd):
        app = App("tool", version="1")
        capfd.readouterr()
        app.group("db").run(["--version"])
        assert capfd.readouterr().out == "db\n"

    def test_reads_sys_argv(self, app, monkeypatch, plain, capfd):
        monkeypatch.setattr(sys, "argv", ["prog", "greet", "Zed"])
        app.run()
        assert app.calls == [("greet", "Zed")]
        monkeypatch.setattr(sys, "argv", [])
        capfd.readouterr()
        app.run()
        assert "Usage:" in capfd.readouterr().out
        monkeypatch.setattr(sys, "argv", ["prog", "greet", "\udcff"])
        with pytest.raises(UnicodeEncodeError):
            app.run()
        monkeypatch.setattr(sys, "argv", ["prog", 5])
        with pytest.raises(TypeError, match="argument 'args'"):
            app.run()

    def test_tuple_args(self, app):
        app.run(("greet", "T"))
        assert app.calls == [("greet", "T")]


class TestReentry:
    """A command's function may use its own app; nothing waits forever."""

    @pytest.mark.timeout(20)
    def test_register_and_run_from_inside(self):
        app, calls = App(), []

        @app.command()
        def outer():
            app.command(name="inner")(lambda: calls.append("inner"))
            app.group("later").command(name="x")(lambda: calls.append("x"))
            app.run(["inner"])

        app.run(["outer"])
        app.run(["later", "x"])
        assert calls == ["inner", "x"]

    @pytest.mark.timeout(20)
    def test_other_thread_registers_while_command_waits(self):
        app, done = App(), []

        @app.command()
        def wait():
            t = threading.Thread(target=lambda: app.command(name="added")(lambda: done.append(1)))
            t.start()
            t.join()  # the other thread needs the lock this thread holds while running Python

        app.run(["wait"])
        app.run(["added"])
        assert done == [1]

    @pytest.mark.timeout(60)
    def test_threads_share_an_app(self):
        app, hits = App(), []
        app.command(name="hit")(lambda n: hits.append(n))

        def work(k):
            for i in range(200):
                app.command(name=f"c{k}_{i}")(lambda: None)
                app.run(["hit", str(i)])

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(hits) == 800
