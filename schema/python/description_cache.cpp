// schema/python/description_cache.cpp: the shape walk and the bounded table of kept entries.
#include "schema/python/description_cache.hpp"

#include <algorithm>
#include <utility>

namespace vorka::schema {

namespace {

// A graph past these bounds is read afresh on every call: the depth stays well beyond what a
// readable descriptor nests (a deeper one raises while it is read), the count bounds an entry.
constexpr std::size_t max_shape_depth = 4 * max_descriptor_depth + 8;
constexpr std::size_t max_shape_items = 4096;

// Objects are aligned to 8 bytes at least, so the low bits of an item tell what it is: a size
// (bit 0), a container met again (bit 1: a dict shared by several fields is not walked again),
// or an immutable leaf (bit 2: its identity is all there is to compare, without reading it).
std::uintptr_t object_item(PyObject* o) { return reinterpret_cast<std::uintptr_t>(o); }
std::uintptr_t repeat_item(PyObject* o) { return reinterpret_cast<std::uintptr_t>(o) | 2u; }
std::uintptr_t leaf_item(PyObject* o) { return reinterpret_cast<std::uintptr_t>(o) | 4u; }
std::uintptr_t size_item(Py_ssize_t n) { return static_cast<std::uintptr_t>(n) << 1 | 1u; }
bool is_object_item(std::uintptr_t item) { return item != 0 && (item & 1u) == 0; }
PyObject* item_object(std::uintptr_t item) { return reinterpret_cast<PyObject*>(item & ~std::uintptr_t{7}); }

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

bool is_container(PyTypeObject* t) { return t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type; }

bool immutable_leaf(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
         o == Py_None || t == &PyBytes_Type;
}

// Appends the shape of o; false when the graph holds something the cache cannot keep. Items
// are borrowed: nothing here runs Python code or makes an object.
bool record(PyObject* o, std::size_t depth, std::vector<std::uintptr_t>& out, DescriptionCache::Seen& seen) {
  if (depth > max_shape_depth || out.size() + 2 > max_shape_items) return false;
  PyTypeObject* t = Py_TYPE(o);
  if (is_container(t)) {
    // One met again is recorded once (a container within itself too: reading it then fails,
    // or its entry goes when the bound needs the room).
    if (!seen.insert(o)) {
      out.push_back(repeat_item(o));
      return true;
    }
  } else {
    if (!immutable_leaf(o)) return false;
    out.push_back(leaf_item(o));
    return true;
  }
  out.push_back(object_item(o));
  if (t == &PyDict_Type) {
    out.push_back(size_item(PyDict_Size(o)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (Py_TYPE(key) != &PyUnicode_Type) return false;
      out.push_back(object_item(key));
      if (!record(value, depth + 1, out, seen)) return false;
    }
    return true;
  }
  if (t == &PyList_Type || t == &PyTuple_Type) {
    const bool list = t == &PyList_Type;
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    out.push_back(size_item(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!record(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i), depth + 1, out, seen)) return false;
  }
  return true;
}

// Whether the members of a container have the recorded shape from *at on (its own item
// matched already); advances *at past them. The recorded objects are alive (held), so an equal
// identity is the same object; only containers can have changed. A repeated container was
// checked where it was first met in this same walk. The shape ends in a 0 item, which matches
// nothing, so no comparison reads past it.
bool same_members(PyObject* o, const std::uintptr_t*& at);

inline bool same_member(PyObject* v, const std::uintptr_t*& at) {
  const std::uintptr_t item = *at;
  if (item == leaf_item(v) || item == repeat_item(v)) {
    ++at;
    return true;
  }
  if (item != object_item(v)) return false;
  ++at;
  return same_members(v, at);
}

bool same_members(PyObject* o, const std::uintptr_t*& at) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyDict_Type) {
    const Py_ssize_t n = PyDict_Size(o);
    if (*at != size_item(n)) return false;
    ++at;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyDict_Next(o, &pos, &key, &value);  // n entries: each call finds one
      if (*at != object_item(key)) return false;
      ++at;
      if (!same_member(value, at)) return false;
    }
    return true;
  }
  const bool list = t == &PyList_Type;
  const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  if (*at != size_item(n)) return false;
  ++at;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!same_member(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i), at)) return false;
  return true;
}

bool unchanged(PyObject* root, const std::vector<std::uintptr_t>& shape) {
  const std::uintptr_t* at = shape.data();
  return same_member(root, at) && *at == 0;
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
  if (!unchanged(description, e.shape)) {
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
  if (!record(description, 0, shape_, seen_)) return false;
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
