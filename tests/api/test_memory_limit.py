"""A server under an address-space limit near its need: bursts of big requests each end with a
response or a closed connection, the process is never ended by a signal, and it serves the next
request.

The server runs in a child under RLIMIT_AS; the clients (this process) have no limit.
"""
import concurrent.futures
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

pytestmark = [
    pytest.mark.timeout(180),
    pytest.mark.no_sanitizer(reason="an address-space limit is meaningless beside a sanitizer's shadow memory"),
]

# Prints "ready" once listening; the limit is set before the first request arrives.
SERVER = r"""
import resource, socket, sys, time
from vorka import _api as api

port, limit = int(sys.argv[1]), int(sys.argv[2]) << 20
app = api.ApiApp()

def size(req):
    time.sleep(0.02)  # held up: the watchdog starts helper threads for the queued ones
    return {"n": len(req["body"] or b"")}

async def size_async(req):
    return {"n": len(req["body"] or b"")}

app.register_route("POST", "/sync", size)
app.register_route("POST", "/async", size_async)
app.register_route("GET", "/small", lambda r: {"ok": True})
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
print("ready", flush=True)
app.serve("127.0.0.1", port)
print("served", flush=True)
"""

BODY_BYTES = 4 << 20
CONCURRENT = 64
WATCHDOG = 30.0  # seconds a request may take before it counts as hung


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"server ended before listening: {proc.returncode} {proc.communicate()[1][-2000:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not listen")


def request(port, method, path, body=b""):
    """The response's status, or "closed" when the server closed the connection unanswered;
    "hung" when nothing came within the watchdog's time."""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WATCHDOG) as s:
            try:
                s.sendall(head.encode() + body)
            except OSError:
                pass  # refused mid-body: the answer (or the close) is still to be read
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except socket.timeout:
        return "hung"
    except (ConnectionResetError, BrokenPipeError):
        return "closed"
    except ConnectionRefusedError:
        return "refused"  # nobody listens: the server has ended
    if not data:
        return "closed"
    return int(data.split(b" ", 2)[1])


@pytest.mark.parametrize("limit_mib", [760, 900, 1200])
def test_big_requests_near_the_limit_end_and_the_server_lives(limit_mib):
    # Under the limit, a failure while the runner unwound a MemoryError dropped the request's
    # waiting coroutine, whose destruction needed memory: terminate. A helper thread started
    # for a held-up synchronous handler ended the process registering a thread-local destructor.
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(port), str(limit_mib)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ)
    try:
        wait_listening(port, proc)
        body = b"x" * BODY_BYTES
        outcomes = []
        with concurrent.futures.ThreadPoolExecutor(CONCURRENT) as pool:
            for path in ("/sync", "/async") * 3:
                burst = [pool.submit(request, port, "POST", path, body) for _ in range(CONCURRENT)]
                outcomes += [f.result() for f in burst]
                assert proc.poll() is None, f"server ended: {proc.returncode} {proc.communicate()[1][-3000:]}"
        assert "hung" not in outcomes
        assert set(outcomes) <= {200, 500, 503, 413, "closed"}, outcomes
        assert request(port, "GET", "/small") == 200
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    assert proc.returncode == 0, err[-3000:]
    assert out.split() == ["ready", "served"]
