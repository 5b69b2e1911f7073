"""run_parallel_async against pytest and pytest-xdist, in one process run.

    PYTHONPATH=build/python .venv/bin/python bench/qc/bench_runner.py [--tests 1000]

1. per-test overhead: --tests trivial descriptors at max_workers=8, against pytest running as
   many trivial tests in a subprocess (less its start-up on an empty file) and pytest -n 8
2. 100 bodies of time.sleep(0.1) at max_workers=10, against pytest -n 10; the peak thread
   count of our run is printed beside it
"""

import argparse
import asyncio
import os
import subprocess
import sys
import tempfile
import threading
import time

from vorka import _farsk


def os_threads():
    return len(os.listdir("/proc/self/task"))


class Suite:
    def setup_suite(self): pass
    def teardown_suite(self): pass
    def setup(self): pass
    def teardown(self): pass


class Trivial:
    def __init__(self, name, body):
        self.meta = _farsk.TestMeta(name)
        self.body = body

    def get_meta(self):
        return self.meta

    def __call__(self, suite):
        self.body()


def ours(n, workers, body, watch_threads=False):
    tests = [Trivial(f"t{i}", body) for i in range(n)]
    peak = [os_threads()]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], os_threads())
            time.sleep(0.005)

    async def main():
        return await _farsk.TestRunner(max_workers=workers).run_parallel_async(Suite(), tests)

    w = threading.Thread(target=watch if watch_threads else lambda: None)
    w.start()
    t = time.perf_counter()
    results = asyncio.run(main())
    elapsed = time.perf_counter() - t
    stop.set()
    w.join()
    assert len(results) == n and all(r.is_passed() for r in results)
    return elapsed, peak[0]


def pytest_time(directory, *extra):
    t = time.perf_counter()
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:randomly", *extra,
                    directory], check=False, capture_output=True)
    return time.perf_counter() - t


def write(directory, name, text):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "w") as fh:
        fh.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tests", type=int, default=1000)
    args = ap.parse_args()
    n = args.tests
    with tempfile.TemporaryDirectory() as tmp:
        empty, trivial, sleepy = (os.path.join(tmp, d) for d in ("empty", "trivial", "sleepy"))
        write(empty, "test_empty.py", "")
        write(trivial, "test_trivial.py", "".join(f"def test_{i}():\n    pass\n" for i in range(n)))
        write(sleepy, "test_sleepy.py",
              "import time\n" + "".join(f"def test_{i}():\n    time.sleep(0.1)\n" for i in range(100)))

        ours(50, 8, lambda: None)  # warm the runtime
        mine, _ = ours(n, 8, lambda: None)
        start_up = pytest_time(empty)
        plain = pytest_time(trivial) - start_up
        xdist = pytest_time(trivial, "-n", "8") - pytest_time(empty, "-n", "8")
        print(f"{n} trivial tests")
        print(f"  run_parallel_async(8)  {mine * 1e3:8.1f} ms  {mine / n * 1e6:7.1f} us/test")
        print(f"  pytest                 {plain * 1e3:8.1f} ms  {plain / n * 1e6:7.1f} us/test  ratio {plain / mine:6.1f}x")
        print(f"  pytest -n 8            {xdist * 1e3:8.1f} ms  {xdist / n * 1e6:7.1f} us/test  ratio {xdist / mine:6.1f}x")

        before = os_threads()
        slept, peak = ours(100, 10, lambda: time.sleep(0.1), watch_threads=True)
        xdist_sleep = pytest_time(sleepy, "-n", "10")
        print("100 x time.sleep(0.1)")
        print(f"  run_parallel_async(10) {slept:6.2f} s   threads {before} -> peak {peak}")
        print(f"  pytest -n 10           {xdist_sleep:6.2f} s   ratio {xdist_sleep / slept:5.1f}x")


if __name__ == "__main__":
    main()
