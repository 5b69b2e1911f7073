# tests/bridge/test_exit_mid_call.py: daemon threads whose loops are mid-call when the main thread
# returns. The interpreter ends such a thread with a forced unwind when it asks for the lock; our
# catch-alls on the way (a loop-driven call stepped on that thread) took the unwind and rethrew a
# null exception, and 4-15 of 40 such exits ended with SIGSEGV.
# The blocking pool's users too: a gated job still running at exit() released its permit into
# the gate's queue after static destructors had destroyed it (SIGSEGV, "double free"), and a pg
# statement cancelled by its time-out sends its cancel from the pool. MongoDB's own: tests/mongo.
import concurrent.futures
import pathlib
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

pytestmark = pytest.mark.timeout(240)

KV_TESTS = pathlib.Path(__file__).resolve().parents[1] / "kv"

# argv: what the threads call, its address. Three daemon threads, each with its own asyncio loop
# (a loop that watches descriptors, so calls on an idle connection are stepped by the loop itself),
# keep 50 calls in flight until the process exits under them.
CHILD = """
import asyncio, sys, threading, time
from vorka import _qem, _pg

WHAT, ADDR = sys.argv[1], sys.argv[2]
sys.setswitchinterval(1e-6)  # the lock changes hands inside the loop's Python steps too

async def target():
    if WHAT == "gated":
        import _vorka_bridge_test as bridge
        return lambda: bridge.gated_sleep(1)
    if WHAT == "pg-cancel":
        await _pg.init(ADDR, _pg.PoolConfig(min_connections=1, max_connections=4))
        return lambda: asyncio.wait_for(_pg.query_one("SELECT pg_sleep(0.02)"), 0.005)
    if WHAT == "kv-pool":
        pool = await _qem._KvPool.connect(_qem._PoolConfig(ADDR, min_size=2, max_size=4))
        return lambda: pool.get("k")
    if WHAT == "kv-client":
        client = await _qem.KvClient.connect(ADDR)
        return lambda: client.get("k")
    await _pg.init(ADDR, _pg.PoolConfig(min_connections=1, max_connections=4))
    return lambda: _pg.query_one("SELECT 1 AS one")

async def calls():
    one = await target()
    while True:
        await asyncio.gather(*(one() for _ in range(50)), return_exceptions=True)

for _ in range(3):
    threading.Thread(target=lambda: asyncio.run(calls()), daemon=True).start()
time.sleep(0.4)
print("done", flush=True)
"""

RUNS = 40


@pytest.fixture(params=["kv-pool", "kv-client", "pg", "pg-cancel", "gated"])
def target(request, pg_port, pg_password):
    if request.param in ("pg", "pg-cancel"):
        yield request.param, f"postgresql://vorka:{urllib.parse.quote(pg_password, safe='')}@127.0.0.1:{pg_port}/vorka"
        return
    if request.param == "gated":
        yield "gated", ""
        return
    sys.path.insert(0, str(KV_TESTS))
    from kv_fake_server import FakeKv

    server = FakeKv()
    yield request.param, server.addr()
    server.stop()


def test_exit_with_daemon_loops_mid_call(target):
    def one(_):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), *target],
                             capture_output=True, text=True, timeout=60)
        return out.returncode, out.stdout.strip(), out.stderr[-1500:]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        ended = list(pool.map(one, range(RUNS)))
    failed = [e for e in ended if e[:2] != (0, "done")]
    assert not failed, f"{len(failed)} of {RUNS} exits failed; the first: {failed[0]}"
