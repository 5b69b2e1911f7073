// schema/python/py_check.hpp: deciding in place that a Python value passes a descriptor.
//
// The common call validates a value built of exact built-in types that passes. For that case
// these walks read the Python objects where they lie instead of converting them into a
// SchemaValue first. They only ever answer "passes" or "not decided here": a value they do not
// accept (another type, an int beyond int64, a str without UTF-8, nesting past
// max_value_depth, or any failure at all) goes to the full path, conversion and then
// validate_typed_value, which raises or builds the failures as it always has. The checks of an
// accepted value (bounds, lengths, patterns, formats, item counts, membership) are the
// validator's own functions, so both paths decide alike.
// Runs with the interpreter lock held and runs no Python code; only a copy makes objects.
#pragma once

#include <cstddef>

#include "core/py/ref.hpp"
#include "schema/descriptor.hpp"

namespace vorka::schema {

// Whether the value is plain and validate_typed_value would find no failure in the converted
// value. Plain: every object of the value, at any depth, is one both converters read the same
// way without error (None, bool, exact int within int64, exact float, exact str with UTF-8,
// exact bytes, exact list, exact dict with such str keys), and no container is nested deeper
// than max_value_depth.
bool passes_in_place(PyObject* value, const TypeDescriptor& descriptor);

// Whether the value is plain (as above): its conversion runs no Python code and makes no
// Python object.
bool plain_value(PyObject* value);

// The same, and when it passes `copy` is the value with every dict and list made anew (a dict
// keeps its key objects and their order) and every other object shared: what converting the
// value and back makes of it.
bool passes_in_place(PyObject* value, const TypeDescriptor& descriptor, py::Ref& copy);

// The lax coerce() of a plain value, decided in place: unchanged (the value itself is the
// result), coerced (`out` is the result, made as converting the coerced value to Python makes
// it), or undecided: the value failed or is not plain, and the full path decides and raises.
enum class CoerceInPlace { unchanged, coerced, undecided };
CoerceInPlace coerce_in_place(PyObject* value, const TypeDescriptor& descriptor, py::Ref& out);

}  // namespace vorka::schema
