"""Method dispatch and tool outcomes, as a client sees them on the wire."""
import subprocess
import sys
import textwrap

import pytest

from mcp_support import PRELUDE, child_env, exchange


def request(method, params=None, id=1):
    r = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        r["params"] = params
    return r


def ok(result, id=1):
    return {"jsonrpc": "2.0", "id": id, "result": result}


def err(code, message, id=1):
    return {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}


def text(t):
    return {"content": [{"type": "text", "text": t}]}


def error_text(t):
    return {"content": [{"type": "text", "text": t}], "isError": True}


INITIALIZED = {
    "protocolVersion": "2025-06-18",
    "capabilities": {"tools": {"listChanged": True}, "resources": {"subscribe": False, "listChanged": True}},
    "serverInfo": {"name": "test-server", "version": "1.2.3"},
}

ECHO = 'server.register_tool_from_callable("echo", "", lambda a: repr(a), {})\n'


class TestMethods:
    @pytest.mark.parametrize(
        "req, answer",
        [
            (request("initialize", {"protocolVersion": "2025-11-25"}), ok(INITIALIZED)),
            (request("ping", id="a"), ok({}, id="a")),
            (request("prompts/list"), err(-32601, "Unknown method: prompts/list")),
            (request("notifications/initialized"), err(-32601, "Unknown method: notifications/initialized")),
            (request("Ping"), err(-32601, "Unknown method: Ping")),
            # every error text is redacted on its way out
            (request("x token=abc"), err(-32601, "Unknown method: x token=[REDACTED]")),
            (request("tools/call"), err(-32602, "Missing params")),
            (request("tools/call", {"name": 5}), err(-32602, "Missing tool name")),
            (request("tools/call", []), err(-32602, "Missing tool name")),
            (request("tools/call", {"name": "nope"}), ok(error_text("Unknown tool: nope"))),
            (request("tools/call", {"name": "echo"}), ok(text("None"))),
            (request("tools/call", {"name": "echo", "arguments": [1, 2]}), ok(text("[1, 2]"))),
            (request("tools/call", {"name": "echo", "arguments": {"b": 1.5, "a": [True, None, "é"]}}),
             ok(text("{'b': 1.5, 'a': [True, None, 'é']}"))),
            (request("tools/call", {"name": "echo", "arguments": 18446744073709551615}),
             ok(text("18446744073709551615"))),
            # integers beyond 64 bits arrive exact, as int
            (request("tools/call", {"name": "echo", "arguments": {"n": 2**70, "m": [-2**64 - 1, 18446744073709551616]}}),
             ok(text("{'n': 1180591620717411303424, 'm': [-18446744073709551617, 18446744073709551616]}"))),
            (request("tools/call", {"name": "echo", "arguments": [1e30, 2.5e-3]}), ok(text("[1e+30, 0.0025]"))),
            (request("tools/call", {"name": "echo", "arguments": 10**300}), ok(text(str(10**300)))),
            (request("resources/read"), err(-32602, "Missing params")),
            (request("resources/read", {}), err(-32602, "Missing resource URI")),
            (request("resources/read", {"uri": "mem://x"}), err(-32602, "Resource not found: mem://x")),
            (request("resources/list"), ok({"resources": [], "resourceTemplates": []})),
            (request("resources/templates/list"), ok({"resourceTemplates": []})),
            (request("tools/list"), ok({"tools": [{"name": "echo", "description": "",
                                                    "inputSchema": {"type": "object", "properties": {}}}]})),
        ],
        ids=lambda v: v["method"] if isinstance(v, dict) and "method" in v else "",
    )
    def test_answers(self, req, answer):
        assert exchange([req], ECHO) == [answer]

    @pytest.mark.parametrize("id", [1.5, "x", True, [1], {"k": 1}, -7, 0, -9223372036854775809, 2**64, 10**40])
    def test_ids_come_back_unchanged(self, id):
        assert exchange([request("ping", id=id)]) == [ok({}, id=id)]

    @pytest.mark.parametrize(
        "line",
        [
            '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"mark"}}',
            '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"mark"},"id":null}',
            '["2.0", null, "tools/call", {"name":"mark"}]',
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        ],
    )
    def test_notifications_run_nothing_and_get_no_answer(self, line):
        # Were the tool run, its print would put a line that is no JSON on the wire.
        setup = 'server.register_tool_from_callable("mark", "", lambda a: print("RAN", flush=True), {})\n'
        answers = exchange([line, request("ping")], setup)
        assert answers == [ok({})]

    @pytest.mark.parametrize(
        "line",
        ['{"jsonrpc":"1.0","id":1,"method":"ping"}', '{"jsonrpc":"2.0","id":1,"method":"ping","extra":[1,2]}',
         '["2.0", 1, "ping", null]', '["2.0", 1, "ping"]', '{"method":"ping","id":1,"params":null,"jsonrpc":""}'],
    )
    def test_accepted_request_forms(self, line):
        assert exchange([line]) == [ok({})]

    def test_initialize_is_optional_and_repeatable(self):
        answers = exchange([request("tools/list"), request("initialize", id=2), request("initialize", id=3)])
        assert answers == [ok({"tools": []}), ok(INITIALIZED, 2), ok(INITIALIZED, 3)]

    def test_resources(self):
        setup = """
server.register_resource_sync("mem://a", "a", "", "first")
server.register_resource_sync("mem://a", "a2", "second one", "second")
"""
        answers = exchange([request("resources/list"), request("resources/read", {"uri": "mem://a"}, id=2)], setup)
        assert answers == [
            ok({"resources": [{"uri": "mem://a", "name": "a2", "description": "second one", "mimeType": "text/plain"}],
                "resourceTemplates": []}),
            ok({"contents": [{"uri": "mem://a", "mimeType": "text/plain", "text": "second"}]}, 2),
        ]


class TestToolOutcomes:
    @pytest.mark.parametrize(
        "body, result",
        [
            ("return 42", text("42")),
            ("return None", text("null")),
            ("return 'plain'", text("plain")),
            ("return ToolCallResult.error('no')", error_text("no")),
            ("return ToolCallResult.text('')", text("")),
            ("raise ValueError('bad')", error_text("Python error: ValueError: bad")),
            ("raise ValueError()", error_text("Python error: ValueError: ")),
            ("raise KeyError('k')", error_text("Python error: KeyError: 'k'")),
            ("raise Unprintable()", error_text("Python error: Unprintable: <exception str() failed>")),
            # an exception's text leaves the process redacted, as the API server's 500 details do
            ("raise RuntimeError('failed with api_key=sk-live-123')",
             error_text("Python error: RuntimeError: failed with api_key=[REDACTED]")),
            ("raise ValueError(str({'token': 'abc123', 'n': 1}))",
             error_text("Python error: ValueError: {'token': [REDACTED], 'n': 1}")),
            ("raise OSError('no route to postgres://u:pw@10.0.0.5/db')",
             error_text("Python error: OSError: no route to postgres://[CREDENTIALS_REDACTED]@[INTERNAL_IP]/db")),
            ("return Opaque()", error_text("Python error: TypeError: Object of type Opaque is not JSON serializable")),
            # any value but a str is its compact JSON text, exact, by the rule of every JSON writer,
            # at the top level as nested
            ("return True", text("true")),
            ("return 1.5", text("1.5")),
            ("return {3, 1}", text("[1,3]")),
            ("return datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)", text('"2024-01-02T00:00:00+00:00"')),
            ("return {'at': datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)}",
             text('{"at":"2024-01-02T00:00:00+00:00"}')),
            ("return decimal.Decimal('1.10')", text('"1.10"')),
            ("return Color.RED", text('"red"')),
            ("return P(x=1, tags={2})", text('{"x":1,"tags":[2]}')),
            ("return [Color.RED, P(x=2, tags=())]", text('["red",{"x":2,"tags":[]}]')),
            ("return b'x'", error_text("Python error: TypeError: Object of type bytes is not JSON serializable")),
            ("return float('nan')", error_text("Python error: ValueError: Cannot convert float to JSON")),
            ("return {'ok': True, 'none': None}", text('{"ok":true,"none":null}')),
            ("return [1, 'é', (2, 3)]", text('[1,"é",[2,3]]')),
            ("return (2**70, {'at': datetime.date(2024, 1, 2)})", text('[1180591620717411303424,{"at":"2024-01-02"}]')),
            ("return {'s': {1}}", text('{"s":[1]}')),
            ("return {'b': b'x'}", error_text("Python error: TypeError: Object of type bytes is not JSON serializable")),
            ("return [float('nan')]", error_text("Python error: ValueError: Cannot convert float to JSON")),
            ("return 2**70", text("1180591620717411303424")),
            ("return '\\ud800'", None),  # a str that is not UTF-8 is an error result, never a crash
        ],
    )
    def test_sync_callbacks(self, body, result):
        setup = f"""
import dataclasses, datetime, decimal, enum
class Color(enum.Enum):
    RED = "red"
@dataclasses.dataclass
class P:
    x: int
    tags: object
class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")
class Opaque:
    def __str__(self):
        raise RuntimeError("no str")
def tool(args):
    {body}
server.register_tool_from_callable("t", "", tool, {{}})
"""
        [answer] = exchange([request("tools/call", {"name": "t"})], setup)
        if result is None:
            assert answer["result"]["isError"] is True
            assert answer["result"]["content"][0]["text"].startswith("Python error: UnicodeEncodeError: ")
        else:
            assert answer == ok(result)

    def test_non_callable_callback(self):
        [answer] = exchange([request("tools/call", {"name": "t"})],
                            'server.register_tool_from_callable("t", "", 42, {})\n')
        assert answer == ok(error_text("Python error: TypeError: 'int' object is not callable"))

    def test_a_result_object_returned_twice_gives_two_copies(self):
        setup = """
shared = ToolCallResult.text("same")
server.register_tool_from_callable("t", "", lambda a: shared, {})
"""
        answers = exchange([request("tools/call", {"name": "t"}), request("tools/call", {"name": "t"}, id=2)], setup)
        assert answers == [ok(text("same")), ok(text("same"), 2)]

    @pytest.mark.parametrize(
        "body, result",
        [
            ("await asyncio.sleep(0); return 'done'", text("done")),
            ("await asyncio.sleep(0); return ToolCallResult.error('late')", error_text("late")),
            ("await asyncio.sleep(0); raise ValueError('async bad')", error_text("Python error: ValueError: async bad")),
            ("return asyncio.current_task() is not None", text("true")),  # runs as a task of the serving loop
        ],
    )
    def test_async_callbacks_run_on_the_serving_loop(self, body, result):
        setup = f"""
async def tool(args):
    {body}
server.register_tool_from_callable("t", "", tool, {{}})
"""
        assert exchange([request("tools/call", {"name": "t"})], setup) == [ok(result)]

    def test_a_blocking_tool_leaves_the_event_loop_free(self):
        # The tool waits for an event that only a task on the serving loop sets: were the tool
        # run on the loop's thread (or holding it up), it would time out.
        setup = """
import threading
started, released = threading.Event(), threading.Event()
def tool(args):
    started.set()
    return "free" if released.wait(20) else "stalled"
async def release():
    while not started.is_set():
        await asyncio.sleep(0.01)
    released.set()
server.register_tool_from_callable("t", "", tool, {})
async def main():
    task = asyncio.ensure_future(release())
    await server.run_stdio()
    await task
asyncio.run(main())
"""
        source = PRELUDE + textwrap.dedent(setup)
        done = subprocess.run([sys.executable, "-c", source], input=b'{"jsonrpc":"2.0","id":1,"method":"tools/call",'
                              b'"params":{"name":"t"}}\n', capture_output=True, timeout=60, env=child_env())
        assert done.stdout == b'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"free"}]}}\n'

    def test_a_tool_registered_by_a_tool_is_listed_next(self):
        setup = """
def grow(args):
    server.register_tool_from_callable("added", "", lambda a: "x", {})
    server.register_resource_sync("mem://r", "r", "", "t")
    return "grown"
server.register_tool_from_callable("grow", "", grow, {})
"""
        answers = exchange([request("tools/call", {"name": "grow"}), request("tools/list", id=2),
                            request("resources/list", id=3)], setup)
        assert answers[0] == ok(text("grown"))
        assert sorted(t["name"] for t in answers[1]["result"]["tools"]) == ["added", "grow"]
        assert [r["uri"] for r in answers[2]["result"]["resources"]] == ["mem://r"]

    def test_a_function_whose_signature_gave_the_schema_takes_the_arguments_by_name(self):
        # It was called with one dict, so every function with named parameters failed; with a
        # parameters dict the callable still takes that one dict (the cases above).
        setup = """
def add(a: int, b: int = 10, *, scale: float = 1.0):
    return str((a + b) * scale)
async def greet(name: str, punct="!"):
    await asyncio.sleep(0)
    return f"hi {name}{punct}"
server.register_tool_from_callable("add", "", add)
server.register_tool_from_callable("greet", "", greet)
server.register_tool_from_callable("nothing", "", lambda: "none")
"""
        cases = [
            ({"name": "add", "arguments": {"a": 1, "b": 2}}, text("3.0")),
            ({"name": "add", "arguments": {"a": 1}}, text("11.0")),  # the default fills what the client left out
            ({"name": "add", "arguments": {"scale": 2, "a": 1}}, text("22.0")),  # a float parameter gets a float
            ({"name": "greet", "arguments": {"name": "x"}}, text("hi x!")),
            ({"name": "nothing"}, text("none")),
            ({"name": "nothing", "arguments": {}}, text("none")),
            ({"name": "add", "arguments": {"a": 1, "c": 3}},
             error_text("Python error: TypeError: add() got an unexpected keyword argument 'c'")),
            ({"name": "add", "arguments": {"b": 3}},
             error_text("Python error: TypeError: add() missing 1 required positional argument: 'a'")),
            ({"name": "add"}, error_text("Python error: TypeError: add() missing 1 required positional argument: 'a'")),
            ({"name": "add", "arguments": [1, 2]},
             error_text("Python error: TypeError: the tool takes its arguments by name: they must be a JSON object")),
            ({"name": "greet", "arguments": {"name": "y"}}, text("hi y!")),  # the server went on
        ]
        answers = exchange([request("tools/call", params, id=i) for i, (params, _) in enumerate(cases)], setup)
        assert answers == [ok(result, i) for i, (_, result) in enumerate(cases)]

    def test_positional_only_parameters_are_passed_by_position(self):
        # They cannot be named: they go by position, up to the first the client left out.
        setup = """
def f(a: int, b: int = 2, /, c: int = 3, *args, **kwargs):
    return f"{a} {b} {c} {args} {kwargs}"
server.register_tool_from_callable("f", "", f)
"""
        cases = [
            ({"a": 1}, text("1 2 3 () {}")),
            ({"b": 5, "a": 1, "c": 7}, text("1 5 7 () {}")),
            ({"a": 1, "extra": 0}, text("1 2 3 () {'extra': 0}")),
            ({"b": 5}, error_text("Python error: TypeError: f() missing 1 required positional argument: 'a'")),
        ]
        answers = exchange([request("tools/call", {"name": "f", "arguments": arguments}, id=i)
                            for i, (arguments, _) in enumerate(cases)], setup)
        assert answers == [ok(result, i) for i, (_, result) in enumerate(cases)]

    def test_serving_outlives_the_server_object(self):
        source = PRELUDE + textwrap.dedent("""
            import gc
            server.register_tool_from_callable("t", "", lambda a: "alive", {})
            async def main():
                global server
                serving = server.run_stdio()
                del server
                gc.collect()
                await serving
            asyncio.run(main())
        """)
        done = subprocess.run([sys.executable, "-c", source], input=b'{"jsonrpc":"2.0","id":1,"method":"tools/call",'
                              b'"params":{"name":"t"}}\n', capture_output=True, timeout=60, env=child_env())
        assert done.stdout == b'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"alive"}]}}\n'
