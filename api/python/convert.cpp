// api/python/convert.cpp: the nine conversion rules, with fast paths for exact built-in types.
#include "api/python/convert.hpp"
#include "core/hash.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/errors.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "core/py_json.hpp"

namespace vorka::api {
namespace {

[[noreturn]] void too_deep() {
  throw py::Raise(PyExc_RecursionError, text(Errc::value_too_deep, schema::max_value_depth));
}

py::Ref text(std::string_view s) {
  return py::Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Python str objects for object keys met before, shared by every conversion: the keys of
// bodies and records repeat from element to element and from call to call. A hit costs a hash
// of the key's bytes and one compare, and the str carries its hash already, so the dict insert
// does not hash it again. Direct-mapped: a collision replaces the slot. Used with the
// interpreter lock held; kept for the process. The strs are not interned, so a client's
// keys pin no memory beyond the fixed slots.
class KeyCache {
 public:
  static constexpr std::size_t max_key = 32;

  // The str for key: borrowed from the cache until the next get(), or, for a long key, held
  // by `hold`.
  PyObject* get(std::string_view key, py::Ref& hold) {
    if (key.size() > max_key) {
      hold = text(key);
      return hold.get();
    }
    Slot& s = slots_[key_hash(key) & (slot_count - 1)];
    if (s.str && s.size == key.size() && std::memcmp(s.text, key.data(), key.size()) == 0) return s.str;
    py::Ref fresh = text(key);
    py::Ref evicted = py::Ref::steal(std::exchange(s.str, fresh.release()));
    s.size = static_cast<std::uint8_t>(key.size());
    std::memcpy(s.text, key.data(), key.size());
    return s.str;
  }

 private:
  static constexpr std::size_t slot_count = 512;
  struct Slot {
    PyObject* str = nullptr;  // owned
    std::uint8_t size = 0;
    char text[max_key];
  };


  Slot slots_[slot_count];
};

KeyCache& key_cache() {
  static auto* cache = new KeyCache;  // never destroyed: its strs must not outlive the interpreter's end
  return *cache;
}

py::Ref to_py(const ApiValue& value) {
  switch (kind_of(value)) {
    case ApiKind::null: return py::none();
    case ApiKind::boolean: return py::boolean(value.as_bool());
    case ApiKind::integer: return py::Ref::check(PyLong_FromLongLong(value.as_int()));
    case ApiKind::big_integer: return py::Ref::check(PyLong_FromString(value.as_big_int().c_str(), nullptr, 10));
    case ApiKind::float_: return py::Ref::check(PyFloat_FromDouble(value.as_float()));
    case ApiKind::string: return text(value.as_string());
    case ApiKind::bytes: return py::bytes(value.as_bytes());
    case ApiKind::list: {
      const auto& items = value.as_list();
      py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());  // steals
      return out;
    }
    case ApiKind::object: {
      py::Ref out = py::Ref::check(PyDict_New());
      KeyCache& keys = key_cache();
      for (const auto& [key, item] : value.as_object()) {
        py::Ref v = to_py(item);
        py::Ref hold;
        PyObject* k = keys.get(key, hold);  // borrowed; the insert takes its own reference
        if (PyDict_SetItem(out.get(), k, v.get()) < 0) throw py::PythonError{};
      }
      return out;
    }
  }
  return py::none();
}

// Exact built-in types whose conversion runs no user code and makes no Python object: their
// containers need not hold them by a strong reference while they are converted.
bool is_plain_leaf(PyTypeObject* type) {
  return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
         type == Py_TYPE(Py_None) || type == &PyBytes_Type;
}

// Python -> ApiValue by core/py_json.hpp's rule, the one every JSON writer of the library
// follows, but for bytes: the server's value tree holds them (uploaded files), and its JSON
// writer gives them their Base64 text. When given a `copy` slot, it also fills it with what to_py would make of the
// converted value, in the same pass: an immutable object that converts to itself (exact str,
// int, float, bool, None, bytes) is shared, the rest made from the converted value.
class ToApi {
 public:
  // Fills a null value in place: no intermediate value is built and moved.
  void convert(ApiValue& out, PyObject* o, std::size_t depth, py::Ref* copy) {
    // Exact built-in types first, by one pointer comparison each: nearly all values met, and no
    // user code can run for them.
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(o, &n);
      if (!p) throw py::PythonError{};  // a lone surrogate: UnicodeEncodeError
      // `out` is null, with nothing to destroy: the text is made in its place (emplace would
      // first visit the variant to reset it).
      std::construct_at(&out.v, std::in_place_index<4>, p, static_cast<std::size_t>(n));
      return same(o, copy);
    }
    if (type == &PyLong_Type) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
      if (!overflow) {
        out.v.emplace<std::int64_t>(v);
      } else {
        py::Ref held = py::Ref::borrow(o);  // its digits are made as a str: a container's item is held
        out = ApiValue::big_integer(py_json::int_digits(o));
      }
      return same(o, copy);
    }
    if (type == &PyFloat_Type) {
      out.v.emplace<double>(PyFloat_AsDouble(o));
      return same(o, copy);
    }
    if (type == &PyBool_Type) {
      out.v.emplace<bool>(o == Py_True);
      return same(o, copy);
    }
    if (o == Py_None) return same(o, copy);  // out is null already
    if (type == &PyDict_Type) return object(out, o, depth, copy);
    if (type == &PyList_Type) return list(out, o, depth, copy);
    if (type == &PyBytes_Type) {
      out = bytes(o);
      return same(o, copy);
    }
    generic(out, o, depth, copy);
  }

 private:
  static void same(PyObject* o, py::Ref* copy) {
    if (copy) *copy = py::Ref::borrow(o);
  }
  static void made(const ApiValue& v, py::Ref* copy) {
    if (copy) *copy = to_py(v);
  }

  static void integer(ApiValue& out, PyObject* exact) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(exact, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    if (!overflow) out.v.emplace<std::int64_t>(v);
    else out = ApiValue::big_integer(py_json::int_digits(exact));
  }

  // Subclasses and the rule's other types, in the rule's order (core/py_json.hpp).
  void generic(ApiValue& out, PyObject* o, std::size_t depth, py::Ref* copy) {
    if (PyLong_Check(o)) {
      py::Ref exact = py::Ref::check(PyNumber_Index(o));  // an IntEnum member: its int value
      integer(out, exact.get());
      return made(out, copy);
    }
    if (PyFloat_Check(o)) {
      double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) throw py::PythonError{};
      out.v.emplace<double>(d);
      return made(out, copy);
    }
    if (PyUnicode_Check(o)) {
      out.v.emplace<std::string>(py::utf8(o));
      return made(out, copy);
    }
    if (PyList_Check(o)) return list(out, o, depth, copy);
    if (PyTuple_Check(o)) {
      py::Ref items = py::Ref::check(PySequence_List(o));
      return list(out, items.get(), depth, copy);
    }
    if (PyDict_Check(o)) return object(out, o, depth, copy);
    if (PyBytes_Check(o)) {
      out = bytes(o);
      return made(out, copy);
    }
    if (py::Ref items = py_json::set_items(o)) return list(out, items.get(), depth, copy);
    if (py::Ref index = py_json::index_of(o)) {
      integer(out, index.get());
      return made(out, copy);
    }
    if (py::Ref value = py_json::stand_in(o)) {
      if (depth >= schema::max_value_depth) too_deep();  // a stand-in's stand-in, and so on
      return convert(out, value.get(), depth + 1, copy);
    }
    py::Ref text = py_json::text_form(o);  // the rule's TypeError for what JSON cannot hold
    out.v.emplace<std::string>(py::utf8(text.get()));
    made(out, copy);
  }

  static ApiValue bytes(PyObject* o) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw py::PythonError{};
    return ApiValue::bytes(std::string(data, static_cast<std::size_t>(n)));
  }

  // An element or member value; held by a strong reference unless its conversion cannot run
  // user code or make an object (whose allocation may start the cycle collector, which runs
  // finalizers).
  void member(ApiValue& out, PyObject* o, std::size_t depth, py::Ref* copy) {
    if (is_plain_leaf(Py_TYPE(o))) return convert(out, o, depth, copy);
    py::Ref held = py::Ref::borrow(o);
    convert(out, held.get(), depth, copy);
  }

  void list(ApiValue& out, PyObject* o, std::size_t depth, py::Ref* copy) {
    if (depth >= schema::max_value_depth) too_deep();
    auto& items = out.v.emplace<ApiList>();
    Py_ssize_t n = PyList_Size(o);
    items.reserve(static_cast<std::size_t>(n));
    std::vector<py::Ref> copies;  // the list is made when its length is final
    if (copy) copies.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(o, i);  // borrowed
      if (!item) throw py::PythonError{};
      bool leaf = is_plain_leaf(Py_TYPE(item));
      member(items.emplace_back(), item, depth + 1, copy ? &copies.emplace_back() : nullptr);
      // Converting anything else may run code that changes the list: its length is read again.
      if (!leaf) n = PyList_Size(o);
    }
    if (!copy) return;
    *copy = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(copies.size())));
    for (std::size_t i = 0; i < copies.size(); ++i)
      PyList_SetItem(copy->get(), static_cast<Py_ssize_t>(i), copies[i].release());  // steals
  }

  void object(ApiValue& out, PyObject* o, std::size_t depth, py::Ref* copy) {
    if (depth >= schema::max_value_depth) too_deep();
    auto& pairs = out.v.emplace<ApiObject>();
    pairs.reserve(static_cast<std::size_t>(PyDict_Size(o)));
    if (copy) *copy = py::Ref::check(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *k, *v;  // borrowed; see member() and below for when they are held
    while (PyDict_Next(o, &pos, &k, &v)) {
      const bool exact_key = Py_TYPE(k) == &PyUnicode_Type;
      if (!exact_key && !PyUnicode_Check(k)) py::conversion_error(k, "PyString");
      std::string_view name = py::utf8(k);
      // Only this loop adds to pairs, so the reference stays valid while the value is converted.
      auto& pair = pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
      if (!copy) {
        member(pair.second, v, depth + 1, nullptr);
        continue;
      }
      // The copy's key: an exact str is its own text; another str becomes a plain one, as
      // to_py would make it. Held while the value's conversion may run user code.
      py::Ref key;
      if (exact_key) {
        key = py::Ref::borrow(k);
      } else {
        py::Ref hold;
        key = py::Ref::borrow(key_cache().get(name, hold));
      }
      py::Ref item;
      member(pair.second, v, depth + 1, &item);
      if (PyDict_SetItem(copy->get(), key.get(), item.get()) < 0) throw py::PythonError{};
    }
  }
};

}  // namespace

py::Ref api_value_to_py(const ApiValue& value) { return to_py(value); }

ApiValue py_to_api_value(PyObject* obj) {
  ApiValue out;
  ToApi().convert(out, obj, 0, nullptr);
  return out;
}

ApiValue py_to_api_value(PyObject* obj, py::Ref& copy) {
  ApiValue out;
  ToApi().convert(out, obj, 0, &copy);
  return out;
}

ApiValue handler_result_to_api_value(PyObject* obj) {
  ApiValue out;
  ToApi().convert(out, obj, 0, nullptr);
  return out;
}

}  // namespace vorka::api
