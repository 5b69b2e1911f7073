"""Presto client benchmark: vorka._hive.presto beside PyHive's presto cursor and the trino client.

The coordinator (bench/hive/coordinator.py, replies prepared ahead) runs in its own process
pinned to CPU 0; the clients run in this process, kept off CPU 0. Scenarios:
  1. 2,000 statements one after another on one connection (POST and two polls each): statements/s
  2. 2,000 statements over 32 connections at once (the peers: 32 threads, a connection each)
  3. one statement of 200,000 rows x 6 columns in pages of 10,000: time and peak RSS over idle,
     each client in a fresh process
Goals: (1) at least 2x the faster peer; (2) at least 4x; (3) at least 2x, with a lower peak RSS.
--quick runs a tenth of the statements.
Run: PYTHONPATH=build/python .venv/bin/python bench/hive/bench_hive.py [--quick]
"""
import asyncio
import os
import pathlib
import resource
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
QUICK = "--quick" in sys.argv
STATEMENTS = 200 if QUICK else 2000
CONNECTIONS = 32


def start_coordinator():
    cmd = [sys.executable, str(HERE / "coordinator.py")]
    if os.cpu_count() and os.cpu_count() > 1:
        cmd = ["taskset", "-c", "0"] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, f"http://127.0.0.1:{port}", port


# ---- the three clients ----

def ours_serial(base, n):
    from vorka import _hive

    async def go():
        conn = _hive.presto(base, user="bench")
        for _ in range(n):
            await conn.execute("SELECT 1")

    asyncio.run(go())


def ours_parallel(base, n, conns):
    from vorka import _hive

    async def go():
        cs = [_hive.presto(base, user="bench") for _ in range(conns)]

        async def worker(c, k):
            for _ in range(k):
                await c.execute("SELECT 1")

        await asyncio.gather(*(worker(c, n // conns + (i < n % conns)) for i, c in enumerate(cs)))

    asyncio.run(go())


def pyhive_cursor(port):
    from pyhive import presto
    return presto.connect(host="127.0.0.1", port=port, username="bench").cursor()


def trino_cursor(port):
    import trino
    return trino.dbapi.connect(host="127.0.0.1", port=port, user="bench").cursor()


def peer_serial(make, port, n):
    cur = make(port)
    for _ in range(n):
        cur.execute("SELECT 1")
        cur.fetchall()


def peer_parallel(make, port, n, conns):
    def worker(k):
        cur = make(port)
        for _ in range(k):
            cur.execute("SELECT 1")
            cur.fetchall()

    threads = [threading.Thread(target=worker, args=(n // conns + (i < n % conns),)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def timed(fn, *args):
    started = time.perf_counter()
    fn(*args)
    return time.perf_counter() - started


# ---- scenario 3, in a child process per client ----

def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child(name, base, port):
    if name == "vorka":
        from vorka import _hive
        conn = _hive.presto(base, user="bench")
        idle = rss_kb()
        started = time.perf_counter()

        async def go():
            return await conn.execute("big")

        rows = len(asyncio.run(go()))
    else:
        cur = pyhive_cursor(port) if name == "pyhive" else trino_cursor(port)
        idle = rss_kb()
        started = time.perf_counter()
        cur.execute("big")
        rows = len(cur.fetchall())
    seconds = time.perf_counter() - started
    assert rows == 200_000, rows
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(seconds, idle, peak)


def big_in_child(name, base, port):
    out = subprocess.run([sys.executable, __file__, "--child", name, base, str(port)], capture_output=True, text=True,
                         check=True, env={**os.environ})
    seconds, idle, peak = out.stdout.split()
    return float(seconds), (int(peak) - int(idle)) / 1024


def main():
    try:
        os.sched_setaffinity(0, set(range(1, os.cpu_count())) or {0})
    except (AttributeError, OSError):
        pass
    proc, base, port = start_coordinator()
    try:
        print(f"Presto client benchmark ({STATEMENTS} statements, coordinator on CPU 0)")
        # warm-up: connections, imports, the bridge's threads
        ours_serial(base, 20)
        peer_serial(pyhive_cursor, port, 20)
        peer_serial(trino_cursor, port, 20)

        print("\n1. statements one after another on one connection")
        rates = {
            "vorka": STATEMENTS / timed(ours_serial, base, STATEMENTS),
            "pyhive": STATEMENTS / timed(peer_serial, pyhive_cursor, port, STATEMENTS),
            "trino": STATEMENTS / timed(peer_serial, trino_cursor, port, STATEMENTS),
        }
        for k, v in rates.items():
            print(f"   {k:7s} {v:9.0f} statements/s")
        best = max(rates["pyhive"], rates["trino"])
        print(f"   ratio over the faster peer: {rates['vorka'] / best:.2f}x (goal 2x)")

        print(f"\n2. statements over {CONNECTIONS} connections at once")
        rates = {
            "vorka": STATEMENTS / timed(ours_parallel, base, STATEMENTS, CONNECTIONS),
            "pyhive": STATEMENTS / timed(peer_parallel, pyhive_cursor, port, STATEMENTS, CONNECTIONS),
            "trino": STATEMENTS / timed(peer_parallel, trino_cursor, port, STATEMENTS, CONNECTIONS),
        }
        for k, v in rates.items():
            print(f"   {k:7s} {v:9.0f} statements/s")
        best = max(rates["pyhive"], rates["trino"])
        print(f"   ratio over the faster peer: {rates['vorka'] / best:.2f}x (goal 4x)")

        print("\n3. one statement of 200,000 rows x 6 columns, pages of 10,000 (fresh process each)")
        results = {name: big_in_child(name, base, port) for name in ("vorka", "pyhive", "trino")}
        for k, (s, mb) in results.items():
            print(f"   {k:7s} {s:7.2f} s   peak RSS over idle {mb:7.1f} MiB")
        best = min(results["pyhive"][0], results["trino"][0])
        lowest = min(results["pyhive"][1], results["trino"][1])
        print(f"   time ratio over the faster peer: {best / results['vorka'][0]:.2f}x (goal 2x); "
              f"peak RSS {results['vorka'][1]:.1f} MiB against {lowest:.1f} MiB")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
