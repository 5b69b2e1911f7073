"""The pool under an address-space limit a little above what the process holds: 24 queries of
1k to 2M rows on 8 connections, each under a time-out, on both paths. Every await ends with its
rows, MemoryError, another error or its time-out; no callback of ours fails on the loop, the
process lives, and the pool serves the next call once memory is back.
"""
import os
import subprocess
import sys

import pytest

pytestmark = [
    pytest.mark.timeout(180),
    pytest.mark.no_sanitizer(reason="an address-space limit is meaningless beside a sanitizer's shadow memory"),
]

# argv: dsn, path, room in MiB above the size the child has once the pool is up.
CHILD = r"""
import asyncio, resource, sys, vorka
pg = vorka._pg

class SturdyLoop(asyncio.SelectorEventLoop):
    # asyncio's own read of its wake-up pipe finds no memory as well; its error then escapes the
    # loop from the reporting of it. The wake-up is read on the next turn instead.
    def _read_from_self(self):
        try:
            super()._read_from_self()
        except MemoryError:
            pass

class NoWatchLoop(SturdyLoop):
    def add_reader(self, *args):
        raise NotImplementedError

ROWS = [1000, 20000, 200000, 2000000]
ended, failed_callbacks = [], []

async def one(i):
    sql = f"SELECT g, repeat('x', 40) AS s FROM generate_series(1, {ROWS[i % len(ROWS)]}) g"
    try:
        await asyncio.wait_for(pg.query(sql), 0.3 + (i % 5) * 0.4)
        ended.append("rows")
    except asyncio.TimeoutError:
        ended.append("timeout")
    except MemoryError:
        ended.append("memory")
    except Exception as e:
        ended.append(type(e).__name__)

async def main():
    loop = asyncio.get_running_loop()
    # A MemoryError in a callback is the loop's own code finding no memory: what is counted is
    # any other failure.
    loop.set_exception_handler(lambda loop, context: isinstance(context.get("exception"), MemoryError)
                               or failed_callbacks.append(context.get("message", "?")))
    await pg.init(sys.argv[1], pg.PoolConfig(max_connections=8, connect_timeout=10))
    size = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (size + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
    for r in range(3):
        await asyncio.gather(*(one(i + r) for i in range(24)))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(len(ended), (await asyncio.wait_for(pg.query_one("SELECT 41 + 1 AS v"), 20))["v"])
    print("failed callbacks:", failed_callbacks[:3])
    await pg.close()

asyncio.run(main(), loop_factory=NoWatchLoop if sys.argv[2] == "io-threads" else SturdyLoop)
"""


@pytest.mark.parametrize("room_mib", [10, 30])
def test_queries_near_the_limit_all_end_and_the_pool_serves_on(base_dsn, path, room_mib):
    # A MemoryError raised while a loop-driven call stepped stayed set while the call let go of
    # its watch and settled its future: the settling failed ("Future.done returned a result
    # with an exception set") and the await was left to its time-out.
    out = subprocess.run([sys.executable, "-c", CHILD, base_dsn, path, str(room_mib)], capture_output=True, text=True,
                         timeout=150, env=os.environ)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == ["72 42", "failed callbacks: []"], out.stderr[-3000:]


# argv: dsn, path, address-space limit in MiB, set before the library is imported (as `ulimit -v`
# or a container sets it): the io threads, the pool and every connection start under it.
LIMIT_FIRST = r"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[3]) << 20, resource.RLIM_INFINITY))
import asyncio, vorka
pg = vorka._pg
""" + CHILD[CHILD.index("class SturdyLoop"):CHILD.index("async def main")] + r"""
async def started(connect_timeout):
    # The callbacks' failures counted, and the pool of 8 up (False when it found no room).
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, context: isinstance(context.get("exception"), MemoryError)
                               or failed_callbacks.append(context.get("message", "?")))
    # The pool may find no room to start under the limit (the io threads of a machine with many
    # CPUs can take it all): a MemoryError each time, or, when not one io thread could map its
    # stack, the RuntimeError "could not start an io thread: ..."; tried again for a while.
    for attempt in range(200):
        try:
            await pg.init(sys.argv[1], pg.PoolConfig(max_connections=8, connect_timeout=connect_timeout))
            return True
        except MemoryError:
            await asyncio.sleep(0.05)
        except RuntimeError as e:
            if not str(e).startswith("could not start an io thread"):
                raise
            await asyncio.sleep(0.05)
    print("no room for the pool")
    return False

async def main():
    if not await started(10):
        return
    for r in range(2):
        await asyncio.gather(*(one(i + r) for i in range(24)))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(len(ended), (await asyncio.wait_for(pg.query_one("SELECT 41 + 1 AS v"), 20))["v"])
    print("failed callbacks:", failed_callbacks[:3])
    print("other errors:", sorted(set(e for e in ended if e not in ("rows", "timeout", "memory")))[:3])
    await asyncio.wait_for(pg.close(), 20)

asyncio.run(main(), loop_factory=NoWatchLoop if sys.argv[2] == "io-threads" else SturdyLoop)
"""


@pytest.mark.parametrize("limit_mib", [200, 260])
def test_a_limit_set_before_import_ends_calls_not_the_process(base_dsn, path, limit_mib):
    # An operation of an io thread's coroutine that could not start for want of memory destroyed
    # the coroutine in the unwinding with a post that failed as well: "terminate called after
    # throwing an instance of 'boost::wrapexcept<std::bad_alloc>'" in nearly every run.
    out = subprocess.run([sys.executable, "-c", LIMIT_FIRST, base_dsn, path, str(limit_mib)], capture_output=True,
                         text=True, timeout=150, env=os.environ)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[:2] == ["48 42", "failed callbacks: []"] or lines == ["no room for the pool"], \
        out.stdout + out.stderr[-3000:]


# argv: dsn, path, limit in MiB (set before import), rounds. Storms of calls that mostly end in
# MemoryError, more of them at once than the pool has connections (so connections come back
# straight to waiting calls), none cut short by a time-out of the caller's.
STORM = LIMIT_FIRST[:LIMIT_FIRST.index("async def main")] + r"""
async def storm(i):
    sql = f"SELECT g, repeat('x', 40) AS s FROM generate_series(1, {ROWS[i % len(ROWS)]}) g"
    try:
        await pg.query(sql)
        ended.append("rows")
    except MemoryError:
        ended.append("memory")
    except Exception as e:
        ended.append(f"{type(e).__name__}: {e}")

async def main():
    if not await started(30):
        return
    for r in range(int(sys.argv[4])):
        await asyncio.gather(*(storm(i + r) for i in range(40)))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    # Every place of the pool came back: eight transactions at once get a connection each (a
    # place lost for good makes the last one fail with the pool's time-out; wait_for only
    # guards against a hang).
    held = [await asyncio.wait_for(pg.begin_transaction(), 90) for _ in range(8)]
    for tx in held:
        await tx.commit()
    print(len(ended), (await asyncio.wait_for(pg.query_one("SELECT 41 + 1 AS v"), 90))["v"])
    print("failed callbacks:", failed_callbacks[:3])
    print("other errors:", sorted(set(e for e in ended if e not in ("rows", "memory")))[:3])
    await asyncio.wait_for(pg.close(), 20)

asyncio.run(main(), loop_factory=NoWatchLoop if sys.argv[2] == "io-threads" else SturdyLoop)
"""


@pytest.mark.parametrize("limit_mib", [220, 260])
def test_after_storms_of_memory_errors_every_place_serves_again(base_dsn, path, limit_mib):
    # A connection handed straight to a waiting call was checked there, and a failure of that
    # step for want of memory lost the pool's place or its waiter: after such a storm every call
    # waited out its time-out, with no connection of the process left on the server.
    out = subprocess.run([sys.executable, "-c", STORM, base_dsn, path, str(limit_mib), "4"], capture_output=True,
                         text=True, timeout=170, env=os.environ)
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[:2] == ["160 42", "failed callbacks: []"] or lines == ["no room for the pool"], \
        out.stdout + out.stderr[-3000:]
