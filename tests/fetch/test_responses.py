"""HttpResponse: status tests, body decoding, headers, raise_for_status, compression."""
import http.cookies

import pytest

from vorka._fetch import HttpClient


def fetch(run, server, path, method="GET", **kw):
    async def go():
        return await HttpClient(base_url=server.base).request(method, path, **kw)
    return run(go())


@pytest.mark.parametrize("status,success,client,server_error", [
    (200, True, False, False), (204, True, False, False), (302, False, False, False),
    (404, False, True, False), (499, False, True, False), (500, False, False, True), (503, False, False, True),
])
def test_status_tests_and_no_exception(run, server, status, success, client, server_error):
    r = fetch(run, server, f"/status/{status}", params={"body": ""}, headers={})
    assert r.status_code == status
    assert (r.is_success(), r.is_client_error(), r.is_server_error()) == (success, client, server_error)


def test_empty_body(run, server):
    r = fetch(run, server, "/status/204", params={"body": ""})
    assert r.content_length() == 0 and r.bytes() == b"" and r.text() == ""
    with pytest.raises(ValueError, match=r"^JSON decode error: EOF while parsing at line 1 column 0$"):
        r.json()


def test_head_has_no_body(run, server):
    r = fetch(run, server, "/bytes", method="HEAD", params={"n": "50"})
    assert r.status_code == 200 and r.content_length() == 0 and r.header("content-length") == "50"


def raw(run, server, data: bytes):
    return fetch(run, server, "/raw", params={"hex": data.hex()})


class TestBody:
    def test_json_keeps_document_order_and_types(self, run, server):
        r = raw(run, server, b'{"b": 1, "a": [1, 2.5, null, true], "b": 3, "big": 18446744073709551615}')
        doc = r.json()
        assert list(doc) == ["b", "a", "big"] and doc["b"] == 3
        assert doc["a"] == [1, 2.5, None, True] and doc["big"] == 2**64 - 1

    @pytest.mark.parametrize("text,value", [
        (b"1180591620717411303424", 2**70),
        (b"-1180591620717411303424", -(2**70)),
        (b"[18446744073709551616, -9223372036854775809]", [2**64, -(2**63) - 1]),
        (b'{"n": 1' + b"0" * 300 + b"}", {"n": 10**300}),  # exact within the float range
        (b"[1e3, 1.5, 12345678901234567890.0]", [1000.0, 1.5, 1.2345678901234567e19]),
    ])
    def test_json_integers_are_exact(self, run, server, text, value):
        doc = raw(run, server, text).json()
        assert doc == value and repr(doc) == repr(value)

    @pytest.mark.parametrize("depth,ok", [(127, True), (128, False)])
    def test_json_depth(self, run, server, depth, ok):
        r = fetch(run, server, "/nested", params={"depth": str(depth)})
        if ok:
            value = r.json()
            for _ in range(depth - 1):
                value = value[0]
            assert value == []
        else:
            with pytest.raises(ValueError, match="^JSON decode error: JSON nesting is deeper than 127 levels at line 1 column 127$"):
                r.json()

    @pytest.mark.parametrize("body,message", [
        (b"[1]x", "JSON has non-whitespace trailing characters after the value at line 1 column 3"),
        (b'{"a":\n tru}', "Invalid literal (`true`, `false`, or a `null`) while parsing at line 2 column 4"),
        (b"[1,", "EOF while parsing at line 1 column 3"),
    ])
    def test_json_decode_errors(self, run, server, body, message):
        with pytest.raises(ValueError) as info:
            raw(run, server, body).json()
        assert str(info.value) == "JSON decode error: " + message

    @pytest.mark.parametrize("data,reason", [
        (b"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"),
        (b"ab\xe4\xb8", "incomplete utf-8 byte sequence from index 2"),
        (b"\xe4\xb8\x41", "invalid utf-8 sequence of 2 bytes from index 0"),
    ])
    def test_text_rejects_invalid_utf8(self, run, server, data, reason):
        r = raw(run, server, data)
        with pytest.raises(UnicodeDecodeError) as info:
            r.text()
        assert info.value.encoding == "utf-8" and info.value.reason == reason and info.value.object == data
        assert r.bytes() == data  # the response is unchanged by the failure

    def test_interim_head_is_not_kept(self, run, server):
        r = fetch(run, server, "/interim")
        assert r.status_code == 200 and r.text() == "final"
        assert r.header("x-final") == "1" and r.header("x-interim") is None and r.header("link") is None

    def test_chunked_body_with_trailer(self, run, server):
        r = fetch(run, server, "/trailer")
        assert r.text() == "hello" and "x-sum" not in r.headers

    def test_repr(self, run, server):
        r = raw(run, server, b"hello, world!")
        assert repr(r) == f"<HttpResponse status=200 latency={r.latency_ms}ms size=13>"


class TestRaiseForStatus:
    @pytest.mark.parametrize("status", [200, 302, 399, 600])
    def test_no_error(self, run, server, status):
        assert fetch(run, server, f"/status/{status}").raise_for_status() is None

    @pytest.mark.parametrize("body,shown", [
        ("t", "t"), ("a" * 200, "a" * 200), ("a" * 201, "a" * 200 + "..."), ("a" * 300, "a" * 200 + "..."),
        ("a" * 199 + "\u00e9", "a" * 199 + "..."),  # the cut falls inside a character: whole ones only
    ])
    def test_preview(self, run, server, body, shown):
        r = fetch(run, server, "/status/404", params={"body": body})
        with pytest.raises(RuntimeError) as info:
            r.raise_for_status()
        assert str(info.value) == f"HTTP 404 error for url {server.base}/status/404?body=[REDACTED]: {shown}"

    def test_url_keeps_no_secrets(self, run, server):
        r = fetch(run, server, "/status/500?key=s3cret&x", params={"body": "oops"})
        with pytest.raises(RuntimeError, match=r"/status/500\?key=\[REDACTED\]&x&body=\[REDACTED\]: oops$"):
            r.raise_for_status()
        assert r.url.endswith("/status/500?key=s3cret&x&body=oops")  # the property stays whole


class TestHeaders:
    def test_repeats_joined_and_non_ascii_kept(self, run, server):
        r = fetch(run, server, "/headers")
        h = r.headers
        assert h["set-cookie"] == "a=1"  # never joined: the first value; header_list has each
        assert r.header_list("Set-Cookie") == ["a=1", "b=2"]
        assert h["x-utf8"] == "h\u00e9llo \u4e16\u754c"
        assert h["x-latin"] == "caf\u00e9"  # not UTF-8: read as Latin-1
        assert h["x-mixed-case"] == "Value" and all(k == k.lower() for k in h)
        h["x-mixed-case"] = "changed"
        assert r.headers["x-mixed-case"] == "Value"  # a new dict on every read

    # Two cookies, one with a comma in its Expires: each value readable on its own, as a cookie
    # reader reads it; other repeated names keep their one text joined with ", ".
    def test_every_value_of_a_repeated_header(self, run, server):
        r = fetch(run, server, "/cookies")
        cookies = r.header_list("SET-COOKIE")
        assert cookies == ["sid=x; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly",
                           "theme=dark; Max-Age=3600"]
        jar = http.cookies.SimpleCookie()
        for text in cookies:
            jar.load(text)
        assert {k: m.value for k, m in jar.items()} == {"sid": "x", "theme": "dark"}
        assert jar["sid"]["expires"] == "Wed, 21 Oct 2026 07:28:00 GMT" and jar["theme"]["max-age"] == "3600"
        assert r.header("set-cookie") == r.headers["set-cookie"] == cookies[0]
        assert r.header_list("x-tag") == ["a", "b, c"]
        assert r.header("X-Tag") == r.headers["x-tag"] == "a, b, c"
        assert list(r.headers) == ["set-cookie", "x-tag", "content-length"]
        assert r.header_list("x-none") == []
        with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be converted to 'PyString'$"):
            r.header_list(1)

    @pytest.mark.parametrize("name", ["Content-Type", "content-type", "CONTENT-TYPE", "cOnTeNt-TyPe"])
    def test_lookup_any_case(self, run, server, name):
        r = fetch(run, server, "/echo")
        assert r.header(name) == "application/json" == r.content_type()

    def test_missing_and_bad_name(self, run, server):
        r = fetch(run, server, "/echo")
        assert r.header("x-none") is None
        with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be converted to 'PyString'$"):
            r.header(1)


class TestCompression:
    def test_accept_encoding_sent(self, run, server):
        sent = fetch(run, server, "/echo").json()["headers"]
        assert ["accept-encoding", "gzip, br"] in [[n.lower(), v] for n, v in sent]

    @pytest.mark.parametrize("path", ["/gzip", "/brotli"])
    def test_decoded(self, run, server, path):
        text = "compressed " * 1000
        assert fetch(run, server, path, params={"text": text}).text() == text

    def test_bad_data_is_a_body_error(self, run, server):
        with pytest.raises(RuntimeError, match=r"^HTTP error: error decoding response body for url \("):
            fetch(run, server, "/badgzip")
