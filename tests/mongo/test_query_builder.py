# tests/mongo/test_query_builder.py: QueryBuilder building, the checks every terminal makes at
# the call, and the terminals against the running server.
import inspect

import pytest

from vorka import _zardin as zardin
from zardin_support import gather, run

Q = zardin.QueryExpr
B = zardin.QueryBuilder


class TestBuilding:
    def test_repr_and_collection(self):
        b = B("users")
        assert repr(b) == "QueryBuilder(collection='users', filters=0, skip=None, limit=None)"
        assert repr(b.skip(5).limit(10)) == "QueryBuilder(collection='users', filters=0, skip=Some(5), limit=Some(10))"
        assert b.collection == "users"
        assert B.collection.__doc__ == "Get the collection name"

    def test_each_step_makes_a_new_builder(self):
        b = B("c")
        one = b.filter(Q.eq("a", 1))
        two = one.filter_raw({"b": 2})
        assert [repr(x).split(", ")[1] for x in (b, one, two)] == ["filters=0", "filters=1", "filters=2"]
        assert repr(b.limit(2).limit(0)).endswith("limit=Some(0))")
        assert repr(b.skip(10).skip(3)).endswith("skip=Some(3), limit=None)")
        assert repr(b.limit(True)).endswith("limit=Some(1))")

    @pytest.mark.parametrize(
        "name, signature",
        [("filter", "(self, /, expr)"), ("filter_raw", "(self, /, doc)"), ("sort", "(self, /, fields)"),
         ("skip", "(self, /, n)"), ("limit", "(self, /, n)"), ("projection", "(self, /, fields)"),
         ("to_list", "(self, /)"), ("first", "(self, /)"), ("update", "(self, /, update_doc, upsert=False)"),
         ("upsert", "(self, /, update_doc)")],
    )
    def test_signatures(self, name, signature):
        assert str(inspect.signature(getattr(B, name))) == signature
        assert str(inspect.signature(B)) == "(collection_name)"

    @pytest.mark.parametrize(
        "make, error, message",
        [
            (lambda b: b.sort((("a", 1),)), TypeError,
             "argument 'fields': 'tuple' object cannot be converted to 'PyList'"),
            (lambda b: b.sort([["a", 1]]), ValueError, "Sort fields must be list of (field, direction) tuples"),
            (lambda b: b.sort([("a", 1), ("b", -1, 0)]), ValueError, "Each sort field must be a (field, direction) tuple"),
            (lambda b: b.sort([("a",)]), ValueError, "Each sort field must be a (field, direction) tuple"),
            (lambda b: b.sort([("a", 2**31)]), OverflowError, "out of range integral type conversion attempted"),
            (lambda b: b.sort([(1, 1)]), TypeError, "'int' object cannot be converted to 'PyString'"),
            (lambda b: b.sort([("a", "asc")]), TypeError, None),
            (lambda b: b.sort([("a\x00", 1)]), ValueError, "Field name cannot contain null characters"),
            (lambda b: b.skip(-1), OverflowError, None),
            (lambda b: b.skip(2**64), OverflowError, None),
            (lambda b: b.skip(1.0), TypeError, None),
            (lambda b: b.limit(-1), ValueError, "limit cannot be negative"),
            (lambda b: b.limit(2.0), TypeError, None),
            (lambda b: b.limit(2**63), OverflowError, None),
            (lambda b: b.projection("name"), TypeError, "argument 'fields': Can't extract `str` to `Vec`"),
            (lambda b: b.projection(5), TypeError, "argument 'fields': 'int' object cannot be converted to 'Sequence'"),
            (lambda b: b.projection(["a", 1]), TypeError,
             "argument 'fields': 'int' object cannot be converted to 'PyString'"),
            (lambda b: b.projection(["a\x00"]), ValueError, "Field name cannot contain null characters"),
            (lambda b: b.filter({"a": 1}), TypeError, "argument 'expr': 'dict' object cannot be converted to 'QueryExpr'"),
            (lambda b: b.filter_raw([1]), TypeError, "argument 'doc': 'list' object cannot be converted to 'PyDict'"),
            (lambda b: B(1), TypeError, "argument 'collection_name': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_building_errors(self, make, error, message):
        b = B("c").sort([("x", 1)])
        with pytest.raises(error) as info:
            make(b)
        if message is not None:
            assert str(info.value) == message
        assert repr(b) == "QueryBuilder(collection='c', filters=0, skip=None, limit=None)"

    def test_skip_and_limit_text_names_the_argument(self):
        with pytest.raises(TypeError, match="^argument 'n': "):
            B("c").limit("3")


TERMINALS = [
    lambda b: b.to_list(),
    lambda b: b.first(),
    lambda b: b.count(),
    lambda b: b.exists(),
    lambda b: b.delete(),
    lambda b: b.update({"$set": {"a": 1}}),
    lambda b: b.upsert({"$set": {"a": 1}}),
]


class TestChecksAtTheCall:
    """Raised at the call: no awaitable, no running loop needed, nothing sent."""

    @pytest.mark.parametrize("terminal", TERMINALS)
    @pytest.mark.parametrize(
        "name, message",
        [
            ("", "Collection name cannot be empty"),
            ("$x", "Collection name cannot contain '$' or null characters"),
            ("a$b", "Collection name cannot contain '$' or null characters"),
            ("a\x00b", "Collection name cannot contain '$' or null characters"),
            ("x" * 200 + "$", "Collection name cannot contain '$' or null characters"),
            ("system.users", "Collection name cannot start with 'system.'"),
            ("system." + "x" * 200, "Collection name cannot start with 'system.'"),
            ("x" * 101, "Collection name exceeds maximum length (100 characters)"),
            ("é" * 51, "Collection name exceeds maximum length (100 characters)"),
        ],
    )
    def test_collection_names(self, terminal, name, message):
        with pytest.raises(ValueError) as info:
            terminal(B(name))
        assert str(info.value) == message

    @pytest.mark.parametrize("name", ["x" * 100, "System.users", "system", "a.system.b", ".lead", "with space"])
    def test_accepted_names_reach_the_client_lookup(self, name):
        with pytest.raises(RuntimeError, match=r"^MongoDB not initialized\. Call init\(\) first\.$"):
            B(name).count()

    @pytest.mark.parametrize(
        "doc, key",
        [
            ({"$where": "1"}, "$where"),
            ({"a": {"$elemMatch": {"$expr": 1}}}, "$expr"),
            ({"$or": [{"a": 1}, {"$function": {}}]}, "$function"),
            ({"a": {"b": {"c": [{"d": {"$accumulator": 1}}]}}}, "$accumulator"),
            ({"x": {"$where": 1}, "$expr": 1}, "$where"),
            ({"$expr": {"$where": 1}}, "$expr"),
        ],
    )
    @pytest.mark.parametrize("terminal", TERMINALS)
    def test_dangerous_operators(self, terminal, doc, key):
        b = B("c").filter_raw(doc)  # accepted here; refused by the terminal
        with pytest.raises(ValueError) as info:
            terminal(b)
        assert str(info.value) == f"Dangerous operator '{key}' is not allowed in queries"

    @pytest.mark.parametrize("doc", [{"a": "$where"}, {"$WHERE": 1}, {"$expr ": 1}, {}])
    def test_harmless_filters_pass_the_check(self, doc):
        with pytest.raises(RuntimeError, match="not initialized"):
            B("c").filter_raw(doc).count()

    def test_a_bad_name_comes_before_a_bad_filter(self):
        with pytest.raises(ValueError, match="Collection name"):
            B("").filter_raw({"$where": 1}).count()

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda b: b.update({"$set": {"a": 1}}, upsert=None), "argument 'upsert': "),
            (lambda b: b.update({"$set": {"a": 1}}, upsert=1), "argument 'upsert': "),
            (lambda b: b.update([("a", 1)]), "argument 'update_doc': 'list' object cannot be converted to 'PyDict'"),
            (lambda b: b.upsert("x"), "argument 'update_doc': 'str' object cannot be converted to 'PyDict'"),
            (lambda b: b.update(), "missing"),
            (lambda b: b.count(1), ""),
        ],
    )
    def test_argument_errors(self, call, message):
        with pytest.raises(TypeError) as info:
            call(B("c"))
        assert message in str(info.value)

    def test_update_document_is_not_screened(self, connected_fake):
        assert run(lambda: B("c").update({"$set": {"a": 1}, "$where": 1})) == 0

    def test_no_running_loop(self, connected_fake):
        with pytest.raises(RuntimeError, match="no running event loop"):
            B("c").to_list()


PEOPLE = [
    {"_id": 1, "name": "ada", "age": 36, "status": "a"},
    {"_id": 2, "name": "bob", "age": 52, "status": "a"},
    {"_id": 3, "name": "cy", "age": 19, "status": "b"},
    {"_id": 4, "name": "di", "age": 44, "status": "x"},
    {"_id": 5, "name": "ed", "age": 28, "status": "a"},
]


@pytest.fixture
def people(connected, oracle):
    oracle.people.insert_many(PEOPLE)
    return B("people")


class TestOnTheServer:
    def test_reads(self, people):
        by_age = people.sort([("age", -1)])
        assert run(lambda: by_age.first())["name"] == "bob"
        assert run(lambda: by_age.skip(2).first())["name"] == "ada"
        assert run(lambda: by_age.limit(10).first())["name"] == "bob"
        assert [d["_id"] for d in run(lambda: by_age.limit(3).to_list())] == [2, 4, 1]
        assert len(run(lambda: people.limit(0).to_list())) == 5
        assert run(lambda: people.sort([("_id", 1)]).projection(["name"]).first()) == {"_id": 1, "name": "ada"}
        assert run(lambda: people.to_list()) == PEOPLE

    # count() and exists() apply skip and limit as pymongo's count_documents does, so they agree
    # with to_list(); a limit of 0 is none, as for to_list().
    @pytest.mark.parametrize("skip, limit", [
        (None, None), (None, 1), (None, 3), (None, 10), (None, 0), (0, 0), (1, None), (2, 2), (3, None), (10, None),
        (10, 5),
    ])
    def test_count_and_exists_apply_skip_and_limit(self, people, oracle, skip, limit):
        a = people.filter(Q.eq("status", "a")).sort([("age", 1)])
        a = a if skip is None else a.skip(skip)
        a = a if limit is None else a.limit(limit)
        window = {k: v for k, v in (("skip", skip), ("limit", limit)) if v}
        expected = oracle.people.count_documents({"status": "a"}, **window)
        assert run(lambda: a.count()) == expected == len(run(lambda: a.to_list()))
        assert run(lambda: a.exists()) is (expected > 0)
        assert run(lambda: people.filter(Q.gt("age", 100)).exists()) is False

    @pytest.mark.parametrize("terminal", [lambda b: b.count(), lambda b: b.exists()])
    def test_an_unsendable_skip_fails_count_and_exists(self, people, terminal):
        with pytest.raises(RuntimeError, match="^Kind: Invalid argument: skip 9223372036854775808 exceeds"):
            run(lambda: terminal(people.skip(2**63)))

    @pytest.mark.parametrize(
        "exprs, ids",
        [
            ([Q.gt("age", 30), Q.lt("age", 50)], [1, 4]),
            ([Q.in_("name", ["ada", "ed", "zed"])], [1, 5]),
            ([Q.nin("status", ["a"])], [3, 4]),
            ([Q.or_([Q.eq("_id", 3), Q.regex("name", "^d")])], [3, 4]),
            ([Q.exists("nick", False), Q.ne("status", "a")], [3, 4]),
            ([Q.gte("age", 44), Q.lte("age", 44)], [4]),
        ],
    )
    def test_conditions(self, people, exprs, ids):
        b = people.sort([("_id", 1)])
        for e in exprs:
            b = b.filter(e)
        assert [d["_id"] for d in run(lambda: b.to_list())] == ids

    @pytest.mark.parametrize("window", [lambda b: b.limit(1), lambda b: b.skip(1), lambda b: b.limit(0).skip(0)])
    @pytest.mark.parametrize("terminal", [
        lambda b: b.delete(), lambda b: b.update({"$set": {"x": 1}}), lambda b: b.upsert({"$set": {"x": 1}}),
    ])
    def test_limit_and_skip_are_refused_on_delete_and_update(self, people, oracle, window, terminal):
        b = window(people.filter(Q.eq("status", "a")))
        with pytest.raises(ValueError, match="^limit and skip apply to to_list, first, count and exists only$"):
            terminal(b)
        assert oracle.people.count_documents({"status": "a"}) == 3
        assert oracle.people.count_documents({"x": 1}) == 0
        assert run(lambda: b.count()) == len(run(lambda: b.to_list()))  # count applies them

    def test_update_counts_only_changed_documents(self, people, oracle):
        assert run(lambda: people.update({"$set": {"status": "a"}})) == 2
        assert oracle.people.count_documents({"status": "a"}) == 5
        assert run(lambda: people.filter(Q.eq("_id", 99)).update({"$set": {"s": 1}}, upsert=True)) == 0
        assert oracle.people.count_documents({}) == 6

    def test_upsert(self, people, oracle):
        hit = run(lambda: people.filter(Q.eq("status", "a")).upsert({"$set": {"flag": 1}}))
        assert hit == {"matched_count": 1, "modified_count": 1, "upserted_id": None}
        assert oracle.people.count_documents({"flag": 1}) == 1
        new = run(lambda: people.filter(Q.eq("name", "zed")).upsert({"$set": {"age": 1}}))
        assert new["matched_count"] == 0 and new["modified_count"] == 0
        assert oracle.people.find_one({"name": "zed"})["_id"].__str__() == new["upserted_id"]
        assert type(new["upserted_id"]) is zardin.ObjectId
        # An upserted _id of any kind is reported, converted as reads convert it.
        for key in ("custom", 7):
            got = run(lambda: people.filter_raw({"_id": key}).upsert({"$set": {"age": 2}}))
            assert got == {"matched_count": 0, "modified_count": 0, "upserted_id": key}
            assert type(got["upserted_id"]) is type(key)
            assert oracle.people.find_one({"_id": key})["age"] == 2

    @pytest.mark.parametrize(
        "doc, message",
        [({}, "update document must not be empty"), ({"status": "x"}, "update document must only contain update modifiers")],
    )
    def test_update_document_requirements(self, people, oracle, doc, message):
        with pytest.raises(RuntimeError, match=f"^Kind: Invalid argument: {message}, labels: "):
            run(lambda: people.update(doc))
        assert oracle.people.count_documents({"status": "x"}) == 1

    def test_a_missing_collection(self, connected):
        b = B("nothing_here")
        got = gather(b.to_list, b.first, b.count, b.exists, b.delete, lambda: b.update({"$set": {"a": 1}}))
        assert got == [[], None, 0, False, 0, 0]

    def test_an_operation_called_before_close_completes(self, people):
        async def steps():
            pending = people.count()
            await zardin.close()
            return await pending

        import asyncio

        assert asyncio.run(steps()) == 5
        assert zardin.is_connected() is False


@pytest.mark.timeout(90)
def test_an_unreachable_server_fails_the_first_operation_after_server_selection():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    run(lambda: zardin.init(f"mongodb://127.0.0.1:{port}/db"))
    assert zardin.is_connected() is True
    with pytest.raises(RuntimeError, match="^Kind: Server selection failed: "):
        run(lambda: B("c").count())
