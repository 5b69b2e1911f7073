# tests/kv/test_store.py: store behaviour end to end, against the fake and the benchmark's C++
# server: both answer every opcode with the protocol's replies.
import asyncio
import decimal

import pytest

from kv_fake_server import run
from vorka._qem import KvClient, _KvPool, _PoolConfig

pytestmark = pytest.mark.usefixtures("path")  # every case on both paths


async def client(store, ns=None):
    return await KvClient.connect(store.addr(ns))


async def pool(store, ns=None):
    return await _KvPool.connect(_PoolConfig(store.addr(ns), min_size=1))


@pytest.fixture(params=["client", "pool"])
def opener(request):
    return client if request.param == "client" else pool


def test_key_value_commands(store, opener):
    async def go():
        c = await opener(store)
        value = {"a": [1, 2.5, None, b"\x00"], "d": decimal.Decimal("1.50"), "s": "é"}
        out = [
            await c.get("missing"),
            await c.exists("k"),
            await c.set("k", value),
            await c.get("k"),
            await c.exists("k"),
            await c.delete("k"),
            await c.delete("k"),
            await c.set("n", None) in (None, ()),
            await c.get("n"),
            await c.exists("n"),
        ]
        return out

    out = run(go)
    set_result = out[2]
    assert set_result in (None, ())
    assert out[:2] == [None, False]
    assert out[3:] == [{"a": [1, 2.5, None, b"\x00"], "d": decimal.Decimal("1.50"), "s": "é"},
                       True, True, False, True, None, True]


def test_values_larger_than_the_socket_buffers_go_and_come_back_whole(store, opener):
    """The request leaves in several writes, each when the socket has room again."""
    big = bytes(range(256)) * (24 << 12)  # 24 MiB

    async def go():
        c = await opener(store)
        await asyncio.wait_for(c.set("big", big), 30)
        return await asyncio.wait_for(c.get("big"), 30) == big, await c.ping()

    assert run(go) == (True, "PONG")


def test_counters(store, opener):
    async def go():
        c = await opener(store)
        out = [await c.incr("c"), await c.incr("c", 10), await c.decr("c", 3), await c.decr("c", -1),
               await c.incr("c", -20)]
        await c.set("text", "x")
        with pytest.raises(RuntimeError, match="^Server error: "):
            await c.incr("text")
        await c.set("big", 2**63 - 1)
        with pytest.raises(RuntimeError, match="^Server error: "):
            await c.incr("big")
        out.append(await c.get("c"))
        return out

    assert run(go) == [1, 11, 8, 9, -11, -11]


def test_setnx_and_ttl(store, opener):
    async def go():
        c = await opener(store)
        first = await c.setnx("s", 1, 0.3)
        second = await c.setnx("s", 2)
        await c.set("t", "v", ttl=0.3)
        alive = await c.get("t")
        await asyncio.sleep(0.4)
        third = await c.setnx("s", 3)
        return first, second, third, await c.get("s"), alive, await c.get("t")

    assert run(go) == (True, False, True, 3, "v", None)


def test_locks(store, opener):
    async def go():
        c = await opener(store, "ns")
        return [
            await c.lock("l", "a", 5),
            await c.lock("l", "b"),
            await c.extend_lock("l", "b"),
            await c.extend_lock("l", "a", 5),
            await c.unlock("l", "b"),
            await c.unlock("l", "a"),
            await c.lock("l", "b", 0.2),
            await asyncio.sleep(0.3),
            await c.lock("l", "a"),
        ]

    assert run(go) == [True, False, False, True, False, True, True, None, True]


def test_namespaces_separate_keys(store):
    async def go():
        a = await client(store, "a")
        b = await client(store, "b")
        plain = await client(store)
        await a.set("k", 1)
        await b.set("k", 2)
        return await a.get("k"), await b.get("k"), await plain.get("a:k"), await plain.get("k")

    assert run(go) == (1, 2, 1, None)


def test_batches(store):
    async def go():
        c = await client(store, "app")
        await c.mset([("a", 1), ("b", [1, "x"]), ("c", None)])
        got = await c.mget(["a", "b", "c", "missing", "a"])
        deleted = await c.mdel(["a", "b", "missing"])
        after = await c.mget(("a", "b"))
        await c.mset([("e", 1)], ttl=0.05)
        await asyncio.sleep(0.1)
        expired = await c.mget(["e"])
        return got, deleted, after, expired

    assert run(go) == ([1, [1, "x"], None, None, 1], 2, [None, None], [None])


def test_unknown_opcode_is_a_server_error(store):
    """Every opcode the client sends is known; a raw request shows the server's answer."""
    import socket
    import struct

    host, port = store.addr().split(":")
    with socket.create_connection((host, int(port))) as s:
        s.sendall(b"\x07\x00\x00\x00\x00")
        head = s.recv(5)
        assert head[0] == 2
        (n,) = struct.unpack(">I", head[1:])
        assert len(s.recv(n)) == n


def test_concurrent_clients_and_pool(store):
    async def go():
        p = await _KvPool.connect(_PoolConfig(store.addr(), min_size=4, max_size=8))
        await asyncio.gather(*(p.set(f"k{i}", i) for i in range(100)))
        got = await asyncio.gather(*(p.get(f"k{i}") for i in range(100)))
        total = await asyncio.gather(*(p.incr("sum", i) for i in range(100)))
        return got, max(total), (await p.stats()).active

    got, total, active = run(go)
    assert got == list(range(100)) and total == sum(range(100))
