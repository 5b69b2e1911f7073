// queue/python/convert.cpp: conversions between Python values and the queue's JSON values.
#include "queue/python/convert.hpp"

#include <cmath>

#include "core/py/convert.hpp"
#include "core/rfc3339.hpp"

namespace vorka::queue::python {
namespace {

[[noreturn]] void refuse(std::string message) { throw Error(ErrorKind::value, std::move(message)); }

json::JsonValue convert(PyObject* o, std::size_t depth) {
  if (o == Py_None) return {};
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    if (!overflow) return static_cast<std::int64_t>(v);
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) return static_cast<std::uint64_t>(u);
      PyErr_Clear();
    }
    refuse("Integer is out of the 64-bit range and cannot be converted to JSON");
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d)) refuse("Cannot convert float NaN or infinity to JSON");
    return d;
  }
  if (py::is_str(o)) return std::string(py::utf8(o));
  bool is_list = PyList_Check(o), is_tuple = !is_list && PyTuple_Check(o);
  bool is_dict = !is_list && !is_tuple && py::is_dict(o);
  if (is_list || is_tuple || is_dict) {
    // Counted before going deeper: a list that holds itself stops here instead of overflowing the stack.
    if (depth >= max_args_depth) refuse(fill("Arguments are nested deeper than {} levels", max_args_depth));
  }
  if (is_list || is_tuple) {
    json::JsonArray items;
    // Read by index each time: an item's conversion cannot run Python code that resizes the list,
    // but a list subclass could still be changed elsewhere; the size is taken afresh.
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
      if (n < 0) throw py::PythonError{};
      if (i >= n) break;
      py::Ref item = py::Ref::check(PySequence_GetItem(o, i));
      items.push_back(convert(item.get(), depth + 1));
    }
    return items;
  }
  if (is_dict) {
    json::JsonObject members;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // Keys and values stay owned by the dict during the walk; the walk calls no Python code.
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!py::is_str(key)) refuse(fill("Dictionary keys must be strings, not '{}'", py::type_name(key)));
      py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
      members.emplace_back(std::string(py::utf8(k.get())), convert(v.get(), depth + 1));
    }
    return members;
  }
  refuse(fill("Object of type '{}' cannot be converted to JSON", py::type_name(o)));
}

}  // namespace

json::JsonValue args_to_json(PyObject* obj) { return convert(obj, 0); }

py::Ref json_value_to_py(const json::JsonValue& v) {
  try {
    switch (v.kind()) {
      case json::JsonKind::null: return py::none();
      case json::JsonKind::boolean: return py::boolean(v.as_bool());
      case json::JsonKind::integer: return py::integer(v.as_int());
      case json::JsonKind::unsigned_: return py::unsigned_integer(v.as_unsigned());
      case json::JsonKind::float_: return py::floating(v.as_float());
      case json::JsonKind::string: return py::str(v.as_string());
      case json::JsonKind::array: {
        const auto& a = v.as_array();
        std::vector<py::Ref> items;
        items.reserve(a.size());
        for (const auto& e : a) items.push_back(json_value_to_py(e));
        py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i)
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());  // steals
        return list;
      }
      case json::JsonKind::object: {
        py::Ref dict = py::Ref::check(PyDict_New());
        for (const auto& [key, value] : v.as_object()) {
          py::Ref k = py::str(key), item = json_value_to_py(value);
          if (PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) throw py::PythonError{};
        }
        return dict;
      }
    }
  } catch (const py::PythonError&) {
    // Any failure to build the value reaches the caller as ValueError with the failure's text.
    PyObject* raised = PyErr_GetRaisedException();
    py::Ref cause = py::Ref::steal(raised);
    py::Ref text = cause ? py::Ref::steal(PyObject_Str(cause.get())) : py::Ref();
    if (!text) PyErr_Clear();
    Py_ssize_t size = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!s) PyErr_Clear();
    throw Error(ErrorKind::value, s ? std::string(s, static_cast<std::size_t>(size)) : std::string("conversion failed"));
  }
  return py::none();
}

py::Ref record_info_dict(const TaskResult& r) {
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
  for (const auto& [key, value] : items)
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw py::PythonError{};
  return dict;
}

}  // namespace vorka::queue::python
