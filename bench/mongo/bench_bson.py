"""vorka._zardin's BSON conversions against pymongo's bson, and to_list against pymongo's find.

1. encode: one 12-field document (nested dict, list, datetime, bytes, floats, strings) 100,000
   times; vorka: QueryExpr.raw(doc) (conversion plus one small object), peer: bson.encode(doc).
2. decode: 100,000 such documents to dicts; vorka: the conversion to_list uses, through the
   test-only module _vorka_mongo_test (build/tests-python), peer: bson.decode_all with aware
   datetimes (what vorka makes).
3. to_list: 100,000 such documents served by a fake wire server in another process (so this
   process's CPU time is the client's alone); vorka: QueryBuilder.to_list(), peer: pymongo's
   list(collection.find()). Client CPU time is read with time.process_time(), which counts the
   driver's and the pool's threads too.

Prints each figure (best of REPEAT runs) and the ratio (peer / vorka: goal >= 1.5x for encode
and decode, >= 1x for to_list).
"""
import asyncio
import datetime
import subprocess
import sys
import time
import timeit

import bson
import pymongo
from bson.codec_options import CodecOptions

from vorka import _zardin as zardin

N = 100_000
REPEAT = 3
DOC = {
    "name": "Ada Lovelace",
    "age": 36,
    "score": 98.25,
    "active": True,
    "tags": ["math", "engines", "poetry"],
    "address": {"city": "London", "zip": "W1", "geo": [51.5, -0.12]},
    "created": datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
    "blob": b"\x00\x01\x02\x03",
    "notes": None,
    "visits": 1234567890123,
    "ratio": 0.5,
    "email": "ada@example.com",
}

SERVER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import bson
from fake_server import FakeMongo, Raw, cursor_reply
n, doc = int(sys.argv[2]), bson.decode(bytes.fromhex(sys.argv[3]))
BATCH = 10_000
docs = [dict(doc, _id=i) for i in range(n)]
f = FakeMongo()
state = {}
def find(cmd):
    state["next"] = BATCH
    return cursor_reply(docs[:BATCH], "fake.c", cursor_id=7 if n > BATCH else 0)
def get_more(cmd):
    start = state["next"]
    state["next"] = start + BATCH
    done = state["next"] >= n
    return cursor_reply(docs[start:start + BATCH], "fake.c", cursor_id=0 if done else 7, first=False)
f.script("find", find)
f.script("getMore", get_more)
print(f.port, flush=True)
time.sleep(3600)
"""


def best(fn):
    return min(fn() for _ in range(REPEAT))


def encode():
    raw = zardin.QueryExpr.raw
    ours = best(lambda: timeit.timeit(lambda: raw(DOC), number=N))
    peer = best(lambda: timeit.timeit(lambda: bson.encode(DOC), number=N))
    print(f"encode   vorka {N / ours:12,.0f}/s   pymongo {N / peer:12,.0f}/s   ratio {peer / ours:5.2f}x")


def decode():
    try:
        import _vorka_mongo_test
    except ImportError:
        print("decode   skipped: _vorka_mongo_test is not on the path (build/tests-python)")
        return
    one = bson.encode(DOC)
    docs = [one] * N
    joined = b"".join(docs)
    aware = CodecOptions(tz_aware=True)
    assert _vorka_mongo_test.decode_all(docs[:1]) == bson.decode_all(joined[: len(one)], aware)
    ours = best(lambda: timeit.timeit(lambda: _vorka_mongo_test.decode_all(docs), number=1))
    peer = best(lambda: timeit.timeit(lambda: bson.decode_all(joined, aware), number=1))
    print(f"decode   vorka {N / ours:12,.0f}/s   pymongo {N / peer:12,.0f}/s   ratio {peer / ours:5.2f}x")


def to_list(port):
    url = f"mongodb://127.0.0.1:{port}/fake"

    async def ours_once():
        t = time.process_time()
        docs = await zardin.QueryBuilder("c").to_list()
        assert len(docs) == N
        return time.process_time() - t

    async def init():
        await zardin.init(url)

    asyncio.run(init())
    ours = best(lambda: asyncio.run(ours_once()))
    client = pymongo.MongoClient(url)

    def peer_once():
        t = time.process_time()
        docs = list(client.fake.c.find())
        assert len(docs) == N
        return time.process_time() - t

    peer = best(peer_once)
    client.close()
    print(f"to_list  vorka {ours * 1000:9.1f} ms CPU   pymongo {peer * 1000:9.1f} ms CPU   ratio {peer / ours:5.2f}x")


def main():
    encode()
    decode()
    here = __file__.rsplit("/", 3)[0] + "/tests/mongo"
    server = subprocess.Popen([sys.executable, "-c", SERVER, here, str(N), bson.encode(DOC).hex()],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        to_list(port)
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
