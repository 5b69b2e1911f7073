"""Introspection: list_tables, table_exists, get_columns, get_indexes, get_foreign_keys, inspect_table.

The fixture holds the cases information-schema joins get wrong: a table name in two schemas, a
mixed-case index name, a column in two UNIQUE constraints, two tables with a foreign key of the
same name, composite keys declared out of order (each side listed in the key's own order, so the
columns pair by position), and a role that may only SELECT."""
import os

import pytest

import vorka

pg = vorka._pg


@pytest.fixture(scope="module")
def catalog(admin, schema):
    other = schema + "_other"
    reader = f"vk_reader_{os.getpid()}"
    admin.query(f'DROP SCHEMA IF EXISTS "{other}" CASCADE')
    admin.query(f'CREATE SCHEMA "{other}" AUTHORIZATION vorka')
    s = f'"{schema}"'
    admin.query("SET ROLE vorka")  # vorka owns everything; the reader may only SELECT
    for ddl in [
        f"CREATE TABLE {s}.items (id serial PRIMARY KEY, name varchar(255) NOT NULL, price numeric(10, 2),"
        " amount numeric, created timestamp with time zone DEFAULT now(), tags int4[], note text, code text,"
        " flag boolean, data jsonb, ident uuid, day date, at time, big int8, small int2, r real, d double precision,"
        " raw bytea, loose varchar, CONSTRAINT items_code UNIQUE (code), CONSTRAINT items_code_name UNIQUE (code, name))",
        f'CREATE INDEX "MixedIdx" ON {s}.items (note)',
        f"CREATE INDEX items_hash ON {s}.items USING hash (big)",
        f'CREATE TABLE "{other}".items (id int4, label text)',
        f'CREATE INDEX other_label ON "{other}".items (label)',
        f"CREATE TABLE {s}.parent (a int4, b int4, PRIMARY KEY (a, b))",
        f"CREATE TABLE {s}.pair (p int4, q int4, PRIMARY KEY (p, q))",
        f"CREATE TABLE {s}.child (x int4, y int4, item int4,"
        f" CONSTRAINT fk_cross FOREIGN KEY (x, y) REFERENCES {s}.pair (q, p),"
        f" CONSTRAINT fk_same FOREIGN KEY (y, x) REFERENCES {s}.parent (b, a) ON DELETE CASCADE,"
        f" CONSTRAINT fk_item FOREIGN KEY (item) REFERENCES {s}.items (id) ON UPDATE SET NULL)",
        f"CREATE TABLE {s}.child2 (item int4, CONSTRAINT fk_same FOREIGN KEY (item) REFERENCES {s}.items (id))",
        f"CREATE VIEW {s}.item_names AS SELECT name FROM {s}.items",
        f'CREATE TABLE {s}."Quoted Name; x" (a int4)',
        f"CREATE TABLE {s}.plain (a int4)",
    ]:
        admin.query(ddl)
    admin.query("RESET ROLE")
    admin.query(f"DROP ROLE IF EXISTS {reader}")
    admin.query(f"CREATE ROLE {reader} NOLOGIN")
    admin.query(f"GRANT {reader} TO vorka")
    admin.query(f"GRANT USAGE ON SCHEMA {s} TO {reader}")
    admin.query(f"GRANT SELECT ON ALL TABLES IN SCHEMA {s} TO {reader}")
    yield {"schema": schema, "other": other, "reader": reader}
    admin.query(f'DROP SCHEMA IF EXISTS "{other}" CASCADE')
    admin.query(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    admin.query(f"DROP ROLE IF EXISTS {reader}")


def with_role(base_dsn, role):
    import urllib.parse
    return base_dsn + "?options=" + urllib.parse.quote(f"-c role={role}", safe="")


@pytest.fixture(params=["vorka", "reader"])
def role_dsn(request, base_dsn, catalog):
    return base_dsn if request.param == "vorka" else with_role(base_dsn, catalog["reader"])


def call(run, dsn, fn, *args):
    async def body():
        await pg.init(dsn)
        return await getattr(pg, fn)(*args)

    return run(body())


ITEMS_COLUMNS = [
    ("id", "INTEGER", False, True, False),
    ("name", "VARCHAR(255)", False, False, True),
    ("price", "NUMERIC(10, 2)", True, False, False),
    ("amount", "NUMERIC", True, False, False),
    ("created", "TIMESTAMPTZ", True, False, False),
    ("tags", "ARRAY", True, False, False),
    ("note", "TEXT", True, False, False),
    ("code", "TEXT", True, False, True),
    ("flag", "BOOLEAN", True, False, False),
    ("data", "JSONB", True, False, False),
    ("ident", "UUID", True, False, False),
    ("day", "DATE", True, False, False),
    ("at", "TIME", True, False, False),
    ("big", "BIGINT", True, False, False),
    ("small", "SMALLINT", True, False, False),
    ("r", "REAL", True, False, False),
    ("d", "DOUBLE PRECISION", True, False, False),
    ("raw", "BYTEA", True, False, False),
    ("loose", "VARCHAR", True, False, False),
]


def test_columns(run, role_dsn, catalog):
    cols = call(run, role_dsn, "get_columns", "items", catalog["schema"])
    assert [(c["name"], c["data_type"], c["nullable"], c["is_primary_key"], c["is_unique"]) for c in cols] == ITEMS_COLUMNS
    assert all(list(c) == ["name", "data_type", "nullable", "default", "is_primary_key", "is_unique"] for c in cols)
    defaults = {c["name"]: c["default"] for c in cols}
    assert defaults["id"] == f"nextval('{catalog['schema']}.items_id_seq'::regclass)"
    assert defaults["created"] == "now()" and defaults["note"] is None


def test_columns_of_the_other_schema_and_unknown_types(run, base_dsn, catalog):
    cols = call(run, base_dsn, "get_columns", "items", catalog["other"])
    assert [(c["name"], c["data_type"], c["is_primary_key"]) for c in cols] == [("id", "INTEGER", False), ("label", "TEXT", False)]
    assert call(run, base_dsn, "get_columns", "pg_class", "pg_catalog")[0]["data_type"] == "oid"


def test_indexes(run, role_dsn, catalog):
    idx = call(run, role_dsn, "get_indexes", "items", catalog["schema"])
    assert idx == [
        {"name": "MixedIdx", "columns": ["note"], "is_unique": False, "index_type": "btree"},
        {"name": "items_code", "columns": ["code"], "is_unique": True, "index_type": "btree"},
        {"name": "items_code_name", "columns": ["code", "name"], "is_unique": True, "index_type": "btree"},
        {"name": "items_hash", "columns": ["big"], "is_unique": False, "index_type": "hash"},
        {"name": "items_pkey", "columns": ["id"], "is_unique": True, "index_type": "btree"},
    ]
    other = call(run, role_dsn, "get_indexes", "items", catalog["other"])
    assert [i["name"] for i in other] == ["other_label"]


def test_foreign_keys(run, role_dsn, catalog):
    fks = call(run, role_dsn, "get_foreign_keys", "child", catalog["schema"])
    assert fks == [
        {"name": "fk_cross", "columns": ["x", "y"], "referenced_table": "pair", "referenced_columns": ["q", "p"],
         "on_delete": "NO ACTION", "on_update": "NO ACTION"},
        {"name": "fk_item", "columns": ["item"], "referenced_table": "items", "referenced_columns": ["id"],
         "on_delete": "NO ACTION", "on_update": "SET NULL"},
        {"name": "fk_same", "columns": ["y", "x"], "referenced_table": "parent", "referenced_columns": ["b", "a"],
         "on_delete": "CASCADE", "on_update": "NO ACTION"},
    ]
    other = call(run, role_dsn, "get_foreign_keys", "child2", catalog["schema"])
    assert other == [{"name": "fk_same", "columns": ["item"], "referenced_table": "items", "referenced_columns": ["id"],
                      "on_delete": "NO ACTION", "on_update": "NO ACTION"}]


def test_composite_keys_pair_as_the_inspector_of_sqlalchemy_does(run, base_dsn, pg_port, pg_password, catalog):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    pytest.importorskip("psycopg")
    import urllib.parse
    engine = sqlalchemy.create_engine(
        f"postgresql+psycopg://vorka:{urllib.parse.quote(pg_password, safe='')}@127.0.0.1:{pg_port}/vorka")
    try:
        theirs = sqlalchemy.inspect(engine).get_foreign_keys("child", schema=catalog["schema"])
    finally:
        engine.dispose()
    ours = call(run, base_dsn, "get_foreign_keys", "child", catalog["schema"])
    assert {f["name"]: list(zip(f["columns"], f["referenced_columns"])) for f in ours} == {
        f["name"]: list(zip(f["constrained_columns"], f["referred_columns"])) for f in theirs}
    assert {f["name"]: list(zip(f["columns"], f["referenced_columns"])) for f in ours}["fk_cross"] == [("x", "q"), ("y", "p")]


EXPRESSION_INDEXES = [
    # (name, definition after "ON t", the columns get_indexes reports)
    ("e_lower", "(lower(f))", ["lower(f)"]),
    ("e_mixed", "(a, lower(f), (a + b))", ["a", "lower(f)", "(a + b)"]),
    ("e_partial", "(lower(f), a) WHERE a > 0", ["lower(f)", "a"]),
    ("e_incl", "(a) INCLUDE (b, f)", ["a", "b", "f"]),
    ("e_quoted", '("Mixed Col", upper("Mixed Col"))', ["Mixed Col", 'upper("Mixed Col")']),
    ("e_json", "((data->>'k'))", ["(data ->> 'k'::text)"]),
    ("e_gin", "USING gin (to_tsvector('simple', f))", ["to_tsvector('simple'::regconfig, f)"]),
    ("e_twice", "(a, a)", ["a", "a"]),
]


def test_expression_keys_are_reported_by_their_text(run, base_dsn, pg_port, pg_password, admin, catalog):
    # An expression key is its text as the server prints it (a plain column its name), key
    # columns first, then INCLUDE columns; SQLAlchemy's inspector over psycopg is the oracle.
    sqlalchemy = pytest.importorskip("sqlalchemy")
    pytest.importorskip("psycopg")
    import urllib.parse
    s = catalog["schema"] + "_expr"
    admin.query(f'DROP SCHEMA IF EXISTS "{s}" CASCADE')
    admin.query(f'CREATE SCHEMA "{s}" AUTHORIZATION vorka')
    try:
        admin.query(f'CREATE TABLE "{s}".t (a int4, b int4, f text, "Mixed Col" text, data jsonb)')
        for name, definition, _ in EXPRESSION_INDEXES:
            unique = "UNIQUE " if name == "e_partial" else ""
            admin.query(f'CREATE {unique}INDEX {name} ON "{s}".t {definition}')
        ours = {i["name"]: i for i in call(run, base_dsn, "get_indexes", "t", s)}
        assert {n: i["columns"] for n, i in ours.items()} == {n: cols for n, _, cols in EXPRESSION_INDEXES}
        assert (ours["e_partial"]["is_unique"], ours["e_gin"]["index_type"]) == (True, "gin")
        engine = sqlalchemy.create_engine(
            f"postgresql+psycopg://vorka:{urllib.parse.quote(pg_password, safe='')}@127.0.0.1:{pg_port}/vorka")
        try:
            theirs = sqlalchemy.inspect(engine).get_indexes("t", schema=s)
        finally:
            engine.dispose()
        assert {n: i["columns"] for n, i in ours.items()} == {
            i["name"]: (i.get("expressions") or i["column_names"]) + i["include_columns"] for i in theirs}
        assert call(run, base_dsn, "inspect_table", "t", s)["indexes"] == list(ours.values())
    finally:
        admin.query(f'DROP SCHEMA IF EXISTS "{s}" CASCADE')


def test_list_and_exists(run, base_dsn, catalog):
    s = catalog["schema"]
    assert call(run, base_dsn, "list_tables", s) == ["Quoted Name; x", "child", "child2", "items", "pair", "parent", "plain"]
    assert call(run, base_dsn, "list_tables", "") == []
    assert call(run, base_dsn, "list_tables", "no_such_schema") == []
    for table, schema, expected in [
        ("items", s, True), ("ITEMS", s, False), ("items", "no_such_schema", False), ("item_names", s, False),
        ("Quoted Name; x", s, True), ("items' OR '1'='1", s, False), ("items", "", False),
    ]:
        assert call(run, base_dsn, "table_exists", table, schema) is expected, (table, schema)


def test_public_is_the_default_schema(run, base_dsn, admin):
    admin.query("CREATE TABLE IF NOT EXISTS public.vk_catalog_probe (a int4)")
    assert "vk_catalog_probe" in call(run, base_dsn, "list_tables")
    assert call(run, base_dsn, "table_exists", "vk_catalog_probe") is True
    info = call(run, base_dsn, "inspect_table", "vk_catalog_probe", None)
    assert info["schema"] == "public"


def test_inspect_table(run, base_dsn, catalog):
    s = catalog["schema"]
    info = call(run, base_dsn, "inspect_table", "child", s)
    assert list(info) == ["name", "schema", "columns", "indexes", "foreign_keys"]
    assert (info["name"], info["schema"]) == ("child", s)
    assert [c["name"] for c in info["columns"]] == ["x", "y", "item"]
    assert info["indexes"] == [] and [f["name"] for f in info["foreign_keys"]] == ["fk_cross", "fk_item", "fk_same"]
    assert info["foreign_keys"] == call(run, base_dsn, "get_foreign_keys", "child", s)
    plain = call(run, base_dsn, "inspect_table", "plain", s)
    assert plain["indexes"] == [] and plain["foreign_keys"] == []
    assert plain["columns"] == [{"name": "a", "data_type": "INTEGER", "nullable": True, "default": None,
                                 "is_primary_key": False, "is_unique": False}]


@pytest.mark.parametrize("table, where", [("item_names", "S"), ("nope", "S"), ("items", "")])
def test_inspect_missing_table(run, base_dsn, catalog, table, where):
    where = catalog["schema"] if where == "S" else where
    with pytest.raises(RuntimeError, match=r"^Failed to inspect table: Query error: Table does not exist$"):
        call(run, base_dsn, "inspect_table", table, where)


def test_missing_tables_give_empty_lists(run, base_dsn, catalog):
    for fn in ("get_columns", "get_indexes", "get_foreign_keys"):
        assert call(run, base_dsn, fn, "nope", catalog["schema"]) == []
    assert call(run, base_dsn, "get_indexes", "plain", catalog["schema"]) == []


@pytest.mark.parametrize("fn, args", [
    ("get_columns", ()), ("get_indexes", (5,)), ("table_exists", ("t", 5)), ("list_tables", (1,)),
    ("inspect_table", (None,)),
])
def test_argument_errors(fn, args):
    with pytest.raises(TypeError):
        getattr(pg, fn)(*args)


def test_list_tables_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        pg.list_tables()
