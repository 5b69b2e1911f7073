# tests/cmd/test_lists.py: a list, sequence or tuple[X, ...] parameter keeps every occurrence, each
# converted as X; any other keeps the last. typer hands the same values where it takes the type.
import enum
import inspect
from pathlib import Path
from typing import List, Optional, Sequence

import pytest

from vorka._cmd import App


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


def runner(fn):
    app, got = App(), []
    wrapper = lambda **kw: got.append(kw)  # noqa: E731
    wrapper.__signature__ = inspect.signature(fn)
    app.command(name="c")(wrapper)

    def run(*words):
        got.clear()
        app.run(["c", *words])
        return got[0]

    return run


def c(paths: List[Path] = [], n: List[int] = [], colors: list[Color] = (), f: Sequence[float] = (),
      t: tuple[str, ...] = (), maybe: Optional[list[int]] = None, single: int = 0, pair: tuple[int, str] = (0, "")):
    pass


class TestEveryOccurrence:
    @pytest.mark.parametrize(
        "words, expected",
        [
            (["--paths", "a", "--paths", "b", "--n", "1", "--n", "2"],
             dict(paths=[Path("a"), Path("b")], n=[1, 2])),
            (["--colors", "red", "--colors", "GREEN", "--colors", "red"],
             dict(colors=[Color.RED, Color.GREEN, Color.RED])),
            (["--f", "1.5", "--t", "x", "--f=2", "--t", "y"], dict(f=[1.5, 2.0], t=("x", "y"))),
            (["--maybe", "3"], dict(maybe=[3])),
            # a single-valued parameter, a fixed tuple too: the last occurrence wins
            (["--single", "1", "--single", "2"], dict(single=2)),
            (["--pair", "a", "--pair", "b"], dict(pair="b")),
        ],
    )
    def test_collected_and_converted(self, words, expected):
        got = runner(c)(*words)
        assert {k: got[k] for k in expected} == expected
        assert all(type(got[k][0]) is type(expected[k][0]) for k in expected if k not in ("single", "pair"))

    def test_left_out_is_the_default_object(self):
        got = runner(c)()
        assert got == dict(paths=[], n=[], colors=(), f=(), t=(), maybe=None, single=0, pair=(0, ""))
        assert got["paths"] is c.__defaults__[0]

    def test_without_a_default_an_empty_list(self):
        def d(xs: Optional[List[int]] = None, *, ys: List[int]):
            pass

        assert runner(d)() == dict(xs=None, ys=[])
        assert runner(d)("--ys", "4") == dict(xs=None, ys=[4])

    @pytest.mark.parametrize(
        "words, message",
        [
            (["--n", "1", "--n", "x"], "Error: Invalid value for --n: 'x', expected an integer"),
            (["--colors", "blue"], "Error: Invalid value for --colors: 'blue'. Choose from: red, green"),
            (["--n"], "Error: Option --n requires a value"),
        ],
    )
    def test_each_value_is_checked(self, words, message):
        with pytest.raises(ValueError) as info:
            runner(c)(*words)
        assert str(info.value) == message

    def test_a_positional_list_takes_the_rest(self):
        def p(first: int, rest: List[Path]):
            pass

        run = runner(p)
        assert run("1", "a", "b") == dict(first=1, rest=[Path("a"), Path("b")])
        with pytest.raises(ValueError, match="Missing required argument: rest"):
            run("1")


class TestAgainstTyper:
    typer = pytest.importorskip("typer")

    def test_the_same_values(self):
        from typer.testing import CliRunner

        def f(paths: List[Path] = [], n: List[int] = [], colors: List[Color] = [], one: int = 0):
            got.append(dict(paths=paths, n=n, colors=colors, one=one))

        words = ["--paths", "a", "--n", "1", "--paths", "b", "--n", "2", "--colors", "green", "--one", "1", "--one", "2"]
        got = []
        app = self.typer.Typer()
        app.command(name="c")(f)
        app.command(name="other")(lambda: None)
        result = CliRunner().invoke(app, ["c", *words])
        assert result.exit_code == 0, result.output
        assert runner(f)(*words) == got[0] == dict(paths=[Path("a"), Path("b")], n=[1, 2], colors=[Color.GREEN], one=2)
