# tests/mongo/test_exit_mid_call.py: the interpreter exits while daemon threads' loops have
# MongoDB calls in flight, more than the driver's gate admits at once. exit() ran the driver's
# finalisers and the static destructors under blocking-pool jobs still inside the driver, and a
# job that ended released the gate's next job from a destroyed queue: 10-20 of 100 such children
# ended with SIGSEGV or SIGABRT "double free or corruption".
import concurrent.futures
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(240)

# argv: the connection string. Three daemon threads, each with its own loop, keep 100 writes and
# reads in flight until the process exits under them.
CHILD = """
import asyncio, sys, threading
from vorka import _zardin as zardin

D = zardin.Document

async def calls(i):
    while True:
        await asyncio.gather(*(D.insert_many(f"c{i}", [{"a": k} for k in range(5)]) for _ in range(50)),
                             *(zardin.QueryBuilder(f"c{i}").limit(5).to_list() for _ in range(50)),
                             return_exceptions=True)

async def main():
    await zardin.init(sys.argv[1])
    for i in range(3):
        threading.Thread(target=lambda i=i: asyncio.run(calls(i)), daemon=True).start()
    await asyncio.sleep(0.3)

asyncio.run(main())
print("done", flush=True)
"""

RUNS = 40


def test_exit_with_driver_calls_in_flight(mongo_port, db_name):
    url = f"mongodb://127.0.0.1:{mongo_port}/{db_name}"

    def one(_):
        out = subprocess.run([sys.executable, "-c", CHILD, url], capture_output=True, text=True, timeout=60)
        return out.returncode, out.stdout.strip(), out.stderr[-1500:]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        ended = list(pool.map(one, range(RUNS)))
    failed = [e for e in ended if e[:2] != (0, "done")]
    assert not failed, f"{len(failed)} of {RUNS} exits failed; the first: {failed[0]}"
