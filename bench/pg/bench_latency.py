"""vorka._pg against asyncpg, one awaited call at a time, on one connection each, same server and loop.

Rounds alternate between the peers; each line prints the range of the per-round ratios
(asyncpg's time / ours, above 1 means ours is faster) and the best times.
1. query_one one after another; asyncpg's prepared statement (fetchrow).   Goal: >= 1.
2. INSERT in its own transaction (begin, execute, commit), one after another. Goal: >= 1.
3. 10k INSERTs in one transaction, a loop of execute.                      Goal: >= 1.
4. fetch 1k / 10k / 100k / 1M rows of 8 columns: query against fetch.     Goal: >= 1.
5. query_one on a 1M-row result: the time to the first row (the pool reads the rest afterwards).
6. peak memory of query over 1M rows of 8 columns, each peer in its own process: the peak over
   the held result (RSS growth while the result is held).                  Goal: <= 1.2.
   Ours twice: on the loop's thread, and on the io threads (a loop that cannot watch sockets).
The machine may be loaded by other work: read the ranges, not one figure.

Environment: VORKA_PG_PORT (55432), VORKA_PG_PASSWORD (vorka-test). Run:
  PYTHONPATH=build/python .venv/bin/python bench/pg/bench_latency.py [--quick]
"""
import asyncio
import os
import subprocess
import sys
import time

import asyncpg

import vorka
from bench_fetch import DSN, MEMORY_SCRIPT, QUICK, ROUNDS  # the server, --quick and rounds of both

pg = vorka._pg
N_ONE = 2_000 if QUICK else 10_000
N_TX = 500 if QUICK else 2_000
N_BULK = 10_000
FETCH = "SELECT * FROM bench_fetch LIMIT $1"
FETCH_SIZES = [1_000, 10_000, 100_000] if QUICK else [1_000, 10_000, 100_000, 1_000_000]
INSERT = "INSERT INTO bench_lat_ins VALUES ($1, $2)"


async def setup():
    c = await asyncpg.connect(DSN)
    await c.execute("DROP TABLE IF EXISTS bench_lat_ins; CREATE UNLOGGED TABLE bench_lat_ins (a int8, b text)")
    if not await c.fetchval("SELECT to_regclass('bench_fetch') IS NOT NULL"):
        await c.execute(
            "CREATE TABLE bench_fetch AS SELECT g::int8 AS a, (g % 1000)::int4 AS b, g * 1.5::float8 AS c,"
            " 'row ' || g AS d, g % 2 = 0 AS e, timestamptz '2024-01-01' + g * interval '1 second' AS f,"
            " date '2024-01-01' + (g % 365) AS g, (g % 7)::int2 AS h FROM generate_series(1, 1000000) g")
    await c.close()


# ---- one round of each shape, per peer: returns seconds ----

async def ours_one(n):
    t = time.perf_counter()
    for i in range(n):
        await pg.query_one("SELECT $1::int8 AS x", [i])
    return time.perf_counter() - t


async def theirs_one(conn, n):
    stmt = await conn.prepare("SELECT $1::int8 AS x")
    t = time.perf_counter()
    for i in range(n):
        await stmt.fetchrow(i)
    return time.perf_counter() - t


async def ours_tx_each(n):
    t = time.perf_counter()
    for i in range(n):
        tx = await pg.begin_transaction()
        await tx.execute(INSERT, [i, "v"])
        await tx.commit()
    return time.perf_counter() - t


async def theirs_tx_each(conn, n):
    t = time.perf_counter()
    for i in range(n):
        async with conn.transaction():
            await conn.execute(INSERT, i, "v")
    return time.perf_counter() - t


async def ours_bulk(n):
    t = time.perf_counter()
    tx = await pg.begin_transaction()
    for i in range(n):
        await tx.execute(INSERT, [i, "v"])
    await tx.commit()
    return time.perf_counter() - t


async def theirs_bulk(conn, n):
    t = time.perf_counter()
    async with conn.transaction():
        for i in range(n):
            await conn.execute(INSERT, i, "v")
    return time.perf_counter() - t


async def ours_fetch(n):
    t = time.perf_counter()
    rows = await pg.query(FETCH, [n])
    assert len(rows) == n
    return time.perf_counter() - t


async def theirs_fetch(conn, n):
    t = time.perf_counter()
    rows = await conn.fetch(FETCH, n)
    assert len(rows) == n
    return time.perf_counter() - t


async def ours_first(_):
    t = time.perf_counter()
    await pg.query_one("SELECT * FROM bench_fetch")
    took = time.perf_counter() - t
    # The pool reads the rest before it lends the connection again: wait for that, untimed.
    await pg.query_one("SELECT 1 AS x")
    return took


async def theirs_first(conn, _):
    t = time.perf_counter()
    await conn.fetchrow("SELECT * FROM bench_fetch")
    return time.perf_counter() - t


def show(label, ours, theirs):
    ratios = sorted(a / b for a, b in zip(theirs, ours))
    print(f"{label:<34} ours {min(ours) * 1e3:9.1f} ms  asyncpg {min(theirs) * 1e3:9.1f} ms"
          f"  ratio median {ratios[len(ratios) // 2]:.2f}, {ratios[0]:.2f}-{ratios[-1]:.2f}", flush=True)


async def main():
    await setup()
    await pg.init(DSN, pg.PoolConfig(min_connections=1, max_connections=1))
    conn = await asyncpg.connect(DSN)
    shapes = [
        (f"query_one x{N_ONE}", ours_one, theirs_one, N_ONE),
        (f"begin/INSERT/commit x{N_TX}", ours_tx_each, theirs_tx_each, N_TX),
        (f"{N_BULK} INSERTs in one transaction", ours_bulk, theirs_bulk, N_BULK),
        *[(f"fetch {n} rows x 8", ours_fetch, theirs_fetch, n) for n in FETCH_SIZES],
        ("query_one, 1M-row result", ours_first, theirs_first, 0),
    ]
    for label, mine, peer, n in shapes:
        await mine(min(n, 100))  # statements prepared, connections warm
        await peer(conn, min(n, 100))
        ours, theirs = [], []
        for r in range(ROUNDS if n < 1_000_000 else 2):
            if r % 2:  # alternate who goes first
                theirs.append(await peer(conn, n))
                ours.append(await mine(n))
            else:
                ours.append(await mine(n))
                theirs.append(await peer(conn, n))
        show(label, ours, theirs)
    await conn.close()
    await pg.close()


# ---- peak memory, each peer in a process of its own (bench_fetch.py's child script) ----


def memory():
    for peer in ("vorka", "vorka-io", "asyncpg"):
        out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, peer, DSN, "SELECT * FROM bench_fetch"],
                             capture_output=True, text=True, env=os.environ, timeout=600)
        if out.returncode:
            print(out.stderr)
            continue
        _, held, peak = map(float, out.stdout.split())
        print(f"query over 1M rows x 8, {peer:<9} held {held:6.0f} MB  peak {peak:6.0f} MB  peak/held {peak / held:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
    if not QUICK:
        memory()
