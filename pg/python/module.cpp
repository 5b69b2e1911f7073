// pg/python/module.cpp: init_pg_module, the population of _pg and its alias mosku.
//
// The pool and statement functions join this list after the classes, in their own files.
#include "core/py/module.hpp"
#include "pg/python/builder.hpp"
#include "pg/python/enums.hpp"

namespace vorka {

int init_pg_module(PyObject* m) {
  return py::entry_status([&] {
    py::module_add(m, "OrderDirection", pg::order_direction_type());
    py::module_add(m, "JoinType", pg::join_type_type());
    py::module_add(m, "IsolationLevel", pg::isolation_level_type());
    py::module_add(m, "AccessMode", pg::access_mode_type());
    pg::add_builder_classes(m);
  });
}

}  // namespace vorka
