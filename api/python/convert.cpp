// api/python/convert.cpp: the nine conversion rules, with fast paths for exact built-in types.
#include "api/python/convert.hpp"

#include <unordered_map>
#include <vector>

#include "api/errors.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"

namespace vorka::api {
namespace {

[[noreturn]] void too_deep() {
  throw py::Raise(PyExc_RecursionError, text(Errc::value_too_deep, schema::max_value_depth));
}

// The UTF-8 of a str whose surrogates (which UTF-8 cannot hold) become U+FFFD each.
std::string lossy_text(PyObject* s) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
  PyErr_Clear();
  // "surrogatepass" writes each surrogate as ED A0..BF xx, a sequence valid UTF-8 never holds.
  py::Ref raw = py::Ref::check(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(raw.get(), &data, &size) < 0) throw py::PythonError{};
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (b == 0xED && i + 2 < size && (static_cast<unsigned char>(data[i + 1]) & 0xE0) == 0xA0) {
      out += "\xEF\xBF\xBD";
      i += 2;
      continue;
    }
    out.push_back(data[i]);
  }
  return out;
}

class ToApi {
 public:
  explicit ToApi(bool strict_text) : strict_text_(strict_text) {}

  ApiValue convert(PyObject* o, std::size_t depth) {
    // Exact built-in types first, by one pointer comparison each: nearly all values met, and no
    // user code can run for them.
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
      Py_ssize_t n = 0;
      if (const char* p = PyUnicode_AsUTF8AndSize(o, &n)) return ApiValue::string(std::string(p, static_cast<std::size_t>(n)));
      PyErr_Clear();
      return str_text(o);
    }
    if (type == &PyLong_Type) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (!overflow) {
        if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
        return ApiValue::integer(v);
      }
      double d = PyLong_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return str_text(o);
      }
      return ApiValue::float_(d);
    }
    if (type == &PyFloat_Type) return ApiValue::float_(PyFloat_AsDouble(o));
    if (type == &PyBool_Type) return ApiValue::boolean(o == Py_True);
    if (o == Py_None) return ApiValue::null();
    if (type == &PyDict_Type) return object(o, depth);
    if (type == &PyList_Type) return list(o, depth);
    if (type == &PyBytes_Type) return bytes(o);
    return generic(o, depth);
  }

 private:
  ApiValue generic(PyObject* o, std::size_t depth) {
    if (PyIndex_Check(o)) {
      if (py::Ref index = py::Ref::steal(PyNumber_Index(o))) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return ApiValue::integer(v);
      }
      PyErr_Clear();
    }
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return ApiValue::float_(d);
    PyErr_Clear();
    if (PyUnicode_Check(o)) {
      Py_ssize_t n = 0;
      if (const char* p = PyUnicode_AsUTF8AndSize(o, &n)) return ApiValue::string(std::string(p, static_cast<std::size_t>(n)));
      PyErr_Clear();
    }
    if (PyBytes_Check(o)) return bytes(o);
    if (PyList_Check(o)) return list(o, depth);
    if (PyDict_Check(o)) return object(o, depth);
    return str_text(o);
  }

  ApiValue str_text(PyObject* o) {
    py::Ref s = py::Ref::check(PyObject_Str(o));
    if (strict_text_) return ApiValue::string(std::string(py::utf8(s.get())));
    return ApiValue::string(lossy_text(s.get()));
  }

  static ApiValue bytes(PyObject* o) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw py::PythonError{};
    return ApiValue::bytes(std::string(data, static_cast<std::size_t>(n)));
  }

  ApiValue list(PyObject* o, std::size_t depth) {
    if (depth >= schema::max_value_depth) too_deep();
    ApiList items;
    items.reserve(static_cast<std::size_t>(PyList_Size(o)));
    // The length is read each turn: converting an element may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GetItem(o, i));
      if (!item) throw py::PythonError{};
      items.push_back(convert(item.get(), depth + 1));
    }
    return ApiValue::list(std::move(items));
  }

  ApiValue object(PyObject* o, std::size_t depth) {
    if (depth >= schema::max_value_depth) too_deep();
    ApiObject pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_Size(o)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      py::Ref key = py::Ref::borrow(k), value = py::Ref::borrow(v);  // held while user code may run
      if (!PyUnicode_Check(key.get())) py::conversion_error(key.get(), "PyString");
      std::string name(py::utf8(key.get()));
      pairs.emplace_back(std::move(name), convert(value.get(), depth + 1));
    }
    return ApiValue::object(std::move(pairs));
  }

  bool strict_text_;
};

// One conversion: inside lists, the same key text met again (the members of a list of records)
// reuses one str object, as Python's own JSON reader does; elsewhere keys rarely repeat and
// are made directly.
class ToPy {
 public:
  py::Ref convert(const ApiValue& value, bool in_list = false) {
    switch (kind_of(value)) {
      case ApiKind::null: return py::none();
      case ApiKind::boolean: return py::boolean(value.as_bool());
      case ApiKind::integer: return py::Ref::check(PyLong_FromLongLong(value.as_int()));
      case ApiKind::float_: return py::Ref::check(PyFloat_FromDouble(value.as_float()));
      case ApiKind::string: return text(value.as_string());
      case ApiKind::bytes: return py::bytes(value.as_bytes());
      case ApiKind::list: {
        const auto& items = value.as_list();
        py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i)
          PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), convert(items[i], true).release());  // steals
        return out;
      }
      case ApiKind::object: {
        py::Ref out = py::Ref::check(PyDict_New());
        for (const auto& [key, item] : value.as_object()) {
          py::Ref v = convert(item, in_list);
          if (in_list) {
            if (PyDict_SetItem(out.get(), key_object(key), v.get()) < 0) throw py::PythonError{};
          } else {
            py::Ref k = text(key);
            if (PyDict_SetItem(out.get(), k.get(), v.get()) < 0) throw py::PythonError{};
          }
        }
        return out;
      }
    }
    return py::none();
  }

 private:
  static py::Ref text(const std::string& s) {
    return py::Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  }

  // Borrowed from the cache, which holds it until the conversion ends.
  PyObject* key_object(const std::string& key) {
    if (key.size() > 64) {  // long keys are rare; not worth hashing
      long_keys_.push_back(text(key));
      return long_keys_.back().get();
    }
    auto [it, fresh] = keys_.try_emplace(key);
    if (fresh) it->second = text(key);
    return it->second.get();
  }

  std::unordered_map<std::string_view, py::Ref> keys_;  // views into the converted tree
  std::vector<py::Ref> long_keys_;
};

}  // namespace

py::Ref api_value_to_py(const ApiValue& value) { return ToPy().convert(value); }
ApiValue py_to_api_value(PyObject* obj) { return ToApi(false).convert(obj, 0); }
ApiValue handler_result_to_api_value(PyObject* obj) { return ToApi(true).convert(obj, 0); }

}  // namespace vorka::api
