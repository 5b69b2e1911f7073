# tests/mongo/test_hostile.py: damaged and hostile replies, server errors and their texts, and
# what the client sends on every command (through the fake server).
import asyncio
import struct
import threading
import time

import bson
import pytest
from bson.int64 import Int64

from fake_server import Close, Raw, Verbatim, cursor_reply, msg_bytes
from vorka import _zardin as zardin
from zardin_support import document, element, find_reply, gather, run, string


def to_list():
    return run(lambda: zardin.QueryBuilder("c").to_list())


def code_with_scope(code: bytes, scope: bytes) -> bytes:
    return struct.pack("<i", 4 + len(string(code)) + len(scope)) + string(code) + scope


def in_scope(*elements: bytes) -> bytes:
    """{"c": code "f" with the scope {elements}}."""
    return document(element(0x0F, "c", code_with_scope(b"f", document(*elements))))


def nested(depth: int) -> bytes:
    doc = document()
    for _ in range(depth):
        doc = document(element(0x03, "d", doc))
    return doc


class TestDamagedDocuments:
    @pytest.mark.parametrize(
        "doc, error, message",
        [
            # a string length far beyond the bytes there
            (document(element(0x02, "s", struct.pack("<i", 10_000_000) + b"ab\x00")), RuntimeError,
             "Invalid BSON document: corrupt data at byte"),
            (document(element(0x02, "s", struct.pack("<i", -7) + b"ab\x00")), RuntimeError, "Invalid BSON document"),
            # an embedded document whose length lies
            (document(element(0x03, "d", struct.pack("<i", 400) + b"\x00")), RuntimeError, "Invalid BSON document"),
            (document(element(0x05, "b", struct.pack("<i", 1 << 30) + b"\x00ab")), RuntimeError, "Invalid BSON document"),
            (document(element(0x08, "t", b"\x02")), RuntimeError, "Invalid BSON document"),
            (document(element(0x42, "x", b"")), RuntimeError, "Invalid BSON document"),
            (document(element(0x02, "s", string(b"\xff\xfe"))), UnicodeDecodeError, ""),
            (document(b"\x10\xc3\x00" + struct.pack("<i", 1)), UnicodeDecodeError, ""),  # a key of bad UTF-8
            (nested(10_000), RecursionError, ""),
            # binary subtype 2 whose inner length disagrees with the outer one
            (bytes.fromhex("13000000057800060000000203000000FFFF00"), RuntimeError, "Invalid BSON document"),
            (document(element(0x05, "x", struct.pack("<i", 2) + b"\x02ab")), RuntimeError, "Invalid BSON document"),
            # code with scope whose scope is framed but holds a string of length 0
            (bytes.fromhex("1C0000000F001500000001000000000C000000020000000000000000"), RuntimeError,
             "Invalid BSON document"),
            # a scope is never converted, yet its texts are refused as they are anywhere else
            (in_scope(element(0x02, "s", string(b"\xff\xfe"))), RuntimeError, "Invalid BSON document"),
            (in_scope(b"\x10\xc3\x00" + struct.pack("<i", 1)), RuntimeError, "Invalid BSON document"),  # the key
            (in_scope(element(0x03, "d", document(element(0x02, "s", string(b"ok \xe9"))))), RuntimeError,
             "Invalid BSON document"),
            (in_scope(element(0x0F, "in", code_with_scope(b"\xc0\xaf", document()))), RuntimeError,
             "Invalid BSON document"),
            (document(element(0x0F, "c", code_with_scope(b"\xff", document()))), UnicodeDecodeError, ""),
        ],
    )
    def test_bad_documents_raise_never_convert_short(self, connected_fake, doc, error, message):
        connected_fake.script("find", Raw(find_reply(document(element(0x10, "ok", struct.pack("<i", 1))), doc)))
        with pytest.raises(error) as info:
            to_list()
        assert str(info.value).startswith(message)

    @staticmethod
    def scopes(depth: int, innermost: bytes) -> bytes:
        """A document {"c": code with scope} whose scope holds another, depth times, around innermost."""
        code = string(b"f")
        heads, size = [], len(innermost)
        for _ in range(depth):  # each level adds 18 bytes around the one inside it
            heads.append(struct.pack("<i", size + 18) + b"\x0fc\x00" + struct.pack("<i", 4 + len(code) + size) + code)
            size += 18
        return b"".join(reversed(heads)) + innermost + b"\x00" * depth

    def test_scopes_are_checked_all_the_way_down(self, connected_fake):
        bad = document(element(0x02, "s", struct.pack("<i", 0)))
        connected_fake.script("find", Raw(find_reply(self.scopes(3, bad))))
        with pytest.raises(RuntimeError, match="^Invalid BSON document"):
            to_list()
        # The check walks without recursion: a hundred thousand levels cost no stack.
        connected_fake.script("find", Raw(find_reply(self.scopes(100_000, document()))))
        assert to_list() == [{"c": "f"}]

    def test_deep_but_allowed_nesting_reads(self, connected_fake):
        connected_fake.script("find", Raw(find_reply(nested(50))))
        got = to_list()[0]
        for _ in range(50):
            got = got["d"]
        assert got == {}


class TestDamagedMessages:
    @pytest.mark.parametrize(
        "reply",
        [
            Close(),
            # Not here: a section document longer than its message, one without its closing
            # zero, or one with a negative length. libmongoc 1.23 trusts that framing (it reads
            # past the message, or copies the reply as a document) and the process can die
            # inside the driver.
            Verbatim(struct.pack("<iiii", 1000, 1, 1, 2013) + b"\x00" * 20),  # truncated message
            Verbatim(struct.pack("<iiii", 0x7FFFFFFF, 1, 1, 2013) + b"\x00" * 20),  # length far beyond the bytes
            Verbatim(struct.pack("<iiii", 8, 1, 1, 2013)),  # a length shorter than the header
        ],
    )
    def test_damaged_replies_fail_the_operation(self, connected_fake, reply):
        connected_fake.script("find", reply)
        with pytest.raises(RuntimeError, match="^Kind: "):
            to_list()
        # the client stays usable
        del connected_fake.scripts["find"]
        assert to_list() == []


class TestServerErrors:
    def test_command_failure_text(self, connected_fake):
        connected_fake.script("find", {"ok": 0.0, "errmsg": "bad thing", "code": 2, "codeName": "BadValue",
                                       "errorLabels": ["B", "A"]})
        with pytest.raises(RuntimeError) as info:
            to_list()
        text = str(info.value)
        assert text.startswith("Kind: Command failed: Error code 2: bad thing, labels: {\"A\", \"B\"}, source: None, "
                               "server response: Document({")
        assert '"code": Int32(2)' in text

    def test_errors_are_redacted(self, connected_fake):
        connected_fake.script("find", {"ok": 0.0, "errmsg": "cannot reach mongodb://u:secret@10.1.2.3:27017/x",
                                       "code": 2})
        with pytest.raises(RuntimeError) as info:
            to_list()
        assert "secret" not in str(info.value) and "10.1.2.3" not in str(info.value)
        assert str(info.value).startswith("Kind: Command failed: Error code 2: ")

    def test_write_errors(self, connected_fake):
        connected_fake.script("update", {"n": 0, "nModified": 0, "ok": 1.0,
                                         "writeErrors": [{"index": 0, "code": 11000, "errmsg": "dup key"}]})
        with pytest.raises(RuntimeError, match="^Kind: Write failure: Error code 11000: dup key, labels: "):
            run(lambda: zardin.QueryBuilder("c").update({"$set": {"a": 1}}))

    def test_a_failing_second_batch_gives_no_partial_list(self, connected_fake):
        connected_fake.script("find", cursor_reply([{"a": 1}, {"a": 2}], "fake.c", cursor_id=42))
        connected_fake.script("getMore", {"ok": 0.0, "errmsg": "boom", "code": 8})
        with pytest.raises(RuntimeError, match="^Kind: Command failed: Error code 8: boom"):
            to_list()
        assert connected_fake.named("getMore")[0].body["apiVersion"] == "1"

    def test_batches_are_joined_in_order(self, connected_fake):
        connected_fake.script("find", cursor_reply([{"a": 1}], "fake.c", cursor_id=42))
        connected_fake.script("getMore", cursor_reply([{"a": 2}, {"a": 3}], "fake.c", cursor_id=0, first=False))
        assert to_list() == [{"a": 1}, {"a": 2}, {"a": 3}]


class TestWhatIsSent:
    @pytest.mark.parametrize(
        "build, expected",
        [
            (lambda b: b, {}),
            (lambda b: b.sort([("a", 1), ("b", -1)]), {"sort": {"a": 1, "b": -1}}),
            (lambda b: b.sort([("a", 1), ("a", -1)]), {"sort": {"a": -1}}),
            (lambda b: b.sort([]), {"sort": {}}),
            (lambda b: b.sort([("a", 2)]), {"sort": {"a": 2}}),
            (lambda b: b.projection(["name", "email", "name"]), {"projection": {"name": 1, "email": 1}}),
            (lambda b: b.projection([]), {"projection": {}}),
            (lambda b: b.projection(("a", "b")), {"projection": {"a": 1, "b": 1}}),
            (lambda b: b.skip(3), {"skip": 3}),
            (lambda b: b.limit(5), {"limit": 5, "batchSize": 5}),
            (lambda b: b.limit(2**32 + 1), {"limit": 2**32 + 1, "batchSize": 1}),
        ],
    )
    def test_find_options(self, connected_fake, build, expected):
        run(lambda: build(zardin.QueryBuilder("c")).to_list())
        body = connected_fake.named("find")[-1].body
        sent = {k: body[k] for k in ("sort", "projection", "skip", "limit", "batchSize") if k in body}
        assert sent == expected
        for key in ("sort", "projection"):
            if key in sent:  # 32-bit values, in order
                assert all(type(v) is int for v in sent[key].values())

    @pytest.mark.parametrize(
        "build, expected",
        [
            (lambda b: b, {"limit": 1}),
            (lambda b: b.limit(10), {"limit": 1, "batchSize": 10}),
        ],
    )
    def test_first_asks_for_one(self, connected_fake, build, expected):
        run(lambda: build(zardin.QueryBuilder("c")).first())
        body = connected_fake.named("find")[-1].body
        assert {k: body[k] for k in ("limit", "batchSize") if k in body} == expected

    @pytest.mark.parametrize(
        "build, message",
        [
            (lambda b: b.skip(2**63), "skip 9223372036854775808 exceeds the largest signed 64-bit integer"),
            (lambda b: b.limit(2**31), "batchSize 2147483648 does not fit a signed 32-bit integer"),
        ],
    )
    def test_unsendable_numbers_fail_in_the_task(self, connected_fake, build, message):
        builder = build(zardin.QueryBuilder("c"))
        with pytest.raises(RuntimeError, match=f"^Kind: Invalid argument: {message}, labels"):
            run(lambda: builder.to_list())
        assert connected_fake.named("find") == []

    def test_exists_asks_for_the_id_only(self, connected_fake):
        connected_fake.script("find", cursor_reply([{"_id": 1}], "fake.c"))
        assert run(lambda: zardin.QueryBuilder("c").skip(5).limit(3).exists()) is True
        body = connected_fake.named("find")[-1].body
        assert body["projection"] == {"_id": 1} and (body["skip"], body["limit"]) == (5, 1)  # the skip applies

    @pytest.mark.parametrize("upsert, name", [(False, "update"), (True, "update"), (None, "upsert")])
    def test_update_statements(self, connected_fake, upsert, name):
        builder = zardin.QueryBuilder("c").filter(zardin.QueryExpr.eq("a", 1))
        if name == "upsert":
            run(lambda: builder.upsert({"$set": {"b": 2}}))
        else:
            run(lambda: builder.update({"$set": {"b": 2}}, upsert=upsert))
        statement = connected_fake.named("update")[-1].sequences["updates"][0]
        assert statement["q"] == {"a": {"$eq": Int64(1)}} and statement["u"] == {"$set": {"b": Int64(2)}}
        assert statement.get("multi", False) is (name == "update")
        assert statement.get("upsert", False) is (upsert is not False)

    def test_upsert_reads_the_new_id(self, connected_fake):
        oid = bson.ObjectId()
        connected_fake.script("update", {"n": 1, "nModified": 0, "upserted": [{"index": 0, "_id": oid}], "ok": 1.0})
        got = run(lambda: zardin.QueryBuilder("c").upsert({"$set": {"b": 2}}))
        assert got == {"matched_count": 0, "modified_count": 0, "upserted_id": str(oid)}

    def test_at_most_twenty_connections(self, connected_fake):
        def slow_find(cmd):
            time.sleep(0.05)
            return cursor_reply([], "fake.c")

        connected_fake.script("find", slow_find)
        results = gather(*[lambda: zardin.QueryBuilder("c").to_list() for _ in range(60)])
        assert results == [[]] * 60
        assert connected_fake.max_connections <= 21  # the pool's 20 and the monitor's one


class TestCancelledReads:
    """A read whose future is cancelled stops reading: its cursor is killed and its permit of the
    twenty comes back, even when the server's cursor never ends."""

    @pytest.fixture
    def endless(self, connected_fake):
        state = {"stop": False}

        def more(cmd):
            if state["stop"]:  # ends any read still going once the test is over
                return Close()
            return cursor_reply([{"pad": "x" * 1000}] * 50, "fake.c", cursor_id=42, first=False)

        connected_fake.script("find", cursor_reply([{"pad": "x"}], "fake.c", cursor_id=42))
        connected_fake.script("getMore", more)
        yield connected_fake
        state["stop"] = True

    @pytest.mark.parametrize("read, command", [
        (lambda: zardin.QueryBuilder("c").to_list(), "find"),
        (lambda: zardin.Document.find("c", {}), "find"),
        (lambda: zardin.Document.aggregate("c", [{"$match": {}}]), "aggregate"),
    ])
    def test_cancel_stops_the_cursor_and_frees_the_permit(self, endless, read, command):
        endless.script("aggregate", cursor_reply([{"pad": "x"}], "fake.c", cursor_id=42))

        async def body():
            reads = [asyncio.ensure_future(read()) for _ in range(20)]  # every permit
            deadline = time.monotonic() + 10
            while len(endless.named(command)) < 20 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            for r in reads:
                r.cancel()
            await asyncio.gather(*reads, return_exceptions=True)
            endless.scripts.pop("find")
            # Free permits: a read now runs at once rather than behind twenty endless ones.
            return await asyncio.wait_for(zardin.QueryBuilder("c").to_list(), 5)

        assert run(body) == []
        deadline = time.monotonic() + 20  # a bound no load reaches: only cursors never killed get there
        while len(endless.named("killCursors")) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [k.body["cursors"] for k in endless.named("killCursors")] == [[42]] * 20
        more = len(endless.named("getMore"))
        time.sleep(0.3)
        assert len(endless.named("getMore")) == more
