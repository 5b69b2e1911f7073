"""PgQueryBuilder: each builder call chain gives its exact (sql, params), and the statement runs
on fixture tables of the test server with the values bound and decoded by the value layer."""
import datetime
import decimal

import pytest

import vorka

pg = vorka._pg
B = pg.PgQueryBuilder
W = pg.WindowSpec
OD = pg.OrderDirection
JT = pg.JoinType

SPEC = W().partition_by(["user_id"]).order_by_desc("amount")

# (builder, sql, params, rows the statement returns on the fixture tables)
CASES = [
    (
        B("users"),
        'SELECT * FROM "users"',
        [],
        None,
    ),
    (
        B("users").select(["id", "name"]).where_clause("age", ">", 26).order_by_asc("id"),
        'SELECT "id", "name" FROM "users" WHERE "age" > $1 ORDER BY "id" ASC',
        [26],
        [{"id": 1, "name": "ann"}, {"id": 4, "name": "dee"}],
    ),
    (
        B("public.users").select(["id"]).where_clause("id", "in", [1, 3]).order_by("id"),
        'SELECT "id" FROM "public"."users" WHERE "id" = ANY($1) ORDER BY "id" ASC',
        [[1, 3]],
        None,  # the fixture tables are temporary: "public"."users" does not exist
    ),
    (
        B("users").select(["id"]).where_clause("id", "in", [1, 3]).where_clause("name", "not_in", ["cy"]).order_by("id"),
        'SELECT "id" FROM "users" WHERE "id" = ANY($1) AND "name" <> ALL($2) ORDER BY "id" ASC',
        [[1, 3], ["cy"]],
        [{"id": 1}],
    ),
    (
        # A set or tuple is a list of values: one array argument, never its str() text.
        B("orders").select(["id"]).where_clause("status", "in", {"open"}).where_clause("id", "not_in", (10, 12)),
        'SELECT "id" FROM "orders" WHERE "status" = ANY($1) AND "id" <> ALL($2)',
        [{"open"}, (10, 12)],  # the values as given: they bind by the binder's rule
        [{"id": 11}],
    ),
    (
        B("users").select(["id"]).where_clause("id", "in", 2),
        'SELECT "id" FROM "users" WHERE "id" IN ($1)',
        [2],
        [{"id": 2}],
    ),
    (
        B("users").select(["id"]).where_clause("id", "in", []),
        'SELECT "id" FROM "users" WHERE "id" = ANY($1)',
        [[]],
        [],
    ),
    (
        B("users").select(["name"]).where_null("email").where_not_null("active"),
        'SELECT "name" FROM "users" WHERE "email" IS NULL AND "active" IS NOT NULL',
        [],
        [{"name": "bob"}],
    ),
    (
        B("users").select(["id"]).where_clause("email", "is_null", "ignored"),
        'SELECT "id" FROM "users" WHERE "email" IS NULL',
        [],
        [{"id": 2}],
    ),
    (
        B("users").select(["id"]).where_clause("name", "ILIKE", "A%").where_clause("active", "=", True),
        'SELECT "id" FROM "users" WHERE "name" ILIKE $1 AND "active" = $2',
        ["A%", True],
        [{"id": 1}],
    ),
    (
        B("users").select(["id"]).where_clause("score", ">=", 7.25).where_clause("score", "<>", 9.5),
        'SELECT "id" FROM "users" WHERE "score" >= $1 AND "score" != $2',
        [7.25, 9.5],
        [{"id": 2}],
    ),
    (
        B("users").select(["id"]).where_clause("created", "<", datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)),
        'SELECT "id" FROM "users" WHERE "created" < $1',
        [datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)],
        [{"id": 4}],
    ),
    (
        B("users").select(["id"]).where_clause("meta", "@>", {"role": "user", "lvl": 1}),
        'SELECT "id" FROM "users" WHERE "meta" @> $1::jsonb',
        ['{"role":"user","lvl":1}'],
        [{"id": 4}],
    ),
    (
        B("users").select(["id"]).where_clause("meta", "json_contains", '{"role": "it\'s"}'),
        'SELECT "id" FROM "users" WHERE "meta" @> $1::jsonb',
        ['{"role": "it\'s"}'],
        [],
    ),
    (
        B("users").select(["id"]).where_clause("meta", "<@", {"role": "user", "lvl": 1, "x": [1]}).order_by("id"),
        'SELECT "id" FROM "users" WHERE "meta" <@ $1::jsonb ORDER BY "id" ASC',
        ['{"role":"user","lvl":1,"x":[1]}'],
        [{"id": 2}, {"id": 4}],
    ),
    (
        B("users").select(["id"]).where_clause("meta", "?", "lvl").order_by("id"),
        'SELECT "id" FROM "users" WHERE "meta" ? $1 ORDER BY "id" ASC',
        ["lvl"],
        [{"id": 1}, {"id": 4}],
    ),
    (
        B("users").select(["id"]).where_clause("meta", "?|", ["lvl", "nope"]).order_by("id"),
        'SELECT "id" FROM "users" WHERE "meta" ?| $1::text[] ORDER BY "id" ASC',
        [["lvl", "nope"]],
        [{"id": 1}, {"id": 4}],
    ),
    (
        # A str is one key: its text is bound, never written into the SQL.
        B("users").select(["id"]).where_clause("meta", "?&", "role') OR true --"),
        'SELECT "id" FROM "users" WHERE "meta" ?& $1::text[]',
        [["role') OR true --"]],
        [],
    ),
    (
        B("users").select(["id"]).where_clause("tags", "array_contains", ["a"]).order_by("id"),
        'SELECT "id" FROM "users" WHERE "tags" @> $1 ORDER BY "id" ASC',
        [["a"]],
        [{"id": 1}, {"id": 4}],
    ),
    (
        B("users").select(["id"]).where_clause("nums", "array_contained_by", [1, 2, 3, 4]).order_by("id"),
        'SELECT "id" FROM "users" WHERE "nums" <@ $1 ORDER BY "id" ASC',
        [[1, 2, 3, 4]],
        [{"id": 1}, {"id": 2}],
    ),
    (
        B("users").select(["id"]).where_clause("nums", "array_overlaps", [5, 9]),
        'SELECT "id" FROM "users" WHERE "nums" && $1',
        [[5, 9]],
        [{"id": 4}],
    ),
    (
        B("users").select(["id"]).where_clause("tags", "any", "c"),
        'SELECT "id" FROM "users" WHERE $1 = ANY("tags")',
        ["c"],
        [{"id": 4}],
    ),
    (
        B("users").distinct().distinct().select(["active"]).order_by("active"),
        'SELECT DISTINCT "active" FROM "users" ORDER BY "active" ASC',
        [],
        [{"active": False}, {"active": True}, {"active": None}],
    ),
    (
        B("users").distinct().distinct_on(["active"]).select(["active", "id"]).order_by("active").order_by("id"),
        'SELECT DISTINCT ON ("active") "active", "id" FROM "users" ORDER BY "active" ASC, "id" ASC',
        [],
        [{"active": False, "id": 2}, {"active": True, "id": 1}, {"active": None, "id": 4}],
    ),
    (
        B("users").select(["name"]).inner_join("orders", "id", "user_id").where_clause("status", "=", "paid").order_by("name"),
        'SELECT "name" FROM "users" INNER JOIN "orders" ON "users"."id" = "orders"."user_id" WHERE "status" = $1 ORDER BY "name" ASC',
        ["paid"],
        [{"name": "ann"}, {"name": "bob"}, {"name": "dee"}],
    ),
    (
        B("users").select(["name", "o.amount"]).left_join("orders", "id", "user_id", alias="o").where_null("o.id").order_by("name"),
        'SELECT "name", "o"."amount" FROM "users" LEFT JOIN "orders" AS "o" ON "users"."id" = "o"."user_id" WHERE "o"."id" IS NULL ORDER BY "name" ASC',
        [],
        [{"name": "cy", "amount": None}],
    ),
    (
        B("users").select(["orders.id"]).join(JT.Full, "orders", "id", "user_id").where_null("users.id"),
        'SELECT "orders"."id" FROM "users" FULL OUTER JOIN "orders" ON "users"."id" = "orders"."user_id" WHERE "users"."id" IS NULL',
        [],
        [{"id": 14}],
    ),
    (
        B("users").select(["name"]).right_join("orders", "id", "user_id").where_clause("amount", ">", decimal.Decimal("50")),
        'SELECT "name" FROM "users" RIGHT JOIN "orders" ON "users"."id" = "orders"."user_id" WHERE "amount" > $1',
        [decimal.Decimal("50")],
        [{"name": "bob"}],
    ),
    (
        B("orders").select(["id"]).group_by(["user_id"]).count_agg("n").sum("amount", "total").order_by("user_id"),
        'SELECT "user_id", COUNT(*) AS "n", SUM("amount") AS "total" FROM "orders" GROUP BY "user_id" ORDER BY "user_id" ASC',
        [],
        [
            {"user_id": 1, "n": 2, "total": decimal.Decimal("19.75")},
            {"user_id": 2, "n": 1, "total": decimal.Decimal("100.00")},
            {"user_id": 4, "n": 1, "total": decimal.Decimal("3.10")},
            {"user_id": None, "n": 1, "total": decimal.Decimal("1.00")},
        ],
    ),
    (
        B("orders").group_by(["user_id"]).count_distinct("status", "kinds").avg("amount").min("amount").max("amount", "top")
        .having_count(">", 1),
        'SELECT "user_id", COUNT(DISTINCT "status") AS "kinds", AVG("amount"), MIN("amount"), MAX("amount") AS "top"'
        ' FROM "orders" GROUP BY "user_id" HAVING COUNT(*) > $1',
        [1],
        [{"user_id": 1, "kinds": 2, "avg": decimal.Decimal("9.8750000000000000"), "min": decimal.Decimal("7.25"), "top": decimal.Decimal("12.50")}],
    ),
    (
        B("orders").group_by(["status"]).count_agg("n").having_sum("amount", "in", [19.75, 115.60]).having_count("is_not_null", None),
        'SELECT "status", COUNT(*) AS "n" FROM "orders" GROUP BY "status" HAVING SUM("amount") = ANY($1) AND COUNT(*) IS NOT NULL',
        [[19.75, 115.6]],
        [{"status": "paid", "n": 3}],
    ),
    (
        B("orders").select(["id"]).row_number(SPEC, "rn").rank(W(), "r").order_by("id").limit(2),
        'SELECT "id", ROW_NUMBER() OVER (PARTITION BY "user_id" ORDER BY "amount" DESC) AS "rn",'
        ' RANK() OVER () AS "r" FROM "orders" ORDER BY "id" ASC LIMIT $1',
        [2],
        [{"id": 10, "rn": 1, "r": 1}, {"id": 11, "rn": 2, "r": 1}],
    ),
    (
        B("orders").dense_rank(W().order_by("status"), "dr").where_clause("id", "<", 12),
        'SELECT DENSE_RANK() OVER (ORDER BY "status" ASC) AS "dr" FROM "orders" WHERE "id" < $1',
        [12],
        [{"dr": 1}, {"dr": 2}],
    ),
    (
        B("orders").select(["id"]).lag("amount", W().order_by("id"), "prev").lead("amount", W().order_by("id"), "next", 2, -1)
        .where_clause("id", "<=", 12).order_by("id"),
        'SELECT "id", LAG("amount", 1) OVER (ORDER BY "id" ASC) AS "prev", LEAD("amount", 2, $1) OVER (ORDER BY "id" ASC)'
        ' AS "next" FROM "orders" WHERE "id" <= $2 ORDER BY "id" ASC',
        [-1, 12],
        [
            {"id": 10, "prev": None, "next": decimal.Decimal("100.00")},
            {"id": 11, "prev": decimal.Decimal("12.50"), "next": decimal.Decimal("-1")},
            {"id": 12, "prev": decimal.Decimal("7.25"), "next": decimal.Decimal("-1")},
        ],
    ),
    (
        B("recent").with_cte_raw("recent", "SELECT * FROM orders WHERE amount > $1", [5]).select(["id"])
        .where_clause("status", "=", "paid").order_by("id"),
        'WITH "recent" AS (SELECT * FROM orders WHERE amount > $1) SELECT "id" FROM "recent" WHERE "status" = $2 ORDER BY "id" ASC',
        [5, "paid"],
        [{"id": 10}, {"id": 12}],
    ),
    (
        B.from_cte("big", B("orders").where_clause("amount", ">", 10)).select(["id"]).where_clause("status", "=", "paid").order_by("id"),
        'WITH "big" AS (SELECT * FROM "orders" WHERE "amount" > $1) SELECT "id" FROM "big" WHERE "status" = $2 ORDER BY "id" ASC',
        [10, "paid"],
        [{"id": 10}, {"id": 12}],
    ),
    (
        B("users").select(["id"]).where_clause("id", "=", 1).union(B("users").select(["id"]).where_clause("id", "=", 2))
        .union_all(B("orders").select(["user_id"]).where_clause("id", "=", 12)),
        'SELECT "id" FROM "users" WHERE "id" = $1 UNION SELECT "id" FROM "users" WHERE "id" = $2'
        ' UNION ALL SELECT "user_id" FROM "orders" WHERE "id" = $3',
        [1, 2, 12],
        [{"id": 1}, {"id": 2}, {"id": 2}],
    ),
    (
        # ORDER BY and LIMIT of the main query, and a part with its own: each operand in parentheses.
        B("users").select(["id"]).order_by_desc("id").limit(1)
        .union_all(B("users").select(["id"]).order_by_asc("id").limit(1)),
        '(SELECT "id" FROM "users" ORDER BY "id" DESC LIMIT $1) UNION ALL (SELECT "id" FROM "users" ORDER BY "id" ASC LIMIT $2)',
        [1, 1],
        [{"id": 4}, {"id": 1}],
    ),
    (
        B("users").select(["id"]).where_clause("id", "=", 3)
        .union(B("x").with_cte_raw("x", "SELECT $1::int AS id", [4])),
        'SELECT "id" FROM "users" WHERE "id" = $1 UNION (WITH "x" AS (SELECT $2::int AS id) SELECT * FROM "x")',
        [3, 4],
        None,
    ),
    (
        B("users").select(["id"]).where_clause("id", "=", 3)
        .union(B("users").select(["id"]).where_clause("id", "=", 1).union(B("users").select(["id"]).where_clause("id", "=", 2))),
        'SELECT "id" FROM "users" WHERE "id" = $1 UNION (SELECT "id" FROM "users" WHERE "id" = $2'
        ' UNION SELECT "id" FROM "users" WHERE "id" = $3)',
        [3, 1, 2],
        None,
    ),
    (
        # The main query's WITH stays in front; its ORDER BY and LIMIT go inside the parentheses.
        B("c1").with_cte_raw("c1", "SELECT $1::int AS g UNION ALL SELECT $2::int", [1, 2]).select(["g"])
        .order_by_desc("g").limit(1).union_all(B("c2").with_cte_raw("c2", "SELECT $1::int AS g", [7])),
        'WITH "c1" AS (SELECT $1::int AS g UNION ALL SELECT $2::int) (SELECT "g" FROM "c1" ORDER BY "g" DESC LIMIT $3)'
        ' UNION ALL (WITH "c2" AS (SELECT $4::int AS g) SELECT * FROM "c2")',
        [1, 2, 1, 7],
        [{"g": 2}, {"g": 7}],
    ),
    (
        B("users").select(["id"]).limit(0).offset(-0),
        'SELECT "id" FROM "users" LIMIT $1 OFFSET $2',
        [0, 0],
        [],
    ),
]


@pytest.mark.parametrize("builder, sql, params, rows", CASES, ids=range(len(CASES)))
class TestStatements:
    def test_text_and_params(self, builder, sql, params, rows):
        assert builder.build() == (sql, params)
        assert builder.build_select() == (sql, params)

    def test_runs_on_the_server(self, tables, builder, sql, params, rows):
        if '"public"' in sql:
            pytest.skip("the fixture tables are temporary")
        got = tables.query(sql, params)
        if rows is None:
            return
        if "ORDER BY" in sql:
            assert got == rows
        else:
            assert sorted(got, key=repr) == sorted(rows, key=repr)


# A value's containers are copied at the call: what the caller changes later reaches no query,
# and each build() hands out containers of its own. Other objects are kept as given.
def changing_list(ids):
    ids[:] = [2]


def changing_nested(v):
    v[0].append(9)


def changing_inner(v):
    v[1].append(9)


def changing_set(s):
    s.clear()


def changing_buffer(b):
    b[:1] = b"z"


CHANGED_AFTER_THE_CALL = [
    # (builder of the value, its change by the caller, params build() gives)
    (lambda v: B("users").select(["id"]).where_clause("id", "in", v), [1], changing_list, [[1]]),
    (lambda v: B("users").select(["id"]).where_clause("nums", "=", v), [[1, 2]], changing_nested, [[[1, 2]]]),
    (lambda v: B("users").select(["id"]).where_clause("id", "in", v), (1, [2]), changing_inner, [(1, [2])]),
    (lambda v: B("users").select(["id"]).where_clause("id", "in", v), {1}, changing_set, [{1}]),
    (lambda v: B("users").select(["id"]).where_clause("name", "=", v), bytearray(b"ann"), changing_buffer,
     [bytearray(b"ann")]),
    (lambda v: B("users").select(["id"]).where_clause("name", "=", memoryview(v)), bytearray(b"ann"), changing_buffer,
     [b"ann"]),
    (lambda v: B("users").select(["id"]).where_clause("meta", "@>", v), {"role": "user"}, lambda d: d.update(role="x"),
     ['{"role":"user"}']),
    (lambda v: B("users").select(["id"]).where_clause("tags", "?|", v), ["b"], changing_list, [["b"]]),
    (lambda v: B("r").with_cte_raw("r", "SELECT id FROM users WHERE id = ANY($1)", [v]).select(["id"]), [1],
     changing_list, [[1]]),
    (lambda v: B("users").select(["id"]).lag("id", W().order_by("id"), "p", 1, v), [1], changing_list, [[1]]),
    (lambda v: B("users").select(["id"]).where_clause("id", "=", 3).union(
        B("users").select(["id"]).where_clause("id", "in", v)), [1], changing_list, [3, [1]]),
]


@pytest.mark.parametrize("make, value, change, params", CHANGED_AFTER_THE_CALL, ids=range(len(CHANGED_AFTER_THE_CALL)))
def test_values_are_taken_at_the_call(make, value, change, params):
    q = make(value)
    change(value)
    assert q.build()[1] == params
    first = q.build()[1]
    assert first == params
    for item in first:
        if isinstance(item, (list, set, bytearray)):
            item.clear()
        if isinstance(item, tuple) and isinstance(item[-1], list):
            item[-1].clear()
    assert q.build()[1] == params and q.build_select()[1] == params
    assert all(a is not b for a, b in zip(q.build()[1], q.build()[1]) if isinstance(a, (list, set, bytearray, memoryview)))


def test_a_list_changed_after_the_call_selects_what_was_given(tables):
    ids = [1]
    q = B("users").select(["id"]).where_clause("id", "in", ids)
    ids[:] = [2]
    q.build()[1][0].append(3)
    assert tables.query(*q.build()) == [{"id": 1}]


@pytest.mark.parametrize("value", [
    datetime.timedelta(hours=1), datetime.date(2024, 1, 2), decimal.Decimal("1.5"), "text", b"raw", (1, 2), frozenset({1}),
])
def test_other_values_are_kept_as_given(value):
    assert B("users").where_clause("x", "=", value).build()[1][0] is value


# ---- ORDER BY, LIMIT and OFFSET around set operations, against SQLAlchemy over psycopg ----

def _sa_cases():
    sa = pytest.importorskip("sqlalchemy")
    t = sa.table("n", sa.column("id"), sa.column("grp"))
    s = [sa.select(t.c.id).where(t.c.id <= 3), sa.select(t.c.id).where(t.c.id >= 3), sa.select(t.c.id).where(t.c.id == 5)]
    return sa, t, s


def _ours():
    return [B("n").select(["id"]).where_clause("id", "<=", 3), B("n").select(["id"]).where_clause("id", ">=", 3),
            B("n").select(["id"]).where_clause("id", "=", 5)]


# (ours from the three operands, SQLAlchemy's from its three): set after a union, a clause applies
# to the combined result; set on an operand before it, to that operand alone.
SET_OPERATION_TAILS = [
    (lambda q: q[0].union(q[1]).order_by_desc("id").limit(2),
     lambda sa, t, s: sa.union(s[0], s[1]).order_by(sa.desc("id")).limit(2)),
    (lambda q: q[0].union_all(q[1]).order_by("id").offset(2).limit(3),
     lambda sa, t, s: sa.union_all(s[0], s[1]).order_by("id").offset(2).limit(3)),
    (lambda q: q[0].union_all(q[1]).order_by_desc("id").offset(4),
     lambda sa, t, s: sa.union_all(s[0], s[1]).order_by(sa.desc("id")).offset(4)),
    (lambda q: q[0].order_by_desc("id").limit(1).union(q[1]).order_by_asc("id"),
     lambda sa, t, s: sa.union(s[0].order_by(sa.desc(t.c.id)).limit(1), s[1]).order_by("id")),
    (lambda q: q[0].union(q[1].order_by_asc("id").limit(2)).order_by_desc("id").limit(4),
     lambda sa, t, s: sa.union(s[0], s[1].order_by(t.c.id).limit(2)).order_by(sa.desc("id")).limit(4)),
    (lambda q: q[0].union(q[1]).order_by_desc("id").limit(2).union_all(q[2]).order_by("id"),
     lambda sa, t, s: sa.union_all(sa.union(s[0], s[1]).order_by(sa.desc("id")).limit(2), s[2]).order_by("id")),
    (lambda q: q[0].union_all(q[1]).limit(3).union_all(q[2]).order_by_desc("id").limit(2).offset(1),
     lambda sa, t, s: sa.union_all(sa.union_all(s[0], s[1]).limit(3), s[2]).order_by(sa.desc("id")).limit(2).offset(1)),
    (lambda q: q[0].union(q[1]).union_all(q[2]).order_by_desc("id").limit(3),
     lambda sa, t, s: sa.union_all(sa.union(s[0], s[1]), s[2]).order_by(sa.desc("id")).limit(3)),
    (lambda q: q[0].union(q[1].union(q[2]).order_by_desc("id").limit(1)).order_by("id"),
     lambda sa, t, s: sa.union(s[0], sa.union(s[1], s[2]).order_by(sa.desc("id")).limit(1)).order_by("id")),
    (lambda q: q[0].union(B.from_cte("c", q[1].union(q[2]).order_by_desc("id").limit(2))).order_by("id"),
     lambda sa, t, s: sa.union(s[0], sa.select(sa.union(s[1], s[2]).order_by(sa.desc("id")).limit(2).cte("c")))
     .order_by("id")),
]


@pytest.fixture(scope="module")
def numbers(admin, schema):
    admin.query(f'CREATE TABLE "{schema}".n (id int4, grp int4)')
    admin.query(f'INSERT INTO "{schema}".n SELECT g, g % 2 FROM generate_series(1, 6) g')
    admin.query(f'ALTER TABLE "{schema}".n OWNER TO vorka')
    return schema


def test_a_clause_after_a_union_orders_the_whole_result():
    q = _ours()
    assert q[0].union(q[1]).order_by_desc("id").limit(2).build() == (
        'SELECT "id" FROM "n" WHERE "id" <= $1 UNION SELECT "id" FROM "n" WHERE "id" >= $2 ORDER BY "id" DESC LIMIT $3',
        [3, 3, 2])
    assert q[0].union(q[1]).limit(2).union_all(q[2]).offset(1).build() == (
        '(SELECT "id" FROM "n" WHERE "id" <= $1 UNION SELECT "id" FROM "n" WHERE "id" >= $2 LIMIT $3)'
        ' UNION ALL SELECT "id" FROM "n" WHERE "id" = $4 OFFSET $5', [3, 3, 2, 5, 1])
    # The receiver is left as it was: the clause went to the new builder's combined result.
    combined = q[0].union(q[1])
    combined.limit(1)
    assert combined.build()[1] == [3, 3]


@pytest.mark.parametrize("ours, theirs", SET_OPERATION_TAILS, ids=range(len(SET_OPERATION_TAILS)))
def test_set_operation_tails_as_sqlalchemy_builds_them(run, dsn, pg_port, pg_password, numbers, ours, theirs):
    sa, t, s = _sa_cases()
    pytest.importorskip("psycopg")
    import urllib.parse
    engine = sa.create_engine(
        f"postgresql+psycopg://vorka:{urllib.parse.quote(pg_password, safe='')}@127.0.0.1:{pg_port}/vorka",
        connect_args={"options": f"-c search_path={numbers}"})
    try:
        with engine.connect() as c:
            want = [dict(r._mapping) for r in c.execute(theirs(sa, t, s))]
    finally:
        engine.dispose()
    sql, params = ours(_ours()).build()

    async def body():
        await pg.init(dsn)
        return await pg.query(sql, params)

    assert run(body()) == want
