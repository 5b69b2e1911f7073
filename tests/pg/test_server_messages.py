"""Messages a server sends outside the reply to a statement, against the fake server: the late
answer no statement asked for, the notices and reports it may send at any time, and a row libpq
cannot follow after query_one had its row."""
import asyncio
import os
import pathlib
import subprocess
import sys

import pytest

import vorka
from fake_pg import FakePostgres

pg = vorka._pg

CALLS = ["query", "query_one", "execute"]
# The calls of the pool and of a transaction: query reads its reply itself, the others through libpq.
WITHIN = [("pool", call) for call in CALLS] + [("transaction", "query"), ("transaction", "execute")]


@pytest.fixture
def server():
    s = FakePostgres()
    yield s
    s.stop()


def answer(call, value):
    return {"query": [{"a": value}], "query_one": {"a": value}, "execute": 1}[call]


async def outcome(fn, sql):
    """The call's answer, or its error's text (not the exception: its traceback would keep a
    transaction, and the transaction its connection; so would wait_for's task)."""
    try:
        async with asyncio.timeout(10):
            return await fn(sql)
    except RuntimeError as e:
        return str(e)


async def callable_in(within, call):
    if within == "pool":
        return getattr(pg, call), None
    tx = await pg.begin_transaction()
    return getattr(tx, call), tx


# An error and a ReadyForQuery sent after a finished reply answer no statement: the next call
# sent before they came (late: the server sends them once the call begins to come, then reads
# the call) or after (same: in the reply's own write) must never take them, nor shift the replies
# by one.
# The connection goes, and the pool serves the next call on a new one.
@pytest.mark.parametrize("when", ["late", "same"])
@pytest.mark.parametrize("call", ["query", "execute"])
def test_a_late_error_answers_no_call(run, server, call, when):
    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        fn, tx = await callable_in("transaction", call)
        first = await outcome(fn, f"SELECT 5 AS a -- after:error:{when}")
        seven = await outcome(fn, "SELECT 7 AS a")
        eight = await outcome(fn, "SELECT 8 AS a")
        del fn, tx
        return first, seven, eight, await asyncio.wait_for(pg.query("SELECT 9 AS a"), 10)

    first, seven, eight, after = run(body())
    prefix = "Execute failed: " if call == "execute" else "Query failed: "
    assert first == answer(call, 5)
    # Never the late error, never another statement's row: the call fails as out of step ...
    assert seven in (
        prefix + 'encountered unexpected or invalid data: server sent a "E" message before the statement\'s reply began',
        prefix + 'encountered unexpected or invalid data: server sent a "E" message while no statement ran',
        # libpq read it with the reply's ReadyForQuery and left the connection out of step
        prefix + "error communicating with database: connection closed",
    ), seven
    # ... and the transaction's connection is gone.
    assert eight.startswith(prefix + "error communicating with database: "), eight
    assert after == [{"a": 9}]
    assert server.connections == 2


# Notices, notifications and settings' reports may come at any time, also after the ReadyForQuery
# (in its write, or later while the connection sits idle or the next call is on its way): they are
# taken and the connection kept.
@pytest.mark.parametrize("when", ["late", "same"])
@pytest.mark.parametrize("what", ["notice", "notification", "setting"])
@pytest.mark.parametrize("within, call", WITHIN)
def test_messages_sent_at_any_time_keep_the_connection(run, server, within, call, what, when):
    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        fn, tx = await callable_in(within, call)
        answers = [await outcome(fn, f"SELECT 5 AS a -- after:{what}:{when}")]
        answers.append(await outcome(fn, "SELECT 6 AS a"))  # a late one comes after it went
        answers.append(await outcome(fn, f"SELECT 7 AS a -- after:{what}:{when}"))
        if when == "late":  # a late one comes while the connection sits idle
            assert await asyncio.to_thread(server.send_late)
        answers.append(await outcome(fn, "SELECT 8 AS a"))
        del fn, tx
        return answers

    assert run(body()) == [answer(call, n) for n in (5, 6, 7, 8)]
    assert server.connections == 1


# A report of client_encoding while the connection sat idle follows the rule of every such
# report: the connection is given no other statement (in a transaction, the next one fails; the
# pool opens a new connection).
@pytest.mark.parametrize("within, call", WITHIN)
def test_an_encoding_reported_while_idle_closes_the_connection(run, server, within, call):
    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        fn, tx = await callable_in(within, call)
        first = await outcome(fn, "SELECT 5 AS a -- after:encoding:late")
        assert await asyncio.to_thread(server.send_late)  # in the idle connection's socket now
        second = await outcome(fn, "SELECT 6 AS a")
        del fn, tx
        return first, second

    first, second = run(body())
    assert first == answer(call, 5)
    if within == "pool":
        assert second == answer(call, 6)
        assert server.connections == 2
    else:
        prefix = "Execute failed: " if call == "execute" else "Query failed: "
        # the report came before the call's reply began: the call fails as the one it reached
        assert second == prefix + ("error communicating with database: connection closed: the statement set "
                                   "client_encoding to LATIN1; the client supports only UTF8 with "
                                   "standard_conforming_strings on")


# query_one returns with its row before the rest came; a row libpq cannot follow in that rest
# (its own error, no SQLSTATE) leaves the stream out of step: the connection is closed.
def test_a_row_libpq_cannot_follow_after_query_one_closes_the_connection(run, server):
    async def body():
        await pg.init(server.dsn, pg.PoolConfig(max_connections=1, connect_timeout=5))
        first = await asyncio.wait_for(pg.query_one("SELECT 4 AS a -- skewed"), 10)
        assert server.send_late()  # the rest comes once query_one has returned
        return first, await asyncio.wait_for(pg.query("SELECT 2 AS a"), 10)

    assert run(body()) == ({"a": 4}, [{"a": 2}])
    assert server.connections == 2


GSS_SCRIPT = r"""
import asyncio, sys
import vorka
sys.path.insert(0, sys.argv[1])
from fake_pg import FakePostgres
pg = vorka._pg
server = FakePostgres()

async def main():
    await pg.init(server.dsn + sys.argv[2], pg.PoolConfig(max_connections=1, connect_timeout=5))
    print(await pg.query_one("SELECT 3 AS a"))
    await pg.close()

asyncio.run(main())
"""


# GSS encryption, which makes libpq ask Kerberos for credentials on every connect (and Kerberos
# crashed there when memory ran out), is negotiated only when the URI asks for it. KRB5_TRACE
# makes the Kerberos library create its trace file once it is asked anything.
@pytest.mark.parametrize("options, asked", [("", False), ("&gssencmode=prefer", True)])
def test_kerberos_is_asked_only_when_the_uri_says_so(tmp_path, options, asked):
    trace = tmp_path / "krb5.trace"
    env = dict(os.environ, KRB5_TRACE=str(trace))
    env.pop("PGGSSENCMODE", None)
    out = subprocess.run([sys.executable, "-c", GSS_SCRIPT, str(pathlib.Path(__file__).parent), options],
                         capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "{'a': 3}\n"
    assert trace.exists() == asked
