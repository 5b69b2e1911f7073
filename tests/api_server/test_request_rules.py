"""Through a real serve() and raw sockets: which handler dicts are envelopes, one-segment
captures, WebSocket routes of an included router, repeated form fields, JSON media types, and the
answer to a body past the limit reaching a client that is still sending it."""
import asyncio
import json
import socket
import time

import httpx
import pytest

from api_server_support import RawWebSocket, raw_request as request, read_all, split_responses

pytestmark = pytest.mark.timeout(60)
APP = "rules"

MAX = 10 * 1024 * 1024


def detail(text):
    return json.dumps({"detail": text}, separators=(",", ":")).encode()


class TestHandlerDictIsDataUnlessAnEnvelope:
    @pytest.mark.parametrize(
        "name, status, body",
        [
            # any key besides status, body and headers: the dict is the data, sent whole
            ("record", 200, b'{"id":1,"title":"Hello","body":"text"}'),
            ("published", 200, b'{"status":"published","body":"text","id":2}'),
            # a status that is not an int: a record with a status field, not an envelope
            ("published_only", 200, b'{"status":"published","body":"text"}'),
            ("status_text", 200, b'{"status":"201","body":1}'),
            ("status_none", 200, b'{"status":null,"body":1}'),
            ("status_bool", 200, b'{"status":true,"body":1}'),
            ("with_extra", 200, b'{"status":201,"body":1,"headers":{"X":"y"},"extra":null}'),
            # envelopes: "body" and nothing but status, body and headers
            ("envelope", 201, b'{"id":7}'),
            ("body_only", 200, b"[1]"),
            ("status_body", 202, b'"ok"'),
            ("body_headers", 200, b'"x"'),
        ],
    )
    def test_answer(self, server, name, status, body):
        got = request(server, "GET", f"/result/{name}")
        assert (got[0], got[2]) == (status, body)

    def test_envelope_headers_still_apply(self, server):
        status, headers, _ = request(server, "GET", "/result/envelope")
        assert (status, headers["x-id"]) == (201, "7")
        status, headers, _ = request(server, "GET", "/result/body_headers")
        assert (status, headers["content-type"]) == (200, "text/plain")

    def test_a_key_that_is_not_text_makes_it_data(self, server):
        # data, so the whole dict goes through the value rule, which refuses a key that is not text
        status, _, body = request(server, "GET", "/result/not_str_key")
        assert (status, body) == (500, detail("Internal server error: Failed to convert dict to body: "
                                              "TypeError: 'int' object cannot be converted to 'PyString'"))


class TestOneSegmentCaptureHoldsNoSlash:
    @pytest.mark.parametrize(
        "target",
        ["/files/..%2F..%2Fetc%2Fpasswd", "/files/a%2fb", "/files/%2F", "/v1%2F2/info"],
    )
    def test_encoded_slash_does_not_match(self, server, target):
        status, _, body = request(server, "GET", target)
        assert (status, body) == (404, detail(f"Route not found: GET {target}"))

    @pytest.mark.parametrize("path, status", [("/api/rooms/a%2Fb", 404), ("/api/rooms/a%20b", 101)])
    def test_websocket_routes_too(self, server, path, status):
        ws = RawWebSocket(server.port, path)
        try:
            assert ws.head.startswith(f"HTTP/1.1 {status} ")
        finally:
            ws.close()

    @pytest.mark.parametrize(
        "target, params",
        [
            ("/files/a%20b", {"name": "a b"}),
            ("/files/%252F", {"name": "%2F"}),  # decoded once: a "%2F" text, no slash
            ("/files/50%25", {"name": "50%"}),
            ("/v1%2E2/info", {"version": "1.2"}),
            # a catch-all takes slashes anyway, encoded ones too
            ("/static/a%2Fb/c", {"rest": "a/b/c"}),
        ],
    )
    def test_other_escapes_are_decoded(self, server, target, params):
        status, _, body = request(server, "GET", target)
        assert (status, json.loads(body)) == (200, params)


class TestIncludedRouterKeepsWebSocketRoutes:
    @pytest.mark.parametrize("path", ["/api/ws", "/api/rooms/7", "/ws", "/rooms/7"])
    def test_upgrade_reaches_the_handler(self, server, path):
        ws = RawWebSocket(server.port, path)
        try:
            assert ws.head.startswith("HTTP/1.1 101 ")
            ws.send_frame(0x1, b"hi")
            assert ws.recv_frame() == (0x1, b"sub:hi")
        finally:
            ws.close()

    def test_http_routes_of_the_same_router_too(self, server):
        assert request(server, "GET", "/api/ping")[::2] == (200, b'"pong"')

    def test_other_websocket_paths_stay_404(self, server):
        ws = RawWebSocket(server.port, "/api/nowhere")
        try:
            assert ws.head.startswith("HTTP/1.1 404 ")
        finally:
            ws.close()


def multipart(parts, boundary="XyZ"):
    out = b""
    for name, value, filename in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + value + b"\r\n"
    return out + f"--{boundary}--\r\n".encode()


class TestRepeatedFormFields:
    URLENCODED = "application/x-www-form-urlencoded"

    @pytest.mark.parametrize(
        "content_type, body",
        [
            (URLENCODED, b"tag=a&x=1&tag=b&tag=c"),
            ("multipart/form-data; boundary=XyZ",
             multipart([("tag", b"a", None), ("x", b"1", None), ("tag", b"b", None), ("tag", b"c", None)])),
        ],
    )
    def test_every_value_is_kept(self, server, content_type, body):
        status, _, answer = request(server, "POST", "/form", body, {"Content-Type": content_type})
        assert status == 200
        form = json.loads(answer)
        # fields keeps one text per name (the last); field_lists every text, in arrival order
        assert form["fields"] == {"tag": "c", "x": "1"}
        assert form["field_lists"] == {"tag": ["a", "b", "c"], "x": ["1"]}
        assert form["files"] == []

    def test_files_stay_apart(self, server):
        body = multipart([("tag", b"a", None), ("tag", b"file", "f.txt"), ("tag", b"b", None)])
        status, _, answer = request(server, "POST", "/form", body,
                                    {"Content-Type": "multipart/form-data; boundary=XyZ"})
        form = json.loads(answer)
        assert (status, form["fields"], form["field_lists"]) == (200, {"tag": "b"}, {"tag": ["a", "b"]})
        assert [f["filename"] for f in form["files"]] == ["f.txt"]

    def test_empty_form(self, server):
        status, _, answer = request(server, "POST", "/form", b"novalue", {"Content-Type": self.URLENCODED})
        assert (status, json.loads(answer)) == (200, {"fields": {}, "field_lists": {}, "files": []})


class TestJsonMediaTypes:
    @pytest.mark.parametrize(
        "content_type",
        [
            "application/json",
            "Application/JSON",
            "APPLICATION/JSON; CHARSET=UTF-8",
            "application/json; charset=utf-8",
            "application/vnd.api+json",
            "application/ld+json",
            "Application/Problem+JSON ; charset=utf-8",
        ],
    )
    def test_read_as_json(self, server, content_type):
        status, _, body = request(server, "POST", "/json", b'{"n": 1}', {"Content-Type": content_type})
        assert (status, body) == (200, b'{"got":{"n":1}}')

    @pytest.mark.parametrize("content_type", ["Application/JSON", "application/vnd.api+json"])
    def test_body_validator_accepts_a_valid_body(self, server, content_type):
        status, _, body = request(server, "POST", "/typed", b"7", {"Content-Type": content_type})
        assert (status, body) == (200, b'{"got":7}')

    @pytest.mark.parametrize("content_type", ["application/ld+json", "APPLICATION/JSON"])
    def test_malformed_json_is_400(self, server, content_type):
        status, _, body = request(server, "POST", "/json", b"{", {"Content-Type": content_type})
        assert status == 400 and body.startswith(b'{"detail":"Bad request: Invalid JSON body: ')

    @pytest.mark.parametrize(
        "content_type",
        ["text/plain", "application/xml", "text/x+json", "application/+json", "application/octet-stream"],
    )
    def test_other_types_stay_bytes(self, server, content_type):
        status, _, body = request(server, "POST", "/json", b'{"n": 1}', {"Content-Type": content_type})
        assert (status, body) == (200, b'{"got":"eyJuIjogMX0="}')

    @pytest.mark.parametrize(
        "content_type, body",
        [
            ("Application/X-WWW-Form-Urlencoded", b"a=1"),
            ("Multipart/Form-Data; boundary=XyZ", multipart([("a", b"1", None)])),
        ],
    )
    def test_form_types_compare_without_case_too(self, server, content_type, body):
        status, _, answer = request(server, "POST", "/form", body, {"Content-Type": content_type})
        assert (status, json.loads(answer)["fields"]) == (200, {"a": "1"})


class TestBodyPastTheLimitIsAnsweredToASendingClient:
    TOO_LARGE = 11 << 20

    @staticmethod
    def post_async(url, content, timeout):
        async def main():
            async with httpx.AsyncClient(timeout=timeout) as client:
                return await client.post(url, content=content)

        return asyncio.run(main())

    @pytest.mark.parametrize("client", ["sync", "async"])
    def test_httpx_reads_the_400(self, server, client):
        post = httpx.post if client == "sync" else self.post_async
        r = post(f"{server.url}/json", content=b"x" * self.TOO_LARGE, timeout=20)
        assert (r.status_code, r.headers["connection"]) == (400, "close")
        assert r.content == detail(f"Bad request: Request body too large: {self.TOO_LARGE} bytes (max: {MAX})")

    def test_raw_client_sends_everything_then_reads_the_400(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
            s.sendall(b"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % self.TOO_LARGE)
            s.sendall(b"x" * self.TOO_LARGE)  # the whole body goes out: nothing is reset
            [(status, headers, body)] = split_responses(read_all(s))
        assert (status, headers["connection"]) == (400, "close")
        assert body == detail(f"Bad request: Request body too large: {self.TOO_LARGE} bytes (max: {MAX})")

    def test_the_drain_is_bounded_in_bytes(self, server):
        # a client that goes on sending is cut off once the bound is read (32 MiB)
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
            s.sendall(b"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (1 << 30))
            chunk, sent = b"x" * (1 << 20), 0
            with pytest.raises((ConnectionResetError, BrokenPipeError)):
                while sent < 1 << 30:
                    s.sendall(chunk)
                    sent += len(chunk)
        assert 32 << 20 <= sent < 64 << 20

    def test_the_drain_is_bounded_in_time(self, server):
        # a client that neither sends nor closes is closed after the bound (5 s)
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
            s.sendall(b"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (1 << 30))
            assert split_responses(read_all(s))[0][0] == 400
            started = time.monotonic()
            with pytest.raises((ConnectionResetError, BrokenPipeError)):
                while time.monotonic() - started < 15:
                    s.sendall(b"x")
                    time.sleep(0.05)
        assert 4 < time.monotonic() - started < 8
