// array/python/ndarray_type.cpp: the ndarray class: construction, getters, repr, element access,
// the four operators, tolist and the static constructors; the one method table of the class.
#include "array/constructors.hpp"
#include "array/ops.hpp"
#include "array/python/methods.hpp"
#include "array/python/stats_methods.hpp"
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"

namespace vorka::array {

namespace {

// Defines the ndarray class: how objects are constructed, what their getters, indexing and
// operators do, and which methods the type lists. Construction passes through construct_array and
// the _from helpers, which turn parsed arguments into dims and data and wrap the built array; the
// module functions use the same helpers, so both routes behave alike. Getters and operators borrow
// the array inside the object and return new Python objects, never references into its storage.
// ndarray_spec at the end joins the functions here with method bodies defined elsewhere.
const py::Signature new_sig{"__new__(data, shape=None)", "", "ndarray"};

PyObject* ndarray_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Type construction passes a tuple and a dict, hence parse_tuple, where the method wrappers use
  // parse on an argument array.
  return py::entry([&] { return construct_array(new_sig.parse_tuple(args, kwargs)); });
}

PyObject* get_shape(PyObject* self, void*) {
  return py::entry([&] {
    const NdArray& a = borrow_ndarray(self);
    // A fresh list is made on each access, so a caller who edits it does not alter the array's
    // shape.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(a.dims().size())));
    for (std::size_t i = 0; i < a.dims().size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(a.dims()[i]).release());
    // Every slot is filled by now; if creating an integer throws midway, the Ref releases the
    // partly filled list.
    return list;
  });
}
PyObject* get_ndim(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(borrow_ndarray(self).dims().size()); });
}
PyObject* get_size(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(borrow_ndarray(self).size()); });
}

PyObject* ndarray_repr(PyObject* self) {
  return py::entry([&] {
    return py::str(fill("ndarray(shape={}, dtype=float64)", dims_text(borrow_ndarray(self).dims())));
  });
}

PyObject* ndarray_getitem(PyObject* self, PyObject* key) {
  return py::entry([&] {
    const NdArray& a = borrow_ndarray(self);
    // The key must be a sequence with one entry per axis, as in a[1, 2], and its entries are
    // unsigned, so negative indices do not count from the end.
    Dims idx = extract_dims(key, "index");
    // The offset is checked against the shape before data is touched; too few or too many indices
    // raise the same error as one out of range.
    return py::floating(a.data[shape_flat_offset(a.shape, idx.data(), idx.size())]);
  });
}

template <BinOp op>
PyObject* ndarray_binary(PyObject* l, PyObject* r) {
  return py::entry([&] {
    // Python may call this slot with the ndarray on either side, so both operands are tested.
    // NotImplemented is a return value, not an error: it lets the interpreter try the other
    // operand before raising TypeError.
    if (!py::is_instance<NdArray>(l) || !py::is_instance<NdArray>(r)) return py::Ref::borrow(Py_NotImplemented);
    const NdArray &a = py::unwrap<NdArray>(l), &b = py::unwrap<NdArray>(r);
    // The call's arguments keep both operands alive and arrays never change, so the computation
    // can run as long work; only the wrapping touches Python objects.
    return wrap_ndarray(py::long_work([&] { return binary(a, b, op); }));
  });
}

}  // namespace

// Data is converted before the shape, so when both are bad the error names data.
py::Ref construct_array(const py::Args& a) {
  // By position (data, shape): both signatures declare them in this order.
  Data data = extract_flat_data(a[0], "data");
  PyObject* shape = a[1];
  Dims dims;
  // An omitted shape and an explicit None mean the same: six values give the one-dimensional shape
  // {6}.
  if (!shape || shape == Py_None)
    dims = Dims{data.size()};
  else
    dims = extract_dims(shape, "shape");
  // array_from_data checks that the product of the dims equals the number of values, so six values
  // fit {2, 3} and {2, 2} raises.
  return wrap_ndarray(array_from_data(std::move(data), std::move(dims)));
}

py::Ref zeros_from(const py::Args& a) { return wrap_ndarray(array_zeros(dims_arg(a, "shape"))); }
py::Ref ones_from(const py::Args& a) { return wrap_ndarray(array_ones(dims_arg(a, "shape"))); }
py::Ref full_from(const py::Args& a) {
  // Named locals fix the order of conversion: a bad shape is reported before a bad value, whatever
  // order call arguments are evaluated in.
  Dims dims = dims_arg(a, "shape");
  double value = float_arg(a, "value");
  return wrap_ndarray(array_full(std::move(dims), value));
}
py::Ref arange_from(const py::Args& a) {
  double start = float_arg(a, "start");
  double stop = float_arg(a, "stop");
  // Takes the place of an omitted step and has to agree with the default in both arange
  // signatures.
  double step = a.extract_or<double>("step", 1.0);
  return wrap_ndarray(array_arange(start, stop, step));
}

// The final "ndarray" sets this signature apart from the module function's; the shared zeros_from
// still looks up shape by name.
const py::Signature zeros_sig{"zeros(shape)",
                              "Create an array of zeros.\n\n"
                              "Args:\n"
                              "    shape: the shape (an int or a sequence of ints).\n\n"
                              "Returns:\n"
                              "    A new ndarray.",
                              "ndarray"};
const py::Signature ones_sig{"ones(shape)",
                             "Create an array of ones.\n\n"
                             "Args:\n"
                             "    shape: the shape (an int or a sequence of ints).\n\n"
                             "Returns:\n"
                             "    A new ndarray.",
                             "ndarray"};
const py::Signature full_sig{"full(shape, value)",
                             "Create an array filled with a value.\n\n"
                             "Args:\n"
                             "    shape: the shape (an int or a sequence of ints).\n"
                             "    value: the number every element holds.\n\n"
                             "Returns:\n"
                             "    A new ndarray.",
                             "ndarray"};
const py::Signature arange_sig{"arange(start, stop, step=1.0)",
                               "Create a 1D array with evenly spaced values.\n\n"
                               "Args:\n"
                               "    start: the first value.\n"
                               "    stop: the end (excluded).\n"
                               "    step: the spacing.\n\n"
                               "Returns:\n"
                               "    A new 1D ndarray.",
                               "ndarray"};
const py::Signature tolist_sig{"tolist($self)", "Get the underlying data as a list.", "ndarray"};

// Registered as static, so there is no instance in the first parameter and it is left unnamed.
PyObject* zeros_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return zeros_from(zeros_sig.parse(args, nargs, kw)); });
}
PyObject* ones_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return ones_from(ones_sig.parse(args, nargs, kw)); });
}
PyObject* full_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return full_from(full_sig.parse(args, nargs, kw)); });
}
PyObject* arange_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return arange_from(arange_sig.parse(args, nargs, kw)); });
}
PyObject* tolist_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // The array is borrowed only after stray arguments have been refused.
    check_no_args(tolist_sig, args, nargs, kw);
    const NdArray& a = borrow_ndarray(self);
    // The list is flat whatever the shape: a {2, 3} array gives six floats in row-major order.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(a.size())));
    for (std::uint64_t i = 0; i < a.size(); ++i) {
      PyObject* f = PyFloat_FromDouble(a.data[i]);
      if (!f) throw py::PythonError{};
      // PyList_SetItem takes over the reference to f, so it is not released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list;
  });
}

// The name is pasted into both the wrapper and the signature, so M(dot) needs dot_method and
// dot_sig, and Python sees "dot".
#define M(name) {#name, name##_method, &name##_sig}
// As M, with the static flag, so the method can be called on the class without an array.
#define S(name) {#name, name##_method, &name##_sig, METH_STATIC}

// The order of the entries is the order in which methods are listed. Signatures from other files
// enter by address alone, so the table does not depend on which file's globals are constructed
// first. The two stats macros stand without a comma after them and must bring their own.
const py::ClassSpec<NdArray> ndarray_spec{{
    .name = "ndarray",
    .doc = "ndarray(data, shape=None)\n--\n\nPython wrapper for NdArray<f64>.\n\n"
           "Args:\n"
           "    data: a number, a (nested) sequence of numbers or a buffer.\n"
           "    shape: the shape to give it, or None for the shape of data.",
    .new_ = ndarray_new,
    .methods =
        {
            S(zeros), S(ones), S(full), S(arange), M(tolist),
            VORKA_ARRAY_STATS_FIRST
            M(reshape), M(flatten), M(transpose), M(dot), M(add_scalar), M(mul_scalar), M(sqrt), M(exp),
            M(log), M(abs), M(clip), M(cumsum), M(cumprod), M(argmin), M(argmax),
            VORKA_ARRAY_STATS_REST
        },
    .getset =
        {
            {"shape", get_shape, nullptr, "Get the shape of the array."},
            {"ndim", get_ndim, nullptr, "Get the number of dimensions."},
            {"size", get_size, nullptr, "Get the total number of elements."},
        },
    .slots =
        {
            {Py_tp_repr, reinterpret_cast<void*>(ndarray_repr)},
            {Py_mp_subscript, reinterpret_cast<void*>(ndarray_getitem)},
            {Py_nb_add, reinterpret_cast<void*>(ndarray_binary<BinOp::add>)},
            {Py_nb_subtract, reinterpret_cast<void*>(ndarray_binary<BinOp::sub>)},
            {Py_nb_multiply, reinterpret_cast<void*>(ndarray_binary<BinOp::mul>)},
            {Py_nb_true_divide, reinterpret_cast<void*>(ndarray_binary<BinOp::div>)},
        },
}};

}  // namespace vorka::array
