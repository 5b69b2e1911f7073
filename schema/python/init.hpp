// schema/python/init.hpp: the population function of vorka._schema and its alias vorka.schema.
#pragma once

#include "core/py/python.hpp"

namespace vorka {

// Adds ValidationError and the six functions, in order, to module's attributes and __all__.
// Returns 0, or -1 with the Python exception of the first failed addition set.
int init_schema_module(PyObject* module);

}  // namespace vorka
