// pg/python/schema.cpp: list_tables, table_exists, get_columns, get_indexes, get_foreign_keys
// and inspect_table.
#include "core/bridge/spawn.hpp"
#include "core/awaitable.hpp"
#include "pg/catalog.hpp"
#include "pg/python/session.hpp"

namespace vorka::pg {

namespace {

py::Ref str_list(const std::vector<std::string>& items) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(items[i]).release()) < 0) throw py::PythonError{};
  return list;
}

template <class T, class F>
py::Ref dict_list(const std::vector<T>& items, F&& make) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make(items[i]).release()) < 0) throw py::PythonError{};
  return list;
}

void set(PyObject* d, const char* key, const py::Ref& v) { py::py_set_item_str(d, key, v.get()); }

py::Ref column_dict(const ColumnInfo& c) {
  py::Ref d = py::Ref::check(PyDict_New());
  set(d.get(), "name", py::str(c.name));
  set(d.get(), "data_type", py::str(pg_column_type_sql(c.data_type)));
  set(d.get(), "nullable", py::boolean(c.nullable));
  set(d.get(), "default", c.default_ ? py::str(*c.default_) : py::none());
  set(d.get(), "is_primary_key", py::boolean(c.is_primary_key));
  set(d.get(), "is_unique", py::boolean(c.is_unique));
  return d;
}

py::Ref index_dict(const IndexInfo& x) {
  py::Ref d = py::Ref::check(PyDict_New());
  set(d.get(), "name", py::str(x.name));
  set(d.get(), "columns", str_list(x.columns));
  set(d.get(), "is_unique", py::boolean(x.is_unique));
  set(d.get(), "index_type", py::str(x.index_type));
  return d;
}

py::Ref foreign_key_dict(const ForeignKeyInfo& f) {
  py::Ref d = py::Ref::check(PyDict_New());
  set(d.get(), "name", py::str(f.name));
  set(d.get(), "columns", str_list(f.columns));
  set(d.get(), "referenced_table", py::str(f.referenced_table));
  set(d.get(), "referenced_columns", str_list(f.referenced_columns));
  set(d.get(), "on_delete", py::str(f.on_delete));
  set(d.get(), "on_update", py::str(f.on_update));
  return d;
}

enum class Op { list_tables, table_exists, columns, indexes, foreign_keys, inspect };

const char* prefix(Op op) {
  switch (op) {
    case Op::list_tables: return "Failed to list tables: ";
    case Op::table_exists: return "Failed to check table: ";
    case Op::columns: return "Failed to get columns: ";
    case Op::indexes: return "Failed to get indexes: ";
    case Op::foreign_keys: return "Failed to get foreign keys: ";
    case Op::inspect: return "Failed to inspect table: ";
  }
  return "";
}

asio::awaitable<bridge::Deliver> schema_work(Op op, std::string table, Schema schema) {
  auto pool = pg_pool_get();
  try {
    switch (op) {
      case Op::list_tables: {
        auto op = pg_list_tables(pool, std::move(schema));
        auto value = co_await std::move(op);
        auto names = std::make_shared<std::vector<std::string>>(std::move(value));
        co_return [names] { return str_list(*names); };
      }
      case Op::table_exists: {
        auto op = pg_table_exists(pool, std::move(table), std::move(schema));
        bool exists = co_await std::move(op);
        co_return [exists] { return py::boolean(exists); };
      }
      case Op::columns: {
        auto op = pg_get_columns(pool, std::move(table), std::move(schema));
        auto value = co_await std::move(op);
        auto cols = std::make_shared<std::vector<ColumnInfo>>(std::move(value));
        co_return [cols] { return dict_list(*cols, column_dict); };
      }
      case Op::indexes: {
        auto op = pg_get_indexes(pool, std::move(table), std::move(schema));
        auto value = co_await std::move(op);
        auto xs = std::make_shared<std::vector<IndexInfo>>(std::move(value));
        co_return [xs] { return dict_list(*xs, index_dict); };
      }
      case Op::foreign_keys: {
        auto op = pg_get_foreign_keys(pool, std::move(table), std::move(schema));
        auto value = co_await std::move(op);
        auto fs = std::make_shared<std::vector<ForeignKeyInfo>>(std::move(value));
        co_return [fs] { return dict_list(*fs, foreign_key_dict); };
      }
      case Op::inspect: {
        auto op = pg_inspect_table(pool, std::move(table), std::move(schema));
        auto value = co_await std::move(op);
        auto info = std::make_shared<TableInfo>(std::move(value));
        co_return [info] {
          py::Ref d = py::Ref::check(PyDict_New());
          set(d.get(), "name", py::str(info->name));
          set(d.get(), "schema", py::str(info->schema));
          set(d.get(), "columns", dict_list(info->columns, column_dict));
          set(d.get(), "indexes", dict_list(info->indexes, index_dict));
          set(d.get(), "foreign_keys", dict_list(info->foreign_keys, foreign_key_dict));
          return d;
        };
      }
    }
  } catch (const CatalogFailure& f) {
    throw Error(ErrorKind::runtime, prefix(op) + db::fmt_db_error(f.error));
  }
  throw Error(ErrorKind::runtime, "unknown catalogue operation");
}

template <Op O>
PyObject* schema_call(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    std::string table;
    if constexpr (O != Op::list_tables) table = a.extract<std::string>("table");
    auto schema = a.extract_optional<std::string>("schema");
    return bridge::spawn_awaitable(schema_work(O, std::move(table), std::move(schema)));
  });
}

const py::Signature list_tables_sig{"list_tables(schema=None)",
                                    "List all tables in the specified schema (defaults to \"public\")."};
PyObject* list_tables(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return schema_call<Op::list_tables>(list_tables_sig, a, n, k);
}
const py::Signature table_exists_sig{"table_exists(table, schema=None)", "Check if a table exists in the specified schema."};
PyObject* table_exists(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return schema_call<Op::table_exists>(table_exists_sig, a, n, k);
}
const py::Signature get_columns_sig{"get_columns(table, schema=None)",
                                    "Get column information for a table.\n\n"
                                    "Args:\n"
                                    "    table: the table's name.\n"
                                    "    schema: the schema, or None for \"public\"."};
PyObject* get_columns(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return schema_call<Op::columns>(get_columns_sig, a, n, k);
}
const py::Signature get_indexes_sig{"get_indexes(table, schema=None)",
                                    "Get index information for a table.\n\n"
                                    "Args:\n"
                                    "    table: the table's name.\n"
                                    "    schema: the schema, or None for \"public\"."};
PyObject* get_indexes(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return schema_call<Op::indexes>(get_indexes_sig, a, n, k);
}
const py::Signature get_foreign_keys_sig{"get_foreign_keys(table, schema=None)",
                                         "Get foreign key information for a table.\n\n"
                                         "Args:\n"
                                         "    table: the table's name.\n"
                                         "    schema: the schema, or None for \"public\"."};
PyObject* get_foreign_keys(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return schema_call<Op::foreign_keys>(get_foreign_keys_sig, a, n, k);
}
const py::Signature inspect_table_sig{"inspect_table(table, schema=None)",
                                      "Get detailed information about a table.\n\n"
                                      "Args:\n"
                                      "    table: the table's name.\n"
                                      "    schema: the schema, or None for \"public\"."};
PyObject* inspect_table(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return schema_call<Op::inspect>(inspect_table_sig, a, n, k);
}

}  // namespace

const std::vector<py::FunctionDef>& schema_functions() {
  static const std::vector<py::FunctionDef> defs = {
      {"list_tables", list_tables, &list_tables_sig},
      {"table_exists", table_exists, &table_exists_sig},
      {"get_columns", get_columns, &get_columns_sig},
      {"get_indexes", get_indexes, &get_indexes_sig},
      {"get_foreign_keys", get_foreign_keys, &get_foreign_keys_sig},
      {"inspect_table", inspect_table, &inspect_table_sig},
  };
  return defs;
}

}  // namespace vorka::pg
