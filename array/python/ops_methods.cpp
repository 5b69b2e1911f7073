// array/python/ops_methods.cpp: element-wise, cumulative, shape and matrix methods of ndarray.
#include "array/ops.hpp"
#include "array/python/methods.hpp"
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"

namespace vorka::array {

namespace {

// Binds the array operations to Python methods. Each body parses or refuses arguments, borrows the
// array from self, runs the C++ operation and wraps the result in a new ndarray, so self is never
// modified. Operations without parameters that return an array share unary, which takes the
// operation as a callable; those with parameters spell out the same steps, because their arguments
// must be converted to plain C++ values first. Python objects are handled before and after
// long_work, never within it.
template <class F>
PyObject* unary(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                F f) {
  return py::entry([&] {
    check_no_args(sig, args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // Arrays are immutable and self stays alive: the work needs no lock.
    return wrap_ndarray(py::long_work([&] { return f(arr); }));
  });
}

// An empty optional becomes None, and an index of 0 is still returned as 0, because the test is on
// presence and not on the value.
py::Ref optional_index(std::optional<std::uint64_t> i) { return i ? py::unsigned_integer(*i) : py::none(); }

}  // namespace

// The signatures from here on have external linkage, since methods.hpp declares them extern and
// the class table in another file takes their addresses.
const py::Signature reshape_sig{"reshape($self, shape)",
                                "Reshape the array.\n\n"
                                "Args:\n"
                                "    shape: the new shape, with as many elements.\n\n"
                                "Returns:\n"
                                "    A new ndarray.",
                                "ndarray"};
const py::Signature flatten_sig{"flatten($self)", "Flatten to 1D array.", "ndarray"};
const py::Signature transpose_sig{"transpose($self)", "Transpose the array.", "ndarray"};
// The parameter name other is what dot_method looks up, so the two must change together.
const py::Signature dot_sig{"dot($self, other)",
                            "Matrix multiplication.\n\n"
                            "Args:\n"
                            "    other: an ndarray whose leading dimension matches this one's last.\n\n"
                            "Returns:\n"
                            "    A new ndarray.",
                            "ndarray"};
// Both scalar methods name their parameter scalar, the key their bodies pass to float_arg.
const py::Signature add_scalar_sig{"add_scalar($self, scalar)", "Scalar addition (array + scalar).", "ndarray"};
const py::Signature mul_scalar_sig{"mul_scalar($self, scalar)", "Scalar multiplication (array * scalar).",
                                   "ndarray"};
const py::Signature sqrt_sig{"sqrt($self)", "Element-wise square root.", "ndarray"};
const py::Signature exp_sig{"exp($self)", "Element-wise exponential.", "ndarray"};
const py::Signature log_sig{"log($self)", "Element-wise natural logarithm.", "ndarray"};
const py::Signature abs_sig{"abs($self)", "Element-wise absolute value.", "ndarray"};
// Names both bounds without defaults, so a caller has to supply the two of them.
const py::Signature clip_sig{"clip($self, min_val, max_val)",
                             "Clip values to a range.\n\n"
                             "Args:\n"
                             "    min_val: the least value kept.\n"
                             "    max_val: the greatest value kept.\n\n"
                             "Returns:\n"
                             "    A new ndarray.",
                             "ndarray"};
const py::Signature cumsum_sig{"cumsum($self)", "Cumulative sum.", "ndarray"};
const py::Signature cumprod_sig{"cumprod($self)", "Cumulative product.", "ndarray"};
const py::Signature argmin_sig{"argmin($self)", "Index of minimum value.", "ndarray"};
const py::Signature argmax_sig{"argmax($self)", "Index of maximum value.", "ndarray"};

PyObject* reshape_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = reshape_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // Dims come from arbitrary Python objects, so they are converted here with the lock held;
    // reshape then runs directly, without long_work. A shape with a different element count raises
    // ShapeMismatch.
    return wrap_ndarray(reshape(arr, dims_arg(a, "shape")));
  });
}
PyObject* flatten_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The lambda picks the C++ overload that takes an NdArray; flatten alone names an overload set
  // or function that unary would have to be told apart from.
  return unary(flatten_sig, self, args, nargs, kw, [](const NdArray& a) { return flatten(a); });
}
PyObject* transpose_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return unary(transpose_sig, self, args, nargs, kw, [](const NdArray& a) { return transpose(a); });
}
PyObject* dot_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = dot_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // The pointer is borrowed from the argument object and stays valid because the caller holds
    // that object for the whole call.
    const NdArray* other = a.extract<NdArray*>("other");
    // Arrays are immutable and the arguments keep both alive: the product needs no lock.
    return wrap_ndarray(py::long_work([&] { return dot(arr, *other); }));
  });
}
PyObject* add_scalar_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = add_scalar_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // Converting the scalar may run an object's own __float__, so it is done before the long work
    // starts.
    double s = float_arg(a, "scalar");
    return wrap_ndarray(py::long_work([&] { return add_scalar(arr, s); }));
  });
}
PyObject* mul_scalar_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = mul_scalar_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // By this point s is a plain double, so the lambda below captures nothing that belongs to
    // Python.
    double s = float_arg(a, "scalar");
    return wrap_ndarray(py::long_work([&] { return mul_scalar(arr, s); }));
  });
}
PyObject* sqrt_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Inside the namespace this call finds the array overload of sqrt, since the argument is an
  // NdArray and not a double.
  return unary(sqrt_sig, self, args, nargs, kw, [](const NdArray& a) { return sqrt(a); });
}
PyObject* exp_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return unary(exp_sig, self, args, nargs, kw, [](const NdArray& a) { return exp(a); });
}
PyObject* log_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return unary(log_sig, self, args, nargs, kw, [](const NdArray& a) { return log(a); });
}
PyObject* abs_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return unary(abs_sig, self, args, nargs, kw, [](const NdArray& a) { return abs(a); });
}
PyObject* clip_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = clip_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // The bounds are converted in signature order, so if both are bad the error concerns min_val.
    // They are passed on as given, with no check here that the lower one is smaller.
    double lo = float_arg(a, "min_val");
    double hi = float_arg(a, "max_val");
    return wrap_ndarray(py::long_work([&] { return clip(arr, lo, hi); }));
  });
}
PyObject* cumsum_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The result keeps running totals in storage order, so a multi-dimensional array is accumulated
  // across its rows and not per axis.
  return unary(cumsum_sig, self, args, nargs, kw, [](const NdArray& a) { return cumsum(a); });
}
PyObject* cumprod_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return unary(cumprod_sig, self, args, nargs, kw, [](const NdArray& a) { return cumprod(a); });
}
PyObject* argmin_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    check_no_args(argmin_sig, args, nargs, kw);
    // Runs with the lock held, unlike the methods built on unary. The index is a flat position in
    // row-major order: in a {2, 3} array, 4 means row 1, column 1.
    return optional_index(argmin(borrow_ndarray(self)));
  });
}
PyObject* argmax_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    check_no_args(argmax_sig, args, nargs, kw);
    // Shares optional_index with argmin_method, so a search that finds no index gives None in both
    // and not an error.
    return optional_index(argmax(borrow_ndarray(self)));
  });
}

}  // namespace vorka::array
