"""BenchmarkResult.from_times against numpy and pytest-benchmark's Stats, in one process run.

    PYTHONPATH=build/python .venv/bin/python bench/qc/bench_stats.py [--samples 1000000]

1. the statistics of --samples lognormal samples held in a Python list: ours (from_times: mean,
   stddev, seven percentiles, histogram, outliers, interval) against numpy on the same list
   (asarray, then the same figures) and pytest-benchmark's Stats (update per sample, then every
   field); best of several runs each
2. 1,000 reads of r.stats.mean_ms on results of 10 and of --samples samples: a read shares the
   result's record, so both should cost the same
"""

import argparse
import time

import numpy as np
from pytest_benchmark.stats import Stats

from vorka import _farsk


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def ours(data):
    return _farsk.BenchmarkResult.from_times("bench", data)


def with_numpy(data):
    a = np.asarray(data, dtype=np.float64)
    mean, total, lo, hi = a.mean(), a.sum(), a.min(), a.max()
    std = a.std(ddof=1)
    p25, p50, p75, p95, p99, p999, p9999 = np.percentile(a, [25, 50, 75, 95, 99, 99.9, 99.99])
    counts, _ = np.histogram(a, bins=10)
    iqr = p75 - p25
    low = int((a < p25 - 1.5 * iqr).sum())
    high = int((a > p75 + 1.5 * iqr).sum())
    return mean, total, lo, hi, std, p50, p95, p99, p999, p9999, counts, low, high, std / np.sqrt(a.size)


def with_pytest_benchmark(data):
    s = Stats()
    for x in data:
        s.update(x)
    return s.as_dict()


def read_cost(result, reads=1000):
    def loop():
        for _ in range(reads):
            result.stats.mean_ms
    return best_of(5, loop) / reads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=1_000_000)
    n = parser.parse_args().samples
    data = np.random.default_rng(7).lognormal(0.0, 0.5, n).tolist()

    r = ours(data)
    ref = with_numpy(data)
    assert abs(r.stats.median_ms - ref[5]) <= 1e-12 * abs(ref[5]), "medians differ"

    t_ours = best_of(5, lambda: ours(data))
    t_numpy = best_of(5, lambda: with_numpy(data))
    t_pb = best_of(2, lambda: with_pytest_benchmark(data))
    print(f"statistics of {n:,} lognormal samples (Python list), best run:")
    print(f"  vorka from_times       {t_ours * 1e3:9.1f} ms")
    print(f"  numpy                  {t_numpy * 1e3:9.1f} ms   ratio numpy/vorka {t_numpy / t_ours:6.2f}x")
    print(f"  pytest-benchmark Stats {t_pb * 1e3:9.1f} ms   ratio pytest-benchmark/vorka {t_pb / t_ours:6.2f}x")

    small = ours(data[:10])
    c_small, c_big = read_cost(small), read_cost(r)
    print("r.stats.mean_ms, 1,000 reads, best run:")
    print(f"  10 samples             {c_small * 1e9:9.0f} ns per read")
    print(f"  {n:,} samples    {c_big * 1e9:9.0f} ns per read   ratio {c_big / c_small:5.2f}x")


if __name__ == "__main__":
    main()
