// schema/python/module.cpp: init_schema_module.
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "schema/python/functions.hpp"
#include "schema/python/init.hpp"

namespace vorka {

// Adds the exception type, then each listed function under the name its own definition carries, so
// a new function needs only its definition in the list. py::entry_status wraps the whole run and
// gives the int returned.
int init_schema_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "ValidationError", schema::validation_error_type());
    for (const auto* def : {&schema::validate_def, &schema::to_json_schema_def, &schema::to_protobuf_def,
                            &schema::coerce_def, &schema::load_settings_def, &schema::coerce_env_value_def,
                            &schema::pattern_cache_info_def, &schema::set_pattern_cache_limit_def})
      py::module_add(module, def->name, py::function(module, *def));
  });
}

}  // namespace vorka
