// api/python/json_py.cpp: JsonValue -> Python objects.
#include "api/python/json_py.hpp"

#include "core/py/convert.hpp"
#include "core/py/entry.hpp"

namespace vorka::api {
namespace {

// Recursion builds the Python tree bottom up: scalars convert directly, and each container is
// filled with its converted members before it is returned. depth counts the containers around v,
// starting at 0 from json_to_py, so 512 nested ones pass and the next raises.
py::Ref convert(const json::JsonValue& v, std::size_t depth) {
  using json::JsonKind;
  switch (v.kind()) {
    case JsonKind::null: return py::none();
    case JsonKind::boolean: return py::boolean(v.as_bool());
    case JsonKind::integer: return py::integer(v.as_int());
    case JsonKind::unsigned_: return py::unsigned_integer(v.as_unsigned());
    case JsonKind::float_: return py::floating(v.as_float());
    case JsonKind::string: return py::str(v.as_string());
    case JsonKind::array: {
      if (depth >= json_to_py_depth_limit) throw py::Raise(PyExc_RecursionError, "JSON value nested too deeply");
      const auto& items = v.as_array();
      py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      // PyList_SetItem takes over the reference, hence release(). If a nested convert throws, the
      // slots still empty are null, which list deallocation accepts.
      for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), convert(items[i], depth + 1).release());
      return list;
    }
    case JsonKind::object: {
      if (depth >= json_to_py_depth_limit) throw py::Raise(PyExc_RecursionError, "JSON value nested too deeply");
      py::Ref dict = py::Ref::check(PyDict_New());
      for (const auto& [key, value] : v.as_object()) {
        py::Ref k = py::str(key);
        py::Ref item = convert(value, depth + 1);
        // PyDict_SetItem takes its own references, so k and item still drop theirs here.
        if (PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) throw py::PythonError{};
      }
      return dict;
    }
  }
  return py::none();
}

}  // namespace

py::Ref json_to_py(const json::JsonValue& value) { return convert(value, 0); }

}  // namespace vorka::api
