# tests/api_server/test_alloc_sweep.py: the server with each allocation of a burst of requests,
# and of a burst of WebSocket echo sessions, failing in turn (tests/fail_new): every request ends,
# with its answer, an error status or its connection closed; every session ends, with its echo,
# a close frame or its connection closed, and its handler returns; the server serves the requests
# and sessions after it, and serve() returns on SIGTERM.
import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

# The end of each child: the server runs on the main thread; the sweep drives it from another,
# with blocking sockets (Python's own memory only), once it answers (ready(burst())), and SIGTERM
# ends serve().
DRIVE = r"""
import time

def drive():
    for _ in range(500):  # until it answers: a listening socket takes connections before serve() runs
        try:
            if ready(burst()):
                break
        except OSError:
            time.sleep(0.01)
    sweep(one)
    os.kill(os.getpid(), signal.SIGTERM)

threading.Thread(target=drive, daemon=True).start()
print("serve returned", app.serve("127.0.0.1", PORT, **SERVE_KWARGS), flush=True)
"""

# argv: the Ns, "asio" when Asio's own allocations count too, failures in a row.
CHILD = r"""
import asyncio, signal, socket, threading
from vorka import _api as api

ASIO, IN_A_ROW = sys.argv[2] == "asio", int(sys.argv[3])

async def coro(req):
    await asyncio.sleep(0)
    return {"b": 2}

app = api.ApiApp()
app.register_route("GET", "/plain", lambda req: {"a": 1})
app.register_route("GET", "/coro", coro)
app.register_route("POST", "/echo", lambda req: {"len": len(req["body"])})
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    PORT = s.getsockname()[1]

# The request, the status and body of its answer (None: any body).
REQUESTS = [
    (b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", "200", b'{"a":1}'),
    (b"GET /coro HTTP/1.1\r\nHost: x\r\n\r\n", "200", b'{"b":2}'),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", "200", b'{"len":5}'),
    (b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "404", None),
]

def burst():
    return http_burst(PORT, [request for request, _, _ in REQUESTS])

def one(n):
    return http_sweep_one(n, IN_A_ROW, ASIO, burst, [(status, body) for _, status, body in REQUESTS])

def ready(answers):
    return answers[0][0] == "200"

SERVE_KWARGS = {}
""" + DRIVE


class TestEachAllocationFailing:
    def test_requests_end_and_the_server_serves_on(self, http_server_sweep):
        bad = http_server_sweep(CHILD)
        assert not bad, bad


# argv as above. Four echo sessions at once: each opens, sends one text message and, once its
# echo came, a close of its own. Every read has a time-out, so a session that hangs (no echo, no
# close) is an outcome, not a stuck child; so is a handler that never returns.
WS_CHILD = r"""
import signal, socket, threading, time
from vorka import _api as api

ASIO, IN_A_ROW = sys.argv[2] == "asio", int(sys.argv[3])
HANDSHAKE = (b"GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
running = [0]  # handlers that have not returned

async def echo(ws):
    running[0] += 1
    try:
        while (m := await ws.receive()) is not None and m["type"] == "text":
            await ws.send_text(m["data"])
    finally:
        running[0] -= 1

app = api.ApiApp()
app.register_websocket_route("/echo", echo)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    PORT = s.getsockname()[1]

def frame(opcode, payload):  # a client frame, masked with a zero key
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + bytes(4) + payload

def exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError
        data += piece
    return data

def next_frame(sock):  # (opcode, payload) of the next frame other than a ping
    while True:
        b0, b1 = exact(sock, 2)
        n = b1 & 0x7F
        if n >= 126:
            n = int.from_bytes(exact(sock, 2 if n == 126 else 8), "big")
        opcode, payload = b0 & 0x0F, exact(sock, n)
        if opcode != 0x9:
            return opcode, payload

def session_end(sock, text):
    # "ok": the echo, then the close handshake; "error": the server's close frame (or an error
    # status) first; "closed": the connection ended first; None: nothing came in time.
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = sock.recv(1)
            if not piece:
                return "closed"
            head += piece
        if head.split(b" ")[1] != b"101":
            return "error"
        sock.sendall(frame(0x1, text))
        opcode, payload = next_frame(sock)
        if opcode == 0x8:
            return "error"
        if (opcode, payload) != (0x1, text):
            return f"the echo {opcode} {payload!r}"
        sock.sendall(frame(0x8, b"\x03\xe8"))
        return "ok" if next_frame(sock)[0] == 0x8 else "no close after the echo"
    except socket.timeout:
        return None
    except ConnectionError:
        return "closed"

def burst():
    socks = []
    try:
        for _ in range(4):
            socks.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
            socks[-1].sendall(HANDSHAKE)
        return [session_end(sock, b"echo %d" % i) for i, sock in enumerate(socks)]
    finally:
        for sock in socks:
            sock.close()

def handlers_returned():
    deadline = time.monotonic() + 20  # a bound no load reaches: only a handler that never returns gets there
    while running[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    return not running[0]

def one(n):
    fail_new.arm(n, IN_A_ROW, ASIO)
    try:
        ended = burst()
    finally:
        fail_new.disarm()
    if None in ended:
        return f"a session hung: {ended}"
    after = burst()
    if after != ["ok"] * 4:
        return f"the sessions after the failure: {after}"
    if not handlers_returned():
        return f"{running[0]} handlers never returned"
    return " ".join(sorted(set(ended)))

def ready(ended):
    return ended == ["ok"] * 4

SERVE_KWARGS = {"ws_ping_interval": 0, "ws_idle_timeout": 0}  # no tick to wake a session that sleeps
""" + DRIVE


class TestEachAllocationOfAWebSocketBurstFailing:
    def test_sessions_end_and_the_server_serves_on(self, http_server_sweep):
        bad = http_server_sweep(WS_CHILD, counts={"new": 300, "asio": 420})  # the whole burst
        assert not bad, bad
