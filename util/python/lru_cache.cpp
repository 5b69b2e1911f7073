// util/python/lru_cache.cpp: the LruCache class of vorka._util.
#include "util/lru_cache.hpp"
#include "util/python/functions.hpp"

#include "core/py/cls.hpp"
#include "core/seconds.hpp"

namespace vorka::util {
namespace {

// The state behind a Python LruCache object. Values are stored as Refs, so the cache keeps each
// one alive until its entry is dropped or its value is moved out.
struct PyLruCache {
  LruCache<py::Ref> cache;
  PyLruCache(std::uint64_t max_size, std::optional<std::chrono::nanoseconds> ttl) : cache(max_size, ttl) {}
};

// Turns seconds into a time to live, throwing a ValueError for any value seconds_to_span rejects.
// For 1.5 the span is 1 second and 500000000 nanoseconds.
std::optional<std::chrono::nanoseconds> ttl_of(double secs) {
  SecondsSpan span;
  // A ValueError, so that `except Exception` sees it.
  if (auto fault = seconds_to_span(secs, span, TieRounding::to_even); fault != SecondsFault::none)
    throw Error(ErrorKind::value, std::string(seconds_fault_text(fault)));
  // Past 2^63 ns (292 years) nothing can expire in this process's life.
  constexpr std::uint64_t max_secs = 9'000'000'000;
  // This has to come before the conversion below. A signed 64-bit nanosecond count ends near
  // 9.22e9 seconds, so anything under 9e9 fits with its fraction added, while larger values are
  // clamped to the maximum.
  if (span.sec >= max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(span.sec) + std::chrono::nanoseconds(span.nsec);
}

const py::Signature new_sig{"LruCache(max_size, ttl_secs=None)", "", "LruCache"};

PyObject* lru_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    auto max_size = a.extract<std::uint64_t>("max_size");
    std::optional<std::chrono::nanoseconds> ttl;
    // Without a ttl_secs value ttl stays empty, which means that entries do not expire.
    if (auto secs = a.extract_optional<double>("ttl_secs")) ttl = ttl_of(*secs);
    return py::make_instance<PyLruCache>(type, max_size, ttl);
  });
}

// Callers go on using the view after the parsed arguments are gone, so it must point into the str
// object's own UTF-8 data and not into the Args.
std::string_view key_arg(const py::Args& a) { return a.extract<std::string_view>("key"); }

// The key of a call whose only argument is positional (the common case), without the parser.
std::string_view quick_key(PyObject* const* args, Py_ssize_t n, PyObject* kw, const py::Signature& sig) {
  // PyVectorcall_NARGS strips the flag bit that a vectorcall may set in n, so n itself must not be
  // compared. A key that is not a str falls through to the parser, which deals with the error.
  if (PyVectorcall_NARGS(n) == 1 && !kw && py::is_str(args[0])) return py::utf8(args[0]);
  return key_arg(sig.parse(args, n, kw));
}

// Values evicted or purged are released here, after the table is consistent; a finaliser that
// calls back into the cache meets the borrow still held and gets "Already borrowed".
const py::Signature put_sig{"put($self, key, value)", "Insert a key-value pair.", "LruCache"};
PyObject* lru_put(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    std::string_view key;
    // Owns a reference before the cache is touched; put then moves it into the table.
    py::Ref value;
    if (PyVectorcall_NARGS(n) == 2 && !kw && py::is_str(args[0])) {
      key = py::utf8(args[0]);
      value = py::Ref::borrow(args[1]);
    } else {
      auto a = put_sig.parse(args, n, kw);
      key = key_arg(a);
      value = py::Ref::borrow(a.get("value"));
    }
    // Borrowed only once the arguments are known to be good, so a bad call fails without touching
    // the cache.
    auto c = py::borrow_mut<PyLruCache>(self);
    LruCache<py::Ref>::Dropped dropped;
    // The value replaced under the same key comes back in old and goes to the caller, while
    // entries pushed out on the way land in dropped.
    auto old = c->cache.put(key, std::move(value), dropped);
    dropped = {};
    // None stands for "no earlier value", so a replaced value that was itself None looks the same
    // to the caller.
    return old ? std::move(*old) : py::none();
  });
}

const py::Signature get_sig{"get($self, key)", "Get a value by key.", "LruCache"};
PyObject* lru_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto key = quick_key(args, n, kw, get_sig);
    // A lookup needs the mutable borrow because it can change the table: get may hand entries over
    // to dropped.
    auto c = py::borrow_mut<PyLruCache>(self);
    LruCache<py::Ref>::Dropped dropped;
    const py::Ref* v = c->cache.get(key, dropped);
    // v points into the cache, so the value is copied, with its own reference, before finalisers
    // run and before the borrow ends. A miss and a stored None both give None; contains_key tells
    // them apart.
    py::Ref out = v ? *v : py::none();
    dropped = {};
    return out;
  });
}

const py::Signature remove_sig{"remove($self, key)", "Remove a key, returning its value.", "LruCache"};
PyObject* lru_remove(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto key = quick_key(args, n, kw, remove_sig);
    auto c = py::borrow_mut<PyLruCache>(self);
    // The value moves out to the caller, so nothing is released here and no Dropped list is
    // needed.
    auto old = c->cache.remove(key);
    return old ? std::move(*old) : py::none();
  });
}

const py::Signature contains_sig{"contains_key($self, key)", "Check if a key exists.", "LruCache"};
PyObject* lru_contains(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto key = quick_key(args, n, kw, contains_sig);
    // A shared borrow is enough, as this check, unlike get, neither changes the table nor releases
    // values.
    auto c = py::borrow<PyLruCache>(self);
    return py::boolean(c->cache.contains(key));
  });
}

const py::Signature clear_sig{"clear($self)", "Clear all entries.", "LruCache"};
PyObject* lru_clear(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // Parsed only to reject unexpected arguments; the result is not used.
    clear_sig.parse(args, n, kw);
    auto c = py::borrow_mut<PyLruCache>(self);
    LruCache<py::Ref>::Dropped dropped;
    c->cache.clear(dropped);
    dropped = {};
    return py::none();
  });
}

const py::Signature purge_sig{"purge_expired($self)", "Remove all expired entries.", "LruCache"};
PyObject* lru_purge(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    purge_sig.parse(args, n, kw);
    auto c = py::borrow_mut<PyLruCache>(self);
    LruCache<py::Ref>::Dropped dropped;
    c->cache.purge_expired(dropped);
    dropped = {};
    return py::none();
  });
}

PyObject* lru_capacity(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyLruCache>(self)->cache.capacity()); });
}

// Backs len() through the Py_sq_length slot. That slot returns a size and not an object, hence
// entry_size in place of entry.
Py_ssize_t lru_len(PyObject* self) {
  return py::entry_size([&] { return py::borrow<PyLruCache>(self)->cache.size(); });
}

// Ties the functions above to the Python type. The capacity entry has a null setter, which makes
// the attribute read-only.
const py::ClassSpec<PyLruCache> lru_spec{{
    .name = "LruCache",
    .doc = "LruCache(max_size, ttl_secs=None)\n--\n\nA Python-accessible LRU cache with optional TTL.\n\nArgs:\n"
           "    max_size: Maximum number of entries\n    ttl_secs: Optional TTL in seconds (None for no expiration)",
    .new_ = lru_new,
    .methods = {{"put", lru_put, &put_sig},
                {"get", lru_get, &get_sig},
                {"remove", lru_remove, &remove_sig},
                {"contains_key", lru_contains, &contains_sig},
                {"clear", lru_clear, &clear_sig},
                {"purge_expired", lru_purge, &purge_sig}},
    .getset = {{"capacity", lru_capacity, nullptr, "Return the max capacity."}},
    .slots = {{Py_sq_length, reinterpret_cast<void*>(lru_len)}},
}};

}  // namespace

void add_lru_cache(PyObject* module) { py::module_add(module, "LruCache", py::type_object<PyLruCache>()); }

}  // namespace vorka::util
