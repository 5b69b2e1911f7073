"""PgQueryBuilder and WindowSpec behaviour: identifier checks, operator texts, immutability,
argument errors, placeholder renumbering of taken-over text."""
import inspect
import threading
import unicodedata

import pytest

import vorka

pg = vorka._pg
B = pg.PgQueryBuilder
W = pg.WindowSpec
OD = pg.OrderDirection
JT = pg.JoinType
RESERVED = set(
    "select insert update delete drop create alter truncate grant revoke exec execute union declare table index"
    " view schema database user role from where join inner outer left right on using and or not in exists"
    " between like ilike is null true false case when then else end as order by group having limit offset"
    " distinct all any some".split()
)


class TestIdentifiers:
    @pytest.mark.parametrize(
        "name, message",
        [
            ("", "Identifier cannot be empty"),
            ("a.b.c", "Invalid schema-qualified identifier 'a.b.c': must be in format 'schema.table'"),
            ("a..b", "Invalid schema-qualified identifier 'a..b': must be in format 'schema.table'"),
            ("users.", "Identifier part cannot be empty"),
            (".users", "Identifier part cannot be empty"),
            ("1abc", "Identifier '1abc' must start with a letter or underscore"),
            ("user-name", "Identifier 'user-name' contains invalid character '-'"),
            ('a"b', "Identifier 'a\"b' contains invalid character '\"'"),
            ("a\0b", "Identifier 'a\0b' contains invalid character '\0'"),
            ("naïve", "Identifier 'naïve' contains invalid character 'ï'"),
            ("SELECT", "Identifier 'SELECT' is a reserved SQL keyword"),
            ("Select", "Identifier 'Select' is a reserved SQL keyword"),
            ("public.order", "Identifier 'order' is a reserved SQL keyword"),
            ("pg_stats", "Access to PostgreSQL system catalog 'pg_stats' is not allowed"),
            ("PG_STATS", "Access to PostgreSQL system catalog 'PG_STATS' is not allowed"),
            ("public.pg_class", "Access to PostgreSQL system catalog 'pg_class' is not allowed"),
            ("Information_Schema", "Access to information_schema is not allowed"),
            ("a" * 64, f"Identifier '{'a' * 64}' exceeds maximum length of 63"),
            # NFKC first: fullwidth letters become ASCII, and the messages show that form.
            ("ＳＥＬＥＣＴ", "Identifier 'SELECT' is a reserved SQL keyword"),
            ("ｕｓｅｒ－ｎａｍｅ", "Identifier 'user-name' contains invalid character '-'"),
            ("ﬁ" * 32, f"Identifier '{'fi' * 32}' exceeds maximum length of 63"),
        ],
    )
    def test_refused(self, name, message):
        with pytest.raises(ValueError) as e:
            B(name)
        assert str(e.value) == "Invalid table name: Query error: " + message
        with pytest.raises(ValueError) as e:
            B("t").select(["ok", name])
        assert str(e.value) == "Query error: " + message

    @pytest.mark.parametrize("name", ["users", "public.users", "pg", "pgx", "_x1", "a" * 63, "Users_2", "userx"])
    def test_accepted_and_quoted_as_given(self, name):
        quoted = ".".join(f'"{p}"' for p in name.split("."))
        assert B(name).build() == (f"SELECT * FROM {quoted}", [])

    def test_every_reserved_word(self):
        assert len(RESERVED) == 58
        for word in RESERVED:
            for name in (word, word.upper(), "s." + word.title()):
                part = name.split(".")[-1]
                with pytest.raises(ValueError, match=f"^Query error: Identifier '{part}' is a reserved SQL keyword$"):
                    B("t").select([name])
            B("t").select([word + "_x"])

    def test_fullwidth_name_is_kept_as_given(self):
        b = B("ｕｓｅｒｓ")
        assert b.table == "ｕｓｅｒｓ"
        assert b.build()[0] == 'SELECT * FROM "ｕｓｅｒｓ"'

    def test_nfkc_agrees_with_unicodedata(self):
        # Characters whose NFKC form decides whether the name is ASCII: compatibility forms,
        # ligatures, superscripts, combining sequences, Roman numerals.
        samples = ["ｆｏｏ", "ﬃx", "x²", "ℌello", "Ⅻ", "e\u0301", "ª", "x\u200b", "㍿", "ｘ＿１", "Ａ．Ｂ", "ſ"]
        def valid(part):
            form = unicodedata.normalize("NFKC", part)
            return (form[:1].isascii() and (form[:1].isalpha() or form[:1] == "_")
                    and all(c.isascii() and (c.isalnum() or c == "_") for c in form))

        for name in samples:
            # The name is split at "." before normalizing: a fullwidth stop stays inside its part.
            ok = all(valid(part) for part in name.split("."))
            try:
                B("t").select([name])
                accepted = True
            except ValueError:
                accepted = False
            assert accepted == ok, name


    def test_every_bmp_character_against_unicodedata(self):
        # "a" + one character: NFKC may map it to ASCII, compose it with the "a", or keep it.
        def expected(name):
            form = unicodedata.normalize("NFKC", name)
            if len(form.encode()) > 63:
                return f"Identifier '{form}' exceeds maximum length of 63"
            if not (form[0].isascii() and (form[0].isalpha() or form[0] == "_")):
                return f"Identifier '{form}' must start with a letter or underscore"
            for c in form:
                if not (c.isascii() and (c.isalnum() or c == "_")):
                    return f"Identifier '{form}' contains invalid character '{c}'"
            if form.lower() in RESERVED:
                return f"Identifier '{form}' is a reserved SQL keyword"
            return None

        mismatches = []
        for cp in range(0x80, 0x10000):
            if 0xD800 <= cp <= 0xDFFF or cp == ord("."):
                continue
            name = "a" + chr(cp)
            try:
                B("t").select([name])
                got = None
            except ValueError as e:
                got = str(e).removeprefix("Query error: ")
            want = expected(name)
            if got != want:
                mismatches.append((hex(cp), got, want))
        assert mismatches == []


class TestOperators:
    TEXTS = {
        "=": "=", "eq": "=", "==": "=", "ne": "!=", "!=": "!=", "<>": "!=", ">": ">", "gt": ">", ">=": ">=",
        "gte": ">=", "<": "<", "lt": "<", "<=": "<=", "lte": "<=", "like": "LIKE", "ilike": "ILIKE",
        "?": "?",
    }

    @pytest.mark.parametrize("text", list(TEXTS) + ["EQ", "Eq", "NE", "Like", "iLIKE", "GTE"])
    def test_comparison_texts(self, text):
        sql, params = B("t").where_clause("c", text, 1).build()
        assert sql == f'SELECT * FROM "t" WHERE "c" {self.TEXTS[text.lower()]} $1' and params == [1]

    @pytest.mark.parametrize("text", ["eq ", " eq", "equals", "between", "", "= ", "array contains", "İn", "ＥＱ"])
    def test_unknown(self, text):
        with pytest.raises(ValueError) as e:
            B("t").where_clause("c", text, 1)
        assert str(e.value) == f"Unknown operator: {text}"

    def test_lower_casing_agrees_with_python(self):
        # Full lower-casing: only texts whose lower-case form is in the table are known.
        for text in ["ＥＱ", "Eq", "NOT_IN", "İS_NULL", "JSON_Contains", "ⅰn", "K", "IN"]:
            known = text.lower() in {"eq", "not_in", "is_null", "json_contains", "in"}
            try:
                B("t").where_clause("c", text, 1)
                got = True
            except ValueError:
                got = False
            assert got == known, text

    def test_every_bmp_character_lower_cased_as_python_does(self):
        mismatches = []
        for cp in range(0x41, 0x10000):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            text = chr(cp) + "T"
            try:
                B("t").where_clause("c", text, 1)
                known = True
            except ValueError:
                known = False
            if known != (text.lower() in {"gt", "lt"}):
                mismatches.append(hex(cp))
        assert mismatches == []

    def test_symbols_pick_the_json_kinds(self):
        assert B("t").where_clause("c", "@>", [1]).build() == ('SELECT * FROM "t" WHERE "c" @> $1::jsonb', ["[1]"])
        assert B("t").where_clause("c", "array_contains", [1]).build() == ('SELECT * FROM "t" WHERE "c" @> $1', [[1]])

    def test_unknown_operator_reported_before_field_and_value(self):
        class Bad:
            def __str__(self):
                raise ValueError("value looked at")

        with pytest.raises(ValueError, match="^Unknown operator: nope$"):
            B("t").where_clause("bad name", "nope", Bad())
        with pytest.raises(TypeError, match="^cannot bind a value of type 'Bad'$"):
            B("t").where_clause("bad name", "=", Bad())
        with pytest.raises(ValueError, match="^Query error: Identifier 'bad name' contains invalid character ' '$"):
            B("t").where_clause("bad name", "=", 1)
        with pytest.raises(ValueError, match="^Unknown operator: x$"):
            B("t").having_sum("bad name", "x", Bad())


class TestImmutability:
    def test_methods_leave_the_receiver(self):
        base = B("users")
        before = base.build()
        derived = [base.limit(10), base.select(["id"]), base.where_clause("id", "=", 1), base.order_by("id"),
                   base.count_agg(), base.group_by(["id"]), base.distinct(), base.row_number(W(), "rn"),
                   base.union(base), base.with_cte_raw("x", "SELECT 1")]
        assert base.build() == before
        assert all(d is not base and isinstance(d, B) and d.table == "users" for d in derived)

    def test_failed_call_leaves_the_receiver(self):
        base = B("t").select(["a"]).group_by(["a"])
        before = base.build()
        for call in [lambda: base.select(["a", ""]), lambda: base.group_by(["b", "c d"]),
                     lambda: base.distinct_on(["x", "1"]), lambda: base.where_clause("a", "??", 1)]:
            with pytest.raises(ValueError):
                call()
        assert base.build() == before
        assert base.group_by(["b"]).build()[0] == 'SELECT "a" FROM "t" GROUP BY "a", "b"'

    def test_chains_do_not_share_changes(self):
        base = B("t").where_clause("a", "=", 1)
        left = base.where_clause("b", "=", 2)
        right = base.where_clause("c", "=", [3])
        assert left.build() == ('SELECT * FROM "t" WHERE "a" = $1 AND "b" = $2', [1, 2])
        assert right.build() == ('SELECT * FROM "t" WHERE "a" = $1 AND "c" = $2', [1, [3]])

    def test_taken_over_text_is_a_snapshot(self):
        other = B("o").where_clause("x", "=", 1)
        combined = B("t").union(other)
        other.where_clause("y", "=", 2)
        assert combined.build() == ('SELECT * FROM "t" UNION SELECT * FROM "o" WHERE "x" = $1', [1])
        same = combined.union(combined)
        assert same.build()[1] == [1, 1]

    def test_build_returns_new_lists(self):
        b = B("t").limit(3)
        one, two = b.build(), b.build()
        assert one == two and one[1] is not two[1]

    def test_shared_between_threads(self):
        base = B("t").where_clause("a", "=", 1)
        results = []

        def work(i):
            results.append(base.where_clause("b", "=", i).limit(i).build())

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(r[1] for r in results) == [[1, i, i] for i in range(8)]

    def test_long_chain_is_released(self):
        # Dropping a builder releases its shared conditions one by one, not by deep recursion.
        b = B("t")
        for _ in range(300_000):
            b = b.where_null("a")
        assert b.build()[0].count(" IS NULL") == 300_000
        del b

    def test_select_replaces_and_distinct_on_accumulates(self):
        assert B("t").select(["a", "b"]).select(["c"]).build()[0] == 'SELECT "c" FROM "t"'
        assert B("t").select(["a"]).select([]).build()[0] == 'SELECT * FROM "t"'
        assert B("t").distinct_on(["a"]).distinct_on(["b"]).build()[0] == 'SELECT DISTINCT ON ("a", "b") * FROM "t"'
        assert B("t").limit(10).limit(20).offset(True).build() == ('SELECT * FROM "t" LIMIT $1 OFFSET $2', [20, 1])


class TestArguments:
    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda: B(1), TypeError, "argument 'table': 'int' object cannot be converted to 'PyString'"),
            (lambda: B("t").select("ab"), TypeError, "argument 'columns': "),
            (lambda: B("t").select(["a", 1]), TypeError, "argument 'columns': "),
            (lambda: B("t").limit(2.0), TypeError, "argument 'limit': "),
            (lambda: B("t").offset("1"), TypeError, "argument 'offset': "),
            (lambda: B("t").limit(2**63), OverflowError, ""),
            (lambda: B("t").join("left", "o", "a", "b"), TypeError, "argument 'join_type': 'str' object cannot be converted to 'JoinType'"),
            (lambda: B("t").join(1, "o", "a", "b"), TypeError, "argument 'join_type': "),
            (lambda: B("t").order_by("a", "DESC"), TypeError, "argument 'direction': "),
            (lambda: B("t").order_by("a", JT.Left), TypeError, "argument 'direction': "),
            (lambda: B("t").group_by("a"), TypeError, "argument 'columns': "),
            (lambda: B("t").union(1), TypeError, "argument 'other': 'int' object cannot be converted to 'PgQueryBuilder'"),
            (lambda: B.from_cte("x", "t"), TypeError, "argument 'cte_builder': "),
            (lambda: B("t").with_cte_raw("x", "SELECT 1", None), TypeError, "argument 'params': "),
            (lambda: B("t").with_cte_raw("x", "SELECT 1", "ab"), TypeError, "argument 'params': "),
            (lambda: B("t").row_number("spec", "rn"), TypeError, "argument 'spec': 'str' object cannot be converted to 'WindowSpec'"),
            (lambda: B("t").lag("a", W(), "p", 2**31), OverflowError, ""),
            (lambda: B("t").lag("a", W(), "p", 1.5), TypeError, "argument 'offset': "),
            (lambda: B("t").row_number(W(), ""), ValueError, "Query error: Identifier cannot be empty"),
            (lambda: B("t").row_number(W().partition_by(["bad col"]), ""), ValueError, "Query error: Identifier cannot be empty"),
            (lambda: B("t").row_number(W().partition_by(["bad col"]), "rn"), ValueError, "Query error: Identifier 'bad col'"),
            (lambda: B("t").join(JT.Inner, "1t", "0c", "b"), ValueError, "Query error: Identifier '0c'"),
            (lambda: B("t").left_join("o", "a", "b", alias=""), ValueError, "Query error: Identifier cannot be empty"),
            (lambda: B("t").sum("a", ""), ValueError, "Query error: Identifier cannot be empty"),
            (lambda: B.from_cte("pg_x", B("t")), ValueError, "Query error: Access to PostgreSQL system catalog"),
            (lambda: B("t").where_clause("a"), TypeError, "PgQueryBuilder.where_clause() missing 2 required"),
            (lambda: W("x"), TypeError, ""),
            (lambda: W().partition_by("ab"), TypeError, "argument 'columns': "),
            (lambda: W().order_by("a", "desc"), TypeError, "argument 'direction': "),
            (lambda: W().order_by(1), TypeError, "argument 'column': "),
        ],
    )
    def test_errors(self, call, exc, message):
        with pytest.raises(exc) as e:
            call()
        assert str(e.value).startswith(message)

    def test_signatures_and_docs(self):
        assert B.__doc__.startswith("Fluent SQL query builder.\n\nSupports SELECT, WHERE, JOIN, ORDER BY, GROUP BY, "
                             "window functions, CTEs, and more.")
        assert str(inspect.signature(B)) == "(table)"
        assert str(inspect.signature(B.join)) == "(self, /, join_type, table, left_col, right_col, alias=None)"
        assert str(inspect.signature(B.from_cte)) == "(name, cte_builder)"
        assert str(inspect.signature(B.with_cte_raw)) == "(self, /, name, sql, params=Ellipsis)"
        assert B.union_all.__doc__.splitlines()[0] == "Combine with UNION ALL (keeps duplicates)."
        assert W.__doc__ == "Window specification for PARTITION BY and ORDER BY."
        assert B.table.__doc__ == "Get the table name."
        with pytest.raises(AttributeError):
            B("t").table = "u"
        with pytest.raises(TypeError):
            type("Sub", (B,), {})

    def test_keywords_and_from_instance(self):
        b = B(table="t").where_clause(field="a", operator="=", value=1).lag(column="a", spec=W(), alias="p", default=0)
        assert b.build() == ('SELECT LAG("a", 1, $1) OVER () AS "p" FROM "t" WHERE "a" = $2', [0, 1])
        assert B("x").from_cte("c", B("t")).table == "c"

    def test_repr_and_identity(self):
        b = B("t").where_clause("a", "=", "secret")
        assert repr(b) == 'PgQueryBuilder(SELECT * FROM "t" WHERE "a" = $1)' == str(b)
        assert b != B("t").where_clause("a", "=", "secret")
        hash(b)


class TestWindowSpec:
    def test_repr_and_copies(self):
        a = W()
        b = a.partition_by(["a"])
        c = b.partition_by(["b", "c"]).order_by("x").order_by("y", None).order_by("z", OD.Desc).order_by_asc('q"\\')
        assert repr(a) == "WindowSpec(partition_by=[], order_by=[])"
        assert repr(b) == 'WindowSpec(partition_by=["a"], order_by=[])'
        assert repr(c) == ('WindowSpec(partition_by=["a", "b", "c"], order_by=["x Asc", "y Asc", "z Desc", '
                           '"q\\"\\\\ Asc"])')

    def test_spec_is_copied_into_the_builder(self):
        spec = W().partition_by(["g"])
        b = B("t").row_number(spec, "rn")
        spec.order_by_desc("x")
        assert b.build()[0] == 'SELECT ROW_NUMBER() OVER (PARTITION BY "g") AS "rn" FROM "t"'

    def test_names_checked_in_order(self):
        with pytest.raises(ValueError, match="Identifier 'b b'"):
            B("t").lead("c c", W().partition_by(["a"]).order_by("b b"), "ok")
        with pytest.raises(ValueError, match="Identifier 'c c'"):
            B("t").lead("c c", W().partition_by(["a"]).order_by("b"), "ok")
        assert B("t").lag("a", W(), "p", 0).lag("a", W(), "p", -3).build()[0] == (
            'SELECT LAG("a", 0) OVER () AS "p", LAG("a", -3) OVER () AS "p" FROM "t"')


class TestRenumbering:
    @pytest.mark.parametrize(
        "body, shifted",
        [
            ("SELECT $1, $2", "SELECT $3, $4"),
            ("SELECT '$1', $1", "SELECT '$1', $3"),
            ("SELECT 'it''s $1', $1", "SELECT 'it''s $1', $3"),
            ("SELECT E'\\' $1', $1", "SELECT E'\\' $1', $3"),
            ('SELECT 1 AS "a$1", $1', 'SELECT 1 AS "a$1", $3'),
            ("SELECT $1 -- $1\n, $2", "SELECT $3 -- $1\n, $4"),
            ("SELECT /* $1 /* $2 */ $1 */ $1", "SELECT /* $1 /* $2 */ $1 */ $3"),
            ("SELECT $$ $1 $$, $1", "SELECT $$ $1 $$, $3"),
            ("SELECT $q$ $1 $q$, $1", "SELECT $q$ $1 $q$, $3"),
            ("SELECT 1 AS a$1, $1", "SELECT 1 AS a$1, $3"),
            ("SELECT $01", "SELECT $3"),
            ("SELECT $" + "9" * 25, "SELECT $" + "9" * 25),
            ("SELECT $", "SELECT $"),
            ("SELECT $a", "SELECT $a"),
            ("SELECT '$1", "SELECT '$1"),
            ("SELECT $1, 'x", "SELECT $3, 'x"),
        ],
    )
    def test_cte_text_after_two_arguments(self, body, shifted):
        b = B("x").with_cte_raw("a", "SELECT $1, $2", [1, 2]).with_cte_raw("x", body)
        assert b.build()[0] == f'WITH "a" AS (SELECT $1, $2), "x" AS ({shifted}) SELECT * FROM "x"'

    def test_shifted_literals_run_on_the_server(self, conn):
        body = "SELECT $1::int AS n, '$1' AS lit, $$ $2 $$ AS dq, 1 AS \"c$1\" /* $1 */"
        b = B("x").with_cte_raw("a", "SELECT $1::int AS n", [7]).with_cte_raw("x", body, [8])
        sql, params = b.build()
        assert conn.query(sql, params) == [{"n": 8, "lit": "$1", "dq": " $2 ", "c$1": 1}]

    def test_placeholder_order_across_the_statement(self):
        inner = B("o").where_clause("x", "=", "p1")
        b = (B("t").with_cte_raw("c1", "SELECT $1, $2", [1, 2]).where_clause("w", "=", 3).group_by(["g"])
             .count_agg().having_count(">", 4).limit(5).offset(6).union(inner))
        sql, params = b.build()
        assert params == [1, 2, 3, 4, 5, 6, "p1"]
        assert sql == ('WITH "c1" AS (SELECT $1, $2) (SELECT "g", COUNT(*) FROM "t" WHERE "w" = $3 GROUP BY "g"'
                       ' HAVING COUNT(*) > $4 LIMIT $5 OFFSET $6) UNION SELECT * FROM "o" WHERE "x" = $7')


class TestModule:
    def test_classes(self):
        assert pg.__all__[:6] == ["OrderDirection", "JoinType", "IsolationLevel", "AccessMode", "WindowSpec", "PgQueryBuilder"]
        assert vorka.mosku.PgQueryBuilder is B and vorka.mosku.WindowSpec is W
