# tests/kv/test_pool.py: _PoolConfig, _PoolStats and _KvPool: settings, warm-up, reuse, expiry,
# the size bound, waiting and its deadline, and connections an exchange left out of step.
import asyncio
import struct
import threading

import pytest

from kv_fake_server import Close, FakeKv, Raw, Reply, enc_int, frame, run, short
from vorka._qem import _KvPool, _PoolConfig, _PoolStats

pytestmark = pytest.mark.usefixtures("path")  # every case on both paths


def stats_tuple(s):
    return (s.idle, s.active, s.max_size)


async def settle(pool, active=0):
    """Hand-backs are immediate; wait only for the loop to deliver."""
    for _ in range(100):
        s = await pool.stats()
        if s.active == active:
            return s
        await asyncio.sleep(0.01)
    return s


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"idle_timeout": -1}, ValueError, "idle_timeout cannot be negative"),
        ({"idle_timeout": -1, "acquire_timeout": -1}, ValueError, "idle_timeout cannot be negative"),
        ({"acquire_timeout": -0.5}, ValueError, "acquire_timeout cannot be negative"),
        ({"idle_timeout": "5"}, TypeError, "argument 'idle_timeout'"),
        ({"min_size": -1}, OverflowError, None),
        ({"min_size": 2.5}, TypeError, "argument 'min_size'"),
        ({"max_size": 2**64}, OverflowError, None),
        ({"idle_timeout": float("nan")}, ValueError, "cannot convert float seconds to Duration"),
        ({"acquire_timeout": float("inf")}, ValueError, "cannot convert float seconds to Duration"),
    ],
)
def test_config_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        _PoolConfig("127.0.0.1:1", **kwargs)
    if message:
        assert message in str(e.value)


def test_config_and_stats_surface():
    _PoolConfig("x")  # any text, no check
    _PoolConfig(addr="x", min_size=5, max_size=2, idle_timeout=7, acquire_timeout=-0.0)
    with pytest.raises(TypeError):
        _PoolConfig()
    with pytest.raises(TypeError, match="No constructor defined for _PoolStats"):
        _PoolStats()
    with pytest.raises(TypeError, match="No constructor defined for _KvPool"):
        _KvPool()
    with pytest.raises(TypeError, match="argument 'config'"):
        _KvPool.connect("127.0.0.1:1")


def connect(addr, **kw):
    return _KvPool.connect(_PoolConfig(addr, **kw))


def test_warm_up_and_stats(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=5, max_size=2)
        return stats_tuple(await pool.stats()), pool.namespace, repr(pool)

    assert run(go) == ((5, 0, 2), None, "KvPool(namespace=None)")
    fake.wait_for(lambda: fake.accepts == 5)  # the kernel completes connects before the fake accepts
    assert fake.requests() == []


@pytest.mark.parametrize(
    "suffix, namespace, text",
    [
        ("/app", "app", 'KvPool(namespace=Some("app"))'),
        ("/", "", 'KvPool(namespace=Some(""))'),
        ("/a/b", "a/b", 'KvPool(namespace=Some("a/b"))'),
        ('/q"t\tz\u200bw\\ é', 'q"t\tz\u200bw\\ é', 'KvPool(namespace=Some("q\\"t\\tz\\u{200b}w\\\\ é"))'),
        ("/\u00a0\x00\n", "\u00a0\x00\n", 'KvPool(namespace=Some("\\u{a0}\\0\\n"))'),
    ],
)
def test_namespace_and_repr(fake, suffix, namespace, text):
    async def go():
        pool = await connect(fake.addr() + suffix, min_size=0)
        await pool.get("k")
        return pool.namespace, repr(pool)

    assert run(go) == (namespace, text)
    assert fake.requests()[0][1] == (namespace + ":k").encode()


def test_commands_and_results(fake):
    async def go():
        pool = await connect(fake.addr("app"), min_size=1)
        out = [
            await pool.set("k", {"a": [1]}),
            await pool.get("k"),
            await pool.exists("k"),
            await pool.delete("k"),
            await pool.incr("n", 5),
            await pool.decr("n", 2),
            await pool.setnx("s", True),
            await pool.setnx("s", 2),
            await pool.get("s"),
            await pool.lock("l", "me"),
            await pool.lock("l", "you"),
            await pool.extend_lock("l", "me", 10),
            await pool.unlock("l", "you"),
            await pool.unlock("l", "me"),
            await pool.ping(),
            await pool.info(),
        ]
        return out, stats_tuple(await settle(pool))

    out, stats = run(go)
    assert out == [(), {"a": [1]}, True, True, 5, 3, True, False, 1, True, False, True, False, True, "PONG",
                   "fake kv server"]
    assert stats == (1, 0, 10)
    assert fake.accepts == 1  # one connection, reused throughout
    assert fake.requests()[9] == (11, short(b"app:l") + short(b"me") + struct.pack(">Q", 30000))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: p.get(1), TypeError, "argument 'key'"),
        (lambda p: p.set("k", (1,), "x"), TypeError, "argument 'ttl'"),
        (lambda p: p.set("k", (1,), -1), TypeError, "Unsupported type: tuple"),
        (lambda p: p.setnx("k", 1, -0.001), ValueError, "TTL cannot be negative"),
        (lambda p: p.lock("k", "o", None), TypeError, "argument 'ttl'"),
        (lambda p: p.lock("k", "o", float("nan")), ValueError, "cannot convert float seconds to Duration"),
        (lambda p: p.unlock("k", 1), TypeError, "argument 'owner'"),
        (lambda p: p.incr("k", 1.0), TypeError, "argument 'delta'"),
        (lambda p: p.set("k" * 65536, 1), ValueError, "65535"),
        (lambda p: p.lock("k", "o" * 65536), ValueError, "65535"),
        (lambda p: p.stats(1), TypeError, None),
    ],
)
def test_pool_argument_errors(fake, call, exc, message):
    async def go():
        pool = await connect(fake.addr(), min_size=0)
        with pytest.raises(exc) as e:
            call(pool)
        return e.value

    err = run(go)
    if message:
        assert message in str(err)
    assert fake.accepts == 0  # nothing acquired, nothing sent


def test_connect_failures(fake):
    port = fake.port
    fake.stop()

    async def go():
        with pytest.raises(ConnectionError, match=r"\(os error 111\)"):
            await connect(f"127.0.0.1:{port}", min_size=2)
        pool = await connect(f"127.0.0.1:{port}", min_size=0)
        with pytest.raises(ConnectionError):
            await pool.ping()
        return stats_tuple(await pool.stats())

    assert run(go) == (0, 0, 10)


def test_lifo_reuse(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=2)
        for _ in range(3):  # a lightly loaded pool keeps using one connection
            await pool.ping()
        # both busy at once; the first request's reply comes last, so its connection is back last
        slow_reply = threading.Event()
        fake.push(Reply(0, b"slow", held=slow_reply), Reply(0, b"quick"))
        pings = [asyncio.ensure_future(pool.ping()) for _ in range(2)]
        await asyncio.wait(pings, return_when=asyncio.FIRST_COMPLETED)
        slow_reply.set()
        await asyncio.gather(*pings)
        await settle(pool)
        await pool.info()

    run(go)
    assert fake.accepts == 2
    assert fake.log[:3] == [fake.log[0]] * 3
    assert fake.log[-1] == fake.log[3]  # info went out on the connection handed back last


def test_idle_expiry_opens_afresh(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=2, idle_timeout=0)
        await asyncio.sleep(0.01)
        await pool.ping()
        return stats_tuple(await settle(pool))

    assert run(go) == (1, 0, 10)
    assert fake.accepts == 3  # both warm connections expired; a new one served the ping


def test_max_size_bounds_concurrent_opens(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=0, max_size=3, acquire_timeout=10)
        fake.push(*[Reply(0, enc_int(i), delay=0.02) for i in range(20)])
        results = await asyncio.gather(*(pool.get(f"k{i}") for i in range(20)))
        return results, stats_tuple(await settle(pool))

    results, stats = run(go)
    assert sorted(results) == list(range(20))
    assert fake.accepts == 3
    assert stats == (3, 0, 3)


def test_full_pool_times_out(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=1, max_size=1, acquire_timeout=0.1)
        fake.push(Reply(0, b"slow", delay=0.6))
        slow = asyncio.ensure_future(pool.ping())
        await asyncio.to_thread(fake.wait_for, lambda: len(fake.requests()) == 1)
        with pytest.raises(RuntimeError, match="^Connection pool timeout$"):
            await pool.ping()
        return await slow

    assert run(go) == "slow"


def test_zero_acquire_timeout_and_zero_max_size(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=1, max_size=0, acquire_timeout=0)
        first = await pool.ping()  # the warm connection is lent out, then closed on return
        s = stats_tuple(await settle(pool))
        with pytest.raises(RuntimeError, match="Connection pool timeout"):
            await pool.ping()
        return first, s

    assert run(go) == ("PONG", (0, 0, 0))


def test_acquire_timeout_beyond_the_clock_means_no_deadline(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=0, max_size=1, acquire_timeout=1e18)
        fake.push(Reply(0, b"a", delay=0.05))
        return sorted(await asyncio.gather(pool.ping(), pool.ping()))

    assert run(go) == ["PONG", "a"]


def test_waiter_gets_the_returned_connection(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=0, max_size=1, acquire_timeout=5)
        fake.push(Reply(0, b"a", delay=0.1))
        r = await asyncio.gather(pool.ping(), pool.ping())
        return sorted(r), stats_tuple(await settle(pool))

    assert run(go) == (["PONG", "a"], (1, 0, 1))
    assert fake.accepts == 1


def test_cancelled_waiter_passes_its_turn(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=0, max_size=1, acquire_timeout=5)
        first_reply = threading.Event()  # the connection stays taken until t2 is cancelled
        fake.push(Reply(0, b"a", held=first_reply))
        t1 = asyncio.ensure_future(pool.ping())
        await asyncio.to_thread(fake.wait_for, lambda: len(fake.requests()) == 1)
        t2 = asyncio.ensure_future(pool.ping())
        t3 = asyncio.ensure_future(pool.ping())
        await asyncio.sleep(0.03)
        t2.cancel()
        first_reply.set()
        return await t1, await t3

    assert run(go) == ("a", "PONG")


@pytest.mark.parametrize(
    "first",
    [Reply(9), Raw(b"\x00\xff\xff\xff\xff"), Close(), "cancel"],
)
def test_broken_connection_is_never_reused(fake, first):
    async def go():
        pool = await connect(fake.addr(), min_size=1, max_size=2)
        if first == "cancel":
            fake.push(Reply(0, b"late", delay=0.3))
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(pool.ping(), 0.05)
        else:
            fake.push(first)
            with pytest.raises((RuntimeError, ConnectionError)):
                await pool.ping()
        s = await settle(pool)
        second = await pool.ping()
        return stats_tuple(s), second

    stats, second = run(go)
    assert stats == (0, 0, 2)
    assert second == "PONG"
    assert fake.accepts == 2
    assert len(fake.conns[1].requests) == 1
    if not isinstance(first, Close):
        fake.wait_for(lambda: fake.conns[0].closed)  # the server sees the connection go


@pytest.mark.parametrize("second", ["queued", "later"])
def test_a_reply_nobody_asked_for_is_never_taken_for_the_next(fake, second):
    """A server that answers one request with two frames: the connection holding the second is
    closed, whether it goes straight to a queued call or back to the idle queue, and the next
    call runs on a new connection."""
    fake.push(Raw(frame(0, b"one") + frame(0, b"stray"), delay=0.1))

    async def go():
        pool = await connect(fake.addr(), min_size=1, max_size=1)
        first = asyncio.ensure_future(pool.ping())
        if second == "queued":
            await asyncio.sleep(0.02)
            waiting = pool.ping()  # the first holds the only connection: this one waits for it
            return await first, await waiting
        one = await first
        await asyncio.sleep(0.05)  # the stray frame has surely arrived
        return one, await pool.ping()

    assert run(go) == ("one", "PONG")
    assert fake.accepts == 2
    assert [len(c.requests) for c in fake.conns] == [1, 1]
    fake.wait_for(lambda: fake.conns[0].closed)


@pytest.mark.parametrize("close", [True, False])
def test_a_connection_the_server_spoke_on_unasked_is_not_lent(fake, close):
    """The server's last word (an error frame, then the close) or a frame on a connection it
    keeps open: the idle connection is closed and the call runs on a new one."""

    async def go():
        pool = await connect(fake.addr(), min_size=1, max_size=1)
        await pool.ping()
        await settle(pool)
        await asyncio.to_thread(fake.send, 0, frame(2, b"idle timeout: connection closed by server"), close=close)
        await asyncio.sleep(0.05)
        return await pool.ping(), stats_tuple(await settle(pool))

    assert run(go) == ("PONG", (1, 0, 1))
    assert fake.accepts == 2
    assert [len(c.requests) for c in fake.conns] == [1, 1]


def test_only_a_pool_at_rest_lends_to_the_loop(fake, path):
    """The first command finds every connection idle; the second, one out already, takes the io threads."""
    first_reply = threading.Event()
    fake.push(Reply(0, b"one", held=first_reply), Reply(0, b"two"))

    async def go():
        pool = await connect(fake.addr(), min_size=2, max_size=2)
        await asyncio.to_thread(fake.wait_for, lambda: fake.accepts == 2)  # requests answered in order
        watched = asyncio.get_running_loop()._selector.get_map()
        before = len(watched)
        first = pool.ping()
        second = pool.ping()
        await asyncio.sleep(0.05)
        during = len(watched)
        first_reply.set()
        return await first, await second, during - before, len(watched) - before

    assert run(go) == ("one", "two", 1 if path == "loop" else 0, 0)


def test_server_error_keeps_the_connection(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=1)
        fake.push(Reply(2, b"no"))
        with pytest.raises(RuntimeError, match="^Server error: no$"):
            await pool.get("k")
        await settle(pool)
        return await pool.ping()

    assert run(go) == "PONG"
    assert fake.accepts == 1


def test_pool_outlives_its_object_while_a_call_runs(fake):
    async def go():
        pool = await connect(fake.addr(), min_size=1)
        fake.push(Reply(0, b"done", delay=0.1))
        aw = pool.ping()
        del pool
        return await aw

    assert run(go) == "done"


@pytest.mark.parametrize("calls", ["one-by-one", "at-once"])
def test_idle_connections_a_restarted_server_dropped_are_not_lent(fake, calls):
    """Every warm connection dies with the server; after its restart no call gets a dead one."""
    restarted = []

    async def go():
        pool = await connect(fake.addr(), min_size=4, max_size=4)
        await asyncio.to_thread(fake.wait_for, lambda: fake.accepts == 4)
        await asyncio.to_thread(fake.stop)
        restarted.append(await asyncio.to_thread(FakeKv, port=fake.port))
        await asyncio.sleep(0.05)  # the resets reach the pool's sockets
        if calls == "one-by-one":
            pings = [await pool.ping() for _ in range(6)]
        else:
            pings = await asyncio.gather(*(pool.ping() for _ in range(4)))
        return pings, stats_tuple(await settle(pool))

    try:
        pings, (idle, active, _) = run(go)
    finally:
        for server in restarted:
            server.stop()
    assert set(pings) == {"PONG"}
    assert active == 0
    assert idle == restarted[0].accepts  # the dead ones were closed, not kept
