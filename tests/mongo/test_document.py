# tests/mongo/test_document.py: the Document class, save and delete, and the static reads and
# writes: checks at the call, then the round trips against the running server, read back raw
# with pymongo.
import datetime
import inspect
import json
import pickle

import pytest
from bson import DatetimeMS, ObjectId
from pymongo.errors import BulkWriteError

from vorka import _zardin as zardin
from fake_server import cursor_reply
from zardin_support import gather, run

D = zardin.Document


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class TestClass:
    def test_empty_document(self):
        d = D("users")
        assert (d.id, d.to_dict(), d.collection, repr(d)) == (None, {}, "users", "Document(collection='users', id=None)")

    def test_object_id_gives_the_id(self):
        oid = ObjectId()
        d = D("c", {"_id": oid, "a": 1})
        assert d.id == str(oid)
        assert repr(d) == f"Document(collection='c', id='{oid}')"
        assert d.to_dict() == {"_id": str(oid), "a": 1}

    @pytest.mark.parametrize("value", ["0123456789abcdef01234567", 5, {"$oid": "x"}])
    def test_other_ids_are_the_id(self, value):
        d = D("c", {"_id": value})
        assert d.id == value and type(d.id) is type(value) and d.to_dict() == {"_id": value}
        assert repr(d) == f"Document(collection='c', id={value!r})"

    @pytest.mark.parametrize("name", ["", "system.users", "a$b"])
    def test_constructor_takes_any_name(self, name):
        assert D(name).collection == name

    @pytest.mark.parametrize(
        "make, error, message",
        [
            (lambda: D(1), TypeError, "argument 'collection_name': 'int' object cannot be converted to 'PyString'"),
            (lambda: D("c", [1]), TypeError, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
            (lambda: D("c", {1: 2}), TypeError, "'int' object cannot be converted to 'PyString'"),
            (lambda: D("c", {"a": BadStr()}), TypeError, "Cannot convert Python type to BSON: BadStr (field 'a')"),
            (lambda: D(), TypeError, None),
            (lambda: D("c", {}, 1), TypeError, None),
        ],
    )
    def test_constructor_errors(self, make, error, message):
        with pytest.raises(error) as info:
            make()
        if message:
            assert str(info.value) == message

    def test_get_and_set(self):
        d = D("c", {"a": 1, "b": None, "c": 3, "x.y": 4})
        assert (d.get("a"), d.get("b"), d.get("zz"), d.get("x.y"), d.get(key="c")) == (1, None, None, 4, 3)
        d.set("b", "two")
        d.set("d", [1, {"e": 2}])
        assert list(d.to_dict()) == ["a", "b", "c", "x.y", "d"]
        assert d.get("b") == "two" and d.get("d") == [1, {"e": 2}]

    def test_set_id_leaves_the_record_id(self):
        d = D("c")
        oid = ObjectId()
        d.set("_id", oid)
        assert d.id is None and d.to_dict() == {"_id": str(oid)}

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda d: d.set("a", BadStr()), TypeError, "Cannot convert Python type to BSON: BadStr"),
            (lambda d: d.set(1, 2), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
            (lambda d: d.set("a\x00b", 2), ValueError, "Field name cannot contain null characters"),
            (lambda d: d.get(1), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_failed_calls_leave_the_data(self, call, error, message):
        d = D("c", {"a": 1})
        with pytest.raises(error, match=message):
            call(d)
        assert d.to_dict() == {"a": 1}

    def test_reentrant_access_is_refused(self):
        d = D("c", {"a": 1})
        seen = []

        class Peek:
            def __index__(self):
                try:
                    d.to_dict()
                except RuntimeError as e:
                    seen.append(str(e))
                try:
                    d.set("b", 1)
                except RuntimeError as e:
                    seen.append(str(e))
                return 7

        d.set("a", Peek())
        assert seen == ["Already mutably borrowed", "Already borrowed"]
        assert d.get("a") == 7

    def test_docstrings_and_signatures(self):
        assert D.__doc__.splitlines()[0] == "MongoDB Document class for Python"
        assert str(inspect.signature(D)) == "(collection_name, data=None)"
        assert D.id.__doc__ == ("The document's _id as a read gives it (an ObjectId, a str of its hex digits, "
                                "or an id of another kind), or None")
        assert D.save.__doc__ == "Save the document to MongoDB (insert or update)"
        assert str(inspect.signature(D.bulk_write)) == "(collection_name, operations, ordered=True)"
        assert str(inspect.signature(D.find_one)) == "(collection_name, filter=None)"
        assert D.bulk_write.__doc__.startswith("Execute bulk write operations")
        assert D.__module__ == "builtins"


class TestChecksAtTheCall:
    """Everything here raises before an awaitable exists: no loop, no server."""

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: D.find_one("", None), ValueError, "Collection name cannot be empty"),
            (lambda: D.find("a$b"), ValueError, "Collection name cannot contain '$' or null characters"),
            (lambda: D.count("system.x"), ValueError, "Collection name cannot start with 'system.'"),
            (lambda: D.find("é" * 51), ValueError, "Collection name exceeds maximum length (100 characters)"),
            (lambda: D.find_one("c", [1]), TypeError, "argument 'filter': 'list' object cannot be converted to 'PyDict'"),
            (lambda: D.find_by_id("c", ObjectId()), RuntimeError, "MongoDB not initialized. Call init() first."),
            (lambda: D.insert_many("c", ({},)), TypeError, "argument 'documents': 'tuple' object cannot be converted"),
            (lambda: D.aggregate("c", ({},)), TypeError, "argument 'pipeline': 'tuple' object cannot be converted"),
            (lambda: D.update_one("c", {"$where": "1"}, []), TypeError, "argument 'update'"),
            (lambda: D.find("c", {"$where": "1"}), RuntimeError, "MongoDB not initialized. Call init() first."),
            (lambda: D("x$").delete(), ValueError, "Collection name cannot contain"),
            (lambda: D("c").delete(), RuntimeError, "MongoDB not initialized. Call init() first."),
            (lambda: D("").save(), ValueError, "Collection name cannot be empty"),
            (lambda: D.bulk_write("c", [{"op": "nope"}]), RuntimeError, "MongoDB not initialized"),
        ],
    )
    def test_before_init(self, call, error, message):
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: D.find("c", {"$or": [{"$where": "1"}]}), ValueError,
             "Dangerous operator '$where' is not allowed in queries"),
            (lambda: D.count("c", {"a": [{"b": {"$function": 1}}]}), ValueError,
             "Dangerous operator '$function' is not allowed in queries"),
            (lambda: D.find_one("c", {"$expr": {}}), ValueError, "Dangerous operator '$expr' is not allowed in queries"),
            (lambda: D.delete_many("c", {"$where": "1"}), ValueError, "Dangerous operator '$where'"),
            (lambda: D.update_one("c", {"$or": [{"$where": "1"}]}, {}), ValueError, "Dangerous operator '$where'"),
            (lambda: D.find_by_id("c", BadStr()), TypeError, "Cannot convert Python type to BSON: BadStr (field 'id')"),
            (lambda: D.find_by_id("c", 2**64), OverflowError, ""),
            (lambda: D.insert_many("c", [{}, 1]), ValueError, "All items must be dicts"),
            (lambda: D.insert_many("c", [{"a": BadStr()}]), TypeError,
             "Cannot convert Python type to BSON: BadStr (field 'a')"),
            (lambda: D("c").delete(), RuntimeError, "Document has no _id"),
        ],
    )
    def test_after_init(self, connected_fake, call, error, message):
        before = len(connected_fake.commands)
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)
        assert [c.name for c in connected_fake.commands[before:] if c.name not in ("hello", "isMaster", "ismaster")] == []

    def test_update_dict_holding_where_is_not_screened(self, connected_fake):
        assert run(lambda: D.update_one("c", {"a": 1}, {"$where": "x"})) == 0
        (cmd,) = connected_fake.named("update")
        updates = cmd.sequences.get("updates") or cmd.body["updates"]
        assert updates[0]["u"] == {"$set": {"$where": "x"}}


@pytest.fixture
def coll(connected, oracle):
    return oracle["c"]


class TestSaveAndDelete:
    def test_insert_then_update(self, coll):
        d = D("c", {"name": "Ada", "age": 36})
        first = run(d.save)
        assert d.id == first
        assert d.to_dict() == {"_id": first, "name": "Ada", "age": 36}
        raw = coll.find_one()
        assert list(raw) == ["_id", "name", "age"] and raw["_id"] == ObjectId(first)
        d.set("age", 37)
        assert run(d.save) == first
        assert coll.count_documents({}) == 1
        assert coll.find_one()["age"] == 37

    def test_set_object_id_is_inserted_under_it_then_updated(self, coll):
        oid = ObjectId()
        d = D("c", {"a": 1})
        d.set("_id", oid)
        assert run(d.save) == str(oid)
        assert d.id == str(oid)
        d.set("a", 2)
        run(d.save)
        assert list(coll.find()) == [{"_id": oid, "a": 2}]

    # save() returns the id as a read gives it back, so the id it returns finds the document.
    @pytest.mark.parametrize("key", [
        "key-1", 7, 2**40, 2.5, {"k": 1, "n": "x"}, datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
    ])
    def test_other_ids_are_stored_then_updated(self, coll, key):
        d = D("c", {"_id": key, "a": 1, "b": 1})
        returned = run(d.save)
        assert returned == key and type(returned) is type(key)
        assert run(lambda: D.find_one("c", {"_id": returned}))["a"] == 1
        assert d.id == key and type(d.id) is type(key)
        stored = key.replace(tzinfo=None) if isinstance(key, datetime.datetime) else key  # pymongo reads naive UTC
        assert list(coll.find()) == [{"_id": stored, "a": 1, "b": 1}]
        coll.update_one({"_id": key}, {"$set": {"kept": True}})
        d.set("a", 2)
        assert run(d.save) == key
        assert run(d.save) == key
        # The fields are set as on the ObjectId path: those the object lacks stay.
        assert list(coll.find()) == [{"_id": stored, "a": 2, "b": 1, "kept": True}]
        coll.delete_many({})
        assert run(d.save) == key
        assert list(coll.find()) == [{"_id": stored, "a": 2, "b": 1}]

    # delete() addresses the stored document by its _id whatever its kind, as save() does; the
    # documents find() reads carry their id too.
    @pytest.mark.parametrize("key", [
        "key-1", 5, 2**40, 2.5, {"k": 1, "n": "x"}, datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
        ObjectId(),
    ])
    def test_other_ids_are_deleted(self, coll, key):
        d = D("c", {"_id": key, "name": "Ada"})
        run(d.save)
        coll.insert_one({"_id": "other", "name": "Alan"})
        assert run(d.delete) is True
        assert run(d.delete) is False
        assert [x["_id"] for x in coll.find()] == ["other"]
        run(d.save)
        (found,) = run(lambda: D.find("c", {"name": "Ada"}))
        assert found.id == (str(key) if isinstance(key, ObjectId) else key) and found.id == found.get("_id")
        assert run(found.delete) is True
        assert [x["_id"] for x in coll.find()] == ["other"]

    def test_an_id_set_on_a_new_document_addresses_it(self, coll):
        coll.insert_many([{"_id": 5, "a": 1}, {"_id": 6, "a": 1}])
        d = D("c", {"a": 2})
        d.set("_id", 5)
        assert d.id is None and repr(d) == "Document(collection='c', id=None)"
        assert run(d.delete) is True
        assert list(coll.find()) == [{"_id": 6, "a": 1}]
        assert run(d.save) == 5 and d.id == 5 and repr(d) == "Document(collection='c', id=5)"
        d.set("_id", 6)  # the record keeps the id it was stored under, as with an ObjectId
        assert run(d.delete) is True
        assert list(coll.find()) == [{"_id": 6, "a": 1}]

    def test_an_id_that_reads_like_an_operator_matches_only_itself(self, coll):
        coll.insert_one({"_id": 1, "a": 1})
        with pytest.raises(RuntimeError):  # the server refuses such an id
            run(D("c", {"_id": {"$gt": 0}, "a": 2}).save)
        assert list(coll.find()) == [{"_id": 1, "a": 1}]

    def test_update_sends_set_without_id(self, coll):
        oid = ObjectId()
        coll.insert_one({"_id": oid, "keep": 1, "a": 1})
        d = D("c", {"_id": oid, "a": 2})
        d.set("_id", ObjectId())  # not sent: the filter uses the record's id
        assert run(d.save) == str(oid)
        assert coll.find_one({"_id": oid}) == {"_id": oid, "keep": 1, "a": 2}
        assert coll.count_documents({}) == 1

    def test_a_record_with_its_own_id_is_stored(self, coll):
        oid = ObjectId()
        d = D("c", {"_id": oid, "a": 1})
        assert run(d.save) == str(oid)
        assert list(coll.find()) == [{"_id": oid, "a": 1}]
        d.set("a", 2)
        assert run(d.save) == str(oid)
        assert list(coll.find()) == [{"_id": oid, "a": 2}]

    def test_save_after_delete_stores_again(self, coll):
        d = D("c", {"a": 1})
        run(d.save)
        assert run(d.delete) is True
        assert run(d.delete) is False
        assert run(d.save) == d.id
        assert list(coll.find()) == [{"_id": ObjectId(d.id), "a": 1}]
        assert repr(d) == f"Document(collection='c', id='{d.id}')"

    def test_the_latest_datetime_is_read_back(self, coll):
        latest = datetime.datetime.max.replace(tzinfo=datetime.timezone.utc)
        d = D("c", {"t": latest})
        run(d.save)
        assert run(lambda: D.find_one("c", {}))["t"] == latest.replace(microsecond=999000)

    def test_datetimes_before_1970_are_stored_floored(self, coll):
        utc = datetime.timezone.utc
        given = {
            "a": datetime.datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=utc),
            "b": datetime.datetime(1900, 1, 1, 0, 0, 0, 1, tzinfo=utc),
            "c": datetime.datetime(2024, 1, 1, 0, 0, 0, 1999, tzinfo=utc),
        }
        run(D("c", given).save)
        got = run(lambda: D.find_one("c", {}))
        floored = {k: v.replace(microsecond=v.microsecond // 1000 * 1000) for k, v in given.items()}
        assert {k: got[k] for k in given} == floored
        assert floored["a"] == datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=utc)
        assert run(lambda: D.count("c", {"a": given["a"], "b": given["b"]})) == 1

    def test_more_saves_at_once_than_pooled_clients(self, coll):
        docs = [D("c", {"n": i}) for i in range(45)]
        ids = gather(*[d.save for d in docs])
        assert len(set(ids)) == 45 and [d.id for d in docs] == ids
        assert coll.count_documents({}) == 45

    def test_later_set_does_not_reach_a_started_save(self, coll):
        d = D("c", {"a": 1})

        async def go():
            pending = d.save()
            d.set("a", 2)
            return await pending

        import asyncio

        asyncio.run(go())
        assert coll.find_one()["a"] == 1
        assert d.get("a") == 2


class TestObjectIds:
    """Ids come back as ObjectId, a str of the hex digits that is sent as an ObjectId again."""

    def test_the_class_is_its_hex_text(self):
        oid = ObjectId()
        got = zardin.ObjectId(str(oid).upper())
        assert isinstance(got, str) and type(got).__name__ == "ObjectId"
        assert got == str(oid) and hash(got) == hash(str(oid)) and {str(oid): 1}[got] == 1
        assert (str(got), repr(got), f"{got}", json.dumps({"id": got})) == (
            str(oid), repr(str(oid)), str(oid), json.dumps({"id": str(oid)}))
        assert pickle.loads(pickle.dumps(got)) == got and type(pickle.loads(pickle.dumps(got))) is zardin.ObjectId
        for bad, why in [("xyz", 'provided hex string representation must be exactly 12 bytes, instead got: "xyz", length 3'),
                         ("g" * 24, "invalid character 'g' was found at index 0 in the provided hex string: \"" + "g" * 24 + '"')]:
            with pytest.raises(ValueError) as info:
                zardin.ObjectId(bad)
            assert str(info.value) == "Invalid ObjectId: " + why

    def test_ids_read_back_filter_resave_and_link(self, coll):
        d = D("c", {"name": "Ada"})
        saved = run(d.save)
        assert type(saved) is zardin.ObjectId and type(d.id) is zardin.ObjectId and saved == d.id
        assert run(lambda: D.count("c", {"_id": d.id})) == 1
        found = run(lambda: D.find_one("c", {"name": "Ada"}))
        assert type(found["_id"]) is zardin.ObjectId
        (as_doc,) = run(lambda: D.find("c"))
        assert type(as_doc.id) is zardin.ObjectId and type(as_doc.get("_id")) is zardin.ObjectId
        # An edited dict saved again updates the one document: no second one under a text _id.
        found["name"] = "Ada L."
        assert run(D("c", found).save) == saved
        assert list(coll.find()) == [{"_id": ObjectId(saved), "name": "Ada L."}]
        # A link stored from .id is an ObjectId, as the target's _id is.
        run(D("posts", {"author": d.id}).save)
        post = coll.database["posts"].find_one()
        assert post["author"] == ObjectId(saved)
        out = run(lambda: zardin.fetch_links_batched([post], [zardin.LinkField.link("author", "c")]))
        assert out[0]["author"] == {"_id": saved, "name": "Ada L."}
        assert run(lambda: D.delete_many("c", {"_id": d.id})) == 1
        assert coll.count_documents({}) == 0


class TestStaticReads:
    def test_find_family(self, coll):
        ids = [ObjectId() for _ in range(3)]
        coll.insert_many([{"_id": ids[0], "n": 1}, {"_id": ids[1], "n": 2}, {"_id": ids[2], "n": 3}, {"_id": "t", "n": 4}])
        found = run(lambda: D.find("c", {"n": {"$lte": 2}}))
        assert [d.id for d in found] == [str(i) for i in ids[:2]]
        assert all(type(d) is D and d.collection == "c" for d in found)
        text_id = run(lambda: D.find("c", {"n": 4}))[0]
        assert text_id.id == "t" and type(text_id.id) is str and text_id.get("_id") == "t"
        assert run(lambda: D.find_one("c", {"n": 3})) == {"_id": str(ids[2]), "n": 3}
        by_id = run(lambda: D.find_by_id("c", str(ids[1]).upper()))
        assert by_id.id == str(ids[1]) and by_id.to_dict() == {"_id": str(ids[1]), "n": 2}
        assert run(lambda: D.find_by_id("c", str(ObjectId()))) is None
        assert [run(lambda f=f: D.count("c", f)) for f in (None, {}, {"n": {"$gt": 1}}, {"n": 99})] == [4, 4, 3, 0]

    # find_by_id takes an _id of any kind, as save() and delete() do, and finds what pymongo's
    # find_one({"_id": key}) finds; texts of 24 hex digits are the one deliberate difference (below).
    @pytest.mark.parametrize("key", [
        "cust-1", "", "abc", "zz", "6b1f38b83fba9ef5056ef7b", 7, 2**40, 2.5, {"k": 1, "n": "x"},
        datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc), ObjectId("6b1f38b83fba9ef5056ef7b1"), True, None,
    ])
    def test_any_id_kind_finds_its_document(self, coll, key):
        coll.insert_many([{"_id": "decoy", "n": 2}, {"_id": 8, "n": 3}, {"_id": {"k": 1}, "n": 4}])
        assert run(lambda: D.find_by_id("c", key)) is None
        coll.insert_one({"_id": key, "n": 1})
        want = coll.find_one({"_id": key})
        got = run(lambda: D.find_by_id("c", key))
        assert want["n"] == 1 and got.to_dict() == D("x", want).to_dict()
        assert got.id == got.get("_id") and type(got.id) is type(D("x", want).id)
        assert run(got.delete) is True and coll.find_one({"_id": key}) is None

    @pytest.mark.parametrize("order", [1, -1])
    def test_hex_text_asks_for_both_and_takes_the_object_id(self, connected_fake, order):
        oid = ObjectId(self.HEX)
        connected_fake.script("find", cursor_reply([{"_id": self.HEX, "n": 1}, {"_id": oid, "n": 2}][::order], "fake.c"))
        got = run(lambda: D.find_by_id("c", self.HEX.upper()))
        assert got.to_dict() == {"_id": self.HEX, "n": 2} and type(got.id) is zardin.ObjectId
        (cmd,) = connected_fake.named("find")
        assert cmd.body["filter"] == {"_id": {"$in": [oid, self.HEX.upper()]}} and cmd.body["limit"] == 2
        run(lambda: D.find_by_id("c", 7))
        assert connected_fake.named("find")[1].body["filter"] == {"_id": {"$eq": 7}}

    def test_an_id_that_reads_like_an_operator_is_matched_as_a_value(self, coll):
        coll.insert_many([{"_id": 8, "n": 3}, {"_id": {"gt": 0}, "n": 4}])
        assert run(lambda: D.find_by_id("c", {"$gt": 0})) is None

    HEX = "6b1f38b83fba9ef5056ef7b1"

    # FerretDB keeps an ObjectId _id and a text _id of its digits under one key (E11000): the
    # two side by side are tried over the fake server below as well.
    BOTH = pytest.mark.xfail(raises=BulkWriteError, reason="FerretDB refuses a text _id beside the ObjectId of its digits")

    # A text of 24 hex digits finds the ObjectId of those digits first, then a text _id spelled
    # as given; an ObjectId finds the ObjectId alone. (ids stored, id asked, the _id found)
    @pytest.mark.parametrize("stored, asked, found", [
        ([ObjectId(HEX)], HEX, ObjectId(HEX)),
        ([ObjectId(HEX)], HEX.upper(), ObjectId(HEX)),
        ([HEX], HEX, HEX),
        pytest.param([ObjectId(HEX), HEX], HEX, ObjectId(HEX), marks=BOTH),
        pytest.param([HEX, ObjectId(HEX)], HEX, ObjectId(HEX), marks=BOTH),
        ([HEX.upper()], HEX.upper(), HEX.upper()),
        ([HEX.upper(), ObjectId(HEX)], HEX.upper(), ObjectId(HEX)),
        ([HEX], HEX.upper(), None),
        ([HEX], ObjectId(HEX), None),
        ([HEX], zardin.ObjectId(HEX), None),
        pytest.param([HEX, ObjectId(HEX)], zardin.ObjectId(HEX), ObjectId(HEX), marks=BOTH),
    ])
    def test_hex_text_finds_an_object_id_first(self, coll, stored, asked, found):
        coll.insert_many([{"_id": i, "kind": type(i).__name__} for i in stored])
        got = run(lambda: D.find_by_id("c", asked))
        if found is None:
            assert got is None
            return
        want = coll.find_one({"_id": found})
        assert got.to_dict() == D("x", want).to_dict() and type(got.id) is type(D("x", want).id)

    def test_text_of_an_id_does_not_match_an_object_id(self, coll):
        oid = ObjectId()
        coll.insert_one({"_id": oid})
        assert run(lambda: D.find_one("c", {"_id": str(oid)})) is None
        assert run(lambda: D.find_by_id("c", str(oid))).id == str(oid)

    def test_dates_past_9999_raise_on_read(self, coll):
        coll.insert_one({"n": 1, "when": DatetimeMS(2**62)})
        (doc,) = run(lambda: D.find("c"))  # kept as BSON: nothing converted yet
        assert doc.get("n") == 1
        with pytest.raises((ValueError, OverflowError)):
            doc.to_dict()
        with pytest.raises((ValueError, OverflowError)):
            run(lambda: D.find_one("c"))

    def test_missing_collection(self, connected):
        assert run(lambda: D.find("nothing")) == []
        assert run(lambda: D.find_one("nothing")) is None
        assert run(lambda: D.count("nothing")) == 0

    def test_many_documents_across_batches(self, coll):
        coll.insert_many([{"i": i, "pad": "x" * 100} for i in range(1500)])
        found = run(lambda: D.find("c"))
        assert sorted(d.get("i") for d in found) == list(range(1500))

    def test_concurrent_reads(self, coll):
        coll.insert_many([{"i": i} for i in range(10)])
        results = gather(*[lambda i=i: D.find_one("c", {"i": i}) for i in range(10)])
        assert [r["i"] for r in results] == list(range(10))


class TestStaticWrites:
    def test_update_one_wraps_in_set(self, coll):
        coll.insert_many([{"a": 1, "b": 1}, {"a": 1, "b": 2}])
        assert run(lambda: D.update_one("c", {"a": 1}, {"b": 5})) == 1
        assert run(lambda: D.update_one("c", {"a": 9}, {"b": 5})) == 0
        assert sorted(d["b"] for d in coll.find()) == [2, 5]
        # An operator name goes under $set, as a field name the server refuses: never an operator.
        with pytest.raises(RuntimeError, match="unset"):
            run(lambda: D.update_one("c", {"b": 5}, {"$unset": {"a": 1}}))
        assert coll.find_one({"b": 5})["a"] == 1

    def test_delete_many(self, coll):
        coll.insert_many([{"a": 1}, {"a": 1}, {"a": 2}])
        assert run(lambda: D.delete_many("c", {"a": 1})) == 2
        assert run(lambda: D.delete_many("c", {})) == 1

    def test_insert_many_ids_in_order(self, coll):
        given = ObjectId()
        docs = [{"a": 1}, {"_id": "text", "a": 2}, {"a": 3, "_id": given}, {"a": 4}, {"_id": 5, "a": 5}]
        ids = run(lambda: D.insert_many("c", docs))
        # One id per document, in order: other kinds as given.
        assert ids[1:3] == ["text", str(given)] and ids[4] == 5 and len(ids) == 5
        assert [type(i) for i in ids] == [zardin.ObjectId, str, zardin.ObjectId, zardin.ObjectId, int]
        assert "_id" not in docs[0]  # the caller's dicts are left alone
        stored = list(coll.find().sort("a", 1))
        assert [d["_id"] for d in stored] == [ObjectId(ids[0]), "text", given, ObjectId(ids[3]), 5]
        assert all(list(d)[0] == "_id" for d in stored)

    def test_insert_many_empty_and_duplicate(self, coll):
        with pytest.raises(RuntimeError, match=r"^Kind: Invalid argument: No documents provided to insert_many"):
            run(lambda: D.insert_many("c", []))
        coll.insert_one({"_id": "x"})
        with pytest.raises(RuntimeError, match="duplicate key"):
            run(lambda: D.insert_many("c", [{"_id": "x"}]))


class TestOverTheFake:
    @pytest.mark.parametrize("read", [lambda: D.find("c"), lambda: D.aggregate("c", [])])
    def test_a_failing_second_batch_gives_no_partial_list(self, connected_fake, read):
        from fake_server import cursor_reply

        for name in ("find", "aggregate"):
            connected_fake.script(name, cursor_reply([{"a": 1}], "fake.c", cursor_id=42))
        connected_fake.script("getMore", {"ok": 0.0, "errmsg": "boom", "code": 8})
        with pytest.raises(RuntimeError, match="^Kind: Command failed: Error code 8: boom"):
            run(read)

    def test_save_sends_the_id_first(self, connected_fake):
        d = D("c", {"a": 1})
        sent = run(d.save)
        (cmd,) = connected_fake.named("insert")
        docs = cmd.sequences.get("documents") or cmd.body["documents"]
        assert list(docs[0]) == ["_id", "a"] and str(docs[0]["_id"]) == sent

    def test_damaged_document_is_never_read_short(self, connected_fake):
        import struct

        from fake_server import Raw
        from zardin_support import document, element, find_reply, string

        # "a" reads, then a string whose length runs past the end, then "z".
        doc = document(element(0x10, "a", struct.pack("<i", 1)), element(0x02, "s", struct.pack("<i", 10_000) + b"ab\x00"),
                       element(0x10, "z", struct.pack("<i", 2)))
        connected_fake.script("find", Raw(find_reply(doc, document(element(0x02, "k", string(b"v"))))))
        found = run(lambda: D.find("c"))
        bad = found[0]
        assert bad.get("a") == 1
        for call in (lambda: bad.get("z"), bad.to_dict, lambda: bad.set("n", 1)):
            with pytest.raises(RuntimeError, match="^Invalid BSON document: corrupt data at byte"):
                call()
        assert found[1].to_dict() == {"k": "v"}
