"""Awaited no-op native calls through the bridge vs loop.run_in_executor, in one asyncio loop.

Prints both rates and their ratio, and the time `import vorka` takes in a fresh interpreter.
"""
import asyncio
import os
import subprocess
import sys
import time

import _vorka_bridge_test as bridge

N = 100_000
BATCH = 1_000  # awaits in flight at once, as a server would have


def noop():
    return None


async def rate(make):
    start = time.perf_counter()
    for _ in range(N // BATCH):
        await asyncio.gather(*[make() for _ in range(BATCH)])
    return N / (time.perf_counter() - start)


async def main():
    loop = asyncio.get_running_loop()
    await rate(bridge.noop)  # warm-up: threads and caches
    ours = await rate(bridge.noop)
    theirs = await rate(lambda: loop.run_in_executor(None, noop))
    print(f"bridge noop:           {ours:12,.0f} calls/s")
    print(f"run_in_executor noop:  {theirs:12,.0f} calls/s")
    print(f"ratio (goal >= 5x):    {ours / theirs:12.1f}x")


def import_time_ms():
    code = "import time; t = time.perf_counter(); import vorka; print((time.perf_counter() - t) * 1000)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code], env=os.environ).decode()) for _ in range(5)]
    return sorted(runs)[len(runs) // 2]


if __name__ == "__main__":
    asyncio.run(main())
    print(f"import vorka (median of 5, goal < 30 ms): {import_time_ms():.1f} ms")
