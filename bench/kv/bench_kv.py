"""KvClient and _KvPool against redis-py's asyncio client, in one process run.

Our side talks to bench/kv/kv_bench_server (a one-thread C++ Asio store, like Redis on one
thread); redis-py (with hiredis) talks to the Redis of scripts/services.sh. The round trip is
the same shape (one request, one reply, loopback), the servers differ: the ratios compare
client stacks, not servers.

    PYTHONPATH=build/python .venv/bin/python bench/kv/bench_kv.py [--ops 100000] [--rounds 10] [--rss-seconds 60]

1. concurrency 1: set+get of 100-byte values, KvClient vs Redis(single_connection_client=True)
2. concurrency 64: _KvPool(min=max=64) vs ConnectionPool(max_connections=64), then max_size=16
   (1 and 2 run --rounds interleaved rounds, ours then theirs; the ratio's range over the rounds
   is printed, as other processes' load moves both sides' figures)
3. acquire overhead: pool minus single connection per op at concurrency 1, both libraries
4. mget/mset of 1,000 keys per call
5. RSS at concurrency 64 over --rss-seconds (0 skips)
"""

import argparse
import asyncio
import os
import pathlib
import resource
import socket
import subprocess
import time

import redis.asyncio as aioredis
from vorka._qem import KvClient, _KvPool, _PoolConfig

ROOT = pathlib.Path(__file__).resolve().parents[2]
VALUE = b"v" * 100


def start_server():
    binary = pathlib.Path(os.environ.get("VORKA_BUILD_DIR", ROOT / "build")) / "bench" / "kv" / "kv_bench_server"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([str(binary), str(port)])
    for _ in range(250):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, f"127.0.0.1:{port}"
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("kv_bench_server did not start")


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p))] * 1e6


async def sequential(client, ops):
    """set+get pairs; returns ops/s (each set and each get counts) and per-op latencies."""
    lat = []
    clock = time.perf_counter
    start = clock()
    for i in range(ops // 2):
        key = f"k{i % 1000}"
        t0 = clock()
        await client.set(key, VALUE)
        t1 = clock()
        await client.get(key)
        t2 = clock()
        lat.append(t1 - t0)
        lat.append(t2 - t1)
    return ops / (clock() - start), lat


async def concurrent(client, ops, tasks):
    per = ops // tasks
    lat = []
    clock = time.perf_counter

    async def worker(w):
        for i in range(per // 2):
            key = f"k{w}:{i % 100}"
            t0 = clock()
            await client.set(key, VALUE)
            t1 = clock()
            await client.get(key)
            t2 = clock()
            lat.append(t1 - t0)
            lat.append(t2 - t1)

    start = clock()
    await asyncio.gather(*(worker(w) for w in range(tasks)))
    return per * tasks / (clock() - start), lat


def line(name, rate, lat):
    print(f"  {name:<44} {rate:>10,.0f} ops/s   p50 {pct(lat, 0.5):7.1f} us   p99 {pct(lat, 0.99):7.1f} us")


async def interleaved(rounds, ops, run, ours, theirs):
    """Rounds of ours then theirs, ops split over them; prints totals and the per-round ratios."""
    per = max(ops // rounds, 128)
    totals = {ours[0]: [0.0, []], theirs[0]: [0.0, []]}
    ratios = []
    for _ in range(rounds):
        rates = []
        for name, client in (ours, theirs):
            rate, lat = await run(client, per)
            totals[name][0] += per / rate
            totals[name][1] += lat
            rates.append(rate)
        ratios.append(rates[0] / rates[1])
    for name, (seconds, lat) in totals.items():
        line(name, per * rounds / seconds, lat)
    ratios.sort()
    print(f"  ratio {totals[theirs[0]][0] / totals[ours[0]][0]:.2f}x overall, rounds {ratios[0]:.2f}-{ratios[-1]:.2f}x "
          f"(median {ratios[len(ratios) // 2]:.2f}x)\n")


async def main(args):
    proc, addr = start_server()
    redis_port = int(os.environ.get("VORKA_REDIS_PORT", "56379"))
    try:
        ops = args.ops
        print(f"ours: kv_bench_server on {addr}; redis-py {aioredis.__name__} (hiredis) on Redis 127.0.0.1:{redis_port}")
        print("same round trip, different servers\n")

        # 1. concurrency 1
        ours = await KvClient.connect(addr)
        theirs = aioredis.Redis(port=redis_port, single_connection_client=True)
        await ours.ping()
        await theirs.ping()
        await sequential(ours, 2000)
        await sequential(theirs, 2000)
        print(f"1. concurrency 1, {ops:,} ops of set+get (100-byte values), {args.rounds} interleaved rounds")
        await interleaved(args.rounds, ops, sequential,
                          ("KvClient", ours), ("redis-py Redis(single_connection_client=True)", theirs))

        # 2. concurrency 64
        for size in (64, 16):
            pool = await _KvPool.connect(_PoolConfig(addr, min_size=size, max_size=size, acquire_timeout=60))
            # With fewer connections than tasks, redis-py's plain pool raises "Too many
            # connections"; its blocking pool waits, as ours does.
            pool_class = aioredis.ConnectionPool if size >= 64 else aioredis.BlockingConnectionPool
            rpool = pool_class(port=redis_port, max_connections=size)
            rclient = aioredis.Redis(connection_pool=rpool)
            await concurrent(pool, 6400, 64)
            await concurrent(rclient, 6400, 64)
            print(f"2. concurrency 64, {ops:,} ops, pool size {size}, {args.rounds} interleaved rounds")
            await interleaved(args.rounds, ops, lambda c, n: concurrent(c, n, 64),
                              (f"_KvPool(min_size={size}, max_size={size})", pool),
                              (f"redis-py {pool_class.__name__}(max_connections={size})", rclient))
            await rpool.aclose()

        # 3. acquire overhead: blocks of each side alternate; the fastest block of each is
        # compared, so load from other processes does not land on one side only.
        pool1 = await _KvPool.connect(_PoolConfig(addr, min_size=1, max_size=1))
        rpool1 = aioredis.Redis(port=redis_port)
        block = 2000
        best = {"pool": 0.0, "single": 0.0, "rpool": 0.0, "rsingle": 0.0}
        for _ in range(max(3, ops // (4 * block))):
            for name, c in (("pool", pool1), ("single", ours), ("rpool", rpool1), ("rsingle", theirs)):
                rate, _ = await sequential(c, block)
                best[name] = max(best[name], rate)
        print("3. acquire overhead per op at concurrency 1 (pool minus single connection, best blocks)")
        print(f"  _KvPool - KvClient: {(1 / best['pool'] - 1 / best['single']) * 1e6:6.2f} us")
        print(f"  redis-py pool - single connection: {(1 / best['rpool'] - 1 / best['rsingle']) * 1e6:6.2f} us\n")

        # 4. batches of 1,000 keys
        keys = [f"b{i}" for i in range(1000)]
        pairs = [(k, VALUE) for k in keys]
        mapping = dict(pairs)
        rounds = max(20, ops // 2000)
        t0 = time.perf_counter()
        for _ in range(rounds):
            await ours.mset(pairs)
            await ours.mget(keys)
        t_ours = (time.perf_counter() - t0) / rounds
        t0 = time.perf_counter()
        for _ in range(rounds):
            await theirs.mset(mapping)
            await theirs.mget(keys)
        t_theirs = (time.perf_counter() - t0) / rounds
        print(f"4. mset+mget of 1,000 keys, {rounds} rounds")
        print(f"  KvClient {t_ours * 1e3:7.2f} ms per mset+mget   redis-py {t_theirs * 1e3:7.2f} ms   "
              f"ratio {t_theirs / t_ours:.2f}x\n")

        # 5. RSS at concurrency 64
        if args.rss_seconds:
            pool = await _KvPool.connect(_PoolConfig(addr, min_size=64, max_size=64))
            end = time.monotonic() + args.rss_seconds
            samples = []
            while time.monotonic() < end:
                await concurrent(pool, 12800, 64)
                samples.append(int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize() >> 20)
            print(f"5. RSS over {args.rss_seconds}s at concurrency 64: first {samples[0]} MiB, "
                  f"max {max(samples)} MiB, last {samples[-1]} MiB")
        await theirs.aclose()
        await rpool1.aclose()
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--ops", type=int, default=100_000)
    p.add_argument("--rss-seconds", type=int, default=60)
    p.add_argument("--rounds", type=int, default=10)
    asyncio.run(main(p.parse_args()))
