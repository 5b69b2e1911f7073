// api/python/validators.cpp: reading validator_dict, parameter dicts and type dicts.
#include "api/python/validators.hpp"

#include "api/errors.hpp"
#include "api/python/convert.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {
namespace {

const py::Name k_type{"type"}, k_name{"name"}, k_required{"required"}, k_default{"default"},
    k_min_length{"min_length"}, k_max_length{"max_length"}, k_pattern{"pattern"}, k_minimum{"minimum"},
    k_maximum{"maximum"}, k_path_params{"path_params"}, k_query_params{"query_params"},
    k_header_params{"header_params"}, k_body{"body"};

// Integers through the object's index, with the interpreter's own errors (TypeError for a
// non-integer, OverflowError out of range).
std::uint64_t index_u64(PyObject* o) {
  py::Ref index = py::Ref::check(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

std::int64_t index_i64(PyObject* o) {
  py::Ref index = py::Ref::check(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

double as_double(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

}  // namespace

py::Ref dict_get(PyObject* dict, const py::Name& key) {
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (!found && PyErr_Occurred()) throw py::PythonError{};
  return py::Ref::borrow(found);
}

void read_entries(PyObject* dict, std::initializer_list<const py::Name*> names, py::Ref* out) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;  // borrowed; only references are taken in this loop, no other code runs
  std::size_t found = 0;
  while (found < names.size() && PyDict_Next(dict, &pos, &key, &value)) {
    // Identity first: keys written as literals are interned, like the names.
    std::size_t hit = names.size();
    std::size_t i = 0;
    for (const py::Name* name : names) {
      if (key == name->get()) {
        hit = i;
        break;
      }
      ++i;
    }
    if (hit == names.size() && PyUnicode_Check(key)) {
      Py_ssize_t length = PyUnicode_GetLength(key);
      i = 0;
      for (const py::Name* name : names) {
        PyObject* n = name->get();
        if (PyUnicode_GetLength(n) == length && PyUnicode_Compare(key, n) == 0) {
          hit = i;
          break;
        }
        ++i;
      }
    }
    if (hit == names.size()) continue;
    if (!out[hit]) ++found;
    out[hit] = py::Ref::borrow(value);
  }
}

schema::TypeDescriptor parse_type_entries(const TypeDictEntries& e) {
  if (!e.type) throw error(Errc::missing_type_field);
  std::string_view name = py::extract<std::string_view>(e.type.get());
  using schema::TypeKind;
  if (name == "string") {
    schema::TypeDescriptor d(TypeKind::string);
    if (e.min_length) d.string.min_length = index_u64(e.min_length.get());
    if (e.max_length) d.string.max_length = index_u64(e.max_length.get());
    if (e.pattern) d.string.pattern = py::extract<std::string>(e.pattern.get());
    return d;
  }
  if (name == "int" || name == "integer") {
    schema::TypeDescriptor d(TypeKind::integer);
    if (e.minimum) d.integer.minimum = index_i64(e.minimum.get());
    if (e.maximum) d.integer.maximum = index_i64(e.maximum.get());
    return d;
  }
  if (name == "float" || name == "number") {
    schema::TypeDescriptor d(TypeKind::float_);
    if (e.minimum) d.number.minimum = as_double(e.minimum.get());
    if (e.maximum) d.number.maximum = as_double(e.maximum.get());
    return d;
  }
  static constexpr std::pair<std::string_view, TypeKind> plain[] = {
      {"bool", TypeKind::boolean}, {"boolean", TypeKind::boolean}, {"email", TypeKind::email},
      {"url", TypeKind::url},      {"uuid", TypeKind::uuid},       {"datetime", TypeKind::datetime},
      {"any", TypeKind::any},
  };
  for (const auto& [word, kind] : plain)
    if (name == word) return schema::TypeDescriptor(kind);
  throw error(Errc::unknown_type, name);
}

schema::TypeDescriptor parse_type_dict(PyObject* dict) {
  TypeDictEntries e;
  py::Ref found[6];
  read_entries(dict, {&k_type, &k_min_length, &k_max_length, &k_pattern, &k_minimum, &k_maximum}, found);
  e.type = std::move(found[0]);
  e.min_length = std::move(found[1]);
  e.max_length = std::move(found[2]);
  e.pattern = std::move(found[3]);
  e.minimum = std::move(found[4]);
  e.maximum = std::move(found[5]);
  return parse_type_entries(e);
}

bool extract_required_flag(PyObject* obj) {
  try {
    return py::extract<bool>(obj);
  } catch (const Error&) {
    return true;
  } catch (const py::PythonError&) {
    PyErr_Clear();
    return true;
  }
}

ParamSpec parse_param_spec(PyObject* dict, ParamLocation location) {
  ParamSpec spec;
  spec.location = location;
  py::Ref name = dict_get(dict, k_name);
  if (!name) throw error(Errc::missing_name_field);
  spec.name = py::extract<std::string>(name.get());
  py::Ref type = dict_get(dict, k_type);
  if (!type) throw error(Errc::missing_type_field);
  spec.type = PyDict_Check(type.get()) ? parse_type_dict(type.get()) : schema::TypeDescriptor(schema::TypeKind::any);
  if (py::Ref required = dict_get(dict, k_required)) spec.required = extract_required_flag(required.get());
  if (py::Ref fallback = dict_get(dict, k_default)) spec.default_ = py_to_api_value(fallback.get());
  return spec;
}

RouteValidator parse_route_validator(PyObject* validator_dict) {
  RouteValidator out;
  const std::pair<const py::Name*, ParamLocation> lists[] = {
      {&k_path_params, ParamLocation::path}, {&k_query_params, ParamLocation::query}, {&k_header_params, ParamLocation::header}};
  for (const auto& [key, location] : lists) {
    py::Ref list = dict_get(validator_dict, *key);
    if (!list || !PyList_Check(list.get())) continue;
    auto& target = location == ParamLocation::path    ? out.path_params
                   : location == ParamLocation::query ? out.query_params
                                                      : out.header_params;
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(list.get(), i));
      if (!item) throw py::PythonError{};
      if (!PyDict_Check(item.get())) py::conversion_error(item.get(), "PyDict");
      target.push_back(parse_param_spec(item.get(), location));
    }
  }
  if (py::Ref body = dict_get(validator_dict, k_body); body && PyDict_Check(body.get()))
    out.body = parse_type_dict(body.get());
  return out;
}

}  // namespace vorka::api
