// schema/python/py_descriptor.hpp: type descriptors from their Python dict form.
//
// Each call parses; reuse across calls is the caller's (description_cache.hpp). A key that does
// not belong to the kind (or to a field, or to the kind's constraints) raises ValueError "Unknown
// key 'k' in ...", the annotation keys aside (descriptor_keys.hpp); "nullable" and a field's
// "required" must be bools. The first error aborts the parse with one Python exception. A
// descriptor nested deeper than max_descriptor_depth raises RecursionError, which also stops a
// dict that contains itself.
#pragma once

#include <cstddef>

#include "core/py/python.hpp"
#include "schema/descriptor.hpp"

namespace vorka::schema {

TypeDescriptor parse_type_descriptor(PyObject* dict, std::size_t depth = 0);
FieldDescriptor parse_field_descriptor(PyObject* dict, std::size_t depth = 0);
FloatConstraints read_float_constraints(PyObject* descriptor_dict);
ArrayConstraints read_array_constraints(PyObject* descriptor_dict);

}  // namespace vorka::schema
