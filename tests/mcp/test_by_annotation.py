"""Tools made from callables: each argument converted by its annotation, and the schema that says so."""
import pytest

from mcp_support import exchange

SETUP = """
import dataclasses, datetime, enum, pathlib, typing
from typing import Annotated, List, Literal, Optional

class Unit(enum.Enum):
    C = "celsius"
    F = "fahrenheit"

class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2

@dataclasses.dataclass
class Point:
    x: int
    y: float = 0.0
    unit: Unit = Unit.C

@dataclasses.dataclass
class Node:
    name: str
    next: "Optional[Node]" = None

def show(v):
    if dataclasses.is_dataclass(v):
        return type(v).__name__ + "(" + ", ".join(f"{f.name}={show(getattr(v, f.name))}" for f in dataclasses.fields(v)) + ")"
    if isinstance(v, (list, tuple)):
        return type(v).__name__ + "[" + ", ".join(show(x) for x in v) + "]"
    return f"{type(v).__name__}:{v!s}"

def convert(unit: Unit = Unit.C):
    return show(unit)
def level(n: Level, m: Optional[Level] = None):
    return show(n) + " " + show(m)
def mode(m: Literal["fast", "slow"], k: Annotated[Literal[1, 2], "doc"] = 1):
    return show(m) + " " + show(k)
def where(p: Point, ps: list[Point] = ()):
    return show(p) + " " + show(ps)
def chain(n: Node):
    return show(n)
def paths(p: pathlib.Path, more: tuple[pathlib.Path, ...] = (), units: List[Unit] = ()):
    return show(p) + " " + show(more) + " " + show(units)
def numbers(i: int, f: float = 0.5, b: bool = False, s: str = "", when: Optional[datetime.datetime] = None):
    return " ".join(show(v) for v in (i, f, b, s, when))
for f in (convert, level, mode, where, chain, paths, numbers):
    server.register_tool_from_callable(f.__name__, "", f)
"""


def call(name, arguments, id):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": name, "arguments": arguments}}


def outcome(answer):
    result = answer["result"]
    return ("error" if result.get("isError") else "text", result["content"][0]["text"])


CALLS = [
    # An Enum by value, then by name; the default is the member too, as it always was.
    ("convert", {}, ("text", "Unit:Unit.C")),
    ("convert", {"unit": "celsius"}, ("text", "Unit:Unit.C")),
    ("convert", {"unit": "fahrenheit"}, ("text", "Unit:Unit.F")),
    ("convert", {"unit": "F"}, ("text", "Unit:Unit.F")),
    ("convert", {"unit": "kelvin"},
     ("error", "Invalid argument 'unit': expected one of 'celsius', 'fahrenheit', got 'kelvin'")),
    ("convert", {"unit": 3}, ("error", "Invalid argument 'unit': expected one of 'celsius', 'fahrenheit', got 3")),
    ("convert", {"unit": None}, ("error", "Invalid argument 'unit': expected one of 'celsius', 'fahrenheit', got null")),
    ("level", {"n": 2}, ("text", "Level:2 NoneType:None")),
    ("level", {"n": "1", "m": "HIGH"}, ("text", "Level:1 Level:2")),
    ("level", {"n": True}, ("text", "Level:1 NoneType:None")),  # true is 1, as pydantic takes it
    ("level", {"n": 3}, ("error", "Invalid argument 'n': expected one of '1', '2', got 3")),
    ("level", {"n": 1, "m": None}, ("text", "Level:1 NoneType:None")),
    # Literal values: equal and of their type.
    ("mode", {"m": "slow", "k": 2}, ("text", "str:slow int:2")),
    ("mode", {"m": "medium"}, ("error", "Invalid argument 'm': expected one of 'fast', 'slow', got 'medium'")),
    ("mode", {"m": "fast", "k": "2"}, ("error", "Invalid argument 'k': expected one of '1', '2', got '2'")),
    # A dataclass from an object of its fields, each field by the same rule; nested in a list too.
    ("where", {"p": {"x": 1}}, ("text", "Point(x=int:1, y=float:0.0, unit=Unit:Unit.C) tuple[]")),
    ("where", {"p": {"x": 1, "y": 2, "unit": "fahrenheit"}, "ps": [{"x": 3}]},
     ("text", "Point(x=int:1, y=float:2.0, unit=Unit:Unit.F) list[Point(x=int:3, y=float:0.0, unit=Unit:Unit.C)]")),
    ("where", {"p": {"x": "1"}}, ("text", "Point(x=int:1, y=float:0.0, unit=Unit:Unit.C) tuple[]")),
    ("where", {"p": {"x": "one"}}, ("error", "Invalid argument 'p.x': expected an integer, got 'one'")),
    ("where", {"p": {"y": 1.5}}, ("error", "Invalid argument 'p.x': a required field is missing")),
    ("where", {"p": {"x": 1, "z": 0}}, ("error", "Invalid argument 'p.z': no such field")),
    ("where", {"p": "1,2"}, ("error", "Invalid argument 'p': expected an object, got '1,2'")),
    ("where", {"p": {"x": 0}, "ps": [{"x": 1}, {"x": 2, "unit": "K"}]},
     ("error", "Invalid argument 'ps[1].unit': expected one of 'celsius', 'fahrenheit', got 'K'")),
    ("chain", {"n": {"name": "a", "next": {"name": "b", "next": None}}},
     ("text", "Node(name=str:a, next=Node(name=str:b, next=NoneType:None))")),
    # Paths and sequences of them; a tuple annotation gives a tuple.
    ("paths", {"p": "a/b", "more": ["c", "d"], "units": ["F", "celsius"]},
     ("text", "PosixPath:a/b tuple[PosixPath:c, PosixPath:d] list[Unit:Unit.F, Unit:Unit.C]")),
    ("paths", {"p": 5}, ("error", "Invalid argument 'p': expected a path as a string, got 5")),
    ("paths", {"p": "x", "more": "c"}, ("error", "Invalid argument 'more': expected an array, got 'c'")),
    # Simple types: converted as pydantic's lax mode converts them (an int where a float is expected
    # becomes a float); the generated table below holds the neighbours.
    ("numbers", {"i": 1, "f": 2, "b": True, "s": "x", "when": "2024-01-02"},
     ("text", "int:1 float:2.0 bool:True str:x datetime:2024-01-02 00:00:00")),
    ("numbers", {"i": 1.5}, ("error", "Invalid argument 'i': expected an integer, got 1.5")),
    ("numbers", {"i": True}, ("text", "int:1 float:0.5 bool:False str: NoneType:None")),
    ("numbers", {"i": 1, "b": "yes"}, ("text", "int:1 float:0.5 bool:True str: NoneType:None")),
    ("numbers", {"i": 1, "b": "maybe"},
     ("error", "Invalid argument 'b': expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0), got 'maybe'")),
    ("numbers", {"i": 1, "when": "soon"},
     ("error", "Invalid argument 'when': expected a date-time (ISO 8601: YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM]), "
               "got 'soon'")),
    # What no parameter names is the call's own error, as before.
    ("numbers", {"i": 1, "zz": 2},
     ("error", "Python error: TypeError: numbers() got an unexpected keyword argument 'zz'")),
]


def test_arguments_are_converted_by_their_annotations():
    answers = exchange([call(name, arguments, i) for i, (name, arguments, _) in enumerate(CALLS)], SETUP)
    assert [outcome(a) for a in answers] == [expected for _, _, expected in CALLS]


def test_the_schema_lists_choices_and_describes_dataclasses():
    [answer] = exchange([{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}], SETUP)
    schemas = {t["name"]: t["inputSchema"]["properties"] for t in answer["result"]["tools"]}
    point = {"type": "object", "properties": {
        "x": {"type": "integer"}, "y": {"type": "number"},
        "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}}, "required": ["x"]}
    assert schemas["convert"]["unit"] == {"type": "string", "enum": ["celsius", "fahrenheit"], "description": "unit"}
    assert schemas["level"]["n"] == {"type": "integer", "enum": [1, 2], "description": "n"}
    assert schemas["level"]["m"] == {"anyOf": [{"type": "integer", "enum": [1, 2]}, {"type": "null"}], "description": "m"}
    assert schemas["mode"]["m"] == {"type": "string", "enum": ["fast", "slow"], "description": "m"}
    assert schemas["mode"]["k"] == {"type": "integer", "enum": [1, 2], "description": "k"}
    assert schemas["where"]["p"] == {**point, "description": "p"}
    assert schemas["where"]["ps"] == {"type": "array", "items": point, "description": "ps"}
    # a dataclass met again inside itself is a bare object
    assert schemas["chain"]["n"] == {"type": "object", "properties": {
        "name": {"type": "string"}, "next": {"anyOf": [{"type": "object"}, {"type": "null"}]}}, "required": ["name"],
        "description": "n"}
    assert schemas["paths"]["units"] == {"type": "array", "items": {"type": "string", "enum": ["celsius", "fahrenheit"]},
                                         "description": "units"}
