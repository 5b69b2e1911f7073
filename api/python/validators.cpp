// api/python/validators.cpp: reading validator_dict, parameter dicts and type dicts.
#include "api/python/validators.hpp"

#include "api/errors.hpp"
#include "api/python/convert.hpp"
#include "api/python/types.hpp"
#include "core/py/convert.hpp"
#include "schema/constraints.hpp"
#include "schema/python/descriptor_keys.hpp"
#include "schema/python/pattern_compiles.hpp"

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

std::uint32_t scan_entries(PyObject* dict, PyObject* const* interned, std::size_t count, PyObject** values,
                           PyObject** unknown) {
  std::uint32_t found = 0;
  const std::uint32_t all = count == 32 ? ~0u : (1u << count) - 1;
  Py_ssize_t pos = 0;
  PyObject *key, *value;  // borrowed; no other code runs in this loop
  // Every key is looked at where unknown keys are asked for; else the scan stops once all are found.
  while ((unknown || found != all) && PyDict_Next(dict, &pos, &key, &value)) {
    // Identity first: keys written as literals are interned, like the names.
    std::size_t hit = 0;
    while (hit < count && key != interned[hit]) ++hit;
    if (hit == count && PyUnicode_Check(key)) {
      Py_ssize_t length = PyUnicode_GetLength(key);
      for (hit = 0; hit < count; ++hit)
        if (PyUnicode_GetLength(interned[hit]) == length && PyUnicode_Compare(key, interned[hit]) == 0) break;
    }
    if (hit == count) {
      if (unknown && !*unknown && !schema::is_annotation(key)) *unknown = key;
      continue;
    }
    found |= 1u << hit;
    values[hit] = value;
  }
  return found;
}

void parse_type_entries_into(const TypeDictEntries& e, schema::TypeDescriptor& d) {
  if (!e.type) throw error(Errc::missing_type_field);
  parse_named_type_into(py::extract<std::string_view>(e.type), e, d);
}

namespace {

// The first constraint entry the type does not read, by name (nullptr when none).
PyObject* misplaced_constraint(const TypeDictEntries& e, bool string_keys, bool number_keys) {
  const std::pair<PyObject*, const py::Name*> constraints[] = {
      {e.min_length, &k_min_length}, {e.max_length, &k_max_length}, {e.pattern, &k_pattern},
      {e.minimum, &k_minimum},       {e.maximum, &k_maximum}};
  for (std::size_t i = 0; i < std::size(constraints); ++i) {
    const bool read = i < 3 ? string_keys : number_keys;
    if (constraints[i].first && !read) return constraints[i].second->get();
  }
  return nullptr;
}

}  // namespace

void parse_named_type_into(std::string_view name, const TypeDictEntries& e, schema::TypeDescriptor& d) {
  using schema::TypeKind;
  // Keys are checked once the type is known, before any value is converted (which may run
  // user code): a key the type does not read would check nothing.
  const bool is_string = name == "string", is_int = name == "int" || name == "integer",
             is_float = name == "float" || name == "number";
  auto refuse_keys = [&] {
    PyObject* key = e.unknown ? e.unknown : misplaced_constraint(e, is_string, is_int || is_float);
    if (key) schema::refuse_key(key, vorka::fill("'{}' type descriptor", name));
  };
  if (is_string) {
    refuse_keys();
    d.kind = TypeKind::string;
    if (!e.min_length && !e.max_length && !e.pattern) return;
    auto& c = d.edit_details().string;
    if (e.min_length) c.min_length = index_u64(e.min_length);
    if (e.max_length) c.max_length = index_u64(e.max_length);
    if (e.pattern) c.pattern = py::extract<std::string>(e.pattern);
    return;
  }
  if (is_int) {
    refuse_keys();
    d.kind = TypeKind::integer;
    if (!e.minimum && !e.maximum) return;
    auto& c = d.edit_details().integer;
    if (e.minimum) c.minimum = index_i64(e.minimum);
    if (e.maximum) c.maximum = index_i64(e.maximum);
    return;
  }
  if (is_float) {
    refuse_keys();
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
      refuse_keys();
      d.kind = kind;
      return;
    }
  }
  throw error(Errc::unknown_type, name);
}

namespace {

// A type dict's names; "default" is a JSON Schema annotation here, read by nothing.
const py::Name* const type_dict_names[] = {&k_type, &k_min_length, &k_max_length, &k_pattern, &k_minimum, &k_maximum, &k_default};

PyObject* const* type_dict_objects() {
  static PyObject* const* const objects = intern_names(type_dict_names);
  return objects;
}

}  // namespace

schema::TypeDescriptor parse_type_dict(PyObject* dict) {
  EntryScan<std::size(type_dict_names)> e(dict, type_dict_objects(), true);
  schema::TypeDescriptor d;
  parse_type_entries_into({e[0], e[1], e[2], e[3], e[4], e[5], e.unknown()}, d);
  return d;
}

void refuse_bad_patterns(const schema::TypeDescriptor& d) {
  if (d.has_details()) {
    const schema::TypeDetails& details = d.details();
    if (const auto& pattern = details.string.pattern)
      if (auto refusal = schema::pattern_refusal(*pattern)) throw Error(ErrorKind::value, std::move(*refusal));
    for (const auto& position : details.tuple_items) refuse_bad_patterns(position);
    for (const auto& variant : details.variants) refuse_bad_patterns(variant);
    if (details.additional) refuse_bad_patterns(*details.additional);
  }
  if (d.items) refuse_bad_patterns(*d.items);
  if (d.inner) refuse_bad_patterns(*d.inner);
  for (const auto& field : d.fields) refuse_bad_patterns(field.type);
}

// A "type" or "body" entry: a type dict (for "body", any description validate_value reads), or
// a type name standing for {"type": name}. Any other value is refused here rather than left to
// accept everything.
schema::TypeDescriptor type_entry(PyObject* value, bool body = false) {
  if (PyDict_Check(value)) return body ? read_api_description(value) : parse_type_dict(value);
  if (!PyUnicode_Check(value)) py::conversion_error(value, "PyDict");
  const TypeDictEntries entries{value, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // no constraints
  schema::TypeDescriptor d;
  parse_named_type_into(py::extract<std::string_view>(value), entries, d);
  return d;
}

bool extract_required_flag(PyObject* obj) {
  try {
    return py::extract<bool>(obj);
  } catch (const Error&) {
  } catch (const py::PythonError&) {
    PyErr_Clear();
  }
  // "required": "no" or 0 once counted as true without a word.
  schema::refuse_shape("required", "a bool", obj);
}

namespace {

const py::Name* const param_names[] = {&k_name, &k_type, &k_required, &k_default};
const py::Name* const validator_names[] = {&k_path_params, &k_query_params, &k_header_params, &k_body};

}  // namespace

ParamSpec parse_param_spec(PyObject* dict, ParamLocation location) {
  static PyObject* const* const names = intern_names(param_names);
  EntryScan<std::size(param_names)> e(dict, names, true);
  ParamSpec spec;
  spec.location = location;
  if (!e[0]) throw error(Errc::missing_name_field);
  spec.name = py::extract<std::string>(e[0]);
  if (PyObject* unknown = e.unknown()) schema::refuse_key(unknown, vorka::fill("parameter '{}'", spec.name));
  if (!e[1]) throw error(Errc::missing_type_field);
  spec.type = type_entry(e[1]);
  if (e[2]) spec.required = extract_required_flag(e[2]);
  if (e[3]) spec.default_ = py_to_api_value(e[3]);
  return spec;
}

RouteValidator parse_route_validator(PyObject* validator_dict) {
  static PyObject* const* const names = intern_names(validator_names);
  EntryScan<std::size(validator_names)> e(validator_dict, names, true);
  if (PyObject* unknown = e.unknown()) schema::refuse_key(unknown, "validator_dict");
  RouteValidator out;
  const ParamLocation locations[] = {ParamLocation::path, ParamLocation::query, ParamLocation::header};
  for (std::size_t k = 0; k < 3; ++k) {
    PyObject* list = e[k];
    if (!list) continue;
    if (!PyList_Check(list)) py::conversion_error(list, "PyList");
    auto& target = k == 0 ? out.path_params : k == 1 ? out.query_params : out.header_params;
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(list, i));
      if (!item) throw py::PythonError{};
      if (!PyDict_Check(item.get())) py::conversion_error(item.get(), "PyDict");
      target.push_back(parse_param_spec(item.get(), locations[k]));
    }
  }
  if (PyObject* body = e[3]) out.body = type_entry(body, true);
  // Compiled without the interpreter lock, after the whole dict is read (a big pattern may take
  // a second): reading it again would run its values' code again (a default's conversion).
  schema::with_patterns_compiled([&] {
    for (const auto* params : {&out.path_params, &out.query_params, &out.header_params})
      for (const auto& spec : *params) refuse_bad_patterns(spec.type);
    if (out.body) refuse_bad_patterns(*out.body);
  });
  return out;
}

}  // namespace vorka::api
