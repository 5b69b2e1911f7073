// qc/python/flamegraph.cpp: FlamegraphData (the collector of folded stack lines) and
// generate_flamegraph. The rendering and the file write run with the interpreter lock held.
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "qc/profile/flamegraph.hpp"
#include "qc/python/profiling.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

namespace {

// Exposes a collector of folded stack lines and an SVG writer to Python as thin wrappers. Each
// wrapper runs inside py::entry, and the ones that take arguments first parse them with a static
// signature, then hand C++ values to the native code. The two halves share no state: collected
// lines reach the writer only when the Python caller passes them to generate_flamegraph.
const py::Signature add_stack_sig{"add_stack($self, stack)", "Add a folded stack sample", "FlamegraphData"};
const py::Signature has_data_sig{"has_data($self)", "Check if there's data", "FlamegraphData"};

PyObject* data_add_stack(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_stack_sig.parse(a, n, kw);
    auto stack = args.extract<std::string>("stack");
    // The argument is already a C++ string here, so the mutable borrow lasts for this one
    // statement and no conversion of Python values happens while it is held.
    py::borrow_mut<PyFlamegraphData>(self)->v.add_stack(std::move(stack));
    return py::none();
  });
}
PyObject* data_has_data(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    has_data_sig.parse(a, n, kw);
    return py::boolean(py::borrow<PyFlamegraphData>(self)->v.has_data());
  });
}
// Converts the whole vector on every read, so a caller's loop should read the attribute once.
// Changing the returned list adds no sample; that takes add_stack.
PyObject* data_folded_stacks(PyObject* self, void*) {
  return py::entry([&] { return string_vec_to_pylist(py::borrow<PyFlamegraphData>(self)->v.folded_stacks); });
}
PyObject* data_sample_count(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyFlamegraphData>(self)->v.sample_count); });
}
PyObject* data_repr(PyObject* self) {
  return py::entry([&] { return py::str(flamegraph_data_repr(py::borrow<PyFlamegraphData>(self)->v)); });
}

// The null third entry of each getset row is the setter, which makes both attributes read-only
// from Python.
const py::ClassSpec<PyFlamegraphData> data_spec{{
    .name = "FlamegraphData",
    .doc = "FlamegraphData()\n--\n\nPython FlamegraphData class",
    .new_ = py::default_new<PyFlamegraphData>,
    .methods = {{"add_stack", data_add_stack, &add_stack_sig}, {"has_data", data_has_data, &has_data_sig}},
    .getset = {{"folded_stacks", data_folded_stacks, nullptr, "A new list of the folded stack lines added."}, {"sample_count", data_sample_count, nullptr,
                                                                                                               "The number of samples added."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&data_repr)}},
}};

const py::Signature generate_sig{"generate_flamegraph(folded_stacks, title, output_path)",
                                 "Generate flamegraph SVG from folded stacks\n\n"
                                 "The whole SVG is rendered before the file is opened.\n\n"
                                 "Args:\n"
                                 "    folded_stacks: lines \"frame;frame;... count\".\n"
                                 "    title: the graph's title.\n"
                                 "    output_path: the SVG file to write (created or replaced).\n\n"
                                 "Raises:\n"
                                 "    ValueError: no line has a stack and a count, or output_path holds a NUL."};

PyObject* generate_flamegraph_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = generate_sig.parse(a, n, kw);
    auto stacks = args.extract<std::vector<std::string>>("folded_stacks");
    auto title = args.extract<std::string>("title");
    auto path = args.extract<std::string>("output_path");
    // By now all three arguments are C++ values, so writing does not look at the caller's Python
    // objects. The title is moved because nothing reads it afterwards.
    write_flamegraph(stacks, std::move(title), path);
    return py::none();
  });
}

}  // namespace

// A const object at namespace scope is local to its file by default; without extern here, a
// declaration in another file would not link to it.
extern const py::FunctionDef generate_flamegraph_def{"generate_flamegraph", generate_flamegraph_fn, &generate_sig};

}  // namespace vorka::qc
