// api/python/types.hpp: type descriptors from JSON-Schema-style descriptions (validate_value).
//
// The first rule that applies decides: "anyOf" (a list; "null" items make the result nullable,
// non-dict items are skipped; one variant plus null is an optional, otherwise a union, and no
// variant at all lets the next rules decide); "properties" (a dict: an object with those
// fields, required when named in "required", which counts only as a sequence of str);
// "type": "array" ("items" a dict, else any; "minItems"/"maxItems" only when unsigned ints);
// otherwise the validator type dict (api/python/validators.hpp).
// Depth: descriptions nested deeper than schema::max_descriptor_depth (256) raise
// RecursionError, so a description that contains itself cannot exhaust the stack.
// Runs with the interpreter lock held.
#pragma once

#include "core/py/ref.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

schema::TypeDescriptor json_schema_to_type_descriptor(PyObject* description);
// The object kind built from a description's "properties" dict and its "required" entry.
schema::TypeDescriptor object_from_properties(PyObject* description, PyObject* properties);

}  // namespace vorka::api
