// core/py/convert.cpp: scalar conversions between native values and Python objects.
#include "core/py/convert.hpp"

#include <cstring>

namespace vorka::py {

// Converts between C++ scalars and Python objects in both directions. Builders hand the C API's
// new reference to a Ref; extractors return a native value or throw, Error for a wrong type and
// PythonError where a C API call has left its exception set. type_name feeds both the mismatch
// message and the numpy bool test, and text is read through utf8, whose view borrows from the str.
Ref str(std::string_view s) {
  // Bytes that are not valid UTF-8 become lone surrogates instead of an error, 0xFF as U+DCFF;
  // utf8() then throws for that str.
  return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}
Ref bytes(std::string_view s) {
  return Ref::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref integer(long long v) { return Ref::check(PyLong_FromLongLong(v)); }
Ref unsigned_integer(unsigned long long v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
Ref floating(double v) { return Ref::check(PyFloat_FromDouble(v)); }

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return std::string(utf8(name.get()));
}

void conversion_error(PyObject* o, std::string_view target) {
  throw Error(ErrorKind::type, fill("'{}' object cannot be converted to '{}'", type_name(o), target));
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // The buffer is cached in the str and owned by it, so the view must not outlive s. The length
  // comes from n, so embedded NULs survive.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw PythonError{};
  return {p, static_cast<std::size_t>(n)};
}

Bytes Extract<Bytes>::from(PyObject* o) {
  if (!PyBytes_Check(o)) conversion_error(o, "PyBytes");
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw PythonError{};
  return Bytes{std::string(p, static_cast<std::size_t>(n))};
}

bool Extract<bool>::from(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw PythonError{};
    return truth != 0;
  }
  conversion_error(o, "PyBool");
}

bool is_numpy_bool(PyObject* o) {
  std::string name = type_name(o);
  // Python's own bool passes this test too; only the module check below tells it from numpy's.
  if (name != "bool_" && name != "bool") return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &n) : nullptr;
  if (!m) PyErr_Clear();
  return m && std::string_view(m, static_cast<std::size_t>(n)) == "numpy";
}

double Extract<double>::from(PyObject* o) {
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

long long extract_long_long(PyObject* o) {
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    return v;
  }
  // __index__ admits integer-like objects but not floats: 3.0 raises TypeError rather than being
  // cut to 3.
  Ref index = Ref::check(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  return v;
}

unsigned long long extract_unsigned_long_long(PyObject* o) {
  Ref index = PyLong_Check(o) ? Ref::borrow(o) : Ref::check(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is also the valid maximum, hence the second test.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative numbers and numbers too large both mean: out of the target's range.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
    }
    throw PythonError{};
  }
  return v;
}

Ref sequence_fast(PyObject* o) {
  if (PyUnicode_Check(o)) throw Error(ErrorKind::type, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) conversion_error(o, "Sequence");
  // Nothing is copied into a list, so callers fetch the items by index.
  return Ref::borrow(o);
}

}  // namespace vorka::py
