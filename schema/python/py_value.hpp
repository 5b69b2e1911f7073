// schema/python/py_value.hpp: Python objects <-> SchemaValue, and a plain dict lookup.
//
// Runs with the interpreter lock held. value_from_py understands None, bool, int, float, str,
// bytes, list and dict (subclasses included; bool only exactly) and refuses everything else with
// TypeError "Unsupported Python type for validation: {}". Containers deeper than
// max_value_depth raise RecursionError, so a list that contains itself cannot exhaust the stack.
// value_from_py runs no Python code and makes no Python object (but the exception it raises).
#pragma once

#include <cstddef>

#include "core/py/convert.hpp"
#include "schema/errors.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

SchemaValue value_from_py(PyObject* obj, std::size_t depth = 0);
py::Ref value_to_py(const SchemaValue& value);

// RecursionError with the text of one of the *_too_deep errors and its limit.
[[noreturn]] void raise_too_deep(Errc code, std::size_t limit);

// A strong reference to dict[key] without calling any __getitem__ override; empty when absent.
py::Ref dict_lookup(PyObject* dict, const py::Name& key);

}  // namespace vorka::schema
