// agent/python/convert.cpp: JSON values and messages between Python and the native records.
#include <cfloat>
#include <cmath>

#include "agent/python/classes.hpp"
#include "core/py_json.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

namespace vorka::agent::python {

float temperature_f32(double d) {
  // NaN has no JSON form: it would go out as null, which no vendor reads as a temperature.
  if (std::isnan(d)) throw Error(ErrorKind::value, "temperature must not be NaN");
  // At or beyond FLT_MAX plus half a unit in the last place the nearest float is an infinity;
  // converting such a double directly would be undefined.
  constexpr double overflow = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) >= overflow) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

std::uint32_t to_max_tokens(PyObject* o) {
  auto v = py::extract<std::int64_t>(o);
  if (v < 0 || v > 0xFFFFFFFFll) throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

py::Ref json_to_py(const json::JsonValue& v) { return py_json::to_python(v); }

py::Ref tool_calls_to_py(const std::optional<std::vector<ToolCall>>& calls) {
  if (!calls) return py::none();
  py::Ref list = py::Ref::check(PyList_New(0));
  for (const auto& c : *calls) {
    py::Ref dict = py::Ref::check(PyDict_New());
    py::Ref id = py::str(c.id), name = py::str(c.name), args = json_to_py(c.arguments);
    if (PyDict_SetItemString(dict.get(), "id", id.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "name", name.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "arguments", args.get()) < 0 || PyList_Append(list.get(), dict.get()) < 0)
      throw py::PythonError{};
  }
  return list;
}

std::vector<Message> py_to_messages(PyObject* seq) {
  py::Ref s = py::sequence_fast(seq);
  std::vector<Message> out;
  Py_ssize_t n = PyObject_Length(s.get());
  if (n < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1024)));
  py::Ref it = py::Ref::check(PyObject_GetIter(s.get()));
  for (;;) {
    PyObject* raw = PyIter_Next(it.get());
    if (!raw) {
      if (PyErr_Occurred()) throw py::PythonError{};
      break;
    }
    py::Ref item = py::Ref::steal(raw);
    if (!py::is_instance<PyMessage>(item.get())) py::conversion_error(item.get(), "Message");
    auto m = py::borrow<PyMessage>(item.get());
    out.push_back(m->message);  // a deep copy
  }
  return out;
}

}  // namespace vorka::agent::python
