"""A tool whose annotations are texts (postponed evaluation), for the schema tests."""
from __future__ import annotations

import typing

LOOP = "LOOP"  # a text that evaluates to itself


def f(a: int, b: float = 1.0, c: "float" = 0.5, d: bool = True, e: str = "x", g: Missing = None,  # noqa: F821
      h: LOOP = None, i: typing.Optional[int] = None):
    pass


import datetime  # noqa: E402
import enum  # noqa: E402


class Unit(enum.Enum):
    C = "celsius"
    F = "fahrenheit"


class Convert:
    """A callable object: its annotations are texts read in its class's module."""

    def __call__(self, unit: Unit, when: datetime.date) -> str:
        return f"{unit!r} {when!r}"


def scaled(factor: int, unit: Unit) -> str:
    return f"{factor!r} {unit!r}"
