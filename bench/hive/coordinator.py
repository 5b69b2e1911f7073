"""A fast loopback Presto coordinator for bench/hive: stateless, replies prepared ahead.

POST /v1/statement with the body "big" starts the large statement (200,000 rows x 6 columns
in pages of 10,000); any other body a small one (a queued reply, one page of one row, a last
reply). Each reply's nextUri names the next step, so no state is kept. Runs on uvloop when it
is installed. Prints the port on its first line once it listens.
Run: python bench/hive/coordinator.py [port]
"""
import asyncio
import itertools
import json
import sys

COLUMNS = [
    {"name": "id", "type": "bigint"}, {"name": "name", "type": "varchar"}, {"name": "score", "type": "double"},
    {"name": "ok", "type": "boolean"}, {"name": "n", "type": "integer"}, {"name": "tag", "type": "varchar"},
]
for c in COLUMNS:
    args = [{"kind": "LONG", "value": 2147483647}] if c["type"] == "varchar" else []
    c["typeSignature"] = {"rawType": c["type"], "arguments": args}

BIG_ROWS, BIG_PAGE = 200_000, 10_000


def row(i):
    return [i, f"name-{i}", i * 0.5, i % 2 == 0, i % 1000, "tag"]


class Coordinator(asyncio.Protocol):
    base = ""
    pages = {}
    ids = itertools.count(1)

    @classmethod
    def prepare(cls, base):
        cls.base = base
        n_pages = BIG_ROWS // BIG_PAGE
        for k in range(1, n_pages + 1):
            body = {"id": "big", "infoUri": f"{base}/ui", "columns": COLUMNS,
                    "data": [row(i) for i in range((k - 1) * BIG_PAGE, k * BIG_PAGE)],
                    "nextUri": f"{base}/v1/statement/big/{k + 1}", "stats": {"state": "RUNNING"}}
            cls.pages[("big", str(k))] = json.dumps(body, separators=(",", ":")).encode()
        last = {"id": "big", "infoUri": f"{base}/ui", "columns": COLUMNS, "stats": {"state": "FINISHED"}}
        cls.pages[("big", str(n_pages + 1))] = json.dumps(last).encode()
        small = {"id": "small", "infoUri": f"{base}/ui", "columns": COLUMNS, "data": [row(1)],
                 "nextUri": f"{base}/v1/statement/small/2", "stats": {"state": "RUNNING"}}
        cls.pages[("small", "1")] = json.dumps(small).encode()
        done = {"id": "small", "infoUri": f"{base}/ui", "columns": COLUMNS, "stats": {"state": "FINISHED"}}
        cls.pages[("small", "2")] = json.dumps(done).encode()

    def connection_made(self, transport):
        self.transport = transport
        self.buf = b""

    def data_received(self, data):
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(self.buf) < end + 4 + length:
                return
            body = self.buf[end + 4:end + 4 + length]
            self.buf = self.buf[end + 4 + length:]
            method, path, _ = head.split(" ", 2)
            self.answer(method, path, body)

    def answer(self, method, path, body):
        status, payload = 200, b""
        if method == "POST":
            kind = "big" if body == b"big" else "small"
            sid = next(self.ids)
            payload = (f'{{"id":"q{sid}","infoUri":"{self.base}/ui","nextUri":"{self.base}/v1/statement/{kind}/1",'
                       f'"stats":{{"state":"QUEUED"}}}}').encode()
        elif method == "DELETE":
            status = 204
        else:
            parts = path.split("/")
            payload = self.pages.get((parts[-2], parts[-1]), b"")
            if not payload:
                status = 404
        reason = {200: "OK", 204: "No Content", 404: "Not Found"}[status]
        self.transport.write(f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(payload)}\r\n\r\n".encode() + payload)


async def main(port):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Coordinator, "127.0.0.1", port, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    Coordinator.prepare(f"http://127.0.0.1:{port}")
    print(port, flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 0))
