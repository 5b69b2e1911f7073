"""WebSocket sessions: handshake checks, framing, the Python side, close codes, pings and time-outs."""
import asyncio
import http.client
import json
import socket
import time

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

from api_server_support import RawWebSocket, Server, exchange, split_responses

pytestmark = pytest.mark.timeout(60)
APP = "ws"
SERVE_KWARGS = {"ws_max_message_size": 1024, "ws_ping_interval": 0, "ws_idle_timeout": 0}

TEXT, BINARY, CLOSE, PING, PONG, CONT = 0x1, 0x2, 0x8, 0x9, 0xA, 0x0


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def python_log(server):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    c.request("GET", "/log")
    return json.loads(c.getresponse().read())


def session_log(server, timeout=10):
    """What Python saw of a /probe session, once its handler has logged the end: the handler
    finishes after the client has its close, so a test waits for that entry, not for a pause."""
    got = []
    deadline = time.monotonic() + timeout
    while not (got and got[-1].startswith("{'closed': ")):
        assert time.monotonic() < deadline, got
        time.sleep(0.01)
        got += python_log(server)
    return got


def handshake(path, **fields):
    head = {"Host": "x", "Upgrade": "websocket", "Connection": "Upgrade",
            "Sec-WebSocket-Key": RawWebSocket.KEY, "Sec-WebSocket-Version": "13", **fields}
    method = head.pop("method", "GET")
    lines = "".join(f"{k}: {v}\r\n" for k, v in head.items() if v is not None)
    return f"{method} {path} HTTP/1.1\r\n{lines}Connection-Close-Marker: 1\r\n\r\n".encode()


class TestEchoWithARealClient:
    def test_text_bytes_and_fragments(self, server):
        async def main():
            async with connect(f"ws://127.0.0.1:{server.port}/echo") as ws:
                await ws.send("hi")
                first = await ws.recv()
                await ws.send(b"\x00\x01")
                second = await ws.recv()
                await ws.send(["frag", "mented"])  # one message in three frames
                third = await ws.recv()
                for i in range(100):
                    await ws.send("x" * 1000)
                    assert await ws.recv() == "x" * 1000
            return first, second, third, ws.close_code

        assert run(main()) == ("hi", b"\x00\x01", "fragmented", 1000)

    def test_route_with_a_path_parameter(self, server):
        async def main():
            async with connect(f"ws://127.0.0.1:{server.port}/rooms/7") as ws:
                await ws.send("r")
                return await ws.recv()

        assert run(main()) == "r"

    @pytest.mark.parametrize("expect", [None, "100-continue"])
    def test_101_carries_only_the_handshake_fields(self, server, expect):
        extra = f"Expect: {expect}\r\n" if expect else ""
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(handshake("/echo").replace(b"\r\n\r\n", f"\r\n{extra}\r\n".encode()))
            head = b""
            while not head.endswith(b"\r\n\r\n") or b" 101 " not in head:
                chunk = s.recv(1)
                assert chunk, head
                head += chunk
        *interim, final = head.decode("latin-1").lower().split("\r\n\r\n")[:-1]
        assert all("server" not in h for h in interim)  # an interim answer, if any, names nothing
        lines = final.split("\r\n")
        assert lines[0] == "http/1.1 101 switching protocols"
        assert sorted(lines[1:]) == ["connection: upgrade", "sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=",
                                     "upgrade: websocket"]


class TestFraming:
    def test_ping_is_answered_with_its_payload(self, server):
        ws = RawWebSocket(server.port, "/echo")
        ws.send_frame(PING, b"abc")
        assert ws.recv_frame() == (PONG, b"abc")
        ws.close()

    def test_fragmented_message_with_a_ping_between(self, server):
        ws = RawWebSocket(server.port, "/echo")
        ws.send_frame(TEXT, b"ab", fin=False)
        ws.send_frame(PING, b"p")
        ws.send_frame(CONT, b"cd", fin=False)
        ws.send_frame(CONT, b"ef")
        assert ws.recv_frame() == (PONG, b"p")
        assert ws.recv_frame() == (TEXT, b"abcdef")
        ws.close()

    @pytest.mark.parametrize("size, answer", [(1024, (TEXT, b"y" * 1024)), (1025, (CLOSE, b"\x03\xf1Message too large"))])
    def test_message_size_limit(self, server, size, answer):
        ws = RawWebSocket(server.port, "/echo")
        ws.send_frame(TEXT, b"y" * size)
        assert ws.recv_frame() == answer
        ws.close()

    def test_oversized_message_is_refused_on_its_header(self, server):
        ws = RawWebSocket(server.port, "/echo")
        ws.sock.sendall(bytes([0x81, 0x80 | 126]) + (1025).to_bytes(2, "big") + b"\0\0\0\0")  # no payload
        assert ws.recv_frame() == (CLOSE, b"\x03\xf1Message too large")
        ws.close()

    def test_oversized_message_in_fragments(self, server):
        ws = RawWebSocket(server.port, "/echo")
        for _ in range(3):
            ws.send_frame(BINARY if _ == 0 else CONT, b"z" * 400, fin=False)
        assert ws.recv_close() == (1009, "Message too large")
        ws.close()

    def test_unmasked_frame_ends_the_session(self, server):
        ws = RawWebSocket(server.port, "/echo")
        ws.send_frame(TEXT, b"hi", mask=False)
        assert ws.recv_close()[0] == 1002  # protocol error
        ws.close()


class TestPythonSide:
    def test_close_without_status(self, server):
        ws = RawWebSocket(server.port, "/probe")
        ws.send_frame(TEXT, b"one")
        assert ws.recv_frame() == (TEXT, b"ack")
        ws.send_frame(CLOSE, b"")
        assert ws.recv_close() == (None, None)  # echoed as it came: no status
        ws.close()
        assert session_log(server) == [
            "{'type': 'text', 'data': 'one'}",
            "{'type': 'close', 'code': None, 'reason': None}",
            "None",
            "{'closed': True}",
        ]

    def test_close_with_status_reaches_python(self, server):
        ws = RawWebSocket(server.port, "/probe")
        ws.send_frame(CLOSE, (4000).to_bytes(2, "big") + "bye é".encode())
        assert ws.recv_close() == (4000, "bye é")  # echoed unchanged
        ws.close()
        assert session_log(server)[0] == "{'type': 'close', 'code': 4000, 'reason': 'bye é'}"

    @pytest.mark.parametrize("command, close", [("close::", (1000, "")), ("close:1001:Going away", (1001, "Going away"))])
    def test_close_from_python(self, server, command, close):
        ws = RawWebSocket(server.port, "/probe")
        ws.send_frame(TEXT, command.encode())
        assert ws.recv_close() == close
        ws.close()
        assert "{'send_after_close': 'WebSocket connection is closed', 'closed': True}" in session_log(server)

    def test_concurrent_receives_take_different_messages(self, server):
        ws = RawWebSocket(server.port, "/probe")
        for text in (b"pair", b"m1", b"m2"):
            ws.send_frame(TEXT, text)
        assert ws.recv_frame() == (TEXT, b'["m1", "m2"]')
        ws.close()
        python_log(server)

    def test_send_bytes_from_a_list(self, server):
        ws = RawWebSocket(server.port, "/probe")
        ws.send_frame(TEXT, b"bytes-list")
        assert ws.recv_frame() == (BINARY, b"hi")
        ws.close()
        python_log(server)

    def test_operations_from_another_threads_loop(self, server):
        ws = RawWebSocket(server.port, "/threaded")
        ws.send_frame(TEXT, b"hey")
        assert ws.recv_frame() == (TEXT, b"thread:hey")
        assert ws.recv_close() == (1000, "Handler closed")
        ws.close()

    @pytest.mark.parametrize(
        "path, frames, close",
        [
            ("/returns", [(TEXT, b"before")], (1000, "Handler closed")),
            # A handler that raised closes as an internal error, never with its exception's text.
            ("/raises", [(TEXT, b"before")], (1011, "Handler error")),
            ("/raises_at_once", [], (1011, "Handler error")),
            ("/no_params", [], (1011, "Handler error")),  # the call itself raised TypeError
        ],
    )
    def test_how_a_handler_ended_is_the_close_code(self, server, path, frames, close):
        ws = RawWebSocket(server.port, path)
        assert [ws.recv_frame() for _ in frames] == frames
        assert ws.recv_close() == close
        ws.close()


class TestHandshake:
    @pytest.mark.parametrize(
        "path, fields, status, message",
        [
            ("/echo", {"Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ"}, 400,
             "Bad request: Invalid Sec-WebSocket-Key: not valid base64"),
            ("/echo", {"Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZR=="}, 400,
             "Bad request: Invalid Sec-WebSocket-Key: not valid base64"),  # stray bits
            ("/echo", {"Sec-WebSocket-Key": "YWJj"}, 400,
             "Bad request: Invalid Sec-WebSocket-Key: decoded key must be exactly 16 bytes"),
            ("/echo", {"Sec-WebSocket-Key": "d\u00e9"}, 400, "Bad request: Sec-WebSocket-Key contains invalid characters"),
            ("/nope", {"Sec-WebSocket-Key": "abc"}, 400,
             "Bad request: Invalid Sec-WebSocket-Key: not valid base64"),  # the key is checked first
            ("/nope", {}, 404, "Route not found: WebSocket endpoint not found: /nope"),
            ("/plain", {"Connection": "keep-alive, Upgrade"}, 404, "Route not found: WebSocket endpoint not found: /plain"),
            # not upgrade requests: dispatched as ordinary requests
            ("/plain", {"Sec-WebSocket-Key": None}, 200, None),
            ("/plain", {"Sec-WebSocket-Version": "8"}, 200, None),
            ("/plain", {"Sec-WebSocket-Version": "13, 8"}, 200, None),
            ("/echo", {"method": "POST"}, 404, "Route not found: POST /echo"),
        ],
    )
    def test_refusals(self, server, path, fields, status, message):
        raw = handshake(path, **fields).replace(b"\xc3\xa9", b"\xe9")
        with_close = raw.replace(b"Connection-Close-Marker: 1\r\n", b"")
        responses = split_responses(exchange(server.port, with_close, until_close=False, expect=(b"HTTP/1.1", 1)))
        got_status, _, body = responses[0]
        assert got_status == status
        if message is not None:
            assert json.loads(body) == {"detail": message}


def test_pings_idle_and_pong_timeouts():
    server = Server("ws", {"ws_ping_interval": 1, "ws_idle_timeout": 2})
    try:
        # a client that answers no ping: pings of 16 bytes every second, then the pong time-out
        ws = RawWebSocket(server.port, "/quiet")
        start = time.monotonic()
        opcode, payload = ws.recv_frame()
        assert opcode == PING and len(payload) == 16 and 0.8 < time.monotonic() - start < 1.8
        assert abs(int.from_bytes(payload, "little") - time.time() * 1000) < 5000
        ws.send_frame(TEXT, b"")  # activity keeps the idle clock from running out first
        pings = 1
        while True:
            opcode, payload = ws.recv_frame()
            if opcode != PING:
                break
            pings += 1
            ws.send_frame(TEXT, b"")
        assert (opcode, payload) == (CLOSE, b"\x03\xe9Pong timeout") and pings == 3
        ws.close()

        # a quiet client that answers pings is never idle; one that answers nothing times out
        async def answering():
            async with connect(f"ws://127.0.0.1:{server.port}/quiet") as w:
                await asyncio.sleep(3.5)
                return w.state.name

        assert run(answering()) == "OPEN"
        ws = RawWebSocket(server.port, "/quiet")
        start = time.monotonic()
        assert ws.recv_close() == (1001, "Idle timeout")
        assert 1.8 < time.monotonic() - start < 3.5
        ws.close()
    finally:
        code, out, err = server.stop()
    assert (code, err) == (0, "")
