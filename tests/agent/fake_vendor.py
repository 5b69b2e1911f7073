"""A loopback fake of the three vendors' HTTP APIs (Claude messages, OpenAI chat completions,
Gemini generateContent), for the provider tests and the benchmark.

One ThreadingHTTPServer on 127.0.0.1:0. Every request is recorded (method, path, query,
lower-cased headers, raw body, and the JSON body read with its key order kept). Answers come
from a FIFO script; when the script is empty, `responder(seen)` answers when set (a reply that
depends on the request, for calls made in any order), else the vendor's canned reply for the path.
"""
import json
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def claude_reply(text="Hello!", model="claude-sonnet-4-20250514", stop_reason="end_turn", content=None,
                 usage=(12, 7)):
    return {
        "id": "msg_01XFDUDYJgAACzvnptvVoYEL",
        "type": "message",
        "role": "assistant",
        "content": content if content is not None else [{"type": "text", "text": text}],
        "model": model,
        "stop_reason": stop_reason,
        "stop_sequence": None,
        "usage": {"input_tokens": usage[0], "output_tokens": usage[1]},
    }


def openai_reply(text="Hello!", model="gpt-4o-2024-08-06", finish_reason="stop", tool_calls=None,
                 usage=(9, 12)):
    message = {"role": "assistant", "content": text}
    if tool_calls is not None:
        message["tool_calls"] = tool_calls
    return {
        "id": "chatcmpl-123",
        "object": "chat.completion",
        "created": 1677652288,
        "model": model,
        "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish_reason}],
        "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1], "total_tokens": usage[0] + usage[1]},
    }


def gemini_reply(parts=None, finish_reason="STOP", usage=(4, 5, 9)):
    reply = {
        "candidates": [{
            "content": {"parts": parts if parts is not None else [{"text": "Hello!"}], "role": "model"},
            "finishReason": finish_reason,
            "index": 0,
        }],
        "modelVersion": "gemini-2.0-flash",
    }
    if usage is not None:
        reply["usageMetadata"] = {"promptTokenCount": usage[0], "candidatesTokenCount": usage[1],
                                  "totalTokenCount": usage[2]}
    return reply


def sse(*events):
    """Event-stream bytes: each event is (name, data) with data a dict or text."""
    out = []
    for name, data in events:
        text = data if isinstance(data, str) else json.dumps(data)
        out.append(f"event: {name}\ndata: {text}\n\n")
    return "".join(out).encode()


def claude_text_events(pieces, stop_reason="end_turn"):
    return sse(("message_start", {"type": "message_start", "message": claude_reply(content=[])}),
               ("content_block_start", {"type": "content_block_start", "index": 0,
                                        "content_block": {"type": "text", "text": ""}}),
               *[("content_block_delta", {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "text_delta", "text": p}}) for p in pieces],
               ("content_block_stop", {"type": "content_block_stop", "index": 0}),
               ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop_reason,
                                                                      "stop_sequence": None},
                                  "usage": {"output_tokens": 15}}),
               ("message_stop", {"type": "message_stop"}))


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    chunks: list = None        # body sent in these pieces, `pause` seconds apart
    pause: float = 0.0
    cut: bool = False          # announce the whole length, send half, close
    hang: float = 0.0          # wait this long before answering


def json_reply(obj, status=200, **kw):
    return Reply(status, json.dumps(obj).encode(), {"Content-Type": "application/json"}, **kw)


def stream_reply(data, pieces=None, pause=0.0, status=200):
    chunks = pieces if pieces is not None else [data]
    return Reply(status, data, {"Content-Type": "text/event-stream"}, chunks=chunks, pause=pause)


@dataclass
class Seen:
    method: str
    path: str
    query: dict
    headers: dict
    raw: bytes
    json: object
    names: list  # every header line's name, repeats kept


class FakeVendor:
    def __init__(self):
        self.requests = []
        self.script = []
        self.responder = None
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Headers and body go out in two writes: without this, Nagle's algorithm and
                # the client's delayed ACK hold every reply back by some 40 ms.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

            def do_POST(self):
                fake._handle(self)

            do_GET = do_POST

        class Server(ThreadingHTTPServer):
            request_queue_size = 1024  # a hundred clients may connect at once
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def push(self, *replies):
        with self.lock:
            self.script.extend(replies)

    def reset(self):
        with self.lock:
            self.script.clear()
            self.requests.clear()

    def last(self):
        with self.lock:
            return self.requests[-1]

    def redirect_to(self, other, status=307):
        """Next answer: a redirect to the same path on another fake (another origin)."""
        self.push(Reply(status, b"", {"Location": "@other@", "X-Other": other.base}))

    def _handle(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(h.path)
        try:
            body = json.loads(raw, object_pairs_hook=dict) if raw else None
        except ValueError:
            body = None
        seen = Seen(h.command, url.path, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)),
                    {k.lower(): v for k, v in h.headers.items()}, raw, body,
                    [k.lower() for k in h.headers.keys()])
        with self.lock:
            self.requests.append(seen)
            reply = self.script.pop(0) if self.script else None
        if reply is None:
            reply = self.responder(seen) if self.responder else self._canned(url.path)
        if reply.hang:
            time.sleep(reply.hang)
        headers = dict(reply.headers)
        if headers.get("Location") == "@other@":
            headers["Location"] = headers.pop("X-Other") + h.path
        h.send_response(reply.status)
        for k, v in headers.items():
            h.send_header(k, v)
        if reply.chunks is not None:
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            try:
                for piece in reply.chunks:
                    if piece:
                        h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        h.wfile.flush()
                    if reply.pause:
                        time.sleep(reply.pause)
                if reply.cut:
                    h.close_connection = True
                    h.connection.shutdown(socket.SHUT_RDWR)
                    return
                h.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            return
        h.send_header("Content-Length", str(len(reply.body)))
        h.end_headers()
        if reply.cut:
            h.wfile.write(reply.body[: len(reply.body) // 2])
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return
        h.wfile.write(reply.body)

    @staticmethod
    def _canned(path):
        if path.startswith("/v1/messages"):
            return json_reply(claude_reply())
        if path.startswith("/v1/chat/completions"):
            return json_reply(openai_reply())
        return json_reply(gemini_reply())
