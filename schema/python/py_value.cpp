// schema/python/py_value.cpp: the eight understood Python types, both ways.
#include "schema/python/py_value.hpp"

#include "core/py/entry.hpp"

namespace vorka::schema {

py::Ref dict_lookup(PyObject* dict, const py::Name& key) {
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (!found && PyErr_Occurred()) throw py::PythonError{};
  // Own it at once: converting other entries may run user code that changes the dict.
  return py::Ref::borrow(found);
}

void raise_too_deep(Errc code, std::size_t limit) {
  throw py::Raise(PyExc_RecursionError, error_text(code, limit));
}

namespace {

// Each converter fills out, a Null value in its final place (a list slot, a pair's value), so
// nothing is moved after it is made.
void value_into(PyObject* o, std::size_t depth, SchemaValue& out);

void int_into(PyObject* o, SchemaValue& out) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
  out.v.emplace<std::int64_t>(v);
}

void list_into(PyObject* o, std::size_t depth, SchemaValue& out) {
  if (depth >= max_value_depth) raise_too_deep(Errc::value_too_deep, max_value_depth);
  auto& items = out.v.emplace<SchemaList>();
  items.reserve(static_cast<std::size_t>(PyList_Size(o)));  // the list holds that many already
  // Elements are borrowed: this conversion runs no Python code and makes no Python object
  // (other than an exception on the way out), so nothing can change the list under it.
  for (Py_ssize_t i = 0, n = PyList_Size(o); i < n; ++i) value_into(PyList_GetItem(o, i), depth + 1, items.emplace_back());
}

void object_into(PyObject* o, std::size_t depth, SchemaValue& out) {
  if (depth >= max_value_depth) raise_too_deep(Errc::value_too_deep, max_value_depth);
  auto& pairs = out.v.emplace<SchemaObject>();
  pairs.reserve(static_cast<std::size_t>(PyDict_Size(o)));
  Py_ssize_t pos = 0;
  PyObject *key, *item;  // borrowed, as for lists
  while (PyDict_Next(o, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) py::conversion_error(key, "PyString");
    auto& pair = pairs.emplace_back(std::string(py::utf8(key)), SchemaValue{});
    value_into(item, depth + 1, pair.second);
  }
}

void value_into(PyObject* o, std::size_t depth, SchemaValue& out) {
  // Exact built-in types first, by one pointer comparison each: the limited API turns every
  // subclass check into a function call, and these are nearly all values met.
  PyTypeObject* type = Py_TYPE(o);
  if (type == &PyUnicode_Type) {
    out.v.emplace<std::string>(py::utf8(o));
  } else if (type == &PyLong_Type) {
    int_into(o, out);
  } else if (type == &PyFloat_Type) {
    out.v.emplace<double>(PyFloat_AsDouble(o));
  } else if (type == &PyDict_Type) {
    object_into(o, depth, out);
  } else if (type == &PyList_Type) {
    list_into(o, depth, out);
  } else if (o == Py_None) {  // from here on the rules in their order, subclasses included
    out.v.emplace<std::monostate>();
  } else if (PyBool_Check(o)) {  // bool cannot be subclassed: this is exactly bool
    out.v.emplace<bool>(o == Py_True);
  } else if (PyLong_Check(o)) {
    int_into(o, out);
  } else if (PyFloat_Check(o)) {
    out.v.emplace<double>(PyFloat_AsDouble(o));
  } else if (PyUnicode_Check(o)) {
    out.v.emplace<std::string>(py::utf8(o));
  } else if (PyBytes_Check(o)) {
    out.v.emplace<Bytes>(std::move(py::extract<py::Bytes>(o).data));
  } else if (PyList_Check(o)) {
    list_into(o, depth, out);
  } else if (PyDict_Check(o)) {
    object_into(o, depth, out);
  } else {
    throw schema_error(Errc::unsupported_py_type, py::type_name(o));
  }
}

}  // namespace

SchemaValue value_from_py(PyObject* o, std::size_t depth) {
  SchemaValue out;
  value_into(o, depth, out);
  return out;
}

py::Ref value_to_py(const SchemaValue& value) {
  switch (value.kind()) {
    case ValueKind::null: return py::none();
    case ValueKind::bool_: return py::boolean(value.as_bool());
    case ValueKind::int_: return py::integer(value.as_int());
    case ValueKind::big_int: return py::Ref::check(PyLong_FromString(value.as_big_int().c_str(), nullptr, 10));
    case ValueKind::float_: return py::floating(value.as_float());
    case ValueKind::string: return py::str(value.as_string());
    case ValueKind::bytes: return py::bytes(value.as_bytes());
    case ValueKind::list: {
      const auto& items = value.as_list();
      // Filled in place; should a conversion fail, the list is dropped with its empty slots,
      // which list deallocation allows. Nothing else sees the list before it is complete.
      py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value_to_py(items[i]).release());  // steals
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
