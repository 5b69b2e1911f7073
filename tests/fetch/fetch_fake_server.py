# tests/fetch/fetch_fake_server.py: a loopback HTTP/1.1 server on raw asyncio sockets, run on its own
# thread, that records every request and answers by path. Each behaviour the client must cope
# with has a path: statuses, redirects (also to another port: another origin), compressed
# bodies, repeated and non-ASCII headers, no answer, a cut body, an endless head, garbage.
import asyncio
import gzip
import json
import threading
import urllib.parse

import brotli


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) as sent
        self.body = body
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        self.query = parsed.query

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def response(status, body=b"", headers=(), reason="OK"):
    head = [f"HTTP/1.1 {status} {reason}".encode()]
    names = {n.lower() if isinstance(n, str) else n.decode().lower() for n, _ in headers}
    for n, v in headers:
        n = n.encode() if isinstance(n, str) else n
        v = v.encode() if isinstance(v, str) else v
        head.append(n + b": " + v)
    if "content-length" not in names and "transfer-encoding" not in names:
        head.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(head) + b"\r\n\r\n" + body


class FakeServer:
    def __init__(self, ssl_context=None):
        self.ssl_context = ssl_context
        self.requests = []
        self.connections = 0
        self.abandoned = 0  # /noanswer connections the client closed
        self.sent_bytes = {}  # path -> bytes written before the client stopped reading
        self.other = None  # a second server: another origin
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024, limit=1 << 20, ssl=self.ssl_context))
        self.port = self.server.sockets[0].getsockname()[1]
        self._ready.set()
        self.loop.run_forever()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def last(self):
        return self.requests[-1]

    async def _read_request(self, reader):
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        method, target, version = lines[0].decode("latin-1").split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
        length = 0
        for n, v in headers:
            if n.lower() == "content-length":
                length = int(v)
        body = await reader.readexactly(length) if length else b""
        return Request(method, target, version, headers, body)

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                try:
                    request = await self._read_request(reader)
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                self.requests.append(request)
                keep = await self._answer(request, reader, writer)
                await writer.drain()
                if not keep:
                    return
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def _answer(self, req, reader, writer):
        path = req.path
        q = dict(urllib.parse.parse_qsl(req.query))
        if path == "/echo" or path.startswith("/echo/"):
            doc = {"method": req.method, "target": req.target, "headers": req.headers,
                   "body": req.body.decode("latin-1")}
            writer.write(response(200, json.dumps(doc).encode(), [("Content-Type", "application/json")]))
        elif path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            body = q.get("body", f"status {code}").encode()
            writer.write(response(code, body if req.method != "HEAD" else b"", [("Content-Type", "text/plain")]))
        elif path.startswith("/redirect/"):
            code = int(path.rsplit("/", 1)[1])
            writer.write(response(code, b"moved", [("Location", q["to"])], reason="Redirect"))
        elif path == "/loop":
            writer.write(response(302, b"", [("Location", "/loop")], reason="Found"))
        elif path == "/gzip":
            writer.write(response(200, gzip.compress(q.get("text", "zipped text").encode()), [("Content-Encoding", "gzip")]))
        elif path == "/brotli":
            writer.write(response(200, brotli.compress(q.get("text", "brotli text").encode()), [("Content-Encoding", "br")]))
        elif path == "/badgzip":
            writer.write(response(200, b"\x1f\x8b\x08\x00garbage-not-deflate-data" * 4, [("Content-Encoding", "gzip")]))
        elif path == "/headers":
            writer.write(response(200, b"ok", [
                ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-Utf8", "h\u00e9llo \u4e16\u754c".encode()),
                ("X-Latin", b"caf\xe9"), ("X-Mixed-Case", "Value")]))
        elif path == "/cookies":
            writer.write(response(200, b"ok", [
                ("Set-Cookie", "sid=x; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"),
                ("X-Tag", "a"), ("Set-Cookie", "theme=dark; Max-Age=3600"), ("x-tag", "b, c")]))
        elif path == "/raw":
            writer.write(response(200, bytes.fromhex(q.get("hex", "")), [("Content-Type", q.get("type", "application/octet-stream"))]))
        elif path == "/bytes":
            writer.write(response(200, b"x" * int(q["n"])))
        elif path == "/noanswer":
            await reader.read()  # until the client lets the connection go
            self.abandoned += 1
            return False
        elif path == "/slowbody":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
            await writer.drain()
            await asyncio.sleep(float(q.get("delay", "60")))
            writer.write(b"defghij")
        elif path == "/cut":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 10)
            await writer.drain()
            return False
        elif path == "/endless":
            writer.write(b"HTTP/1.1 200 OK\r\n")
            for _ in range(100000):
                writer.write(b"X-Filler: " + b"z" * 90 + b"\r\n")
                await writer.drain()
            return False
        elif path == "/garbage":
            writer.write(b"this is not http at all\r\n\r\n")
            return False
        elif path == "/interim":
            writer.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nX-Interim: 1\r\n\r\n"
                         + response(200, b"final", [("X-Final", "1")]))
        elif path == "/trailer":
            writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                         b"5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n")
        elif path == "/badchunk":
            writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nZZ\r\n")
            return False
        elif path == "/chunks":
            count, size = int(q.get("count", "5")), int(q.get("size", "10"))
            writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            sent = 0
            self.sent_bytes[req.target] = 0
            for i in range(count):
                piece = bytes([65 + i % 26]) * size
                writer.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                await writer.drain()
                sent += len(piece)
                self.sent_bytes[req.target] = sent
                if q.get("gap"):
                    await asyncio.sleep(float(q["gap"]))
            if q.get("cut"):
                return False
            writer.write(b"0\r\n\r\n")
        elif path == "/nested":
            depth = int(q["depth"])
            writer.write(response(200, b"[" * depth + b"]" * depth, [("Content-Type", "application/json")]))
        else:
            writer.write(response(404, b"no such path", reason="Not Found"))
        return True

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)
