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

std::uint32_t scan_entries(PyObject* dict, PyObject* const* interned, std::size_t count, PyObject** values) {
  std::uint32_t found = 0;
  const std::uint32_t all = count == 32 ? ~0u : (1u << count) - 1;
  Py_ssize_t pos = 0;
  PyObject *key, *value;  // borrowed; no other code runs in this loop
  while (found != all && PyDict_Next(dict, &pos, &key, &value)) {
    // Identity first: keys written as literals are interned, like the names.
    std::size_t hit = 0;
    while (hit < count && key != interned[hit]) ++hit;
    if (hit == count && PyUnicode_Check(key)) {
      Py_ssize_t length = PyUnicode_GetLength(key);
      for (hit = 0; hit < count; ++hit)
        if (PyUnicode_GetLength(interned[hit]) == length && PyUnicode_Compare(key, interned[hit]) == 0) break;
    }
    if (hit == count) continue;
    found |= 1u << hit;
    values[hit] = value;
  }
  return found;
}

void read_entries(PyObject* dict, std::initializer_list<const py::Name*> names, py::Ref* out) {
  // The interned names first: Name::get() makes the object on its first use.
  constexpr std::size_t max_names = 32;
  if (names.size() > max_names) throw Error(ErrorKind::internal, "read_entries: too many names");
  PyObject* interned[max_names];
  std::size_t n = 0;
  for (const py::Name* name : names) interned[n++] = name->get();
  PyObject* values[max_names];
  for (std::uint32_t bits = scan_entries(dict, interned, n, values); bits; bits &= bits - 1) {
    std::size_t i = static_cast<std::size_t>(std::countr_zero(bits));
    out[i] = py::Ref::borrow(values[i]);
  }
}

void parse_type_entries_into(const TypeDictEntries& e, schema::TypeDescriptor& d) {
  if (!e.type) throw error(Errc::missing_type_field);
  parse_named_type_into(py::extract<std::string_view>(e.type), e, d);
}

void parse_named_type_into(std::string_view name, const TypeDictEntries& e, schema::TypeDescriptor& d) {
  using schema::TypeKind;
  if (name == "string") {
    d.kind = TypeKind::string;
    if (!e.min_length && !e.max_length && !e.pattern) return;
    auto& c = d.edit_details().string;
    if (e.min_length) c.min_length = index_u64(e.min_length);
    if (e.max_length) c.max_length = index_u64(e.max_length);
    if (e.pattern) c.pattern = py::extract<std::string>(e.pattern);
    return;
  }
  if (name == "int" || name == "integer") {
    d.kind = TypeKind::integer;
    if (!e.minimum && !e.maximum) return;
    auto& c = d.edit_details().integer;
    if (e.minimum) c.minimum = index_i64(e.minimum);
    if (e.maximum) c.maximum = index_i64(e.maximum);
    return;
  }
  if (name == "float" || name == "number") {
    d.kind = TypeKind::float_;
    if (!e.minimum && !e.maximum) return;
    auto& c = d.edit_details().number;
    if (e.minimum) c.minimum = as_double(e.minimum);
    if (e.maximum) c.maximum = as_double(e.maximum);
    return;
  }
  static constexpr std::pair<std::string_view, TypeKind> plain[] = {
      {"bool", TypeKind::boolean}, {"boolean", TypeKind::boolean}, {"email", TypeKind::email},
      {"url", TypeKind::url},      {"uuid", TypeKind::uuid},       {"datetime", TypeKind::datetime},
      {"any", TypeKind::any},
  };
  for (const auto& [word, kind] : plain) {
    if (name == word) {
      d.kind = kind;
      return;
    }
  }
  throw error(Errc::unknown_type, name);
}

schema::TypeDescriptor parse_type_dict(PyObject* dict) {
  py::Ref found[6];
  read_entries(dict, {&k_type, &k_min_length, &k_max_length, &k_pattern, &k_minimum, &k_maximum}, found);
  schema::TypeDescriptor d;
  parse_type_entries_into({found[0].get(), found[1].get(), found[2].get(), found[3].get(), found[4].get(),
                           found[5].get()},
                          d);
  return d;
}

// A "type" or "body" entry: a type dict, or a type name standing for {"type": name}. Any
// other value is refused here rather than left to accept everything.
schema::TypeDescriptor type_entry(PyObject* value) {
  if (PyDict_Check(value)) return parse_type_dict(value);
  if (!PyUnicode_Check(value)) py::conversion_error(value, "PyDict");
  const TypeDictEntries entries{value, nullptr, nullptr, nullptr, nullptr, nullptr};  // no constraints
  schema::TypeDescriptor d;
  parse_named_type_into(py::extract<std::string_view>(value), entries, d);
  return d;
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
  spec.type = type_entry(type.get());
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
    if (!list) continue;
    if (!PyList_Check(list.get())) py::conversion_error(list.get(), "PyList");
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
  if (py::Ref body = dict_get(validator_dict, k_body)) out.body = type_entry(body.get());
  return out;
}

}  // namespace vorka::api
