// queue/python/convert.hpp: JSON results to Python and a record as a dict. Task arguments go
// to JSON through py_json::strict_to_json (core/py_json.hpp): ValueError at the call for what
// JSON cannot hold, so the awaitable is never made.
//
//   py::Ref value = json_value_to_py(result);           // ValueError if a Python object cannot be made
//
// Threads: the interpreter lock is held for both.
#pragma once

#include "core/json/value.hpp"
#include "core/py/ref.hpp"
#include "queue/task_result.hpp"

namespace vorka::queue::python {

py::Ref json_value_to_py(const json::JsonValue& v);
// The seven-key dict of AsyncResult.info().
py::Ref record_info_dict(const TaskResult& r);

}  // namespace vorka::queue::python
