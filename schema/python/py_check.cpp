// schema/python/py_check.cpp: the in-place walk, kind by kind as validate_typed_value's.
#include "schema/python/py_check.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "core/py/gc_pause.hpp"
#include "schema/coerce.hpp"
#include "schema/constraints.hpp"
#include "schema/formats.hpp"
#include "schema/python/py_value.hpp"
#include "schema/validator.hpp"

namespace vorka::schema {

namespace {

// A str's UTF-8 text, or false (the error cleared) for one that has none.
bool text_of(PyObject* s, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool int64_of(PyObject* o, std::int64_t& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// The shared checks report at a location; no failure text is kept here, so any location does.
struct Probe {
  LocationPath base;
  PathLink at{base};
  FailureList failures;
  bool clean() const { return failures.empty(); }
};

// A leaf as the converters make it, for the membership test; false for a container.
bool leaf_value(PyObject* o, SchemaValue& out) {
  PyTypeObject* t = Py_TYPE(o);
  if (o == Py_None) return true;
  if (t == &PyBool_Type) {
    out = SchemaValue::boolean(o == Py_True);
    return true;
  }
  if (t == &PyLong_Type) {
    std::int64_t v = 0;
    if (!int64_of(o, v)) return false;
    out = SchemaValue::integer(v);
    return true;
  }
  if (t == &PyFloat_Type) {
    out = SchemaValue::float_(PyFloat_AsDouble(o));
    return true;
  }
  if (t == &PyUnicode_Type) {
    std::string_view s;
    if (!text_of(o, s)) return false;
    out = SchemaValue::string(std::string(s));
    return true;
  }
  return false;
}

// The walks hold the interpreter lock throughout: their references are dropped directly.
class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* p) : p_(p) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Owned() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Py_XDECREF(std::exchange(p_, nullptr)); }

 private:
  PyObject* p_ = nullptr;
};

Owned checked(PyObject* made) {
  if (!made) throw py::PythonError{};
  return Owned(made);
}

// A dict or list is copied as a clone of the original (the same members, the same keys in the
// same order) whose dict and list members are then replaced by their own copies. `copy` is
// null when no copy is asked for; a walk leaves *copy empty for anything but a dict or list,
// which the copy shares.
Owned dict_clone(PyObject* dict) { return checked(PyDict_Copy(dict)); }
Owned list_clone(PyObject* list) { return checked(PyList_GetSlice(list, 0, PyList_Size(list))); }

bool walk(PyObject* value, const TypeDescriptor& descriptor, std::size_t depth, Owned* copy);
bool plain_at(PyObject* o, std::size_t depth, Owned* copy);

// The declared fields' values are found by key text, the way the validator finds them in a
// converted object (by the name's identity first, see object_passes); keys usually come in the
// fields' order, so the search starts after the last match.
struct Member {
  std::string_view key;  // read on first use
  PyObject* key_object;
  PyObject* value;
  Owned copy;     // the value's copy, when it is a dict or list and a copy is asked for
  bool declared;  // some field has its name
  bool has_text;
};

// Keys are short: a byte loop beats a call to memcmp.
bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The dict's members; false for a key that is not an exact str. Members are made as they are
// read: the room for a small dict's is on the stack and stays unconstructed.
class Members {
 public:
  Members() = default;
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() {
    for (std::size_t i = 0; i < n_; ++i) members_[i].~Member();
  }

  bool read(PyObject* dict) {
    const auto count = static_cast<std::size_t>(PyDict_Size(dict));
    if (count > stack_members) {
      large_ = std::make_unique<Room[]>(count);
      members_ = reinterpret_cast<Member*>(large_.get());
    }
    Py_ssize_t pos = 0;
    PyObject *key, *item;  // borrowed: nothing here runs Python code
    while (n_ < count && PyDict_Next(dict, &pos, &key, &item)) {
      if (Py_TYPE(key) != &PyUnicode_Type) return false;
      new (&members_[n_++]) Member{{}, key, item, Owned(), false, false};
    }
    return true;
  }

  // Reads a key's text; false for a str without UTF-8.
  bool text(std::size_t i) {
    Member& m = members_[i];
    if (!m.has_text) m.has_text = text_of(m.key_object, m.key);
    return m.has_text;
  }

  std::size_t size() const { return n_; }
  Member& operator[](std::size_t i) { return members_[i]; }

  // Into the clone of the dict they were read from.
  void copy_into(PyObject* dict, Owned& copy) {
    copy = dict_clone(dict);
    for (std::size_t i = 0; i < n_; ++i)
      if (Member& m = members_[i]; m.copy && PyDict_SetItem(copy.get(), m.key_object, m.copy.get()) < 0)
        throw py::PythonError{};
  }

 private:
  static constexpr std::size_t stack_members = 32;
  struct Room {
    alignas(Member) unsigned char bytes[sizeof(Member)];
  };
  Room small_[stack_members];
  std::unique_ptr<Room[]> large_;
  Member* members_ = reinterpret_cast<Member*>(small_);
  std::size_t n_ = 0;
};

enum class InStep { passes, fails, other };

// The commonest object: its keys are the declared fields' names, each the very str the name was
// read from, one per field and in the fields' order. Then it is walked in step with the fields,
// without the member table, and decides as that walk would: the same fields meet the same
// values, and there is no undeclared member and no missing one. `other` for any other object.
// Out of line and apart from object_passes: nested objects walked this way stack only its frame.
[[gnu::noinline]] InStep object_in_step(PyObject* dict, const TypeDescriptor& d, std::size_t depth, Owned* copy) {
  constexpr std::size_t most = 32;
  const std::size_t n = d.fields.size();
  if (n > most || static_cast<std::size_t>(PyDict_Size(dict)) != n) return InStep::other;
  // The members copied (dicts and lists) with their keys; left unconstructed beyond `count`.
  struct Made {
    PyObject* keys[most];
    PyObject* copies[most];  // owned
    std::size_t count = 0;
    Made() {}
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
      for (std::size_t i = 0; i < count; ++i) Py_DECREF(copies[i]);
    }
  } made;
  Py_ssize_t pos = 0;
  PyObject *key, *value;  // borrowed: nothing here runs Python code
  for (const auto& field : d.fields) {
    PyDict_Next(dict, &pos, &key, &value);  // n entries: each call finds one
    if (key != field.name_token) return InStep::other;
    Owned member_copy;
    if (!walk(value, field.type, depth + 1, copy ? &member_copy : nullptr)) return InStep::fails;
    if (member_copy) {
      made.keys[made.count] = key;
      made.copies[made.count++] = member_copy.release();
    }
  }
  if (copy) {
    *copy = dict_clone(dict);
    for (std::size_t i = 0; i < made.count; ++i)
      if (PyDict_SetItem(copy->get(), made.keys[i], made.copies[i]) < 0) throw py::PythonError{};
  }
  return InStep::passes;
}

// Out of line: its member table would otherwise widen the frame of every walk step.
[[gnu::noinline]] bool object_passes(PyObject* dict, const TypeDescriptor& d, std::size_t depth, Owned* copy) {
  Members members;
  if (!members.read(dict)) return false;
  const std::size_t n = members.size();
  std::size_t hint = 0;
  for (const auto& field : d.fields) {
    Member* found = nullptr;
    // By identity first: the key is often the very str the field's name was read from (the
    // same literal, interned), whose text is known to be the name. Then by text.
    for (std::size_t k = 0, i = hint; field.name_token && k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
      if (members[i].key_object == field.name_token) {
        found = &members[i];
        hint = i + 1 == n ? 0 : i + 1;
        break;
      }
    }
    for (std::size_t k = 0, i = hint; !found && k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
      if (!members.text(i)) return false;
      if (same_text(members[i].key, field.name)) {
        found = &members[i];
        hint = i + 1 == n ? 0 : i + 1;
      }
    }
    if (found) {
      // A field named twice is walked twice, as the validator does; its copy is made once.
      found->declared = true;
      if (!walk(found->value, field.type, depth + 1, copy && !found->copy ? &found->copy : nullptr)) return false;
    } else if (field.required && !field.default_) {
      return false;
    }
  }
  // Undeclared members are converted too, and checked against "additional" when it is given.
  const TypeDescriptor* additional = d.has_details() ? d.details().additional.get() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Member& m = members[i];
    if (m.declared) continue;
    if (!members.text(i)) return false;
    Owned* member_copy = copy ? &m.copy : nullptr;
    if (additional ? !walk(m.value, *additional, depth + 1, member_copy) : !plain_at(m.value, depth + 1, member_copy))
      return false;
  }
  if (copy) members.copy_into(dict, *copy);
  return true;
}

// A list's elements, each walked by `element`; the copy made as for dicts.
template <class Element>
bool list_passes(PyObject* list, std::size_t depth, Owned* copy, Element element) {
  const Py_ssize_t n = PyList_Size(list);
  Owned out;  // started at the first element copied, with the ones before it shared
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    Owned item_copy;
    if (!element(item, i, copy ? &item_copy : nullptr)) return false;
    if (item_copy && !out) {
      out = checked(PyList_New(n));
      for (Py_ssize_t k = 0; k < i; ++k) {
        PyObject* before = PyList_GetItem(list, k);
        Py_INCREF(before);
        PyList_SetItem(out.get(), k, before);  // steals
      }
    }
    if (!out) continue;
    if (!item_copy) Py_INCREF(item);
    PyList_SetItem(out.get(), i, item_copy ? item_copy.release() : item);  // steals
  }
  if (copy) *copy = out ? std::move(out) : list_clone(list);
  return true;
}

bool walk(PyObject* value, const TypeDescriptor& descriptor, std::size_t depth, Owned* copy) {
  const TypeDescriptor* d = &descriptor;
  while (d->kind == TypeKind::optional && value != Py_None) d = d->inner.get();
  PyTypeObject* t = Py_TYPE(value);
  switch (d->kind) {
    case TypeKind::string: {
      std::string_view s;
      if (t != &PyUnicode_Type || !text_of(value, s)) return false;
      if (!d->has_details()) return true;
      Probe probe;
      check_string_value(s, *d, probe.at, probe.failures);
      return probe.clean();
    }
    case TypeKind::integer: {
      std::int64_t v = 0;
      if (t != &PyLong_Type || !int64_of(value, v)) return false;
      if (!d->has_details()) return true;
      Probe probe;
      check_int_constraints(v, d->details().integer, probe.at, probe.failures);
      return probe.clean();
    }
    case TypeKind::boolean: return t == &PyBool_Type;
    case TypeKind::float_:
    case TypeKind::decimal: {
      std::int64_t v = 0;
      if (t != &PyFloat_Type && (t != &PyLong_Type || !int64_of(value, v))) return false;
      if (!d->has_details()) return true;
      SchemaValue number = t == &PyFloat_Type ? SchemaValue::float_(PyFloat_AsDouble(value)) : SchemaValue::integer(v);
      Probe probe;
      check_number(number, d->details().number, probe.at, probe.failures);
      return probe.clean();
    }
    case TypeKind::object:
      if (t != &PyDict_Type || depth >= max_value_depth) return false;
      switch (object_in_step(value, *d, depth, copy)) {
        case InStep::passes: return true;
        case InStep::fails: return false;
        case InStep::other: break;
      }
      return object_passes(value, *d, depth, copy);
    case TypeKind::array: {
      if (t != &PyList_Type || depth >= max_value_depth) return false;
      if (d->has_details()) {
        const auto& c = d->details().array;
        if (c.unique_items) return false;  // duplicates are found by the converted values' texts
        Probe probe;
        check_item_counts(static_cast<std::uint64_t>(PyList_Size(value)), c, probe.at, probe.failures);
        if (!probe.clean()) return false;
      }
      const TypeDescriptor& items = *d->items;
      return list_passes(value, depth, copy, [&](PyObject* item, Py_ssize_t, Owned* item_copy) {
        return walk(item, items, depth + 1, item_copy);
      });
    }
    case TypeKind::optional: return true;  // only reached with None
    case TypeKind::any: return plain_at(value, depth, copy);
    case TypeKind::enum_:
    case TypeKind::literal: {
      SchemaValue leaf;
      if (!leaf_value(value, leaf)) return false;
      Probe probe;
      check_membership(leaf, d->details().values, probe.at, probe.failures);
      return probe.clean();
    }
    case TypeKind::email:
    case TypeKind::url:
    case TypeKind::uuid:
    case TypeKind::datetime:
    case TypeKind::date:
    case TypeKind::time: {
      std::string_view s;
      if (t != &PyUnicode_Type || !text_of(value, s)) return false;
      return format_matches(format_kind_texts(d->kind)->format, s);
    }
    case TypeKind::union_:
      if (value == Py_None) return d->nullable;
      for (const auto& variant : d->details().variants) {
        if (copy) copy->reset();  // a failed variant's copy, if any
        if (walk(value, variant, depth, copy)) return true;
      }
      return false;
    case TypeKind::null: return value == Py_None;
    case TypeKind::bytes: return t == &PyBytes_Type;
    case TypeKind::tuple: {
      if (t != &PyList_Type || depth >= max_value_depth) return false;
      const auto& items = d->details().tuple_items;
      if (static_cast<std::size_t>(PyList_Size(value)) != items.size()) return false;
      return list_passes(value, depth, copy, [&](PyObject* item, Py_ssize_t i, Owned* item_copy) {
        return walk(item, items[static_cast<std::size_t>(i)], depth + 1, item_copy);
      });
    }
    case TypeKind::set: return false;  // duplicates are found by the converted values' texts
  }
  return false;
}

[[gnu::noinline]] bool plain_dict(PyObject* o, std::size_t depth, Owned* copy) {
  Members members;
  if (!members.read(o)) return false;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!members.text(i) || !plain_at(members[i].value, depth + 1, copy ? &members[i].copy : nullptr)) return false;
  if (copy) members.copy_into(o, *copy);
  return true;
}

bool plain_at(PyObject* o, std::size_t depth, Owned* copy) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type) {
    std::string_view s;
    return text_of(o, s);
  }
  if (t == &PyLong_Type) {
    std::int64_t v = 0;
    return int64_of(o, v);
  }
  if (t == &PyFloat_Type || t == &PyBool_Type || o == Py_None || t == &PyBytes_Type) return true;
  if (depth >= max_value_depth) return false;
  if (t == &PyList_Type)
    return list_passes(o, depth, copy, [&](PyObject* item, Py_ssize_t, Owned* item_copy) {
      return plain_at(item, depth + 1, item_copy);
    });
  return t == &PyDict_Type && plain_dict(o, depth, copy);
}

// Text to integer once the list is being rebuilt: each number goes straight into it. A long
// list's texts lie far beyond the cache, so each is asked for a few elements before its turn.
// Returns the index of the first element left to the general step (one that is not an exact
// str with UTF-8), or n; `failed` when a text is no integer.
Py_ssize_t text_integer_run(PyObject* list, Py_ssize_t i, Py_ssize_t n, PyObject* made, bool& failed) {
  constexpr Py_ssize_t ahead = 8;
  PyObject* ring[ahead];
  auto fetch = [&](Py_ssize_t k) {
    PyObject* item = PyList_GetItem(list, k);  // borrowed: nothing here runs Python code
    __builtin_prefetch(item);
    __builtin_prefetch(reinterpret_cast<const char*>(item) + 48);  // an ASCII text's bytes
    ring[k % ahead] = item;
  };
  Py_ssize_t fetched = i;
  for (; fetched < n && fetched < i + ahead; ++fetched) fetch(fetched);
  for (; i < n; ++i) {
    PyObject* item = ring[i % ahead];
    if (fetched < n) fetch(fetched++);  // into the slot just read
    std::string_view text;
    if (Py_TYPE(item) != &PyUnicode_Type || !text_of(item, text)) return i;
    std::int64_t number = 0;
    if (!lax_text_integer(text, number)) {
      failed = true;
      return i;
    }
    PyList_SetItem(made, i, checked(PyLong_FromLongLong(number)).release());  // steals
  }
  return n;
}

// The lax conversion of a plain value, step by step through coerce.cpp's table: Unchanged, or
// Coerced with `out` made as value_to_py makes the converted value (every object new but None
// and bools), or undecided (a failure, or a value that is not plain) for the full path.
// `depth` is the conversion's depth, `value_depth` the nesting of containers.
CoerceInPlace coerce_at(PyObject* o, const TypeDescriptor& d, std::size_t depth, std::size_t value_depth, Owned& out) {
  PyTypeObject* t = Py_TYPE(o);
  ValueView v;
  if (t == &PyList_Type) {
    if (value_depth >= max_value_depth) return CoerceInPlace::undecided;
    std::size_t items_depth = depth;
    if (const TypeDescriptor* items = coerce_list_items(d, items_depth)) {
      const Py_ssize_t n = PyList_Size(o);
      Owned made;  // started at the first element that changes
      // Text to integer, the commonest case, asks the table's rule for it directly.
      const bool text_to_integer = items->kind == TypeKind::integer && items_depth + 1 <= max_coerce_depth;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (text_to_integer && made) {
          bool failed = false;
          i = text_integer_run(o, i, n, made.get(), failed);
          if (failed) return CoerceInPlace::undecided;
          if (i == n) break;
        }
        PyObject* item = PyList_GetItem(o, i);
        std::string_view text;
        Owned item_out;
        CoerceInPlace step;
        if (text_to_integer && Py_TYPE(item) == &PyUnicode_Type && text_of(item, text)) {
          std::int64_t number = 0;
          if (!lax_text_integer(text, number)) return CoerceInPlace::undecided;
          item_out = checked(PyLong_FromLongLong(number));
          step = CoerceInPlace::coerced;
        } else {
          step = coerce_at(item, *items, items_depth + 1, value_depth + 1, item_out);
        }
        if (step == CoerceInPlace::undecided) return step;
        if (step == CoerceInPlace::coerced && !made) {
          made = checked(PyList_New(n));
          for (Py_ssize_t k = 0; k < i; ++k)
            PyList_SetItem(made.get(), k, value_to_py(value_from_py(PyList_GetItem(o, k))).release());  // steals
        }
        if (!made) continue;
        PyObject* element = step == CoerceInPlace::coerced ? item_out.release()
                                                           : value_to_py(value_from_py(item)).release();
        PyList_SetItem(made.get(), i, element);  // steals
      }
      if (!made) return CoerceInPlace::unchanged;
      out = std::move(made);
      return CoerceInPlace::coerced;
    }
    if (!plain_at(o, value_depth, nullptr)) return CoerceInPlace::undecided;
    v.kind = ValueKind::list;
  } else if (t == &PyUnicode_Type) {
    if (!text_of(o, v.text)) return CoerceInPlace::undecided;
    v.kind = ValueKind::string;
  } else if (t == &PyLong_Type) {
    if (!int64_of(o, v.integer)) return CoerceInPlace::undecided;
    v.kind = ValueKind::int_;
  } else if (t == &PyFloat_Type) {
    v.number = PyFloat_AsDouble(o);
    v.kind = ValueKind::float_;
  } else if (t == &PyBool_Type) {
    v.boolean = o == Py_True;
    v.kind = ValueKind::bool_;
  } else if (t == &PyBytes_Type) {
    v.kind = ValueKind::bytes;
  } else if (t == &PyDict_Type) {
    if (!plain_at(o, value_depth, nullptr)) return CoerceInPlace::undecided;
    v.kind = ValueKind::object;
  } else if (o != Py_None) {
    return CoerceInPlace::undecided;
  }
  // Members to convert (an object's fields, a tuple's positions): the full path converts them.
  if ((v.kind == ValueKind::list || v.kind == ValueKind::object) && lax_reads_members(v.kind, d))
    return CoerceInPlace::undecided;
  CoerceOutcome outcome = coerce_view(v, d, depth);
  switch (outcome.kind) {
    case CoerceOutcome::Kind::unchanged: return CoerceInPlace::unchanged;
    case CoerceOutcome::Kind::coerced:
      out = Owned(value_to_py(*outcome.value).release());
      return CoerceInPlace::coerced;
    case CoerceOutcome::Kind::failed: break;
  }
  return CoerceInPlace::undecided;
}

}  // namespace

bool passes_in_place(PyObject* value, const TypeDescriptor& descriptor) { return walk(value, descriptor, 0, nullptr); }

bool plain_value(PyObject* value) { return plain_at(value, 0, nullptr); }

bool passes_in_place(PyObject* value, const TypeDescriptor& descriptor, py::Ref& copy) {
  py::GcPause off;  // copies are made with the collector off: its finalizers could run user code
  Owned made;
  if (!walk(value, descriptor, 0, &made)) return false;
  copy = made ? py::Ref::steal(made.release()) : py::Ref::borrow(value);
  return true;
}

CoerceInPlace coerce_in_place(PyObject* value, const TypeDescriptor& descriptor, py::Ref& out) {
  py::GcPause off;  // copies are made with the collector off: its finalizers could run user code
  Owned made;
  const auto step = coerce_at(value, descriptor, 0, 0, made);
  if (step == CoerceInPlace::coerced) out = py::Ref::steal(made.release());
  return step;
}

}  // namespace vorka::schema
