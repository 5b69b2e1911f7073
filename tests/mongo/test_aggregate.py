# tests/mongo/test_aggregate.py: Document.aggregate (screening at the call, pipelines on the server)
# and execute_aggregation (the pipeline it sends, its result kinds).
import datetime
from decimal import Decimal

import pytest
from bson import Decimal128

from vorka import _zardin as zardin
from fake_server import cursor_reply
from zardin_support import run

D = zardin.Document


class TestScreening:
    @pytest.mark.parametrize(
        "pipeline, message",
        [
            ([{"$function": {}}], "Dangerous aggregation operator '$function' is not allowed"),
            ([{"$match": {"$where": "1"}, "$accumulator": 1}], "Dangerous aggregation operator '$accumulator' is not allowed"),
            ([{"$group": {"_id": None, "x": {"$accumulator": {}}}}],
             "Dangerous aggregation operator '$accumulator' is not allowed"),
            ([{"$project": {"x": {"$function": {"body": "f"}}}}], "Dangerous aggregation operator '$function' is not allowed"),
            ([{"$lookup": {"from": "o", "pipeline": [{"$match": {"$where": "1"}}], "as": "x"}}],
             "Dangerous operator '$where' is not allowed in $match"),
            ([{"$facet": {"a": [{"$group": {"_id": 1, "v": {"$accumulator": {}}}}]}}],
             "Dangerous aggregation operator '$accumulator' is not allowed"),
            ([{"$unionWith": {"coll": "o", "pipeline": [{"$set": {"v": {"$function": {}}}}]}}],
             "Dangerous aggregation operator '$function' is not allowed"),
            ([{"$match": {"$where": "1"}}], "Dangerous operator '$where' is not allowed in $match"),
            ([{"$match": {"$or": [{"a": 1}, {"$where": "1"}]}}], "Dangerous operator '$where' is not allowed in $match"),
            ([{"$match": {"a": 1}}, "x"], "Each pipeline stage must be a dict"),
        ],
    )
    def test_refused_pipelines_send_nothing(self, connected_fake, pipeline, message):
        with pytest.raises(ValueError) as info:
            D.aggregate("c", pipeline)
        assert str(info.value) == message
        assert connected_fake.named("aggregate") == []

    @pytest.mark.parametrize(
        "pipeline",
        [[{"$match": {"$expr": {"$gt": ["$a", 1]}}}], [{"$FUNCTION": 1}], [{"$project": {"functions": 1}}], []],
    )
    def test_accepted_pipelines_are_sent_as_written(self, connected_fake, pipeline):
        assert run(lambda: D.aggregate("c", pipeline)) == []
        (cmd,) = connected_fake.named("aggregate")
        assert cmd.body["pipeline"] == pipeline

    def test_before_init_the_client_check_comes_first(self):
        with pytest.raises(RuntimeError, match="MongoDB not initialized"):
            D.aggregate("c", [{"$function": 1}])


class TestAggregateOnTheServer:
    def test_match_group_sort_project_limit(self, connected, oracle):
        oracle["c"].insert_many([{"k": k, "v": v} for k, v in [("a", 1), ("b", 2), ("a", 3), ("c", 4), ("b", 5)]])
        out = run(lambda: D.aggregate("c", [
            {"$match": {"v": {"$gte": 2}}},
            {"$group": {"_id": "$k", "total": {"$sum": "$v"}}},
            {"$sort": {"total": -1}},
            {"$limit": 2},
        ]))
        assert out == [{"_id": "b", "total": 7}, {"_id": "c", "total": 4}]
        counted = run(lambda: D.aggregate("c", [{"$group": {"_id": "$k", "n": {"$count": {}}}}, {"$sort": {"_id": 1}}]))
        assert [(d["_id"], d["n"]) for d in counted] == [("a", 2), ("b", 2), ("c", 1)]
        projected = run(lambda: D.aggregate("c", [{"$sort": {"v": 1}}, {"$project": {"k": 1, "_id": 0}}]))
        assert projected == [{"k": k} for k in "abacb"]

    def test_unknown_stage_fails_when_awaited(self, connected):
        pending = None

        async def go():
            nonlocal pending
            pending = D.aggregate("c", [{"$nope": {}}])
            return await pending

        import asyncio

        with pytest.raises(RuntimeError, match="^Kind: "):
            asyncio.run(go())

    def test_scalar_sum_and_count(self, connected, oracle):
        oracle["c"].insert_many([{"v": 1}, {"v": 2}, {"v": 4}, {"w": 1}])
        assert run(lambda: zardin.execute_aggregation("c", "sum", "v")) == 7
        assert run(lambda: zardin.execute_aggregation("c", "Count")) == 4
        assert run(lambda: zardin.execute_aggregation("c", "COUNT", "ignored", {"v": {"$gt": 1}})) == 2
        # A count over nothing is 0; a sum has no value then.
        assert run(lambda: zardin.execute_aggregation("c", "count", filter={"v": 99})) == 0
        assert run(lambda: zardin.execute_aggregation("empty", "count")) == 0
        assert run(lambda: zardin.execute_aggregation("c", "sum", "v", {"v": 99})) is None
        assert run(lambda: zardin.execute_aggregation("empty", "sum", "v")) is None


class TestExecuteAggregation:
    @pytest.mark.parametrize(
        "args, kwargs, error, message",
        [
            (("c", "average", "v"), {}, ValueError, "Invalid aggregation operation 'average'. Expected: avg, sum, min, max, count"),
            (("c", "sum"), {}, ValueError, "Field is required for 'sum' operation"),
            (("c", "Max", None), {}, ValueError, "Field is required for 'Max' operation"),
            (("", "sum", "v", [1]), {}, TypeError, "argument 'filter': 'list' object cannot be converted to 'PyDict'"),
            (("", "sum", "v"), {}, ValueError, "Collection name cannot be empty"),
            (("c", 1), {}, TypeError, "argument 'op': 'int' object cannot be converted to 'PyString'"),
            (("c", "sum", 5), {}, TypeError, "argument 'field': 'int' object cannot be converted to 'PyString'"),
            (("c", "count"), {"filter": {"$or": [{"$where": "1"}]}}, ValueError,
             "Dangerous operator '$where' is not allowed in queries"),
        ],
    )
    def test_checks_at_the_call(self, connected_fake, args, kwargs, error, message):
        with pytest.raises(error) as info:
            zardin.execute_aggregation(*args, **kwargs)
        assert str(info.value) == message
        assert connected_fake.named("aggregate") == []

    @pytest.mark.parametrize(
        "op, field, flt, pipeline",
        [
            ("avg", "p", None, [{"$group": {"_id": None, "result": {"$avg": "$p"}}}]),
            ("MIN", "a.b", None, [{"$group": {"_id": None, "result": {"$min": "$a.b"}}}]),
            ("max", "p", {}, [{"$match": {}}, {"$group": {"_id": None, "result": {"$max": "$p"}}}]),
            ("count", "p", {"x": 1}, [{"$match": {"x": 1}}, {"$group": {"_id": None, "count": {"$sum": 1}}}]),
        ],
    )
    def test_pipeline_sent(self, connected_fake, op, field, flt, pipeline):
        run(lambda: zardin.execute_aggregation("c", op, field, flt))
        (cmd,) = connected_fake.named("aggregate")
        assert cmd.body["pipeline"] == pipeline
        group = cmd.body["pipeline"][-1]["$group"]
        assert list(group)[0] == "_id"
        if op == "count":
            assert type(group["count"]["$sum"]) is int  # Int32 1 reads back as a plain int
            assert b"\x10$sum\x00\x01\x00\x00\x00" in cmd.raw

    @pytest.mark.parametrize(
        "value, expected",
        [
            (2.5, 2.5),
            (0, 0),
            (2**40, 2**40),
            (None, None),
            (Decimal128(Decimal("1.25")), Decimal("1.25")),
            (Decimal128("0.1000000000000000000000000000000001"), Decimal("0.1000000000000000000000000000000001")),
            (Decimal128("NaN"), "nan"),
        ],
    )
    def test_result_kinds(self, connected_fake, value, expected):
        connected_fake.script("aggregate", cursor_reply([{"_id": None, "result": value}], "fake.c"))
        got = run(lambda: zardin.execute_aggregation("c", "avg", "p"))
        if expected == "nan":
            assert got != got
        else:
            assert got == expected and type(got) is type(expected)

    @pytest.mark.parametrize("op, expected", [("count", 0), ("avg", None), ("min", None), ("max", None)])
    def test_no_group_at_all(self, connected_fake, op, expected):
        # What the server sends when nothing matched (the test server has no $avg, $min, $max).
        connected_fake.script("aggregate", cursor_reply([], "fake.c"))
        got = run(lambda: zardin.execute_aggregation("c", op, "p"))
        assert got == expected and type(got) is type(expected)

    def test_missing_result_key_gives_none(self, connected_fake):
        connected_fake.script("aggregate", cursor_reply([{"_id": None}], "fake.c"))
        assert run(lambda: zardin.execute_aggregation("c", "max", "p")) is None

    @pytest.mark.parametrize(
        "value, shown",
        [("x", 'String("x")'), (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), "DateTime(")],
    )
    def test_other_result_kinds_raise(self, connected_fake, value, shown):
        connected_fake.script("aggregate", cursor_reply([{"_id": None, "result": value}], "fake.c"))
        with pytest.raises(RuntimeError) as info:
            run(lambda: zardin.execute_aggregation("c", "max", "p"))
        assert str(info.value).startswith("Unexpected aggregation result type: " + shown)
