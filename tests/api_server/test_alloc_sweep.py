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
    def test_requests_end_and_the_server_serves_on(self, http_server_sweep):
        bad = http_server_sweep(CHILD)
        assert not bad, bad
