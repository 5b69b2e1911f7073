// schema/python/functions.hpp: the module functions of _schema, for init_schema_module.
//
// Threads: every function runs on the calling thread with the interpreter lock held and never
// releases it (load_settings reads its files under it too); nothing is shared between calls
// except the compiled patterns and the ValidationError class.
#pragma once

#include "core/py/module.hpp"

namespace vorka::schema {

extern const py::FunctionDef validate_def, to_json_schema_def, to_protobuf_def, coerce_def, load_settings_def,
    coerce_env_value_def, pattern_cache_info_def, set_pattern_cache_limit_def;

// "vorka_schema.ValidationError", made on first use and kept for the process.
PyObject* validation_error_type();

}  // namespace vorka::schema
