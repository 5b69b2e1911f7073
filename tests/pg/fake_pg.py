"""A loopback PostgreSQL wire server for tests: trust login, the extended protocol for one-column
int4 results (the row holds the first number of the statement's text, else 1), BEGIN, COMMIT and
ROLLBACK through the simple protocol (the transaction status follows them), a count of the
connections made (`connections`), and for a statement whose text holds
- "broken": a DataRow of the wrong field count;
- "huge": a DataRow header of a length past 1 GiB;
- "stall": a DataRow header declaring 1 GiB, then nothing until `release` is set, when the
  connection is closed (`stalled` is set once the header went);
- "skewed": its row, then, once a test calls `send_late()`, a DataRow of the wrong field count
  and the rest;
- "fieldless": an ErrorResponse without a field;
- "stale": three more DataRows after the ReadyForQuery that ends its run, sent late (below);
- "after:<what>:<when>": after the ReadyForQuery that ends its run, messages no statement asked
  for, `what` being one of AFTER (a late error with its ReadyForQuery, a notice, a notification,
  a setting's report, a change of client_encoding), `when` "late" (below) or "same" (in the same
  write as the ReadyForQuery).
What is sent late goes once the client's next message has begun to come (it is read after them),
or at once when a test calls `send_late()` while the connection sits idle, which returns when the
client's socket has taken them in. So the order is decided by what happened, never by a pause.
"""

from __future__ import annotations

import fcntl
import re
import select
import socket
import socketserver
import struct
import termios
import threading
import time


def message(kind: bytes, body: bytes = b"") -> bytes:
    return kind + struct.pack("!i", len(body) + 4) + body


def cstr(text: str) -> bytes:
    return text.encode() + b"\x00"


READY = message(b"Z", b"I")


def row(value: int, fields: int = 1) -> bytes:
    return message(b"D", struct.pack("!h", fields) + (struct.pack("!i", 4) + struct.pack("!i", value)) * fields)


def fields(**values: str) -> bytes:
    """The fields of an ErrorResponse or NoticeResponse."""
    codes = {"severity": b"S", "nonlocalized": b"V", "code": b"C", "message": b"M"}
    return b"".join(codes[k] + cstr(v) for k, v in values.items()) + b"\x00"


# What "after:<what>:<when>" sends after a ReadyForQuery.
AFTER = {
    "error": message(b"E", fields(severity="ERROR", nonlocalized="ERROR", code="XX000", message="stale"))
    + message(b"Z", b"I"),
    "notice": message(b"N", fields(severity="NOTICE", nonlocalized="NOTICE", code="00000", message="hello")),
    "notification": message(b"A", struct.pack("!i", 2) + cstr("channel") + cstr("payload")),
    "setting": message(b"S", cstr("application_name") + cstr("late")),
    "encoding": message(b"S", cstr("client_encoding") + cstr("LATIN1")),
}
# One column "a" of type int4 (OID 23), sent in the format the client asked for (binary here).
ROW_DESCRIPTION = message(b"T", struct.pack("!h", 1) + cstr("a") + struct.pack("!ihihih", 0, 0, 23, 4, -1, 1))


class FakePostgres:
    def __init__(self) -> None:
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                try:
                    outer._serve(self.request)
                except OSError:
                    pass

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.connections = 0
        self.stalled = threading.Event()
        self.release = threading.Event()
        self._send_late = threading.Event()
        self._taken = threading.Condition()
        self._late_taken = 0  # writes sent late that the client's socket has taken in
        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True).start()

    @property
    def dsn(self) -> str:
        return f"postgresql://u@127.0.0.1:{self.port}/db?sslmode=disable"

    def send_late(self, timeout: float = 10) -> bool:
        """Sends what waits to be sent late; True once the client's socket has taken it in."""
        with self._taken:
            want = self._late_taken + 1
            self._send_late.set()
            return self._taken.wait_for(lambda: self._late_taken >= want, timeout)

    def stop(self) -> None:
        self.release.set()
        self._send_late.set()
        self.server.shutdown()
        self.server.server_close()

    def _serve(self, sock: socket.socket) -> None:
        self.connections += 1
        (length,) = struct.unpack("!i", _read(sock, 4))
        _read(sock, length - 4)  # the startup packet
        sock.sendall(
            message(b"R", struct.pack("!i", 0))
            + b"".join(message(b"S", cstr(k) + cstr(v)) for k, v in [
                ("server_version", "15.0"), ("client_encoding", "UTF8"), ("integer_datetimes", "on"),
                ("standard_conforming_strings", "on"), ("DateStyle", "ISO, MDY")])
            + message(b"K", struct.pack("!ii", 1, 2))
            + READY
        )
        sql = ""
        status = b"I"
        ran = False  # an Execute since the last Sync
        statements = {}  # by name: a statement prepared once is bound again later
        while True:
            kind = _read(sock, 1)
            (length,) = struct.unpack("!i", _read(sock, 4))
            body = _read(sock, length - 4)
            if kind == b"X":
                return
            if kind == b"C":  # Close: a portal or statement, none kept here
                sock.sendall(message(b"3"))
            elif kind == b"P":  # Parse: name, text
                name, text = body.split(b"\x00")[:2]
                sql = statements[name] = text.decode()
                sock.sendall(message(b"1"))
            elif kind == b"D":  # Describe a statement (parameters, row) or a portal (row)
                if body[:1] == b"S":
                    sock.sendall(message(b"t", struct.pack("!h", 0)))
                sock.sendall(ROW_DESCRIPTION)
            elif kind == b"B":  # Bind: portal, statement, ...
                sql = statements.get(body.split(b"\x00")[1], sql)
                sock.sendall(message(b"2"))
            elif kind == b"E":
                ran = True
                if "huge" in sql:  # a DataRow claiming 2 GiB
                    sock.sendall(b"D" + struct.pack("!i", 2**31 - 1) + b"\x00\x01")
                    continue
                if "stall" in sql:
                    sock.sendall(b"D" + struct.pack("!i", 2**30))
                    self.stalled.set()
                    self.release.wait()
                    return
                if "fieldless" in sql:
                    sock.sendall(message(b"E", b"\x00"))
                    continue
                number = re.search(r"\d+", sql)
                value = int(number.group()) if number else 1
                if "skewed" in sql:
                    sock.sendall(row(value))
                    # The statement's Sync is still unread here: only the test's word sends the rest.
                    self._late(sock, row(value, 2) + message(b"C", cstr("SELECT 2")), asked_only=True)
                    continue
                sock.sendall(row(value, 2 if "broken" in sql else 1) + message(b"C", cstr("SELECT 1")))
            elif kind == b"Q":
                text = body.decode().upper()
                if text.startswith("BEGIN"):
                    status = b"T"
                elif text.startswith(("COMMIT", "ROLLBACK")):
                    status = b"I"
                sock.sendall(message(b"C", cstr("OK")) + message(b"Z", status))
            elif kind == b"S":
                ready = message(b"Z", status)
                after = re.search(r"after:(\w+):(\w+)", sql) if ran else None
                if after and after.group(2) == "same":
                    sock.sendall(ready + AFTER[after.group(1)])
                elif after:
                    sock.sendall(ready)
                    self._late(sock, AFTER[after.group(1)])
                else:
                    sock.sendall(ready)
                if ran and "stale" in sql:
                    self._late(sock, message(b"D", struct.pack("!hii", 1, 4, 7)) * 3)
                ran = False

    def _late(self, sock: socket.socket, data: bytes, asked_only: bool = False) -> None:
        """Sends data once the client's next message begins to come or a test asks for it."""
        while not self._send_late.wait(0.005):
            if not asked_only and select.select([sock], [], [], 0)[0]:
                break
        self._send_late.clear()
        sock.sendall(data)
        # Taken in once the client's kernel has acknowledged every byte: then nothing is left in
        # our send queue.
        outq = struct.pack("i", 0)
        deadline = time.monotonic() + 10
        while struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, outq))[0] and time.monotonic() < deadline:
            time.sleep(0.001)
        with self._taken:
            self._late_taken += 1
            self._taken.notify_all()


def _read(sock: socket.socket, n: int) -> bytes:
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise OSError("closed")
        out += chunk
    return out
