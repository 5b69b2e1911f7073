// api/python/convert.hpp: Python objects <-> ApiValue.
//
// py_to_api_value tries, in order: None; exactly bool; an integer index within int64; a float
// conversion (floats, decimals, fractions, ints within float range); str (taken as UTF-8);
// bytes (subclasses too); list; dict with str keys; and otherwise the str() text of the object
// (tuples, sets, bytearrays, dates ...). Conversion errors of the index and float steps are
// discarded; a key that is not a str raises TypeError "'{}' object cannot be converted to
// 'PyString'". In the str() text py_to_api_value replaces unpaired surrogates by U+FFFD;
// handler_result_to_api_value refuses them (UnicodeEncodeError).
// Depth: containers nested deeper than schema::max_value_depth (512) raise RecursionError, so
// a list that holds itself cannot exhaust the native stack.
// Runs with the interpreter lock held; user code (__index__, __float__, __str__) may run, and
// every container element is held by a strong reference while it is converted.
#pragma once

#include "api/value.hpp"
#include "core/py/ref.hpp"

namespace vorka::api {

py::Ref api_value_to_py(const ApiValue& value);
ApiValue py_to_api_value(PyObject* obj);
ApiValue handler_result_to_api_value(PyObject* obj);

// py_to_api_value, and in the same pass `copy` = what api_value_to_py would make of the
// result: equal values of the same types and key order, but an immutable object that converts
// to itself (exact str, int within int64, float, bool, None, bytes) is shared rather than made
// anew, and an exact str key is kept. Cheaper than converting back after validating.
ApiValue py_to_api_value(PyObject* obj, py::Ref& copy);

}  // namespace vorka::api
