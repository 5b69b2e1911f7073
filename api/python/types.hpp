// api/python/types.hpp: type descriptors from JSON-Schema-style descriptions (validate_value).
//
// The first rule that applies decides: "anyOf" (a list of dicts; "null" items make the result
// nullable; one variant plus null is an optional, otherwise a union, and no variant at all lets
// the next rules decide); "properties" (a dict: an object with those fields, required when
// named in "required", a list of str that names only properties; "type", when given, "object");
// "type": "array" ("items" a dict, absent for any; "minItems"/"maxItems" ints of 0 or more);
// otherwise the validator type dict (api/python/validators.hpp). A key the deciding rule does
// not read raises ValueError "Unknown key 'k' in 'array' type descriptor" ("default" and the
// annotation keys of schema/python/descriptor_keys.hpp check nothing and are accepted); a key
// of the wrong shape raises TypeError "'required' must be a list of str, not str".
// Depth: descriptions nested deeper than schema::max_descriptor_depth (256) raise
// RecursionError, so a description that contains itself cannot exhaust the stack.
// Runs with the interpreter lock held.
#pragma once

#include "core/py/ref.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

schema::TypeDescriptor json_schema_to_type_descriptor(PyObject* description);
// The object kind of a description that holds "properties" (the rule above).
schema::TypeDescriptor object_from_properties(PyObject* description);
// What validate_value and a route's "body" read: a description that holds "properties" by the
// object rule, any other a validator type dict (api/python/validators.hpp). Its patterns are
// the caller's to compile (refuse_bad_patterns, validators.hpp).
schema::TypeDescriptor read_api_description(PyObject* description);

}  // namespace vorka::api
