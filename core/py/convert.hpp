// core/py/convert.hpp: native values to Python objects and back.
//
// Building:   py::str("x"), py::bytes(buf), py::integer(5), py::floating(1.5), py::boolean(b), py::none()
// Extracting: py::extract<T>(obj) for std::string, std::string_view (valid while obj lives),
//             py::Bytes, std::int64_t and the other integers (range-checked), double, bool
//             (numpy bools too), py::Dict/py::List/py::Tuple (type-checked Refs), std::optional<T>
//             (None is empty) and std::vector<T> (any sequence but str).
// A failed type check throws TypeError "'{}' object cannot be converted to '{}'"; an integer
// outside the target's range throws OverflowError "out of range integral type conversion attempted".
#pragma once

#include "core/error.hpp"
#include "core/py/ref.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorka::py {

Ref str(std::string_view s);
Ref bytes(std::string_view s);
Ref integer(long long v);
Ref unsigned_integer(unsigned long long v);
Ref floating(double v);
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

std::string type_name(PyObject* o);  // type(o).__name__

// Type checks that skip a call into the interpreter for the exact type (the limited API makes
// PyUnicode_Check and PyDict_Check function calls).
inline bool is_str(PyObject* o) { return Py_TYPE(o) == &PyUnicode_Type || PyUnicode_Check(o); }
inline bool is_dict(PyObject* o) { return Py_TYPE(o) == &PyDict_Type || PyDict_Check(o); }
// numpy's bool scalars (numpy.bool_), which are not bool subclasses: known by their type's name
// and module, so numpy need not be imported.
bool is_numpy_bool(PyObject* o);
[[noreturn]] void conversion_error(PyObject* o, std::string_view target);
std::string_view utf8(PyObject* s);  // a str's text; throws PythonError on bad surrogates

// Marker types for checked Python containers and byte strings.
struct Dict : Ref {};
struct List : Ref {};
struct Tuple : Ref {};
struct Bytes {
  std::string data;
};

template <class T>
struct Extract;

template <class T>
T extract(PyObject* o) {
  return Extract<T>::from(o);
}

template <>
struct Extract<std::string_view> {
  static std::string_view from(PyObject* o) {
    if (!is_str(o)) conversion_error(o, "PyString");
    return utf8(o);
  }
};
template <>
struct Extract<std::string> {
  static std::string from(PyObject* o) { return std::string(Extract<std::string_view>::from(o)); }
};
template <>
struct Extract<Bytes> {
  static Bytes from(PyObject* o);
};
template <>
struct Extract<bool> {
  static bool from(PyObject* o);
};
template <>
struct Extract<double> {
  static double from(PyObject* o);
};
template <>
struct Extract<float> {
  static float from(PyObject* o) { return static_cast<float>(Extract<double>::from(o)); }
};

long long extract_long_long(PyObject* o);            // Python's own TypeError/OverflowError texts
unsigned long long extract_unsigned_long_long(PyObject* o);

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Extract<I> {
  static I from(PyObject* o) {
    if constexpr (std::is_signed_v<I>) {
      long long v = extract_long_long(o);
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
      return static_cast<I>(v);
    } else {
      unsigned long long v = extract_unsigned_long_long(o);
      if (v > std::numeric_limits<I>::max())
        throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
      return static_cast<I>(v);
    }
  }
};

template <>
struct Extract<Ref> {
  static Ref from(PyObject* o) { return Ref::borrow(o); }
};
template <>
struct Extract<Dict> {
  static Dict from(PyObject* o) {
    if (!is_dict(o)) conversion_error(o, "PyDict");
    return Dict{Ref::borrow(o)};
  }
};
template <>
struct Extract<List> {
  static List from(PyObject* o) {
    if (!PyList_Check(o)) conversion_error(o, "PyList");
    return List{Ref::borrow(o)};
  }
};
template <>
struct Extract<Tuple> {
  static Tuple from(PyObject* o) {
    if (!PyTuple_Check(o)) conversion_error(o, "PyTuple");
    return Tuple{Ref::borrow(o)};
  }
};

template <class T>
struct Extract<std::optional<T>> {
  static std::optional<T> from(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Extract<T>::from(o);
  }
};

// o itself when it is a sequence other than str; TypeError otherwise.
Ref sequence_fast(PyObject* o);

template <class T>
struct Extract<std::vector<T>> {
  // A sequence may make each item afresh (a range, a custom __getitem__): a view would outlive it.
  static_assert(!std::is_same_v<T, std::string_view>, "extract std::vector<std::string> instead");
  static std::vector<T> from(PyObject* o) {
    Ref seq = sequence_fast(o);
    Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) throw PythonError{};
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::check(PySequence_GetItem(seq.get(), i));
      out.push_back(Extract<T>::from(item.get()));
    }
    return out;
  }
};

}  // namespace vorka::py
