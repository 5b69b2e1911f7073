"""query / execute / query_one: parameters, rows, driver errors, and decoding checked against asyncpg."""
import asyncio
import datetime
import decimal
import enum
import importlib.util
import pathlib
import pickle
import re
import time
import uuid

import pytest

import vorka

pg = vorka._pg

HERE = pathlib.Path(__file__).resolve().parent


def load_builder_cases():
    spec = importlib.util.spec_from_file_location("pg_builder_cases", HERE / "test_builder.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.CASES


BUILDER_CASES = load_builder_cases()


class Mood(enum.Enum):
    HAPPY = 1

FIXTURE_DDL = [
    "CREATE TABLE users (id int4 PRIMARY KEY, name text NOT NULL, email varchar(80),"
    " age int2, score float8, active bool, tags text[], nums int4[], meta jsonb, created timestamptz)",
    "CREATE TABLE orders (id int8 PRIMARY KEY, user_id int4, amount numeric(12,2), status text)",
    "INSERT INTO users VALUES"
    " (1, 'ann', 'ann@x.org', 31, 9.5, true, '{a,b}', '{1,2,3}', '{\"role\": \"admin\", \"lvl\": 3}', '2024-01-02 03:04:05+00'),"
    " (2, 'bob', NULL, 25, 7.25, false, '{b}', '{4}', '{\"role\": \"user\"}', '2024-02-03 04:05:06+00'),"
    " (3, 'cy', 'cy@x.org', NULL, NULL, true, '{}', NULL, NULL, NULL),"
    " (4, 'dee', 'dee@x.org', 40, 3.0, NULL, '{a,c}', '{2,5}', '{\"role\": \"user\", \"lvl\": 1}', '2023-12-31 23:00:00+00')",
    "INSERT INTO orders VALUES (10, 1, 12.50, 'paid'), (11, 1, 7.25, 'open'), (12, 2, 100.00, 'paid'),"
    " (13, 4, 3.10, 'paid'), (14, NULL, 1.00, 'void')",
]


@pytest.fixture(scope="module")
def fixture_tables(admin, schema):
    for ddl in FIXTURE_DDL:
        admin.query(ddl.replace("CREATE TABLE ", f'CREATE TABLE "{schema}".').replace("INSERT INTO ", f'INSERT INTO "{schema}".'))
    admin.query(f'GRANT ALL ON ALL TABLES IN SCHEMA "{schema}" TO vorka')
    return schema


@pytest.mark.parametrize("builder, sql, params, rows", BUILDER_CASES, ids=range(len(BUILDER_CASES)))
def test_builder_output_runs_through_query(run, dsn, fixture_tables, builder, sql, params, rows):
    if '"public"' in sql:
        pytest.skip("the fixture tables live in the test module's schema")

    async def body():
        await pg.init(dsn)
        built_sql, built_params = builder.build()
        return await pg.query(built_sql, built_params)

    got = run(body())
    if rows is None:
        return
    if "ORDER BY" in sql:
        assert got == rows
    else:
        assert sorted(got, key=repr) == sorted(rows, key=repr)


def test_rows_counts_and_first_row(run, dsn):
    async def body():
        await pg.init(dsn)
        await pg.execute("CREATE TABLE counts (a int4, b text)")
        assert await pg.execute("INSERT INTO counts VALUES (1, 'x'), (2, 'y'), (3, 'z')") == 3
        assert await pg.execute("UPDATE counts SET b = 'w' WHERE a > 10") == 0
        assert await pg.execute("SELECT * FROM counts") == 3
        assert await pg.query("SELECT * FROM counts WHERE a > 5") == []
        assert await pg.query_one("SELECT * FROM counts WHERE a > 5") is None
        assert await pg.query_one("SELECT a FROM counts ORDER BY a DESC") == {"a": 3}
        assert await pg.query_one("SELECT 1 AS a, 2 AS a") == {"a": 2}
        rows = await pg.query("SELECT a, b FROM counts WHERE a = ANY($1) ORDER BY a", [[1, 300]])
        assert rows == [{"a": 1, "b": "x"}]
        assert list((await pg.query_one("SELECT 1 AS z, 2 AS y, 3 AS x")).keys()) == ["z", "y", "x"]

    run(body())


@pytest.mark.parametrize("params, sql, expected", [
    ((1, "x"), "SELECT $1::int8 AS a, $2::text AS b", {"a": 1, "b": "x"}),
    ([], "SELECT 5 AS a", {"a": 5}),
    (range(2), "SELECT $1::int8 + $2::int8 AS a", {"a": 1}),
    ([{"red"}], "SELECT $1::text[] AS a", {"a": ["red"]}),
    ([frozenset([7])], "SELECT $1::int4[] AS a", {"a": [7]}),
    ([(1, 2)], "SELECT $1::int8[] AS a", {"a": [1, 2]}),
    ([Mood.HAPPY], "SELECT $1::text AS a", {"a": "HAPPY"}),
    ([datetime.timedelta(days=-1, seconds=5, microseconds=7)],
     "SELECT $1::interval = interval '-1 days 00:00:05.000007' AS a", {"a": True}),
    ([[1, 2, 3]], "SELECT $1::int4[] AS a", {"a": [1, 2, 3]}),
    ([b"\x01\x02"], "SELECT $1::bytea AS a", {"a": b"\x01\x02"}),
    ([None], "SELECT $1::text IS NULL AS a", {"a": True}),
    ([0.1], "SELECT $1::float4 AS a", {"a": 0.10000000149011612}),
    ([decimal.Decimal("1.25")], "SELECT $1::numeric AS a", {"a": decimal.Decimal("1.25")}),
    ([datetime.datetime(2024, 1, 2, 3, 4, 5)], "SELECT $1::timestamp AS a", {"a": datetime.datetime(2024, 1, 2, 3, 4, 5)}),
    ([uuid.UUID(int=5)], "SELECT $1::uuid AS a", {"a": uuid.UUID(int=5)}),
    ([uuid.UUID(int=5)], "SELECT $1::text AS a", {"a": str(uuid.UUID(int=5))}),
])
def test_parameters_end_to_end(run, dsn, params, sql, expected):
    async def body():
        await pg.init(dsn)
        return await pg.query_one(sql, params)

    assert run(body()) == expected


@pytest.mark.parametrize("params, error, text", [
    (None, TypeError, "argument 'params'.*NoneType.*Sequence"),
    ("ab", TypeError, "params"),
    ({"a": 1}, TypeError, "params"),
    # A byte string is no list of parameters (each byte would be one).
    (b"ab", TypeError, "^argument 'params': Can't extract `bytes` to `Vec`$"),
    (bytearray(b"ab"), TypeError, "Can't extract `bytearray` to `Vec`"),
    (memoryview(b"ab"), TypeError, "Can't extract `memoryview` to `Vec`"),
    ([1, {"a": 1}], TypeError, r"^parameter \$2: cannot bind a value of type 'dict'$"),
    ([object()], TypeError, r"^parameter \$1: cannot bind a value of type 'object'$"),
    (["a\udcffb"], UnicodeEncodeError, "surrogates not allowed"),
    ((x for x in [1]), TypeError, "params"),
])
def test_parameter_errors_raise_at_the_call(params, error, text):
    for fn in (pg.query, pg.execute, pg.query_one):
        with pytest.raises(error, match=text):
            fn("SELECT $1", params)
    with pytest.raises(TypeError, match="sql"):
        pg.query(5)


@pytest.mark.parametrize("fn, sql, params, text", [
    ("execute", "SELECT 1; SELECT 2", [], "^Execute failed: error returned from database: cannot insert multiple commands"),
    ("query", "SELECT $1::int4, $2::int4", [1], "^Query failed: error returned from database: bind message supplies 1 parameters"),
    ("query", "SELECT * FROM no_such_table", [], '^Query failed: error returned from database: relation "no_such_table" does not exist$'),
    ("query_one", "SELECT 1/0", [], "^Query failed: error returned from database: division by zero$"),
    ("query", "SELECT 1", list(range(65536)), "^Query failed: encountered unexpected or invalid data: "),
    ("execute", "SELECT 1", list(range(65536)), "^Execute failed: encountered unexpected or invalid data: "),
    ("query", "SELECT $1::text", ["a\0b"], "^Query failed: error returned from database: invalid byte sequence"),
    ("query", "SELECT $1", [enum.Enum("Nul", [("a\0", 1)])["a\0"]],
     "^Query failed: error occurred while encoding a value: "),
])
def test_driver_errors(run, dsn, fn, sql, params, text):
    async def body():
        await pg.init(dsn)
        with pytest.raises(RuntimeError, match=text):
            await getattr(pg, fn)(sql, params)
        assert await pg.query_one("SELECT 1 AS ok") == {"ok": 1}  # the pool stays usable

    run(body())


def test_copy_statements_end_cleanly(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        await pg.execute("CREATE TABLE copied (a int4)")
        with pytest.raises(RuntimeError, match="COPY FROM STDIN is not supported"):
            await pg.execute("COPY copied FROM STDIN")
        await pg.execute("INSERT INTO copied SELECT generate_series(1, 3)")
        assert await pg.execute("COPY copied TO STDOUT") == 3
        tx = await pg.begin_transaction()
        with pytest.raises(RuntimeError, match="COPY FROM STDIN is not supported"):
            await tx.execute("COPY copied FROM STDIN")
        await tx.rollback()
        assert await pg.query_one("SELECT count(*) AS n FROM copied") == {"n": 3}

    run(body())


# Rows become dicts as they arrive on the loop's path: a row that cannot be decoded, after others
# were, still fails the call with its own text, a server error after it still wins, and the
# connection is clean for the next statement.
@pytest.mark.parametrize("sql, text", [
    ("SELECT 'infinity'::date AS d", r"^Query error: Failed to extract DATE from column 'd'"),
    ("SELECT CASE WHEN g = 3 THEN 'infinity'::date ELSE date '2024-01-01' END AS d FROM generate_series(1, 5000) g",
     r"^Query error: Failed to extract DATE from column 'd'"),
    ("SELECT CASE WHEN g = 1 THEN 'infinity'::date END AS d, 1 / (4000 - g) AS q FROM generate_series(1, 5000) g",
     r"^Query failed: error returned from database: division by zero$"),
    # long results, whose rest the io threads read while the loop makes the dicts
    ("SELECT CASE WHEN g = 90000 THEN 'infinity'::date ELSE date '2024-01-01' END AS d, repeat('p', 20) AS pad"
     " FROM generate_series(1, 100000) g", r"^Query error: Failed to extract DATE from column 'd'"),
    ("SELECT repeat('p', 20) AS pad, 1 / (99000 - g) AS q FROM generate_series(1, 100000) g",
     r"^Query failed: error returned from database: division by zero$"),
])
def test_undecodable_column_fails_without_prefix(run, dsn, sql, text):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        with pytest.raises(RuntimeError, match=text):
            await pg.query(sql)
        assert await pg.query("SELECT 1 AS ok") == [{"ok": 1}]

    run(body())


# Long and short values, NULL and empty ones, a row larger than the blocks the io threads keep
# rows in: every row comes back whole and in order, from the pool and from a transaction.
def test_query_returns_every_row_whole(run, dsn):
    sql = ("SELECT g, CASE WHEN g % 7 = 0 THEN NULL WHEN g = 900 THEN repeat('w', 3000000)"
           " ELSE repeat(chr(97 + g % 26), g % 300 * 37) END AS t, '' AS e, NULL::int4 AS n"
           " FROM generate_series(1, 2000) g")

    def text(g):
        if g % 7 == 0:
            return None
        return "w" * 3000000 if g == 900 else chr(97 + g % 26) * (g % 300 * 37)

    expected = [{"g": g, "t": text(g), "e": "", "n": None} for g in range(1, 2001)]

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        tx = await pg.begin_transaction()
        in_tx = await tx.query(sql)
        await tx.rollback()
        return await pg.query(sql), in_tx

    rows, in_tx = run(body())
    assert rows == expected
    assert in_tx == expected


def test_65535_parameters_are_accepted(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        first = await pg.query_one("SELECT $65535::int8 AS last", list(range(65535)))
        again = await pg.query_one("SELECT $65535::int8 AS last", list(range(1, 65536)))
        return first, again

    assert run(body()) == ({"last": 65534}, {"last": 65535})


# ---- decoding, with asyncpg as the oracle ----

TYPES_SQL = """
SELECT
  1::int2 AS i2, -2::int4 AS i4, 9007199254740993::int8 AS i8, 0.1::float4 AS f4, 0.1::float8 AS f8,
  'x€'::text AS t, 'ab'::varchar AS v, 'c'::char(3) AS c, 'nm'::name AS nm, '\\x00ff'::bytea AS b,
  true AS bo, '12345678-1234-5678-1234-567812345678'::uuid AS u, '2024-02-29'::date AS d,
  '12:34:56.789'::time AS tm, '2024-01-02 03:04:05.678901'::timestamp AS ts,
  '2024-01-02 03:04:05+02'::timestamptz AS tz, 123.4500::numeric AS n, 'NaN'::numeric AS nn,
  '{"a": 1, "b": [true, null]}'::jsonb AS jb, '{1,NULL,3}'::int4[] AS ai, '{"a","b c"}'::text[] AS at,
  '{{1,2},{3,4}}'::int8[] AS a2, NULL::int4[] AS an, NULL::text AS nt,
  ARRAY['12345678-1234-5678-1234-567812345678'::uuid] AS au
"""

JSON_AS_TEXT = {"jb"}


def test_decoding_matches_asyncpg(run, dsn):
    asyncpg = pytest.importorskip("asyncpg")

    async def ours():
        await pg.init(dsn)
        return await pg.query_one(TYPES_SQL)

    async def theirs():
        c = await asyncpg.connect(dsn.split("?")[0])
        try:
            await c.execute("SET TimeZone = 'UTC'")
            return dict(await c.fetchrow(TYPES_SQL))
        finally:
            await c.close()

    got = run(ours())
    want = asyncio.run(theirs())
    assert got.keys() == want.keys()
    for key in want:
        if key in JSON_AS_TEXT:
            assert got[key] == '{"a":1,"b":[true,null]}'
        elif key == "nn":
            assert got[key].is_nan() and want[key].is_nan()
        elif key == "f4":
            assert got[key] == 0.10000000149011612
        else:
            assert (key, got[key]) == (key, want[key])
            if key == "u":  # made without running UUID.__init__: it must still be a whole UUID
                u = got[key]
                assert type(u) is uuid.UUID and u == uuid.UUID(str(want[key])) and hash(u) == hash(uuid.UUID(str(u)))
                assert u.version == uuid.UUID(str(u)).version and u.is_safe is uuid.SafeUUID.unknown
                assert pickle.loads(pickle.dumps(u)) == u and repr(u) == f"UUID('{want[key]}')"
            elif want[key] is not None:
                assert type(got[key]) is type(want[key])


def test_many_rows_and_concurrency(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=4))
        rows = await pg.query("SELECT g AS n, g::text AS s FROM generate_series(1, 5000) g")
        assert len(rows) == 5000 and rows[-1] == {"n": 5000, "s": "5000"}
        got = await asyncio.gather(*(pg.query_one("SELECT $1::int8 AS x", [i]) for i in range(200)))
        assert [r["x"] for r in got] == list(range(200))

    run(body())


# query hands its rows to the loop in batches while it reads on, and stops reading while the
# loop is behind: a loop held up for a while still gets every row in order, and a call cancelled
# while its rows flow (or while the reading waits for the loop) is cancelled on the server and
# leaves its connection clean for the next statement.
MANY_ROWS = "SELECT g AS n, repeat('x', g % 50) AS s FROM generate_series(1, 300000) g"


def test_a_held_up_loop_gets_every_row(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        call = asyncio.ensure_future(pg.query(MANY_ROWS))
        await asyncio.sleep(0.02)
        time.sleep(0.5)  # the loop makes no dicts meanwhile: the reading waits for it
        return await call

    rows = run(body())
    assert len(rows) == 300000
    assert all(r["n"] == g and r["s"] == "x" * (g % 50) for g, r in enumerate(rows, 1))


@pytest.mark.parametrize("hold_up", [False, True])
def test_a_query_cancelled_while_its_rows_flow(run, dsn, hold_up):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        for _ in range(3):
            call = asyncio.ensure_future(pg.query(MANY_ROWS))
            await asyncio.sleep(0.03)
            if hold_up:
                time.sleep(0.2)
            call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await call
            assert await asyncio.wait_for(pg.query("SELECT 7 AS seven"), 5) == [{"seven": 7}]

    run(body())


# ---- query_one and execute keep at most the row they return ----

class TestQueryOneStopsAfterItsRow:
    @pytest.mark.parametrize("sql", [
        "INSERT INTO written SELECT g FROM generate_series(1, 20000) g RETURNING a",
        "WITH w AS (INSERT INTO written SELECT g FROM generate_series(1, 20000) g RETURNING a) SELECT * FROM w",
        "-- SELECT\n/* SELECT /* nested */ */ INSERT INTO written SELECT g FROM generate_series(1, 20000) g RETURNING a",
        # a reading statement whose function writes: every row's effect is kept
        "SELECT record_row(g) AS a FROM generate_series(1, 20000) g",
    ])
    def test_a_writing_statement_runs_to_its_end(self, run, dsn, sql):
        async def body():
            await pg.init(dsn, pg.PoolConfig(max_connections=1))
            await pg.execute("DROP TABLE IF EXISTS written")
            await pg.execute("CREATE TABLE written (a int4)")
            await pg.execute("CREATE OR REPLACE FUNCTION record_row(v int4) RETURNS int4"
                             " AS $$ INSERT INTO written VALUES (v) RETURNING a $$ LANGUAGE sql")
            first = await pg.query_one(sql)
            return first, await pg.query_one("SELECT count(*) AS n FROM written")

        first, count = run(body())
        assert first == {"a": 1} and count == {"n": 20000}

    def test_a_reading_statement_returns_at_its_first_row(self, run, dsn):
        # Row 2 pushes all of row 1 out of the server's send buffer at once; rows 3 and 4 take
        # 3 s each.
        slow = ("SELECT g, repeat('x', 100000) AS pad, pg_sleep(CASE WHEN g > 2 THEN 3 ELSE 0 END) AS s"
                " FROM generate_series(1, 4) g")

        async def body():
            await pg.init(dsn, pg.PoolConfig(min_connections=2, max_connections=2))
            started = time.monotonic()
            first = await pg.query_one(slow)
            took = time.monotonic() - started
            # the other connection serves at once; the first one is still reading the rest
            assert await pg.query_one("SELECT 2 AS b") == {"b": 2}
            return first["g"], took

        g, took = run(body())
        assert g == 1 and took < 3.0  # row 3 alone takes 3 s more: a margin load does not take up

    def test_transaction_execute_counts_the_rows_it_drops(self, run, dsn):
        async def body():
            await pg.init(dsn, pg.PoolConfig(max_connections=1))
            tx = await pg.begin_transaction()
            assert await tx.execute("SELECT g FROM generate_series(1, 50000) g") == 50000
            assert await tx.query("SELECT 1 AS a") == [{"a": 1}]
            await tx.commit()

        run(body())


# The peak RSS of a child's own process image: ru_maxrss would keep the parent's from before exec.
PEAK_MB = r"""
def peak_mb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024
"""


# Runs in a child process: its peak RSS is its own. 300,000 rows of 1 kB are about 300 MB held.
RSS_SCRIPT = PEAK_MB + r"""
import asyncio, sys, vorka
pg = vorka._pg
BIG = "SELECT g, repeat('x', 1000) AS pad FROM generate_series(1, 300000) g"

async def main():
    await pg.init(sys.argv[1], pg.PoolConfig(max_connections=1))
    await pg.query_one("SELECT 1")
    before = peak_mb()
    assert await pg.execute(BIG) == 300000
    assert (await pg.query_one(BIG))["g"] == 1
    tx = await pg.begin_transaction()
    assert await tx.execute(BIG) == 300000
    await tx.rollback()
    print(int(peak_mb() - before))
    await pg.close()

asyncio.run(main())
"""


@pytest.mark.no_sanitizer(reason="resident sizes mean nothing under a sanitizer")
def test_execute_and_query_one_do_not_hold_the_result(dsn):
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", RSS_SCRIPT, dsn], capture_output=True, text=True, timeout=120,
                         env=os.environ)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 60, f"peak RSS grew by {out.stdout.strip()} MB"


# A child process of its own, so that its peak RSS is this query's: libpq's copy of the result
# never exists beside the rows, on either path (the io threads keep only the rows' bytes until
# the loop's thread makes the dicts, freeing them as it goes).
QUERY_RSS_SCRIPT = PEAK_MB + r"""
import asyncio, gc, resource, sys, vorka
pg = vorka._pg

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


async def main():
    await pg.init(sys.argv[1], pg.PoolConfig(max_connections=1))
    await pg.query_one("SELECT 1 AS x")
    gc.collect()
    base = rss_mb()
    # long texts: libpq's copy of a row is about as large as its dict, so a result held twice
    # shows as a peak of about twice what stays
    rows = await pg.query("SELECT g, repeat('y', 2000) AS pad FROM generate_series(1, 100000) g")
    held = rss_mb() - base
    peak = peak_mb() - base
    print(len(rows), held, peak)
    await pg.close()

asyncio.run(main(), loop_factory=NoWatchLoop if sys.argv[2] == "io-threads" else asyncio.new_event_loop)
"""


@pytest.mark.no_sanitizer(reason="resident sizes mean nothing under a sanitizer")
def test_query_peak_memory_is_about_its_rows(dsn, path):
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", QUERY_RSS_SCRIPT, dsn, path], capture_output=True, text=True, timeout=120,
                         env=os.environ)
    assert out.returncode == 0, out.stderr
    n, held, peak = out.stdout.split()
    assert int(n) == 100000
    assert float(peak) <= 1.2 * float(held), f"peak {peak} MB over {held} MB held"


# A child under an address-space limit: the rows of a result larger than it may hold run out of
# memory on the loop's thread while the reading goes on (on the io threads past the first 128 KiB
# on either path). The call ends in MemoryError, the process lives on, and the pool serves the
# next call; twice, since a batch given back in the failure's wake did not always end the process.
MEMORY_LIMIT_SCRIPT = r"""
import asyncio, resource, sys, vorka
pg = vorka._pg

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

async def main():
    await pg.init(sys.argv[1], pg.PoolConfig(max_connections=1))
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    for _ in range(2):
        try:
            await pg.query("SELECT g, repeat('x', 100) AS s FROM generate_series(1, 4000000) g")
            print("no MemoryError")
        except MemoryError as e:
            print("MemoryError", repr(str(e)))
        print((await pg.query_one("SELECT 41 + 1 AS v"))["v"])
    await pg.close()

asyncio.run(main(), loop_factory=NoWatchLoop if sys.argv[2] == "io-threads" else asyncio.new_event_loop)
"""


@pytest.mark.no_sanitizer(reason="an address-space limit is meaningless beside a sanitizer's shadow memory")
def test_a_result_past_the_memory_limit_fails_with_memory_error(dsn, path):
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", MEMORY_LIMIT_SCRIPT, dsn, path], capture_output=True, text=True,
                         timeout=120, env=os.environ)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[1::2] == ["42", "42"], out.stdout
    # what ran out, as every MemoryError of the library says it
    for line in lines[::2]:
        assert re.fullmatch(r"MemoryError 'out of memory: [0-9.]+ [MG]iB left under the address-space limit \(RLIMIT_AS\)'",
                            line), out.stdout


def test_a_protocol_violation_is_reported_as_such(run):
    from fake_pg import FakePostgres

    server = FakePostgres()

    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        assert await pg.query_one("SELECT 1 AS a") == {"a": 1}
        for fn in (pg.query, pg.query_one):
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(fn("SELECT broken"), 10)
            assert str(e.value) == 'Query failed: encountered unexpected or invalid data: unexpected field count in "D" message'

    try:
        run(body())
    finally:
        server.stop()


# Rows a server sends after a statement's ReadyForQuery belong to no statement: the next call
# that reads them before its own reply began (the CloseComplete of the portal closed first) fails,
# whether libpq or the connection itself reads the reply, and its connection goes. In a transaction they wait in the socket while it sits idle;
# on the pool they come just after the next call went out (the pool's check of an idle
# connection would have found them before).
@pytest.mark.parametrize("call, within", [("query", "pool"), ("query_one", "pool"), ("execute", "pool"),
                                          ("query", "transaction"), ("execute", "transaction")])
def test_rows_sent_after_a_reply_fail_the_next_call(run, call, within):
    from fake_pg import FakePostgres

    server = FakePostgres()

    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        later = None
        if within == "transaction":
            tx = await pg.begin_transaction()
            fn = getattr(tx, call)
        else:
            fn = getattr(pg, call)
        first = await asyncio.wait_for(fn("SELECT stale"), 10)
        if within == "transaction":
            assert await asyncio.to_thread(server.send_late)  # the rows have come
        try:
            await asyncio.wait_for(fn("SELECT stale"), 10)
            pytest.fail("the call took rows sent before its own")
        except RuntimeError as e:  # not kept: its traceback would keep tx, and tx its connection
            failed = str(e)
        if within == "transaction":
            try:
                await tx.query("SELECT 1 AS a")
                pytest.fail("the transaction's connection was kept")
            except RuntimeError as e:
                later = str(e)
            del tx, fn
        return first, failed, later, await asyncio.wait_for(pg.query("SELECT 1 AS a"), 10)

    try:
        first, failed, later, after = run(body())
    finally:
        server.stop()
    assert first == {"query": [{"a": 1}], "query_one": {"a": 1}, "execute": 1}[call]
    prefix = "Execute failed: " if call == "execute" else "Query failed: "
    assert failed == prefix + 'encountered unexpected or invalid data: server sent a "D" message before the statement\'s reply began'
    assert later is None or later.startswith("Query failed: error communicating with database: ")
    assert after == [{"a": 1}]


def test_an_error_report_without_fields_says_so(run):
    # query reads the reply itself, query_one and execute through libpq: no text ends at its colon.
    from fake_pg import FakePostgres

    server = FakePostgres()

    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        errors = []
        for fn in (pg.query, pg.query_one, pg.execute):
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(fn(f"SELECT fieldless -- {fn.__name__}"), 10)
            errors.append(str(e.value))
            assert await asyncio.wait_for(pg.query("SELECT 1 AS a"), 10) == [{"a": 1}]
        return errors

    try:
        errors = run(body())
    finally:
        server.stop()
    assert errors == [
        "Query failed: encountered unexpected or invalid data: the server's error report had no fields",
        "Query failed: encountered unexpected or invalid data: no error message available",
        "Execute failed: encountered unexpected or invalid data: no error message available",
    ]


# ---- query's rows read by the connection itself ----

@pytest.mark.parametrize("fail_at", [1000, 200_000], ids=["early", "past-the-move"])
@pytest.mark.parametrize("expression, message", [
    ("1 / (x - {n})", "division by zero"),
    ("(CASE WHEN x = {n} THEN 'no' ELSE '1' END)::int4", 'invalid input syntax for type integer: "no"'),
])
def test_an_error_mid_result_reads_as_on_libpq(run, dsn, fail_at, expression, message):
    # A point column makes the statement take text results, which libpq reads: the same error
    # must come either way, and the connection serves the next statement.
    sql = f"SELECT {expression.format(n=fail_at)} AS v, repeat('y', 20) AS pad{{}} FROM generate_series(1, 300000) x"

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        pid = (await pg.query_one("SELECT pg_backend_pid() AS p"))["p"]
        errors = []
        for call in (pg.query(sql.format("")), pg.query(sql.format(", point(1, 2) AS p"))):
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(call, 20)
            errors.append(str(e.value))
        with pytest.raises(RuntimeError) as e:
            await pg.execute(sql.format(""))
        assert await pg.query("SELECT pg_backend_pid() AS p") == [{"p": pid}]
        return errors, str(e.value)

    (ours, libpq), executed = run(body())
    assert ours == libpq == "Query failed: error returned from database: " + message
    assert executed == "Execute failed: error returned from database: " + message


@pytest.mark.parametrize("setup, sql, answer, same_backend", [
    ("", "SELECT set_config('TimeZone', 'America/Lima', false) AS v", "America/Lima", True),
    ("LISTEN vorka_rows", "SELECT pg_notify('vorka_rows', 'x')::text AS v", "", True),
])
def test_a_session_change_in_a_reply_keeps_the_session_right(run, dsn, setup, sql, answer, same_backend):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        if setup:
            await pg.execute(setup)
        before = await pg.query("SELECT pg_backend_pid() AS p, current_setting('TimeZone') AS tz")
        rows = await pg.query(sql)
        after = await pg.query("SELECT pg_backend_pid() AS p, current_setting('TimeZone') AS tz,"
                               " current_setting('client_encoding') AS enc")
        return before, rows, after

    before, rows, after = run(body())
    assert rows == [{"v": answer}]
    assert (after[0]["p"] == before[0]["p"]) == same_backend
    assert after[0]["enc"] == "UTF8"
    assert after[0]["tz"] == ("America/Lima" if "TimeZone" in sql else before[0]["tz"])


# Statements whose reply reports a setting the decoders do not follow, all made to give 'Ã©' (two
# characters, which LATIN1 sends as the two bytes of UTF-8's 'é'); $1 is the setting's new value.
SESSION_CHANGES = {
    "set_config": "SELECT g, chr(195) || chr(169) AS s, set_config('client_encoding', $1, false) AS c"
                  " FROM generate_series(1, 3) g",
    "function": "SELECT g, chr(195) || chr(169) AS s, vk_set_encoding($1) AS c FROM generate_series(1, 3) g",
    "trigger": "INSERT INTO vk_encoded SELECT g, chr(195) || chr(169), $1 FROM generate_series(1, 3) g"
               " RETURNING g, s, e AS c",
    "standard_conforming_strings": "SELECT g, chr(195) || chr(169) AS s,"
                                   " set_config('standard_conforming_strings', $1, false) AS c"
                                   " FROM generate_series(1, 3) g",
}
SESSION_CHANGE_SETUP = [
    "CREATE OR REPLACE FUNCTION vk_set_encoding(e text) RETURNS text LANGUAGE plpgsql"
    " AS $$ BEGIN RETURN set_config('client_encoding', e, false); END $$",
    "CREATE TABLE IF NOT EXISTS vk_encoded (g int4, s text, e text)",
    "CREATE OR REPLACE FUNCTION vk_encoded_set() RETURNS trigger LANGUAGE plpgsql"
    " AS $$ BEGIN PERFORM set_config('client_encoding', NEW.e, false); RETURN NEW; END $$",
    "CREATE OR REPLACE TRIGGER vk_encoded_set BEFORE INSERT ON vk_encoded FOR EACH ROW EXECUTE FUNCTION vk_encoded_set()",
]


async def in_transaction(sql, values, later):
    """query(sql, [value]) for each value inside one transaction, then query(later) there: the
    result of the last value's call, or the errors of that call and of `later`."""
    tx = await pg.begin_transaction()
    try:
        for value in values[:-1]:
            await tx.query(sql, [value])
        try:
            return await tx.query(sql, [values[-1]])
        except RuntimeError as e:  # not kept: its traceback would keep tx, and tx its connection
            first = str(e)
        try:
            await tx.query(later)
        except RuntimeError as e:
            return first, str(e)
        pytest.fail("the transaction's next statement ran")
    finally:
        del tx


# The reply of the call that changed the setting was sent under it already (its rows' text in
# LATIN1): the call fails, its connection goes, and the next call reads text right on a fresh one.
# "prepared": run first with the setting as it is (which keeps the session), then changing it.
@pytest.mark.parametrize("prepared", [False, True], ids=["first", "prepared"])
@pytest.mark.parametrize("change", list(SESSION_CHANGES))
@pytest.mark.parametrize("call", ["query", "query_one", "execute", "transaction"])
def test_a_call_that_changes_how_text_reads_fails(run, dsn, call, change, prepared):
    setting, kept, value = (("standard_conforming_strings", "on", "off") if change == "standard_conforming_strings"
                            else ("client_encoding", "UTF8", "LATIN1"))
    sql = SESSION_CHANGES[change]
    values = [kept, value] if prepared else [value]
    check = ("SELECT chr(195) || chr(169) AS s, pg_backend_pid() AS p, current_setting('client_encoding') AS enc,"
             " current_setting('standard_conforming_strings') AS scs")

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        for statement in SESSION_CHANGE_SETUP:
            await pg.execute(statement)
        before = (await pg.query_one(check))["p"]
        if call == "transaction":
            failed = await in_transaction(sql, values, check)
        else:
            fn = getattr(pg, call)
            for v in values[:-1]:
                assert await fn(sql, [v]) in (3, {"g": 1, "s": "Ã©", "c": kept}, [{"g": g, "s": "Ã©", "c": kept} for g in (1, 2, 3)])
                assert (await pg.query_one(check))["p"] == before  # kept the session
            with pytest.raises(RuntimeError) as e:
                await fn(sql, [values[-1]])
            failed = str(e.value)
        return before, failed, await pg.query(check), await pg.query_one(check)

    before, failed, rows, first = run(body())
    text = (f"error communicating with database: connection closed: the statement set {setting} to {value};"
            " the client supports only UTF8 with standard_conforming_strings on")
    if call == "transaction":
        assert failed == ("Query failed: " + text, "Query failed: error communicating with database: connection"
                          " closed: its client_encoding or standard_conforming_strings changed")
    else:
        assert failed == ("Execute failed: " if call == "execute" else "Query failed: ") + text
    assert rows == [first] and first["p"] != before
    assert (first["s"], first["enc"], first["scs"]) == ("Ã©", "UTF8", "on")


@pytest.mark.parametrize("change, answer, fresh", [
    ("SET client_encoding TO 'LATIN1'", "Execute failed: error communicating with database: connection closed: the"
     " statement set client_encoding to LATIN1; the client supports only UTF8 with standard_conforming_strings on", True),
    ("SET client_encoding TO 'utf-8'", 0, False),  # what the session has already
], ids=["changed", "unchanged"])
def test_a_set_of_the_encoding_through_execute(run, dsn, change, answer, fresh):
    check = "SELECT chr(195) || chr(169) AS s, pg_backend_pid() AS p, current_setting('client_encoding') AS enc"

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        before = (await pg.query_one("SELECT pg_backend_pid() AS p"))["p"]
        try:
            got = await pg.execute(change)
        except RuntimeError as e:
            got = str(e)
        return before, got, await pg.query_one(check)

    before, got, first = run(body())
    assert got == answer
    assert (first["p"] != before) == fresh and (first["s"], first["enc"]) == ("Ã©", "UTF8")


def test_a_local_setting_inside_a_transaction_keeps_it_going(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        tx = await pg.begin_transaction()
        await tx.query("SELECT set_config('TimeZone', 'Asia/Tokyo', true) AS v")
        inside = await tx.query("SELECT current_setting('TimeZone') AS tz")
        await tx.commit()
        return inside, await pg.query("SELECT current_setting('TimeZone') AS tz")

    inside, after = run(body())
    assert inside == [{"tz": "Asia/Tokyo"}] and after != inside


def test_a_query_failing_inside_a_transaction_leaves_it_failed(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        tx = await pg.begin_transaction()
        await tx.execute("CREATE TEMP TABLE tx_rows_t (a int4)")
        assert await tx.query("SELECT count(*) AS n FROM tx_rows_t") == [{"n": 0}]
        with pytest.raises(RuntimeError, match="division by zero"):
            await tx.query("SELECT 1 / (x - 3) AS v FROM generate_series(1, 5) x")
        with pytest.raises(RuntimeError, match="current transaction is aborted"):
            await tx.query("SELECT 1 AS v")
        with pytest.raises(RuntimeError, match="^Commit failed"):
            await tx.commit()
        # rolled back: the table is gone, and the pool's statements run outside any transaction
        assert await pg.query("SELECT to_regclass('tx_rows_t') IS NULL AS gone") == [{"gone": True}]
        with pytest.raises(RuntimeError, match="can only be used in transaction blocks"):
            await pg.execute("SAVEPOINT outside")

    run(body())


def test_a_statement_lost_inside_a_transaction_is_not_prepared_again(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        sql = "SELECT 41 + $1::int4 AS v"
        assert await pg.query(sql, [1]) == [{"v": 42}]
        tx = await pg.begin_transaction()
        await tx.execute("DEALLOCATE ALL")
        with pytest.raises(RuntimeError, match="prepared statement .* does not exist"):
            await tx.query(sql, [1])
        await tx.rollback()
        assert await pg.query(sql, [2]) == [{"v": 43}]  # outside one: prepared again

    run(body())


@pytest.mark.parametrize("capacity", [0, 1])
def test_rows_without_room_to_keep_statements(run, dsn, capacity):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1, statement_cache_capacity=capacity))
        got = []
        for i in range(3):
            got += await pg.query("SELECT $1::int8 AS i, g AS n FROM generate_series(1, 30000) g", [i])
            got += await pg.query("SELECT $1::text AS s", [str(i)])
        return got

    got = run(body())
    want = []
    for i in range(3):
        want += [{"i": i, "n": n} for n in range(1, 30001)] + [{"s": str(i)}]
    assert got == want


def test_a_server_ending_mid_result_fails_the_call(run, dsn, admin, schema, running):
    marker = f"ending_{schema}"
    sql = f"SELECT g AS n, pg_sleep(0.0002) IS NULL AS s FROM generate_series(1, 100000) g /* {marker} */"

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        pid = (await pg.query_one("SELECT pg_backend_pid() AS p"))["p"]
        call = asyncio.ensure_future(pg.query(sql))
        await running(marker)
        await asyncio.get_running_loop().run_in_executor(None, admin.query, f"SELECT pg_terminate_backend({pid})")
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(call, 20)
        assert await pg.query("SELECT 5 AS five") == [{"five": 5}]
        return str(e.value)

    error = run(body())
    assert error.startswith(("Query failed: error returned from database: terminating connection",
                             "Query failed: error communicating with database: server closed the connection")), error


def test_a_message_of_absurd_length_fails_the_call(run):
    from fake_pg import FakePostgres

    server = FakePostgres()

    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(pg.query("SELECT huge"), 10)
        assert await asyncio.wait_for(pg.query("SELECT 1 AS a"), 10) == [{"a": 1}]
        return str(e.value)

    try:
        assert run(body()).startswith("Query failed: encountered unexpected or invalid data: invalid message length")
    finally:
        server.stop()


def rss_mb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024


@pytest.mark.no_sanitizer(reason="resident sizes mean nothing under a sanitizer")
def test_a_declared_length_alone_takes_no_memory(run):
    # Five bytes declare a DataRow of 1 GiB and nothing follows: the receive buffer grows with
    # what arrives, not with what a header declares. The call fails when the server hangs up.
    from fake_pg import FakePostgres

    server = FakePostgres()

    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        before = rss_mb()
        call = asyncio.ensure_future(pg.query("SELECT stall"))
        assert await asyncio.get_running_loop().run_in_executor(None, server.stalled.wait, 10)
        await asyncio.sleep(0.3)
        grown = rss_mb() - before
        server.release.set()
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(call, 10)
        assert await asyncio.wait_for(pg.query("SELECT 1 AS a"), 10) == [{"a": 1}]
        return grown, str(e.value)

    try:
        grown, error = run(body())
    finally:
        server.stop()
    assert grown < 50, f"RSS grew by {grown:.0f} MB"
    assert error.startswith("Query failed: error communicating with database: server closed the connection unexpectedly")


def test_arguments_larger_than_the_socket_takes_at_once(run, dsn):
    big = bytes(range(256)) * 80_000  # 20 MB: sent over many writes

    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        return await pg.query("SELECT length($1::bytea) AS n, md5($1::bytea) AS h, $2::text AS t", [big, "after"])

    import hashlib

    assert run(body()) == [{"n": len(big), "h": hashlib.md5(big).hexdigest(), "t": "after"}]
