# tests/hive/test_presto.py: PrestoConnection.execute against the fake coordinator: the
# statement protocol, headers, failures, retries, cancellation and serial statements.
import asyncio
import inspect
import json
import time

import pytest

from conftest import bind_or_skip
from fake_coordinator import DEFAULT_COLUMNS, DEFAULT_ROWS, Reply, endless_plan, queued, rows_plan
from vorka import _hive


def run(coro):
    return asyncio.run(coro)


def execute(conn, query="SELECT 1"):
    async def go():
        return await conn.execute(query)

    return run(go())


def failure(conn, query="SELECT 1"):
    with pytest.raises(RuntimeError) as caught:
        execute(conn, query)
    return str(caught.value)


class TestStatement:
    def test_follows_next_uri_and_gathers_every_page(self, coordinator):
        rows = [[i, f"r{i}"] for i in range(25)]
        coordinator.plan = lambda q: rows_plan(DEFAULT_COLUMNS, rows, page=10)
        batch = execute(_hive.presto(coordinator.base), "SELECT n, s FROM t")
        assert batch.columns == ["n", "s"]
        assert batch.column_types == ["integer", "varchar"]
        assert len(batch) == 25 and batch.has_more is False
        assert repr(batch) == "ResultBatch(columns=2, rows=25)"
        reqs = coordinator.snapshot()
        assert [r.method for r in reqs] == ["POST"] + ["GET"] * 4
        assert reqs[0].path == "/v1/statement" and reqs[0].body == b"SELECT n, s FROM t"
        assert [r.path for r in reqs[1:]] == [f"/v1/statement/1/{i}" for i in range(1, 5)]
        assert coordinator.deletes == []

    def test_query_text_is_sent_byte_for_byte(self, coordinator):
        query = "SELECT 'ü\u2028', '\\n' -- \x00 tail"
        execute(_hive.presto(coordinator.base), query)
        assert coordinator.snapshot()[0].body == query.encode()

    def test_statement_without_rows_gives_an_empty_batch(self, coordinator):
        coordinator.plan = lambda q: [queued(), Reply({"stats": {"state": "FINISHED"}, "updateType": "INSERT"})]
        batch = execute(_hive.presto(coordinator.base), "INSERT INTO t VALUES (1)")
        assert (batch.columns, batch.column_types, len(batch), batch.has_more) == ([], [], 0, False)
        assert repr(batch) == "ResultBatch(columns=0, rows=0)"
        assert [r.method for r in coordinator.snapshot()] == ["POST", "GET"]

    def test_column_lists_are_fresh_on_each_read(self, coordinator):
        batch = execute(_hive.presto(coordinator.base))
        assert batch.columns is not batch.columns and batch.columns == batch.columns

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, {"x-presto-catalog": "hive", "x-presto-schema": "default"}),
            ({"catalog": "c", "schema": "s", "user": "ann"},
             {"x-presto-catalog": "c", "x-presto-schema": "s", "x-presto-user": "ann"}),
            ({"user": ""}, {"x-presto-catalog": "hive", "x-presto-schema": "default", "x-presto-user": ""}),
        ],
    )
    def test_headers_on_every_request(self, coordinator, kwargs, expected):
        execute(_hive.presto(coordinator.base, **kwargs))
        for rec in coordinator.snapshot():
            got = {k: v for k, v in rec.headers.items() if k.startswith("x-presto-")}
            assert got == expected
            assert "authorization" not in rec.headers
            assert "content-type" not in rec.headers

    def test_password_is_never_sent(self, coordinator):
        execute(_hive.presto(coordinator.base, user="ann", password="pw-3141592"))
        for rec in coordinator.snapshot():
            assert b"pw-3141592" not in rec.raw and b"cHctMzE0MTU5Mg" not in rec.raw  # nor its base64


class TestCoordinatorErrors:
    @pytest.mark.parametrize(
        "error, message",
        [
            ({"errorName": "SYNTAX_ERROR", "message": "line 1:1: mismatched input"},
             "Query execution failed: SYNTAX_ERROR: line 1:1: mismatched input"),
            ({"message": "only a message"}, "Query execution failed: only a message"),
            ({"errorName": "USER_CANCELED"}, "Query execution failed: USER_CANCELED"),
        ],
    )
    @pytest.mark.parametrize("at_poll", [False, True])
    def test_error_in_a_success_reply(self, coordinator, error, message, at_poll):
        failing = Reply({"error": error, "stats": {"state": "FAILED"}}, next_uri=None)
        coordinator.plan = lambda q: [queued(), failing] if at_poll else [failing]
        conn = _hive.presto(coordinator.base)
        assert failure(conn) == message
        coordinator.plan = lambda q: rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)
        assert len(execute(conn)) == 3  # still usable

    @pytest.mark.parametrize("state", ["FAILED", "CANCELED"])
    @pytest.mark.parametrize("after_rows", [False, True])
    def test_last_reply_in_a_failed_state_without_error(self, coordinator, state, after_rows):
        columns = rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)[1].body["columns"]
        last = Reply({"columns": columns, "stats": {"state": state}}, next_uri=None)
        coordinator.plan = lambda q: rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)[:-1] + [last] if after_rows else [queued(), last]
        conn = _hive.presto(coordinator.base)
        assert failure(conn) == f"Query execution failed: statement ended in state {state}"
        coordinator.plan = lambda q: rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)
        assert len(execute(conn)) == 3  # still usable

    @pytest.mark.parametrize("state", ["FINISHED", "RUNNING", "failed", 7])
    def test_other_last_states_give_the_rows(self, coordinator, state):
        plan = rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)
        plan[-1].body["stats"] = {"state": state}
        coordinator.plan = lambda q: plan
        assert len(execute(_hive.presto(coordinator.base))) == 3

    @pytest.mark.parametrize(
        "reply, message",
        [
            (Reply(b"not found", status=404), "Presto REST error: 404 - not found"),
            (Reply(b"", status=500), "Presto REST error: 500 - "),
            (Reply(b"Authentication required", status=401), "Presto REST error: 401 - Authentication required"),
            (Reply("caf\u00e9".encode("latin-1"), status=400, headers={"Content-Type": "text/plain; charset=ISO-8859-1"}),
             "Presto REST error: 400 - caf\u00e9"),
            (Reply("\ufeffnon".encode("utf-16-le"), status=400, headers={"Content-Type": "text/plain"}),
             "Presto REST error: 400 - non"),
            (Reply(b"bad \xff byte", status=400), "Presto REST error: 400 - bad \ufffd byte"),
            (Reply(b"busy", status=503), "Presto REST error: 503 - busy"),
        ],
    )
    def test_non_success_post(self, coordinator, reply, message):
        coordinator.plan = lambda q: [reply]
        assert failure(_hive.presto(coordinator.base)) == message
        assert len(coordinator.snapshot()) == 1  # a POST is never retried

    @pytest.mark.parametrize("status", [502, 503, 504])
    def test_poll_retried_three_times(self, coordinator, status):
        busy = Reply(b"try later", status=status)
        coordinator.plan = lambda q: [queued(), busy, busy, busy] + rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)[1:]
        assert len(execute(_hive.presto(coordinator.base))) == 3
        gets = [r.path for r in coordinator.snapshot() if r.method == "GET"]
        assert gets[:4] == ["/v1/statement/1/1"] * 4  # the same poll again

    def test_poll_fails_after_three_retries(self, coordinator):
        busy = Reply(b"overloaded", status=503)
        coordinator.plan = lambda q: [queued()] + [busy] * 5
        assert failure(_hive.presto(coordinator.base)) == "Presto REST error: 503 - overloaded"
        assert len([r for r in coordinator.snapshot() if r.method == "GET"]) == 4

    def test_other_poll_status_is_not_retried(self, coordinator):
        coordinator.plan = lambda q: [queued(), Reply(b"gone", status=410)]
        assert failure(_hive.presto(coordinator.base)) == "Presto REST error: 410 - gone"
        assert [r.method for r in coordinator.snapshot() if r.method != "DELETE"] == ["POST", "GET"]


class TestHostileReplies:
    @pytest.mark.parametrize(
        "body, message",
        [
            (b"<html>oops</html>", "Query execution failed: malformed coordinator reply: "),
            (b'{"nextUri": "http://127.0.0.1/x", "data": [[1', "Query execution failed: malformed coordinator reply: "),
            pytest.param(b"[" * 100_000 + b"]" * 100_000, "Query execution failed: malformed coordinator reply: JSON nesting",
                         id="deep-nesting"),
            (b"[1, 2]", "Query execution failed: malformed coordinator reply: not a JSON object"),
            (b'{"nextUri": 7}', "Query execution failed: malformed coordinator reply: nextUri is not a string"),
            (b'{"nextUri": "ftp://127.0.0.1/x"}',
             "Query execution failed: malformed coordinator reply: nextUri is not an http or https URL"),
            (b'{"nextUri": "file:///etc/passwd"}',
             "Query execution failed: malformed coordinator reply: nextUri is not an http or https URL"),
            (b'{"columns": {"name": "a"}}', "Query execution failed: malformed coordinator reply: columns is not an array"),
            (b'{"columns": [{"name": "a"}]}', "Query execution failed: malformed coordinator reply: a column has no type"),
            (b'{"data": [[1]]}', "Query execution failed: malformed coordinator reply: data before columns"),
            (b'{"columns": [{"name": "a", "type": "integer"}], "data": [1]}',
             "Query execution failed: malformed coordinator reply: a row is not an array"),
            (b'{"columns": [{"name": "a", "type": "integer"}], "data": [[1, 2]]}',
             "Type conversion error: a row has 2 values for 1 columns"),
            (b'{"columns": [{"name": "a", "type": "integer"}, {"name": "b", "type": "integer"}], "data": [[1]]}',
             "Type conversion error: a row has 1 values for 2 columns"),
            (b'{"error": "boom"}', "Query execution failed: malformed coordinator reply: error is not an object"),
        ],
    )
    def test_refused_with_the_kinds_text(self, coordinator, body, message):
        coordinator.plan = lambda q: [queued(), Reply(body)]
        got = failure(_hive.presto(coordinator.base))
        assert got.startswith(message), got

    def test_huge_page_is_read(self, coordinator):
        rows = [[i, "x" * 20] for i in range(50_000)]
        coordinator.plan = lambda q: rows_plan(DEFAULT_COLUMNS, rows, page=50_000)
        assert len(execute(_hive.presto(coordinator.base))) == 50_000


class TestTransport:
    def test_refused_connection_then_usable(self, coordinator):
        port = coordinator.port
        coordinator.stop()
        conn = _hive.presto(f"http://127.0.0.1:{port}")
        message = failure(conn)
        assert "127.0.0.1" in message and "/v1/statement" in message

    def test_catalog_with_line_feed_fails_at_execute(self, coordinator):
        conn = _hive.presto(coordinator.base, catalog="hive\nX-Injected: 1")
        message = failure(conn)
        assert message and not message.startswith("Presto REST error")
        assert coordinator.snapshot() == []  # nothing reached the wire

    def test_reply_slower_than_ten_seconds_times_out(self, coordinator):
        coordinator.plan = lambda q: [queued(), Reply({"stats": {}}, delay=12)]
        started = time.monotonic()
        message = failure(_hive.presto(coordinator.base))
        assert 9 < time.monotonic() - started < 30
        assert "/v1/statement/1/1" in message

    @pytest.mark.parametrize(
        "template, port, https",
        [
            ("http://127.0.0.1", 8080, False),
            # A port written out is used, the scheme's default too.
            ("https://127.0.0.1:443", 443, True),
            ("http://127.0.0.1:80", 80, False),
            ("localhost:8080", 8080, False),
            ("127.0.0.1:{port}", 0, False),
            ("https://127.0.0.1:{port}", 0, True),
            ("http://127.0.0.1:{port}/?q=1#f", 0, False),
            ("http://127.0.0.1:{port}/", 0, False),
        ],
    )
    def test_port_and_scheme(self, request, template, port, https):
        ctx = request.getfixturevalue("tls_context") if https else None
        fake = bind_or_skip(port, ctx)
        try:
            batch = execute(_hive.presto(template.format(port=fake.port)))
            assert len(batch) == 3
            assert fake.snapshot()[0].path == "/v1/statement"
        finally:
            fake.stop()

    @pytest.mark.parametrize("url", ["ftp://127.0.0.1:21", "ws://127.0.0.1:80", "mailto://h"])
    def test_other_schemes_are_refused(self, url):
        scheme = url.split(":")[0]
        with pytest.raises(ValueError, match=f"^Invalid URL: scheme {scheme} is not http or https$"):
            _hive.presto(url)

    @pytest.mark.parametrize("url, path", [
        ("http://127.0.0.1:8080/proxy/prefix", "/proxy/prefix"),
        ("http://127.0.0.1:8080/v1/statement", "/v1/statement"),
        ("https://127.0.0.1//", "//"),
        ("127.0.0.1:8080/x/", "/x/"),
        ("http://127.0.0.1:8080/%2e%2E/a", "/a"),
    ])
    def test_a_path_is_refused(self, url, path):
        with pytest.raises(ValueError) as caught:
            _hive.presto(url)
        assert str(caught.value) == f"Invalid URL: path {path} is not empty or /"

    def test_untrusted_certificate_fails(self, certificate, monkeypatch):
        import ssl
        cert, key = certificate
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
        fake = bind_or_skip(0, ctx)
        try:
            message = failure(_hive.presto(fake.base))
            assert "/v1/statement" in message
        finally:
            fake.stop()


class TestConcurrency:
    def test_two_statements_on_one_connection_never_overlap(self, coordinator):
        def plan(q):
            slow = Reply({"columns": DEFAULT_COLUMNS, "data": DEFAULT_ROWS}, delay=0.3)
            return [queued(), slow, Reply({"stats": {"state": "FINISHED"}})]

        coordinator.plan = plan
        conn = _hive.presto(coordinator.base)

        async def both():
            return await asyncio.gather(conn.execute("one"), conn.execute("two"))

        a, b = run(both())
        assert len(a) == len(b) == 3
        reqs = coordinator.snapshot()
        posts = [i for i, r in enumerate(reqs) if r.method == "POST"]
        assert len(posts) == 2
        first_statement = reqs[posts[0]:posts[1]]
        assert [r.method for r in first_statement] == ["POST", "GET", "GET"]
        assert reqs[posts[1]].arrived >= max(r.replied for r in first_statement)

    def test_separate_connections_run_in_parallel(self, coordinator):
        coordinator.plan = lambda q: [queued(), Reply({"columns": DEFAULT_COLUMNS, "data": DEFAULT_ROWS}, delay=0.5),
                                      Reply({"stats": {"state": "FINISHED"}})]

        async def many():
            conns = [_hive.presto(coordinator.base) for _ in range(4)]
            return await asyncio.gather(*(c.execute("q") for c in conns))

        assert [len(b) for b in run(many())] == [3] * 4
        slow = [r for r in coordinator.snapshot() if r.path.endswith("/1")]
        assert len(slow) == 4
        assert max(r.arrived for r in slow) < min(r.replied for r in slow)  # all four were waiting at once

    def test_statement_outlives_its_connection_object(self, coordinator):
        import gc

        coordinator.plan = lambda q: [queued(), Reply({"columns": DEFAULT_COLUMNS, "data": DEFAULT_ROWS}, delay=0.3),
                                      Reply({"stats": {"state": "FINISHED"}})]

        async def drop_while_running():
            conn = _hive.presto(coordinator.base)
            fut = conn.execute("q")
            del conn
            gc.collect()
            return await fut

        assert len(run(drop_while_running())) == 3

    def test_cancel_sends_delete_and_frees_the_connection(self, coordinator):
        coordinator.plan = endless_plan
        conn = _hive.presto(coordinator.base)

        async def cancel_then_again():
            task = asyncio.ensure_future(conn.execute("endless"))
            await asyncio.sleep(1.5)
            polls = len(coordinator.snapshot())
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            coordinator.plan = lambda q: rows_plan(DEFAULT_COLUMNS, DEFAULT_ROWS)
            batch = await asyncio.wait_for(conn.execute("after"), 10)
            return polls, batch

        polls, batch = run(cancel_then_again())
        assert 3 <= polls <= 20  # waits grow toward 1 s instead of spinning
        assert len(batch) == 3
        deadline = time.monotonic() + 5
        while not coordinator.deletes and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(coordinator.deletes) == 1
        assert coordinator.deletes[0].startswith("/v1/statement/1/")
        delete = next(r for r in coordinator.snapshot() if r.method == "DELETE")
        assert delete.headers["x-presto-catalog"] == "hive"


class TestApi:
    def test_signatures_and_docs(self):
        assert str(inspect.signature(_hive.presto)) == \
            "(url, catalog='hive', schema='default', user=None, password=None)"
        assert _hive.presto.__doc__.splitlines()[:3] == ["Connect to a Presto/Trino coordinator.", "", "Args:"]
        assert str(inspect.signature(_hive.PrestoConnection.execute)) == "(self, /, query)"
        assert _hive.PrestoConnection.execute.__doc__ == "Execute a query and return results."
        assert _hive.PrestoConnection.__doc__ == "Python wrapper for Presto connection."

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"url": 1}, "argument 'url': "),
            ({"url": "http://h", "catalog": None}, "argument 'catalog': "),
            ({"url": "http://h", "schema": 3}, "argument 'schema': "),
            ({"url": "http://h", "user": b"x"}, "argument 'user': "),
        ],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError, match=f"^{message}"):
            _hive.presto(**kwargs)

    def test_execute_argument_and_loop(self):
        conn = _hive.presto("http://127.0.0.1:9")
        with pytest.raises(TypeError, match="^argument 'query': "):
            conn.execute(1)
        with pytest.raises(RuntimeError):
            conn.execute("SELECT 1")  # no running loop
        assert repr(conn) == "PrestoConnection(...)"

    @pytest.mark.parametrize("cls", ["PrestoConnection", "ResultBatch", "HiveConnection"])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            getattr(_hive, cls)()
