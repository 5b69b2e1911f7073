"""ToolDef, ToolCallResult and McpServer as Python classes: arguments, schemas, reprs, errors."""
import asyncio
import inspect
import math

import pytest

import vorka
from mcp_support import SERVERS, exchange


def listed_schema(setup):
    """The input schema of the tool "t" as tools/list reports it."""
    [answer] = exchange([{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}], setup)
    [tool] = answer["result"]["tools"]
    assert tool["name"] == "t"
    return tool["inputSchema"]


def run(make_awaitable):
    """Awaits what make_awaitable() returns, made inside a running loop."""
    async def main():
        return await make_awaitable()

    return asyncio.run(main())


class TestModule:
    def test_slots_and_shared_classes(self, api):
        assert api.__all__[api.__all__.index("validate_value") + 1:][:3] == ["ToolDef", "ToolCallResult", "McpServer"]
        for name in ("ToolDef", "ToolCallResult", "McpServer"):
            cls = getattr(api, name)
            assert cls is getattr(vorka.api, name)
            assert cls.__module__ == "builtins"

    @pytest.mark.parametrize("name, subclassable", [("ToolDef", False), ("ToolCallResult", False), ("McpServer", True)])
    def test_only_the_server_can_be_subclassed(self, api, name, subclassable):
        base = getattr(api, name)
        if subclassable:
            type("Sub", (base,), {})
        else:
            with pytest.raises(TypeError):
                type("Sub", (base,), {})

    def test_mounts(self, api):
        class Sub(api.McpServer):
            pass

        app = api.ApiApp()
        for server in (api.McpServer(), Sub()):  # the arguments pass; the mount itself is refused
            with pytest.raises(NotImplementedError, match=r"serve it over standard input and output with McpServer\.run_stdio\(\)"):
                app.mount_mcp(server, "/x")
        with pytest.raises(TypeError, match="argument 'path': 'NoneType' object cannot be converted to 'PyString'"):
            app.mount_mcp(api.McpServer(), None)
        with pytest.raises(TypeError, match="argument 'server': 'ToolDef' object cannot be converted to 'McpServer'"):
            app.mount_mcp(api.ToolDef("a", "b"))


class TestToolDef:
    def test_attributes_and_repr(self, api):
        tool = api.ToolDef("echo", "Echo back input")
        assert (tool.name, tool.description, repr(tool)) == ("echo", "Echo back input", 'ToolDef(name="echo")')
        assert repr(api.ToolDef('a"b\\c\nd\x01', "")) == 'ToolDef(name="a\\"b\\\\c\\nd\\u{1}")'
        with pytest.raises(AttributeError):
            tool.name = "x"

    @pytest.mark.parametrize(
        "edits, schema",
        [
            ("", {"type": "object", "properties": {}}),
            ('t.add_property("message", "string", "Message to echo", required=True)',
             {"type": "object", "properties": {"message": {"type": "string", "description": "Message to echo"}},
              "required": ["message"]}),
            ('t.add_property("a", "string", "x"); t.add_property("b", "integer", "y", True)',
             {"type": "object", "properties": {"a": {"type": "string", "description": "x"},
                                               "b": {"type": "integer", "description": "y"}}, "required": ["b"]}),
            ('t.add_property("a", "string", "x", True); t.add_property("b", "s", ""); '
             't.add_property("a", "no-such-type", "z", required=True); t.add_property("a", "s", "w", required=False)',
             {"type": "object", "properties": {"a": {"type": "s", "description": "w"},
                                               "b": {"type": "s", "description": ""}}, "required": ["a", "a"]}),
            ('t.set_schema({}); t.add_property("x", "string", "d", required=True)', {"required": ["x"]}),
            ('t.set_schema({"properties": []}); t.add_property("x", "string", "d")', {"properties": []}),
            ('t.set_schema({"required": "x"}); t.add_property("x", "string", "d", True)', {"required": "x"}),
            ('t.set_schema({"n": {"default": float("nan")}, "i": float("-inf"), "f": 0.5})',
             {"n": {"default": None}, "i": None, "f": 0.5}),
            ('t.set_schema({"t": (1, 2), "s": frozenset(), "one": {3}, "r": range(2)})',
             {"t": [1, 2], "s": [], "one": [3], "r": [0, 1]}),
            ('t.set_schema({"big": 2**64 - 1, "small": -2**63, "b": True, "z": None})',
             {"big": 18446744073709551615, "small": -9223372036854775808, "b": True, "z": None}),
            ('import types; t.set_schema({"m": types.MappingProxyType({"k": [1]}), "od": Od(b=1, a=2)})',
             {"m": {"k": [1]}, "od": {"b": 1, "a": 2}}),
        ],
        ids=["new", "required", "order", "replace-in-place", "no-properties", "properties-not-object",
             "required-not-array", "non-finite", "tuples-sets", "integer-range", "mappings"],
    )
    def test_schemas(self, edits, schema):
        setup = f"""
import collections
async def register(t):
    await server.register_tool(t, lambda a: None)
Od = collections.OrderedDict
t = ToolDef("t", "d")
{edits}
asyncio.run(register(t))
"""
        assert listed_schema(setup) == schema

    @pytest.mark.parametrize(
        "value, exc, message",
        [
            ({1: "x"}, TypeError, "unexpected type: 'int' object cannot be converted to 'PyString'"),
            ({"a": {2: "y"}}, TypeError, "unexpected type: 'int' object cannot be converted to 'PyString'"),
            ({"big": 2**64}, Exception, "JSON number out of range"),
            ({"neg": -2**63 - 1}, Exception, "JSON number out of range"),
            ({"huge": 2**128}, OverflowError, None),
            ({"b": b"x"}, Exception, "invalid type: byte array, expected any valid JSON value"),
            ({"b": bytearray(b"x")}, TypeError, "unexpected type: 'bytearray' object cannot be converted to 'PyBytes'"),
            ({"o": object()}, TypeError, "unsupported type object"),
            ({"s": "\ud800"}, UnicodeEncodeError, None),
        ],
    )
    def test_set_schema_failures_leave_the_schema(self, api, value, exc, message):
        tool = api.ToolDef("t", "d")
        tool.set_schema({"kept": 1})
        with pytest.raises(exc) as e:
            tool.set_schema(value)
        if message:
            assert str(e.value) == message
        if exc is Exception:
            assert type(e.value) is Exception

    def test_set_schema_schema_is_unchanged_after_failure(self):
        setup = """
async def register(t):
    await server.register_tool(t, lambda a: None)
t = ToolDef("t", "d")
t.set_schema({"kept": 1})
try:
    t.set_schema({"a": 1, "bad": b"x"})
except Exception:
    pass
asyncio.run(register(t))
"""
        assert listed_schema(setup) == {"kept": 1}

    @pytest.mark.parametrize("make", ["self_list", "self_dict", "deep"])
    def test_set_schema_recursion(self, api, make):
        if make == "self_list":
            value = []
            value.append(value)
            value = {"l": value}
        elif make == "self_dict":
            value = {}
            value["d"] = value
        else:
            value = {}
            for _ in range(100_000):
                value = {"a": value}
        with pytest.raises(RecursionError):
            api.ToolDef("t", "d").set_schema(value)

    def test_set_schema_during_its_own_conversion(self, api):
        tool = api.ToolDef("t", "d")

        class Sneaky:
            def __iter__(self):
                tool.add_property("x", "string", "d")
                return iter(())

        import collections.abc
        collections.abc.Sequence.register(Sneaky)
        with pytest.raises(RuntimeError, match="Already borrowed"):
            tool.set_schema({"s": Sneaky()})

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda api: api.ToolDef("a"), None),
            (lambda api: api.ToolDef(1, "b"), "argument 'name': 'int' object cannot be converted to 'PyString'"),
            (lambda api: api.ToolDef("a", None), "argument 'description': 'NoneType' object cannot be converted to 'PyString'"),
            (lambda api: api.ToolDef("a", "b").add_property("x", "string", "d", None),
             "argument 'required': 'NoneType' object cannot be converted to 'PyBool'"),
            (lambda api: api.ToolDef("a", "b").add_property("x", "string", "d", 1),
             "argument 'required': 'int' object cannot be converted to 'PyBool'"),
            (lambda api: api.ToolDef("a", "b").set_schema([]),
             "argument 'schema': 'list' object cannot be converted to 'PyDict'"),
        ],
    )
    def test_argument_errors(self, api, call, message):
        with pytest.raises(TypeError) as e:
            call(api)
        if message:
            assert str(e.value) == message


class TestToolCallResult:
    @pytest.mark.parametrize(
        "make, is_error, text, rep",
        [
            (("text", "Hello, world!"), False, "Hello, world!", 'ToolCallResult(text="Hello, world!")'),
            (("error", "Something went wrong"), True, "Something went wrong",
             'ToolCallResult(error="Something went wrong")'),
            (("text", ""), False, "", 'ToolCallResult(text="")'),
            (("text", 'a\nb"\\'), False, 'a\nb"\\', 'ToolCallResult(text="a\\nb\\"\\\\")'),
            (("error", "é\x7f"), True, "é\x7f", 'ToolCallResult(error="é\\u{7f}")'),
        ],
    )
    def test_factories(self, api, make, is_error, text, rep):
        r = getattr(api.ToolCallResult, make[0])(make[1])
        assert (r.is_error, r.content_text, repr(r)) == (is_error, text, rep)

    def test_no_constructor_and_typed_arguments(self, api):
        with pytest.raises(TypeError, match="No constructor defined for ToolCallResult"):
            api.ToolCallResult()
        with pytest.raises(TypeError, match="argument 'text': 'int' object cannot be converted to 'PyString'"):
            api.ToolCallResult.text(5)
        with pytest.raises(TypeError, match="argument 'message'"):
            api.ToolCallResult.error(message=None)


class TestMcpServer:
    def test_defaults_and_arguments(self, api):
        s = api.McpServer()
        assert (repr(s), s.server_name()) == ("McpServer(name=vorka-mcp, version=0.1.0)", "vorka-mcp")
        assert repr(api.McpServer("a", "b")) == repr(api.McpServer(version="b", name="a")) == "McpServer(name=a, version=b)"
        with pytest.raises(TypeError, match="argument 'name': 'NoneType' object cannot be converted to 'PyString'"):
            api.McpServer(name=None)
        with pytest.raises(TypeError):
            api.McpServer("a", "b", "c")

    def test_subclass(self, api):
        class Mine(api.McpServer):
            def extra(self):
                return "mine"

        s = Mine("sub")
        assert (s.server_name(), s.extra(), repr(s)) == ("sub", "mine", "McpServer(name=sub, version=0.1.0)")
        with pytest.raises(TypeError):
            Mine(unknown=1)

        async def main():
            await s.register_tool(api.ToolDef("a", ""), len)
            return await s.list_tools()

        assert run(main) == ["a"]

    def test_registrations_and_listing(self, api):
        async def main():
            s = api.McpServer()
            assert await s.list_tools() == []
            first = api.ToolDef("a", "")
            pending = s.register_tool(first, len)
            first.add_property("late", "string", "")  # the registered copy was taken at the call
            await pending
            await s.register_tool(api.ToolDef("b", ""), len)
            await s.register_tool(api.ToolDef("a", "again"), len)
            await s.register_resource("mem://x", "x", "", "text")
            return sorted(await s.list_tools())

        assert run(main) == ["a", "b"]

    def test_no_running_loop(self, api):
        s = api.McpServer()
        for call in (s.list_tools, s.run_stdio, lambda: s.register_resource("u", "n", "d", "c"),
                     lambda: s.register_tool(api.ToolDef("a", ""), len)):
            with pytest.raises(RuntimeError):
                call()
        assert s.register_resource_sync("u", "n", "d", "c") is None

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda s, api: s.register_tool("x", len), "argument 'tool_def': 'str' object cannot be converted to 'ToolDef'"),
            (lambda s, api: s.register_resource_sync("u", "n", 3, "c"),
             "argument 'description': 'int' object cannot be converted to 'PyString'"),
            (lambda s, api: s.register_tool_from_callable("t", "d", len, []),
             "argument 'parameters': 'list' object cannot be converted to 'PyDict'"),
            (lambda s, api: s.register_tool_from_callable("t", "d", len, {"n": "string"}),
             "'str' object cannot be converted to 'PyDict'"),
            (lambda s, api: s.register_tool_from_callable("t", "d", len, {1: {}}),
             "'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_argument_errors_register_nothing(self, api, call, message):
        s = api.McpServer()
        with pytest.raises(TypeError) as e:
            call(s, api)
        assert str(e.value) == message
        assert run(s.list_tools) == []

    def test_uninspectable_callback(self, api):
        s = api.McpServer()
        with pytest.raises(TypeError):
            s.register_tool_from_callable("t", "d", 42)
        assert run(s.list_tools) == []

    @pytest.mark.parametrize(
        "definition, parameters, schema",
        [
            ("def f(a: int, b: float = 1.0, c=2, d: bool = True, e: str = 'x'): pass", "None",
             {"type": "object", "properties": {"a": {"type": "integer", "description": "a"},
                                               "b": {"type": "number", "description": "b"},
                                               "c": {"type": "string", "description": "c"},
                                               "d": {"type": "boolean", "description": "d"},
                                               "e": {"type": "string", "description": "e"}}, "required": ["a"]}),
            ("def f(): pass", "None", {"type": "object", "properties": {}}),
            ("def f(*args, **kwargs): pass", "None", {"type": "object", "properties": {}}),
            ("def f(a: int, /, b=2, *args, c: str, **kwargs): pass", "None",
             {"type": "object", "properties": {"a": {"type": "integer", "description": "a"},
                                               "b": {"type": "string", "description": "b"},
                                               "c": {"type": "string", "description": "c"}}, "required": ["a", "c"]}),
            ("def f(a: 'int', b: list, c: 'typing.Optional[int]' = None): pass", "None",
             {"type": "object", "properties": {"a": {"type": "integer", "description": "a"},
                                               "b": {"type": "array", "description": "b"},
                                               "c": {"anyOf": [{"type": "integer"}, {"type": "null"}], "description": "c"}},
              "required": ["a", "b"]}),
            ("def f(tags: list[str], opts: dict, n: int | None, t: tuple[float, ...], s: set[bool], "
             "m: typing.Mapping[str, int], l: typing.List[int], d: typing.Dict[str, str], u: 'frozenset', "
             "p: tuple[int, str], q: list[list[int]], r: typing.Optional[list[str]], w: int | str, x: object, "
             "y: collections.abc.Sequence[str]): pass", "None",
             {"type": "object", "properties": {
                 "tags": {"type": "array", "items": {"type": "string"}, "description": "tags"},
                 "opts": {"type": "object", "description": "opts"},
                 "n": {"anyOf": [{"type": "integer"}, {"type": "null"}], "description": "n"},
                 "t": {"type": "array", "items": {"type": "number"}, "description": "t"},
                 "s": {"type": "array", "items": {"type": "boolean"}, "uniqueItems": True, "description": "s"},
                 "m": {"type": "object", "additionalProperties": {"type": "integer"}, "description": "m"},
                 "l": {"type": "array", "items": {"type": "integer"}, "description": "l"},
                 "d": {"type": "object", "additionalProperties": {"type": "string"}, "description": "d"},
                 "u": {"type": "array", "uniqueItems": True, "description": "u"},
                 "p": {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}], "minItems": 2,
                       "maxItems": 2, "description": "p"},
                 "q": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}, "description": "q"},
                 "r": {"anyOf": [{"type": "array", "items": {"type": "string"}}, {"type": "null"}], "description": "r"},
                 "w": {"anyOf": [{"type": "integer"}, {"type": "string"}], "description": "w"},
                 "x": {"type": "string", "description": "x"},
                 "y": {"type": "array", "items": {"type": "string"}, "description": "y"}},
              "required": ["tags", "opts", "n", "t", "s", "m", "l", "d", "u", "p", "q", "r", "w", "x", "y"]}),
            ("def f(a: typing.Annotated[int, 'doc'], b: typing.Annotated[list[typing.Annotated[str, 1]], 'x'] = (), "
             "c: typing.Optional[typing.Annotated[float, 'y']] = None, d: int | str | None = None, "
             "e: typing.Union[list[int], dict, bool] = 1, g: typing.Annotated[int | float, 'z'] = 0, "
             "h: int | typing.Annotated[int, 'again'] | bool = 0, i: object | int = 0): pass", "None",
             {"type": "object", "properties": {
                 "a": {"type": "integer", "description": "a"},
                 "b": {"type": "array", "items": {"type": "string"}, "description": "b"},
                 "c": {"anyOf": [{"type": "number"}, {"type": "null"}], "description": "c"},
                 "d": {"anyOf": [{"type": "integer"}, {"type": "string"}, {"type": "null"}], "description": "d"},
                 "e": {"anyOf": [{"type": "array", "items": {"type": "integer"}}, {"type": "object"},
                                 {"type": "boolean"}], "description": "e"},
                 "g": {"anyOf": [{"type": "integer"}, {"type": "number"}], "description": "g"},
                 "h": {"anyOf": [{"type": "integer"}, {"type": "boolean"}], "description": "h"},
                 "i": {"anyOf": [{"type": "string"}, {"type": "integer"}], "description": "i"}},
              "required": ["a"]}),
            ("def f(a: int): pass", '{"q": {"type": "string", "description": "Query", "required": True}, '
                                    '"n": {"type": "integer"}}',
             {"type": "object", "properties": {"q": {"type": "string", "description": "Query"},
                                               "n": {"type": "integer", "description": ""}}, "required": ["q"]}),
            ("f = 42", '{"n": {"type": 5, "required": "yes", "other": 1}}',
             {"type": "object", "properties": {"n": {"type": "string", "description": ""}}}),
            ("f = 42", "{}", {"type": "object", "properties": {}}),
        ],
        ids=["annotations", "no-parameters", "var-parameters", "positional-only", "string-annotations", "generic",
             "annotated-and-unions", "described", "wrong-types", "empty-dict"],
    )
    def test_schemas_from_callables(self, definition, parameters, schema):
        setup = f"""
import collections.abc, typing
{definition}
server.register_tool_from_callable("t", "d", f, {parameters})
"""
        assert listed_schema(setup) == schema

    def test_schema_under_postponed_annotations(self):
        # Each text is evaluated until it is none; a name that does not resolve and a text that gives
        # itself stay "string"; Optional[int] is an integer or null.
        setup = f"""
sys.path.insert(0, {str(SERVERS)!r})
from postponed import f
server.register_tool_from_callable("t", "d", f)
"""
        types = {"a": "integer", "b": "number", "c": "number", "d": "boolean", "e": "string", "g": "string",
                 "h": "string"}
        properties = {k: {"type": t, "description": k} for k, t in types.items()}
        properties["i"] = {"anyOf": [{"type": "integer"}, {"type": "null"}], "description": "i"}
        assert listed_schema(setup) == {"type": "object", "properties": properties, "required": ["a"]}


class TestSignatures:
    @pytest.mark.parametrize(
        "cls, name, signature, doc_start",
        [
            ("McpServer", "register_tool", "(self, /, tool_def, callback)", "Register a tool with a Python callback"),
            ("McpServer", "register_resource", "(self, /, uri, name, description, content)", "Register a static text resource"),
            ("McpServer", "register_tool_from_callable", "(self, /, name, description, callback, parameters=None)",
             "Register a tool from a Python callable with automatic parameter inference."),
            ("McpServer", "register_resource_sync", "(self, /, uri, name, description, content)",
             "Register a static text resource (synchronous)"),
            ("McpServer", "list_tools", "(self, /)", "List registered tools"),
            ("McpServer", "run_stdio", "(self, /)", "Run the server on stdio"),
            ("ToolDef", "add_property", "(self, /, name, prop_type, description, required=False)",
             "Add a property to the input schema"),
            ("ToolDef", "set_schema", "(self, /, schema)", "Set the input schema from a Python dict"),
            ("ToolCallResult", "text", "(text)", "Create a text result"),
            ("ToolCallResult", "error", "(message)", "Create an error result"),
        ],
    )
    def test_methods(self, api, cls, name, signature, doc_start):
        method = getattr(getattr(api, cls), name)
        assert str(inspect.signature(method)) == signature
        assert method.__doc__.startswith(doc_start)

    def test_class_docs(self, api):
        assert str(inspect.signature(api.ToolDef)) == "(name, description)"
        assert api.ToolDef.__doc__.startswith("Tool definition with JSON Schema")
        assert api.ToolCallResult.__doc__.startswith("Result of a tool call")
        assert api.McpServer.__doc__.startswith("MCP Server with tool and resource registration")
        assert api.McpServer.__text_signature__ == "(name=..., version=...)"
