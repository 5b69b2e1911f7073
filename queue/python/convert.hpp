// queue/python/convert.hpp: task arguments to JSON, JSON results to Python, a record as a dict.
//
//   json::JsonValue args = args_to_json(tuple);        // ValueError for what JSON cannot hold
//   py::Ref value = json_value_to_py(result);           // ValueError if a Python object cannot be made
//
// args_to_json takes None, bool, int (and subclasses) within the 64-bit range (signed, or
// unsigned when >= 2^63), finite float, str, list and tuple (as arrays) and dict with str keys,
// nested at most max_args_depth containers deep. Everything else, a non-str key, NaN and the
// infinities, an int beyond 64 bits, and deeper nesting (a list that contains itself ends
// there too) raise ValueError at the call: the awaitable is never made.
// Threads: the interpreter lock is held for all three.
#pragma once

#include <cstddef>

#include "core/json/value.hpp"
#include "core/py/ref.hpp"
#include "queue/task_result.hpp"

namespace vorka::queue::python {

inline constexpr std::size_t max_args_depth = 128;

json::JsonValue args_to_json(PyObject* obj);
py::Ref json_value_to_py(const json::JsonValue& v);
// The seven-key dict of AsyncResult.info().
py::Ref record_info_dict(const TaskResult& r);

}  // namespace vorka::queue::python
