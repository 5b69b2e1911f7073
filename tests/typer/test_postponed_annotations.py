# tests/typer/test_postponed_annotations.py: under postponed annotations (every annotation a
# text) a command's parameters get the types they get without them.
from __future__ import annotations

from pathlib import Path

from vorka._typer import App


def test_parameters_get_their_types():
    app, calls = App("prog"), []

    @app.command()
    def deploy(force: bool, count: int, ratio: float, where: Path, name: str):
        calls.append(dict(force=force, count=count, ratio=ratio, where=where, name=name))

    app.run(["prog", "deploy", "false", "3", "0.5", "/srv", "x"])
    assert calls == [dict(force=False, count=3, ratio=0.5, where=Path("/srv"), name="x")]
    assert [type(v) for v in calls[0].values()] == [bool, int, float, type(Path("/srv")), str]


def test_a_name_the_globals_do_not_hold_stays_text():
    class Local:  # known only inside this function: the annotation cannot be evaluated
        pass

    app, calls = App("prog"), []

    @app.command()
    def go(thing: Local, count: int, bad: not valid):  # noqa: F821
        calls.append((thing, count, bad))

    app.run(["prog", "go", "x", "2", "y"])
    assert calls == [("x", 2, "y")]


LOOP = "LOOP"  # a text that evaluates to itself


def test_quoted_annotations_are_evaluated_until_they_are_no_text():
    app, calls = App("prog"), []

    @app.command()
    def go(count: "int", ratio: "float", force: "'bool'", loop: LOOP, missing: "Nowhere"):  # noqa: F821
        calls.append((count, ratio, force, loop, missing))

    app.run(["prog", "go", "3", "0.5", "false", "x", "y"])
    assert calls == [(3, 0.5, False, "x", "y")]
