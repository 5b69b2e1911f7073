// schema/python/description_cache.cpp: the shape walk and the bounded table of kept entries.
#include "schema/python/description_cache.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <utility>

#include "schema/constraints.hpp"

namespace vorka::schema {

namespace {

// A graph past these bounds is read afresh on every call: the depth stays well beyond what a
// readable descriptor nests (a deeper one raises while it is read), the count bounds an entry.
constexpr std::size_t max_shape_depth = 4 * max_descriptor_depth + 8;
constexpr std::size_t max_shape_items = 4096;

// The shape is a list of records, one per container, each its members' identities:
//   container, kind and size, then per member its key (dicts) and its value.
// The first record is the description's, a container's record follows its parent's, and a
// container met again is recorded once. Objects are aligned to 8 bytes at least, so the
// kind-and-size word (bit 0 set) tells itself apart from an object; a 0 ends the shape.
enum class ContainerKind : std::uintptr_t { dict, list, tuple };
std::uintptr_t object_item(PyObject* o) { return reinterpret_cast<std::uintptr_t>(o); }
std::uintptr_t head_item(ContainerKind kind, Py_ssize_t n) {
  return static_cast<std::uintptr_t>(n) << 3 | static_cast<std::uintptr_t>(kind) << 1 | 1u;
}
ContainerKind head_kind(std::uintptr_t head) { return static_cast<ContainerKind>(head >> 1 & 3u); }
Py_ssize_t head_size(std::uintptr_t head) { return static_cast<Py_ssize_t>(head >> 3); }
bool is_object_item(std::uintptr_t item) { return item != 0 && (item & 1u) == 0; }
PyObject* item_object(std::uintptr_t item) { return reinterpret_cast<PyObject*>(item); }

}  // namespace

// Containers met so far in one walk: a short list searched in order, a hash set once it grows.
bool DescriptionCache::Seen::insert(PyObject* o) {
  if (many.empty()) {
    if (std::find(few.begin(), few.end(), o) != few.end()) return false;
    if (few.size() < few_limit) {
      few.push_back(o);
      return true;
    }
    many.insert(few.begin(), few.end());
  }
  return many.insert(o).second;
}

void DescriptionCache::Seen::clear() {
  few.clear();
  many.clear();
}

namespace {

bool container_kind(PyObject* o, ContainerKind& kind) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) kind = ContainerKind::dict;
  else if (t == &PyList_Type) kind = ContainerKind::list;
  else if (t == &PyTuple_Type) kind = ContainerKind::tuple;
  else return false;
  return true;
}

bool immutable_leaf(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
         o == Py_None || t == &PyBytes_Type;
}

// Appends the record of the container o (met for the first time) and then those of the
// containers first met among its members; false when the graph holds something the cache
// cannot keep. Items are borrowed: nothing here runs Python code or makes an object.
bool record(PyObject* o, ContainerKind kind, std::size_t depth, std::vector<std::uintptr_t>& out,
            DescriptionCache::Seen& seen) {
  if (depth > max_shape_depth) return false;
  std::vector<std::pair<PyObject*, ContainerKind>> first_met;
  auto member = [&](PyObject* value) {
    ContainerKind k{};
    if (container_kind(value, k)) {
      // One met again is recorded once (a container within itself too: reading it then fails,
      // or its entry goes when the bound needs the room).
      if (seen.insert(value)) first_met.emplace_back(value, k);
    } else if (!immutable_leaf(value)) {
      return false;
    }
    out.push_back(object_item(value));
    return true;
  };
  const Py_ssize_t n = kind == ContainerKind::dict ? PyDict_Size(o)
                       : kind == ContainerKind::list ? PyList_Size(o)
                                                     : PyTuple_Size(o);
  const std::size_t members = static_cast<std::size_t>(n) * (kind == ContainerKind::dict ? 2 : 1);
  if (out.size() + members + 3 > max_shape_items) return false;
  out.push_back(object_item(o));
  out.push_back(head_item(kind, n));
  if (kind == ContainerKind::dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (Py_TYPE(key) != &PyUnicode_Type) return false;
      out.push_back(object_item(key));
      if (!member(value)) return false;
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!member(kind == ContainerKind::list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i))) return false;
  }
  for (const auto& [child, child_kind] : first_met)
    if (!record(child, child_kind, depth + 1, out, seen)) return false;
  return true;
}

// Whether every recorded container still has exactly its recorded members. Each container
// reached from the description is the recorded object (its identity was compared as its
// parent's member, and the recorded objects are alive, held), and its own record compares its
// members, so no step goes deeper than one container: a flat loop over the records.
bool unchanged(const std::vector<std::uintptr_t>& shape) {
  const std::uintptr_t* at = shape.data();
  while (*at) {
    PyObject* o = item_object(at[0]);
    const Py_ssize_t n = head_size(at[1]);
    const ContainerKind kind = head_kind(at[1]);
    at += 2;
    if (kind == ContainerKind::dict) {
      if (PyDict_Size(o) != n) return false;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      for (Py_ssize_t i = 0; i < n; ++i, at += 2) {
        PyDict_Next(o, &pos, &key, &value);  // n entries: each call finds one
        if (at[0] != object_item(key) || at[1] != object_item(value)) return false;
      }
    } else if (kind == ContainerKind::list) {
      if (PyList_Size(o) != n) return false;
      for (Py_ssize_t i = 0; i < n; ++i, ++at)
        if (*at != object_item(PyList_GetItem(o, i))) return false;
    } else {
      at += n;  // a tuple's members cannot change
    }
  }
  return true;
}

}  // namespace

DescriptionCache::Entry* DescriptionCache::find(PyObject* description) {
  std::size_t i = last_hit_;
  if (roots_[i] != description) {
    i = 0;
    while (i < capacity && roots_[i] != description) ++i;
    if (i == capacity) return nullptr;
  }
  Entry& e = entries_[i];
  if (!unchanged(e.shape)) {
    release(i);
    return nullptr;
  }
  last_hit_ = i;
  return &e;
}

void DescriptionCache::release(std::size_t i) {
  // Moved out first: dropping the references runs no user code (the objects are exact built-in
  // types), but the entry must be empty before any of it runs.
  Entry& e = entries_[i];
  std::vector<std::uintptr_t> shape = std::move(e.shape);
  roots_[i] = nullptr;
  --live_;
  e.shape.clear();
  e.descriptor.reset();
  for (std::uintptr_t item : shape)
    if (is_object_item(item)) Py_DECREF(item_object(item));
}

void DescriptionCache::sweep() {
  // Entries whose description only the cache still holds: no caller can pass it again.
  for (std::size_t i = 0; live_ && i < capacity; ++i)
    if (roots_[i] && Py_REFCNT(roots_[i]) == 1) release(i);
}

void DescriptionCache::keep(PyObject* description, std::vector<std::uintptr_t>&& shape,
                            std::shared_ptr<const TypeDescriptor> descriptor) {
  sweep();
  std::size_t slot = 0;
  while (slot < capacity && roots_[slot]) ++slot;
  if (slot == capacity) {
    slot = next_victim_;
    next_victim_ = (next_victim_ + 1) % capacity;
    release(slot);
  }
  for (std::uintptr_t item : shape)
    if (is_object_item(item)) Py_INCREF(item_object(item));
  roots_[slot] = description;
  ++live_;
  entries_[slot].shape = std::move(shape);
  entries_[slot].descriptor = std::move(descriptor);
}

bool DescriptionCache::temporary(PyObject* description, Py_ssize_t caller_refs) {
  return Py_REFCNT(description) <= caller_refs;
}

bool DescriptionCache::record_shape(PyObject* description) {
  shape_.clear();
  seen_.clear();
  ContainerKind kind{};
  if (!container_kind(description, kind) || !seen_.insert(description) ||
      !record(description, kind, 0, shape_, seen_))
    return false;
  shape_.push_back(0);
  return true;
}

std::shared_ptr<const TypeDescriptor> DescriptionCache::get(PyObject* description, Py_ssize_t caller_refs) {
  if (temporary(description, caller_refs)) {  // never kept, so not looked for
    sweep();
    return std::make_shared<const TypeDescriptor>(read_(description));
  }
  if (Entry* e = find(description)) return e->descriptor;
  const bool keepable = record_shape(description);
  std::vector<std::uintptr_t> shape = std::move(shape_);  // before reading, which may re-enter
  auto descriptor = std::make_shared<const TypeDescriptor>(read_(description));
  // Reading ran no user code for a keepable graph, unless a collection ran a finalizer that
  // changed it (or used this cache): the shape is taken again and compared before it is kept.
  if (keepable && record_shape(description) && shape == shape_) keep(description, std::move(shape), descriptor);
  return descriptor;
}

const TypeDescriptor* DescriptionCache::get_pure(PyObject* description, Py_ssize_t caller_refs) {
  if (temporary(description, caller_refs)) {
    // Read for this call only. Only the call holds it, so nothing can change it while it is
    // read (its shape is taken only to know that reading runs no user code).
    sweep();
    if (!record_shape(description)) return nullptr;
    try {
      scratch_.emplace(read_(description));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (PatternPending&) {
      throw;  // the caller's scope compiles it and calls again
    } catch (...) {
      PyErr_Clear();
      return nullptr;
    }
    return &*scratch_;
  }
  if (Entry* e = find(description)) return e->descriptor.get();
  if (!record_shape(description)) return nullptr;
  std::vector<std::uintptr_t> shape = std::move(shape_);
  std::shared_ptr<const TypeDescriptor> descriptor;
  try {
    descriptor = std::make_shared<const TypeDescriptor>(read_(description));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (PatternPending&) {
    throw;  // the caller's scope compiles it and calls again
  } catch (...) {
    PyErr_Clear();
    return nullptr;
  }
  if (!record_shape(description) || shape != shape_) return nullptr;
  keep(description, std::move(shape), descriptor);
  return descriptor.get();  // held by the entry just made
}

std::size_t DescriptionCache::size() const noexcept { return live_; }

}  // namespace vorka::schema
