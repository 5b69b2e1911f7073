"""Transactions: isolation levels, completion, failures by SQLSTATE kind, savepoints, dropping."""
import asyncio
import gc
import time

import pytest

import vorka

pg = vorka._pg
IL = pg.IsolationLevel


@pytest.mark.parametrize("level, shown", [
    (None, "read committed"),
    (IL.ReadUncommitted, "read uncommitted"),
    (IL.ReadCommitted, "read committed"),
    (IL.RepeatableRead, "repeatable read"),
    (IL.Serializable, "serializable"),
])
def test_isolation_levels(run, dsn, level, shown):
    async def body():
        await pg.init(dsn)
        tx = await (pg.begin_transaction() if level is None else pg.begin_transaction(level))
        rows = await tx.query("SHOW transaction_isolation")
        ro = await tx.query("SHOW transaction_read_only")
        await tx.rollback()
        return rows, ro

    rows, ro = run(body())
    assert rows == [{"transaction_isolation": shown}]
    assert ro == [{"transaction_read_only": "off"}]


def test_begin_argument_errors():
    for bad in ("SERIALIZABLE", 3, pg.AccessMode.ReadOnly):
        with pytest.raises(TypeError, match="isolation_level"):
            pg.begin_transaction(bad)


def test_commit_rollback_and_completion(run, dsn):
    async def body():
        await pg.init(dsn)
        await pg.execute("CREATE TABLE acct (id int4 PRIMARY KEY, v int4)")
        tx = await pg.begin_transaction()
        assert repr(tx) == "Transaction(active=true)"
        assert await tx.execute("INSERT INTO acct VALUES ($1, $2), (2, 20)", (1, 10)) == 2
        assert await tx.query("SELECT v FROM acct WHERE id = $1", [1]) == [{"v": 10}]
        assert await pg.query("SELECT * FROM acct") == []  # not visible outside yet
        assert await tx.commit() is None
        assert repr(tx) == "Transaction(active=true)"
        for op in (tx.commit, tx.rollback, lambda: tx.execute("SELECT 1"), lambda: tx.query("SELECT 1"),
                   lambda: tx.savepoint(""), lambda: tx.rollback_to("a"), lambda: tx.release_savepoint("a")):
            with pytest.raises(RuntimeError, match="^Transaction already completed$"):
                await op()
        assert len(await pg.query("SELECT * FROM acct")) == 2

        tx = await pg.begin_transaction()
        await tx.execute("DELETE FROM acct")
        await tx.rollback()
        assert len(await pg.query("SELECT * FROM acct")) == 2
        with pytest.raises(TypeError, match="params"):
            tx.execute("SELECT 1", None)

    run(body())


def test_failed_statement_keeps_transaction_open(run, dsn):
    async def body():
        await pg.init(dsn)
        tx = await pg.begin_transaction()
        with pytest.raises(RuntimeError, match="^Execute failed: error returned from database: division by zero$"):
            await tx.execute("SELECT 1/0")
        with pytest.raises(RuntimeError, match="^Query failed: error returned from database: current transaction is aborted"):
            await tx.query("SELECT 1")
        assert await tx.rollback() is None

    run(body())


def test_commit_of_failed_transaction_is_reported(run, dsn):
    async def body():
        await pg.init(dsn)
        await pg.execute("CREATE TABLE failed_commit (a int4)")
        tx = await pg.begin_transaction()
        await tx.execute("INSERT INTO failed_commit VALUES (1)")
        with pytest.raises(RuntimeError):
            await tx.execute("SELECT 1/0")
        with pytest.raises(RuntimeError, match="^Commit failed: Database error: "):
            await tx.commit()
        with pytest.raises(RuntimeError, match="already completed"):
            await tx.commit()
        assert await pg.query("SELECT * FROM failed_commit") == []

    run(body())


@pytest.mark.parametrize("table, row, kind", [
    ("dup", "(1, 1)", "Conflict"),
    ("orphan", "(2, 99)", "Foreign key constraint violation"),
])
def test_commit_failure_kinds_of_deferred_constraints(run, dsn, table, row, kind):
    async def body():
        await pg.init(dsn)
        await pg.execute(f"CREATE TABLE {table}_parent (id int4 PRIMARY KEY)")
        await pg.execute(f"INSERT INTO {table}_parent VALUES (1)")
        await pg.execute(f"CREATE TABLE {table} (id int4, p int4,"
                         f" CONSTRAINT {table}_u UNIQUE (id) DEFERRABLE INITIALLY DEFERRED,"
                         f" CONSTRAINT {table}_fk FOREIGN KEY (p) REFERENCES {table}_parent (id)"
                         " DEFERRABLE INITIALLY DEFERRED)")
        await pg.execute(f"INSERT INTO {table} VALUES (1, 1)")
        tx = await pg.begin_transaction()
        await tx.execute(f"INSERT INTO {table} VALUES {row}")  # checked only at COMMIT
        with pytest.raises(RuntimeError, match=f"^Commit failed: {kind}: "):
            await tx.commit()
        assert len(await pg.query(f"SELECT * FROM {table}")) == 1

    run(body())


def test_serializable_write_skew_is_transient(run, dsn):
    async def body():
        await pg.init(dsn)
        await pg.execute("CREATE TABLE oncall (name text, on_duty bool)")
        await pg.execute("INSERT INTO oncall VALUES ('a', true), ('b', true)")
        t1 = await pg.begin_transaction(IL.Serializable)
        t2 = await pg.begin_transaction(IL.Serializable)
        for tx, name in ((t1, "a"), (t2, "b")):
            n = (await tx.query("SELECT count(*) AS n FROM oncall WHERE on_duty"))[0]["n"]
            assert n == 2
            await tx.execute("UPDATE oncall SET on_duty = false WHERE name = $1", [name])
        await t1.commit()
        with pytest.raises(RuntimeError, match="^Commit failed: Transient error: could not serialize access"):
            await t2.commit()

    run(body())


def test_savepoints(run, dsn):
    async def body():
        await pg.init(dsn)
        await pg.execute("CREATE TABLE sp (a int4)")
        tx = await pg.begin_transaction()
        await tx.execute("INSERT INTO sp VALUES (1)")
        assert await tx.savepoint("Mixed_Case") is None
        await tx.execute("INSERT INTO sp VALUES (2)")
        await tx.rollback_to("Mixed_Case")  # the name is sent as given: unquoted, so folded alike
        await tx.release_savepoint("Mixed_Case")
        with pytest.raises(RuntimeError, match='^Release savepoint failed: Database error: savepoint "mixed_case" does not exist$'):
            await tx.release_savepoint("Mixed_Case")
        with pytest.raises(RuntimeError, match="^Rollback to savepoint failed: Database error: "):
            await tx.rollback_to("never_set")
        await tx.rollback()

        tx = await pg.begin_transaction()
        await tx.execute("INSERT INTO sp VALUES (3)")
        await tx.savepoint("s1")
        with pytest.raises(RuntimeError):
            await tx.execute("SELECT 1/0")
        await tx.rollback_to("s1")  # recovers from the failed statement
        await tx.commit()
        assert await pg.query("SELECT a FROM sp") == [{"a": 3}]

    run(body())


@pytest.mark.parametrize("method, prefix", [
    ("savepoint", "Savepoint failed: "),
    ("rollback_to", "Rollback to savepoint failed: "),
    ("release_savepoint", "Release savepoint failed: "),
])
@pytest.mark.parametrize("name, message", [
    ("", "Identifier cannot be empty"),
    ("a" * 64, "exceeds maximum length of 63"),
    ("1abc", "must start with a letter or underscore"),
    ("PG_x", "Access to PostgreSQL system catalog 'PG_x' is not allowed"),
    ("a; COMMIT", "contains invalid character"),
    ("select", "is a reserved SQL keyword"),
])
def test_savepoint_names_refused_before_the_server(run, dsn, method, prefix, name, message):
    async def body():
        await pg.init(dsn)
        tx = await pg.begin_transaction()
        with pytest.raises(RuntimeError) as info:
            await getattr(tx, method)(name)
        assert str(info.value).startswith(prefix + "Query error: ") and message in str(info.value)
        assert await tx.query("SELECT 1 AS still_open") == [{"still_open": 1}]
        await tx.rollback()

    run(body())


def test_dotted_savepoint_name_reaches_the_server(run, dsn):
    async def body():
        await pg.init(dsn)
        tx = await pg.begin_transaction()
        with pytest.raises(RuntimeError, match="^Savepoint failed: Database error: syntax error"):
            await tx.savepoint("a.b")
        await tx.rollback()

    run(body())


def test_dropped_transaction_rolls_back_and_frees_connection(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        await pg.execute("CREATE TABLE dropped (a int4)")
        tx = await pg.begin_transaction()
        await tx.execute("INSERT INTO dropped VALUES (1)")
        del tx
        gc.collect()
        assert await pg.query("SELECT * FROM dropped") == []  # the row went with the rollback

    run(body())


def test_concurrent_commits(run, dsn):
    async def body():
        await pg.init(dsn)
        tx = await pg.begin_transaction()
        results = await asyncio.gather(tx.commit(), tx.commit(), return_exceptions=True)
        assert results[0] is None
        assert isinstance(results[1], RuntimeError) and str(results[1]) == "Transaction already completed"

    run(body())


def test_operations_of_one_transaction_run_in_order(run, dsn):
    async def body():
        await pg.init(dsn)
        await pg.execute("CREATE TABLE ordered (n int4)")
        tx = await pg.begin_transaction()
        await asyncio.gather(*(tx.execute("INSERT INTO ordered VALUES ($1)", [i]) for i in range(20)))
        rows = await tx.query("SELECT n FROM ordered")
        await tx.commit()
        return [r["n"] for r in rows]

    assert run(body()) == list(range(20))


def test_cancelled_statement_in_transaction(run, dsn, schema, running):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1))
        tx = await pg.begin_transaction()
        marker = f"cancelled_tx_{schema}"
        task = asyncio.ensure_future(tx.query(f"SELECT pg_sleep(10) /* {marker} */"))
        await running(marker)  # cancelled while the server runs it
        task.cancel()
        started = time.monotonic()
        # the transaction stays open, in the failed state the cancelled statement left
        with pytest.raises(RuntimeError, match="current transaction is aborted|canceling statement"):
            await tx.query("SELECT 1")
        assert time.monotonic() - started < 5.0  # not the sleep's 10 s waited out (a margin no load reaches)
        await tx.rollback()
        assert await pg.query_one("SELECT 1 AS ok") == {"ok": 1}

    run(body())


def test_begin_failure_text(run, dsn):
    async def body():
        await pg.init(dsn, pg.PoolConfig(max_connections=1, connect_timeout=1))
        tx = await pg.begin_transaction()
        with pytest.raises(RuntimeError, match="^Begin transaction failed: Timeout: Connection pool timed out$"):
            await pg.begin_transaction()
        await tx.rollback()

    run(body())
