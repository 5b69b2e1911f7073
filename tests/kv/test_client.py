# tests/kv/test_client.py: KvClient against the scripted fake: request bytes, reply handling,
# argument errors at the call, connection failures and the guard against stale replies.
import asyncio
import concurrent.futures
import os
import struct
import threading
import time

import pytest

from kv_fake_server import Close, Raw, Reply, Reset, enc_int, frame, run, short
from vorka._qem import KvClient

pytestmark = pytest.mark.usefixtures("path")  # every case on both paths


def connect_and(fake, body, ns=None):
    async def go():
        c = await KvClient.connect(fake.addr(ns))
        return await body(c)

    return run(go)


def ttl_bytes(ms):
    return struct.pack(">Q", ms)


@pytest.mark.parametrize(
    "call, opcode, payload",
    [
        (lambda c: c.get("k"), 1, b"k"),
        (lambda c: c.get(""), 1, b""),
        (lambda c: c.delete("k"), 3, b"k"),
        (lambda c: c.exists(""), 4, b""),
        (lambda c: c.set("k", 1), 2, short(b"k") + ttl_bytes(0) + enc_int(1)),
        (lambda c: c.set("k", 1, None), 2, short(b"k") + ttl_bytes(0) + enc_int(1)),
        # Under a millisecond is one: 0 ms on the wire would mean no expiry.
        (lambda c: c.set("k", 1, 0.0004), 2, short(b"k") + ttl_bytes(1) + enc_int(1)),
        (lambda c: c.set("k", 1, 1e-9), 2, short(b"k") + ttl_bytes(1) + enc_int(1)),
        (lambda c: c.set("k", 1, 1e-10), 2, short(b"k") + ttl_bytes(1) + enc_int(1)),
        (lambda c: c.set("k", 1, 5e-324), 2, short(b"k") + ttl_bytes(1) + enc_int(1)),
        (lambda c: c.mset([("a", 1)], ttl=1e-10), 15, b"\x00\x01" + ttl_bytes(1) + short(b"a") + enc_int(1)),
        (lambda c: c.lock("k", "o", 1e-12), 11, short(b"k") + short(b"o") + ttl_bytes(1)),
        (lambda c: c.setnx("k", 1, 0.0004), 10, short(b"k") + ttl_bytes(1) + enc_int(1)),
        (lambda c: c.set("k", 1, 1.5), 2, short(b"k") + ttl_bytes(1500) + enc_int(1)),
        (lambda c: c.set(value=1, ttl=2, key="k"), 2, short(b"k") + ttl_bytes(2000) + enc_int(1)),
        (lambda c: c.set("k", 1, True), 2, short(b"k") + ttl_bytes(1000) + enc_int(1)),
        (lambda c: c.set("k", 1, -0.0), 2, short(b"k") + ttl_bytes(0) + enc_int(1)),
        (lambda c: c.set("k", 1, 0.0015), 2, short(b"k") + ttl_bytes(1) + enc_int(1)),
        (lambda c: c.set("k", 1, 0.0019999999999), 2, short(b"k") + ttl_bytes(2) + enc_int(1)),
        (lambda c: c.set("k", 1, 1e17), 2, short(b"k") + ttl_bytes(2**64 - 1) + enc_int(1)),
        (lambda c: c.setnx("k", None), 10, short(b"k") + ttl_bytes(0) + b"\x00"),
        (lambda c: c.incr("k"), 5, short(b"k") + struct.pack(">q", 1)),
        (lambda c: c.incr("k", -5), 5, short(b"k") + bytes.fromhex("FFFFFFFFFFFFFFFB")),
        (lambda c: c.decr("k", 5), 6, short(b"k") + bytes.fromhex("0000000000000005")),
        (lambda c: c.decr("k", -3), 6, short(b"k") + struct.pack(">q", -3)),
        (lambda c: c.incr("k", True), 5, short(b"k") + struct.pack(">q", 1)),
        (lambda c: c.incr("k", -(2**63)), 5, short(b"k") + struct.pack(">q", -(2**63))),
        (lambda c: c.ping(), 8, b""),
        (lambda c: c.info(), 9, b""),
        (lambda c: c.lock("k", "o"), 11, short(b"k") + short(b"o") + ttl_bytes(30000)),
        (lambda c: c.lock("k", "o", 0.0015), 11, short(b"k") + short(b"o") + ttl_bytes(1)),
        (lambda c: c.lock("k", "", -0.0), 11, short(b"k") + short(b"") + ttl_bytes(0)),
        (lambda c: c.extend_lock("k", "o", 2.5), 13, short(b"k") + short(b"o") + ttl_bytes(2500)),
        (lambda c: c.lock("k", "o", 0.0004), 11, short(b"k") + short(b"o") + ttl_bytes(1)),
        (lambda c: c.extend_lock("k", "o", 0.0001), 13, short(b"k") + short(b"o") + ttl_bytes(1)),
        (lambda c: c.unlock("k", "o"), 12, short(b"k") + short(b"o")),
        (lambda c: c.mget(["a", "bc"]), 14, bytes.fromhex("0002 0001 61 0002 6263")),
        (lambda c: c.mget(("a",)), 14, bytes.fromhex("0001 0001 61")),
        (lambda c: c.mget([]), 14, b"\x00\x00"),
        (lambda c: c.mdel([]), 16, b"\x00\x00"),
        (lambda c: c.mset([]), 15, bytes(10)),
        (lambda c: c.mset([("a", 1)]), 15, b"\x00\x01" + bytes(8) + short(b"a") + enc_int(1)),
        (lambda c: c.mset([("a", 1)], ttl=0.0004), 15, b"\x00\x01" + ttl_bytes(1) + short(b"a") + enc_int(1)),
    ],
)
def test_request_bytes(fake, call, opcode, payload):
    connect_and(fake, call)
    assert fake.requests() == [(opcode, payload)]


@pytest.mark.parametrize(
    "ns, call, opcode, payload",
    [
        ("app", lambda c: c.get("k"), 1, b"app:k"),
        ("app", lambda c: c.get(""), 1, b"app:"),
        ("", lambda c: c.get("k"), 1, b":k"),
        ("a/b", lambda c: c.exists("k"), 4, b"a/b:k"),
        ("app", lambda c: c.incr("k"), 5, short(b"app:k") + struct.pack(">q", 1)),
        ("app", lambda c: c.lock("job", "me"), 11, short(b"app:job") + short(b"me") + ttl_bytes(30000)),
        ("app", lambda c: c.ping(), 8, b""),
        ("app", lambda c: c.mget(["a", "bc"]), 14, bytes.fromhex("0002 0005 6170703a61 0006 6170703a6263")),
    ],
)
def test_namespaced_requests(fake, ns, call, opcode, payload):
    connect_and(fake, call, ns)
    assert fake.requests() == [(opcode, payload)]


def test_whole_frame_of_mget(fake):
    connect_and(fake, lambda c: c.mget(["a", "bc"]))
    assert bytes(fake.conns[0].raw) == bytes.fromhex("0E 00000009 0002 0001 61 0002 6263")


@pytest.mark.parametrize(
    "addr_suffix, namespace", [("/app", "app"), ("/", ""), ("", None), ("/a/b", "a/b")]
)
def test_namespace_getter(fake, addr_suffix, namespace):
    async def go():
        c = await KvClient.connect(fake.addr() + addr_suffix)
        return c.namespace, repr(c)

    assert run(go) == (namespace, "KvClient(connected)")


def test_nothing_sent_on_connect(fake):
    async def go():
        c = await KvClient.connect(fake.addr())
        await asyncio.sleep(0.05)
        return c

    run(go)
    fake.wait_for(lambda: fake.accepts == 1)
    assert bytes(fake.conns[0].raw) == b""


@pytest.mark.parametrize(
    "reply, call, expected",
    [
        (Reply(1, b"ignored"), lambda c: c.set("k", 1), None),
        (Reply(1, b"\x04\x00\x00\x00\x01x"), lambda c: c.get("k"), None),
        (Reply(0, b"\x00"), lambda c: c.get("k"), None),
        (Reply(0, b"\x02"), lambda c: c.delete("k"), False),
        (Reply(0, b"\x01\x00"), lambda c: c.delete("k"), True),
        (Reply(1, b"\x01"), lambda c: c.exists("k"), True),
        (Reply(0, b""), lambda c: c.setnx("k", 1), False),
        (Reply(0, struct.pack(">q", 7) + b"\x09"), lambda c: c.incr("k"), 7),
        (Reply(0, b""), lambda c: c.ping(), ""),
        (Reply(0, b"ok\xffgo"), lambda c: c.info(), "ok\ufffdgo"),
        (Reply(1, b"\x00\x02\x00\x00"), lambda c: c.mget(["a", "b"]), [None, None]),
        (Reply(0, b"\x00\x03\x00" + enc_int(2) + b"\x00"), lambda c: c.mget(["a", "b", "c"]), [None, 2, None]),
        (Reply(0, b"\x00\x00"), lambda c: c.mget([]), []),
        (Reply(0, b"\x00\x00\x00\x02\xff\xff"), lambda c: c.mdel(["a"]), 2),
        (Reply(0, b"\xff\xff\xff\xff"), lambda c: c.mdel(["a"]), 2**32 - 1),
        (Reply(1, b"junk"), lambda c: c.mset([("a", 1)]), None),
        (Reply(0, b"\x02"), lambda c: c.lock("k", "o"), False),
    ],
)
def test_reply_interpretation(fake, reply, call, expected):
    fake.push(reply)
    assert connect_and(fake, call) == expected


@pytest.mark.parametrize(
    "reply, call, exc, message",
    [
        (Reply(7, b"xyz"), lambda c: c.get("k"), RuntimeError, "Protocol error: Invalid command: 7"),
        (Reply(3), lambda c: c.lock("k", "o"), RuntimeError, "Protocol error: Invalid command: 3"),
        (Reply(2, b"bad\xfe"), lambda c: c.get("k"), RuntimeError, "Server error: bad\ufffd"),
        (Reply(0, bytes(7)), lambda c: c.incr("k"), RuntimeError, "Protocol error: Unexpected end of data"),
        (Reply(0, b""), lambda c: c.get("k"), RuntimeError, "Protocol error: Unexpected end of data"),
        (Reply(0, b"\x08"), lambda c: c.get("k"), RuntimeError, "Protocol error: Invalid value type: 8"),
        (Reply(0, b"\x00"), lambda c: c.mget(["a"]), RuntimeError, "Protocol error: Unexpected end of data"),
        (Reply(0, b"\x00\x02\x00"), lambda c: c.mget(["a"]), RuntimeError, "Protocol error: Unexpected end of data"),
        (Reply(0, b"\x00\x00\x01"), lambda c: c.mdel(["a"]), RuntimeError, "Protocol error: Unexpected end of data"),
        # Values pair with keys by position: a reply of another count cannot be paired.
        (Reply(1, b"\x00\x01\x00"), lambda c: c.mget(["a", "b"]), RuntimeError,
         "Protocol error: 1 values in the reply for 2 keys"),
        (Reply(0, b"\x00\x03\x00" + enc_int(2) + b"\x00"), lambda c: c.mget(["a"]), RuntimeError,
         "Protocol error: 3 values in the reply for 1 keys"),
        (Raw(frame(0, b"")[:3], close=True), lambda c: c.ping(), ConnectionError, "early eof"),
        (Raw(b"\x00\x00\x00\x00\x09" + enc_int(1)[:4], close=True), lambda c: c.get("k"), ConnectionError, "early eof"),
        (Close(), lambda c: c.ping(), ConnectionError, "early eof"),
        (Raw(b"\x00\xff\xff\xff\xff"), lambda c: c.ping(), RuntimeError,
         "Protocol error: Payload too large: 4294967295 bytes (max 64MB)"),
    ],
)
def test_reply_errors(fake, reply, call, exc, message):
    fake.push(reply)
    with pytest.raises(exc) as e:
        connect_and(fake, call)
    assert str(e.value) == message


def test_reset_connection_is_a_connection_error(fake):
    fake.push(Reset())
    with pytest.raises(ConnectionError, match=r"\(os error \d+\)"):
        connect_and(fake, lambda c: c.ping())


async def outcome(aw):
    try:
        return await aw
    except BaseException as e:  # noqa: BLE001
        return e


@pytest.mark.parametrize(
    "first",
    [
        Reply(9, b"stale"),  # status above 2: its payload is never read
        Raw(b"\x00\xff\xff\xff\xff" + b"x" * 16),  # declared 4 GiB
        Raw(b"\x00\x00\x00\x00\x10" + b"abc", delay=0.0),  # then the reply stops coming: cut by timeout below
    ],
)
def test_an_interrupted_exchange_closes_the_connection(fake, first):
    """The reply left on the socket is never read as another command's reply."""
    fake.push(first, Reply(0, b"second"), Reply(0, b"third"))

    async def go():
        c = await KvClient.connect(fake.addr())
        r1 = await outcome(asyncio.wait_for(c.ping(), 0.3))
        r2 = await outcome(c.ping())
        r3 = await outcome(c.ping())
        return r1, r2, r3

    r1, r2, r3 = run(go)
    assert isinstance(r1, (RuntimeError, asyncio.TimeoutError))
    for r in (r2, r3):
        assert isinstance(r, ConnectionError)
        assert str(r) == "connection closed after an interrupted command"
    assert len(fake.requests()) == 1
    fake.wait_for(lambda: fake.conns[0].closed)  # the server sees the connection go


def test_a_reply_nobody_asked_for_is_never_taken_for_the_next(fake):
    """A server that answers one request with two frames: the second waits on the idle
    connection, and the next command fails and closes it instead of returning that frame."""
    fake.push(Raw(frame(0, enc_int(1)) + frame(0, enc_int(2))), Reply(0, enc_int(3)))

    async def go():
        c = await KvClient.connect(fake.addr())
        first = await c.get("a")
        await asyncio.sleep(0.05)  # the stray frame has surely arrived
        return first, await outcome(c.get("b")), await outcome(c.get("c"))

    first, second, third = run(go)
    assert first == 1
    assert isinstance(second, RuntimeError)
    assert str(second) == "Protocol error: unexpected bytes on an idle connection"
    assert isinstance(third, ConnectionError)
    assert str(third) == "connection closed after an interrupted command"
    assert len(fake.requests()) == 1  # neither later command was sent on the stale connection
    fake.wait_for(lambda: fake.conns[0].closed)


LAST_WORD = frame(2, b"idle timeout: connection closed by server")
PROTOCOL = (RuntimeError, "Protocol error: unexpected bytes on an idle connection")


@pytest.mark.parametrize(
    "pieces, close, exc, message",
    [
        # One error frame, then the end of the connection: the server's last word.
        pytest.param([LAST_WORD], True, ConnectionError, "idle timeout: connection closed by server", id="last-word"),
        # Its head, its text and the close, each arriving apart, all there by the next command.
        pytest.param([LAST_WORD[:5], LAST_WORD[5:]], True, ConnectionError, "idle timeout: connection closed by server",
                     id="last-word-in-pieces"),
        pytest.param([frame(2, b"bye \xff")], True, ConnectionError, "bye \ufffd", id="last-word-not-utf8"),
        # The frame, with the connection still open when the command looks (its close may come later).
        pytest.param([LAST_WORD], False, *PROTOCOL, id="error-frame-still-open"),
        pytest.param([LAST_WORD[:-1]], True, *PROTOCOL, id="part-of-a-frame"),
        pytest.param([frame(0, b"PONG")], True, *PROTOCOL, id="a-reply-not-an-error"),
        pytest.param([LAST_WORD + frame(2, b"more")], True, *PROTOCOL, id="more-after-the-frame"),
        pytest.param([b"\x07\x00\x00\x00\x00"], True, *PROTOCOL, id="not-a-frame"),
    ],
)
def test_an_idle_connections_last_word(fake, pieces, close, exc, message):
    """What the server sends on the idle connection before the next command, and whether it
    closes it: the command fails with what that means, and the connection is closed."""

    async def go():
        c = await KvClient.connect(fake.addr())
        await c.ping()
        await asyncio.to_thread(fake.send, 0, *pieces, close=close)
        await asyncio.sleep(0.05)  # all of it has arrived
        return await outcome(c.ping()), await outcome(c.ping())

    first, second = run(go)
    assert type(first) is exc and str(first) == message
    assert isinstance(second, ConnectionError) and str(second) == "connection closed after an interrupted command"
    assert len(fake.requests()) == 1  # neither later command was sent


def test_server_error_keeps_the_connection_in_step(fake):
    fake.push(Reply(2, b"nope"), Reply(0, b"\x08"))

    async def go():
        c = await KvClient.connect(fake.addr())
        r1 = await outcome(c.get("a"))
        r2 = await outcome(c.get("a"))  # a decode error also leaves it in step
        r3 = await c.ping()
        return r1, r2, r3

    r1, r2, r3 = run(go)
    assert str(r1) == "Server error: nope"
    assert str(r2) == "Protocol error: Invalid value type: 8"
    assert r3 == "PONG"


def test_commands_run_one_at_a_time(fake):
    """The second request goes out only after the first reply has been read."""
    first_reply = threading.Event()
    fake.push(Reply(0, enc_int(1), held=first_reply), Reply(0, enc_int(2)))

    async def go():
        c = await KvClient.connect(fake.addr())
        t1 = asyncio.ensure_future(c.get("a"))
        t2 = asyncio.ensure_future(c.get("b"))
        await asyncio.to_thread(fake.wait_for, lambda: len(fake.requests()) >= 1)
        await asyncio.sleep(0.05)
        seen_while_first_pending = len(fake.requests())
        first_reply.set()
        return await t1, await t2, seen_while_first_pending

    assert run(go) == (1, 2, 1)
    assert [p for _, p in fake.requests()] == [b"a", b"b"]


def test_commands_hold_the_connection_in_call_order(fake):
    async def go():
        c = await KvClient.connect(fake.addr())
        calls = [c.set("k", i) for i in range(50)] + [c.get("k")]
        return (await asyncio.gather(*calls))[-1]

    assert run(go) == 49
    assert [struct.unpack(">q", p[-8:])[0] for op, p in fake.requests() if op == 2] == list(range(50))


def test_only_a_command_on_a_free_connection_is_watched_by_the_loop(fake, path):
    first_reply = threading.Event()
    fake.push(Reply(0, b"one", held=first_reply), Reply(0, b"two"))

    async def go():
        c = await KvClient.connect(fake.addr())
        watched = asyncio.get_running_loop()._selector.get_map()
        before = len(watched)
        first, second = c.ping(), c.ping()  # the second queues behind the first
        await asyncio.sleep(0.05)
        during = len(watched)
        first_reply.set()
        return await first, await second, during - before, len(watched) - before

    assert run(go) == ("one", "two", 1 if path == "loop" else 0, 0)


def test_threads_with_loops_of_their_own_share_a_client(fake):
    """Whichever loop finds the connection free drives it; the other's commands queue meanwhile."""
    c = run(lambda: KvClient.connect(fake.addr()))

    def worker(tag):
        async def go():
            out = []
            for i in range(200):
                await asyncio.wait_for(c.set(f"{tag}{i}", i), 5)
                out.append(await asyncio.wait_for(c.get(f"{tag}{i}"), 5))
            return out

        return run(go)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        assert list(pool.map(worker, "ab")) == [list(range(200))] * 2


@pytest.mark.no_sanitizer(reason="ThreadSanitizer cannot start threads in a forked child of a threaded process", sanitizers=("tsan",))
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_works_with_a_client_of_its_own(fake):
    c = run(lambda: KvClient.connect(fake.addr()))
    run(lambda: c.set("k", "parent"))

    async def child():
        own = await KvClient.connect(fake.addr())
        await own.set("c", "child")
        return await own.get("c")

    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if run(lambda: asyncio.wait_for(child(), 5)) == "child" else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 20
    while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status[1]) == 0
    assert run(lambda: asyncio.wait_for(c.get("k"), 5)) == "parent"


def test_a_call_without_a_loop_gives_up_its_place(fake):
    c = run(lambda: KvClient.connect(fake.addr()))
    with pytest.raises(RuntimeError):
        c.get("k")
    assert run(lambda: asyncio.wait_for(c.ping(), 5)) == "PONG"


def test_cancelled_waiter_leaves_the_queue(fake):
    first_reply = threading.Event()
    fake.push(Reply(0, b"one", held=first_reply))

    async def go():
        c = await KvClient.connect(fake.addr())
        t1 = asyncio.ensure_future(c.ping())
        t2 = asyncio.ensure_future(c.get("never"))
        await asyncio.sleep(0.05)
        t2.cancel()
        first_reply.set()
        r1 = await t1
        r3 = await c.ping()
        return r1, r3

    assert run(go) == ("one", "PONG")
    assert [op for op, _ in fake.requests()] == [8, 8]


def test_server_gone_fails_every_later_command(fake):
    fake.push(Close())

    async def go():
        c = await KvClient.connect(fake.addr())
        errors = [await outcome(c.ping()) for _ in range(3)]
        return errors, repr(c)

    errors, text = run(go)
    assert all(isinstance(e, ConnectionError) for e in errors)
    assert text == "KvClient(connected)"


def test_bytes_before_any_request_are_refused(fake):
    fake.greeting = b"\xff\x00\x00\x00\x00"

    async def go():
        c = await KvClient.connect(fake.addr())
        fake.wait_for(lambda: fake.conns and fake.conns[0].greeted)  # before the first command
        return await outcome(c.ping()), await outcome(c.ping())

    first, second = run(go)
    assert str(first) == "Protocol error: unexpected bytes on an idle connection"
    assert isinstance(second, ConnectionError)
    assert fake.requests() == []


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda c: c.get(1), TypeError, "argument 'key'"),
        (lambda c: c.get("\ud800"), UnicodeEncodeError, None),
        (lambda c: c.set("k", (1,)), TypeError, "Unsupported type: tuple"),
        (lambda c: c.set("k", 1, "5"), TypeError, "argument 'ttl'"),
        (lambda c: c.set("k", 1, -0.5), ValueError, "TTL cannot be negative"),
        (lambda c: c.set("k", (1,), -1), TypeError, "Unsupported type: tuple"),
        (lambda c: c.set("k", 1, float("-inf")), ValueError, "TTL cannot be negative"),
        (lambda c: c.set("k", 1, float("nan")), ValueError, "cannot convert float seconds to Duration"),
        (lambda c: c.setnx("k", 1, float("inf")), ValueError, "cannot convert float seconds to Duration"),
        (lambda c: c.set("k", 1, 2.0**64), ValueError, "cannot convert float seconds to Duration"),
        (lambda c: c.set("k", 2**63), OverflowError, None),
        (lambda c: c.incr("k", None), TypeError, "argument 'delta'"),
        (lambda c: c.incr("k", 2.0), TypeError, "argument 'delta'"),
        (lambda c: c.incr("k", 2**63), OverflowError, None),
        (lambda c: c.lock("k", "o", None), TypeError, "argument 'ttl'"),
        (lambda c: c.lock("k", 1), TypeError, "argument 'owner'"),
        (lambda c: c.lock(1, 1), TypeError, "argument 'key'"),
        (lambda c: c.lock("k", "o", -1), ValueError, "TTL cannot be negative"),
        (lambda c: c.extend_lock("k", "o", float("nan")), ValueError, "cannot convert float seconds"),
        (lambda c: c.unlock("k", 1), TypeError, "argument 'owner'"),
        (lambda c: c.mget("abc"), TypeError, "argument 'keys'"),
        (lambda c: c.mdel("abc"), TypeError, "argument 'keys'"),
        (lambda c: c.mget({"a": 1}), TypeError, "argument 'keys'"),
        (lambda c: c.mget(["a", 1]), TypeError, "argument 'keys'"),
        (lambda c: c.mset({"a": 1}), TypeError, "argument 'pairs'"),
        (lambda c: c.mset("ab"), TypeError, "argument 'pairs'"),
        (lambda c: c.mset([["a", 1]]), TypeError, "argument 'pairs'"),
        (lambda c: c.mset([("a", 1, 2)]), TypeError,
         "argument 'pairs': expected tuple of length 2, but got tuple of length 3"),
        (lambda c: c.mset([(1, 1)]), TypeError, "argument 'pairs'"),
        (lambda c: c.mset([("a", object())], ttl=-1), ValueError, "TTL cannot be negative"),
        (lambda c: c.mset([("a", object())], ttl=float("nan")), TypeError, "Unsupported type: object"),
        (lambda c: c.ping(1), TypeError, None),
        # Lengths that do not fit a 16-bit field are refused before anything is sent.
        (lambda c: c.set("k" * 65536, 1), ValueError, "65535"),
        (lambda c: c.incr("k" * 65536), ValueError, "65535"),
        (lambda c: c.lock("k", "o" * 65536), ValueError, "65535"),
        (lambda c: c.set("k", {"m" * 65536: 1}), ValueError, "65535"),
        (lambda c: c.mget(["k"] * 65536), ValueError, "65535"),
        (lambda c: c.mset([("k", 1)] * 65536), ValueError, "65535"),
        (lambda c: c.mdel(["k" * 65536]), ValueError, "65535"),
    ],
)
def test_argument_errors_raise_at_the_call(fake, call, exc, message):
    async def go():
        c = await KvClient.connect(fake.addr())
        with pytest.raises(exc) as e:
            call(c)
        return e.value

    err = run(go)
    if message:
        assert message in str(err)
    assert fake.requests() == []


def test_namespaced_key_limit_counts_the_namespace(fake):
    async def go():
        c = await KvClient.connect(fake.addr("ns"))
        with pytest.raises(ValueError):
            c.set("k" * 65533, 1)
        await c.set("k" * 65532, 1)

    run(go)
    assert len(fake.requests()) == 1


def test_large_reply_arrives_whole(fake):
    big = b"\x05" + struct.pack(">I", 5_000_000) + bytes(range(256)) * 19531 + b"abcd" * 16
    fake.push(Reply(0, big))

    async def go():
        c = await KvClient.connect(fake.addr())
        return await c.get("k"), await c.ping()

    value, pong = run(go)
    assert value == big[5:] and pong == "PONG"


def test_declared_length_alone_costs_no_memory(fake):
    """A reply announcing 60 MiB that never comes holds the command, not 60 MiB."""
    import resource

    fake.push(Raw(b"\x00" + struct.pack(">I", 60 << 20) + b"x", close=False))

    async def go():
        c = await KvClient.connect(fake.addr())
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.ping(), 0.3)
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before

    assert run(go) < 30 * 1024  # KiB


def test_oversized_request_is_refused_before_writing(fake):
    async def go():
        c = await KvClient.connect(fake.addr())
        with pytest.raises(RuntimeError, match=r"Payload too large: \d+ bytes \(max 64MB\)"):
            await c.set("k", b"x" * (64 << 20))
        return await c.ping()

    assert run(go) == "PONG"
    assert [op for op, _ in fake.requests()] == [8]


@pytest.mark.parametrize(
    "addr, message",
    [
        ("127.0.0.1", "invalid socket address"),
        ("127.0.0.1:notaport", "invalid port value"),
        ("127.0.0.1:70000", "invalid port value"),
        ("no-such-host.invalid:80", "failed to lookup address information: "),
    ],
)
def test_connect_errors(addr, message):
    with pytest.raises(ConnectionError) as e:
        run(lambda: KvClient.connect(addr))
    assert str(e.value).startswith(message)


def test_connect_refused():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ConnectionError, match=r"^Connection refused \(os error 111\)$"):
        run(lambda: KvClient.connect(f"127.0.0.1:{port}"))


def test_class_surface():
    with pytest.raises(TypeError, match="No constructor defined for KvClient"):
        KvClient()
    with pytest.raises(TypeError):
        KvClient.connect()
    with pytest.raises(TypeError, match="argument 'addr'"):
        KvClient.connect(5)
    with pytest.raises(RuntimeError):
        KvClient.connect("127.0.0.1:1")  # no running loop


def test_standalone_module():
    import _qem

    assert _qem.__doc__ == "KV store client for connecting to velmor via TCP"
    assert _qem.__all__ == ["KvClient", "_PoolConfig", "_PoolStats", "_KvPool", "__doc__"]
    from vorka import _qem as inner

    assert inner.KvClient is _qem.KvClient
