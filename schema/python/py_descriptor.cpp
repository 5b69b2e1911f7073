// schema/python/py_descriptor.cpp: reading descriptor dicts, kind by kind.
#include "schema/python/py_descriptor.hpp"

#include "core/py/convert.hpp"
#include "schema/errors.hpp"
#include "schema/python/py_value.hpp"

namespace vorka::schema {

namespace {

const py::Name k_type{"type"}, k_constraints{"constraints"}, k_items{"items"}, k_inner{"inner"},
    k_variants{"variants"}, k_nullable{"nullable"}, k_values{"values"}, k_fields{"fields"},
    k_additional{"additional"}, k_name{"name"}, k_required{"required"}, k_default{"default"},
    k_min_length{"min_length"}, k_max_length{"max_length"}, k_pattern{"pattern"}, k_format{"format"},
    k_minimum{"minimum"}, k_maximum{"maximum"}, k_exclusive_minimum{"exclusive_minimum"},
    k_exclusive_maximum{"exclusive_maximum"}, k_multiple_of{"multiple_of"}, k_min_items{"min_items"},
    k_max_items{"max_items"}, k_unique_items{"unique_items"};

// Python's own conversions, so their TypeError and OverflowError texts reach the caller.
std::uint64_t to_u64(PyObject* o) {
  py::Ref index = py::Ref::check(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

std::int64_t to_i64(PyObject* o) {
  py::Ref index = py::Ref::check(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

double to_f64(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

template <class T, class Convert>
std::optional<T> read(PyObject* dict, const py::Name& key, Convert convert) {
  py::Ref v = dict_lookup(dict, key);
  if (!v) return std::nullopt;
  return convert(v.get());
}

// The "constraints" sub-dict, or empty when absent (present but not a dict is a TypeError).
py::Ref constraints_of(PyObject* descriptor) {
  py::Ref c = dict_lookup(descriptor, k_constraints);
  if (c && !PyDict_Check(c.get())) py::conversion_error(c.get(), "PyDict");
  return c;
}

py::Ref required_dict(PyObject* dict, const py::Name& key, Errc missing) {
  py::Ref v = dict_lookup(dict, key);
  if (!v) throw schema_error(missing);
  if (!PyDict_Check(v.get())) py::conversion_error(v.get(), "PyDict");
  return v;
}

py::Ref required_list(PyObject* dict, const py::Name& key, Errc missing) {
  py::Ref v = dict_lookup(dict, key);
  if (!v) throw schema_error(missing);
  if (!PyList_Check(v.get())) py::conversion_error(v.get(), "PyList");
  return v;
}

// Calls f on each element of a list in order; the size is read again each step because
// converting an element can run user code (__index__, __float__) that changes the list.
template <class F>
void each_item(PyObject* list, F f) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    py::Ref item = py::Ref::borrow(PyList_GetItem(list, i));
    if (!item) throw py::PythonError{};
    f(item.get());
  }
}

std::unique_ptr<TypeDescriptor> boxed(TypeDescriptor d) { return std::make_unique<TypeDescriptor>(std::move(d)); }

std::vector<TypeDescriptor> descriptor_list(PyObject* list, std::size_t depth) {
  std::vector<TypeDescriptor> out;
  each_item(list, [&](PyObject* item) {
    if (!PyDict_Check(item)) py::conversion_error(item, "PyDict");
    out.push_back(parse_type_descriptor(item, depth + 1));
  });
  return out;
}

void read_string_constraints(PyObject* descriptor, StringConstraints& s) {
  py::Ref c = constraints_of(descriptor);
  if (!c) return;
  s.min_length = read<std::uint64_t>(c.get(), k_min_length, to_u64);
  s.max_length = read<std::uint64_t>(c.get(), k_max_length, to_u64);
  s.pattern = read<std::string>(c.get(), k_pattern, [](PyObject* o) { return py::extract<std::string>(o); });
  if (py::Ref f = dict_lookup(c.get(), k_format)) {
    auto name = py::extract<std::string_view>(f.get());
    s.format = string_format_from_name(name);
    if (!s.format) throw schema_error(Errc::unknown_format, name);
  }
}

void read_int_constraints(PyObject* descriptor, IntConstraints& n) {
  py::Ref c = constraints_of(descriptor);
  if (!c) return;
  n.minimum = read<std::int64_t>(c.get(), k_minimum, to_i64);
  n.maximum = read<std::int64_t>(c.get(), k_maximum, to_i64);
  n.exclusive_minimum = read<std::int64_t>(c.get(), k_exclusive_minimum, to_i64);
  n.exclusive_maximum = read<std::int64_t>(c.get(), k_exclusive_maximum, to_i64);
  n.multiple_of = read<std::int64_t>(c.get(), k_multiple_of, to_i64);
}

}  // namespace

FloatConstraints read_float_constraints(PyObject* descriptor) {
  FloatConstraints n;
  py::Ref c = constraints_of(descriptor);
  if (!c) return n;
  n.minimum = read<double>(c.get(), k_minimum, to_f64);
  n.maximum = read<double>(c.get(), k_maximum, to_f64);
  n.exclusive_minimum = read<double>(c.get(), k_exclusive_minimum, to_f64);
  n.exclusive_maximum = read<double>(c.get(), k_exclusive_maximum, to_f64);
  n.multiple_of = read<double>(c.get(), k_multiple_of, to_f64);
  return n;
}

ArrayConstraints read_array_constraints(PyObject* descriptor) {
  ArrayConstraints a;
  py::Ref c = constraints_of(descriptor);
  if (!c) return a;
  a.min_items = read<std::uint64_t>(c.get(), k_min_items, to_u64);
  a.max_items = read<std::uint64_t>(c.get(), k_max_items, to_u64);
  a.unique_items = read<bool>(c.get(), k_unique_items, [](PyObject* o) {
                     if (!PyBool_Check(o)) py::conversion_error(o, "PyBool");
                     return o == Py_True;
                   }).value_or(false);
  return a;
}

TypeDescriptor parse_type_descriptor(PyObject* dict, std::size_t depth) {
  if (depth >= max_descriptor_depth) throw schema_error(Errc::descriptor_too_deep, max_descriptor_depth);
  py::Ref type = dict_lookup(dict, k_type);
  if (!type) throw schema_error(Errc::missing_type_key);
  auto type_name = py::extract<std::string_view>(type.get());
  auto kind = kind_from_type_name(type_name);
  if (!kind) throw schema_error(Errc::unknown_type, type_name);

  TypeDescriptor d(*kind);
  switch (*kind) {
    case TypeKind::string: read_string_constraints(dict, d.string); break;
    case TypeKind::integer: read_int_constraints(dict, d.integer); break;
    case TypeKind::float_:
    case TypeKind::decimal: d.number = read_float_constraints(dict); break;
    case TypeKind::array:
      d.items = boxed(parse_type_descriptor(required_dict(dict, k_items, Errc::missing_list_items).get(), depth + 1));
      d.array = read_array_constraints(dict);
      break;
    case TypeKind::tuple:
      d.tuple_items = descriptor_list(required_list(dict, k_items, Errc::missing_tuple_items).get(), depth);
      break;
    case TypeKind::set:
      d.items = boxed(parse_type_descriptor(required_dict(dict, k_items, Errc::missing_set_items).get(), depth + 1));
      break;
    case TypeKind::object: {
      if (py::Ref fields = dict_lookup(dict, k_fields)) {
        if (!PyList_Check(fields.get())) py::conversion_error(fields.get(), "PyList");
        each_item(fields.get(), [&](PyObject* item) {
          if (!PyDict_Check(item)) py::conversion_error(item, "PyDict");
          d.fields.push_back(parse_field_descriptor(item, depth + 1));
        });
      }
      if (py::Ref additional = dict_lookup(dict, k_additional)) {
        if (!PyDict_Check(additional.get())) py::conversion_error(additional.get(), "PyDict");
        d.additional = boxed(parse_type_descriptor(additional.get(), depth + 1));
      }
      break;
    }
    case TypeKind::optional:
      d.inner = boxed(parse_type_descriptor(required_dict(dict, k_inner, Errc::missing_optional_inner).get(), depth + 1));
      break;
    case TypeKind::union_: {
      d.variants = descriptor_list(required_list(dict, k_variants, Errc::missing_union_variants).get(), depth);
      py::Ref nullable = dict_lookup(dict, k_nullable);
      d.nullable = nullable.get() == Py_True;
      break;
    }
    case TypeKind::enum_:
    case TypeKind::literal: {
      auto missing = *kind == TypeKind::enum_ ? Errc::missing_enum_values : Errc::missing_literal_values;
      py::Ref values = required_list(dict, k_values, missing);
      each_item(values.get(), [&](PyObject* item) { d.values.push_back(value_from_py(item)); });
      break;
    }
    default: break;
  }
  return d;
}

FieldDescriptor parse_field_descriptor(PyObject* dict, std::size_t depth) {
  FieldDescriptor f;
  py::Ref name = dict_lookup(dict, k_name);
  if (!name) throw schema_error(Errc::missing_field_name);
  f.name = py::extract<std::string>(name.get());
  py::Ref type = dict_lookup(dict, k_type);
  if (!type) throw schema_error(Errc::missing_field_type);
  if (!PyDict_Check(type.get())) py::conversion_error(type.get(), "PyDict");
  f.type = parse_type_descriptor(type.get(), depth);
  py::Ref required = dict_lookup(dict, k_required);
  f.required = required.get() != Py_False;  // only an explicit False makes a field optional
  if (py::Ref def = dict_lookup(dict, k_default)) f.default_ = value_from_py(def.get());
  return f;
}

}  // namespace vorka::schema
