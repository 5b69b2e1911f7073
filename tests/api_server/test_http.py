"""HTTP through real sockets: handler results, the request dict, errors, limits, keep-alive."""
import http.client
import json
import re
import socket
import time

import httpx
import pytest

from api_server_support import exchange, read_all, split_responses

pytestmark = pytest.mark.timeout(60)
APP = "main"

MAX = 10 * 1024 * 1024
JSON = "application/json"


def get(server, path, method="GET", body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def detail(text):
    return json.dumps({"detail": text}, separators=(",", ":")).encode()


class TestHandlerResults:
    @pytest.mark.parametrize(
        "path, status, body, content_type",
        [
            ("/plain", 200, b'{"a":1}', JSON),
            ("/coro", 200, b'{"a":1}', JSON),
            # coroutines run on a real event loop: sleeping, pending futures, the bridge, timeouts
            ("/sleep", 200, b'{"slept":true}', JSON),
            ("/future", 200, b'{"future":"later"}', JSON),
            ("/bridge", 200, b'{"bridge":5}', JSON),
            ("/timeout", 200, b'{"timeout":"ok"}', JSON),
            ("/status_dict", 201, b'{"id":7}', JSON),
            ("/content_type", 200, b'"x"', "text/plain"),
            ("/status_only", 200, b'{"status":201}', JSON),
            ("/headers_list", 200, b"1", JSON),
            ("/tuple", 201, b'{"id":7}', JSON),
            ("/triple", 200, b"[1,2,3]", JSON),
            ("/none", 200, b"null", JSON),
            ("/async_none", 200, b"null", JSON),
            ("/list", 200, b"[1,2]", JSON),
            ("/bytes", 200, b'"YWJj"', JSON),
            ("/await_only", 200, b"null", JSON),
        ],
    )
    def test_answers(self, server, path, status, body, content_type):
        got_status, headers, got_body = get(server, path)
        assert (got_status, got_body, headers["content-type"]) == (status, body, content_type)

    def test_handler_headers_are_lower_cased(self, server):
        _, headers, _ = get(server, "/status_dict")
        assert headers["x-id"] == "7"

    @pytest.mark.parametrize(
        "path, message",
        [
            ("/raise", "Python handler execution failed: ValueError: boom"),
            ("/async_raise", "Python handler execution failed: RuntimeError: late"),
            ("/not_callable", "Python handler execution failed: TypeError: 'int' object is not callable"),
            ("/bad_str", "Python handler execution failed: main_app.<locals>.BadStr: <exception str() failed>"),
            ("/header_value_int", "Invalid header value: TypeError: 'int' object cannot be converted to 'PyString'"),
            ("/header_name_int", "Invalid header name: TypeError: 'int' object cannot be converted to 'PyString'"),
            ("/tuple_str_status", "Invalid status code: TypeError: 'str' object cannot be interpreted as an integer"),
            # an envelope's int status that cannot be one is the handler's error, not a 200
            ("/status_big", "Invalid status code: OverflowError: out of range integral type conversion attempted"),
            # exception texts are redacted before they reach the client
            (
                "/raise_secret",
                "Python handler execution failed: ValueError: cannot reach "
                "postgres://[CREDENTIALS_REDACTED]@[INTERNAL_IP]:5432/db",
            ),
            ("/raise_dict_key", "Python handler execution failed: ValueError: {'api_key': [REDACTED]}"),
            ("/raise_json_key",
             'Python handler execution failed: ValueError: {"token": [REDACTED], "x-api-key": [REDACTED]}'),
        ],
    )
    def test_failures_answer_500(self, server, path, message):
        assert get(server, path)[::2] == (500, detail("Internal server error: " + message))

    @pytest.mark.parametrize(
        "path, status, body, headers",
        [
            ("/response_text", 200, "héllo".encode(), {"content-type": "text/plain; charset=utf-8"}),
            ("/response_json", 200, b'{"id":7}', {"content-type": JSON}),
            ("/response_built", 201, b"[1]", {"content-type": JSON, "x-made": "here"}),
            ("/response_async", 201, b"[1]", {"content-type": JSON, "x-made": "here"}),
            ("/response_empty", 204, b"", {}),
        ],
    )
    def test_response_objects_are_sent_as_built(self, server, path, status, body, headers):
        raw = exchange(server.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        [(got_status, got_headers, got_body)] = split_responses(raw)
        assert (got_status, got_body) == (status, body)
        assert {k: got_headers.get(k) for k in ("content-type", "x-made")} == {"content-type": None, "x-made": None,
                                                                              **headers}

    def test_generator_is_not_awaited(self, server):
        status, _, body = get(server, "/generator")
        assert (status, body) == (500, detail("Internal server error: Failed to convert response: TypeError: "
                                              "Object of type generator is not JSON serializable"))


class TestExactValues:
    """Values on their way out and in keep their exact value, or the answer says why not."""

    def test_results_take_their_json_form(self, server):
        status, _, body = get(server, "/values")
        assert status == 200
        assert body == (
            b'{"p":[1,2],"s":[3],"fs":["a"],"id":1180591620717411303424,"u":18446744073709551615,'
            b'"neg":-1180591620717411303424,"at":"2024-01-02T03:04:05","d":"2024-01-02",'
            b'"t":"03:04:05.000006","uid":"00000000-0000-0000-0000-000000000001","dec":"1.10"}'
        )

    @pytest.mark.parametrize(
        "path, message",
        [
            ("/refused/bytearray", "Failed to convert dict to body: TypeError: Object of type bytearray is not JSON serializable"),
            ("/refused/complex", "Failed to convert response: TypeError: Object of type complex is not JSON serializable"),
            ("/refused/range", "Failed to convert response: TypeError: Object of type range is not JSON serializable"),
            ("/refused/object", "Failed to convert dict to body: TypeError: Object of type object is not JSON serializable"),
            ("/refused/body", "Failed to convert body: TypeError: Object of type mappingproxy is not JSON serializable"),
        ],
    )
    def test_refused_results_answer_500(self, server, path, message):
        assert get(server, path)[::2] == (500, detail("Internal server error: " + message))

    def test_lone_surrogate_answers_500(self, server):
        status, _, body = get(server, "/refused/surrogate")
        assert status == 500
        assert json.loads(body)["detail"].startswith("Internal server error: Failed to convert response: UnicodeEncodeError: ")

    @pytest.mark.parametrize(
        "text, value",
        [
            (b'{"id": 18446744073709551615}', {"id": 2**64 - 1}),
            (b'{"id": 9223372036854775808}', {"id": 2**63}),
            (b'[1180591620717411303424, -1180591620717411303424]', [2**70, -(2**70)]),
            (b'{"n": 1' + b"0" * 300 + b'}', {"n": 10**300}),
            (b'{"f": 1e3, "g": 18446744073709551616.0}', {"f": 1000.0, "g": 1.8446744073709552e19}),
        ],
    )
    def test_request_bodies_arrive_exact(self, server, text, value):
        _, _, body = get(server, "/echo", "POST", text, {"Content-Type": "application/json"})
        got = json.loads(body)["request"]["body"]
        assert got == value and repr(got) == repr(value)


class TestRequestDict:
    def test_get(self, server):
        status, _, body = get(server, "/echo?x=1&y=a+b", headers={"X-Custom": "v"})
        req = json.loads(body)["request"]
        assert status == 200
        assert list(req) == ["method", "path", "url", "headers", "query_params", "path_params", "body", "form_data"]
        assert (req["method"], req["path"], req["url"]) == ("GET", "/echo", "/echo?x=1&y=a+b")
        assert req["headers"]["x-custom"] == "v"
        assert (req["query_params"], req["path_params"], req["body"], req["form_data"]) == (
            {"x": "1", "y": "a b"}, {}, None, None)

    def test_json_body(self, server):
        _, _, body = get(server, "/echo", "POST", b'{"k": [1, 2.5, null]}', {"Content-Type": "application/json"})
        assert json.loads(body)["request"]["body"] == {"k": [1, 2.5, None]}

    def test_multipart(self, server):
        payload = (
            b"--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n"
            b"--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n"
            b"Content-Type: text/plain\r\n\r\nabc\r\n--B--\r\n"
        )
        _, _, body = get(server, "/echo", "POST", payload, {"Content-Type": "multipart/form-data; boundary=B"})
        form = json.loads(body)["request"]["form_data"]
        assert form == {"fields": {"f": "v"}, "field_lists": {"f": ["v"]},
                        "files": [{"field_name": "up", "filename": "a.txt", "content_type": "text/plain",
                                   "data": "YWJj"}]}

    def test_quoted_multipart_boundary(self, server):
        payload = b'--XyZ\r\nContent-Disposition: form-data; name="f"\r\n\r\nv\r\n--XyZ--\r\n'
        status, _, body = get(server, "/echo", "POST", payload, {"Content-Type": 'multipart/form-data; boundary="XyZ"'})
        assert (status, json.loads(body)["request"]["form_data"]) == (200, {"fields": {"f": "v"}, "field_lists": {"f": ["v"]}, "files": []})

    @pytest.mark.parametrize(
        "path, captured",
        [
            ("/items/a%20b%C3%A9", "a bé"),
            ("/items/%3Fx%23", "?x#"),  # an encoded "/" does not match at all (test_request_rules.py)
            ("/items/a+b", "a+b"),  # "+" is a space only in queries
            ("/items/a%FF", "a%FF"),  # not UTF-8 once decoded: the text as sent
            ("/items/100%", "100%"),
        ],
    )
    def test_path_params_are_percent_decoded(self, server, path, captured):
        raw = exchange(server.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        status, _, body = split_responses(raw)[0]
        assert (status, json.loads(body)) == (200, {"id": captured})

    def test_header_values(self, server):
        raw = exchange(server.port, b"GET /echo HTTP/1.1\r\nHost: x\r\nX-Name: Jos\xe9\r\n"
                                    b"X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n"
                                    b"Cookie: a=1\r\nCookie: b=2\r\nConnection: close\r\n\r\n")
        headers = json.loads(split_responses(raw)[0][2])["request"]["headers"]
        # bytes from 0x80 are Latin-1; repeated fields join as one list, cookies as one cookie string
        assert (headers["x-name"], headers["x-forwarded-for"], headers["cookie"]) == (
            "José", "10.0.0.1, 10.0.0.2", "a=1; b=2")


class TestValidation:
    @pytest.mark.parametrize(
        "method, path, body, content_type, status, answer",
        [
            ("POST", "/api/users", b"7", JSON, 200, {"got": 7}),
            ("POST", "/api/users", b'"notint"', JSON, 422, {"detail": "Validation error"}),
            ("POST", "/api/users", b"notint", None, 422, {"detail": "Validation error"}),
            ("POST", "/api/users", None, None, 422, {"detail": "Validation error"}),
            ("GET", "/api/users/3", None, None, 200, {"id": "3"}),
            ("GET", "/api/users/0", None, None, 422, {"detail": "Validation error"}),
            ("GET", "/api/users/%31", None, None, 200, {"id": "1"}),  # decoded before it is checked
            ("GET", "/limit?limit=5", None, None, 200, {"limit": "5"}),
            ("GET", "/limit?limit=abc", None, None, 422, {"detail": "Validation error"}),
        ],
    )
    def test_declared_checks(self, server, method, path, body, content_type, status, answer):
        # included routes keep their validators; a parameter type may be written as its name
        got_status, _, got_body = get(server, path, method, body, {"Content-Type": content_type} if content_type else {})
        assert (got_status, json.loads(got_body)) == (status, answer)


class TestRouting:
    @pytest.mark.parametrize(
        "method, path, status, text",
        [
            ("TRACE", "/plain", 405, "Method not allowed: Invalid method: TRACE"),
            ("TRACE", "/nowhere", 405, "Method not allowed: Invalid method: TRACE"),
            ("POST", "/plain", 404, "Route not found: POST /plain"),
            ("HEAD", "/plain", 404, None),
            ("GET", "/plain/", 404, "Route not found: GET /plain/"),
            ("GET", "/typed/x", 422, "Validation error"),
        ],
    )
    def test_refusals(self, server, method, path, status, text):
        got_status, _, body = get(server, path, method)
        assert got_status == status
        assert body == (b"" if text is None else detail(text))

    @pytest.mark.parametrize("token", ["get", "Get", "delete", "pOST"])
    def test_method_tokens_are_case_sensitive(self, server, token):
        raw = exchange(server.port, b"%s /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % token.encode())
        assert split_responses(raw)[0][::2] == (405, detail(f"Method not allowed: Invalid method: {token}"))

    def test_invalid_json_body_is_400_even_on_unknown_path(self, server):
        status, _, body = get(server, "/nowhere", "POST", b"{", {"Content-Type": "application/json"})
        assert status == 400 and body.startswith(b'{"detail":"Bad request: Invalid JSON body: ')


class TestBodyLimits:
    def test_body_of_exactly_the_limit_is_accepted(self, server):
        status, _, body = get(server, "/body_len", "POST", b"x" * MAX, {"Content-Type": "application/octet-stream"})
        assert (status, body) == (200, b'{"len":%d}' % MAX)

    def test_declared_length_over_the_limit_is_refused_before_the_body(self, server):
        head = b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (MAX + 1)
        raw = exchange(server.port, head)  # no body sent: the answer comes and the connection closes
        [(status, headers, body)] = split_responses(raw)
        assert (status, headers["connection"]) == (400, "close")
        assert body == detail(f"Bad request: Request body too large: {MAX + 1} bytes (max: {MAX})")

    def test_chunked_body_stops_at_the_limit(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"POST /body_len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                      b"Content-Type: application/octet-stream\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (1 << 20, b"y" * (1 << 20))
            try:
                for _ in range(20):  # 20 MiB offered; the server stops reading after 10
                    s.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            raw = read_all(s)
        [(status, headers, body)] = split_responses(raw)
        assert (status, headers["connection"]) == (400, "close")
        assert body == detail(f"Bad request: Request body too large: {MAX + (1 << 20)} bytes (max: {MAX})")

    def test_small_chunked_body(self, server):
        raw = exchange(server.port, b"POST /body_len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                    b"Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n"
                                    b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
        assert split_responses(raw)[0][::2] == (200, b'{"len":5}')

    def test_expect_continue(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"POST /body_len HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                      b"Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
            assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
            s.sendall(b"abc")
            raw = read_all(s)
        assert split_responses(raw)[0][::2] == (200, b'{"len":3}')

    def test_no_interim_answer_on_http10(self, server):
        # HTTP/1.0 has no 1xx: the client that sends its body anyway gets only the final answer.
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"POST /body_len HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                      b"Content-Type: application/octet-stream\r\n\r\n")
            time.sleep(0.2)
            s.sendall(b"abc")
            raw = read_all(s)
        assert raw.startswith(b"HTTP/1.1 200 ")
        assert split_responses(raw)[0][::2] == (200, b'{"len":3}')


class TestConnections:
    @pytest.mark.parametrize(
        "head, status",
        [
            (b"GARBAGE\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400),
            (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400),  # HTTP/2 is not offered
            (b"GET / HTTP/1.1\r\nX: " + b"a" * 500_000 + b"\r\n\r\n", 431),
        ],
    )
    def test_unreadable_heads_are_refused_and_closed(self, server, head, status):
        [(got, headers, body)] = split_responses(exchange(server.port, head))
        assert (got, headers["connection"], body) == (status, "close", b"")
        assert get(server, "/plain")[0] == 200  # the server goes on

    @pytest.mark.parametrize(
        "host, status",
        [
            ("x", 200),
            ("", 200),  # an empty authority
            ("127.0.0.1:8080", 200),
            ("[::1]:80", 200),
            ("[v1.fe:x]", 200),
            ("a-b.example%41:", 200),
            ("x y", 400),
            ("user@x", 400),
            ("x:80a", 400),
            ("x/y", 400),
            ("[::1", 400),
            ("[::g]", 400),
            ("[::1]x", 400),
            ("a%4", 400),
        ],
    )
    def test_host_grammar(self, server, host, status):
        raw = exchange(server.port, b"GET /plain HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host.encode())
        assert split_responses(raw)[0][0] == status

    def test_pipelined_requests_are_answered_in_order(self, server):
        reqs = b"".join(b"GET /items/%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(5))
        raw = exchange(server.port, reqs + b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert [r[2] for r in split_responses(raw)] == [b'{"id":"%d"}' % i for i in range(5)] + [b'{"a":1}']

    def test_keep_alive_with_httpx(self, server):
        with httpx.Client(base_url=server.url) as client:
            ports = set()
            for i in range(20):
                r = client.get(f"/items/{i}")
                assert r.json() == {"id": str(i)}
                ports.add(r.extensions["network_stream"].get_extra_info("client_addr")[1])
        assert len(ports) == 1  # one connection served all twenty

    def test_http10_keep_alive(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            first = s.recv(4096)
            s.sendall(b"GET /plain HTTP/1.0\r\n\r\n")
            rest = read_all(s)
        assert b"connection: keep-alive\r\n" in first.lower()
        assert split_responses(rest)[0][::2] == (200, b'{"a":1}')

    def test_date_header(self, server):
        _, headers, _ = get(server, "/plain")
        assert re.fullmatch(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT", headers["date"])

    def test_slow_client_is_served(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            for b in b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n":
                s.send(bytes([b]))
                time.sleep(0.002)
            raw = read_all(s)
        assert split_responses(raw)[0][::2] == (200, b'{"a":1}')

    def test_reset_mid_request_disturbs_nobody(self, server):
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # RST
        assert get(server, "/plain")[0] == 200

    @pytest.mark.timeout(20)
    def test_idle_connection_is_closed(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=15) as s:
            start = time.monotonic()
            assert s.recv(10) == b""
            assert 4.5 < time.monotonic() - start < 8
