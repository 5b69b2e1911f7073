// array/python/module.cpp: init_array_module and the module-level constructors.
#include "array/constructors.hpp"
#include "array/python/methods.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"

namespace vorka {

namespace array {
namespace {

// Exposes the array constructors as module functions and fills the module when it is initialised.
// Each function parses its arguments with its own signature inside py::entry, then hands them to a
// shared builder such as construct_array or straight to an array_ function, and the result is
// wrapped as an ndarray object. The functions table ties each name to its wrapper and signature,
// and init_array_module walks that table after adding the class. A new function therefore needs a
// signature, a wrapper and a table row.
const py::Signature array_fn_sig{"array(data, shape=None)",
                                 "Create an array of float64 from data.\n\n"
                                 "Args:\n"
                                 "    data: a number, a (nested) sequence of numbers or a buffer.\n"
                                 "    shape: the shape to give it, or None for the shape of data.\n\n"
                                 "Returns:\n"
                                 "    A new ndarray."};
// Separate from the zeros_sig of the static method, which carries a class name and its own text;
// both end in zeros_from, so the parameter must be called shape in both.
const py::Signature zeros_fn_sig{"zeros(shape)",
                                 "An array of zeros.\n\n"
                                 "Args:\n"
                                 "    shape: the shape (an int or a sequence of ints).\n\n"
                                 "Returns:\n"
                                 "    A new ndarray."};
const py::Signature ones_fn_sig{"ones(shape)",
                                "An array of ones.\n\n"
                                "Args:\n"
                                "    shape: the shape (an int or a sequence of ints).\n\n"
                                "Returns:\n"
                                "    A new ndarray."};
const py::Signature full_fn_sig{"full(shape, value)",
                                "An array filled with a value.\n\n"
                                "Args:\n"
                                "    shape: the shape (an int or a sequence of ints).\n"
                                "    value: the number every element holds.\n\n"
                                "Returns:\n"
                                "    A new ndarray."};
// The default written here is repeated as 1.0 in arange_from, which is where an omitted step gets
// its value; change both together.
const py::Signature arange_fn_sig{"arange(start, stop, step=1.0)",
                                  "Evenly spaced values in [start, stop).\n\n"
                                  "Args:\n"
                                  "    start: the first value.\n"
                                  "    stop: the end (excluded).\n"
                                  "    step: the spacing.\n\n"
                                  "Returns:\n"
                                  "    A new 1D ndarray."};
// The 50 shown here is what callers read, while linspace_fn holds the value actually used.
const py::Signature linspace_fn_sig{"linspace(start, stop, num=50)",
                                    "num evenly spaced values from start to stop, both included.\n\n"
                                    "Args:\n"
                                    "    start: the first value.\n"
                                    "    stop: the last value.\n"
                                    "    num: the number of values.\n\n"
                                    "Returns:\n"
                                    "    A new 1D ndarray."};
const py::Signature eye_fn_sig{"eye(n)",
                               "The identity matrix.\n\n"
                               "Args:\n"
                               "    n: the number of rows and columns.\n\n"
                               "Returns:\n"
                               "    A new n x n ndarray."};
const py::Signature diag_fn_sig{"diag(data)",
                                "A square matrix with the values on its diagonal.\n\n"
                                "Args:\n"
                                "    data: the diagonal values (read flat).\n\n"
                                "Returns:\n"
                                "    A new ndarray, zeros off the diagonal."};

// The first parameter is the module object and goes unused, since the constructors keep no module
// state.
PyObject* array_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Parsing happens inside the lambda so that a bad call raises through py::entry like any later
  // failure.
  return py::entry([&] { return construct_array(array_fn_sig.parse(args, nargs, kw)); });
}
PyObject* zeros_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return zeros_from(zeros_fn_sig.parse(args, nargs, kw)); });
}
PyObject* ones_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return ones_from(ones_fn_sig.parse(args, nargs, kw)); });
}
PyObject* full_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return full_from(full_fn_sig.parse(args, nargs, kw)); });
}
PyObject* arange_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return arange_from(arange_fn_sig.parse(args, nargs, kw)); });
}
PyObject* linspace_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // The parsed arguments are looked up by the names in the signature, so renaming a parameter
    // there means changing these strings too.
    auto a = linspace_fn_sig.parse(args, nargs, kw);
    double start = float_arg(a, "start");
    double stop = float_arg(a, "stop");
    // Read as an unsigned 64-bit count; 50 applies when num is left out.
    auto num = a.extract_or<std::uint64_t>("num", 50);
    return wrap_ndarray(array_linspace(start, stop, num));
  });
}
PyObject* eye_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = eye_fn_sig.parse(args, nargs, kw);
    // One extent serves for both rows and columns, so the result is square by construction.
    return wrap_ndarray(array_eye(a.extract<std::uint64_t>("n")));
  });
}
PyObject* diag_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = diag_fn_sig.parse(args, nargs, kw);
    // The values are read as one flat sequence, so a nested list is refused because its items are
    // not numbers.
    return wrap_ndarray(array_diag(extract_flat_data(a.get("data"), "data")));
  });
}

// Rows hold just the addresses of the signatures, and the table lives as long as the program, so
// references into it stay valid after initialisation.
const py::FunctionDef functions[] = {
    {"array", array_fn, &array_fn_sig},          {"zeros", zeros_fn, &zeros_fn_sig},
    {"ones", ones_fn, &ones_fn_sig},             {"full", full_fn, &full_fn_sig},
    {"arange", arange_fn, &arange_fn_sig},       {"linspace", linspace_fn, &linspace_fn_sig},
    {"eye", eye_fn, &eye_fn_sig},                {"diag", diag_fn, &diag_fn_sig},
};

}  // namespace

// Declared by hand in this namespace, so its definition must match this exact signature in
// vorka::array or linking fails.
void add_random_state(PyObject* module);

}  // namespace array

// The status form of the entry wrapper is used because module initialisation reports an int and
// not an object.
int init_array_module(PyObject* module) {
  return py::entry_status([&] {
    // The class object is obtained first, so a failure to build it ends initialisation before any
    // constructor that returns its instances is added.
    py::module_add(module, "ndarray", py::type_object<array::NdArray>());
    for (const auto& def : array::functions) py::module_add(module, def.name, py::function(module, def));
    array::add_random_state(module);
  });
}

}  // namespace vorka
