# tests/api_server/test_alloc_sweep.py: the server with each allocation of a burst of requests
# failing in turn (tests/fail_new): every request ends, with its answer, an error status or its
# connection closed; the server answers the requests after it, and serve() returns on SIGTERM.
import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

# argv: the Ns, "asio" when Asio's own allocations count too, failures in a row. The server runs
# on the main thread; the sweep drives it from another, with blocking sockets (Python's own
# memory only).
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

REQUESTS = [
    (b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", b'{"a":1}'),
    (b"GET /coro HTTP/1.1\r\nHost: x\r\n\r\n", b'{"b":2}'),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", b'{"len":5}'),
    (b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", None),  # 404
]

def answer(sock):
    # The status line and body of one answer, "closed" when the server closed first, None when
    # nothing came in time.
    data = b""
    try:
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                length = int(next((l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), b"0"))
                if len(rest) >= length:
                    return head.split(b"\r\n")[0].split(b" ")[1].decode(), rest[:length]
            piece = sock.recv(65536)
            if not piece:
                return "closed", b""
            data += piece
    except socket.timeout:
        return None, b""
    except ConnectionError:
        return "closed", b""

def burst():
    socks = []
    for request, _ in REQUESTS:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(request)
        socks.append(s)
    try:
        return [answer(s) for s in socks]
    finally:
        for s in socks:
            s.close()

def one(n):
    fail_new.arm(n, IN_A_ROW, ASIO)
    try:
        ended = burst()
    finally:
        fail_new.disarm()
    if any(status is None for status, _ in ended):
        return "a request never ended"
    after = burst()
    if [(status, body) for status, body in after[:3]] != [("200", want) for _, want in REQUESTS[:3]] or after[3][0] != "404":
        return f"the requests after the failure: {after}"
    kinds = {"ok" if status == "200" else "error" if status[0] in "45" else "closed" for status, _ in ended}
    return " ".join(sorted(kinds))

def drive():
    for _ in range(500):  # until it answers: a listening socket takes connections before serve() runs
        try:
            if burst()[0][0] == "200":
                break
        except OSError:
            time.sleep(0.01)
    sweep(one)
    os.kill(os.getpid(), signal.SIGTERM)

import time
threading.Thread(target=drive, daemon=True).start()
print("serve returned", app.serve("127.0.0.1", PORT), flush=True)
"""


class TestEachAllocationFailing:
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 150), ("asio", 250)])
    def test_requests_end_and_the_server_serves_on(self, fail_new_sweep, kinds, count, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, count)), args=(kinds, in_a_row))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "error", "closed"}}
        assert not bad, bad
