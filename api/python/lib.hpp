// api/python/lib.hpp: the module functions of _api.
#pragma once

#include "core/py/module.hpp"

namespace vorka::api {

// validate_value(data, type_descriptor): validates a dict against a validator type dict or an
// object description with "properties"; returns a new equal dict, or raises ValueError
// "Validation failed: {} validation errors".
extern const py::FunctionDef validate_value_def;

}  // namespace vorka::api
