// api/python/types.cpp: reading "anyOf", "properties", arrays and plain type dicts.
#include "api/python/types.hpp"

#include <memory>
#include <optional>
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

// The UTF-8 text of a str, or nothing (no error) for anything else and for a str that has none
// (surrogates).
std::optional<std::string_view> text_of(PyObject* s) {
  if (!s || !is_str(s)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}

// Whether a str is exactly word (ASCII).
bool is_word(PyObject* s, std::string_view word) {
  auto t = text_of(s);
  return t && *t == word;
}

// Everything a description may hold, read in one pass; each value held while user code may run.
enum Entry : std::size_t {
  e_any_of, e_properties, e_type, e_items, e_min_items, e_max_items, e_required,
  e_min_length, e_max_length, e_pattern, e_minimum, e_maximum, entry_count,
};

const py::Name* const entry_names[entry_count] = {
    &k_any_of, &k_properties, &k_type, &k_items, &k_min_items, &k_max_items, &k_required,
    &k_min_length, &k_max_length, &k_pattern, &k_minimum, &k_maximum};

PyObject* const* entry_objects() {
  static PyObject* const* const objects = intern_names(entry_names);
  return objects;
}

struct Entries : EntryScan<entry_count> {
  explicit Entries(PyObject* description) : EntryScan(description, entry_objects()) {}
  TypeDictEntries type_dict() const {
    const Entries& e = *this;
    return {e[e_type], e[e_min_length], e[e_max_length], e[e_pattern], e[e_minimum], e[e_maximum]};
  }
};

using schema::TypeDescriptor;
using schema::TypeKind;

// "required" as its str objects; anything but a sequence of str counts as none.
std::vector<py::Ref> required_names(PyObject* required) {
  std::vector<py::Ref> names;
  if (!required || is_str(required) || !PySequence_Check(required)) return names;
  Py_ssize_t n = PySequence_Size(required);
  if (n < 0) {
    PyErr_Clear();
    return {};
  }
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::steal(PySequence_GetItem(required, i));
    Py_ssize_t size = 0;
    // The UTF-8 form is checked here once (a str with surrogates has none) and cached by Python.
    if (!item || !is_str(item.get()) || !PyUnicode_AsUTF8AndSize(item.get(), &size)) {
      PyErr_Clear();
      return {};
    }
    names.push_back(std::move(item));
  }
  return names;
}

// Whether the property key is one of the required names: by identity first (names written as
// literals are the same interned objects), starting where the last match was, as "required"
// usually follows the order of "properties"; then by text.
bool is_required(PyObject* key, const std::vector<py::Ref>& required, std::size_t& hint) {
  const std::size_t n = required.size();
  for (std::size_t k = 0, i = hint; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
    if (required[i].get() == key) {
      hint = i + 1 == n ? 0 : i + 1;
      return true;
    }
  }
  for (const auto& r : required)
    if (PyUnicode_Compare(r.get(), key) == 0) return true;
  return false;
}

// An unsigned 64-bit count, or nothing (no error) for anything else.
std::optional<std::uint64_t> optional_count(PyObject* v) {
  if (!v) return std::nullopt;
  py::Ref index = py::Ref::steal(PyNumber_Index(v));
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

// Descriptors are built in their final place: d is freshly constructed.
void convert_into(PyObject* description, std::size_t depth, TypeDescriptor& d);

void object_kind(PyObject* required_entry, PyObject* properties, std::size_t depth, TypeDescriptor& d) {
  std::vector<py::Ref> required = required_names(required_entry);
  std::size_t hint = 0;
  d.kind = TypeKind::object;
  d.fields.reserve(static_cast<std::size_t>(PyDict_Size(properties)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(properties, &pos, &key, &value)) {
    // Borrowed: everything the key gives is read, and the value's entries are taken (each
    // with a reference) by convert_into, before any user code can run.
    if (!is_str(key)) py::conversion_error(key, "PyString");
    std::string_view name = py::utf8(key);
    if (!is_dict(value)) py::conversion_error(value, "PyDict");
    // Only this loop adds to d.fields, so the reference stays valid while the field is built.
    schema::FieldDescriptor& field = d.fields.emplace_back(name);
    field.name_token = key;
    field.required = is_required(key, required, hint);
    convert_into(value, depth + 1, field.type);
  }
}

void convert_into(PyObject* description, std::size_t depth, TypeDescriptor& d) {
  if (depth >= schema::max_descriptor_depth)
    throw py::Raise(PyExc_RecursionError, text(Errc::descriptor_too_deep, schema::max_descriptor_depth));

  Entries e(description);
  if (PyObject* any_of = e[e_any_of]; any_of && (Py_TYPE(any_of) == &PyList_Type || PyList_Check(any_of))) {
    // The first variant goes straight into the node an optional would hold; more make a union.
    std::unique_ptr<TypeDescriptor> first;
    std::vector<TypeDescriptor> more;
    bool nullable = false;
    for (Py_ssize_t i = 0; i < PyList_Size(any_of); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(any_of, i));
      if (!item) throw py::PythonError{};
      if (!is_dict(item.get())) continue;
      py::Ref type = dict_get(item.get(), k_type);
      if (is_word(type.get(), "null")) {
        nullable = true;
        continue;
      }
      if (!first) {
        first = std::make_unique<TypeDescriptor>();
        convert_into(item.get(), depth + 1, *first);
      } else {
        convert_into(item.get(), depth + 1, more.emplace_back());
      }
    }
    if (first && more.empty() && nullable) {
      d.kind = TypeKind::optional;
      d.inner = std::move(first);
      return;
    }
    if (first) {
      d.kind = TypeKind::union_;
      auto& variants = d.edit_details().variants;
      variants.reserve(1 + more.size());
      variants.push_back(std::move(*first));
      for (auto& variant : more) variants.push_back(std::move(variant));
      d.nullable = nullable;
      return;
    }
  }
  if (PyObject* properties = e[e_properties]; properties && is_dict(properties))
    return object_kind(e[e_required], properties, depth, d);
  auto type = text_of(e[e_type]);
  if (type && *type == "array") {
    d.kind = TypeKind::array;
    d.items = std::make_unique<TypeDescriptor>(TypeKind::any);
    if (PyObject* items = e[e_items]; items && is_dict(items)) convert_into(items, depth + 1, *d.items);
    auto min_items = optional_count(e[e_min_items]);
    auto max_items = optional_count(e[e_max_items]);
    if (min_items || max_items) {
      auto& c = d.edit_details().array;
      c.min_items = min_items;
      c.max_items = max_items;
    }
    return;
  }
  // Without a readable text, this raises the error the "type" entry deserves.
  if (type) return parse_named_type_into(*type, e.type_dict(), d);
  parse_type_entries_into(e.type_dict(), d);
}

}  // namespace

TypeDescriptor json_schema_to_type_descriptor(PyObject* description) {
  TypeDescriptor d;
  convert_into(description, 0, d);
  return d;
}

TypeDescriptor object_from_properties(PyObject* description, PyObject* properties) {
  TypeDescriptor d;
  py::Ref required = dict_get(description, k_required);
  object_kind(required.get(), properties, 0, d);
  return d;
}

}  // namespace vorka::api
