# tests/mongo/test_alloc_sweep.py: init and a burst of driver calls against the fake server with
# each allocation failing in turn (tests/fail_new), operator new's and then aligned_alloc's too,
# where libbson takes its bson_t and the driver's structures (and ended the process on a null):
# every call ends with its answer, MemoryError or a clear error, the calls after it are answered
# exactly, and close() ends the client.
import pathlib

import pytest

pytestmark = [pytest.mark.timeout(120), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

MONGO_TESTS = pathlib.Path(__file__).resolve().parent

# argv: the Ns, this folder, "asio" when aligned_alloc counts too, failures in a row.
CHILD = r"""
import asyncio
sys.path.insert(0, sys.argv[2])
from fake_server import FakeMongo
from vorka import _zardin as zardin

server = FakeMongo()
ASIO, IN_A_ROW = sys.argv[3] == "asio", int(sys.argv[4])
D = zardin.Document

def mongo_kind(r):
    # The calls after an init that failed say so.
    k = kind(r)
    return "uninitialized" if k == "RuntimeError: MongoDB not initialized. Call init() first." else k

async def burst():
    # Each kind of driver call: cursor reads, a count, writes, a bulk write.
    return await asyncio.gather(
        call(lambda: D.find("c", {"a": 1})),
        call(lambda: D.count("c", {"a": {"$gt": 0}})),
        call(lambda: D.insert_many("c", [{"a": 1}, {"a": 2}])),
        call(lambda: D.update_one("c", {"a": 1}, {"b": 2})),
        call(lambda: D.delete_many("c", {"a": 1})),
        call(lambda: D.aggregate("c", [{"$match": {"a": 1}}])),
        call(lambda: zardin.QueryBuilder("c").filter_raw({"a": 1}).to_list()),
        call(lambda: D.bulk_write("c", [{"op": "delete_one", "filter": {"a": 1}}])),
        return_exceptions=True)

async def started_and_burst():
    started = await asyncio.gather(call(lambda: zardin.init(server.url)), return_exceptions=True)
    return started + await burst()

def shape(results):
    # What the fake answers, with the count of the fresh ids insert_many makes for the ids.
    return [len(r) if isinstance(r, list) and r and not isinstance(r[0], dict) else r for r in results]

# The fake finds nothing and reports no write.
ANSWERS = [[], 0, 2, 0, 0, [], [], {"inserted_count": 0, "matched_count": 0, "modified_count": 0, "deleted_count": 0,
                                    "upserted_count": 0, "upserted_ids": {}, "write_errors": []}]

async def main(n):
    ended = await armed(started_and_burst(), n, IN_A_ROW, ASIO)
    if ended is None:
        return "a call never ended"
    kinds = sorted({mongo_kind(r) for r in ended})
    if bad := unexpected(kinds, "uninitialized"):
        return bad
    if "uninitialized" in kinds and kind(ended[0]) != "memory":
        return f"the calls after init's {kind(ended[0])}: uninitialized"
    try:
        if not zardin.is_connected():
            await asyncio.wait_for(zardin.init(server.url), 20)
        after = shape(await asyncio.wait_for(burst(), 20))
        if after != ANSWERS:
            return f"the calls after the failure: {after}"
        await asyncio.wait_for(zardin.close(), 20)
    except asyncio.TimeoutError:
        return "a call after the failure never ended"
    return " ".join(kinds)

sweep(lambda n: asyncio.run(main(n)))
server.stop()
"""


class TestEachAllocationFailing:
    # init and the burst make 100 to 140 operator new calls, about 330 with aligned_alloc's; past
    # the end none fails.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 150), ("asio", 340)])
    def test_calls_end_and_the_client_serves_on(self, fail_new_sweep, kinds, count, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, count)), args=(MONGO_TESTS, kinds, in_a_row))
        ended = {"ok", "memory", "dropped", "uninitialized"}
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= ended}
        assert not bad, bad
        assert any("memory" in o for o in outcomes.values())
