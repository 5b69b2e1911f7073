// api/python/types.cpp: reading "anyOf", "properties", arrays and plain type dicts.
#include "api/python/types.hpp"

#include <memory>
#include <string>
#include <vector>

#include "api/errors.hpp"
#include "api/python/validators.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"

namespace vorka::api {
namespace {

const py::Name k_any_of{"anyOf"}, k_type{"type"}, k_properties{"properties"}, k_required{"required"},
    k_items{"items"}, k_min_items{"minItems"}, k_max_items{"maxItems"}, k_min_length{"min_length"},
    k_max_length{"max_length"}, k_pattern{"pattern"}, k_minimum{"minimum"}, k_maximum{"maximum"};

// Whether a str is exactly word (ASCII): the length first, so most mismatches cost no compare.
bool is_word(PyObject* s, std::string_view word) {
  return s && PyUnicode_Check(s) && PyUnicode_GetLength(s) == static_cast<Py_ssize_t>(word.size()) &&
         PyUnicode_CompareWithASCIIString(s, word.data()) == 0;
}

// Everything a description may hold, read in one pass.
struct Entries {
  py::Ref any_of, properties, type, items, min_items, max_items, required;
  TypeDictEntries type_dict;

  explicit Entries(PyObject* description) {
    py::Ref v[12];
    read_entries(description,
                 {&k_any_of, &k_properties, &k_type, &k_items, &k_min_items, &k_max_items, &k_required,
                  &k_min_length, &k_max_length, &k_pattern, &k_minimum, &k_maximum},
                 v);
    any_of = std::move(v[0]);
    properties = std::move(v[1]);
    type = v[2];
    items = std::move(v[3]);
    min_items = std::move(v[4]);
    max_items = std::move(v[5]);
    required = std::move(v[6]);
    type_dict = {std::move(v[2]), std::move(v[7]), std::move(v[8]), std::move(v[9]), std::move(v[10]),
                 std::move(v[11])};
  }
};

using schema::TypeDescriptor;
using schema::TypeKind;

// "required" as its str objects; anything but a sequence of str counts as none.
std::vector<py::Ref> required_names(const py::Ref& required) {
  std::vector<py::Ref> names;
  if (!required || PyUnicode_Check(required.get()) || !PySequence_Check(required.get())) return names;
  Py_ssize_t n = PySequence_Size(required.get());
  if (n < 0) {
    PyErr_Clear();
    return {};
  }
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::steal(PySequence_GetItem(required.get(), i));
    Py_ssize_t size = 0;
    // The UTF-8 form is checked here once (a str with surrogates has none) and cached by Python.
    if (!item || !PyUnicode_Check(item.get()) || !PyUnicode_AsUTF8AndSize(item.get(), &size)) {
      PyErr_Clear();
      return {};
    }
    names.push_back(std::move(item));
  }
  return names;
}

// Whether the property key is one of the required names: by identity first (names written as
// literals are the same interned objects), then by text.
bool is_required(PyObject* key, const std::vector<py::Ref>& required) {
  for (const auto& r : required)
    if (r.get() == key) return true;
  for (const auto& r : required)
    if (PyUnicode_Compare(r.get(), key) == 0) return true;
  return false;
}

// An unsigned 64-bit count, or nothing (no error) for anything else.
std::optional<std::uint64_t> optional_count(const py::Ref& v) {
  if (!v) return std::nullopt;
  py::Ref index = py::Ref::steal(PyNumber_Index(v.get()));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

TypeDescriptor convert(PyObject* description, std::size_t depth);

TypeDescriptor object_kind(const py::Ref& required_entry, PyObject* properties, std::size_t depth) {
  std::vector<py::Ref> required = required_names(required_entry);
  TypeDescriptor d(TypeKind::object);
  d.fields.reserve(static_cast<std::size_t>(PyDict_Size(properties)));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(properties, &pos, &k, &v)) {
    py::Ref key = py::Ref::borrow(k), value = py::Ref::borrow(v);  // held while user code may run
    std::string name = py::extract<std::string>(key.get());
    if (!PyDict_Check(value.get())) py::conversion_error(value.get(), "PyDict");
    schema::FieldDescriptor& field = d.fields.emplace_back();
    field.type = convert(value.get(), depth + 1);
    field.required = is_required(key.get(), required);
    field.name = std::move(name);
  }
  return d;
}

TypeDescriptor convert(PyObject* description, std::size_t depth) {
  if (depth >= schema::max_descriptor_depth)
    throw py::Raise(PyExc_RecursionError, text(Errc::descriptor_too_deep, schema::max_descriptor_depth));

  Entries e(description);
  if (e.any_of && PyList_Check(e.any_of.get())) {
    std::vector<TypeDescriptor> variants;
    bool nullable = false;
    for (Py_ssize_t i = 0; i < PyList_Size(e.any_of.get()); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(e.any_of.get(), i));
      if (!item) throw py::PythonError{};
      if (!PyDict_Check(item.get())) continue;
      py::Ref type = dict_get(item.get(), k_type);
      if (is_word(type.get(), "null")) {
        nullable = true;
        continue;
      }
      variants.push_back(convert(item.get(), depth + 1));
    }
    if (variants.size() == 1 && nullable) {
      TypeDescriptor d(TypeKind::optional);
      d.inner = std::make_unique<TypeDescriptor>(std::move(variants.front()));
      return d;
    }
    if (!variants.empty()) {
      TypeDescriptor d(TypeKind::union_);
      d.variants = std::move(variants);
      d.nullable = nullable;
      return d;
    }
  }
  if (e.properties && PyDict_Check(e.properties.get())) return object_kind(e.required, e.properties.get(), depth);
  if (is_word(e.type.get(), "array")) {
    TypeDescriptor d(TypeKind::array);
    d.items = std::make_unique<TypeDescriptor>(e.items && PyDict_Check(e.items.get()) ? convert(e.items.get(), depth + 1)
                                                                                     : TypeDescriptor(TypeKind::any));
    d.array.min_items = optional_count(e.min_items);
    d.array.max_items = optional_count(e.max_items);
    return d;
  }
  return parse_type_entries(e.type_dict);
}

}  // namespace

TypeDescriptor json_schema_to_type_descriptor(PyObject* description) { return convert(description, 0); }

TypeDescriptor object_from_properties(PyObject* description, PyObject* properties) {
  return object_kind(dict_get(description, k_required), properties, 0);
}

}  // namespace vorka::api
