// schema/python/py_descriptor.cpp: reading descriptor dicts, kind by kind.
#include "schema/python/py_descriptor.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "core/error.hpp"
#include "core/py/convert.hpp"
#include "schema/errors.hpp"
#include "schema/python/descriptor_keys.hpp"
#include "schema/python/py_value.hpp"

namespace vorka::schema {

namespace {

// The keys each kind of dict may have; a key outside them (and the annotation keys,
// descriptor_keys.hpp) is refused. A dict's keys are read in one snapshot (KeySnapshot),
// taken before anything is converted: a conversion can run user code (__index__, __float__)
// that changes the dict, and it then reads as it was when its parse began.
const py::Name k_type{"type"}, k_constraints{"constraints"}, k_items{"items"}, k_inner{"inner"},
    k_variants{"variants"}, k_nullable{"nullable"}, k_values{"values"}, k_fields{"fields"},
    k_additional{"additional"}, k_name{"name"}, k_required{"required"}, k_default{"default"},
    k_min_length{"min_length"}, k_max_length{"max_length"}, k_pattern{"pattern"}, k_format{"format"},
    k_minimum{"minimum"}, k_maximum{"maximum"}, k_exclusive_minimum{"exclusive_minimum"},
    k_exclusive_maximum{"exclusive_maximum"}, k_multiple_of{"multiple_of"}, k_min_items{"min_items"},
    k_max_items{"max_items"}, k_unique_items{"unique_items"};

enum DescriptorKey { d_type, d_constraints, d_items, d_inner, d_variants, d_nullable, d_values, d_fields, d_additional };
const py::Name* const descriptor_keys[] = {&k_type,     &k_constraints, &k_items,  &k_inner,     &k_variants,
                                           &k_nullable, &k_values,      &k_fields, &k_additional};

enum FieldKey { f_name, f_type, f_required, f_default };
const py::Name* const field_keys[] = {&k_name, &k_type, &k_required, &k_default};

enum ConstraintKey {
  c_min_length, c_max_length, c_pattern, c_format, c_minimum, c_maximum, c_exclusive_minimum,
  c_exclusive_maximum, c_multiple_of, c_min_items, c_max_items, c_unique_items,
};
const py::Name* const constraint_keys[] = {
    &k_min_length, &k_max_length, &k_pattern,    &k_format,    &k_minimum,   &k_maximum,
    &k_exclusive_minimum, &k_exclusive_maximum, &k_multiple_of, &k_min_items, &k_max_items, &k_unique_items};

// The values of a fixed set of keys of one dict, owned, each found as a plain lookup would
// find it (empty when absent), the set of names found, and the first key (in the dict's order)
// that is none of them nor, where the dict may hold them, an annotation key. One pass over the
// entries: the names are interned, and so are the keys of dict literals, so most keys match by
// pointer; that is cheaper than one hash lookup per name, most of which miss. Runs no Python
// code (a str subclass key is matched by its text, never through its own __eq__ or __hash__).
template <std::size_t N>
class KeySnapshot {
  static_assert(N <= 32);

 public:
  KeySnapshot(PyObject* dict, const py::Name* const (&names)[N], bool annotations) {
    PyObject* interned[N];  // first, as interning a name on its first use makes an object
    for (std::size_t i = 0; i < N; ++i) interned[i] = names[i]->get();
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed: nothing below runs Python code or makes an object
    while (PyDict_Next(dict, &pos, &key, &value)) {
      std::size_t i = 0;
      while (i < N && key != interned[i]) ++i;
      if (i == N && PyUnicode_Check(key)) i = match_by_text(key, interned);
      if (i < N) {
        found_[i] = py::Ref::borrow(value);
        mask_ |= 1u << i;
      } else if (!unknown_ && !(annotations && is_annotation(key))) {
        unknown_ = py::Ref::borrow(key);
      }
    }
  }
  PyObject* operator[](std::size_t i) const { return found_[i].get(); }  // borrowed from the snapshot
  std::uint32_t found() const { return mask_; }  // bit i: names[i] is there
  PyObject* unknown() const { return unknown_.get(); }

 private:
  // A key that is not one of the interned names: equal text still matches.
  static std::size_t match_by_text(PyObject* key, PyObject* const (&interned)[N]) {
    if (Py_TYPE(key) == &PyUnicode_Type) {
      Py_hash_t hash = PyObject_Hash(key);  // cached in the str; exact str hashing cannot fail
      for (std::size_t i = 0; i < N; ++i)
        if (PyObject_Hash(interned[i]) == hash && PyUnicode_Compare(key, interned[i]) == 0) return i;
      return N;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (PyUnicode_Compare(key, interned[i]) == 0) return i;
    return N;
  }

  py::Ref found_[N];
  std::uint32_t mask_ = 0;
  py::Ref unknown_;
};

// Refuses the snapshot's unknown key, then the first key found outside allowed (bits of names);
// the message names the place, place_format filled with type_name (made only then).
template <std::size_t N>
void refuse_keys_outside(const KeySnapshot<N>& keys, const py::Name* const (&names)[N], std::uint32_t allowed,
                         std::string_view place_format, std::string_view type_name) {
  PyObject* key = keys.unknown();
  if (!key && (keys.found() & ~allowed)) key = names[std::countr_zero(keys.found() & ~allowed)]->get();
  if (key) refuse_key(key, vorka::fill(place_format, type_name));
}

// Exact dicts and lists by one pointer comparison; the subclass checks are function calls.
bool is_dict(PyObject* o) { return Py_TYPE(o) == &PyDict_Type || PyDict_Check(o); }
bool is_list(PyObject* o) { return Py_TYPE(o) == &PyList_Type || PyList_Check(o); }

// Room for a list's elements up front, but not for more than a descriptor plausibly has: a
// long list of one shared dict should not reserve all its descriptors at once.
std::size_t reserve_hint(PyObject* list) { return std::min<std::size_t>(static_cast<std::size_t>(PyList_Size(list)), 64); }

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
std::optional<T> read(PyObject* value, Convert convert) {
  if (!value) return std::nullopt;
  return convert(value);
}

using Constraints = std::optional<KeySnapshot<std::size(constraint_keys)>>;

constexpr std::uint32_t string_constraints = 1u << c_min_length | 1u << c_max_length | 1u << c_pattern | 1u << c_format;
constexpr std::uint32_t number_constraints = 1u << c_minimum | 1u << c_maximum | 1u << c_exclusive_minimum |
                                             1u << c_exclusive_maximum | 1u << c_multiple_of;
constexpr std::uint32_t array_constraint_keys = 1u << c_min_items | 1u << c_max_items | 1u << c_unique_items;

// The "constraints" sub-dict's keys, or nothing when it is absent (present but not a dict is
// a TypeError); a key the kind does not read (allowed) is refused. type_name: the descriptor's
// "type" text, for the message.
Constraints constraints_of(PyObject* c, std::uint32_t allowed, std::string_view type_name) {
  if (!c) return std::nullopt;
  if (!is_dict(c)) py::conversion_error(c, "PyDict");
  Constraints keys(std::in_place, c, constraint_keys, false);
  refuse_keys_outside(*keys, constraint_keys, allowed, "constraints of '{}' type descriptor", type_name);
  return keys;
}

PyObject* required_dict(PyObject* v, Errc missing) {
  if (!v) throw schema_error(missing);
  if (!is_dict(v)) py::conversion_error(v, "PyDict");
  return v;
}

PyObject* required_list(PyObject* v, Errc missing) {
  if (!v) throw schema_error(missing);
  if (!is_list(v)) py::conversion_error(v, "PyList");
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

void parse_into(PyObject* dict, std::size_t depth, TypeDescriptor& d);
void parse_field_into(PyObject* dict, std::size_t depth, FieldDescriptor& f);

// Each descriptor is parsed in its final place, not moved into its parent when finished.
std::unique_ptr<TypeDescriptor> boxed(PyObject* dict, std::size_t depth) {
  auto d = std::make_unique<TypeDescriptor>();
  parse_into(dict, depth, *d);
  return d;
}

void descriptor_list(PyObject* list, std::size_t depth, std::vector<TypeDescriptor>& out) {
  out.reserve(reserve_hint(list));
  each_item(list, [&](PyObject* item) {
    if (!is_dict(item)) py::conversion_error(item, "PyDict");
    parse_into(item, depth + 1, out.emplace_back());
  });
}

void read_string_constraints(PyObject* constraints, std::string_view type_name, StringConstraints& s) {
  auto c = constraints_of(constraints, string_constraints, type_name);
  if (!c) return;
  s.min_length = read<std::uint64_t>((*c)[c_min_length], to_u64);
  s.max_length = read<std::uint64_t>((*c)[c_max_length], to_u64);
  s.pattern = read<std::string>((*c)[c_pattern], [](PyObject* o) { return py::extract<std::string>(o); });
  if (PyObject* f = (*c)[c_format]) {
    auto name = py::extract<std::string_view>(f);
    s.format = string_format_from_name(name);
    if (!s.format) throw schema_error(Errc::unknown_format, name);
  }
}

void read_int_constraints(PyObject* constraints, std::string_view type_name, IntConstraints& n) {
  auto c = constraints_of(constraints, number_constraints, type_name);
  if (!c) return;
  n.minimum = read<std::int64_t>((*c)[c_minimum], to_i64);
  n.maximum = read<std::int64_t>((*c)[c_maximum], to_i64);
  n.exclusive_minimum = read<std::int64_t>((*c)[c_exclusive_minimum], to_i64);
  n.exclusive_maximum = read<std::int64_t>((*c)[c_exclusive_maximum], to_i64);
  n.multiple_of = read<std::int64_t>((*c)[c_multiple_of], to_i64);
}

FloatConstraints float_constraints(PyObject* constraints, std::string_view type_name) {
  FloatConstraints n;
  auto c = constraints_of(constraints, number_constraints, type_name);
  if (!c) return n;
  n.minimum = read<double>((*c)[c_minimum], to_f64);
  n.maximum = read<double>((*c)[c_maximum], to_f64);
  n.exclusive_minimum = read<double>((*c)[c_exclusive_minimum], to_f64);
  n.exclusive_maximum = read<double>((*c)[c_exclusive_maximum], to_f64);
  n.multiple_of = read<double>((*c)[c_multiple_of], to_f64);
  return n;
}

ArrayConstraints array_constraints(PyObject* constraints, std::string_view type_name) {
  ArrayConstraints a;
  auto c = constraints_of(constraints, array_constraint_keys, type_name);
  if (!c) return a;
  a.min_items = read<std::uint64_t>((*c)[c_min_items], to_u64);
  a.max_items = read<std::uint64_t>((*c)[c_max_items], to_u64);
  a.unique_items = read<bool>((*c)[c_unique_items], [](PyObject* o) {
                     if (!PyBool_Check(o)) py::conversion_error(o, "PyBool");
                     return o == Py_True;
                   }).value_or(false);
  return a;
}

}  // namespace

FloatConstraints read_float_constraints(PyObject* descriptor) {
  return float_constraints(dict_lookup(descriptor, k_constraints).get(), "number");
}

ArrayConstraints read_array_constraints(PyObject* descriptor) {
  return array_constraints(dict_lookup(descriptor, k_constraints).get(), "array");
}

namespace {

// The keys a descriptor of the kind reads, as bits of descriptor_keys.
std::uint32_t keys_of_kind(TypeKind kind) {
  auto bits = [](std::initializer_list<DescriptorKey> keys) {
    std::uint32_t out = 1u << d_type;
    for (auto k : keys) out |= 1u << k;
    return out;
  };
  switch (kind) {
    case TypeKind::string:
    case TypeKind::integer:
    case TypeKind::float_:
    case TypeKind::decimal: return bits({d_constraints});
    case TypeKind::array: return bits({d_items, d_constraints});
    case TypeKind::tuple:
    case TypeKind::set: return bits({d_items});
    case TypeKind::object: return bits({d_fields, d_additional});
    case TypeKind::optional: return bits({d_inner});
    case TypeKind::union_: return bits({d_variants, d_nullable});
    case TypeKind::enum_:
    case TypeKind::literal: return bits({d_values});
    default: return bits({});
  }
}

// A flag that must be a bool when present: a "required": "no" or "nullable": 1 that quietly
// counted as something else would change what is checked without a word.
bool flag(PyObject* value, std::string_view key, bool absent) {
  if (!value) return absent;
  if (!PyBool_Check(value)) refuse_shape(key, "a bool", value);
  return value == Py_True;
}

void parse_into(PyObject* dict, std::size_t depth, TypeDescriptor& d) {
  if (depth >= max_descriptor_depth) raise_too_deep(Errc::descriptor_too_deep, max_descriptor_depth);
  KeySnapshot keys(dict, descriptor_keys, true);
  PyObject* type = keys[d_type];
  if (!type) throw schema_error(Errc::missing_type_key);
  auto type_name = py::extract<std::string_view>(type);
  auto kind = kind_from_type_name(type_name);
  if (!kind) throw schema_error(Errc::unknown_type, type_name);
  refuse_keys_outside(keys, descriptor_keys, keys_of_kind(*kind), "'{}' type descriptor", type_name);

  d.kind = *kind;
  // Details are made only for a descriptor that has some: most have none.
  PyObject* constraints = keys[d_constraints];
  switch (*kind) {
    case TypeKind::string:
      if (constraints) read_string_constraints(constraints, type_name, d.edit_details().string);
      break;
    case TypeKind::integer:
      if (constraints) read_int_constraints(constraints, type_name, d.edit_details().integer);
      break;
    case TypeKind::float_:
    case TypeKind::decimal:
      if (constraints) d.edit_details().number = float_constraints(constraints, type_name);
      break;
    case TypeKind::array:
      d.items = boxed(required_dict(keys[d_items], Errc::missing_list_items), depth + 1);
      if (constraints) d.edit_details().array = array_constraints(constraints, type_name);
      break;
    case TypeKind::tuple:
      descriptor_list(required_list(keys[d_items], Errc::missing_tuple_items), depth, d.edit_details().tuple_items);
      break;
    case TypeKind::set: d.items = boxed(required_dict(keys[d_items], Errc::missing_set_items), depth + 1); break;
    case TypeKind::object: {
      if (PyObject* fields = keys[d_fields]) {
        if (!is_list(fields)) py::conversion_error(fields, "PyList");
        d.fields.reserve(reserve_hint(fields));
        each_item(fields, [&](PyObject* item) {
          if (!is_dict(item)) py::conversion_error(item, "PyDict");
          parse_field_into(item, depth + 1, d.fields.emplace_back());
        });
      }
      if (PyObject* additional = keys[d_additional]) {
        if (!is_dict(additional)) py::conversion_error(additional, "PyDict");
        d.edit_details().additional = boxed(additional, depth + 1);
      }
      break;
    }
    case TypeKind::optional: d.inner = boxed(required_dict(keys[d_inner], Errc::missing_optional_inner), depth + 1); break;
    case TypeKind::union_:
      descriptor_list(required_list(keys[d_variants], Errc::missing_union_variants), depth, d.edit_details().variants);
      d.nullable = flag(keys[d_nullable], "nullable", false);
      break;
    case TypeKind::enum_:
    case TypeKind::literal: {
      auto missing = *kind == TypeKind::enum_ ? Errc::missing_enum_values : Errc::missing_literal_values;
      PyObject* values = required_list(keys[d_values], missing);
      auto& out = d.edit_details().values;
      out.reserve(reserve_hint(values));
      each_item(values, [&](PyObject* item) { out.push_back(value_from_py(item)); });
      break;
    }
    default: break;
  }
}

void parse_field_into(PyObject* dict, std::size_t depth, FieldDescriptor& f) {
  KeySnapshot keys(dict, field_keys, true);
  PyObject* name = keys[f_name];
  if (!name) throw schema_error(Errc::missing_field_name);
  f.name = py::extract<std::string>(name);
  f.name_token = name;
  if (PyObject* unknown = keys.unknown()) refuse_key(unknown, vorka::fill("field descriptor '{}'", f.name));
  PyObject* type = keys[f_type];
  if (!type) throw schema_error(Errc::missing_field_type);
  if (!is_dict(type)) py::conversion_error(type, "PyDict");
  parse_into(type, depth, f.type);
  f.required = flag(keys[f_required], "required", true);
  if (PyObject* def = keys[f_default]) f.default_ = value_from_py(def);
}

}  // namespace

TypeDescriptor parse_type_descriptor(PyObject* dict, std::size_t depth) {
  TypeDescriptor d;
  parse_into(dict, depth, d);
  return d;
}

FieldDescriptor parse_field_descriptor(PyObject* dict, std::size_t depth) {
  FieldDescriptor f;
  parse_field_into(dict, depth, f);
  return f;
}

}  // namespace vorka::schema
