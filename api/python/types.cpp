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
#include "schema/errors.hpp"
#include "schema/python/descriptor_keys.hpp"

namespace vorka::api {
namespace {

const py::Name k_any_of{"anyOf"}, k_type{"type"}, k_properties{"properties"}, k_required{"required"},
    k_items{"items"}, k_min_items{"minItems"}, k_max_items{"maxItems"}, k_min_length{"min_length"},
    k_max_length{"max_length"}, k_pattern{"pattern"}, k_minimum{"minimum"}, k_maximum{"maximum"},
    k_default{"default"}, k_additional{"additionalProperties"};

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
// "default" is a JSON Schema annotation here, read by nothing; the other annotation keys are
// known to the scan itself. Any other key is kept as unknown() and refused.
enum Entry : std::size_t {
  e_any_of, e_properties, e_type, e_items, e_min_items, e_max_items, e_required,
  e_min_length, e_max_length, e_pattern, e_minimum, e_maximum, e_default, e_additional, entry_count,
};

const py::Name* const entry_names[entry_count] = {
    &k_any_of, &k_properties, &k_type, &k_items, &k_min_items, &k_max_items, &k_required,
    &k_min_length, &k_max_length, &k_pattern, &k_minimum, &k_maximum, &k_default, &k_additional};

PyObject* const* entry_objects() {
  static PyObject* const* const objects = intern_names(entry_names);
  return objects;
}

constexpr std::uint32_t bit(Entry e) { return 1u << e; }
// The keys each rule reads (an "anyOf" that decided nothing is read by every rule).
constexpr std::uint32_t any_of_keys = bit(e_any_of) | bit(e_default);
constexpr std::uint32_t object_keys = any_of_keys | bit(e_properties) | bit(e_required) | bit(e_type) | bit(e_additional);
constexpr std::uint32_t array_keys = any_of_keys | bit(e_type) | bit(e_items) | bit(e_min_items) | bit(e_max_items);
constexpr std::uint32_t type_dict_keys = any_of_keys | bit(e_type) | bit(e_min_length) | bit(e_max_length) |
                                         bit(e_pattern) | bit(e_minimum) | bit(e_maximum);

struct Entries : EntryScan<entry_count> {
  explicit Entries(PyObject* description) : EntryScan(description, entry_objects(), true) {}
  // The first key the rule does not read: an unknown one, else one of another rule's.
  PyObject* outside(std::uint32_t rule_keys) const {
    if (PyObject* key = unknown()) return key;
    if (std::uint32_t other = found() & ~rule_keys) return entry_names[std::countr_zero(other)]->get();
    return nullptr;
  }
  void refuse_outside(std::uint32_t rule_keys, std::string_view place) const {
    if (PyObject* key = outside(rule_keys)) schema::refuse_key(key, place);
  }
  TypeDictEntries type_dict() const {
    const Entries& e = *this;
    return {e[e_type], e[e_min_length], e[e_max_length], e[e_pattern], e[e_minimum], e[e_maximum],
            outside(type_dict_keys)};
  }
};

using schema::TypeDescriptor;
using schema::TypeKind;

// "required": a list (or tuple) of str, or absent.
std::vector<py::Ref> required_names(PyObject* required) {
  std::vector<py::Ref> names;
  if (!required) return names;
  const bool list = PyList_Check(required);
  if (!list && !PyTuple_Check(required)) schema::refuse_shape("required", "a list of str", required);
  const Py_ssize_t n = list ? PyList_Size(required) : PyTuple_Size(required);
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed, then held: no code runs in this loop that could change the list.
    PyObject* item = list ? PyList_GetItem(required, i) : PyTuple_GetItem(required, i);
    if (!is_str(item)) schema::refuse_item_shape("required", "a list of str", item);
    names.push_back(py::Ref::borrow(item));
  }
  return names;
}

// The index of the required name the property key is, or npos: by identity first (names written
// as literals are the same interned objects), starting where the last match was, as "required"
// usually follows the order of "properties"; then by text.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t required_index(PyObject* key, const std::vector<py::Ref>& required, std::size_t& hint) {
  const std::size_t n = required.size();
  for (std::size_t k = 0, i = hint; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
    if (required[i].get() == key) {
      hint = i + 1 == n ? 0 : i + 1;
      return i;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (PyUnicode_Compare(required[i].get(), key) == 0) return i;
  return npos;
}

// "minItems" or "maxItems": an int (or an object with __index__), read as "min_length" is.
std::uint64_t item_count(PyObject* v, std::string_view key) {
  if (!PyIndex_Check(v)) schema::refuse_shape(key, "an int", v);
  py::Ref index = py::Ref::check(PyNumber_Index(v));
  unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::PythonError{};
  return n;
}

// Descriptors are built in their final place: d is freshly constructed.
void convert_into(PyObject* description, std::size_t depth, TypeDescriptor& d);

void object_kind(PyObject* required_entry, PyObject* properties, std::size_t depth, TypeDescriptor& d) {
  std::vector<py::Ref> required = required_names(required_entry);
  std::size_t required_fields = 0;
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
    field.required = required_index(key, required, hint) != npos;
    required_fields += field.required;
    convert_into(value, depth + 1, field.type);
  }
  // A required name with no property would be required by nothing here. Each required field
  // matched one name; fewer fields than names (or a name given twice) are looked into.
  if (required_fields == required.size()) return;
  for (const auto& name : required) {
    int described = PyDict_Contains(properties, name.get());
    if (described < 0) throw py::PythonError{};
    if (described) continue;
    py::Ref text = py::Ref::check(PyObject_Repr(name.get()));
    throw schema::schema_error(schema::Errc::required_not_described, std::string(py::utf8(text.get())));
  }
}

// "additionalProperties": true says what an object without it means already (undescribed keys
// are kept, whatever their values); any other value would check something this reader does not.
void refuse_additional(const Entries& e) {
  PyObject* additional = e[e_additional];
  if (!additional || additional == Py_True) return;
  py::Ref text = py::Ref::check(PyObject_Repr(additional));
  throw schema::schema_error(schema::Errc::key_shape, "additionalProperties", "True", std::string(py::utf8(text.get())));
}

// The object rule: "properties" a dict, "type" (when given) "object", "required" its names.
void object_rule(const Entries& e, std::size_t depth, TypeDescriptor& d) {
  PyObject* properties = e[e_properties];
  if (!is_dict(properties)) schema::refuse_shape("properties", "a dict", properties);
  e.refuse_outside(object_keys, "'object' type descriptor");
  refuse_additional(e);
  if (PyObject* type = e[e_type]; type && !is_word(type, "object")) {
    py::Ref text = py::Ref::check(PyObject_Repr(type));
    throw schema::schema_error(schema::Errc::key_shape, "type", "\"object\" beside 'properties'",
                               std::string(py::utf8(text.get())));
  }
  object_kind(e[e_required], properties, depth, d);
}

void convert_into(PyObject* description, std::size_t depth, TypeDescriptor& d) {
  if (depth >= schema::max_descriptor_depth)
    throw py::Raise(PyExc_RecursionError, text(Errc::descriptor_too_deep, schema::max_descriptor_depth));

  Entries e(description);
  if (PyObject* any_of = e[e_any_of]) {
    if (!PyList_Check(any_of)) schema::refuse_shape("anyOf", "a list of dicts", any_of);
    // The first variant goes straight into the node an optional would hold; more make a union.
    std::unique_ptr<TypeDescriptor> first;
    std::vector<TypeDescriptor> more;
    bool nullable = false;
    for (Py_ssize_t i = 0; i < PyList_Size(any_of); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(any_of, i));
      if (!item) throw py::PythonError{};
      if (!is_dict(item.get())) schema::refuse_item_shape("anyOf", "a list of dicts", item.get());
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
    // With a variant this rule decides: the description's other keys would check nothing.
    if (first) e.refuse_outside(any_of_keys, "'anyOf' type descriptor");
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
  if (e[e_properties]) return object_rule(e, depth, d);
  auto type = text_of(e[e_type]);
  if (type && *type == "object") {
    // Any object: no property described, every key kept ("required" would name keys nothing
    // describes, and is refused as it is beside "properties").
    e.refuse_outside(object_keys, "'object' type descriptor");
    refuse_additional(e);
    d.kind = TypeKind::object;
    if (std::vector<py::Ref> required = required_names(e[e_required]); !required.empty()) {
      py::Ref text = py::Ref::check(PyObject_Repr(required.front().get()));
      throw schema::schema_error(schema::Errc::required_not_described, std::string(py::utf8(text.get())));
    }
    return;
  }
  if (type && *type == "array") {
    e.refuse_outside(array_keys, "'array' type descriptor");
    PyObject* items = e[e_items];
    if (items && !is_dict(items)) schema::refuse_shape("items", "a dict", items);
    auto min_items = e[e_min_items] ? std::optional(item_count(e[e_min_items], "minItems")) : std::nullopt;
    auto max_items = e[e_max_items] ? std::optional(item_count(e[e_max_items], "maxItems")) : std::nullopt;
    d.kind = TypeKind::array;
    d.items = std::make_unique<TypeDescriptor>(TypeKind::any);
    if (items) convert_into(items, depth + 1, *d.items);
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

TypeDescriptor object_from_properties(PyObject* description) {
  TypeDescriptor d;
  object_rule(Entries(description), 0, d);
  return d;
}

TypeDescriptor read_api_description(PyObject* description) {
  if (dict_get(description, k_properties)) return object_from_properties(description);
  // {"type": "object"} and {"type": "array"} (any object, any array, or an array of items) are
  // read as they are inside "properties".
  py::Ref type = dict_get(description, k_type);
  if (is_word(type.get(), "object") || is_word(type.get(), "array")) return json_schema_to_type_descriptor(description);
  return parse_type_dict(description);
}

}  // namespace vorka::api
