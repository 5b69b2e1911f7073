// array/python/convert.hpp: the conversions every binding of the array module shares.
//
// All of these run with the interpreter lock held, on the calling thread.
#pragma once

#include "array/ndarray.hpp"
#include "core/py/cls.hpp"

namespace vorka::array {

// A sequence (not a str) of non-negative ints: TypeError naming `arg`, OverflowError for a
// negative or too large entry.
Dims extract_dims(PyObject* o, const char* arg);
// A flat sequence (not a str) of numbers, each through the interpreter's float conversion;
// TypeError naming `arg` (a nested list is refused because its items are not numbers).
Data extract_flat_data(PyObject* o, const char* arg);

// For methods without parameters: the parser runs only when something was passed (to raise its
// error); the common call with nothing skips it.
inline void check_no_args(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || kwnames != nullptr) sig.parse(args, nargs, kwnames);
}

// Argument helpers over a parsed signature.
Dims dims_arg(const py::Args& a, const char* name);
double float_arg(const py::Args& a, const char* name);

// The array of an ndarray object (TypeError for anything else), valid while the object lives.
const NdArray& borrow_ndarray(PyObject* o);
// A new ndarray object that owns the array.
py::Ref wrap_ndarray(NdArray a);

}  // namespace vorka::array
