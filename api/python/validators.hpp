// api/python/validators.hpp: route validator dicts and type dicts to native descriptors.
//
// Type dict: {"type": name, constraints...} with the names "string" (min_length, max_length,
// pattern), "int"/"integer" (minimum, maximum), "float"/"number" (minimum, maximum),
// "bool"/"boolean", "email", "url", "uuid", "datetime", "any"; other keys are ignored.
// Parameter dict: "name" (str, required), "type" (a type dict; anything else accepts any
// value), "required" (only a bool counts; default True), "default" (any value, None included).
// validator_dict: "path_params", "query_params", "header_params" (lists of parameter dicts; a
// value that is not a list is ignored) and "body" (a type dict; anything else is ignored).
// Failures raise the Python exception of the first problem met; nothing half-built remains.
// Runs with the interpreter lock held.
#pragma once

#include <initializer_list>

#include "api/route_table.hpp"
#include "core/py/ref.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

schema::TypeDescriptor parse_type_dict(PyObject* dict);

// The entries of a type dict that parse_type_dict reads.
struct TypeDictEntries {
  py::Ref type, min_length, max_length, pattern, minimum, maximum;
};
schema::TypeDescriptor parse_type_entries(const TypeDictEntries& entries);

// Reads the values of the named keys in one pass over a dict's entries (cheaper than a lookup
// per name for the small dicts of descriptions): out[i] gets a strong reference to the value
// under names[i], or stays empty. A key matches a name by identity (both interned) or by text.
void read_entries(PyObject* dict, std::initializer_list<const py::Name*> names, py::Ref* out);
ParamSpec parse_param_spec(PyObject* dict, ParamLocation location);
RouteValidator parse_route_validator(PyObject* validator_dict);
// Truth of a "required" entry: a bool (numpy's too) gives its value, anything else True.
bool extract_required_flag(PyObject* obj);

// dict[key] without calling overrides; empty when absent; a failing lookup raises.
py::Ref dict_get(PyObject* dict, const py::Name& key);

}  // namespace vorka::api
