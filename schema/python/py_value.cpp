// schema/python/py_value.cpp: the eight understood Python types, both ways.
#include "schema/python/py_value.hpp"

#include "schema/errors.hpp"

namespace vorka::schema {

py::Ref dict_lookup(PyObject* dict, const py::Name& key) {
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (!found && PyErr_Occurred()) throw py::PythonError{};
  // Own it at once: converting other entries may run user code that changes the dict.
  return py::Ref::borrow(found);
}

SchemaValue value_from_py(PyObject* o, std::size_t depth) {
  if (o == Py_None) return SchemaValue::null();
  if (PyBool_Check(o)) return SchemaValue::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    return SchemaValue::integer(v);
  }
  if (PyFloat_Check(o)) return SchemaValue::float_(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return SchemaValue::string(std::string(py::utf8(o)));
  if (PyBytes_Check(o)) return SchemaValue::bytes(std::move(py::extract<py::Bytes>(o).data));
  bool is_list = PyList_Check(o), is_dict = !is_list && PyDict_Check(o);
  if (!is_list && !is_dict) throw schema_error(Errc::unsupported_py_type, py::type_name(o));
  if (depth >= max_value_depth) throw schema_error(Errc::value_too_deep, max_value_depth);
  if (is_list) {
    SchemaList items;
    // Re-read the size each step and own each element: nothing here runs user code, but a
    // list is only borrowed.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(o, i));
      if (!item) throw py::PythonError{};
      items.push_back(value_from_py(item.get(), depth + 1));
    }
    return SchemaValue::list(std::move(items));
  }
  SchemaObject pairs;
  Py_ssize_t pos = 0;
  PyObject *key, *item;
  while (PyDict_Next(o, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) py::conversion_error(key, "PyString");
    std::string name(py::utf8(key));
    pairs.emplace_back(std::move(name), value_from_py(item, depth + 1));
  }
  return SchemaValue::object(std::move(pairs));
}

py::Ref value_to_py(const SchemaValue& value) {
  switch (value.kind()) {
    case ValueKind::null: return py::none();
    case ValueKind::bool_: return py::boolean(value.as_bool());
    case ValueKind::int_: return py::integer(value.as_int());
    case ValueKind::float_: return py::floating(value.as_float());
    case ValueKind::string: return py::str(value.as_string());
    case ValueKind::bytes: return py::bytes(value.as_bytes());
    case ValueKind::list: {
      const auto& items = value.as_list();
      std::vector<py::Ref> converted;
      converted.reserve(items.size());
      for (const auto& item : items) converted.push_back(value_to_py(item));
      py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(converted.size())));
      for (std::size_t i = 0; i < converted.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), converted[i].release());  // steals
      return list;
    }
    case ValueKind::object: {
      py::Ref dict = py::Ref::check(PyDict_New());
      for (const auto& [key, item] : value.as_object()) {
        py::Ref k = py::str(key);
        py::Ref v = value_to_py(item);
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw py::PythonError{};
      }
      return dict;
    }
  }
  return py::none();
}

}  // namespace vorka::schema
