# tests/mcp/test_alloc_sweep.py: the stdio server with each allocation of a burst of requests
# failing in turn (tests/fail_new), armed inside the serving process: every request ends with its
# answer, the out-of-memory error under its own id (null only for a line that is not a request; a
# notification stays unanswered) or the tool's error result, the requests after it are served, the
# server ends when its input ends, and it serves the same burst exactly afterwards.
import json

import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

# The serving process: serve(data, n) runs run_stdio over data. argv: the Ns, "new" or "asio",
# failures in a row.
SERVING = r"""
import asyncio, fcntl, json, select
from vorka._api import McpServer, ToolCallResult

ASIO, IN_A_ROW = sys.argv[2] == "asio", int(sys.argv[3])
sys.stdout = os.fdopen(os.dup(1), "w")  # the sweep's lines: fd 1 becomes the server's output

def size(args):
    if args is None:  # its arguments were lost on the way
        return ToolCallResult.text("called without arguments")
    return str(len(args["text"]) + args["big"])

server = McpServer("sweep", "1.0")
server.register_tool_from_callable("size", "", size, {"text": {"type": "string", "required": True}})
server.register_resource_sync("mem://note", "note", "", "a note")

PING = b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n'

def pipe():
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)  # the whole burst, and its answers, without a wait
    return r, w

def read_line(fd):
    line = b""
    while not line.endswith(b"\n") and select.select([fd], [], [], 10)[0]:
        line += os.read(fd, 1)
    return line

async def serve(data, n=None):
    # How run_stdio ended and the answers to data; with n, the allocations n .. n + IN_A_ROW - 1
    # counted from its arrival fail (the loop is up and waiting by then).
    rin, win = pipe()
    rout, wout = pipe()
    os.dup2(rin, 0)
    os.dup2(wout, 1)
    os.close(rin)
    os.close(wout)
    task = asyncio.ensure_future(server.run_stdio())
    try:
        os.write(win, PING)
        if read_line(rout) != b'{"jsonrpc":"2.0","id":0,"result":{}}\n':
            return "no answer to the first ping", []
        if n is not None:
            fail_new.arm(n, IN_A_ROW, ASIO)
        try:
            os.write(win, data)
            os.close(win)
            win = None
            ended = kind(await asyncio.wait_for(task, 10))
        except asyncio.TimeoutError:
            ended = "the server did not end at the end of its input"
        except Exception as e:
            ended = kind(e)
        finally:
            fail_new.disarm()
        os.set_blocking(rout, False)
        out = b""
        try:
            while piece := os.read(rout, 1 << 20):
                out += piece
        except BlockingIOError:
            pass
        return ended, [json.loads(line) for line in out.splitlines()]
    finally:
        os.close(rout)
        if win is not None:
            os.close(win)

def out_of_memory(id):
    return {"jsonrpc": "2.0", "id": id, "error": {"code": -32603, "message": "Internal error: out of memory"}}
"""

CHILD = SERVING + r"""
LONG_ID = "an id too long to be kept inside its string"
# A line longer than one read (64 KiB), so that the read buffer grows during the burst, and an
# integer beyond 64 bits, whose conversion into the tool's arguments allocates (the tool must
# never run without them); an id with an escape, whose finding again needs memory.
BURST = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize"},
    {"jsonrpc": "2.0", "id": LONG_ID, "method": "tools/list"},
    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
     "params": {"name": "size", "arguments": {"text": "x" * 100_000, "big": 2**70}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": [4], "method": "resources/read", "params": {"uri": "mem://note"}},
    "{",
    {"jsonrpc": "2.0", "id": 6, "method": "no/such"},
    {"jsonrpc": "2.0", "id": "tab\there", "method": "ping"},
]
DATA = b"".join((r if isinstance(r, str) else json.dumps(r)).encode() + b"\n" for r in BURST)

def kinds(answers, expected):
    # The kinds of the answers ("ok": as without a failure, "error": the out-of-memory answer or
    # the tool's error result) when they pair with the lines in order; None when they do not.
    if not expected:
        return None if answers else set()
    (want, id), rest = expected[0], expected[1:]
    options = []
    if want is None:  # a notification: never answered
        options.append((answers, None))
    elif answers:
        got = answers[0]
        tool_error = got.get("id") == id and "content" in want.get("result", {}) and got.get("result", {}).get("isError")
        if got == want:
            options.append((answers[1:], "ok"))
        elif got == out_of_memory(id) or tool_error:  # under its own id: null only for a line not a request
            options.append((answers[1:], "error"))
    for left, k in options:
        found = kinds(left, rest)
        if found is not None:
            return found | ({k} if k else set())
    return None

async def one(n):
    ended, answers = await serve(DATA, n)
    if ended != "ok":
        return f"run_stdio: {ended}; answers: {answers}"
    found = kinds(answers, EXPECTED)
    if found is None:
        return f"the answers do not pair with the requests: {json.dumps(answers)[:3000]}"
    if await serve(DATA) != ("ok", REFERENCE):
        return "the burst afterwards is answered otherwise"
    return " ".join(sorted(found))

async def reference():
    # The burst's answers without a failure, and for each line its answer (None: a notification)
    # and id.
    ended, answers = await serve(DATA)
    assert ended == "ok" and len(answers) == 7, answers
    assert answers[2]["result"] == {"content": [{"type": "text", "text": str(100_000 + 2**70)}]}, answers[2]
    it = iter(answers)
    expected = []
    for r in BURST:
        if isinstance(r, dict) and "id" not in r:
            expected.append((None, None))
        else:
            expected.append((next(it), r["id"] if isinstance(r, dict) else None))
    return answers, expected

REFERENCE, EXPECTED = asyncio.run(reference())
sweep(lambda n: asyncio.run(one(n)))
"""


class TestEachAllocationFailing:
    # The burst makes about 120 operator new calls and none of Asio's own (the loop runs on a
    # blocking-pool thread); past the end none fails.
    @pytest.mark.parametrize("kinds", ["new", "asio"])
    @pytest.mark.parametrize("in_a_row", [1, 4])
    def test_every_request_is_answered_and_the_server_goes_on(self, fail_new_sweep, kinds, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, 130)), args=(kinds, in_a_row))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "error"}}
        assert not bad, bad
        assert sum("error" in o for o in outcomes.values()) > 100


# One line (argv[4] holds them, as JSON; the sweep's N is the line's index) served with the first
# allocation after its arrival failing, and as many in a row: what run_stdio answered to it, and
# to a ping after it, without a failure and then with.
LINE_CHILD = SERVING + r"""
LINES = json.loads(sys.argv[4])
AFTER = b'{"jsonrpc":"2.0","id":"after","method":"ping"}\n'

async def both(i):
    data = LINES[i].encode() + b"\n" + AFTER
    return json.dumps([await serve(data), await serve(data, 1)])

sweep(lambda i: asyncio.run(both(i)))
"""

NOT_A_REQUEST = object()
NOTIFICATION = object()


def out_of_memory(id):
    return {"jsonrpc": "2.0", "id": id, "error": {"code": -32603, "message": "Internal error: out of memory"}}


class TestTheIdOfALineWhoseParseFailed:
    # The request's id is found in its line again without building anything: the outermost
    # object's (or array's second) value, whatever nests inside or around it, as the line has it.
    LINES = [
        ('{"jsonrpc":"2.0","id":5,"method":"ping"}', 5),
        ('{ "id" : "x" , "jsonrpc" : "2.0" , "method" : "ping" }', "x"),
        ('{"jsonrpc":"2.0","\\u0069d":"a\\"b","method":"ping"}', 'a"b'),
        ('{"params":{"id":1,"x":[{"id":2}]},"jsonrpc":"2.0","method":"ping","id":[3,{"id":4}],"more":{"id":5}}',
         [3, {"id": 4}]),
        ('[ "2.0" , 7 , "ping" ]', 7),
        ('["2.0",{"k":[1,"]}"],"e":{}},"ping",{"id":9}]', {"k": [1, "]}"], "e": {}}),
        ('{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"}', 123456789012345678901234567890),
        ('{"jsonrpc":"2.0","id":-1.5e3,"method":"ping"}', -1500.0),
        ('{"jsonrpc":"2.0","method":"ping"}', NOTIFICATION),
        ('{"jsonrpc":"2.0","id":null,"method":"ping"}', NOTIFICATION),
        ('["2.0",null,"ping"]', NOTIFICATION),
        ('{"jsonrpc":"2.0","id":5}', NOT_A_REQUEST),
        ('{"jsonrpc":2,"id":5,"method":"ping"}', NOT_A_REQUEST),
        ('{"jsonrpc":"2.0","id":5,"method":["ping"]}', NOT_A_REQUEST),
        ('{"jsonrpc":"2.0","id":5,"id":6,"method":"ping"}', NOT_A_REQUEST),
        ('["2.0",5]', NOT_A_REQUEST),
        ('["2.0",5,6]', NOT_A_REQUEST),
        ('{"jsonrpc":"2.0","id":5,"method":"ping"', NOT_A_REQUEST),
        ('{"jsonrpc":"2.0","id":5,"method":"ping"}}', NOT_A_REQUEST),
        ('5', NOT_A_REQUEST),
    ]

    @pytest.mark.parametrize("in_a_row", [1, 4])
    def test_the_answer_carries_its_id(self, fail_new_sweep, in_a_row):
        lines = [line for line, _ in self.LINES]
        outcomes = fail_new_sweep(LINE_CHILD, list(range(len(lines))), args=("new", in_a_row, json.dumps(lines)))
        after = {"jsonrpc": "2.0", "id": "after", "result": {}}
        bad = {}
        for i, (line, id) in enumerate(self.LINES):
            (plain_end, plain), (failing_end, failing) = json.loads(outcomes[i])
            if id is NOTIFICATION:
                answers = [[]]
            elif id is NOT_A_REQUEST:
                answers = [[out_of_memory(None)]]
                assert plain[0]["id"] is None and plain[0]["error"]["code"] == -32700, (line, plain)
                answers.append(plain[:1])
            else:
                answers = [[out_of_memory(id)]]
                assert plain[0] == {"jsonrpc": "2.0", "id": id, "result": {}}, (line, plain)
                if in_a_row > 1:  # finding the id of a line with an escape needs room: it is served later
                    answers.append(plain[:1])
            if (plain_end, failing_end) != ("ok", "ok") or plain[-1] != after or failing[:-1] not in answers or \
                    failing[-1] not in (after, out_of_memory("after")):
                bad[line] = (plain_end, plain, failing_end, failing)
        assert not bad, bad
