"""The stdio loop at the byte level: line framing, parse failures, the end of input, I/O errors
and cancellation, driven through a raw pipe."""
import json
import os
import subprocess
import sys
import time

import pytest

from mcp_support import child_env, exchange, run_server, server_source

PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
PONG = b'{"jsonrpc":"2.0","id":1,"result":{}}\n'


def parse_error(message):
    return {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error: " + message}}


class TestFraming:
    @pytest.mark.parametrize(
        "data, expected",
        [
            (b"\n\n  \n", b""),
            (PING, PONG),                                       # a last line without LF
            (PING + b"\r\n", PONG),                             # CR LF
            (b"\t " + PING + b" \r\n", PONG),                   # ASCII white space around
            ("\u00a0\u3000\u2028".encode() + PING + "\u0085\u205f".encode() + b"\n", PONG),  # Unicode White_Space
            (b"\n" + PING + b"\n\n" + PING + b"\n", PONG + PONG),
            (b"\xef\xbb\xbf" + PING + b"\n", None),             # a BOM is no white space: a parse error
        ],
        ids=["blank", "no-final-lf", "crlf", "ascii-space", "unicode-space", "blank-between", "bom"],
    )
    def test_lines(self, data, expected):
        done = run_server(stdin=data)
        assert done.returncode == 0, done.stderr
        if expected is None:
            answer = json.loads(done.stdout)
            assert answer["id"] is None and answer["error"]["code"] == -32700
        else:
            assert done.stdout == expected

    def test_answers_keep_the_order_of_a_large_burst(self):
        lines = [{"jsonrpc": "2.0", "id": i, "method": "ping"} for i in range(3000)]
        assert [a["id"] for a in exchange(lines)] == list(range(3000))

    def test_a_long_line_split_across_reads(self):
        text = "x" * 300_000
        setup = 'server.register_tool_from_callable("len", "", lambda a: len(a["s"]), {})'
        [answer] = exchange([{"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                              "params": {"name": "len", "arguments": {"s": text}}}], setup)
        assert answer["result"] == {"content": [{"type": "text", "text": "300000"}]}


class TestParseFailures:
    @pytest.mark.parametrize(
        "line, message",
        [
            ("{", "EOF while parsing at line 1 column 1"),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"} x', "JSON has non-whitespace trailing characters after the value at line 1 column 41"),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"}',
             "JSON has non-whitespace trailing characters after the value at line 1 column 40"),
            ('{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}', "duplicate field `id` at line 1 column 47"),
            ('{"jsonrpc":"2.0","method":"ping","method":"ping"}', "duplicate field `method` at line 1 column 49"),
            ('{"id":1,"method":"ping"}', "missing field `jsonrpc` at line 1 column 24"),
            ('{"jsonrpc":"2.0","id":1}', "missing field `method` at line 1 column 24"),
            ('{"jsonrpc":null,"id":1,"method":"ping"}', "invalid type: null, expected a string for `jsonrpc` at line 1 column 39"),
            ('{"jsonrpc":"2.0","id":1,"method":5}', "invalid type: integer `5`, expected a string for `method` at line 1 column 35"),
            ('["2.0", 7]', "invalid length 2, expected a request array of 3 or 4 elements at line 1 column 10"),
            ('["2.0", 7, "ping", null, 1]', "invalid length 5, expected a request array of 3 or 4 elements at line 1 column 27"),
            ("5", "invalid type: integer `5`, expected a JSON-RPC request at line 1 column 1"),
            ('"ping"', "invalid type: a string, expected a JSON-RPC request at line 1 column 6"),
            ('{"jsonrpc":"2.0","id":1e400,"method":"ping"}', "Number is bigger than the maximum value of its type at line 1 column 22"),
            ('{"jsonrpc":"2.0","id":1' + "0" * 400 + ',"method":"ping"}',
             "Number is bigger than the maximum value of its type at line 1 column 22"),  # exact only within float range
            ('{"jsonrpc":"2.0","id":"\\ud800","method":"ping"}', "Invalid surrogate Unicode code point at line 1 column 29"),
            ('{"jsonrpc":"2.0","id":1,"method":"ping",}', "JSON has a comma after the last value in an array or object at line 1 column 40"),
        ],
    )
    def test_one_answer_with_null_id_and_the_loop_goes_on(self, line, message):
        answers = exchange([line, PING])
        assert answers == [parse_error(message), {"jsonrpc": "2.0", "id": 1, "result": {}}]

    @pytest.mark.parametrize("depth, ok", [(126, True), (127, True), (128, False), (5000, False)])
    def test_nesting_limit(self, depth, ok):
        params = "[" * (depth - 1) + "]" * (depth - 1)
        [answer] = exchange(['{"jsonrpc":"2.0","id":1,"method":"ping","params":' + params + "}"])
        if ok:
            assert answer == {"jsonrpc": "2.0", "id": 1, "result": {}}
        else:
            assert answer == parse_error("JSON nesting is deeper than 127 levels at line 1 column 175")


class TestNotUtf8:
    # A line that is not UTF-8 is a malformed line like any other: answered -32700 (under its id
    # when the rest of it reads as a request), and the loop goes on.
    @pytest.mark.parametrize("line, id, column", [
        (b'{"x":"\xff"}', None, 6),
        (b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"\xc3("}}', 7, 64),
        (b'{"jsonrpc":"2.0","id":"a\\"b","method":"ping","p":"\xed\xa0\x80"}', 'a"b', 50),
        (b'{"jsonrpc":"2.0","method":"ping","p":"\xff"}', None, 38),
        (b"\xc3", None, 0),
    ], ids=["not-a-request", "id-read", "escaped-id", "notification", "truncated"])
    def test_answered_and_the_loop_goes_on(self, line, id, column):
        done = run_server(stdin=line + b"\n" + PING + b"\n")
        assert done.returncode == 0, done.stderr
        first, second = done.stdout.splitlines(keepends=True)
        assert json.loads(first) == {"jsonrpc": "2.0", "id": id, "error": {
            "code": -32700, "message": f"Parse error: Invalid UTF-8 characters in json at line 1 column {column}"}}
        assert second == PONG

    def test_a_last_line_without_lf(self):
        done = run_server(stdin=PING + b"\n\xc3")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[0] + b"\n" == PONG and json.loads(done.stdout.splitlines()[1])["error"]["code"] == -32700


class TestEndOfInput:

    def test_stdin_dev_null(self):
        with open(os.devnull, "rb") as null:
            done = run_server(stdin=null)
        assert (done.returncode, done.stdout) == (0, b"")

    def test_stdin_regular_file(self, tmp_path):
        path = tmp_path / "requests"
        path.write_bytes(PING + b"\n" + b"{\n" + PING)
        with path.open("rb") as f:
            done = run_server(stdin=f)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0] + b"\n" == PONG and lines[2] + b"\n" == PONG
        assert json.loads(lines[1])["error"]["code"] == -32700


class TestFailuresAndCancel:
    def test_closed_stdout_is_a_broken_pipe(self):
        proc = subprocess.Popen([sys.executable, "-c", server_source()], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
        proc.stdout.close()
        try:
            proc.stdin.write(PING + b"\n")
            proc.stdin.flush()
        except BrokenPipeError:  # pragma: no cover - the child already ended
            pass
        _, err = proc.communicate(timeout=30)
        assert proc.returncode == 3
        assert err.decode().strip().endswith("RUNTIME_ERROR: Broken pipe")

    def test_cancel_ends_a_loop_waiting_for_input(self):
        script = """
import asyncio
from vorka._api import McpServer

async def main():
    task = asyncio.ensure_future(McpServer().run_stdio())
    await asyncio.sleep(0.2)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        await asyncio.sleep(0)  # the future's done-callbacks (the native cancel among them) run first
        print("cancelled", flush=True)
    await asyncio.sleep(0.2)  # the loop must not answer what comes later
asyncio.run(main())
"""
        proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=child_env())
        try:
            assert proc.stdout.readline() == b"cancelled\n"
            proc.stdin.write(PING + b"\n")
            proc.stdin.flush()
            out, _ = proc.communicate(timeout=30)
        finally:
            proc.kill()
        assert out == b""
        assert proc.returncode == 0

    def test_cancel_while_an_async_tool_runs(self):
        script = """
import asyncio, sys
from vorka._api import McpServer

started = asyncio.Event()
async def hang(args):
    started.set()
    await asyncio.sleep(3600)

async def main():
    server = McpServer()
    server.register_tool_from_callable("hang", "", hang, {})
    task = asyncio.ensure_future(server.run_stdio())
    await started.wait()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        print("cancelled", flush=True)
asyncio.run(main())
"""
        request = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang"}}\n'
        proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=child_env())
        try:
            proc.stdin.write(request)
            proc.stdin.flush()
            out, _ = proc.communicate(timeout=30)
        finally:
            proc.kill()
        assert out == b"cancelled\n"
