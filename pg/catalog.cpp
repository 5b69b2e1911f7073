// pg/catalog.cpp: catalogue statements and the records read from their rows.
#include "pg/catalog.hpp"
#include "core/awaitable.hpp"

#include <string_view>

#include "pg/decode.hpp"

namespace vorka::pg {

namespace {

// pg_tables holds ordinary and partitioned tables, so views do not appear in this list.
constexpr const char* list_tables_sql =
    "SELECT tablename FROM pg_tables\n"
    "             WHERE schemaname = $1\n"
    "             ORDER BY tablename";

// EXISTS yields one row whether or not the table is there. The parameters run table then schema,
// the order in which pg_table_exists binds them.
constexpr const char* table_exists_sql =
    "SELECT EXISTS (\n"
    "                SELECT 1 FROM pg_tables\n"
    "                WHERE tablename = $1 AND schemaname = $2\n"
    "             ) as exists";

// The information schema's column spellings, read from pg_catalog on OIDs: its own views hide
// constraints from roles that do not own the table.
constexpr const char* columns_sql =
    "SELECT\n"
    "    a.attname::text AS column_name,\n"
    "    CASE WHEN t.typtype = 'd' THEN\n"
    "             CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY'\n"
    "                  WHEN bn.nspname = 'pg_catalog' THEN format_type(t.typbasetype, NULL)\n"
    "                  ELSE 'USER-DEFINED' END\n"
    "         WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY'\n"
    "         WHEN tn.nspname = 'pg_catalog' THEN format_type(a.atttypid, NULL)\n"
    "         ELSE 'USER-DEFINED' END AS data_type,\n"
    "    CASE WHEN a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) THEN 'NO' ELSE 'YES' END AS is_nullable,\n"
    "    CASE WHEN a.attgenerated = '' THEN pg_get_expr(ad.adbin, ad.adrelid) END AS column_default,\n"
    "    information_schema._pg_char_max_length(information_schema._pg_truetypid(a, t),\n"
    "        information_schema._pg_truetypmod(a, t))::int4 AS character_maximum_length,\n"
    "    information_schema._pg_numeric_precision(information_schema._pg_truetypid(a, t),\n"
    "        information_schema._pg_truetypmod(a, t))::int4 AS numeric_precision,\n"
    "    information_schema._pg_numeric_scale(information_schema._pg_truetypid(a, t),\n"
    "        information_schema._pg_truetypmod(a, t))::int4 AS numeric_scale,\n"
    "    EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k\n"
    "            WHERE k.conrelid = c.oid AND k.contype = 'p' AND a.attnum = ANY (k.conkey)) AS is_primary_key,\n"
    "    EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k\n"
    "            WHERE k.conrelid = c.oid AND k.contype = 'u' AND a.attnum = ANY (k.conkey)) AS is_unique\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped\n"
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid\n"
    "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.typnamespace\n"
    "LEFT JOIN (pg_catalog.pg_type bt JOIN pg_catalog.pg_namespace bn ON bn.oid = bt.typnamespace)\n"
    "    ON t.typtype = 'd' AND bt.oid = t.typbasetype\n"
    "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
    "WHERE c.relname = $1 AND n.nspname = $2 AND c.relkind IN ('r', 'v', 'f', 'p')\n"
    "    AND NOT pg_is_other_temp_schema(n.oid)\n"
    "    AND (pg_has_role(c.relowner, 'USAGE')\n"
    "         OR has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES'))\n"
    "ORDER BY a.attnum";

// indkey counts from 0 while k counts from 1, hence k - 1. A 0 in indkey marks an expression: no
// attribute matches it, the LEFT JOIN still keeps its row, and pg_get_indexdef supplies the text.
// An index on (lower(email), id) so gives {lower(email),id}. indnatts also counts INCLUDE columns,
// which therefore appear at the end of the list.
constexpr const char* indexes_sql =
    "SELECT\n"
    "    ic.relname::text AS name,\n"
    "    ix.indisunique AS is_unique,\n"
    "    am.amname::text AS index_type,\n"
    "    ARRAY(\n"
    "        SELECT CASE WHEN ix.indkey[k - 1] <> 0 THEN a.attname::text\n"
    "                    ELSE pg_catalog.pg_get_indexdef(ix.indexrelid, k, true) END\n"
    "        FROM generate_series(1, ix.indnatts::int4) AS k\n"
    "        LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = ix.indkey[k - 1]\n"
    "        ORDER BY k\n"
    "    ) AS columns\n"
    "FROM pg_catalog.pg_index ix\n"
    "JOIN pg_catalog.pg_class c ON c.oid = ix.indrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_class ic ON ic.oid = ix.indexrelid\n"
    "JOIN pg_catalog.pg_am am ON am.oid = ic.relam\n"
    "WHERE c.relname = $1 AND n.nspname = $2 AND c.relkind IN ('r', 'm', 'p') AND ic.relkind IN ('i', 'I')\n"
    "ORDER BY ic.relname";

// One row per constraint, with composite keys as two arrays. Both are ordered by position in the
// constraint, so columns[i] refers to referenced_columns[i]; ordering by attnum instead would
// break that pairing. $1 and $2 name the referencing table, not the one referred to.
constexpr const char* foreign_keys_sql =
    "SELECT\n"
    "    k.conname::text AS constraint_name,\n"
    "    ARRAY(SELECT a.attname::text FROM unnest(k.conkey) WITH ORDINALITY AS u(attnum, pos)\n"
    "          JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.attnum\n"
    "          ORDER BY u.pos) AS columns,\n"
    "    rt.relname::text AS referenced_table,\n"
    "    ARRAY(SELECT a.attname::text FROM unnest(k.confkey) WITH ORDINALITY AS u(attnum, pos)\n"
    "          JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.attnum\n"
    "          ORDER BY u.pos) AS referenced_columns,\n"
    "    CASE k.confupdtype WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT'\n"
    "         WHEN 'r' THEN 'RESTRICT' ELSE 'NO ACTION' END AS update_rule,\n"
    "    CASE k.confdeltype WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT'\n"
    "         WHEN 'r' THEN 'RESTRICT' ELSE 'NO ACTION' END AS delete_rule\n"
    "FROM pg_catalog.pg_constraint k\n"
    "JOIN pg_catalog.pg_class c ON c.oid = k.conrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_class rt ON rt.oid = k.confrelid\n"
    "WHERE k.contype = 'f' AND c.relname = $1 AND n.nspname = $2\n"
    "ORDER BY k.conname";

// The one place where a driver failure turns into the exception callers of the catalogue see.
// Being noreturn, it also lets run end its catch block without a co_return.
[[noreturn]] void fail(const DriverFailure& f) { throw CatalogFailure(f.classify()); }

// Binds in list order, so the first pointer is $1. A failed encoding is not reported here: it
// stays in the statement until Exchange throws it, and run then converts it. Pointers spare copies
// of the strings, which need to live only for this call.
BoundStatement texts(std::initializer_list<const std::string*> values) {
  BoundStatement st;
  for (auto* v : values) pg_bind_value(st, PgValue::string(*v));
  return st;
}

// Every statement of the catalogue goes through here on a connection leased for it alone. The pool
// is taken by reference, which holds because each caller keeps its own PoolRef in its frame while
// it awaits. Only DriverFailure is converted; a cancelled wait or a lack of memory passes through
// as it is.
asio::awaitable<ResultPtr> run(const PoolRef& pool, std::string sql, BoundStatement params) {
  try {
    auto acquire = pool->acquire();
    Lease lease = co_await std::move(acquire);
    auto op = lease.run([sql = std::move(sql), params = std::move(params)](Connection& c) mutable {
      return c.execute(std::move(sql), std::move(params));
    });
    // Awaited inside the try and while lease is still in scope: returning the operation unawaited
    // would let both the conversion and the lease end too early.
    co_return co_await std::move(op);
  } catch (const DriverFailure& f) {
    fail(f);
  }
}

// One row's columns by name, decoded on demand.
class Row {
 public:
  // Borrows the result without owning it, so the caller's ResultPtr must outlive the Row.
  Row(const PGresult* r, int row) : r_(r), row_(row) {}

  // The decoded value; a missing column or a failed decoding is the driver's column error.
  PgValue value(const char* name) const {
    // Looked up by name, so a statement's column order may change freely, but its AS names must
    // match the strings used by the readers below.
    int col = PQfnumber(r_, name);
    if (col < 0)
      throw CatalogFailure(db::db_error_from_driver_error(
          {db::DriverErrorCase::column_not_found, std::string("no column found for name: ") + name, std::nullopt}));
    // data is assigned only for a non-NULL field, which keeps NULL apart from an empty value. It
    // is a view into the result, not a copy.
    ColumnData c;
    c.name = name;
    c.type = PQftype(r_, col);
    c.binary = PQfformat(r_, col) == 1;
    if (!PQgetisnull(r_, row_, col))
      c.data = std::string_view(PQgetvalue(r_, row_, col), static_cast<std::size_t>(PQgetlength(r_, row_, col)));
    PgValue v;
    if (auto err = pg_decode_column(c, v))
      throw CatalogFailure(db::db_error_from_driver_error({db::DriverErrorCase::column_decode, err->text(), std::nullopt}));
    return v;
  }
  // For a value that decoded well but holds another kind than the reader wants. noreturn lets the
  // typed readers end on this call without a return.
  [[noreturn]] void mismatch(const char* name, const char* expected) const {
    throw CatalogFailure(db::db_error_from_driver_error(
        {db::DriverErrorCase::column_decode,
         std::string("error occurred while decoding column \"") + name + "\": expected " + expected, std::nullopt}));
  }
  // Strict: any kind but Text throws, so it suits columns the statement fills in every row. The
  // string can be moved out because v is a local copy.
  std::string text(const char* name) const {
    PgValue v = value(name);
    if (auto* t = std::get_if<Text>(&v.v)) return std::move(t->text);
    mismatch(name, "text");
  }
  bool boolean(const char* name) const {
    PgValue v = value(name);
    if (auto* b = std::get_if<bool>(&v.v)) return *b;
    mismatch(name, "a boolean");
  }
  // All or nothing: one element that is not a Text fails the whole column rather than shortening
  // the list, which would shift later names against their partners in a foreign key. An empty
  // array gives an empty vector.
  std::vector<std::string> texts(const char* name) const {
    PgValue v = value(name);
    auto* a = std::get_if<Array>(&v.v);
    if (!a) mismatch(name, "a text array");
    std::vector<std::string> out;
    for (auto& e : *a) {
      auto* t = std::get_if<Text>(&e.v);
      if (!t) mismatch(name, "a text array");
      out.push_back(std::move(t->text));
    }
    return out;
  }
  // Every CatalogFailure becomes nullopt, a missing column or a failed decoding as much as a value
  // of another kind. A misspelt name therefore shows up as absent data, not as an error.
  std::optional<std::string> optional_text(const char* name) const {
    try {
      return text(name);
    } catch (const CatalogFailure&) {
      return std::nullopt;
    }
  }
  // Accepts exactly an int4; a smallint or bigint would give nullopt. The ::int4 casts in
  // columns_sql exist for this reader and must stay with it.
  std::optional<std::int32_t> optional_int(const char* name) const {
    try {
      PgValue v = value(name);
      if (auto* i = std::get_if<std::int32_t>(&v.v)) return *i;
    } catch (const CatalogFailure&) {
    }
    return std::nullopt;
  }

 private:
  const PGresult* r_;
  int row_;
};

// Only an absent schema means "public"; an empty string is passed on as given.
std::string schema_or_public(const Schema& s) { return s ? *s : "public"; }

}  // namespace

// Scans the table for an exact spelling and keeps only the modifiers that belong to the kind
// found. "character varying" with length 50 becomes varchar with length 50; "integer" with
// precision 32 and scale 0 becomes integer with both left unset.
ColumnType column_type_from_catalogue(const std::string& data_type, std::optional<std::int32_t> length,
                                      std::optional<std::int32_t> precision, std::optional<std::int32_t> scale) {
  // format_type produces the long spellings, such as "timestamp with time zone"; the short ones
  // are accepted beside them and lead to the same kind.
  static const std::pair<std::string_view, ColumnKind> kinds[] = {
      {"smallint", ColumnKind::small_int},
      {"integer", ColumnKind::integer},
      {"bigint", ColumnKind::big_int},
      {"real", ColumnKind::real},
      {"double precision", ColumnKind::double_precision},
      {"numeric", ColumnKind::numeric},
      {"decimal", ColumnKind::numeric},
      {"character varying", ColumnKind::varchar},
      {"varchar", ColumnKind::varchar},
      {"text", ColumnKind::text},
      {"boolean", ColumnKind::boolean},
      {"bytea", ColumnKind::bytea},
      {"uuid", ColumnKind::uuid},
      {"date", ColumnKind::date},
      {"time", ColumnKind::time},
      {"time without time zone", ColumnKind::time},
      {"timestamp", ColumnKind::timestamp},
      {"timestamp without time zone", ColumnKind::timestamp},
      {"timestamptz", ColumnKind::timestamptz},
      {"timestamp with time zone", ColumnKind::timestamptz},
      {"json", ColumnKind::json},
      {"jsonb", ColumnKind::jsonb},
  };
  ColumnType t;
  for (auto& [name, kind] : kinds) {
    if (name != data_type) continue;
    t.kind = kind;
    if (kind == ColumnKind::varchar) t.length = length;
    if (kind == ColumnKind::numeric) {
      t.precision = precision;
      t.scale = scale;
    }
    return t;
  }
  // Whatever the table lacks keeps its catalogue spelling as the name, including the "ARRAY" and
  // "USER-DEFINED" of columns_sql. The modifiers are dropped: "character" with length 10 becomes a
  // custom type without a length.
  t.kind = ColumnKind::custom;
  t.name = data_type;
  return t;
}

// An unknown schema is not an error: it matches no rows and gives an empty list.
asio::awaitable<std::vector<std::string>> pg_list_tables(PoolRef pool, Schema schema) {
  std::string s = schema_or_public(schema);
  BoundStatement params = texts({&s});
  auto op = run(pool, list_tables_sql, std::move(params));
  ResultPtr r = co_await std::move(op);
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // A row whose name cannot be read is left out of the list instead of failing the call.
    if (auto name = Row(r.get(), i).optional_text("tablename")) out.push_back(std::move(*name));
  }
  co_return out;
}

asio::awaitable<bool> pg_table_exists(PoolRef pool, std::string table, Schema schema) {
  std::string s = schema_or_public(schema);
  BoundStatement params = texts({&table, &s});
  auto op = run(pool, table_exists_sql, std::move(params));
  ResultPtr r = co_await std::move(op);
  // A guard for the row read below: asking libpq for row 0 of an empty result would be out of
  // range.
  if (PQntuples(r.get()) == 0)
    throw CatalogFailure(db::db_error_from_driver_error({db::DriverErrorCase::row_not_found, "", std::nullopt}));
  co_return Row(r.get(), 0).boolean("exists");
}

// Gives the columns in table order (attnum). A table that does not exist, or whose columns the
// role may not see, gives an empty vector, which is why pg_inspect_table asks for existence first.
asio::awaitable<std::vector<ColumnInfo>> pg_get_columns(PoolRef pool, std::string table, Schema schema) {
  std::string s = schema_or_public(schema);
  BoundStatement params = texts({&table, &s});
  auto op = run(pool, columns_sql, std::move(params));
  ResultPtr r = co_await std::move(op);
  std::vector<ColumnInfo> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Row row(r.get(), i);
    ColumnInfo c;
    c.name = row.text("column_name");
    std::string type = row.text("data_type");
    // The statement reports this as the text YES or NO, not as a boolean. A domain declared NOT
    // NULL counts as NO even when the column itself has no such constraint.
    c.nullable = row.text("is_nullable") == "YES";
    // Empty for a column without a default and for a generated one, whose expression the statement
    // withholds.
    c.default_ = row.optional_text("column_default");
    c.is_primary_key = row.boolean("is_primary_key");
    // Means membership in a unique constraint, not uniqueness alone: UNIQUE (a, b) marks both a
    // and b, and is_primary_key treats a composite key the same way. A unique index made without a
    // constraint does not count.
    c.is_unique = row.boolean("is_unique");
    // The three modifiers are read for every column, NULL where they do not apply;
    // column_type_from_catalogue decides which of them to keep.
    c.data_type = column_type_from_catalogue(type, row.optional_int("character_maximum_length"),
                                             row.optional_int("numeric_precision"), row.optional_int("numeric_scale"));
    out.push_back(std::move(c));
  }
  co_return out;
}

// Includes the indexes that back primary keys and unique constraints, since pg_index holds those
// too. An unknown table gives an empty vector.
asio::awaitable<std::vector<IndexInfo>> pg_get_indexes(PoolRef pool, std::string table, Schema schema) {
  std::string s = schema_or_public(schema);
  BoundStatement params = texts({&table, &s});
  auto op = run(pool, indexes_sql, std::move(params));
  ResultPtr r = co_await std::move(op);
  std::vector<IndexInfo> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Row row(r.get(), i);
    IndexInfo x;
    x.name = row.text("name");
    x.is_unique = row.boolean("is_unique");
    x.index_type = row.text("index_type");
    // Entries are column names or, for an index on an expression, its SQL text, so they cannot all
    // be looked up among the table's columns.
    x.columns = row.texts("columns");
    out.push_back(std::move(x));
  }
  co_return out;
}

// Gives one record per constraint, ordered by its name; a table without foreign keys and an
// unknown table both give an empty vector.
asio::awaitable<std::vector<ForeignKeyInfo>> pg_get_foreign_keys(PoolRef pool, std::string table, Schema schema) {
  std::string s = schema_or_public(schema);
  BoundStatement params = texts({&table, &s});
  auto op = run(pool, foreign_keys_sql, std::move(params));
  ResultPtr r = co_await std::move(op);
  std::vector<ForeignKeyInfo> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Row row(r.get(), i);
    ForeignKeyInfo f;
    f.name = row.text("constraint_name");
    f.columns = row.texts("columns");
    // The bare name, without its schema: the statement does not select the schema of the table
    // referred to, so equal names in two schemas look alike here.
    f.referenced_table = row.text("referenced_table");
    f.referenced_columns = row.texts("referenced_columns");
    f.on_update = row.text("update_rule");
    f.on_delete = row.text("delete_rule");
    out.push_back(std::move(f));
  }
  co_return out;
}

// Runs four statements one after another, each through a lease of its own and with no transaction
// around them, so a change made to the table meanwhile may show in the later lists only. The first
// failure ends the call and no partial TableInfo is returned.
asio::awaitable<TableInfo> pg_inspect_table(PoolRef pool, std::string table, Schema schema) {
  TableInfo info;
  info.name = table;
  // The default is settled once here; the reads below receive the resolved name, so all of them
  // and the returned record agree on the schema.
  info.schema = schema_or_public(schema);
  auto exists = pg_table_exists(pool, table, info.schema);
  // Needed because the other reads answer an unknown table with empty lists. The check goes
  // through pg_tables, so a view stops here although pg_get_columns alone would list its columns.
  if (!co_await std::move(exists)) throw CatalogFailure(db::DbError(db::DbErrorKind::query, "Table does not exist"));
  auto columns = pg_get_columns(pool, table, info.schema);
  info.columns = co_await std::move(columns);
  auto indexes = pg_get_indexes(pool, table, info.schema);
  info.indexes = co_await std::move(indexes);
  auto foreign_keys = pg_get_foreign_keys(pool, table, info.schema);
  info.foreign_keys = co_await std::move(foreign_keys);
  co_return info;
}

}  // namespace vorka::pg
