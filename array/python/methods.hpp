// array/python/methods.hpp: the method bodies of ndarray, defined in several files and listed
// in one table (ndarray_type.cpp) so the class keeps its documented method order.
#pragma once

#include "array/python/convert.hpp"
#include "core/py/cls.hpp"

namespace vorka::array {

#define VORKA_ARRAY_METHOD(name) \
  extern const py::Signature name##_sig; \
  PyObject* name##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// ndarray_type.cpp
VORKA_ARRAY_METHOD(zeros);
VORKA_ARRAY_METHOD(ones);
VORKA_ARRAY_METHOD(full);
VORKA_ARRAY_METHOD(arange);
VORKA_ARRAY_METHOD(tolist);
// ops_methods.cpp
VORKA_ARRAY_METHOD(reshape);
VORKA_ARRAY_METHOD(flatten);
VORKA_ARRAY_METHOD(transpose);
VORKA_ARRAY_METHOD(dot);
VORKA_ARRAY_METHOD(add_scalar);
VORKA_ARRAY_METHOD(mul_scalar);
VORKA_ARRAY_METHOD(sqrt);
VORKA_ARRAY_METHOD(exp);
VORKA_ARRAY_METHOD(log);
VORKA_ARRAY_METHOD(abs);
VORKA_ARRAY_METHOD(clip);
VORKA_ARRAY_METHOD(cumsum);
VORKA_ARRAY_METHOD(cumprod);
VORKA_ARRAY_METHOD(argmin);
VORKA_ARRAY_METHOD(argmax);

// The constructors shared with the module functions (array, zeros, ones, full, arange).
py::Ref construct_array(const py::Args& a);
py::Ref zeros_from(const py::Args& a);
py::Ref ones_from(const py::Args& a);
py::Ref full_from(const py::Args& a);
py::Ref arange_from(const py::Args& a);

}  // namespace vorka::array
