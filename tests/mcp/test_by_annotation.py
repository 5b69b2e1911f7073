"""Tools made from callables: each argument converted by its annotation, and the schema that says so."""
import pytest

from mcp_support import SERVERS, exchange

# The annotations' types and how a tool shows the value it got, in the test and in the servers.
TYPES_SOURCE = """
import dataclasses, datetime, decimal, enum, pathlib, typing, uuid
from typing import Annotated, List, Literal, Optional, Union

class Unit(enum.Enum):
    C = "celsius"
    F = "fahrenheit"

class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2

UserId = typing.NewType("UserId", int)
type Counts = dict[str, int]
type Json = dict[str, Json] | list[Json] | str | int | float | bool | None

@dataclasses.dataclass
class Doc:
    n: int
    body: Json = None

@dataclasses.dataclass
class Inner:
    x: int
    when: Optional[datetime.date] = None

@dataclasses.dataclass
class Outer:
    name: str
    inner: Inner
    tags: list[str] = dataclasses.field(default_factory=list)

def show(v):
    if dataclasses.is_dataclass(v):
        return type(v).__name__ + "(" + ", ".join(f"{f.name}={show(getattr(v, f.name))}" for f in dataclasses.fields(v)) + ")"
    if isinstance(v, (set, frozenset)):
        return type(v).__name__ + "{" + ", ".join(sorted(show(x) for x in v)) + "}"
    if isinstance(v, (list, tuple)):
        return type(v).__name__ + "[" + ", ".join(show(x) for x in v) + "]"
    if isinstance(v, dict):
        return "dict{" + ", ".join(f"{show(k)}: {show(x)}" for k, x in v.items()) + "}"
    return f"{type(v).__name__}:{v!s}"
"""

SETUP = TYPES_SOURCE + """
@dataclasses.dataclass
class Point:
    x: int
    y: float = 0.0
    unit: Unit = Unit.C

    def __post_init__(self):
        if self.x < 0:
            raise ValueError("x must not be negative")

@dataclasses.dataclass
class Node:
    name: str
    next: "Optional[Node]" = None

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
    # a dataclass that refuses its values (ValueError or TypeError from __post_init__), named as pydantic names it
    ("where", {"p": {"x": 0}, "ps": [{"x": -1}]}, ("error", "Invalid argument 'ps[0]': x must not be negative")),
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


# ---- One generated table: every entry point against its peer ----------------------------------------
# The shared reading of annotations (core/py/by_annotation) is run through MCP tools, agent tools, _cmd
# and _typer. JSON values (MCP and agent tools) have pydantic's TypeAdapter in lax mode as the oracle;
# command-line words have typer (which reads words with pydantic, and Enum and Literal choices by their
# values' texts). Every difference that stays is listed in DELIBERATE with its reason, and the test fails
# when a listed case no longer differs or an unlisted one does.
import asyncio  # noqa: E402
import itertools  # noqa: E402
import types as _types  # noqa: E402

TYPES = _types.ModuleType("annotation_table_types")
exec(TYPES_SOURCE, TYPES.__dict__)  # noqa: S102

# base annotation -> JSON values to try (the issue's values and their neighbours)
BASES = {
    "int": [1, -3, 2**70, 1.0, 1.5, True, "1", " 5 ", "1_000", "5.00", "1e3", "x", None, [1], {"a": 1}, "5.", "-5.",
            "+5.0", 1e300, "\u0663"],
    "float": [2, 1.5, "1.5", "inf", "1_0.5", True, "x", None],
    "bool": [True, False, 0, 1, 2, 0.0, "yes", "Y", "f", "off", " true", "maybe", None],
    "str": ["a", "", 1, True, None, ["a"]],
    "Unit": ["celsius", "F", "kelvin", 1, None],
    "Level": [1, 2, "1", 1.0, True, "HIGH", 3, "3"],
    'Literal["a", "b"]': ["a", "c", 1],
    "Literal[1, 2]": [1, 2, "2", True, 1.0, 3],
    "pathlib.Path": ["a/b", 5],
    "datetime.date": ["2024-01-02", "2024-01-02T00:00:00", "2024-01-02T03:00:00", "2024-02-30", 1700000000,
                      "2024-01-02T00:00:00,000+01:00", "2024-01-02T00:00:00.0001", "0000-01-01"],
    "datetime.datetime": ["2024-01-02T03:04:05Z", "2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05.123456",
                          "2024-01-02T03:04:05.5-05:30", "2024-01-02 03:04:05", "2024-01-02T03:04", "2024-01-02",
                          "2024-01-02t03:04:05z", "soon", "2024-13-01T00:00:00", 1700000000, "1700000000",
                          # the edges: a comma fraction, a fraction past six digits, an offset without its
                          # colon, offsets that carry the instant past the years a datetime holds, a
                          # 60th second, hour 24, an offset of a day, year 0, a zone after a space
                          "2024-01-02T03:04:05,25Z", "2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05+0530",
                          "9999-12-31T23:59:59-01:00", "0001-01-01T00:30:00+01:00", "2016-12-31T23:59:60Z",
                          "2024-01-02T24:00:00", "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05+01:60",
                          "0000-01-01T00:00:00Z", "2024-01-02T03:04:05 Z", "2024-01-02T03:04:05UTC"],
    "uuid.UUID": ["12345678-1234-5678-1234-567812345678", "12345678123456781234567812345678", "x", 5],
    "decimal.Decimal": ["1.5", 1, 0.1, "x", "NaN", True, " 2 "],
    "Outer": [{"name": "a", "inner": {"x": "1"}}, {"name": "a", "inner": {"x": 1, "when": "2024-01-02"}, "tags": ["t"]},
              {"name": "a"}, {"name": "a", "inner": {"x": 1}, "zz": 1}, {"name": 1, "inner": {"x": 1}}, "x"],
}
UNHASHABLE = {"Outer"}


def json_cases():
    """(annotation text, JSON value) pairs: each base, Optional of it, list/tuple/set/dict of it; unions."""
    for base, values in BASES.items():
        yield from ((base, v) for v in values)
        yield from ((f"Optional[{base}]", v) for v in [None] + values[:3])
        firsts = values[:3]
        containers = ["list", "tuple[{}, ...]"] + ([] if base in UNHASHABLE else ["set"])
        for c in containers:
            ann = f"{c}[{base}]" if "{}" not in c else c.format(base)
            yield from ((ann, v) for v in [[a, b] for a, b in itertools.pairwise(firsts)] + [[], firsts[0], None])
        yield from ((f"dict[str, {base}]", v) for v in [{"k": x} for x in firsts] + [[firsts[0]]])
    for ann, values in {
        "Union[int, str]": [1, "1", 1.5, None, True],
        "Union[str, int]": [1, "1", "x"],
        "Union[int, float]": [1, 1.5, "1.5", "2"],
        "Union[float, int]": [1, 1.5],
        "Union[bool, int]": [1, True, "1"],
        "Union[Unit, int]": ["celsius", 5, "5"],
        "Union[datetime.datetime, str]": ["2024-01-02T03:04:05Z", "x"],
        "Optional[Union[int, str]]": [None, 1, "a", 1.5],
        "tuple[int, str]": [[1, "a"], [1], [1, 2], ["1", "a"], [1, "a", 2]],
        "tuple[pathlib.Path, Level, bool]": [["a", 1, "yes"], ["a", 3, True]],
        "dict[int, str]": [{"1": "a"}, {"x": "a"}],
        "dict[str, int]": [{"a": "1"}, {"a": "x"}, {"a": 1.5}],
        "list[str]": [["a", 1], ["a", None]],
        "list[int]": [["1", 2], "1", {"a": 1}],
        # a NewType and a type alias read as what they stand for; a Literal holding None takes null
        "UserId": ["5", 5, "x", None],
        "Optional[UserId]": [None, "5"],
        "Counts": [{"a": "1"}, {"a": "x"}, "x"],
        "list[Counts]": [[{"a": "1"}]],
        # an alias that holds itself, alone and as a dataclass field
        "Json": [{"a": [1, "x", None]}, [1, {"b": 2.5}], "x", None, True],
        "Doc": [{"n": "1", "body": {"a": [1, {"b": None}]}}, {"n": "x"}, {"n": 1, "body": [True]}],
        "Literal[1, None]": [None, 1, "1", 2],
        "Literal[True]": [1, 1.0, 0, True, "true"],
        "Literal[False, 1]": [0, 0.0, 1, True, False],
        "tuple[()]": [[], [1], None],
        'Literal["a", None, 2]': [None, "a", 2, "b"],
    }.items():
        yield from ((ann, v) for v in values)


def annotation(text):
    return eval(text, TYPES.__dict__)  # noqa: S307


def oracle_json(text, value):
    import pydantic
    try:
        return TYPES.show(pydantic.TypeAdapter(annotation(text)).validate_python(value))
    except pydantic.ValidationError:
        return "refused"


def mcp_outcomes(cases):
    """Each case through one MCP tool per annotation, in one server."""
    names = {text: f"t{i}" for i, text in enumerate(dict.fromkeys(text for text, _ in cases))}
    setup = TYPES_SOURCE + "".join(
        f"def {name}(v: {text}):\n    return show(v)\nserver.register_tool_from_callable({name!r}, '', {name})\n"
        for text, name in names.items())
    answers = exchange([call(names[text], {"v": value}, i) for i, (text, value) in enumerate(cases)], setup)
    return ["refused" if a["result"].get("isError") else a["result"]["content"][0]["text"] for a in answers]


DECLARED = {"int": "integer", "float": "number", "bool": "boolean", "str": "string", "list": "array", "dict": "object"}


def agent_outcomes(cases):
    """Each case through an agent tool whose parameter is declared with the JSON Schema type name."""
    from vorka._agent import Tool, ToolParameter, ToolRegistry
    registry = ToolRegistry()
    for text, type_name in DECLARED.items():
        registry.register(Tool(text, "", lambda a: TYPES.show(a["v"]), [ToolParameter("v", "", type_name)]))

    async def one(text, value):
        try:
            return await registry.execute(text, {"v": value})
        except RuntimeError as e:
            assert str(e).startswith("Invalid arguments: argument 'v': expected "), str(e)
            return "refused"

    async def every():
        return [await one(text, value) for text, value in cases]
    return asyncio.run(every())


# CLI words: base annotation -> words to try (typer's neighbours: sizes, spellings, bool words, ISO texts)
WORDS = {
    "int": ["1", "99999999999999999999", "1_000", " 5", "5.0", "5.", "+5", "1e3", "x", "\u0663", ""],
    "float": ["1.5", "inf", "1_0", " 1", "1e999", "0x10", "x"],
    "bool": ["y", "n", "t", "f", "yes", "No", "ON", "1", "0", "2", "maybe", " true", "off "],
    "str": ["a", ""],
    "Unit": ["celsius", "F", "kelvin"],
    "Level": ["1", "HIGH", "3"],
    'Literal["a", "b"]': ["a", "c"],
    "Literal[1, 2]": ["2", "3"],
    "pathlib.Path": ["a/b"],
    "datetime.date": ["2024-01-02", "2024-01-02T00:00:00", "x"],
    "datetime.datetime": ["2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05", "2024-01-02T03:04:05Z",
                          "2024-01-02T03:04:05.5+01:00", "2024-01-02T03:04", "garbage", "1700000000",
                          "2024-01-02T03:04:05,5Z", "2024-01-02T03:04:05+0100", "9999-12-31T23:59:59-01:00",
                          "2016-12-31T23:59:60", "2024-01-02T24:00:00"],
    "uuid.UUID": ["12345678-1234-5678-1234-567812345678", "12345678123456781234567812345678", "x"],
    "decimal.Decimal": ["1.5", "x", "NaN"],
}


def word_cases():
    """(annotation text, words) pairs: a base, Optional of it (no default: an argument), a list of it."""
    for base, words in WORDS.items():
        yield from ((base, [w]) for w in words)
        yield from ((f"Optional[{base}]", [w]) for w in words[:2])
        if not base.startswith("Literal"):  # typer takes no list of a Literal
            yield (f"list[{base}]", words[:2])


def oracle_words(text, words):
    import typer
    from typer.testing import CliRunner
    got = []
    app = typer.Typer()

    def c(v):
        got.append(v)
    c.__annotations__ = {"v": annotation(text)}
    app.command()(c)
    result = CliRunner().invoke(app, ["--", *words])
    if result.exit_code != 0:
        assert result.exit_code == 2, result.output
        return "refused"
    return TYPES.show(got[0])


# How each of our CLIs runs the one-parameter command `c`, what it raises, and how its refusals begin.
CLIS = {
    "_cmd": (lambda words: ["c", "--", *words], ValueError, ("Error: Invalid value for V: ",)),
    "_typer": (lambda words: ["prog", "c", "--", *words], RuntimeError,
               ("Invalid argument type for 'v': expected ", "error: invalid value ")),
}


def cli_outcome(entry, text, words):
    import importlib
    command_line, raised, refusals = CLIS[entry]
    got, app = [], importlib.import_module(f"vorka.{entry}").App()

    def c(v):
        got.append(v)
    c.__annotations__ = {"v": annotation(text)}
    app.command()(c)
    try:
        app.run(command_line(words))
    except raised as e:
        assert str(e).startswith(refusals), str(e)
        return "refused"
    return TYPES.show(got[0])


# (entry point, annotation, value or words) -> why we differ from the peer, on purpose.
DELIBERATE = {
    # An Enum member's name is taken after its value (pydantic and typer take values only): a name is
    # what a user types and what a model reads in the code.
    **{k: "an Enum member's name is taken" for k in [
        ("mcp", "Unit", "F"), ("mcp", "Optional[Unit]", "F"), ("mcp", "Level", "HIGH"),
        ("mcp", "list[Unit]", "['celsius', 'F']"), ("mcp", "tuple[Unit, ...]", "['celsius', 'F']"),
        ("mcp", "set[Unit]", "['celsius', 'F']"), ("mcp", "dict[str, Unit]", "{'k': 'F'}"),
        *[(entry, ann, words) for entry in ("_cmd", "_typer") for ann, words in [
            ("Unit", "F"), ("Optional[Unit]", "F"), ("Level", "HIGH"), ("Optional[Level]", "HIGH"),
            ("list[Unit]", "['celsius', 'F']"), ("list[Level]", "['1', 'HIGH']")]]]},
    # A dataclass given a field it does not have is refused (pydantic drops it): a misspelt field is a
    # mistake the caller should hear of.
    ("mcp", "Outer", "{'name': 'a', 'inner': {'x': 1}, 'zz': 1}"): "an unknown dataclass field is refused",
    # A number is no date: pydantic (and typer through it) reads numbers, and texts of digits, as seconds
    # since 1970; the schema says "format": "date-time".
    ("mcp", "datetime.datetime", 1700000000): "a number is no ISO 8601 date-time",
    ("mcp", "datetime.datetime", "1700000000"): "a text of digits is no ISO 8601 date-time",
    ("_cmd", "datetime.datetime", "1700000000"): "a text of digits is no ISO 8601 date-time",
    ("_typer", "datetime.datetime", "1700000000"): "a text of digits is no ISO 8601 date-time",
    # A float without a fraction is its int at any size, as int() makes it (pydantic stops at 64 bits).
    ("mcp", "int", 1e300): "a whole float past 64 bits is its int",
    ("agent", "int", 1e300): "a whole float past 64 bits is its int",
}


def key(entry, text, value):
    return entry, text, value if isinstance(value, (str, int, float)) and not isinstance(value, bool) else repr(value)


def test_one_table_through_every_entry_point_against_the_peers():
    cases = list(json_cases())
    differences = {}
    for (text, value), ours in zip(cases, mcp_outcomes(cases)):
        theirs = oracle_json(text, value)
        if ours != theirs:
            differences[key("mcp", text, value)] = (ours, theirs)
    agent_cases = [(text, value) for text, value in cases if text in DECLARED]
    agent_cases += [("list", v) for v in ([1, "a"], "x", {"a": 1})] + [("dict", v) for v in ({"a": 1}, [1])]
    for (text, value), ours in zip(agent_cases, agent_outcomes(agent_cases)):
        theirs = oracle_json(text, value)
        if ours != theirs:
            differences[key("agent", text, value)] = (ours, theirs)
    for text, words in word_cases():
        theirs = oracle_words(text, words)
        for entry in CLIS:
            ours = cli_outcome(entry, text, words)
            if ours != theirs:
                differences[key(entry, text, words[0] if len(words) == 1 else repr(words))] = (ours, theirs)
    unlisted = {k: v for k, v in differences.items() if k not in DELIBERATE}
    gone = [k for k in DELIBERATE if k not in differences]
    assert (unlisted, gone) == ({}, [])


def test_postponed_annotations_of_callable_objects_and_partials_are_resolved():
    setup = f"""
import functools, sys
sys.path.insert(0, {str(SERVERS)!r})
import postponed
server.register_tool_from_callable("obj", "", postponed.Convert())
server.register_tool_from_callable("part", "", functools.partial(postponed.scaled, 2))
"""
    answers = exchange([call("obj", {"unit": "celsius", "when": "2024-01-02"}, 1), call("part", {"unit": "F"}, 2),
                        call("part", {"unit": "kelvin"}, 3), {"jsonrpc": "2.0", "id": 4, "method": "tools/list"}],
                       setup)
    assert [outcome(a) for a in answers[:3]] == [
        ("text", "<Unit.C: 'celsius'> datetime.date(2024, 1, 2)"),
        ("text", "2 <Unit.F: 'fahrenheit'>"),
        ("error", "Invalid argument 'unit': expected one of 'celsius', 'fahrenheit', got 'kelvin'")]
    schemas = {t["name"]: t["inputSchema"]["properties"] for t in answers[3]["result"]["tools"]}
    assert schemas["obj"] == {"unit": {"type": "string", "enum": ["celsius", "fahrenheit"], "description": "unit"},
                              "when": {"type": "string", "format": "date", "description": "when"}}


# The schema of what a NewType, a type alias and a Literal holding None stand for, and of the empty tuple,
# as pydantic writes it.
@pytest.mark.parametrize("text", ["UserId", "Optional[UserId]", "Counts", "Literal[1, None]", "tuple[()]",
                                  "list[typing.Any]", "dict[str, typing.Any]",
                                  'Literal["a", None]'])
def test_the_schema_of_new_types_aliases_and_literal_none_as_pydantic(text):
    import pydantic
    setup = TYPES_SOURCE + f"def f(v: {text}):\n    pass\nserver.register_tool_from_callable('f', '', f)\n"
    [answer] = exchange([{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}], setup)
    schema = answer["result"]["tools"][0]["inputSchema"]["properties"]["v"]
    theirs = pydantic.TypeAdapter(annotation(text)).json_schema()
    assert {k: v for k, v in schema.items() if k != "description"} == theirs


def test_the_schema_says_formats_null_and_fixed_tuple_items():
    setup = """
import datetime, decimal, uuid
from typing import Optional, Union
def f(at: datetime.datetime, day: datetime.date, id: uuid.UUID, amount: decimal.Decimal, n: Optional[int],
      pair: tuple[int, str], counts: dict[str, int], either: Union[int, str, None] = None):
    pass
server.register_tool_from_callable("f", "", f)
"""
    [answer] = exchange([{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}], setup)
    schema = answer["result"]["tools"][0]["inputSchema"]
    assert {k: {x: y for x, y in v.items() if x != "description"} for k, v in schema["properties"].items()} == {
        "at": {"type": "string", "format": "date-time"},
        "day": {"type": "string", "format": "date"},
        "id": {"type": "string", "format": "uuid"},
        "amount": {"anyOf": [{"type": "number"}, {"type": "string"}]},
        "n": {"anyOf": [{"type": "integer"}, {"type": "null"}]},
        "pair": {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}], "minItems": 2, "maxItems": 2},
        "counts": {"type": "object", "additionalProperties": {"type": "integer"}},
        "either": {"anyOf": [{"type": "integer"}, {"type": "string"}, {"type": "null"}]},
    }
    assert schema["required"] == ["at", "day", "id", "amount", "n", "pair", "counts"]
