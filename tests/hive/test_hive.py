# tests/hive/test_hive.py: connect, the Hive pool as Python sees it, and the honest failure of
# Hive statements (no HiveServer2 wire is spoken).
import asyncio
import inspect

import pytest

import _vorka_hive_test as native
from vorka import _hive

NOT_RUN = "Query execution failed: HiveServer2 wire protocol not implemented"


def run(coro):
    return asyncio.run(coro)


async def outcome(conn, query="SELECT 1"):
    try:
        await conn.execute(query)
        return "ok"
    except RuntimeError as e:
        return str(e)


class TestModule:
    def test_population_order_and_doc(self):
        assert _hive.__all__ == ["HiveConnection", "PrestoConnection", "ResultBatch", "connect", "presto", "__doc__"]
        assert _hive.__doc__ == "Hive/Presto client with connection pooling"

    def test_connect_signature_and_doc(self):
        assert str(inspect.signature(_hive.connect)) == \
            "(url, auth='NOSASL', user=None, password=None, database=None, pool_size=10)"
        assert _hive.connect.__doc__ == (
            "Connect to a HiveServer2 instance.\n\nArgs:\n"
            '    url: Connection URL (e.g., "hive://localhost:10000")\n'
            '    auth: Authentication method ("PLAIN", "KERBEROS", "NOSASL")\n'
            "    user: Username for authentication\n"
            "    password: Password for authentication\n"
            "    database: Default database\n"
            "    pool_size: Maximum connection pool size (default: 10)")

    def test_method_docs(self):
        cls = _hive.HiveConnection
        assert cls.__doc__ == "Python wrapper for HiveServer2 connection."
        assert cls.execute.__doc__ == "Execute a query and return results."
        assert cls.idle_count.__doc__ == "Get the number of idle connections in the pool."
        assert cls.active_count.__doc__ == "Get the number of active connections."
        assert str(inspect.signature(cls.idle_count)) == "(self, /)"
        assert _hive.ResultBatch.__doc__ == "Python wrapper for query result batch."
        assert _hive.ResultBatch.columns.__doc__ == "Get column names."
        assert _hive.ResultBatch.column_types.__doc__ == "Get column types."
        assert _hive.ResultBatch.has_more.__doc__ == "Whether there are more results to fetch."


class TestConnectUrl:
    @pytest.mark.parametrize(
        "url, host, port",
        [
            ("hive://db1", "db1", 10000),
            ("db1:21050", "db1", 21050),
            ("db1:+21050", "db1", 21050),
            ("db1:0", "db1", 0),
            ("hive://db1:65535", "db1", 65535),
            ("hive://", "", 10000),
            ("db1:10000:extra:pieces", "db1", 10000),
            (":10000", "", 10000),
            ("", "", 10000),
        ],
    )
    def test_host_and_port(self, url, host, port):
        assert native.hive_url(url) == (host, port)
        assert repr(_hive.connect(url)) == "HiveConnection(idle=0, active=0)"

    @pytest.mark.parametrize(
        "url, reason",
        [
            ("hive://db1:", "cannot parse integer from empty string"),
            ("db1:65536", "number too large to fit in target type"),
            ("db1:99999999999999999999", "number too large to fit in target type"),
            ("db1:10000/default", "invalid digit found in string"),
            ("HIVE://db1:10000", "invalid digit found in string"),
            ("hive:/db1", "invalid digit found in string"),
            ("db1:+", "invalid digit found in string"),
            ("db1:-", "invalid digit found in string"),
            ("db1:-1", "invalid digit found in string"),
            ("db1: 1", "invalid digit found in string"),
            ("db1:１", "invalid digit found in string"),
            ("db1:++1", "invalid digit found in string"),
            ("db1:99999x", "invalid digit found in string"),
        ],
    )
    def test_bad_port(self, url, reason):
        with pytest.raises(ValueError) as caught:
            _hive.connect(url, auth="PLAIN")
        assert str(caught.value) == f"Invalid port: {reason}"


class TestAuth:
    @pytest.mark.parametrize(
        "auth, user, password, mode",
        [
            ("PLAIN", "ann", "pw", ("Plain", "ann", "pw")),
            ("plain", None, None, ("Plain", "", "")),
            ("Plain", "ann", None, ("Plain", "ann", "")),
            ("pla\u0131n", "ann", "pw", ("Plain", "ann", "pw")),  # dotless i upper-cases to I
            ("kerberos", "ann", "pw", ("Gssapi", "ann")),
            ("GSSAPI", None, "pw", ("Gssapi", "")),
            ("gssapi", "ann", None, ("Gssapi", "ann")),
            ("NOSASL", "ann", "pw", ("NoSasl",)),
            ("LDAP", "ann", "pw", ("NoSasl",)),
            ("", None, None, ("NoSasl",)),
            ("PLAIN ", "ann", "pw", ("NoSasl",)),
        ],
    )
    def test_mode(self, auth, user, password, mode):
        assert native.hive_auth(auth, user, password) == mode
        _hive.connect("hive://db1", auth=auth, user=user, password=password)

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            ({"url": None}, TypeError, "argument 'url': "),
            ({"url": "h", "auth": None}, TypeError, "argument 'auth': "),
            ({"url": "h", "pool_size": None}, TypeError, "argument 'pool_size': "),
            ({"url": "h", "pool_size": "3"}, TypeError, "argument 'pool_size': "),
            ({"url": "h", "user": 1}, TypeError, "argument 'user': "),
            ({"url": "h", "database": b"x"}, TypeError, "argument 'database': "),
            ({"url": "h", "pool_size": -1}, OverflowError, ""),
        ],
    )
    def test_argument_errors(self, kwargs, exc, message):
        with pytest.raises(exc, match=f"^{message}"):
            _hive.connect(**kwargs)


class TestPool:
    def test_execute_fails_honestly_and_the_connection_returns_to_the_pool(self):
        conn = _hive.connect("hive://db1:10000", pool_size=2)
        assert (conn.idle_count(), conn.active_count()) == (0, 0)
        assert run(outcome(conn, "SELECT 1")) == NOT_RUN
        assert (conn.idle_count(), conn.active_count()) == (1, 0)
        assert repr(conn) == "HiveConnection(idle=1, active=0)"
        assert run(outcome(conn, "")) == NOT_RUN
        assert (conn.idle_count(), conn.active_count()) == (1, 0)  # reused, not a second one

    def test_pool_of_zero_is_always_exhausted(self):
        conn = _hive.connect("hive://db1", pool_size=0)
        assert run(outcome(conn)) == "Connection pool exhausted (max: 0)"
        assert (conn.idle_count(), conn.active_count()) == (0, 0)

    def test_many_concurrent_executes_on_a_pool_of_one(self):
        conn = _hive.connect("hive://db1", pool_size=1)

        async def many():
            return await asyncio.gather(*(outcome(conn, f"q{i}") for i in range(200)))

        results = run(many())
        assert set(results) <= {NOT_RUN, "Connection pool exhausted (max: 1)"}
        assert NOT_RUN in results
        # release lowers the count before it queues the connection, so a racing acquire may
        # make another: the idle queue can outgrow the maximum, the active count never does
        assert conn.active_count() == 0 and conn.idle_count() >= 1

    def test_execute_argument_and_loop(self):
        conn = _hive.connect("hive://db1")
        with pytest.raises(TypeError, match="^argument 'query': "):
            conn.execute(None)
        with pytest.raises(RuntimeError):
            conn.execute("SELECT 1")  # no running loop
        assert (conn.idle_count(), conn.active_count()) == (0, 0)

    def test_pool_outlives_the_connection_object(self):
        async def drop_while_running():
            conn = _hive.connect("hive://db1")
            fut = conn.execute("x")
            del conn
            try:
                await fut
            except RuntimeError as e:
                return str(e)

        assert run(drop_while_running()) == NOT_RUN
