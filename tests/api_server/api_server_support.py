# tests/api_server/api_server_support.py: servers in subprocesses on free loopback ports, and raw clients.
import contextlib
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

import vorka

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BUILD = pathlib.Path(vorka.__file__).resolve().parents[1]  # the build tree under test (build/, build-asan/)
PYTHONPATH = os.pathsep.join([str(BUILD / "python"), str(BUILD / "tests-python"), str(HERE)])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited early: {proc.communicate()}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return
        time.sleep(0.02)
    raise RuntimeError("server did not start listening")


class Server:
    """A serve() run in a subprocess: `python server_apps.py APP PORT [serve kwargs as JSON]`."""

    def __init__(self, app, serve_kwargs=None, env=None):
        self.port = free_port()
        args = [sys.executable, str(HERE / "server_apps.py"), app, str(self.port)]
        if serve_kwargs:
            import json

            args.append(json.dumps(serve_kwargs))
        # stderr goes to a file rather than a pipe read only at stop(): a burst of reports (a
        # sanitizer's) would fill the pipe and block the server in its write.
        self._stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(
            args,
            env={**os.environ, "PYTHONPATH": PYTHONPATH, **(env or {})},
            stdout=subprocess.PIPE,
            stderr=self._stderr,
            text=True,
        )
        try:
            wait_listening(self.port, self.proc)
        except RuntimeError as e:
            code, out, err = self.stop(signal.SIGKILL)
            raise RuntimeError(f"{e}: exit {code}, stdout {out!r}, stderr {err!r}") from None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Stops the server; returns (exit code, stdout, stderr). One still running after
        `timeout` seconds is killed before the timeout is raised."""
        self.proc.send_signal(sig)
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise
        finally:
            self._stderr.seek(0)
            err = self._stderr.read()
            self._stderr.close()
        return self.proc.returncode, out, err


def exchange(port, data, timeout=5.0, until_close=True, expect=None):
    """Sends raw bytes and reads until the server closes (or until `expect` bytes were seen)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_all(s, expect=expect) if not until_close else read_all(s)


def raw_request(server, method, target, body=b"", headers=None):
    """One request over a raw socket (Connection: close): (status, headers, body)."""
    head = f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    for name, value in (headers or {}).items():
        head += f"{name}: {value}\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head.encode("latin-1") + b"\r\n" + body)
        [answer] = split_responses(read_all(s))
    return answer


def read_all(s, expect=None):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        if expect is not None and b"".join(chunks).count(expect[0]) >= expect[1]:
            break
    return b"".join(chunks)


def split_responses(raw):
    """Raw HTTP/1.1 responses (content-length framed) as (status, headers dict, body) tuples."""
    out = []
    while raw:
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        n = int(headers.get("content-length", "0")) if status >= 200 else 0
        out.append((status, headers, rest[:n]))
        raw = rest[n:]
    return out


class RawWebSocket:
    """A minimal WebSocket client over a raw socket: exact frames, masked or not."""

    KEY = "dGhlIHNhbXBsZSBub25jZQ=="

    def __init__(self, port, path, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(
            f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {self.KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        self.head = head.decode("latin-1")

    def send_frame(self, opcode, payload=b"", fin=True, mask=True):
        first = (0x80 if fin else 0) | opcode
        n = len(payload)
        if n < 126:
            header = bytes([first, (0x80 if mask else 0) | n])
        elif n < 65536:
            header = bytes([first, (0x80 if mask else 0) | 126]) + n.to_bytes(2, "big")
        else:
            header = bytes([first, (0x80 if mask else 0) | 127]) + n.to_bytes(8, "big")
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if n < 65536 else _xor(payload, key)
            header += key
        self.sock.sendall(header + payload)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def recv_frame(self):
        """(opcode, payload) of the next frame; server frames are never fragmented here."""
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._exact(2), "big")
        elif n == 127:
            n = int.from_bytes(self._exact(8), "big")
        return b0 & 0x0F, self._exact(n)

    def recv_close(self):
        """(code, reason) of the close frame that ends the session, skipping pings."""
        while True:
            opcode, payload = self.recv_frame()
            if opcode == 0x8:
                if not payload:
                    return None, None
                return int.from_bytes(payload[:2], "big"), payload[2:].decode()
            if opcode != 0x9:
                raise AssertionError(f"unexpected frame {opcode} {payload!r}")

    def close(self):
        self.sock.close()


def _xor(payload, key):
    whole = int.from_bytes(payload, "little") ^ int.from_bytes(key * (len(payload) // 4 + 1), "little") & (
        (1 << (8 * len(payload))) - 1)
    return whole.to_bytes(len(payload), "little")
