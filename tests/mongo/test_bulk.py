# tests/mongo/test_bulk.py: Document.bulk_write: parsing at the call, the six operations ordered
# and unordered on the server, and error records over the fake.
import pytest
from bson import ObjectId

from vorka import _zardin as zardin
from zardin_support import run

bulk = zardin.Document.bulk_write

SECRET = "cannot reach mongodb://u:secret@10.1.2.3:27017/x"


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class TestParsing:
    @pytest.mark.parametrize(
        "ops, error, message",
        [
            ([1], ValueError, "Each operation must be a dict"),
            ([{}], ValueError, "Operation must have 'op' key"),
            ([{"op": 1}], TypeError, "'int' object cannot be converted to 'PyString'"),
            ([{"op": "INSERT_ONE", "document": {}}], ValueError, "Unknown operation type: INSERT_ONE"),
            ([{"op": "insert_one"}], ValueError, "insert_one requires 'document'"),
            ([{"op": "update_one", "update": {}}], ValueError, "update_one requires 'filter'"),
            ([{"op": "update_many", "filter": {}}], ValueError, "update_many requires 'update'"),
            ([{"op": "replace_one", "filter": {}}], ValueError, "replace_one requires 'replacement'"),
            ([{"op": "delete_one"}], ValueError, "delete_one requires 'filter'"),
            ([{"op": "delete_many", "document": {}}], ValueError, "delete_many requires 'filter'"),
            ([{"op": "delete_one", "filter": [1]}], TypeError, "'list' object cannot be converted to 'PyDict'"),
            ([{"op": "update_one", "filter": {}, "update": {"$set": {}}, "upsert": 1}], ValueError,
             "'upsert' must be a boolean"),
            ([{"op": "replace_one", "filter": {}, "replacement": {}, "upsert": None}], ValueError,
             "'upsert' must be a boolean"),
            ([{"op": "insert_one", "document": {"a": BadStr()}}], TypeError,
             "Cannot convert Python type to BSON: BadStr (field 'a')"),
            ([{"op": "delete_many", "filter": {"$or": [{"$where": "1"}]}}], ValueError,
             "Dangerous operator '$where' is not allowed in queries"),
            ([{"op": "update_many", "filter": {"a": {"$expr": 1}}, "update": {}}], ValueError,
             "Dangerous operator '$expr' is not allowed in queries"),
            ([{"op": "replace_one", "filter": {"$where": "1"}, "replacement": {}}], ValueError,
             "Dangerous operator '$where' is not allowed in queries"),
            # The first bad element decides, in list order.
            ([{"op": "insert_one", "document": {}}, {"op": "x"}, {}], ValueError, "Unknown operation type: x"),
        ],
    )
    def test_bad_lists_send_nothing(self, connected_fake, ops, error, message):
        with pytest.raises(error) as info:
            bulk("c", ops)
        assert str(info.value).endswith(message)
        assert [c.name for c in connected_fake.commands if c.name in ("insert", "update", "delete")] == []

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("c", ({"op": "x"},)), TypeError, "argument 'operations': 'tuple' object cannot be converted to 'PyList'"),
            (("c", [], None), TypeError, "argument 'ordered': 'NoneType' object cannot be converted to 'PyBool'"),
            (("a$", []), ValueError, "Collection name cannot contain '$' or null characters"),
        ],
    )
    def test_argument_errors(self, connected_fake, args, error, message):
        with pytest.raises(error) as info:
            bulk(*args)
        assert str(info.value) == message

    def test_empty_list_sends_nothing(self, connected_fake):
        assert run(lambda: bulk("c", [])) == {
            "inserted_count": 0, "matched_count": 0, "modified_count": 0, "deleted_count": 0,
            "upserted_count": 0, "upserted_ids": {}, "write_errors": [],
        }
        assert [c.name for c in connected_fake.commands if c.name in ("insert", "update", "delete")] == []


class TestOnTheServer:
    def test_six_operations(self, connected, oracle):
        coll = oracle["c"]
        coll.insert_many([{"_id": 1, "g": 1}, {"_id": 2, "g": 1}, {"_id": 3, "g": 2}, {"_id": 4, "g": 3}])
        result = run(lambda: bulk("c", [
            {"op": "insert_one", "document": {"_id": 5, "g": 4}, "filter": {"ignored": True}},
            {"op": "update_one", "filter": {"g": 1}, "update": {"$set": {"u": 1}}},
            {"op": "update_many", "filter": {"g": 1}, "update": {"$set": {"m": 1}}},
            {"op": "replace_one", "filter": {"_id": 3}, "replacement": {"r": 1}},
            {"op": "delete_one", "filter": {"g": 3}},
            {"op": "delete_many", "filter": {"g": 4}},
        ]))
        assert result == {
            "inserted_count": 1, "matched_count": 4, "modified_count": 4, "deleted_count": 2,
            "upserted_count": 0, "upserted_ids": {}, "write_errors": [],
        }
        assert list(result) == ["inserted_count", "matched_count", "modified_count", "deleted_count",
                                "upserted_count", "upserted_ids", "write_errors"]
        assert sorted(coll.find(), key=lambda d: d["_id"]) == [
            {"_id": 1, "g": 1, "u": 1, "m": 1}, {"_id": 2, "g": 1, "m": 1}, {"_id": 3, "r": 1},
        ]

    def test_upserts(self, connected, oracle):
        result = run(lambda: bulk("c", [
            {"op": "update_one", "filter": {"k": "a"}, "update": {"$set": {"v": 1}}, "upsert": True},
            {"op": "update_one", "filter": {"_id": "text"}, "update": {"$set": {"v": 2}}, "upsert": True},
            {"op": "replace_one", "filter": {"k": "b"}, "replacement": {"k": "b", "v": 3}, "upsert": True},
            {"op": "update_many", "filter": {"k": "zz"}, "update": {"$set": {"v": 4}}, "upsert": False},
        ]))
        # Every upsert is reported, a text _id as much as an ObjectId one.
        assert result["upserted_count"] == 3 and sorted(result["upserted_ids"]) == [0, 1, 2]
        assert result["upserted_ids"][1] == "text"
        assert type(result["upserted_ids"][0]) is zardin.ObjectId
        ids = {i: ObjectId(t) if i != 1 else t for i, t in result["upserted_ids"].items()}
        stored = {d["_id"]: d for d in oracle["c"].find()}
        assert set(stored) == {ids[0], "text", ids[2]}
        assert stored[ids[0]]["v"] == 1 and stored["text"]["v"] == 2 and stored[ids[2]]["v"] == 3

    def test_unordered_collects_and_goes_on(self, connected, oracle):
        oracle["c"].insert_one({"_id": "dup"})
        ops = [
            {"op": "insert_one", "document": {"_id": "a"}},
            {"op": "insert_one", "document": {"_id": "dup"}},
            {"op": "insert_one", "document": {"_id": "b"}},
            {"op": "update_one", "filter": {}, "update": {"plain": 1}},
        ]
        result = run(lambda: bulk("c", ops, ordered=False))
        assert result["inserted_count"] == 2
        assert [(e["index"], e["code"]) for e in result["write_errors"]] == [(1, None), (3, None)]
        assert result["write_errors"][0]["message"].startswith("Kind: Write failure: Error code 11000")
        assert list(result["write_errors"][0]) == ["index", "code", "message"]
        assert oracle["c"].count_documents({}) == 3

    def test_ordered_stops_at_the_first_failure(self, connected, oracle):
        oracle["c"].insert_one({"_id": "dup"})
        with pytest.raises(RuntimeError, match="duplicate key") as info:
            run(lambda: bulk("c", [
                {"op": "insert_one", "document": {"_id": "a"}},
                {"op": "update_one", "filter": {"_id": "a"}, "update": {"$set": {"v": 1}}},
                {"op": "insert_one", "document": {"_id": "dup"}},
                {"op": "insert_one", "document": {"_id": "b"}},
            ]))
        # The caller's index and what was applied before it, then the server's own text.
        assert str(info.value).startswith(
            "Bulk write failed at operation 2 (applied before it: inserted 1, matched 1, modified 1, deleted 0, "
            "upserted 0): Kind: Write failure: Error code 11000")
        assert sorted(d["_id"] for d in oracle["c"].find()) == ["a", "dup"]


class TestErrorRecords:
    def test_command_failure_has_its_code_and_is_redacted(self, connected_fake):
        connected_fake.script("delete", {"ok": 0.0, "errmsg": SECRET, "code": 13})
        result = run(lambda: bulk("c", [{"op": "delete_one", "filter": {}}, {"op": "insert_one", "document": {}}],
                                  ordered=False))
        (error,) = result["write_errors"]
        assert (error["index"], error["code"]) == (0, 13)
        assert error["message"].startswith("Kind: Command failed: Error code 13: ")
        assert "secret" not in error["message"] and "10.1.2.3" not in error["message"]
        assert result["inserted_count"] == 1

    def test_write_error_has_no_code(self, connected_fake):
        connected_fake.script("insert", {"n": 0, "ok": 1.0,
                                         "writeErrors": [{"index": 0, "code": 11000, "errmsg": "dup " + SECRET}]})
        result = run(lambda: bulk("c", [{"op": "insert_one", "document": {}}], ordered=False))
        (error,) = result["write_errors"]
        assert error["code"] is None and "secret" not in error["message"]

    def test_one_operation_per_command_in_order(self, connected_fake):
        run(lambda: bulk("c", [
            {"op": "insert_one", "document": {"a": 1}},
            {"op": "delete_many", "filter": {"a": 1}},
            {"op": "update_many", "filter": {}, "update": {"$set": {"b": 1}}, "upsert": True},
        ]))
        names = [c.name for c in connected_fake.commands if c.name in ("insert", "update", "delete")]
        assert names == ["insert", "delete", "update"]
        (update,) = connected_fake.named("update")
        statement = (update.sequences.get("updates") or update.body["updates"])[0]
        assert statement["multi"] is True and statement["upsert"] is True
