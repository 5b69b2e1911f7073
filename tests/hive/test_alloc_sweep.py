# tests/hive/test_alloc_sweep.py: Presto statements with each allocation of a burst failing in turn
# (tests/fail_new): every statement ends with its rows, MemoryError or the word that it was
# dropped, and the connection serves the statements after it.
import pathlib

import pytest

pytestmark = [pytest.mark.timeout(150), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

HIVE_TESTS = pathlib.Path(__file__).resolve().parent

# argv: the Ns, this folder, "asio" when Asio's own allocations count too, failures in a row.
CHILD = r"""
import asyncio
sys.path.insert(0, sys.argv[2])
from fake_coordinator import FakeCoordinator
from vorka import _hive

coordinator = FakeCoordinator().start()
ASIO, IN_A_ROW = sys.argv[3] == "asio", int(sys.argv[4])
CONNECTION = _hive.presto(coordinator.base)

async def burst():
    return await asyncio.gather(*(call(lambda: CONNECTION.execute("SELECT n, s FROM t")) for _ in range(3)),
                                return_exceptions=True)

def served(after):
    return all(kind(r) == "ok" and len(r) == 3 for r in after)

sweep(lambda n: asyncio.run(burst_sweep_one(n, IN_A_ROW, ASIO, burst, served)))
coordinator.stop()
"""


class TestEachAllocationFailing:
    # The burst makes about 610 operator new calls, 700 with Asio's own allocations.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 620), ("asio", 710)])
    def test_statements_end_and_the_connection_serves_on(self, fail_new_sweep, kinds, count, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, count)), args=(HIVE_TESTS, kinds, in_a_row))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped"}}
        assert not bad, bad
        assert any("memory" in o for o in outcomes.values())
