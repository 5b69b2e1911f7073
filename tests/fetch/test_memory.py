"""Memory of large bodies: request bodies are sent from where the caller keeps them, and a
response body is held once, also after bytes(). Each check runs in a fresh process (its peak
RSS is the measure) against a loopback server of its own that neither keeps nor builds bodies.
Under an address-space limit every request ends with its result or an error and the client
goes on serving."""
import json
import re
import subprocess
import sys
import textwrap
import time

import pytest

from vorka._fetch import HttpClient

# Sanitizer runtimes keep freed memory in quarantine and move every realloc: RSS says nothing there.
rss_measured = pytest.mark.no_sanitizer(reason="sanitizer allocators distort RSS")

PROGRAM = textwrap.dedent(r"""
    import asyncio, resource, socket, sys, threading
    from vorka._fetch import HttpClient

    MB = 1 << 20

    def read_head(conn):
        head = b""
        while b"\r\n\r\n" not in head:
            piece = conn.recv(65536)
            if not piece:
                return None, b""
            head += piece
        head, _, rest = head.partition(b"\r\n\r\n")
        return head.decode("latin-1"), rest

    def serve_one(conn, download):
        with conn:
            head, rest = read_head(conn)
            if head is None:
                return
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            left = length - len(rest)
            while left > 0:  # read and drop: the server keeps nothing
                piece = conn.recv(min(left, 1 << 16))
                if not piece:
                    return
                left -= len(piece)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % download)
            chunk = b"z" * (1 << 16)
            for _ in range(download // len(chunk)):
                conn.sendall(chunk)

    def start_server(download):
        listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        def accept():
            while True:
                conn, _ = listener.accept()
                threading.Thread(target=serve_one, args=(conn, download), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()
        return "http://127.0.0.1:%d" % listener.getsockname()[1]

    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    async def uploads(base, count, size):
        data = b"u" * (size * MB)
        client = HttpClient(base_url=base, timeout=60)
        await client.get("/warm")
        before = peak_mb()
        replies = await asyncio.gather(*(client.post("/up", multipart={"f": ("f.bin", data)}) for _ in range(count)))
        assert all(r.status_code == 200 for r in replies)
        return peak_mb() - before

    async def download(base, size):
        client = HttpClient(base_url=base, timeout=60)
        before = peak_mb()
        response = await client.get("/down")
        body = response.bytes()
        assert len(body) == size * MB and body[:1] == b"z" and body[-1:] == b"z"
        return peak_mb() - before

    kind, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    base = start_server(size * MB if kind == "download" else 0)
    grown = asyncio.run(uploads(base, count, size) if kind == "uploads" else download(base, size))
    print(round(grown))
""")

def peak_growth_mb(*args):
    done = subprocess.run([sys.executable, "-c", PROGRAM, *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1])

class TestRequestBodies:
    @rss_measured
    def test_concurrent_uploads_share_the_callers_bytes(self):
        # 60 requests of one 4 MB bytes object: a copy per request would add 240 MB or more.
        assert peak_growth_mb("uploads", 60, 4) < 60

    def test_mutable_buffers_are_sent_as_they_were_when_the_call_was_made(self, run, server):
        data = bytearray(b"before")

        async def go():
            awaitable = HttpClient(base_url=server.base).post("/echo", multipart={"f": ("n", data)})
            data[:] = b"after!"
            return await awaitable
        run(go())
        assert b"\r\n\r\nbefore\r\n" in server.last().body

    def test_the_request_lets_go_of_the_bytes_it_sent(self, run, server):
        data = bytes(range(256)) * 4
        before = sys.getrefcount(data)

        async def go():
            return await HttpClient(base_url=server.base).post("/echo", multipart={"f": ("n", data)})
        run(go())
        assert data in server.last().body
        # The last reference goes on an io thread, without the lock: released a little later.
        deadline = time.monotonic() + 2
        while sys.getrefcount(data) != before and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sys.getrefcount(data) == before


class TestResponseBodies:
    @rss_measured
    def test_a_large_body_is_held_once(self):
        # 256 MB read with bytes(): the body and a copy of it would take 512 MB.
        assert peak_growth_mb("download", 1, 256) < 256 * 1.25

    def test_bytes_is_the_same_object_each_time(self, run, server):
        async def go():
            return await HttpClient(base_url=server.base).get("/bytes", params={"n": "5"})
        response = run(go())
        assert response.bytes() == b"xxxxx" and response.bytes() is response.bytes()
        assert response.text() == "xxxxx" and response.content_length() == 5


# Sixteen 16 MB bodies at once, with a time-out, then one small request on the same client.
# Each request prints how it ended: "ok", "BodyError" (the body error of a failed body
# allocation), "Dropped" (the call's error when a step of it failed on its io thread, where Asio
# itself found no memory), or its exception's type.
CAPPED_DOWNLOADS = """
import asyncio
from vorka._fetch import HttpClient

def ending(e):
    if isinstance(e, RuntimeError) and "body error" in str(e):
        return "BodyError"
    if isinstance(e, RuntimeError) and str(e).startswith("the native operation was dropped"):
        return "Dropped"
    return type(e).__name__

async def main():
    client = HttpClient(base_url={base!r}, timeout=50)

    async def one():
        try:
            response = await client.get("/bytes", params={{"n": str(16 << 20)}})
            return "ok" if len(response.bytes()) == 16 << 20 else "short"
        except Exception as e:
            return ending(e)

    try:
        endings = await asyncio.wait_for(asyncio.gather(*(one() for _ in range(16))), {watchdog})
    except TimeoutError:
        print("hung")
        return
    print(" ".join(endings))
    response = await client.get("/bytes", params={{"n": "5"}})
    print("next", response.status_code, response.bytes())

asyncio.run(main())
"""

ENDINGS = {"ok", "MemoryError", "TimeoutError", "BodyError", "Dropped"}


class TestUnderAddressSpaceLimit:
    # The rooms reach from where the first transfers fail to where most bodies fit.
    @pytest.mark.parametrize("room_mib", range(30, 160, 10))
    def test_every_request_ends_and_the_client_serves_the_next(self, run_capped, server, room_mib):
        # Without memory to arm curl's timer the engine dropped it and every transfer waited for
        # ever, its time-out too; an exception unwound through curl; the redaction patterns were
        # compiled (and their matchers built) by the first error text, where a failed allocation
        # ends the process.
        out = run_capped(CAPPED_DOWNLOADS.format(base=server.base, watchdog=20), room=room_mib << 20).splitlines()
        assert out[0] != "hung"
        endings = out[0].split()
        assert len(endings) == 16 and set(endings) <= ENDINGS, endings
        assert out[1] == "next 200 b'xxxxx'"


# 64 bodies of 4 MB at once in a child whose address space is capped before vorka is imported,
# near what they need together: some fit, the rest run out of memory on the way. Each request
# prints how long it took and how it ended, then one small request on the same client.
NEAR_THE_LIMIT = """
import resource
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
import asyncio, json, time
from vorka._fetch import HttpClient

async def main():
    # The test's own tasks are made before the client's threads take their room: near the limit
    # their few KiB could find none (a MemoryError of the test, not of a transfer).
    client = None

    async def one():
        started = time.monotonic()
        try:
            response = await client.get("/bytes", params={{"n": str(4 << 20)}})
            ending = ["ok" if len(response.bytes()) == 4 << 20 else "short", ""]
            del response
        except Exception as e:
            ending = [type(e).__name__, str(e)]
        return [time.monotonic() - started] + ending

    burst = asyncio.gather(*(one() for _ in range(64)))
    client = HttpClient(base_url={base!r}, timeout={timeout})
    print(json.dumps(await burst))
    response = await client.get("/bytes", params={{"n": "5"}})
    print("next", response.status_code, response.bytes())

asyncio.run(main())
"""

OUT_OF_MEMORY_TEXT = re.compile(
    r"out of memory: (\d+\.\d [MG]iB left under the address-space limit \(RLIMIT_AS\)"
    r"|not even the few KiB to read the memory limits)")


class TestNearTheLimit:
    @pytest.mark.no_sanitizer(reason="a sanitizer build cannot load under an address-space limit")
    @pytest.mark.parametrize("limit_mib", [260, 280, 300])
    def test_transfers_that_run_out_fail_at_once_saying_so(self, server, limit_mib):
        # A failed body buffer was a RuntimeError "body error", Python's failed bytes object a
        # MemoryError with no text, and curl's own lack of memory (a socket or timer it did not
        # get to set up) left transfers waiting for their time-out.
        timeout = 60
        source = NEAR_THE_LIMIT.format(limit=limit_mib << 20, base=server.base, timeout=timeout)
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        results, next_line = done.stdout.splitlines()
        results = json.loads(results)
        assert len(results) == 64
        assert max(seconds for seconds, _, _ in results) < timeout / 3, results
        failures = [(kind, text) for _, kind, text in results if kind != "ok"]
        assert all(kind == "MemoryError" and OUT_OF_MEMORY_TEXT.fullmatch(text) for kind, text in failures), failures
        assert next_line == "next 200 b'xxxxx'"
