"""A tool whose annotations are texts (postponed evaluation), for the schema tests."""
from __future__ import annotations

import typing

LOOP = "LOOP"  # a text that evaluates to itself


def f(a: int, b: float = 1.0, c: "float" = 0.5, d: bool = True, e: str = "x", g: Missing = None,  # noqa: F821
      h: LOOP = None, i: typing.Optional[int] = None):
    pass
