# tests/hive/fake_coordinator.py: a loopback Presto coordinator for the tests and the
# benchmark: an asyncio raw-socket HTTP/1.1 server on its own thread.
#
# Every request is recorded (method, path, headers with lower-case names, body, arrival and
# reply times). POST /v1/statement starts a statement whose replies come from `plan(query)`:
# a list of Reply objects, the first answering the POST and each later one the next request
# for the statement (a poll). A Reply with a dict body gets "id", "infoUri", "stats" and, unless
# it is the statement's last reply, a "nextUri" pointing at the next poll. Replies that
# are not 2xx do not move the statement on, so a retried poll meets the next Reply.
# DELETE is recorded and answered 204. Takes X-Presto-* and X-Trino-* headers alike.
import asyncio
import itertools
import json
import ssl
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Reply:
    body: object = None  # dict (JSON, protocol fields added), bytes or str (sent as they are)
    status: int = 200
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    next_uri: object = "auto"  # "auto", None (no nextUri), or a text sent as it is


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict
    body: bytes
    raw: bytes
    arrived: float
    replied: float = 0.0


def queued():
    return Reply({"stats": {"state": "QUEUED"}})


def type_signature(type_name):
    raw, _, rest = type_name.partition("(")
    args = [a.strip() for a in rest.rstrip(")").split(",")] if rest else []
    if raw in ("varchar", "char") and not args:
        args = ["2147483647"]  # an unbounded varchar, as coordinators describe it
    return {"rawType": raw, "arguments": [{"kind": "LONG", "value": int(a)} for a in args if a.isdigit()]}


def with_signatures(columns):
    return [{"typeSignature": type_signature(c["type"]), **c} for c in columns]


def rows_plan(columns, rows, page=None):
    """A queued reply, then pages of rows, then a last reply without rows; every reply after
    the first names the columns, as coordinators do once they know them."""
    page = page or max(1, len(rows))
    columns = with_signatures(columns)
    out = [queued()]
    for start in range(0, len(rows), page):
        out.append(Reply({"columns": columns, "data": rows[start:start + page], "stats": {"state": "RUNNING"}}))
    out.append(Reply({"columns": columns, "stats": {"state": "FINISHED"}}))
    return out


DEFAULT_COLUMNS = [{"name": "n", "type": "integer"}, {"name": "s", "type": "varchar"}]
DEFAULT_ROWS = [[1, "a"], [2, "b"], [3, None]]


def default_plan(query):
    return rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)


REASONS = {200: "OK", 204: "No Content", 401: "Unauthorized", 404: "Not Found", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


class FakeCoordinator:
    def __init__(self, host="127.0.0.1", port=0, ssl_context=None):
        self.host, self.port, self.ssl_context = host, port, ssl_context
        self.plan = default_plan
        self.requests = []
        self.deletes = []
        self._statements = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._loop = None
        self._thread = None
        self._server = None
        self._writers = set()

    @property
    def base(self):
        return f"{'https' if self.ssl_context else 'http'}://{self.host}:{self.port}"

    # ---- lifecycle ----
    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            self._loop = asyncio.new_event_loop()
            try:
                self._server = self._loop.run_until_complete(
                    asyncio.start_server(self._serve, self.host, self.port, ssl=self.ssl_context, reuse_address=True))
            except OSError as e:
                failure.append(e)
                ready.set()
                return
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self._loop.run_forever()
            self._server.close()
            for w in list(self._writers):  # keep-alive connections: wait_closed waits for them
                w.close()
            self._loop.run_until_complete(self._server.wait_closed())
            self._loop.close()

        self._thread = threading.Thread(target=run, name="fake-coordinator", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if self._loop and self._loop.is_running():
            self._loop.call_soon_threadsafe(self._loop.stop)
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def snapshot(self):
        with self._lock:
            return list(self.requests)

    # ---- serving ----
    async def _serve(self, reader, writer):
        self._writers.add(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if line:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", "0"))
                body = await reader.readexactly(length) if length else b""
                rec = Recorded(method, path, headers, body, head + body, time.monotonic())
                with self._lock:
                    self.requests.append(rec)
                reply = self._answer(rec)
                if reply.delay:
                    await asyncio.sleep(reply.delay)
                payload = self._payload(reply)
                out = [f"HTTP/1.1 {reply.status} {REASONS.get(reply.status, 'Status')}"]
                hdrs = {"Content-Length": str(len(payload))}
                if isinstance(reply.body, dict):
                    hdrs["Content-Type"] = "application/json"
                hdrs.update(reply.headers)
                out += [f"{k}: {v}" for k, v in hdrs.items()]
                writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + payload)
                await writer.drain()
                rec.replied = time.monotonic()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ssl.SSLError):
            pass
        finally:
            self._writers.discard(writer)
            writer.close()

    def _answer(self, rec):
        if rec.method == "POST" and rec.path == "/v1/statement":
            sid = next(self._ids)
            replies = self.plan(rec.body.decode("utf-8", "replace"))
            state = {"replies": replies, "next": 0, "seq": 0}
            self._statements[sid] = state
            return self._step(sid, state)
        if rec.method == "DELETE":
            with self._lock:
                self.deletes.append(rec.path)
            return Reply(b"", status=204)
        if rec.method == "GET" and rec.path.startswith("/v1/statement/"):
            try:
                sid = int(rec.path.split("/")[3])
                state = self._statements[sid]
            except (IndexError, ValueError, KeyError):
                return Reply(b"no such statement", status=404)
            return self._step(sid, state)
        return Reply(b"not found", status=404)

    def _step(self, sid, state):
        replies = state["replies"]
        if state["next"] >= len(replies):
            return Reply(b"statement is gone", status=410)
        reply = replies[state["next"]]
        state["next"] += 1
        if isinstance(reply.body, dict):
            body = dict(reply.body)
            body.setdefault("id", f"q{sid}")
            body.setdefault("infoUri", f"{self.base}/ui/query.html?q{sid}")
            body.setdefault("stats", {"state": "RUNNING"})
            last = state["next"] >= len(replies)
            if reply.next_uri == "auto":
                if not last:
                    state["seq"] += 1
                    body["nextUri"] = f"{self.base}/v1/statement/{sid}/{state['seq']}"
            elif reply.next_uri is not None:
                body["nextUri"] = reply.next_uri
            return Reply(body, reply.status, reply.headers, reply.delay, reply.next_uri)
        return reply

    @staticmethod
    def _payload(reply):
        if isinstance(reply.body, dict):
            return json.dumps(reply.body).encode()
        if isinstance(reply.body, str):
            return reply.body.encode()
        return reply.body or b""


def endless_plan(query):
    """A statement that never ends: every reply is empty and points at another."""
    return EndlessReplies()


class EndlessReplies(list):
    def __getitem__(self, i):
        return queued()

    def __len__(self):
        return 1 << 30
