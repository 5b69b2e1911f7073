"""TestServer and TestServerHandle: the stored JSON answers, request refusals, body limits,
keep-alive, start and stop, through real clients (http.client, httpx, raw sockets)."""
import asyncio
import datetime
import gc
import http.client
import inspect
import json
import random
import re
import socket
import time

import httpx
import pytest

from vorka import _farsk as f

pytestmark = pytest.mark.timeout(60)

MIB2 = 2 * 1024 * 1024


def start(server):
    # The server runs on the library's own threads: it serves on after this loop has closed.
    async def go():
        return await server.start()

    return asyncio.run(go())


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheader("content-type"), r.read()
    finally:
        conn.close()


def raw_exchange(port, data, timeout=10):
    """Sends bytes, half-closes nothing, and reads until the server closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_all(s)


def read_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def statuses(raw):
    return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", raw)]


def marked():
    """A server with a route of its own, so that its end is told apart from another server that
    a parallel test may have started on the freed port."""
    server = f.TestServer()
    server.get("/alive", id(server))
    return server, json.dumps(id(server)).encode()


def wait_stopped(port, marker, limit=10.0, between=lambda: None):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        between()
        try:
            if request(port, "GET", "/alive")[2] != marker:
                return True
        except (ConnectionRefusedError, ConnectionResetError, http.client.RemoteDisconnected):
            return True
        time.sleep(0.05)
    return False


def free_port():
    # Below the ephemeral range: a server that asks the system for a port (a parallel test's)
    # never gets this one.
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    while True:
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


@pytest.fixture(scope="module")
def served():
    server = f.TestServer()
    server.routes({
        "/users": {"b": 1, "a": [1, 2.5, None, True]},
        "/café": "é \"q\" \\ \n\u2028",
        "/null": None,
        "/num": 42,
        "/a b": "space",
        "/%G1": "kept",
        "/users/": "with slash",
    })
    handle = start(server)
    yield handle
    handle.stop()


JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
NOT_JSON = b"Expected request with `Content-Type: application/json`"


def not_found(path):
    return json.dumps({"error": "Not found", "path": path}, separators=(",", ":"), ensure_ascii=False).encode()


class TestAnswers:
    @pytest.mark.parametrize("method,path,body,headers,status,ctype,answer", [
        ("GET", "/users", None, {}, 200, JSON, b'{"b":1,"a":[1,2.5,null,true]}'),
        ("GET", "/users?page=2", None, {}, 200, JSON, b'{"b":1,"a":[1,2.5,null,true]}'),
        ("GET", "/users#frag", None, {}, 200, JSON, b'{"b":1,"a":[1,2.5,null,true]}'),
        ("GET", "/users/", None, {}, 200, JSON, b'"with slash"'),
        ("GET", "/Users", None, {}, 404, JSON, not_found("/Users")),
        ("GET", "/caf%C3%A9", None, {}, 200, JSON, '"é \\"q\\" \\\\ \\n\u2028"'.encode()),
        ("GET", "/a%20b", None, {}, 200, JSON, b'"space"'),
        ("GET", "/%G1", None, {}, 200, JSON, b'"kept"'),
        ("GET", "/%FF", None, {}, 400, TEXT, b"Invalid URL: Invalid UTF-8 in `path`"),
        ("GET", "/%C3", None, {}, 400, TEXT, b"Invalid URL: Invalid UTF-8 in `path`"),
        ("GET", "/null", None, {}, 200, JSON, b"null"),
        ("GET", "/num", None, {}, 200, JSON, b"42"),
        ("GET", "/", None, {}, 404, JSON, not_found("/")),
        ("GET", "/missing/deep?x=1", None, {}, 404, JSON, not_found("/missing/deep")),
        ("GET", "/caf%C3%A9x", None, {}, 404, JSON, not_found("/caféx")),
        ("POST", "/users", None, {}, 404, JSON, not_found("/users")),
        ("POST", "/users", b'{"x": 1}', {"Content-Type": JSON}, 404, JSON, not_found("/users")),
        ("HEAD", "/users", None, {}, 404, JSON, b""),
        ("PUT", "/users", None, {}, 405, TEXT, b"Method Not Allowed"),
        ("DELETE", "/", None, {}, 405, TEXT, b"Method Not Allowed"),
        ("PATCH", "/x", b"{}", {"Content-Type": JSON}, 405, TEXT, b"Method Not Allowed"),
    ])
    def test_routes(self, served, method, path, body, headers, status, ctype, answer):
        assert request(served.port, method, path, body, headers) == (status, ctype, answer)

    @pytest.mark.parametrize("content_type,body,status,answer", [
        ("text/plain", b"x", 415, NOT_JSON),
        ("application/jsonx", b"{}", 415, NOT_JSON),
        ("text/json", b"{}", 415, NOT_JSON),
        ("json", b"{}", 415, NOT_JSON),
        ("", b"{}", 415, NOT_JSON),
        ("application/+json", b"{}", 415, NOT_JSON),
        ("application/json", b"", 400, b"Failed to parse the request body as JSON: EOF while parsing at line 1 column 0"),
        ("application/json", b"{bad", 400, None),
        ("application/json", b'{"a": NaN}', 400, None),
        ("application/json", b"\xff", 400, None),
        ("application/json", b"[" * 600 + b"]" * 600, 400, None),
        ("application/json", b"[" * 128 + b"]" * 128, 200, b'{"b":1,"a":[1,2.5,null,true]}'),
        ("application/problem+json", b"[1]", 200, b'{"b":1,"a":[1,2.5,null,true]}'),
        ("APPLICATION/JSON; charset=utf-8", b"{}", 200, b'{"b":1,"a":[1,2.5,null,true]}'),
        ("Application/Vnd.Api+JSON", b'"x"', 200, b'{"b":1,"a":[1,2.5,null,true]}'),
    ])
    def test_body_checks(self, served, content_type, body, status, answer):
        got_status, _, got = request(served.port, "GET", "/users", body, {"Content-Type": content_type})
        assert got_status == status
        if answer is not None:
            assert got == answer
        elif status == 400:
            assert got.startswith(b"Failed to parse the request body as JSON: ")

    def test_path_fault_wins_over_body_fault(self, served):
        assert request(served.port, "GET", "/%FF", b"x", {"Content-Type": "text/plain"})[0] == 400

    def test_head_keeps_length_without_body(self, served):
        raw = raw_exchange(served.port, b"HEAD /users HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, rest = raw.partition(b"\r\n\r\n")
        assert statuses(raw) == [404] and rest == b""
        assert b"content-length: " + str(len(not_found("/users"))).encode() in head

    def test_httpx_client(self, served):
        with httpx.Client(base_url=served.url, trust_env=False) as client:
            r = client.get("/users", params={"page": 2})
            assert r.status_code == 200 and r.json() == {"b": 1, "a": [1, 2.5, None, True]}
            assert list(r.json()) == ["b", "a"]
            r = client.post("/café", json={"q": 1})
            assert r.status_code == 404 and r.json() == {"error": "Not found", "path": "/café"}


class TestBodiesAndConnections:
    def test_declared_length_over_limit_refused_before_reading(self, served):
        head = (b"POST /users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % (MIB2 + 1))
        raw = raw_exchange(served.port, head)  # the body is never sent: the answer comes anyway
        assert statuses(raw) == [413]
        assert raw.endswith(b"Failed to buffer the request body: length limit exceeded")

    def test_chunked_body_stopped_at_limit(self, served):
        chunk = b"a" * 65536
        data = (b"POST /users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        with socket.create_connection(("127.0.0.1", served.port), timeout=10) as s:
            s.sendall(data)
            try:
                for _ in range(40):  # 2.5 MiB offered
                    s.sendall(b"10000\r\n" + chunk + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            raw = read_all(s)
        assert statuses(raw) == [413]
        assert raw.endswith(b"Failed to buffer the request body: length limit exceeded")

    def test_body_of_exactly_the_limit_is_read(self, served):
        body = b'"' + b"a" * (MIB2 - 2) + b'"'
        assert request(served.port, "GET", "/num", body, {"Content-Type": JSON})[:2] == (200, JSON)

    def test_malformed_chunk_is_400(self, served):
        raw = raw_exchange(served.port, b"POST /users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        b"Transfer-Encoding: chunked\r\n\r\nzz\r\n")
        assert statuses(raw) == [400]
        assert b"Failed to buffer the request body: " in raw

    def test_body_without_content_type_is_consumed(self, served):
        # The answer ignores the body, but its bytes must not be read as the next request.
        data = (b"POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\n"
                b"GET /num HTTP/1.1\r\nHost: x"
                b"GET /num HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw = raw_exchange(served.port, data)
        assert statuses(raw) == [404, 200]
        assert raw.endswith(b"42")

    def test_unread_body_closes_the_connection(self, served):
        data = (b"GET /users HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
                b"hello"
                b"GET /num HTTP/1.1\r\nHost: x\r\n\r\n")
        raw = raw_exchange(served.port, data)
        assert statuses(raw) == [415]
        assert b"connection: close" in raw

    def test_pipelined_keep_alive(self, served):
        data = b"GET /num HTTP/1.1\r\nHost: x\r\n\r\n" * 50 + b"GET /null HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        raw = raw_exchange(served.port, data)
        assert statuses(raw) == [200] * 51
        assert raw.endswith(b"null")

    @pytest.mark.parametrize("data,status", [
        (b"GET /num HTTP/1.1\r\n\r\n", 400),  # no Host
        (b"GET /num HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 70000 + b"\r\n\r\n", 431),
        (b"POST /num HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400),
        (b"GARBAGE\r\n\r\n", 400),
    ])
    def test_framing_refusals(self, served, data, status):
        assert statuses(raw_exchange(served.port, data)) == [status]

    def test_target_without_leading_slash_keeps_its_text(self, served):
        raw = raw_exchange(served.port, b"GET nothere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert statuses(raw) == [404] and raw.endswith(not_found("/nothere"))

    def test_hostile_input_leaves_the_server_serving(self, served):
        for data in (b"\x00" * 1000, b"GET /" + b"%" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"GET / HTTP/1.1\r\n"):
            raw_exchange(served.port, data, timeout=2)
        assert request(served.port, "GET", "/num") == (200, JSON, b"42")


class TestLifecycle:
    def test_empty_server(self):
        handle = start(f.TestServer())
        try:
            assert handle.url == f"http://127.0.0.1:{handle.port}" and 0 < handle.port < 65536
            assert handle.client == handle.url
            assert repr(handle) == f"TestServerHandle(url='{handle.url}', port={handle.port})"
            assert request(handle.port, "GET", "/")[0] == 404
        finally:
            handle.stop()

    def test_routes_are_copied_at_start(self):
        server = f.TestServer()
        server.get("/a", 1)
        first = start(server)
        server.get("/b", 2)
        server.get("/a", 3)
        second = start(server)
        try:
            assert first.port != second.port
            assert request(first.port, "GET", "/a")[2] == b"1"
            assert request(first.port, "GET", "/b")[0] == 404
            assert request(second.port, "GET", "/a")[2] == b"3"
            assert request(second.port, "GET", "/b")[2] == b"2"
        finally:
            first.stop()
            second.stop()

    @pytest.mark.parametrize("value, body", [
        (2**70, b"1180591620717411303424"),
        ({"id": 2**64, "neg": -(2**70)}, b'{"id":18446744073709551616,"neg":-1180591620717411303424}'),
        ([(1, 2), {3}], b"[[1,2],[3]]"),
        ({"at": datetime.date(2024, 1, 2)}, b'{"at":"2024-01-02"}'),
    ])
    def test_route_values_are_served_exactly(self, value, body):
        server = f.TestServer()
        server.get("/v", value)
        server.routes({"/w": value})
        handle = start(server)
        try:
            assert request(handle.port, "GET", "/v")[2] == body
            assert request(handle.port, "GET", "/w")[2] == body
        finally:
            handle.stop()

    def test_fixed_port_in_use(self):
        port = free_port()
        server = f.TestServer()
        server.port(port)
        server.get("/x", "first")
        first = start(server)
        try:
            assert first.port == port
            with pytest.raises(RuntimeError, match=r"^Address already in use \(os error 98\)$"):
                start(server)
            assert request(port, "GET", "/x")[2] == b'"first"'
        finally:
            first.stop()

    def test_stop_ends_serving_and_is_idempotent(self):
        server, marker = marked()
        handle = start(server)
        port = handle.port
        assert request(port, "GET", "/alive")[2] == marker
        assert handle.stop() is None
        assert handle.stop() is None
        assert wait_stopped(port, marker)

    def test_collected_handle_stops(self):
        server, marker = marked()
        handle = start(server)
        port = handle.port
        del handle
        gc.collect()
        # The awaitable's last reference may have gone on a native thread; the binding layer
        # releases such references at its next call.
        assert wait_stopped(port, marker, between=lambda: f.TestServer())

    def test_stop_closes_idle_keep_alive_connections(self):
        server = f.TestServer()
        server.get("/x", 1)
        handle = start(server)
        with socket.create_connection(("127.0.0.1", handle.port), timeout=10) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
            assert statuses(s.recv(65536)) == [200]
            started = time.monotonic()
            handle.stop()
            assert s.recv(65536) == b""  # closed, not left to the idle time-out
            assert time.monotonic() - started < 4

    def test_stop_lets_the_request_in_progress_finish(self):
        server = f.TestServer()
        server.get("/x", 1)
        handle = start(server)
        with socket.create_connection(("127.0.0.1", handle.port), timeout=10) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnu")
            time.sleep(0.2)
            handle.stop()
            time.sleep(0.2)
            s.sendall(b"ll")
            raw = read_all(s)
        assert statuses(raw) == [200] and b"connection: close" in raw

    def test_drain_after_stop_is_bounded(self):
        # A client that stops reading holds the server's write; after stop() it gets the drain
        # limit (5 s), not forever.
        size = 32 << 20
        server = f.TestServer()
        server.get("/big", "x" * size)
        handle = start(server)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", handle.port))
            s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.5)
            handle.stop()
            time.sleep(7)
            data = read_all(s)
        assert 0 < len(data) < size

    def test_start_needs_a_running_loop(self):
        with pytest.raises(RuntimeError):
            f.TestServer().start()


class TestClasses:
    @pytest.mark.parametrize("build,text", [
        (lambda: f.TestServer(), "TestServer(routes=0, port=None)"),
        (lambda: configured(), "TestServer(routes=2, port=Some(8080))"),
        (lambda: f.TestServer.from_app("myapp"), "TestServer(routes=0, port=Some(18765))"),
        (lambda: f.TestServer.from_app("pkg.mod", "make", port=0), "TestServer(routes=0, port=Some(0))"),
    ])
    def test_repr(self, build, text):
        assert repr(build()) == text

    def test_port_on_launch_server_changes_repr_only(self):
        s = f.TestServer.from_app("myapp")
        s.port(9000)
        assert repr(s) == "TestServer(routes=0, port=Some(9000))"

    def test_docs_and_signatures(self):
        assert f.TestServer.__doc__.splitlines()[0] == "Python TestServer class for creating test HTTP servers"
        assert str(inspect.signature(f.TestServer)) == "()"
        assert f.TestServerHandle.__doc__.splitlines()[0] == "Python wrapper for TestServerHandle"
        for name, sig, doc in [
            ("port", "($self, port)", "Set the port to listen on"),
            ("get", "($self, path, response)", "Add a GET route with JSON response"),
            ("routes", "($self, routes)", "Add multiple routes from a dict"),
            ("start", "($self)", "Start the server (async)"),
        ]:
            method = getattr(f.TestServer, name)
            assert method.__text_signature__ == sig and method.__doc__.splitlines()[0] == doc
        assert f.TestServer.from_app.__doc__.splitlines()[0] == "Create a test server from a Python application"
        assert f.TestServerHandle.stop.__doc__.splitlines()[0] == "Stop the server"
        assert f.TestServerHandle.url.__doc__.splitlines()[0] == "Get the base URL for this server"
        assert f.TestServerHandle.port.__doc__.splitlines()[0] == "Get the port number"
        assert f.TestServerHandle.client.__doc__.splitlines()[0] == "Get an HTTP client for making requests (returns URL for now)"

    def test_handle_has_no_constructor(self):
        with pytest.raises(TypeError, match="^No constructor defined for TestServerHandle$"):
            f.TestServerHandle()

    @pytest.mark.parametrize("call,exc", [
        (lambda s: s.port(65536), OverflowError),
        (lambda s: s.port(-1), OverflowError),
        (lambda s: s.port("80"), TypeError),
        (lambda s: s.get(1, {}), TypeError),
        (lambda s: s.get("/x"), TypeError),
        (lambda s: s.get("/x", {"b": b"x"}), TypeError),
        (lambda s: s.get("/x", float("nan")), ValueError),
        (lambda s: s.get("/x", [float("inf")]), ValueError),
        (lambda s: s.routes([("/x", 1)]), TypeError),
        (lambda s: s.routes({1: 1}), TypeError),
        (lambda s: s.get("/x", 1, extra=2), TypeError),
    ])
    def test_argument_errors_store_nothing(self, call, exc):
        s = f.TestServer()
        with pytest.raises(exc):
            call(s)
        assert repr(s) == "TestServer(routes=0, port=None)"

    def test_routes_keeps_items_before_a_failure(self):
        s = f.TestServer()
        with pytest.raises(TypeError):
            s.routes({"/a": 1, 2: 2, "/c": 3})
        assert repr(s) == "TestServer(routes=1, port=None)"

    def test_registering_twice_keeps_the_later_value(self):
        s = f.TestServer()
        s.get("/a", {"x": 1})
        s.routes({"/a": {"y": 2}})
        assert repr(s) == "TestServer(routes=1, port=None)"
        handle = start(s)
        try:
            assert request(handle.port, "GET", "/a")[2] == b'{"y":2}'
        finally:
            handle.stop()

    def test_bool_port_is_an_int(self):
        s = f.TestServer()
        s.port(True)
        assert repr(s) == "TestServer(routes=0, port=Some(1))"

    @pytest.mark.parametrize("args,kwargs,exc", [
        (("os; touch /tmp/x",), {}, ValueError),
        (("a b",), {}, ValueError),
        (("a..b",), {}, ValueError),
        (("",), {}, ValueError),
        (("mod'",), {}, ValueError),
        (("mod",), {"app_callable": "a.b"}, ValueError),
        (("mod",), {"app_callable": "x')"}, ValueError),
        (("mod",), {"startup_timeout": float("nan")}, ValueError),
        (("mod",), {"startup_timeout": -1.0}, ValueError),
        (("mod",), {"startup_timeout": float("inf")}, ValueError),
        (("mod",), {"startup_timeout": "1"}, TypeError),
        (("mod",), {"port": 70000}, OverflowError),
        ((1,), {}, TypeError),
        ((), {}, TypeError),
        (("mod",), {"health_endpoint": 5}, TypeError),
    ])
    def test_from_app_refusals(self, args, kwargs, exc):
        with pytest.raises(exc):
            f.TestServer.from_app(*args, **kwargs)

    @pytest.mark.parametrize("timeout", [0, 0.0, 2, True, 1e300])
    def test_from_app_timeouts_accepted(self, timeout):
        assert repr(f.TestServer.from_app("pkg.mod", startup_timeout=timeout)).startswith("TestServer(")


def configured():
    s = f.TestServer()
    s.port(8080)
    s.get("/a", 1)
    s.get("/b", 2)
    s.get("/a", 3)
    return s
