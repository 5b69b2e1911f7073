# tests/kv/test_alloc_sweep.py: the pool and the client with each operator new of a burst of
# commands failing in turn (tests/fail_new): every command ends with its value, MemoryError or
# the word that it was dropped, and what it held (a pooled connection, the client's lock, a
# place in its queue) comes back: afterwards the pool has nothing out and serves, and the
# client's next command ends.
import pathlib

import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

KV_TESTS = pathlib.Path(__file__).resolve().parent

# argv: the Ns, path, failures in a row, this folder, "asio" when Asio's own allocations count too.
CHILD = r"""
import asyncio
sys.path.insert(0, sys.argv[4])
from kv_fake_server import FakeKv, IoThreadLoop
from vorka import _qem

server = FakeKv()
LOOP = None if sys.argv[2] == "loop" else IoThreadLoop
IN_A_ROW, ASIO = int(sys.argv[3]), sys.argv[5] == "asio"

def kv_kind(r):
    # A KvClient's one connection goes with a command cut short; the commands after it say so.
    if isinstance(r, ConnectionError) and str(r) == "connection closed after an interrupted command":
        return "closed"
    return kind(r)

async def burst(target):
    # More commands than the pool has connections: some wait for one, or for the client's lock.
    return await asyncio.gather(*(call(lambda i=i: target.set(f"k{i}", i)) for i in range(3)),
                                call(lambda: target.get("k0")), return_exceptions=True)

async def main(n):
    # A deadline past the burst's time: a waiter nobody wakes shows as a command that never ended,
    # not as one served late, at its deadline, by the connection that went idle meanwhile.
    pool = await _qem._KvPool.connect(_qem._PoolConfig(server.addr(), min_size=1, max_size=2, acquire_timeout=60.0))
    client = await _qem.KvClient.connect(server.addr())
    ended = await armed(asyncio.gather(burst(pool), burst(client)), n, IN_A_ROW, ASIO, timeout=10)
    if ended is None:
        return "a command never ended"
    kinds = sorted({kv_kind(r) for rs in ended for r in rs})
    bad = unexpected(kinds, "closed")
    if bad or (kinds == ["closed"]):
        return bad or "closed without a failure"
    try:
        after = await asyncio.wait_for(burst(pool), 10)
        if any(isinstance(r, BaseException) for r in after):
            return f"the pool fails after: {after}"
        stats = await pool.stats()
        if stats.active:
            return f"{stats.active} connections still out"
        last = await asyncio.wait_for(asyncio.gather(call(lambda: client.get("k0")), return_exceptions=True), 10)
        if kv_kind(last[0]) not in ("ok", "closed"):
            return f"the client's next command: {kv_kind(last[0])}"
    except asyncio.TimeoutError:
        return "a command after the failure never ended"
    return " ".join(kinds)

sweep(lambda n: asyncio.run(main(n), loop_factory=LOOP))
server.stop()
"""


class TestEachAllocationFailing:
    # The burst makes about 50 (io threads) to 75 (loop) operator new calls, 180 with Asio's own
    # allocations; past the end none fails.
    @pytest.mark.parametrize("kinds", ["new", "asio"])
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("path", ["loop", "io-threads"])
    def test_commands_end_and_give_back_what_they_held(self, fail_new_sweep, path, in_a_row, kinds):
        ns = list(range(1, 90 if kinds == "new" else 200))
        outcomes = fail_new_sweep(CHILD, ns, args=(path, in_a_row, KV_TESTS, kinds))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped", "closed"}}
        assert not bad, bad
        assert any("memory" in o for o in outcomes.values())
