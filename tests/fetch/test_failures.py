"""Failed exchanges, time-outs, redirects, cancellation: the exception kinds and texts."""
import asyncio
import gc
import socket
import time

import pytest

from vorka._fetch import HttpClient


def call(run, server, path, method="GET", client=None, **kw):
    async def go():
        c = HttpClient(**(client if client is not None else {"base_url": server.base}))
        return await c.request(method, path, **kw)
    return run(go())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestConnect:
    def test_refused(self, run):
        port = free_port()
        with pytest.raises(ConnectionError) as info:
            call(run, None, f"http://127.0.0.1:{port}/x?q=abc&r", client={})
        assert str(info.value) == ("HTTP error: error sending request for url (http://[IP_REDACTED]/x?q=[REDACTED]&r): "
                                   "connection refused")

    # The cause in words; a secret's value redacted with the "=" and the ")" around it kept.
    @pytest.mark.parametrize("query", ["token=abc", "api_key=sk-1&x=2", "password=p%20w", "a=1&secret=s"])
    def test_refused_keeps_the_text_around_a_secret(self, run, query):
        port = free_port()
        masked = "&".join(item.split("=")[0] + "=[REDACTED]" for item in query.split("&"))
        masked = masked.replace("password", "[PASSWORD_REDACTED]")
        with pytest.raises(ConnectionError) as info:
            call(run, None, f"http://127.0.0.1:{port}/x?{query}", client={})
        assert str(info.value) == f"HTTP error: error sending request for url (http://[IP_REDACTED]/x?{masked}): connection refused"

    def test_userinfo_never_shown(self, run):
        port = free_port()
        with pytest.raises(ConnectionError) as info:
            call(run, None, f"http://alice:hunter2@127.0.0.1:{port}/", client={})
        assert "alice" not in str(info.value) and "hunter2" not in str(info.value)


class TestTimeouts:
    @pytest.mark.parametrize("client,kw", [
        ({"timeout": 0.3}, {}),
        ({"timeout": 30.0}, {"timeout": 0.3}),
    ])
    def test_no_answer(self, run, server, client, kw):
        start = time.monotonic()
        with pytest.raises(TimeoutError) as info:
            call(run, server, "/noanswer", client={"base_url": server.base, **client}, **kw)
        assert str(info.value) == "HTTP error: error sending request for url (http://[IP_REDACTED]/noanswer): timed out after 0.3 s"
        assert time.monotonic() - start < 10

    @pytest.mark.parametrize("timeout", [0, 0.0004, -1])
    def test_zero_fails_at_once(self, run, server, timeout):
        # Its own mark: another test's request may still reach the server's list late.
        target = f"/noanswer?zero={timeout}"
        with pytest.raises(TimeoutError) as info:
            call(run, server, target, timeout=timeout)
        assert str(info.value).endswith("?zero=[REDACTED]): timed out after 0 s")
        call(run, server, "/echo")  # a request sent after it is read after it
        assert [r for r in server.requests if r.target == target] == []

    def test_body_stall(self, run, server):
        with pytest.raises(TimeoutError) as info:
            call(run, server, "/slowbody", client={"base_url": server.base, "timeout": 0.5})
        assert str(info.value) == ("HTTP error: request or response body error for url (http://[IP_REDACTED]/slowbody): "
                                   "timed out after 0.5 s")

    def test_latency_excludes_body(self, run, server):
        r = call(run, server, "/slowbody", params={"delay": "0.5"})
        assert r.text() == "abcdefghij" and r.latency_ms < 400


class TestBrokenPeers:
    @pytest.mark.parametrize("path,text", [
        ("/cut", "request or response body error"),
        ("/badchunk", "request or response body error"),
        ("/garbage", "error sending request"),
        ("/endless", "error sending request"),
    ])
    def test_runtime_errors(self, run, server, path, text):
        with pytest.raises(RuntimeError) as info:
            call(run, server, path)
        assert type(info.value) is RuntimeError
        assert str(info.value).startswith(f"HTTP error: {text} for url (")

    def test_client_works_after_failures(self, run, server):
        async def go():
            c = HttpClient(base_url=server.base, timeout=0.3)
            for path in ["/cut", "/garbage", "/noanswer"]:
                with pytest.raises(Exception):
                    await c.get(path)
            return await c.get("/echo")
        assert run(go()).status_code == 200


class TestRedirects:
    @pytest.mark.parametrize("status,method,sent_method,keeps_body", [
        (301, "POST", "GET", False), (302, "POST", "GET", False), (303, "PUT", "GET", False),
        (307, "POST", "POST", True), (308, "PATCH", "PATCH", True), (302, "HEAD", "HEAD", False),
    ])
    def test_method_and_body(self, run, server, status, method, sent_method, keeps_body):
        body = {"json": {"k": 1}} if method != "HEAD" else {}
        r = call(run, server, f"/redirect/{status}", method=method, params={"to": "/echo/after"}, **body)
        last = server.last()
        assert last.path == "/echo/after" and last.method == sent_method
        assert (last.body == b'{"k":1}') == keeps_body
        assert (last.header("content-type") is not None) == keeps_body
        assert r.url == server.base + "/echo/after"

    def test_not_followed_when_off(self, run, server):
        r = call(run, server, "/redirect/302", params={"to": "/echo"},
                 client={"base_url": server.base, "follow_redirects": False, "max_redirects": 0})
        assert r.status_code == 302 and r.header("location") == "/echo"

    @pytest.mark.parametrize("client,path,reason", [
        ({"max_redirects": 0}, "/redirect/302?to=/echo", "more than 0 redirects"),
        ({}, "/loop", "more than 10 redirects"),
        ({}, "/redirect/302?to=file:///etc/passwd", "the Location is no http or https URL"),
    ])
    def test_limit_and_bad_targets(self, run, server, client, path, reason):
        with pytest.raises(RuntimeError, match=r"^HTTP error: error following redirect for url \(") as info:
            call(run, server, path, client={"base_url": server.base, **client})
        assert str(info.value).endswith("): " + reason)

    @pytest.mark.parametrize("first, then", [
        ("/echo/end", None),
        ("/redirect/302", "/echo/end"),  # the next hop resolves against a URL with user info
    ])
    def test_userinfo_of_a_location_is_sent_never_shown(self, run, server, first, then):
        to = server.base.replace("http://", "http://carol:pw@") + first + (f"?to={then}" if then else "")
        r = call(run, server, "/redirect/302", params={"to": to})
        assert r.url == server.base + "/echo/end"
        assert server.last().header("authorization") == "Basic Y2Fyb2w6cHc="  # carol:pw

    @pytest.mark.parametrize("client, to", [
        ({"max_redirects": 1}, "http://carol:pw@127.0.0.1:{port}/redirect/302?to=/echo"),
        ({}, "http:\\\\carol:pw@256.0.0.1/x"),  # read as user info, but the host is refused
        ({}, "https:carol:pw@[::1/x"),
        ({}, "ftp://carol:pw@127.0.0.1/x"),
    ])
    def test_userinfo_never_in_redirect_errors(self, run, server, client, to):
        with pytest.raises(RuntimeError, match=r"^HTTP error: error following redirect for url \(") as info:
            call(run, server, "/redirect/302", params={"to": to.format(port=server.port)},
                 client={"base_url": server.base, **client})
        assert "carol" not in str(info.value) and "pw" not in str(info.value)

    SECRETS = {"Authorization": "Bearer t", "Cookie": "c=1", "x-api-key": "k", "X-Goog-Api-Key": "g",
               "x-session-token": "s", "x-client-secret": "z", "proxy-authorization": "p", "x-plain": "kept"}

    def test_same_origin_keeps_headers(self, run, server):
        call(run, server, "/redirect/307", params={"to": "/echo/same"}, headers=self.SECRETS)
        sent = {n.lower() for n, _ in server.last().headers}
        assert {k.lower() for k in self.SECRETS} <= sent

    def test_other_origin_drops_credentials(self, run, server):
        target = server.other.base + "/echo/other"
        call(run, server, "/redirect/307", params={"to": target}, headers=self.SECRETS)
        last = server.other.last()
        sent = {n.lower() for n, _ in last.headers}
        assert last.path == "/echo/other"
        assert "x-plain" in sent
        assert not sent & {k.lower() for k in self.SECRETS if k != "x-plain"}


class TestPool:
    @pytest.mark.parametrize("idle,reused", [(0, False), (10, True)])
    def test_idle_connections(self, run, server, idle, reused):
        async def go():
            c = HttpClient(base_url=server.base, pool_max_idle_per_host=idle)
            await c.get("/echo")
            before = server.connections
            await c.get("/echo")
            return server.connections - before
        assert run(go()) == (0 if reused else 1)


    def test_request_outlives_its_client(self, run, server):
        async def go():
            client = HttpClient(base_url=server.base)
            pending = client.get("/slowbody", params={"delay": "0.2"})
            del client
            gc.collect()
            return await pending
        assert run(go()).text() == "abcdefghij"


class TestCancellation:
    def test_cancelled_request_is_abandoned(self, run, server):
        async def go():
            c = HttpClient(base_url=server.base)
            before = server.abandoned
            pending = asyncio.ensure_future(c.get("/noanswer"))
            await asyncio.sleep(0.2)
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            for _ in range(200):  # the connection is closed on the client's own thread
                if server.abandoned > before:
                    break
                await asyncio.sleep(0.01)
            assert server.abandoned > before
            return await c.get("/echo")
        assert run(go()).status_code == 200

    def test_many_at_once(self, run, server):
        async def go():
            c = HttpClient(base_url=server.base)
            return await asyncio.gather(*[c.get("/echo", params={"i": str(i)}) for i in range(300)])
        responses = run(go())
        assert sorted(r.json()["target"] for r in responses) == sorted(f"/echo?i={i}" for i in range(300))
