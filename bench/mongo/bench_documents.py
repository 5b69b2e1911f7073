"""vorka._zardin's documents against pymongo (MongoClient and AsyncMongoClient), on the running
server (VORKA_MONGO_PORT, default 57017), each side on fresh collections of one database.

Round trips (wall time, client CPU time with every thread counted, by time.process_time()):
  insert   N small documents in 100 insert_many batches
  find     the N documents back with a filter (Document.find and QueryBuilder.to_list)
  agg      $match + $group $sum over them
  by_id    K find_by_id, one after another and all at once (asyncio.gather); per read
BSON on 10,000 nested documents of about 400 bytes:
  encode   Document("c", d)  vs bson.encode(d)
  decode   Document.to_dict() vs bson.decode(b, CodecOptions(tz_aware=True))
Peak RSS of the N-document find: each side in a child process of its own (the growth of
ru_maxrss over the find).

Ratios are peer / vorka: above 1 means vorka is faster (or smaller). Goals: conversions >= 1.5x;
every round trip >= 1x wall and CPU; find's peak RSS vorka <= 1.3x pymongo.
Usage: python bench/mongo/bench_documents.py [N] (default 100000; K is N / 20).
"""
import asyncio
import datetime
import os
import subprocess
import sys
import time
import uuid

import bson
import pymongo
from bson.codec_options import CodecOptions

from vorka import _zardin as zardin

PORT = int(os.environ.get("VORKA_MONGO_PORT", "57017"))
N = int(sys.argv[1]) if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else 100_000
K = max(N // 20, 1)
BATCHES = 100
TZ = CodecOptions(tz_aware=True)


def small(i):
    return {"i": i, "name": f"user{i}", "score": i * 0.5, "active": i % 2 == 0}


def nested(i):
    return {
        "name": f"Ada Lovelace {i}", "email": "ada@example.com", "age": 36, "score": 98.25, "active": True,
        "notes": None, "visits": 1234567890123,
        "address": {"street": "12 St James's Square", "city": "London", "zip": "SW1Y 4JH", "geo": {"lat": 51.5, "lon": -0.12}},
        "orders": [{"sku": f"SKU-{j}", "qty": j, "price": 9.99 + j, "gift": j % 2 == 0} for j in range(3)],
        "created": datetime.datetime(2024, 1, 1, 12, 30, tzinfo=datetime.timezone.utc),
        "tags": ["math", "engines", "poetry"],
    }


def measure(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def best3(fn):
    """Reads: the best of three runs (the server's own caches warm up on the first)."""
    return min(measure(fn) for _ in range(3))


def row(name, ours, peers):
    text = f"{name:<28} vorka {ours[0]:9.5f}s wall {ours[1]:9.5f}s cpu"
    for peer_name, peer in peers:
        text += f" | {peer_name} {peer[0]:9.5f}s/{peer[1]:9.5f}s x{peer[0] / ours[0]:5.2f} wall x{peer[1] / max(ours[1], 1e-9):5.2f} cpu"
    print(text, flush=True)


def per_read(t, n):
    return t[0] / n, t[1] / n


# AsyncMongoClient's single reads, in the process that ran the steps before, took tens of
# milliseconds each and then stalled for good (its socket wait polls in 500 ms steps); in a
# fresh process they run at pymongo's speed. They run in a child process under a time limit.
ASYNC_READS = r"""
import asyncio, sys, time, pymongo
url, db, mode, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
async def main():
    client = pymongo.AsyncMongoClient(url)
    ids = [d["_id"] async for d in client[db]["a"].find({}, {"_id": 1}).limit(n)]
    wall, cpu = time.perf_counter(), time.process_time()
    if mode == "seq":
        for i in ids:
            await client[db]["a"].find_one({"_id": i})
    else:
        await asyncio.gather(*(client[db]["a"].find_one({"_id": i}) for i in ids))
    print((time.perf_counter() - wall) / len(ids), (time.process_time() - cpu) / len(ids))
    await client.close()
asyncio.run(main())
"""


def async_reads(db, mode):
    url = f"mongodb://127.0.0.1:{PORT}/{db}"
    try:
        out = subprocess.run([sys.executable, "-c", ASYNC_READS, url, db, mode, str(K)], capture_output=True, text=True,
                             timeout=120, check=True)
    except subprocess.TimeoutExpired:
        print(f"  (AsyncMongoClient {mode} reads stalled: no figure)")
        return []
    wall, cpu = map(float, out.stdout.split())
    return [("async", (wall, cpu))]


def round_trips():
    db = "vorka_bench_" + uuid.uuid4().hex[:8]
    url = f"mongodb://127.0.0.1:{PORT}/{db}"
    sync = pymongo.MongoClient(url)
    aclient = pymongo.AsyncMongoClient(url)
    loop = asyncio.new_event_loop()

    def go(make):
        async def inside():
            return await make()

        return loop.run_until_complete(inside())

    go(lambda: zardin.init(url))
    docs = [small(i) for i in range(N)]
    batches = [docs[b * N // BATCHES:(b + 1) * N // BATCHES] for b in range(BATCHES)]
    flt = {"i": {"$gte": 0}}
    D, Q = zardin.Document, zardin.QueryExpr
    try:
        async def v_insert():
            for batch in batches:
                await D.insert_many("v", batch)

        def p_insert():
            for batch in batches:
                sync[db]["p"].insert_many([dict(d) for d in batch])

        async def a_insert():
            for batch in batches:
                await aclient[db]["a"].insert_many([dict(d) for d in batch])

        row("insert", measure(lambda: go(v_insert)),
            [("pymongo", measure(p_insert)), ("async", measure(lambda: go(a_insert)))])

        async def a_find():
            return await aclient[db]["a"].find(flt).to_list(None)

        found = {}
        ours = best3(lambda: found.__setitem__("v", go(lambda: D.find("v", flt))))
        builder = best3(lambda: go(zardin.QueryBuilder("v").filter(Q.gte("i", 0)).to_list))
        peer = best3(lambda: found.__setitem__("p", list(sync[db]["p"].find(flt))))
        apeer = best3(lambda: go(a_find))
        assert len(found["v"]) == len(found["p"]) == N
        row("find (Document.find)", ours, [("pymongo", peer), ("async", apeer)])
        row("find (to_list)", builder, [("pymongo", peer), ("async", apeer)])

        pipeline = [{"$match": {"active": True}}, {"$group": {"_id": None, "total": {"$sum": "$i"}}}]

        async def a_agg():
            return await (await aclient[db]["a"].aggregate(pipeline)).to_list(None)

        row("aggregate", best3(lambda: go(lambda: D.aggregate("v", pipeline))),
            [("pymongo", best3(lambda: list(sync[db]["p"].aggregate(pipeline)))), ("async", best3(lambda: go(a_agg)))])

        v_ids = [d.id for d in found["v"][:K]]
        p_ids = [d["_id"] for d in found["p"][:K]]

        async def v_seq():
            for i in v_ids:
                await D.find_by_id("v", i)

        def p_seq():
            for i in p_ids:
                sync[db]["p"].find_one({"_id": i})

        async def v_all():
            await asyncio.gather(*(D.find_by_id("v", i) for i in v_ids))

        seq = per_read(best3(lambda: go(v_seq)), K)
        row("find_by_id seq (per read)", seq, [("pymongo", per_read(best3(p_seq), K))] + async_reads(db, "seq"))
        row("find_by_id gather (per read)", per_read(best3(lambda: go(v_all)), K), async_reads(db, "gather"))
    finally:
        go(zardin.close)
        sync.drop_database(db)
        sync.close()
        go(aclient.close)
        loop.close()
    return db


def conversions():
    docs = [nested(i) for i in range(10_000)]
    size = sum(len(bson.encode(d)) for d in docs) / len(docs)
    best = lambda fn: min(measure(fn) for _ in range(5))  # noqa: E731
    made = []
    ours = best(lambda: made.__setitem__(slice(None), [zardin.Document("c", d) for d in docs]))
    peer = best(lambda: [bson.encode(d) for d in docs])
    row(f"encode ({size:.0f} B docs)", ours, [("bson", peer)])
    raw = [bson.encode(d) for d in docs]
    row("decode", best(lambda: [d.to_dict() for d in made]), [("bson", best(lambda: [bson.decode(b, TZ) for b in raw]))])


def start_peak():
    """The current RSS in kB, with the kernel's peak reset to it where allowed (clear_refs 5)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def rss_child(side, db):
    """Peak RSS growth over one N-document find, in kB (run in a child process)."""
    url = f"mongodb://127.0.0.1:{PORT}/{db}"
    flt = {"i": {"$gte": 0}}
    if side == "vorka":
        async def find():
            await zardin.init(url)
            return await zardin.Document.find("c", flt)

        before = start_peak()
        got = asyncio.run(find())
    else:
        client = pymongo.MongoClient(url)
        client.admin.command("ping")
        before = start_peak()
        got = list(client[db]["c"].find(flt))
    assert len(got) == N
    print(peak() - before)


def rss():
    db = "vorka_bench_rss_" + uuid.uuid4().hex[:8]
    client = pymongo.MongoClient(f"mongodb://127.0.0.1:{PORT}/{db}")
    for b in range(BATCHES):
        client[db]["c"].insert_many([small(i) for i in range(b * N // BATCHES, (b + 1) * N // BATCHES)])
    grown = {}
    try:
        for side in ("vorka", "pymongo"):
            out = subprocess.run([sys.executable, __file__, str(N), "--rss", side, db], capture_output=True, text=True,
                                 check=True)
            grown[side] = int(out.stdout.strip().splitlines()[-1])
    finally:
        client.drop_database(db)
        client.close()
    print(f"find peak RSS growth   vorka {grown['vorka'] / 1024:7.1f} MiB | pymongo {grown['pymongo'] / 1024:7.1f} MiB"
          f"  vorka/pymongo x{grown['vorka'] / max(grown['pymongo'], 1):4.2f} (goal <= 1.3)")


if __name__ == "__main__":
    if "--rss" in sys.argv:
        at = sys.argv.index("--rss")
        rss_child(sys.argv[at + 1], sys.argv[at + 2])
    else:
        print(f"N={N} K={K} server port {PORT}")
        conversions()
        round_trips()
        rss()
