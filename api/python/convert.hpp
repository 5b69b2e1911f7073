// api/python/convert.hpp: Python objects <-> ApiValue.
//
// py_to_api_value follows core/py_json.hpp's rule for a value on its way to JSON: None, exactly
// bool, int (IntEnum too) exact whatever its size (beyond int64 a big integer), float, str (a
// lone surrogate raises UnicodeEncodeError), bytes (subclasses too), list and tuple, dict with
// str keys (else TypeError "'{}' object cannot be converted to 'PyString'"), set and frozenset
// as lists, an __index__ object as its int, an Enum member as its value and a dataclass
// instance as an object of its fields (each converted again), datetime/date/time as isoformat(), UUID and
// Decimal as str(); anything else raises TypeError "Object of type X is not JSON
// serializable". handler_result_to_api_value is the same. Unlike core's rule, bytes are kept
// (the JSON writer gives them their Base64 text, api/response.hpp).
// Depth: containers nested deeper than schema::max_value_depth (512) raise RecursionError, so
// a list that holds itself cannot exhaust the native stack.
// Runs with the interpreter lock held; user code (__index__, isoformat(), __str__ of UUID and Decimal) may run, and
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
