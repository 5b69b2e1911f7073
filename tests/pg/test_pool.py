"""PoolConfig, the module's population, init / ping / close / is_connected and the pool's rules."""
import asyncio
import socket
import threading
import time
import traceback

import pytest

import vorka


pg = vorka._pg


# ---- PoolConfig ----

def test_pool_config_defaults_and_repr():
    c = pg.PoolConfig()
    assert (c.min_connections, c.max_connections, c.connect_timeout, c.max_lifetime, c.idle_timeout,
            c.statement_cache_capacity) == (1, 10, 30, 1800, 600, 100)
    assert repr(c) == str(c) == "PoolConfig(min=1, max=10, timeout=30s)"
    d = pg.PoolConfig.default_config()
    assert d is not c and d != c
    assert repr(pg.PoolConfig(2, 20, 5, max_lifetime=None, statement_cache_capacity=7)) == "PoolConfig(min=2, max=20, timeout=5s)"


def test_pool_config_optional_lifetimes():
    c = pg.PoolConfig(max_lifetime=None, idle_timeout=None)
    assert (c.max_lifetime, c.idle_timeout) == (None, None)
    c.max_lifetime = 5
    assert c.max_lifetime == 5
    assert pg.PoolConfig(50, 5).min_connections == 50  # no relation enforced
    assert pg.PoolConfig(max_connections=0).max_connections == 0


@pytest.mark.parametrize("attr, value, error", [
    ("connect_timeout", -1, OverflowError),
    ("connect_timeout", 2.5, TypeError),
    ("min_connections", 4294967296, OverflowError),
    ("max_connections", "10", TypeError),
    ("min_connections", None, TypeError),
    ("statement_cache_capacity", 2 ** 64, OverflowError),
])
def test_pool_config_bad_setter_keeps_value(attr, value, error):
    c = pg.PoolConfig()
    before = getattr(c, attr)
    with pytest.raises(error):
        setattr(c, attr, value)
    assert getattr(c, attr) == before


def test_pool_config_refusals():
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del pg.PoolConfig().idle_timeout
    with pytest.raises(TypeError):
        pg.PoolConfig(timeout=5)
    with pytest.raises(TypeError, match="connect_timeout"):
        pg.PoolConfig(connect_timeout=1.5)


# ---- population ----

def test_module_population():
    names = ["OrderDirection", "JoinType", "IsolationLevel", "AccessMode", "WindowSpec", "PgQueryBuilder",
             "PoolConfig", "init", "close", "is_connected", "ping", "execute", "query", "query_one",
             "Transaction", "begin_transaction", "list_tables", "table_exists", "get_columns", "get_indexes",
             "get_foreign_keys", "inspect_table"]
    assert pg.__all__ == names
    assert vorka.mosku.__all__ == names and vorka.mosku.__all__ is not pg.__all__
    assert vorka.mosku.PoolConfig is pg.PoolConfig and vorka.mosku.init is not pg.init
    assert pg.__doc__ is None
    assert pg.init.__text_signature__ == "(uri, config=None)"
    assert "# Arguments" in pg.init.__doc__ and "* `uri` - PostgreSQL connection string" in pg.init.__doc__
    with pytest.raises(TypeError, match="No constructor defined for Transaction"):
        pg.Transaction()


# ---- before init, and closing ----

@pytest.mark.parametrize("call", [
    lambda: pg.ping(), lambda: pg.query("SELECT 1"), lambda: pg.execute("SELECT 1"),
    lambda: pg.query_one("SELECT 1"), lambda: pg.begin_transaction(), lambda: pg.list_tables(),
    lambda: pg.inspect_table("t"), lambda: pg.get_foreign_keys("t"),
])
def test_calls_before_init_fail_when_awaited(run, call):
    async def body():
        assert not pg.is_connected()
        awaitable = call()  # the call itself does not raise
        with pytest.raises(RuntimeError, match=r"^Database not initialized\. Call init\(\) first\.$"):
            await awaitable

    run(body())


def test_close_without_pool_and_twice(run, dsn):
    async def body():
        assert await pg.close() is None
        await vorka.mosku.init(dsn)
        assert pg.is_connected()  # one slot for both module objects
        await pg.ping()
        assert await pg.close() is None
        assert await pg.close() is None
        assert not pg.is_connected()
        with pytest.raises(RuntimeError, match="not initialized"):
            await pg.ping()

    run(body())


def test_init_argument_errors():
    with pytest.raises(TypeError, match="config"):
        pg.init("postgresql://x", 5)
    with pytest.raises(TypeError, match="uri"):
        pg.init(5)


# ---- failing inits: no text holds the password ----

def chain_texts(exc):
    out = []
    while exc is not None:
        out += [str(exc), repr(exc), "".join(traceback.format_exception_only(type(exc), exc))]
        exc = exc.__cause__ or exc.__context__
    return " ".join(out)


SECRET = "s3cr%65t-Pw"  # "s3cret-Pw" percent-encoded in part


@pytest.mark.parametrize("uri, expect", [
    (f"postgresql://vorka:{SECRET}%zz@127.0.0.1:1/db", "Invalid connection URI"),
    (f"postgresql://vorka:{SECRET}@[127.0.0.1:1/db", "Invalid connection URI"),
    (f"postgresql://vorka@127.0.0.1:1/db?password={SECRET}&bad%", "Invalid connection URI"),
    (f"host=127.0.0.1 password='{SECRET}' port", "Invalid connection URI"),
    (f"host=127.0.0.1 port=99999 password={SECRET}", "Connection failed"),
])
def test_failing_init_never_shows_password(run, uri, expect):
    async def body():
        await pg.init(uri, pg.PoolConfig(connect_timeout=2))

    with pytest.raises(RuntimeError) as info:
        run(body())
    text = chain_texts(info.value)
    assert expect in text
    for spelling in (SECRET, "s3cret-Pw", "s3cr%65t"):
        assert spelling not in text


def test_empty_uri_fails_at_once(run):
    # Retried, it would pause 0.7 s (100, 200 and 400 ms) every time: the quickest of three runs
    # stays under that however busy the machine is.
    quickest = float("inf")
    for _ in range(3):
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^Connection failed: Connection error: Connection URI cannot be empty$"):
            run(lambda: pg.init(""))
        quickest = min(quickest, time.monotonic() - started)
    assert quickest < 0.7  # no attempts, no pauses


def test_wrong_password_takes_four_attempts(run, pg_port, pg_password):
    bad = "not-" + pg_password
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        run(lambda: pg.init(f"postgresql://vorka:{bad}@127.0.0.1:{pg_port}/vorka"))
    elapsed = time.monotonic() - started
    assert elapsed >= 0.7  # pauses of 100, 200 and 400 ms
    text = chain_texts(info.value)
    assert text.startswith("Connection failed: Connection error: ") and "password authentication failed" in text
    assert bad not in text and "vorka" in text  # the user stays


def test_closed_port_and_tls_required(run, pg_port):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(RuntimeError, match="Connection failed: Connection error: .*refused"):
        run(lambda: pg.init(f"postgresql://vorka:pw@127.0.0.1:{port}/vorka"))
    with pytest.raises(RuntimeError, match="Connection failed: Connection error: .*SSL"):
        run(lambda: pg.init(f"postgresql://vorka:pw@127.0.0.1:{pg_port}/vorka?sslmode=require"))


class Listener:
    """A loopback listener that either never answers or closes each connection at once."""

    def __init__(self, close_at_once):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.close_at_once = close_at_once
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            if self.close_at_once:
                c.close()
            else:
                self.accepted.append(c)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


def test_silent_listener_times_out_each_attempt(run):
    lst = Listener(close_at_once=False)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^Connection failed: Timeout: Connection pool timed out$"):
            run(lambda: pg.init(f"postgresql://vorka:pw@127.0.0.1:{lst.port}/vorka", pg.PoolConfig(connect_timeout=1)))
        elapsed = time.monotonic() - started
        # Four attempts of 1 s and pauses of 0.7 s; the upper bound only catches attempts without
        # end (load stretches a run, so no tighter one).
        assert 4.5 <= elapsed < 60
    finally:
        lst.close()


def test_listener_closing_at_once(run):
    lst = Listener(close_at_once=True)
    try:
        with pytest.raises(RuntimeError, match="Connection failed: Connection error: "):
            run(lambda: pg.init(f"postgresql://vorka:pw@127.0.0.1:{lst.port}/vorka", pg.PoolConfig(connect_timeout=2)))
    finally:
        lst.close()


def test_failed_second_init_keeps_first_pool(run, dsn, pg_port):
    async def body():
        await pg.init(dsn)
        with pytest.raises(RuntimeError):
            await pg.init(f"postgresql://vorka:wrong@127.0.0.1:{pg_port}/vorka", pg.PoolConfig(connect_timeout=1))
        assert pg.is_connected()
        assert await pg.query_one("SELECT 1 AS one") == {"one": 1}

    run(body())


def test_huge_connect_timeout_means_no_limit(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(connect_timeout=2 ** 64 - 1, max_lifetime=2 ** 63, idle_timeout=None))
        assert await pg.query_one("SELECT 2 AS two") == {"two": 2}

    run(body())


# ---- the pool's rules ----

def app_name_dsn(dsn, name):
    return dsn + "%20-c%20application_name%3D" + name


def test_pool_bounds(run, dsn, conn, schema):
    name = f"bounds_{schema}"

    async def body():
        await pg.init(app_name_dsn(dsn, name), pg.PoolConfig(min_connections=2, max_connections=3))
        count = "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = $1"
        assert (await pg.query_one(count, [name]))["n"] == 2  # the minimum is opened at init
        await asyncio.gather(*(pg.execute("SELECT pg_sleep(0.2)") for _ in range(8)))
        assert (await pg.query_one(count, [name]))["n"] == 3  # never above the maximum

    run(body())


def test_acquire_times_out_when_pool_is_exhausted(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1, connect_timeout=1))
        tx = await pg.begin_transaction()
        with pytest.raises(RuntimeError, match="^Query failed: pool timed out while waiting for an open connection$"):
            await pg.query("SELECT 1")
        with pytest.raises(RuntimeError, match="^Failed to list tables: Timeout: Connection pool timed out$"):
            await pg.list_tables()
        await tx.rollback()
        assert await pg.query("SELECT 1 AS x") == [{"x": 1}]

    run(body())


def test_a_place_offered_at_the_deadline_goes_to_the_next_waiter(native, base_dsn):
    """Two calls wait for the one connection of a full pool; it is closed, and its freed place is
    offered to the first while that waiter's thread is held up past its deadline (the test
    module's ordering). The first times out, and the place goes on to the second, which used to
    wait out its own time, 300 ms later, for nothing."""
    first, second = native.pool_offered_at_deadline(base_dsn, 1.0)
    assert first == "pool timed out while waiting for an open connection"
    assert second == "ok"


def test_statement_cache_evicts_with_deallocate(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1, statement_cache_capacity=2))
        for i in range(5):
            await pg.query(f"SELECT {i} AS v")
        rows = await pg.query("SELECT statement FROM pg_prepared_statements ORDER BY prepare_time")
        # the capacity holds: the newest two, or these plus the one reading the view
        assert len(rows) <= 2
        assert "SELECT statement FROM pg_prepared_statements" in rows[-1]["statement"]

    run(body())


def test_reprepare_after_alter_table(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        await pg.execute("CREATE TABLE alter_me (a int4)")
        await pg.execute("INSERT INTO alter_me VALUES (1)")
        assert await pg.query("SELECT * FROM alter_me") == [{"a": 1}]
        await pg.execute("ALTER TABLE alter_me ADD COLUMN b text DEFAULT 'x'")
        assert await pg.query("SELECT * FROM alter_me") == [{"a": 1, "b": "x"}]  # 0A000, prepared again
        await pg.execute("DEALLOCATE ALL")
        assert await pg.query("SELECT * FROM alter_me") == [{"a": 1, "b": "x"}]  # 26000, prepared again
        with pytest.raises(RuntimeError, match="division by zero"):
            await pg.query("SELECT a / 0 FROM alter_me")

    run(body())


def test_user_begin_does_not_reach_next_borrower(run, dsn, admin, schema):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        await pg.execute("CREATE TABLE leak (a int4)")
        await pg.execute("BEGIN")
        await pg.execute("INSERT INTO leak VALUES (1)")  # another borrower: the BEGIN was rolled back
        assert admin.query(f'SELECT count(*) AS n FROM "{schema}".leak') == [{"n": 1}]  # committed

    run(body())


async def cancel_by_hand(awaitable):
    task = asyncio.ensure_future(awaitable)
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def time_out(awaitable):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(awaitable, 0.3)


@pytest.mark.parametrize("stop", [cancel_by_hand, time_out])
@pytest.mark.parametrize("call", [
    lambda: pg.query("SELECT pg_sleep(10)"),
    lambda: pg.execute("SELECT pg_sleep(10)"),
    lambda: pg.query_one("SELECT pg_sleep(10)"),
])
def test_cancelled_statement_then_next_query(run, dsn, admin, schema, stop, call):
    name = f"cancelled_{schema}"

    async def body():
        await pg.init(app_name_dsn(dsn, name), pg.PoolConfig(max_connections=1))
        await stop(call())
        started = time.monotonic()
        assert await pg.query_one("SELECT 7 AS seven") == {"seven": 7}
        # Cancelled on the server, not waited out: that would take the sleep's 9.7 s left, a
        # margin no load reaches.
        assert time.monotonic() - started < 5.0
        # the same backend, no longer sleeping
        return admin.query(f"SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = '{name}'"
                           " AND query LIKE '%pg_sleep(10)%' AND state = 'active'")

    assert run(body()) == [{"n": 0}]


# Runs in a child process (a crash must fail the test, not end the run). Statements cancelled
# a moment after they start, each followed by an autocommit write nobody cancels: a cancel that
# lands after its statement ended must neither touch freed memory nor stop the statement that
# runs next on that connection.
LATE_CANCEL_SCRIPT = r"""
import asyncio, json, random, sys, vorka
pg = vorka._pg

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

dsn, path, shape = sys.argv[1:4]
random.seed(51)


async def write(i, failures):
    # It runs for 2 ms: a cancel that lands late finds it running.
    try:
        await pg.execute("INSERT INTO late_cancel SELECT $1::int4 FROM pg_sleep(0.002)", [i])
    except RuntimeError as e:
        failures.append(str(e))


async def cancelled_then_write(i, failures):
    task = asyncio.ensure_future(pg.query_one("SELECT $1::int4 AS x", [i]))
    await asyncio.sleep(random.choice([0, 0.001, 0.002]))
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await write(i, failures)


async def timed_out_then_write(i, failures):
    # A statement of up to 3 ms, given up to 4 ms: some time out on the wire, some just after.
    try:
        await asyncio.wait_for(pg.query_one("SELECT pg_sleep($1::float8)", [random.uniform(0, 0.003)]),
                               random.uniform(0, 0.004))
    except TimeoutError:
        pass
    except RuntimeError as e:  # a timed-out call is cancelled, never failed
        failures.append(str(e))
    await write(i, failures)


async def main():
    await pg.init(dsn, pg.PoolConfig(max_connections=1 if shape == "one-by-one" else 4))
    await pg.execute("DROP TABLE IF EXISTS late_cancel")
    await pg.execute("CREATE TABLE late_cancel (i int4)")
    failures = []
    if shape == "one-by-one":
        for i in range(300):
            await cancelled_then_write(i, failures)
        writes = 300
    else:  # 64 tasks at once on four connections
        async def task(k):
            for j in range(5):
                await timed_out_then_write(k * 5 + j, failures)

        await asyncio.gather(*(task(k) for k in range(64)))
        writes = 320
    rows = (await pg.query_one("SELECT count(*) AS n FROM late_cancel"))["n"]
    await pg.execute("DROP TABLE late_cancel")
    await pg.close()
    print(json.dumps({"writes": writes, "rows": rows, "failed": len(failures), "failures": failures[:3]}))

asyncio.run(main(), loop_factory=NoWatchLoop if path == "io-threads" else asyncio.new_event_loop)
"""


@pytest.mark.parametrize("shape", ["one-by-one", "under-load"])
def test_a_late_cancel_touches_nothing_after_its_statement(dsn, path, shape):
    import json
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", LATE_CANCEL_SCRIPT, dsn, path, shape], capture_output=True,
                         text=True, timeout=120, env=os.environ)
    assert out.returncode == 0, out.stderr[-2000:]
    result = json.loads(out.stdout)
    assert (result["failed"], result["failures"]) == (0, [])
    assert result["rows"] == result["writes"]  # no write was rolled back


def test_a_connection_dropped_mid_statement_fails_it_and_is_replaced(run, dsn, admin, schema, running):
    name = f"dropped_{schema}"

    async def body():
        await pg.init(app_name_dsn(dsn, name), pg.PoolConfig(max_connections=1))
        task = asyncio.ensure_future(pg.query(f"SELECT pg_sleep(10) /* {name} */"))
        await running(name)
        admin.query(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{name}'")
        with pytest.raises(RuntimeError, match="^Query failed: (error communicating with database|error returned from"
                                               " database: terminating connection)"):
            await asyncio.wait_for(task, 5)
        assert await pg.query_one("SELECT 1 AS ok") == {"ok": 1}

    run(body())


def test_calls_from_other_threads(run, dsn):
    def without_loop():
        with pytest.raises(RuntimeError, match="no running event loop"):
            pg.query_one("SELECT 1 AS x")

    def own_loop(k, out):
        async def calls():
            return [await pg.query_one("SELECT $1::int4 AS x", [k * 100 + i]) for i in range(50)]

        out[k] = asyncio.run(calls())

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=3))
        await asyncio.to_thread(without_loop)
        out = {}
        threads = [threading.Thread(target=own_loop, args=(k, out)) for k in range(4)]
        for t in threads:
            t.start()
        mine = [await pg.query_one("SELECT $1::int4 AS x", [-i]) for i in range(50)]
        await asyncio.to_thread(lambda: [t.join(30) for t in threads])
        assert mine == [{"x": -i} for i in range(50)]
        assert out == {k: [{"x": k * 100 + i} for i in range(50)] for k in range(4)}

    run(body())


def test_close_lets_statements_finish_and_closes_open_transaction(run, dsn, schema, running):
    async def body():
        await pg.init(dsn)
        tx = await pg.begin_transaction()
        await tx.execute("CREATE TABLE closed_tx (a int4)")
        marker = f"closing_{schema}"
        call = asyncio.ensure_future(pg.query(f"SELECT pg_sleep(0.3) AS s /* {marker} */"))
        await running(marker, call)
        await asyncio.wait_for(pg.close(), 5)  # does not wait for the transaction
        assert await call == [{"s": ""}]
        with pytest.raises(RuntimeError, match="Execute failed: error communicating with database"):
            await tx.execute("SELECT 1")

    run(body())


def test_ping_and_init_through_the_alias(run, dsn):
    async def body():
        await vorka.mosku.init(dsn)
        assert await pg.ping() is None

    run(body())


@pytest.mark.parametrize("config, same_backend", [
    (dict(max_connections=1), True),
    (dict(max_connections=1, idle_timeout=0), False),
    (dict(max_connections=1, max_lifetime=0), False),
])
def test_idle_time_and_lifetime_retire_connections(run, dsn, config, same_backend):
    async def body():
        await pg.init(dsn, pg.PoolConfig(**config))
        first = await pg.query_one("SELECT pg_backend_pid() AS pid")
        await asyncio.sleep(0.05)  # back in the idle list, where idle time counts
        second = await pg.query_one("SELECT pg_backend_pid() AS pid")
        return first == second

    assert run(body()) is same_backend


def test_connections_the_server_ended_are_dropped_on_acquire(run, dsn, admin, schema):
    name = f"ended_{schema}"

    async def body():
        await pg.init(app_name_dsn(dsn, name), pg.PoolConfig(min_connections=2, max_connections=2))
        before = await pg.query_one("SELECT pg_backend_pid() AS pid")
        ended = admin.query(f"SELECT pid FROM pg_stat_activity WHERE application_name = '{name}'")
        admin.query(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{name}'")
        # A backend leaves the list after it sent its connection the news (the FATAL report)
        # that the pool's check of an idle connection reads.
        pids = ", ".join(str(r["pid"]) for r in ended)
        deadline = time.monotonic() + 10
        while admin.query(f"SELECT count(*) AS n FROM pg_stat_activity WHERE pid IN ({pids})")[0]["n"]:
            assert time.monotonic() < deadline, "the ended backends stayed"
            await asyncio.sleep(0.01)
        after = await pg.query_one("SELECT pg_backend_pid() AS pid")
        assert after != before
        assert await pg.ping() is None

    run(body())


@pytest.mark.no_sanitizer(reason="ThreadSanitizer cannot start threads in a forked child of a threaded process", sanitizers=("tsan",))
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_starts_without_the_pool(run, dsn):
    import os

    async def child():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        ok = await pg.query_one("SELECT 2 AS x") == {"x": 2}
        tx = await pg.begin_transaction()
        ok = ok and await tx.execute("SELECT 1") == 1
        await tx.rollback()
        await pg.close()
        return ok

    async def body():
        await pg.init(dsn)
        await pg.query_one("SELECT 1 AS x")
        kind = type(asyncio.get_running_loop())
        pid = os.fork()
        if pid == 0:
            # its own pool works, on either path
            try:
                fresh = not pg.is_connected()
                os._exit(0 if fresh and asyncio.run(child(), loop_factory=kind) else 1)
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert pg.is_connected() and await pg.query_one("SELECT 1 AS x") == {"x": 1}

    run(body())


# ---- sessions whose defaults differ from what text is read with ----

# A database default and a URI's options lose to the client's own setting: backslashes in
# literals and arguments are read as the client writes them, and nothing changes under the decoders.
def test_standard_conforming_strings_off_by_default_still_works(run, strings_off_dsn):
    sql = "SELECT $1::text AS arg, 'a\\b' AS literal, current_setting('standard_conforming_strings') AS scs"

    async def body():
        await pg.init(strings_off_dsn, pg.PoolConfig(max_connections=1))
        pid = (await pg.query_one("SELECT pg_backend_pid() AS p"))["p"]
        got = [await pg.query(sql, ["a\\b"]), await pg.query(sql, ["a\\b"]), await pg.query_one(sql, ["a\\b"])]
        return got, pid, (await pg.query_one("SELECT pg_backend_pid() AS p"))["p"]

    got, pid, after = run(body())
    row = {"arg": "a\\b", "literal": "a\\b", "scs": "on"}
    assert got == [[row], [row], row] and after == pid


# A child under an address-space limit that leaves no room for another thread's stack, started
# after the runtime's own threads: a numeric host is connected to without the resolver (whose
# thread cannot start), and a host name fails at once, each within connect_timeout.
NO_THREAD_ROOM_SCRIPT = r"""
import asyncio, resource, sys, time, vorka
pg = vorka._pg

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024

async def main():
    try:
        await pg.init("")  # starts the runtime's threads
    except RuntimeError:
        pass
    limit = vm_size() + (6 << 20)  # less than a thread's 8 MiB stack
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for uri in sys.argv[1:]:
        started = time.monotonic()
        try:
            await pg.init(uri, pg.PoolConfig(max_connections=1, connect_timeout=2))
            print("answered", (await pg.query_one("SELECT 41 + 1 AS v"))["v"], flush=True)
            await pg.close()
        except RuntimeError as e:
            print("failed", e, flush=True)
        print("within", time.monotonic() - started < 8 + 1, flush=True)

asyncio.run(main())
"""


@pytest.mark.no_sanitizer(reason="an address-space limit is meaningless beside a sanitizer's shadow memory")
def test_init_ends_where_no_thread_can_start(base_dsn):
    import os
    import subprocess
    import sys

    by_name = base_dsn.replace("@127.0.0.1:", "@localhost:")
    try:
        out = subprocess.run([sys.executable, "-c", NO_THREAD_ROOM_SCRIPT, base_dsn, by_name], capture_output=True,
                             text=True, timeout=30, env=os.environ)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"init never returned; it printed {e.stdout!r}")
    lines = out.stdout.splitlines()
    assert out.returncode == 0 and len(lines) == 4, (out.stdout, out.stderr[-2000:])
    assert lines[:2] == ["answered 42", "within True"]
    assert lines[2] == ('failed Connection failed: Connection error: could not translate host name "localhost" to'
                        " address: its resolver could not start: Resource temporarily unavailable")
    assert lines[3] == "within True"
