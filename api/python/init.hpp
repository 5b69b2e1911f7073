// api/python/init.hpp: the population function of vorka._api and its alias vorka.api.
#pragma once

#include "core/py/python.hpp"

namespace vorka {

// Adds ApiApp, Request, Response, validate_value (and the classes of the parts linked in, in
// their slots) to module's attributes and __all__. Returns 0, or -1 with the Python exception
// of the first failed addition set; the additions before it stay.
int init_api_module(PyObject* module);

}  // namespace vorka
