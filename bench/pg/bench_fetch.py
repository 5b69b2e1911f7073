"""vorka._pg query against asyncpg's fetch for results of many rows, on the same server and loop.

1. Each common column type alone, 200k rows: query("SELECT col FROM t LIMIT n") against fetch. Goal: >= 1.
2. Mixed rows, 10k and 200k: (int8, varchar, text, uuid, date, jsonb, float8) and
   (int8, int4, text, numeric, bool, timestamptz).                                    Goal: >= 1.
3. Peak memory of a 300k-row mixed query, each peer in a process of its own: the peak over what
   the held result keeps.                                                            Goal: <= 1.2.
   RSS, not tracemalloc: libpq's buffers and ours are malloc'd or mapped outside Python's
   allocator, and tracemalloc sees neither. "held" is the growth of RSS while the rows are
   held, "peak" the growth of the high-water mark (VmHWM) over the same start.
Rounds alternate who goes first; a line prints the best time of each peer, ratio = asyncpg's
best / ours (above 1 means ours is faster) and the range of the per-round ratios. Ours runs on
both paths: "loop" (statements stepped on the awaiting loop's thread) and "io" (a loop that
cannot watch sockets: the io threads read the rows, the loop makes the dicts).
The machine may be loaded by other work: read the ranges, not one figure.

Environment: VORKA_PG_PORT (55432), VORKA_PG_PASSWORD (vorka-test). Run:
  PYTHONPATH=build/python .venv/bin/python bench/pg/bench_fetch.py [--quick] [--only loop|io] [--types a,b]
"""
import asyncio
import os
import subprocess
import sys
import time

import asyncpg

import vorka

pg = vorka._pg
PORT = int(os.environ.get("VORKA_PG_PORT", "55432"))
PASSWORD = os.environ.get("VORKA_PG_PASSWORD", "vorka-test")
DSN = f"postgresql://vorka:{PASSWORD}@127.0.0.1:{PORT}/vorka"
QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 7
N = 200_000
TABLE = "pgfetch_rows"
TABLE_ROWS = 300_000


def arg(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


# column name -> SQL expression over g (1 .. TABLE_ROWS); every 50th value is NULL.
COLUMNS = {
    "int2": "(g % 30000)::int2",
    "int4": "(g::int8 * 7919 % 2000000000)::int4",
    "int8": "g::int8 * 1000003",
    "float8": "g * 1.37::float8",
    "numeric": "round((g % 100000) * 0.01 + g / 7.0, 2)::numeric(14, 2)",
    "bool": "g % 3 = 0",
    "text": "'text value ' || g",
    "varchar": "('user' || g || '@example.org')::varchar(40)",
    "uuid": "md5(g::text)::uuid",
    "date": "date '1990-01-01' + g % 12000",
    "timestamptz": "timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 s'",
    "time": "time '00:00' + (g % 86000) * interval '1.001 s'",
    "interval": "make_interval(months => g % 14, days => g % 31, secs => (g % 86400) * 1.25)",
    "jsonb": "jsonb_build_object('id', g, 'name', 'n' || g, 'ok', g % 2 = 0, 'tags', jsonb_build_array('a', g % 10))",
    "bytea": "decode(md5(g::text), 'hex')",
    "int4[]": "ARRAY[g, g + 1, g % 1000, -g]::int4[]",
    "text[]": "ARRAY['a' || g, 'tag', 'b' || g % 100]",
}
MIXED = {
    "mixed A": ["int8", "varchar", "text", "uuid", "date", "jsonb", "float8"],
    "mixed B": ["int8", "int4", "text", "numeric", "bool", "timestamptz"],
}


def col(name):
    return '"' + name + '"'


async def setup():
    c = await asyncpg.connect(DSN)
    exists = await c.fetchval("SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass($1) AND attnum > 0", TABLE)
    if exists != len(COLUMNS):
        cols = ", ".join(f"CASE WHEN g % 50 = 0 THEN NULL ELSE {expr} END AS {col(name)}" for name, expr in COLUMNS.items())
        await c.execute(f"DROP TABLE IF EXISTS {TABLE}")
        await c.execute(f"CREATE TABLE {TABLE} AS SELECT {cols} FROM generate_series(1, {TABLE_ROWS}) g")
        await c.execute(f"VACUUM ANALYZE {TABLE}")
    await c.close()


def select(names):
    return f"SELECT {', '.join(col(n) for n in names)} FROM {TABLE} LIMIT $1"


async def ours(sql, n):
    t = time.perf_counter()
    rows = await pg.query(sql, [n])
    took = time.perf_counter() - t
    assert len(rows) == n
    return took


async def theirs(conn, sql, n):
    t = time.perf_counter()
    rows = await conn.fetch(sql, n)
    took = time.perf_counter() - t
    assert len(rows) == n
    return took


def show(label, mine, peer):
    ratios = sorted(a / b for a, b in zip(peer, mine))
    print(f"  {label:<22} ours {min(mine) * 1e3:8.1f} ms  asyncpg {min(peer) * 1e3:8.1f} ms"
          f"  ratio {min(peer) / min(mine):5.2f}  (rounds {ratios[0]:.2f}-{ratios[-1]:.2f})", flush=True)
    return min(peer) / min(mine)


async def run_shapes(path):
    await pg.init(DSN, pg.PoolConfig(min_connections=1, max_connections=1))
    conn = await asyncpg.connect(DSN)
    await conn.execute("SET TimeZone = 'UTC'")  # both peers decode timestamptz in UTC
    wanted = arg("--types")
    shapes = [(name, [name], N) for name in COLUMNS]
    for name, names in MIXED.items():
        shapes += [(f"{name} 10k", names, 10_000), (f"{name} 200k", names, N)]
    if wanted:
        shapes = [s for s in shapes if s[0] in wanted.split(",") or s[0].split()[0] in wanted.split(",")]
    print(f"path: {path}", flush=True)
    worst = None
    for label, names, n in shapes:
        sql = select(names)
        await ours(sql, 100)  # prepared, connections warm
        await theirs(conn, sql, 100)
        rounds = ROUNDS if n > 10_000 else ROUNDS * 5
        mine, peer = [], []
        for r in range(rounds):
            if r % 2:
                peer.append(await theirs(conn, sql, n))
                mine.append(await ours(sql, n))
            else:
                mine.append(await ours(sql, n))
                peer.append(await theirs(conn, sql, n))
        ratio = show(label, mine, peer)
        worst = ratio if worst is None else min(worst, ratio)
    print(f"  lowest ratio: {worst:.2f}", flush=True)
    await conn.close()
    await pg.close()


class NoWatchLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors: our statements take the io-thread path."""

    def add_reader(self, *args):
        raise NotImplementedError


# ---- peak memory, each peer in a process of its own ----

MEMORY_SCRIPT = r"""
import asyncio, gc, resource, sys
import asyncpg, vorka

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20

def peak_mb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

async def main(peer, dsn, sql):
    if peer.startswith("vorka"):
        await vorka._pg.init(dsn, vorka._pg.PoolConfig(max_connections=1))
        await vorka._pg.query_one("SELECT 1 AS x")
        go = lambda: vorka._pg.query(sql)
    else:
        conn = await asyncpg.connect(dsn)
        go = lambda: conn.fetch(sql)
    gc.collect()
    base = rss_mb()
    rows = await go()
    held = rss_mb() - base
    peak = peak_mb() - base
    print(f"{len(rows)} {held:.1f} {peak:.1f}")

factory = NoWatchLoop if sys.argv[1] == "vorka-io" else asyncio.new_event_loop
asyncio.run(main(*sys.argv[1:4]), loop_factory=factory)
"""


def memory():
    shapes = {"mixed A": MIXED["mixed A"], "text": ["int8", "text", "varchar"], "numbers": ["int8", "int4", "float8"]}
    for label, names in shapes.items():
        sql = f"SELECT {', '.join(col(n) for n in names)} FROM {TABLE}"
        for peer in ("vorka", "vorka-io", "asyncpg"):
            out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, peer, DSN, sql], capture_output=True, text=True,
                                 env=os.environ, timeout=600)
            if out.returncode:
                print(out.stderr)
                continue
            n, held, peak = out.stdout.split()
            held, peak = float(held), float(peak)
            print(f"  300k rows {label:<8} {peer:<9} held {held:6.0f} MB  peak {peak:6.0f} MB  peak/held {peak / held:.2f}",
                  flush=True)


if __name__ == "__main__":
    asyncio.run(setup())
    only = arg("--only")
    if only in (None, "loop"):
        asyncio.run(run_shapes("loop"))
    if only in (None, "io"):
        asyncio.run(run_shapes("io"), loop_factory=NoWatchLoop)
    if not QUICK and only is None:
        print("memory:")
        memory()
