"""LruCache against cachetools.LRUCache: 10^6 operations (80% get, keys twice the capacity) at
capacities 10^3, 10^4 and 10^5. Each side runs in its own subprocess over the same operation
list; prints ns per operation (the bare loop subtracted) and the ratio theirs / ours."""
import os
import subprocess
import sys

N = int(os.environ.get("BENCH_LRU_N", "1000000"))

SIDE = r"""
import random, sys, time
side, cap, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
keys = [f"key-{i}" for i in range(2 * cap)]
ops = [(rng.random() < 0.8, rng.choice(keys)) for _ in range(n)]
if side == "vorka":
    from vorka._util import LruCache
    c = LruCache(cap)
    get, put = c.get, c.put
else:
    import cachetools
    c = cachetools.LRUCache(cap)
    get, put = c.get, c.__setitem__
start = time.perf_counter()
for is_get, k in ops:
    if is_get:
        get(k)
    else:
        put(k, 1)
elapsed = time.perf_counter() - start
noop = lambda *a: None
start = time.perf_counter()
for is_get, k in ops:
    if is_get:
        noop(k)
    else:
        noop(k, 1)
bare = time.perf_counter() - start
print((elapsed - bare) / n * 1e9)
"""


def side(name, cap):
    out = subprocess.run([sys.executable, "-c", SIDE, name, str(cap), str(N)], capture_output=True, text=True,
                         check=True, env=dict(os.environ))
    return float(out.stdout)


def main():
    print(f"LruCache, {N} operations (80% get), ns per operation beyond a no-op call")
    for cap in (10**3, 10**4, 10**5):
        ours, theirs = side("vorka", cap), side("cachetools", cap)
        print(f"  capacity {cap:>6}: vorka {ours:7.1f}  cachetools {theirs:7.1f}  ratio {theirs / max(ours, 1e-9):5.2f}x")


if __name__ == "__main__":
    main()
