"""A loopback MongoDB wire server for tests: OP_MSG (and the legacy OP_QUERY handshake).

It answers hello without topologyVersion or logicalSessionTimeoutMinutes (no streaming
monitor, no sessions), find/getMore/killCursors, aggregate, insert/update/delete with their
kind-1 document sequences and endSessions, records every command, and lets a test script the
reply of a command: a dict, a Raw section-0 payload, verbatim bytes, or a closed connection.
"""

from __future__ import annotations

import datetime
import socket
import socketserver
import struct
import threading
from dataclasses import dataclass, field
from typing import Any, Callable

import bson
from bson.codec_options import CodecOptions
from bson.int64 import Int64

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013

# Int64 stays Int64 when read back: tests tell 64-bit integers from 32-bit ones.
DECODE = CodecOptions(tz_aware=True)


@dataclass
class Raw:
    """Section-0 payload sent as these bytes (any BSON, corrupt or not)."""

    payload: bytes


@dataclass
class Verbatim:
    """Bytes written to the socket as they are, header included."""

    data: bytes
    close: bool = True


class Close:
    """Close the connection instead of answering."""


@dataclass
class Recorded:
    name: str
    body: dict
    raw: bytes
    sequences: dict[str, list[dict]] = field(default_factory=dict)


def hello_reply() -> dict:
    return {
        "helloOk": True,
        "isWritablePrimary": True,
        "ismaster": True,
        "maxBsonObjectSize": 16 * 1024 * 1024,
        "maxMessageSizeBytes": 48_000_000,
        "maxWriteBatchSize": 100_000,
        "localTime": datetime.datetime.now(datetime.timezone.utc),
        "minWireVersion": 0,
        "maxWireVersion": 17,
        "ok": 1.0,
    }


def cursor_reply(docs: list, ns: str = "db.c", cursor_id: int = 0, first: bool = True) -> dict:
    batch = "firstBatch" if first else "nextBatch"
    return {"cursor": {batch: docs, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}


def msg_bytes(request_id: int, response_to: int, payload: bytes) -> bytes:
    body = struct.pack("<I", 0) + b"\x00" + payload
    return struct.pack("<iiii", 16 + len(body), request_id, response_to, OP_MSG) + body


class FakeMongo:
    def __init__(self) -> None:
        self.commands: list[Recorded] = []
        self.scripts: dict[str, Callable[[Recorded], Any]] = {}
        self.lock = threading.Lock()
        self.open_connections = 0
        self.max_connections = 0
        self.handshakes: list[dict] = []
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                outer._serve(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            # The default backlog of 5 drops the connections of a burst of calls: each then waits
            # a second for its SYN to be sent again.
            request_queue_size = 64

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"mongodb://127.0.0.1:{self.port}/fake"

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def script(self, name: str, reply: Callable[[Recorded], Any] | Any) -> None:
        """The reply to every later command of this name (a function of the command, or a value)."""
        self.scripts[name] = reply if callable(reply) else (lambda _cmd, r=reply: r)

    def named(self, name: str) -> list[Recorded]:
        with self.lock:
            return [c for c in self.commands if c.name == name]

    # ---- wire ----

    def _serve(self, sock: socket.socket) -> None:
        with self.lock:
            self.open_connections += 1
            self.max_connections = max(self.max_connections, self.open_connections)
        try:
            while True:
                header = _read_exact(sock, 16)
                if header is None:
                    return
                length, request_id, _, op = struct.unpack("<iiii", header)
                body = _read_exact(sock, length - 16)
                if body is None:
                    return
                if op == OP_QUERY:
                    self._legacy_hello(sock, request_id, body)
                    continue
                if op != OP_MSG:
                    return
                out = self._answer(body)
                if isinstance(out, Close):
                    return
                if isinstance(out, Verbatim):
                    sock.sendall(out.data)
                    if out.close:
                        return
                    continue
                payload = out.payload if isinstance(out, Raw) else bson.encode(out)
                sock.sendall(msg_bytes(request_id + 1, request_id, payload))
        except OSError:
            return
        finally:
            with self.lock:
                self.open_connections -= 1

    def _legacy_hello(self, sock: socket.socket, request_id: int, body: bytes) -> None:
        # flags, collection name, skip, return, query
        end = body.index(b"\x00", 4)
        query = bson.decode(body[end + 9 :], DECODE) if len(body) > end + 9 else {}
        with self.lock:
            self.handshakes.append(query)
        doc = bson.encode(hello_reply())
        reply = struct.pack("<iqii", 0, 0, 0, 1) + doc
        sock.sendall(struct.pack("<iiii", 16 + len(reply), request_id + 1, request_id, OP_REPLY) + reply)

    def _answer(self, body: bytes) -> Any:
        flags = struct.unpack_from("<I", body)[0]
        end = len(body) - (4 if flags & 1 else 0)
        pos = 4
        raw = b""
        main: dict = {}
        sequences: dict[str, list[dict]] = {}
        while pos < end:
            kind = body[pos]
            pos += 1
            size = struct.unpack_from("<i", body, pos)[0]
            if kind == 0:
                raw = body[pos : pos + size]
                main = bson.decode(raw, DECODE)
            else:
                section = body[pos + 4 : pos + size]
                ident, _, docs = section.partition(b"\x00")
                sequences[ident.decode()] = bson.decode_all(docs, DECODE)
            pos += size
        name = next(iter(main), "")
        cmd = Recorded(name, main, raw, sequences)
        with self.lock:
            self.commands.append(cmd)
            if name.lower() in ("hello", "ismaster"):
                self.handshakes.append(main)
        if name in self.scripts:
            return self.scripts[name](cmd)
        if name.lower() in ("hello", "ismaster"):
            return hello_reply()
        if name == "find" or name == "aggregate":
            coll = main.get(name)
            return cursor_reply([], f"{main.get('$db')}.{coll}")
        if name == "getMore":
            return cursor_reply([], first=False)
        if name == "update":
            return {"n": 0, "nModified": 0, "ok": 1.0}
        if name in ("insert", "delete"):
            return {"n": 0, "ok": 1.0}
        return {"ok": 1.0}


def _read_exact(sock: socket.socket, n: int) -> bytes | None:
    if n < 0:
        return None
    chunks = []
    while n:
        chunk = sock.recv(min(n, 1 << 16))
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)
