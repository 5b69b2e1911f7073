# tests/mongo/test_query_expr.py: QueryExpr constructors, reprs, and the filters they make.
import inspect

import bson
import pytest
from bson.int64 import Int64

from vorka import _zardin as zardin
from zardin_support import run

Q = zardin.QueryExpr


@pytest.mark.parametrize(
    "expr, text",
    [
        (Q.eq("name", 30), 'Eq { field: "name", value: Int64(30) }'),
        (Q.eq("flag", True), 'Eq { field: "flag", value: Boolean(true) }'),
        (Q.ne("s", "x"), 'Ne { field: "s", value: String("x") }'),
        (Q.gte("f", 1.5), 'Gte { field: "f", value: Double(1.5) }'),
        (Q.lt("n", None), 'Lt { field: "n", value: Null }'),
        (Q.in_("a", [1, "b"]), 'In { field: "a", values: [Int64(1), String("b")] }'),
        (Q.nin("a", []), 'Nin { field: "a", values: [] }'),
        (Q.regex("q\"\\", "^a\n"), 'Regex { field: "q\\"\\\\", pattern: "^a\\n" }'),
        (Q.or_([Q.exists("name", True)]), 'Or([Exists { field: "name", exists: true }])'),
        (Q.and_(()), "And([])"),
        (Q.raw({"a": [1]}), 'Raw(Document({"a": Array([Int64(1)])}))'),
    ],
)
def test_repr(expr, text):
    assert repr(expr) == f"QueryExpr({text})"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("eq", "(field, value)", "Create an equality expression: field == value"),
        ("gte", "(field, value)", "Create a greater-than-or-equal expression: field >= value"),
        ("in_", "(field, values)", "Create an $in expression: field in [values]"),
        ("nin", "(field, values)", "Create a $nin expression: field not in [values]"),
        ("exists", "(field, exists)", "Create an $exists expression"),
        ("regex", "(field, pattern)", "Create a $regex expression"),
        ("and_", "(exprs)", "Create a logical AND expression"),
        ("raw", "(doc)", "Create a raw BSON expression from a Python dict"),
    ],
)
def test_signatures(name, signature, doc):
    fn = getattr(Q, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.splitlines()[0] == doc


class Boom:
    def __str__(self):
        raise RuntimeError


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: Q.in_("a", (1,)), TypeError, "argument 'values': 'tuple' object cannot be converted to 'PyList'"),
        (lambda: Q.and_("ab"), TypeError, "argument 'exprs': Can't extract `str` to `Vec`"),
        (lambda: Q.and_(5), TypeError, "argument 'exprs': 'int' object cannot be converted to 'Sequence'"),
        (lambda: Q.or_([Q.eq("a", 1), 1]), TypeError,
         "argument 'exprs': 'int' object cannot be converted to 'QueryExpr'"),
        (lambda: Q.exists("a", 1), TypeError, "argument 'exists': 'int' object cannot be converted to 'PyBool'"),
        (lambda: Q.raw([("a", 1)]), TypeError, "argument 'doc': 'list' object cannot be converted to 'PyDict'"),
        (lambda: Q.raw({1: 2}), TypeError, "'int' object cannot be converted to 'PyString'"),
        (lambda: Q.eq(1, Boom()), TypeError, "argument 'field': 'int' object cannot be converted to 'PyString'"),
        (lambda: Q.eq("a", Boom()), TypeError, "Cannot convert Python type to BSON: Boom (field 'a')"),
        (lambda: Q.in_("a", [1, Boom()]), TypeError, "Cannot convert Python type to BSON: Boom (field 'a')"),
        (lambda: Q.regex("a", 1), TypeError, "argument 'pattern': 'int' object cannot be converted to 'PyString'"),
        (lambda: Q.eq("a\x00b", 1), ValueError, "Field name cannot contain null characters"),
        (lambda: Q.exists("\x00", True), ValueError, "Field name cannot contain null characters"),
        (lambda: Q(), TypeError, "No constructor defined for QueryExpr"),
    ],
)
def test_errors(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


def test_missing_argument():
    with pytest.raises(TypeError, match="QueryExpr.eq()"):
        Q.eq("a")


def test_nested_expressions_are_copies():
    inner = [Q.eq("a", 1)]
    outer = Q.and_(inner)
    del inner[:]
    assert repr(outer) == 'QueryExpr(And([Eq { field: "a", value: Int64(1) }]))'


def sent_filter(fake, *exprs):
    builder = zardin.QueryBuilder("c")
    for e in exprs:
        builder = builder.filter(e)
    run(lambda: builder.to_list())
    return bson.decode(fake.named("find")[-1].raw)["filter"]


@pytest.mark.parametrize(
    "exprs, expected",
    [
        ((), {}),
        ((Q.gt("age", 18), Q.lt("age", 65)), {"$and": [{"age": {"$gt": Int64(18)}}, {"age": {"$lt": Int64(65)}}]}),
        ((Q.raw({"status": "active"}),), {"status": "active"}),
        ((Q.raw({"a": 1}), Q.raw({"b": 2})), {"$and": [{"a": Int64(1)}, {"b": Int64(2)}]}),
        ((Q.and_([]),), {"$and": []}),
        ((Q.and_([Q.eq("a", 1), Q.ne("b", 2)]),), {"$and": [{"a": {"$eq": Int64(1)}}, {"b": {"$ne": Int64(2)}}]}),
        ((Q.or_([Q.raw({"a": 1}), Q.exists("b", False)]),), {"$or": [{"a": Int64(1)}, {"b": {"$exists": False}}]}),
        ((Q.eq("n", None),), {"n": {"$eq": None}}),
        ((Q.in_("t", []),), {"t": {"$in": []}}),
        ((Q.nin("t", [1, "x"]),), {"t": {"$nin": [Int64(1), "x"]}}),
        ((Q.regex("name", "^a"),), {"name": {"$regex": "^a"}}),
        ((Q.lte("a.b", 1), Q.gte("a.b", 0)), {"$and": [{"a.b": {"$lte": Int64(1)}}, {"a.b": {"$gte": Int64(0)}}]}),
    ],
)
def test_filter_translation(connected_fake, exprs, expected):
    got = sent_filter(connected_fake, *exprs)
    assert got == expected
    assert bson.encode(got) == bson.encode(expected)  # same kinds and order, byte for byte
