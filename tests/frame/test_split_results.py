"""Sorting, taking rows and stack split over the kernel threads give the result of a one-thread
run.

The same script runs in two child processes, one with the default threads and one limited to a
single thread (VORKA_KERNEL_THREADS=1, which also cuts the rows into other blocks); every result
must hash the same. The tables are long enough for many blocks and have columns of every kind.
"""
import os

import pytest

SCRIPT = r"""
import hashlib, random
from vorka import _frame as F

rng = random.Random(5)
n = 200_001
words = [f"w{i} é" for i in range(3000)]
data = {
    "i": [rng.choice([None, rng.randint(-10**6, 10**6)]) for _ in range(n)],
    "f": [rng.choice([None, float("nan"), -0.0, 0.0, rng.gauss(0, 1e3)]) for _ in range(n)],
    "s": [rng.choice([None] + words) for _ in range(n)],
    "m": [rng.choice([None, 1, 1.0, True, "x"]) for _ in range(n)],
}
df = F.DataFrame(data)

def digest(d):
    return hashlib.sha256(repr(d).encode()).hexdigest()

for by in data:
    for ascending in (True, False):
        print(by, ascending, digest(df.sort_values(by, ascending=ascending).to_dict()),
              digest(df[by].sort_values(ascending=ascending).tolist()))
print("stack", digest(df.stack(["f", "s", "f"]).to_dict()))
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: nothing runs in parallel")
def test_parallel_run_equals_one_thread_run(run_kernel_threads):
    parallel = run_kernel_threads(SCRIPT, None)
    assert len(parallel) == 9
    assert parallel == run_kernel_threads(SCRIPT, 1)
