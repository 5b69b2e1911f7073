// pg/catalog.hpp: the catalogue reads behind inspect_table and the introspection functions.
//
//   std::vector<ColumnInfo> cols = co_await pg_get_columns(pool, "users", std::nullopt);  // "public"
//
// Table and schema names travel only as bound parameters. The statements join pg_catalog on
// OIDs (pg_class, pg_namespace, pg_attribute, pg_index, pg_constraint), so a table of the same
// name in another schema, a mixed-case index name and a role without ownership of the table
// all give the right rows; type names keep the information-schema spellings ("character
// varying", "ARRAY") and rules the referential-constraint spellings ("NO ACTION").
// Failures are db::DbError (thrown as CatalogFailure).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pg/connection.hpp"
#include "core/awaitable.hpp"
#include "pg/value.hpp"

namespace vorka::pg {

struct ColumnInfo {
  std::string name;
  ColumnType data_type;
  bool nullable = false;
  std::optional<std::string> default_;
  bool is_primary_key = false;
  bool is_unique = false;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  std::string index_type;
};

struct ForeignKeyInfo {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::string on_delete;
  std::string on_update;
};

struct TableInfo {
  std::string name, schema;
  std::vector<ColumnInfo> columns;
  std::vector<IndexInfo> indexes;
  std::vector<ForeignKeyInfo> foreign_keys;
};

struct CatalogFailure : std::exception {
  db::DbError error;
  explicit CatalogFailure(db::DbError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.text().c_str(); }
};

// The column type of an information-schema data_type text (exact, case-sensitive).
ColumnType column_type_from_catalogue(const std::string& data_type, std::optional<std::int32_t> length,
                                      std::optional<std::int32_t> precision, std::optional<std::int32_t> scale);

using PoolRef = std::shared_ptr<Pool>;
using Schema = std::optional<std::string>;

asio::awaitable<std::vector<std::string>> pg_list_tables(PoolRef pool, Schema schema);
asio::awaitable<bool> pg_table_exists(PoolRef pool, std::string table, Schema schema);
asio::awaitable<std::vector<ColumnInfo>> pg_get_columns(PoolRef pool, std::string table, Schema schema);
asio::awaitable<std::vector<IndexInfo>> pg_get_indexes(PoolRef pool, std::string table, Schema schema);
asio::awaitable<std::vector<ForeignKeyInfo>> pg_get_foreign_keys(PoolRef pool, std::string table, Schema schema);
asio::awaitable<TableInfo> pg_inspect_table(PoolRef pool, std::string table, Schema schema);

}  // namespace vorka::pg
