// queue/python/convert.cpp: the queue's JSON results as Python values, and the record dict.
#include "queue/python/convert.hpp"

#include "core/py/convert.hpp"
#include "core/py_json.hpp"
#include "core/rfc3339.hpp"

namespace vorka::queue::python {

// Builds Python objects from a task's JSON result and from its whole record. The record's dict
// takes its result through the same JSON conversion, so both report a failed conversion as the
// same ValueError.
py::Ref json_value_to_py(const json::JsonValue& v) {
  try {
    return py_json::to_python(v);
  } catch (const py::PythonError&) {
    // Any failure to build the value reaches the caller as ValueError with the failure's text.
    PyObject* raised = PyErr_GetRaisedException();
    py::Ref cause = py::Ref::steal(raised);
    py::Ref text = cause ? py::Ref::steal(PyObject_Str(cause.get())) : py::Ref();
    // PyObject_Str can itself raise; that second error is cleared so none stays pending beside the
    // C++ exception.
    if (!text) PyErr_Clear();
    Py_ssize_t size = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!s) PyErr_Clear();
    throw Error(ErrorKind::value, s ? std::string(s, static_cast<std::size_t>(size)) : std::string("conversion failed"));
  }
}

py::Ref record_info_dict(const TaskResult& r) {
  // Converted before the dict exists, so a bad result fails first. A missing result and a JSON
  // null both give None.
  py::Ref result = r.result ? json_value_to_py(*r.result) : py::none();
  py::Ref dict = py::Ref::check(PyDict_New());
  auto text_or_none = [](const std::optional<std::string>& s) { return s ? py::str(*s) : py::none(); };
  auto time_or_none = [](const std::optional<UtcTime>& t) { return t ? py::str(format_rfc3339(*t)) : py::none(); };
  const std::pair<const char*, py::Ref> items[] = {
      {"state", py::str(storage_name(r.state))},
      {"result", std::move(result)},
      {"error", text_or_none(r.error)},
      {"started_at", time_or_none(r.started_at)},
      {"completed_at", time_or_none(r.completed_at)},
      {"retries", py::unsigned_integer(r.retries)},
      {"worker_id", text_or_none(r.worker_id)},
  };
  // PyDict_SetItemString takes its own reference, so the array's Refs still release theirs.
  for (const auto& [key, value] : items)
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw py::PythonError{};
  return dict;
}

}  // namespace vorka::queue::python
