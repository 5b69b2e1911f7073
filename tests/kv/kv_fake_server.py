"""A loopback server for the key-value protocol, on 127.0.0.1, in its own thread and loop.

Store mode answers every opcode from an in-memory store (TTLs and locks on a monotonic clock).
A test can script replies: each request consumes the next scripted action (raw reply, with an
optional delay; close after the request; close mid-reply; reset; raw bytes) and store mode
takes over when the script is empty; send() writes on a connection unasked, and may close it.
Every connection's raw requests are recorded and accepts are counted.
"""

from __future__ import annotations

import asyncio
import collections
import socket
import struct
import threading
import time
from dataclasses import dataclass, field


class IoThreadLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors: the client's commands all take the io threads."""

    def add_reader(self, *args):
        raise NotImplementedError


# The loop run() makes: None for asyncio's own, IoThreadLoop to force the io-thread path.
loop_factory = None


def run(make):
    """Awaits make() in a fresh event loop: the module's awaitables need one at the call."""

    async def go():
        return await make()

    return asyncio.run(go(), loop_factory=loop_factory)


# ---- value codec (the test's own, written from the wire tables) ----


def skip_value(buf: bytes, p: int) -> int:
    """Position after the encoded value starting at p; IndexError/ValueError when malformed."""
    tag = buf[p]
    p += 1
    if tag == 0:
        return p
    if tag in (1, 2):
        return p + 8
    if tag == 3:
        (n,) = struct.unpack_from(">H", buf, p)
        return p + 2 + n
    if tag in (4, 5):
        (n,) = struct.unpack_from(">I", buf, p)
        return p + 4 + n
    if tag == 6:
        (c,) = struct.unpack_from(">I", buf, p)
        p += 4
        for _ in range(c):
            p = skip_value(buf, p)
        return p
    if tag == 7:
        (c,) = struct.unpack_from(">I", buf, p)
        p += 4
        for _ in range(c):
            (k,) = struct.unpack_from(">H", buf, p)
            p = skip_value(buf, p + 2 + k)
        return p
    if tag == 9:
        (c,) = struct.unpack_from(">I", buf, p)
        p += 4
        for _ in range(c):
            (m,) = struct.unpack_from(">H", buf, p)
            p += 2 + m
        return p
    if tag == 10:
        (c,) = struct.unpack_from(">I", buf, p)
        p += 4
        for _ in range(c):
            (m,) = struct.unpack_from(">H", buf, p)
            p += 2 + m + 8
        return p
    raise ValueError(f"tag {tag}")


def enc_int(v: int) -> bytes:
    return b"\x01" + struct.pack(">q", v)


def enc_str(s: str) -> bytes:
    b = s.encode()
    return b"\x04" + struct.pack(">I", len(b)) + b


def short(b: bytes) -> bytes:
    return struct.pack(">H", len(b)) + b


def frame(status: int, payload: bytes = b"") -> bytes:
    return bytes([status]) + struct.pack(">I", len(payload)) + payload


# ---- scripted actions ----


@dataclass
class Reply:
    """A reply frame with this status and payload, after an optional delay (seconds) and, when
    `held` is given, once a test sets that event (at the latest 10 s later)."""

    status: int
    payload: bytes = b""
    delay: float = 0.0
    held: threading.Event | None = None


@dataclass
class Raw:
    """These bytes as they are (a header declaring 4 GiB, a cut-short value ...)."""

    data: bytes
    close: bool = False
    delay: float = 0.0


class Close:
    """Close the connection after reading the request, without answering."""


class Reset:
    """Reset the connection (RST) after reading the request."""


@dataclass
class Conn:
    requests: list[tuple[int, bytes]] = field(default_factory=list)
    raw: bytearray = field(default_factory=bytearray)
    closed: bool = False  # the client closed its end
    greeted: bool = False  # the greeting is in the client's socket


class FakeKv:
    def __init__(self, greeting: bytes = b"", port: int = 0):
        """port: 0 for any free one; an earlier server's port to stand in for it (a restart)."""
        self.greeting = greeting
        self._port = port
        self.script: collections.deque = collections.deque()
        self.conns: list[Conn] = []
        self.accepts = 0
        self.log: list[int] = []  # the connection index of every request, in arrival order
        self._stopped = False
        self.store: dict[bytes, tuple[bytes, float | None]] = {}
        self.locks: dict[bytes, tuple[bytes, float]] = {}
        self._ready = threading.Event()
        self._writers: list[asyncio.StreamWriter] = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(5)

    # -- control (test thread) --

    @property
    def port(self) -> int:
        return self._port

    def addr(self, ns: str | None = None) -> str:
        a = f"127.0.0.1:{self._port}"
        return a if ns is None else f"{a}/{ns}"

    def push(self, *actions) -> None:
        self.script.extend(actions)

    def requests(self, conn: int | None = None) -> list[tuple[int, bytes]]:
        if conn is None:
            return [r for c in self.conns for r in c.requests]
        return list(self.conns[conn].requests)

    def send(self, conn: int, *pieces: bytes, close: bool = False) -> None:
        """Writes each piece unasked on connection `conn`, 20 ms apart (they arrive apart), then
        closes it when `close` is set; returns once that is done."""
        asyncio.run_coroutine_threadsafe(self._send(self._writers[conn], pieces, close), self._loop).result(5)

    def wait_for(self, pred, timeout: float = 5.0) -> None:
        end = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > end:
                raise AssertionError("condition not reached")
            time.sleep(0.005)

    def stop(self) -> None:
        if self._stopped:
            return
        self._stopped = True
        asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result(5)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    # -- server (own thread) --

    def _run(self) -> None:
        self._loop = asyncio.new_event_loop()
        self._loop.run_until_complete(self._start())
        self._ready.set()
        self._loop.run_forever()
        self._loop.close()

    async def _start(self) -> None:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self._port)
        self._port = self._server.sockets[0].getsockname()[1]

    async def _shutdown(self) -> None:
        self._server.close()
        for w in self._writers:
            w.transport.abort()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def _send(self, writer: asyncio.StreamWriter, pieces, close: bool) -> None:
        for i, piece in enumerate(pieces):
            if i:
                await asyncio.sleep(0.02)
            writer.write(piece)
            await writer.drain()
        if close:
            await asyncio.sleep(0.02)
            writer.close()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.accepts += 1
        conn = Conn()
        index = len(self.conns)
        self.conns.append(conn)
        self._writers.append(writer)
        try:
            if self.greeting:
                writer.write(self.greeting)
                await writer.drain()
                conn.greeted = True
            while True:
                head = await reader.readexactly(5)
                (n,) = struct.unpack(">I", head[1:])
                payload = await reader.readexactly(n)
                conn.raw += head + payload
                conn.requests.append((head[0], payload))
                self.log.append(index)
                action = self.script.popleft() if self.script else None
                if action is None:
                    writer.write(self._answer(head[0], payload))
                elif isinstance(action, Reply):
                    if action.delay:
                        await asyncio.sleep(action.delay)
                    if action.held is not None:
                        await asyncio.to_thread(action.held.wait, 10)
                    writer.write(frame(action.status, action.payload))
                elif isinstance(action, Raw):
                    if action.delay:
                        await asyncio.sleep(action.delay)
                    writer.write(action.data)
                    if action.close:
                        await writer.drain()
                        writer.close()
                        return
                elif isinstance(action, Reset):
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                else:  # Close
                    writer.close()
                    return
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            conn.closed = True
            writer.close()

    # -- store mode --

    def _live(self, key: bytes) -> bytes | None:
        item = self.store.get(key)
        if item is None:
            return None
        value, expiry = item
        if expiry is not None and time.monotonic() >= expiry:
            del self.store[key]
            return None
        return value

    def _put(self, key: bytes, value: bytes, ttl_ms: int) -> None:
        self.store[key] = (value, time.monotonic() + ttl_ms / 1000 if ttl_ms else None)

    def _answer(self, op: int, p: bytes) -> bytes:
        flag = lambda b: frame(0, b"\x01" if b else b"\x00")  # noqa: E731
        if op == 1:
            v = self._live(p)
            return frame(1) if v is None else frame(0, v)
        if op in (2, 10):
            (k,) = struct.unpack_from(">H", p)
            key = p[2 : 2 + k]
            (ttl,) = struct.unpack_from(">Q", p, 2 + k)
            value = p[10 + k :]
            if op == 10 and self._live(key) is not None:
                return flag(False)
            self._put(key, value, ttl)
            return frame(0) if op == 2 else flag(True)
        if op == 3:
            present = self._live(p) is not None
            self.store.pop(p, None)
            return flag(present)
        if op == 4:
            return flag(self._live(p) is not None)
        if op in (5, 6):
            (k,) = struct.unpack_from(">H", p)
            key = p[2 : 2 + k]
            (amount,) = struct.unpack_from(">q", p, 2 + k)
            cur = self._live(key)
            if cur is None:
                n = 0
            elif len(cur) == 9 and cur[0] == 1:
                (n,) = struct.unpack(">q", cur[1:])
            else:
                return frame(2, b"value is not an integer")
            n = n + amount if op == 5 else n - amount
            if not -(2**63) <= n < 2**63:
                return frame(2, b"increment or decrement would overflow")
            self.store[key] = (enc_int(n), self.store.get(key, (None, None))[1])
            return frame(0, struct.pack(">q", n))
        if op == 8:
            return frame(0, b"PONG")
        if op == 9:
            return frame(0, b"fake kv server")
        if op in (11, 12, 13):
            (k,) = struct.unpack_from(">H", p)
            key = p[2 : 2 + k]
            (o,) = struct.unpack_from(">H", p, 2 + k)
            owner = p[4 + k : 4 + k + o]
            now = time.monotonic()
            held = self.locks.get(key)
            if held is not None and held[1] <= now:
                del self.locks[key]
                held = None
            if op == 12:
                if held is not None and held[0] == owner:
                    del self.locks[key]
                    return flag(True)
                return flag(False)
            (ttl,) = struct.unpack_from(">Q", p, 4 + k + o)
            if op == 11:
                if held is not None:
                    return flag(False)
            elif held is None or held[0] != owner:
                return flag(False)
            self.locks[key] = (owner, now + ttl / 1000)
            return flag(True)
        if op in (14, 16):
            (c,) = struct.unpack_from(">H", p)
            pos, keys = 2, []
            for _ in range(c):
                (k,) = struct.unpack_from(">H", p, pos)
                keys.append(p[pos + 2 : pos + 2 + k])
                pos += 2 + k
            if op == 14:
                out = struct.pack(">H", len(keys))
                for key in keys:
                    v = self._live(key)
                    out += b"\x00" if v is None else v
                return frame(0, out)
            deleted = 0
            for key in keys:
                if self._live(key) is not None:
                    del self.store[key]
                    deleted += 1
            return frame(0, struct.pack(">I", deleted))
        if op == 15:
            (c,) = struct.unpack_from(">H", p)
            (ttl,) = struct.unpack_from(">Q", p, 2)
            pos = 10
            for _ in range(c):
                (k,) = struct.unpack_from(">H", p, pos)
                key = p[pos + 2 : pos + 2 + k]
                end = skip_value(p, pos + 2 + k)
                self._put(key, p[pos + 2 + k : end], ttl)
                pos = end
            return frame(0)
        return frame(2, b"unknown opcode")
