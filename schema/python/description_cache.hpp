// schema/python/description_cache.hpp: descriptors read from description dicts, kept for reuse.
//
// Callers pass the same description dict call after call; reading it costs more than checking
// that it is unchanged. A cache keeps, per description, the descriptor read from it and the
// shape of its object graph as it was read: every dict, list and tuple with its size and the
// identity of each key and item, in walk order. A later call reuses the descriptor only when a
// fresh walk of the graph meets exactly the same objects; any difference (an entry added,
// removed or replaced, here or in a nested dict or list) drops the entry and reads afresh.
// Only graphs of exact built-in types are kept (dict with str keys, list, tuple, str, int,
// float, bool, None, bytes): reading them runs no user code and the leaves cannot change. The
// cache holds a strong reference to every object of a kept graph, so no identity it compares can
// be reused by a new object. Bounded: a few dozen descriptions of a few thousand objects each;
// an entry whose description only the cache still holds is dropped at the next read.
// Runs with the interpreter lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/py/python.hpp"
#include "schema/descriptor.hpp"

namespace vorka::schema {

class DescriptionCache {
 public:
  using Read = std::function<TypeDescriptor(PyObject*)>;

  explicit DescriptionCache(Read read) : read_(std::move(read)) {}
  DescriptionCache(const DescriptionCache&) = delete;
  DescriptionCache& operator=(const DescriptionCache&) = delete;

  // The descriptor of the description: the kept one when its graph is unchanged, else read
  // afresh (and kept when it can be). read's exceptions pass through. caller_refs: the
  // references the call itself holds to the description (its argument slot, the caller's own
  // handle); a description that nothing else holds (a literal written in the call) dies with
  // the call and is read without being kept.
  std::shared_ptr<const TypeDescriptor> get(PyObject* description, Py_ssize_t caller_refs);

  // The same for a caller that must run no user code and raise nothing at this point: nullptr
  // when the description is not one the cache can keep, or reading it failed (the exception is
  // cleared; the caller's full path reads it again and raises). A read that meets a pattern to
  // compile (PatternPending, schema/constraints.hpp) passes it through, keeping nothing. The descriptor stays valid
  // until the next call into this cache or into Python code.
  const TypeDescriptor* get_pure(PyObject* description, Py_ssize_t caller_refs);

  // Entries kept now (for tests of the bound).
  std::size_t size() const noexcept;

  static constexpr std::size_t capacity = 64;

  // The containers one shape walk has met (for the walk; not part of the interface proper).
  struct Seen {
    static constexpr std::size_t few_limit = 32;
    std::vector<PyObject*> few;
    std::unordered_set<PyObject*> many;
    bool insert(PyObject* o);  // false when met before
    void clear();
  };

 private:
  struct Entry {
    std::vector<std::uintptr_t> shape;  // objects (held: one strong reference each) and sizes
    std::shared_ptr<const TypeDescriptor> descriptor;
  };

  Entry* find(PyObject* description);
  static bool temporary(PyObject* description, Py_ssize_t caller_refs);
  // Takes the description's shape into shape_; false when it cannot be kept.
  bool record_shape(PyObject* description);
  void release(std::size_t i);
  void sweep();
  void keep(PyObject* description, std::vector<std::uintptr_t>&& shape,
            std::shared_ptr<const TypeDescriptor> descriptor);

  Read read_;
  PyObject* roots_[capacity] = {};  // the descriptions, each its entry's first object; null when free
  Entry entries_[capacity];
  std::size_t last_hit_ = 0, next_victim_ = 0, live_ = 0;
  std::vector<std::uintptr_t> shape_;                // room reused from call to call
  Seen seen_;
  std::optional<TypeDescriptor> scratch_;  // the last description read for one call only
};

}  // namespace vorka::schema
