// pg/python/module.cpp: init_pg_module, the population of _pg and its alias mosku.
#include "core/py/module.hpp"
#include "pg/python/builder.hpp"
#include "pg/python/enums.hpp"
#include "pg/python/session.hpp"

namespace vorka {

int init_pg_module(PyObject* m) {
  return py::entry_status([&] {
    py::module_add(m, "OrderDirection", pg::order_direction_type());
    py::module_add(m, "JoinType", pg::join_type_type());
    py::module_add(m, "IsolationLevel", pg::isolation_level_type());
    py::module_add(m, "AccessMode", pg::access_mode_type());
    pg::add_builder_classes(m);
    py::module_add(m, "PoolConfig", pg::pool_config_type());
    for (const auto& def : pg::session_functions()) py::module_add(m, def.name, py::function(m, def));
    py::module_add(m, "Transaction", pg::transaction_type());
    const auto& begin = pg::begin_transaction_function();
    py::module_add(m, begin.name, py::function(m, begin));
    for (const auto& def : pg::schema_functions()) py::module_add(m, def.name, py::function(m, def));
  });
}

}  // namespace vorka
