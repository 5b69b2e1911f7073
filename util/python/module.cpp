// util/python/module.cpp: init_util_module.
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "util/python/functions.hpp"

namespace vorka {

// Registers the function tables first and LruCache last. A failure in any step skips the rest, and
// entry_status turns it into the returned status.
int init_util_module(PyObject* module) {
  return py::entry_status([&] {
    for (const auto& def : util::human_functions) py::module_add(module, def.name, py::function(module, def));
    for (const auto& def : util::list_functions) py::module_add(module, def.name, py::function(module, def));
    util::add_lru_cache(module);
  });
}

}  // namespace vorka
