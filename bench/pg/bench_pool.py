"""vorka._pg against asyncpg and psycopg 3 (async, psycopg_pool) on the same server and loop.

1. sequential: N1 query_one("SELECT $1::int8 AS x", [i]); queries per second and p99 latency.
2. concurrent: 64 tasks making N2 calls in all, pools of 16.            Goal: 1.5x asyncpg.
3. wide rows: query of a 10k-row table of 10 columns (int8, int4, float8, text, numeric,
   timestamptz, bool, uuid, jsonb, date); time per query and the peak RSS of a run in its own
   process (asyncpg's Records, psycopg's dict rows).        Goal: RSS at most asyncpg's.
4. inserts: 10k single-row INSERTs in one transaction (asyncpg's executemany shown too), and
   10k gathered execute calls.
5. RSS over 200k queries of ours: flat within 5%.
Everywhere: at least asyncpg's rate, ahead of psycopg. The stock asyncio loop throughout.

Environment: VORKA_PG_PORT (55432), VORKA_PG_PASSWORD (vorka-test). Run:
  PYTHONPATH=build/python .venv/bin/python bench/pg/bench_pool.py [--quick]
"""
import asyncio
import os
import resource
import subprocess
import sys
import time

import asyncpg
import psycopg
import psycopg_pool
from psycopg.rows import dict_row

import vorka
from bench_fetch import DSN, QUICK  # the server and --quick, as the other pg benchmarks

pg = vorka._pg
N1 = 2_000 if QUICK else 20_000
N2 = 5_000 if QUICK else 50_000
N4 = 2_000 if QUICK else 10_000
WIDE = "SELECT * FROM bench_wide"


# ---- peers ----

class Ours:
    name = "vorka"

    async def open(self, size):
        await pg.init(DSN, pg.PoolConfig(min_connections=size, max_connections=size))

    async def close(self):
        await pg.close()

    async def one(self, i):
        return await pg.query_one("SELECT $1::int8 AS x", [i])

    async def rows(self):
        return await pg.query(WIDE)

    async def insert(self, i):
        return await pg.execute("INSERT INTO bench_ins VALUES ($1, $2)", [i, "v"])

    async def insert_tx(self, n):
        tx = await pg.begin_transaction()
        for i in range(n):
            await tx.execute("INSERT INTO bench_ins VALUES ($1, $2)", [i, "v"])
        await tx.commit()


class Asyncpg:
    name = "asyncpg"

    async def open(self, size):
        self.pool = await asyncpg.create_pool(DSN, min_size=size, max_size=size)

    async def close(self):
        await self.pool.close()

    async def one(self, i):
        return await self.pool.fetchrow("SELECT $1::int8 AS x", i)

    async def rows(self):
        return await self.pool.fetch(WIDE)

    async def insert(self, i):
        return await self.pool.execute("INSERT INTO bench_ins VALUES ($1, $2)", i, "v")

    async def insert_tx(self, n):
        async with self.pool.acquire() as c, c.transaction():
            for i in range(n):
                await c.execute("INSERT INTO bench_ins VALUES ($1, $2)", i, "v")

    async def insert_many(self, n):
        async with self.pool.acquire() as c, c.transaction():
            await c.executemany("INSERT INTO bench_ins VALUES ($1, $2)", [(i, "v") for i in range(n)])


class Psycopg:
    name = "psycopg"

    async def open(self, size):
        self.pool = psycopg_pool.AsyncConnectionPool(DSN, min_size=size, max_size=size, open=False,
                                                     kwargs={"row_factory": dict_row, "prepare_threshold": 0})
        await self.pool.open()
        await self.pool.wait()

    async def close(self):
        await self.pool.close()

    async def one(self, i):
        async with self.pool.connection() as c:
            cur = await c.execute("SELECT %s::int8 AS x", (i,))
            return await cur.fetchone()

    async def rows(self):
        async with self.pool.connection() as c:
            cur = await c.execute(WIDE)
            return await cur.fetchall()

    async def insert(self, i):
        async with self.pool.connection() as c:
            await c.execute("INSERT INTO bench_ins VALUES (%s, %s)", (i, "v"))

    async def insert_tx(self, n):
        async with self.pool.connection() as c, c.transaction():
            for i in range(n):
                await c.execute("INSERT INTO bench_ins VALUES (%s, %s)", (i, "v"))


PEERS = [Ours, Asyncpg, Psycopg]


async def setup():
    c = await asyncpg.connect(DSN)
    await c.execute("DROP TABLE IF EXISTS bench_wide; DROP TABLE IF EXISTS bench_ins")
    await c.execute("CREATE UNLOGGED TABLE bench_ins (a int8, b text)")
    await c.execute(
        "CREATE TABLE bench_wide AS SELECT g::int8 AS a, (g % 1000)::int4 AS b, g * 1.5::float8 AS c,"
        " 'row ' || g AS d, (g / 7.0)::numeric(12, 4) AS e, now() - g * interval '1 minute' AS f, g % 2 = 0 AS g,"
        " md5(g::text)::uuid AS h, jsonb_build_object('k', g, 'v', 'x') AS i, current_date - (g % 365) AS j"
        " FROM generate_series(1, 10000) g")
    await c.close()


async def truncate():
    c = await asyncpg.connect(DSN)
    await c.execute("TRUNCATE bench_ins")
    await c.close()



async def sequential(peer):
    await peer.open(1)
    for i in range(200):
        await peer.one(i)
    lat = []
    start = time.perf_counter()
    for i in range(N1):
        t = time.perf_counter()
        await peer.one(i)
        lat.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    await peer.close()
    lat.sort()
    return N1 / elapsed, lat[int(len(lat) * 0.99)] * 1e6


async def concurrent(peer):
    await peer.open(16)
    per_task = N2 // 64

    async def worker(k):
        for i in range(per_task):
            await peer.one(i)

    await asyncio.gather(*(worker(k) for k in range(64)))  # warm-up
    start = time.perf_counter()
    await asyncio.gather(*(worker(k) for k in range(64)))
    elapsed = time.perf_counter() - start
    await peer.close()
    return per_task * 64 / elapsed


async def wide(peer):
    await peer.open(1)
    await peer.rows()
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        rows = await peer.rows()
        best = min(best, time.perf_counter() - start)
        del rows
    await peer.close()
    return best * 1e3


async def inserts(peer):
    await peer.open(16)
    await truncate()
    start = time.perf_counter()
    await peer.insert_tx(N4)
    tx_rate = N4 / (time.perf_counter() - start)
    await truncate()
    start = time.perf_counter()
    await asyncio.gather(*(peer.insert(i) for i in range(N4)))
    gathered = N4 / (time.perf_counter() - start)
    many = None
    if hasattr(peer, "insert_many"):
        await truncate()
        start = time.perf_counter()
        await peer.insert_many(N4)
        many = N4 / (time.perf_counter() - start)
    await peer.close()
    return tx_rate, gathered, many


def current_rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def peak_rss_child(name):
    """Growth of the peak RSS (MB) of a fresh process while it fetches the wide table once
    through one peer and keeps the rows."""
    code = (
        "import asyncio, resource, sys; sys.argv=['x', '--quick']; import bench_pool as b\n"
        f"p = [c for c in b.PEERS if c.name == {name!r}][0]()\n"
        "async def go():\n    await p.open(1)\n    await p.close()\n"
        "    base = b.current_rss_kb()\n"
        "    await p.open(1)\n    r = await p.rows()\n    await p.close()\n"
        "    print(b.current_rss_kb() - base)\n"
        "asyncio.run(go())\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return int(out.stdout.split()[-1]) / 1024


async def rss_flat():
    await Ours().open(4)
    marks = []
    total = 20_000 if QUICK else 200_000
    for k in range(total):
        await pg.query_one("SELECT $1::int8 AS x, 'abc' AS s", [k])
        if k % (total // 10) == 0:
            marks.append(current_rss_kb() / 1024)
    await pg.close()
    return marks


async def main():
    await setup()
    seq = {p.name: await sequential(p()) for p in PEERS}
    print(f"\n1. sequential query_one, {N1} calls")
    for name, (rate, p99) in seq.items():
        print(f"  {name:8s} {rate:10.0f} q/s  p99 {p99:7.1f} us   vorka/peer {seq['vorka'][0] / rate:5.2f}x")

    conc = {p.name: await concurrent(p()) for p in PEERS}
    print(f"\n2. 64 tasks, {N2} calls, pools of 16")
    for name, rate in conc.items():
        print(f"  {name:8s} {rate:10.0f} q/s   vorka/peer {conc['vorka'] / rate:5.2f}x")

    times = {p.name: await wide(p()) for p in PEERS}
    print("\n3. query of 10k rows x 10 columns (best of 5)")
    for name, ms in times.items():
        rss = peak_rss_child(name)
        print(f"  {name:8s} {ms:8.1f} ms  RSS growth holding the rows {rss:7.1f} MB   peer/vorka time {ms / times['vorka']:5.2f}x")

    print(f"\n4. {N4} INSERTs")
    ins = {p.name: await inserts(p()) for p in PEERS}
    for name, (tx, gathered, many) in ins.items():
        extra = f"  executemany {many:8.0f}/s" if many else ""
        print(f"  {name:8s} in one transaction {tx:8.0f}/s   gathered {gathered:8.0f}/s{extra}")

    marks = await rss_flat()
    print(f"\n5. RSS (MB) every tenth of {200_000 if not QUICK else 20_000} queries: "
          + " ".join(f"{m:.1f}" for m in marks)
          + f"   growth after the first tenth {100 * (marks[-1] - marks[1]) / marks[1]:+.1f}%")


if __name__ == "__main__":
    asyncio.run(main())
