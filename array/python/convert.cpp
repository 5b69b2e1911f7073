// array/python/convert.cpp: dims, flat data and ndarray objects.
#include "array/python/convert.hpp"

#include "core/py/convert.hpp"

#include <cxxabi.h>

namespace vorka::array {

namespace {

// Calls f(i, n, item) for each item of a sequence (not a str); lists and tuples are read directly.
template <class F>
void for_each_item(PyObject* o, F f) {
  if (PyList_CheckExact(o)) {
    // The length is read once, so items appended during the walk are ignored and i stays below the
    // n that the callbacks size their storage with.
    Py_ssize_t n = PyList_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A strong reference: an item's __float__ may change the list under us.
      py::Ref item = py::Ref::borrow(PyList_GetItem(o, i));
      if (!item) throw py::PythonError{};  // the list shrank meanwhile: IndexError
      f(i, n, item.get());
    }
    return;
  }
  if (PyTuple_CheckExact(o)) {
    Py_ssize_t n = PyTuple_Size(o);
    // A tuple keeps its items for as long as the caller holds it, so no extra reference is taken.
    for (Py_ssize_t i = 0; i < n; ++i) f(i, n, PyTuple_GetItem(o, i));  // borrowed
    return;
  }
  py::Ref seq = py::sequence_fast(o);
  Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) throw py::PythonError{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
    f(i, n, item.get());
  }
}

std::uint64_t to_u64(PyObject* item) {
  if (PyLong_CheckExact(item)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(item);
    // All ones is both the error marker and the valid value 2^64 - 1; the pending error tells them
    // apart.
    if (v != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) return v;
    // The interpreter's error is dropped first, so that only the C++ one is left to report.
    PyErr_Clear();
    throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
  }
  return py::extract_unsigned_long_long(item);
}

double to_f64(PyObject* item) {
  // An exact float runs no user code and cannot fail, so even -1.0 needs no error check.
  if (PyFloat_CheckExact(item)) return PyFloat_AsDouble(item);
  double v = PyFloat_AsDouble(item);
  if (v == -1.0 && PyErr_Occurred()) throw py::PythonError{};
  return v;
}

}  // namespace

Dims extract_dims(PyObject* o, const char* arg) {
  try {
    Dims out;
    for_each_item(o, [&](Py_ssize_t i, Py_ssize_t n, PyObject* item) {
      // An empty sequence never gets here and leaves out empty, which is the shape with no axes.
      if (i == 0) out.reserve(static_cast<std::size_t>(n));
      out.push_back(to_u64(item));
    });
    return out;
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception; it must travel on and not
    // become an argument error.
    throw;
  } catch (...) {
    py::Args::rethrow_for(arg);
  }
}

Data extract_flat_data(PyObject* o, const char* arg) {
  try {
    Data out;
    for_each_item(o, [&](Py_ssize_t i, Py_ssize_t n, PyObject* item) {
      // Sized once so each item can be stored by index; if a conversion throws, out is discarded
      // with its unwritten elements.
      if (i == 0) out.resize_uninit(static_cast<std::size_t>(n));
      out[static_cast<std::size_t>(i)] = to_f64(item);
    });
    return out;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(arg);
  }
}

Dims dims_arg(const py::Args& a, const char* name) {
  PyObject* o = a.get(name);
  // A null here means the argument was not passed, so it is reported before extract_dims would use
  // the pointer.
  if (!o) throw Error(ErrorKind::type, fill("missing required argument '{}'", name));
  return extract_dims(o, name);
}

double float_arg(const py::Args& a, const char* name) { return a.extract<double>(name); }

const NdArray& borrow_ndarray(PyObject* o) { return py::unwrap_checked<NdArray>(o); }

py::Ref wrap_ndarray(NdArray a) { return py::new_object<NdArray>(std::move(a)); }

}  // namespace vorka::array
