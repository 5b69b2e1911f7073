// util/python/functions.hpp: the function tables of vorka._util, in the order they are added.
#pragma once

#include "core/py/module.hpp"

namespace vorka::util {

extern const py::FunctionDef human_functions[8];
extern const py::FunctionDef list_functions[9];
void add_lru_cache(PyObject* module);

}  // namespace vorka::util
