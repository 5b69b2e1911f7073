# tests/typer/test_typer_oracle.py: typer hands the same keyword values to the same functions,
# or refuses too, where the two agree (all parameters are arguments without defaults; command
# names without underscores). The texts always differ.
import datetime
import enum
from typing import Optional

import pytest

typer = pytest.importorskip("typer")

from vorka._typer import App  # noqa: E402


def define(register, argument):
    calls = []

    @register("hello")
    def hello(name: str = argument(), count: int = argument()):
        calls.append(("hello", dict(name=name, count=count)))

    @register("flag")
    def flag(on: bool = argument()):
        calls.append(("flag", dict(on=on)))

    @register("ratio")
    def ratio(value: float = argument(), label: str = argument()):
        calls.append(("ratio", dict(value=value, label=label)))

    @register("opt")
    def opt(n: Optional[int] = argument(), m: int | None = argument()):
        calls.append(("opt", dict(n=n, m=m)))

    @register("paint")
    def paint(color: Color = argument()):
        calls.append(("paint", dict(color=color)))

    @register("when")
    def when(at: datetime.datetime = argument()):
        calls.append(("when", dict(at=at)))

    return calls


class Color(str, enum.Enum):
    red = "red"
    green = "green"


def ours(words):
    app = App("prog")
    calls = define(lambda name: app.command(name=name), lambda: None)
    try:
        app.run(["prog", *words])
    except RuntimeError:
        return "refused"
    return calls


def theirs(words):
    app = typer.Typer()
    calls = define(lambda name: app.command(name=name), typer.Argument)
    command = typer.main.get_command(app)
    try:
        command.main(list(words), standalone_mode=False)
    except Exception as e:  # click's usage errors and typer's own
        if type(e).__module__.split(".")[0] in ("click", "typer"):
            return "refused"
        raise
    return calls


LINES = [
    ["hello", "Bob", "3"],
    ["hello", "Bob", "+3"],
    ["hello", "Bob", "-3"],
    ["hello", "Bob"],
    ["hello"],
    ["hello", "Bob", "3", "extra"],
    ["hello", "Bob", "x"],
    ["hello", "Bob", "3.5"],
    ["nope"],
    ["nope", "x"],
    [],
    ["flag", "yes"],
    ["flag", "False"],
    ["flag", "1"],
    ["flag", "OFF"],
    ["flag", "maybe"],
    ["flag", "2"],
    ["ratio", "1e-3", "x"],
    ["ratio", "-2.5", "y"],
    ["ratio", "abc", "x"],
    ["opt", "4", "5"],
    ["opt", "4", "x"],
    ["opt", "4"],
    ["paint", "green"],
    ["paint", "blue"],
    ["paint", "Red"],
    ["when", "2024-01-02"],
    ["when", "2024-01-02T03:04:05"],
    ["when", "2024-01-02 03:04:05"],
    ["when", "soon"],
    ["when", "2024-02-30"],
]


@pytest.mark.parametrize("words", LINES, ids=lambda w: " ".join(w) or "empty")
def test_same_outcome(words, capsys):
    assert ours(words) == theirs(words)
