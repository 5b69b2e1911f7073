# tests/cmd/test_postponed_annotations.py: under postponed annotations (every annotation a text)
# a command's parameters get the types, kinds and choices they get without them.
from __future__ import annotations

import enum
import functools
from pathlib import Path
from typing import Literal, Optional

import pytest

from vorka._cmd import App


def test_parameters_get_their_types():
    app, calls = App(), []

    def deploy(force: bool, count: int, level: Optional[int], mode: Literal["a", "b"] = "a", ratio: float = 1.0):
        calls.append(dict(force=force, count=count, level=level, mode=mode, ratio=ratio))

    # functools.wraps keeps the annotations' texts: they are read in the wrapped function's globals.
    @functools.wraps(deploy)
    def wrapper(**kw):
        deploy(**kw)

    app.command()(wrapper)
    app.run(["deploy", "no", "3", "5"])  # Optional[int] without a default is an argument, as in typer
    app.run(["deploy", "yes", "3", "4", "--mode", "b", "--ratio", "2"])
    assert calls == [
        dict(force=False, count=3, level=5, mode="a", ratio=1.0),
        dict(force=True, count=3, level=4, mode="b", ratio=2.0),
    ]
    with pytest.raises(ValueError, match=r"^Error: Invalid value for --mode: 'c'\. Choose from: a, b$"):
        app.run(["deploy", "no", "3", "1", "--mode", "c"])


class Shade(enum.Enum):
    DARK = "dark"
    LIGHT = "light"


def test_path_and_enum_texts_are_their_types():
    app, calls = App(), []

    def paint(to: Path, shade: Shade = Shade.DARK):
        calls.append((to, shade))

    app.command()(paint)
    app.run(["paint", "out", "--shade", "LIGHT"])
    app.run(["paint", "out"])
    assert calls == [(Path("out"), Shade.LIGHT), (Path("out"), Shade.DARK)]  # a str is no Path
