# tests/qc/test_server_alloc_sweep.py: the route-table TestServer with each allocation of a burst
# of requests failing in turn (tests/fail_new): every request ends, with its answer, an error
# status or its connection closed, and the server answers the requests after it.
import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

# argv: the Ns, "asio" when Asio's own allocations count too, failures in a row. The server runs
# on the library's io threads; the child drives it with blocking sockets (Python's own memory only).
CHILD = r"""
import asyncio
from vorka import _farsk as f

ASIO, IN_A_ROW = sys.argv[2] == "asio", int(sys.argv[3])

server = f.TestServer()
server.routes({"/users": {"a": 1}, "/num": 42})

async def start():
    return await server.start()

handle = asyncio.run(start())

# The request, the status and body of its answer.
REQUESTS = [
    (b"GET /users HTTP/1.1\r\nHost: x\r\n\r\n", "200", b'{"a":1}'),
    (b"GET /num HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200", b"42"),
    (b'POST /users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{"x": 1}',
     "404", b'{"error":"Not found","path":"/users"}'),
    (b"GET /%FF HTTP/1.1\r\nHost: x\r\n\r\n", "400", b"Invalid URL: Invalid UTF-8 in `path`"),
]

def burst():
    return http_burst(handle.port, [request for request, _, _ in REQUESTS], timeout=5)

def one(n):
    return http_sweep_one(n, IN_A_ROW, ASIO, burst, [(status, body) for _, status, body in REQUESTS])

sweep(one)
handle.stop()
"""


class TestEachAllocationFailing:
    def test_requests_end_and_the_server_serves_on(self, http_server_sweep):
        bad = http_server_sweep(CHILD)
        assert not bad, bad
