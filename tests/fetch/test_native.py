"""The native client interface of the language-model providers, through a test-only module:
fetch_send_json, fetch_send_request with fetch_execute_request or fetch_body_chunk_stream,
fetch_response_text, fmt_fetch_error, and the URL and media-type helpers."""
import asyncio
import json

import pytest

import _vorka_fetch_test as native


def call(fn, *args, **kw):
    """Runs one native awaitable on a fresh loop (the awaitable is made inside it)."""
    async def go():
        return await fn(*args, **kw)
    return asyncio.run(go())


class TestSendJson:
    def test_json_body_headers_and_all_fields(self, run, server):
        r = call(native.send_json, server.base + "/", "echo", "POST", {"X-Key": "k", "Content-Type": "text/plain"},
                                 '{"b": [1, 2], "a": null}')
        assert r["status"] == 200 and r["http_version"] == "HTTP/1.1"
        assert r["url"] == server.base + "/echo" and isinstance(r["latency_ms"], int)
        req = server.last()
        assert req.body == b'{"b":[1,2],"a":null}'
        assert req.header_all("Content-Type") == ["application/json"]  # the JSON body's type replaced it
        assert req.header("x-key") == "k" and req.header("x-client-default") == "on"

    def test_error_status_is_a_response(self, run, server):
        r = call(native.send_json, server.base, "/status/500", "GET")
        assert r["status"] == 500 and r["body"] == b"status 500"

    def test_failure_text_is_not_redacted(self, run, server):
        with pytest.raises(RuntimeError) as info:
            call(native.send_json, server.base, "/noanswer?key=abc", "GET", timeout=0.2)
        assert str(info.value) == (f"HTTP error: error sending request for url ({server.base}/noanswer?key=[REDACTED]): "
                                   "timed out after 0.2 s")


class TestReceived:
    def test_execute_after_head(self, run, server):
        r = call(native.execute, server.base, "/gzip?text=hello")
        assert r["body"] == b"hello" and r["headers"]["content-encoding"] == "gzip"

    def test_chunks_in_order(self, run, server):
        items = call(native.stream, server.base, "/chunks?count=6&size=1000&gap=0.01")
        assert all(isinstance(i, bytes) for i in items)
        assert b"".join(items) == b"".join(bytes([65 + i]) * 1000 for i in range(6))

    def test_cut_gives_one_error_then_the_end(self, run, server):
        items = call(native.stream, server.base, "/chunks?count=3&size=10&cut=1")
        assert b"".join(i for i in items if isinstance(i, bytes)) == b"A" * 10 + b"B" * 10 + b"C" * 10
        errors = [i for i in items if isinstance(i, str)]
        assert len(errors) == 1 and items[-1] is errors[0]
        assert errors[0].startswith("Network error: request or response body error for url (")

    def test_stopped_reader_holds_memory_bounded(self, run, server):
        target = "/chunks?count=4000&size=16384&tag=paused"
        total = 4000 * 16384

        async def go():
            task = asyncio.ensure_future(native.stream(server.base, target, timeout=30.0, pause_ms=1500))
            await asyncio.sleep(1.0)  # the reader sits on its first piece
            sent_while_paused = server.sent_bytes[target]
            items = await task
            return sent_while_paused, sum(len(i) for i in items if isinstance(i, bytes))
        sent, received = asyncio.run(go())
        assert received == total
        assert sent < 16 << 20  # the stream window plus socket buffers, far below the 64 MiB body


class TestTexts:
    @pytest.mark.parametrize("data,message", [
        (b"ok \xc3\xa9", None),
        (b"a\xff", "Response error: Invalid UTF-8 in response: invalid utf-8 sequence of 1 bytes from index 1"),
        (b"ab\xe2\x82", "Response error: Invalid UTF-8 in response: incomplete utf-8 byte sequence from index 2"),
    ])
    def test_response_text(self, data, message):
        if message is None:
            assert native.response_text(data) == data.decode()
        else:
            with pytest.raises(RuntimeError) as info:
                native.response_text(data)
            assert str(info.value) == message

    @pytest.mark.parametrize("kind,text,status,message", [
        (0, "x", 0, "Connection error: x"), (1, "x", 0, "Request timeout: x"), (2, "x", 0, "Invalid request: x"),
        (3, "x", 0, "Response error: x"), (4, "x", 0, "Redirect error: x"), (5, "x", 0, "Invalid URL: x"),
        (6, "x", 0, "JSON error: x"), (7, "Not Found", 404, "HTTP status 404: Not Found"),
        (8, "x", 0, "Network error: x"), (9, "x", 0, "HTTP error: x"), (10, "x", 0, "URL parse error: x"),
    ])
    def test_fmt_fetch_error(self, kind, text, status, message):
        assert native.fmt_error(kind, text, status) == message


class TestHelpers:
    @pytest.mark.parametrize("url,masked", [
        ("https://u:p@h.example/a?key=s&x=1#f", "https://h.example/a?key=[REDACTED]&x=[REDACTED]#f"),
        ("http://h/p?flag&k=", "http://h/p?flag&k=[REDACTED]"),
        ("http://h/p", "http://h/p"),
        ("http://a@b@h/p?q=1", "http://h/p?q=[REDACTED]"),
        ("no scheme ?a=b", "no scheme ?a=[REDACTED]"),
        ("", ""),
    ])
    def test_mask_url(self, url, masked):
        assert native.mask_url(url) == masked

    @pytest.mark.parametrize("a,b,same", [
        ("http://h/a", "http://H/b?x", True),
        ("http://h/a", "http://h:80/b", True),
        ("https://h/a", "https://h:443/", True),
        ("https://h/a", "http://h/a", False),
        ("http://h/a", "http://h:8080/a", False),
        ("http://h/a", "http://g/a", False),
        ("http://h/a", "not a url", False),
    ])
    def test_same_origin(self, a, b, same):
        assert native.same_origin(a, b) is same

    @pytest.mark.parametrize("text,ok", [
        ("image/png", True), ("text/plain; charset=utf-8", True), ('a/b; x="q\\"d"', True),
        ("not a type", False), ("text/", False), ("/plain", False), ("text/plain\r\nX: y", False),
        ("text/plain; =v", False), ('a/b; x="open', False), ("", False),
        ('a/b; x="\\\r\\\nX: y"', False), ('a/b; x="\\\x00"', False), ("a/b\x7f", False),
        ('a/b; x="\\', False), ("text/plain;\tcharset=utf-8", True),
    ])
    def test_media_types(self, text, ok):
        assert native.is_media_type(text) is ok
