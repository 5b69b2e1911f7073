# tests/fetch/test_alloc_sweep.py: the HTTP client with each allocation of a burst of requests
# failing in turn (tests/fail_new): every request ends with its response, MemoryError or the word
# that it was dropped, and the client serves the requests after it.
import pathlib

import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

FETCH_TESTS = pathlib.Path(__file__).resolve().parent

# argv: the Ns, this folder, "asio" when Asio's own allocations count too, failures in a row.
CHILD = r"""
import asyncio
sys.path.insert(0, sys.argv[2])
from fetch_fake_server import FakeServer
from vorka._fetch import HttpClient

server = FakeServer()
ASIO, IN_A_ROW = sys.argv[3] == "asio", int(sys.argv[4])

async def status(make):
    return (await call(make)).status_code

async def burst(client):
    return await asyncio.gather(status(lambda: client.get("/echo")), status(lambda: client.post("/echo", json={"a": [1, 2]})),
                                status(lambda: client.get("/status/404")), status(lambda: client.get("/gzip")),
                                return_exceptions=True)

async def main(n):
    client = HttpClient(base_url=server.base, timeout=10)
    return await burst_sweep_one(n, IN_A_ROW, ASIO, lambda: burst(client), lambda after: after == [200, 200, 404, 200])

sweep(lambda n: asyncio.run(main(n)))
server.close()
"""


class TestEachAllocationFailing:
    # The burst makes about 170 operator new calls, 230 with Asio's own allocations.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 200), ("asio", 260)])
    def test_requests_end_and_the_client_serves_on(self, fail_new_sweep, kinds, count, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, count)), args=(FETCH_TESTS, kinds, in_a_row))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped"}}
        assert not bad, bad
        assert any("memory" in o for o in outcomes.values())
