// tests/queue/_vorka_queue_test.cpp: a test-only module over the result handles' Python values.
//
// Built beside the package, never installed. No package path reaches these conversions (the
// handles exist only behind the empty slots), so the tests call them on records given as text.
#include "tests/test_module.hpp"
#include "core/py/module.hpp"
#include "queue/python/convert.hpp"

namespace {

using namespace vorka;

const py::Signature info_sig{"record_info(text)", "The info() dict of a result record given as JSON text."};
PyObject* info_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = info_sig.parse(args, n, kw);
    return queue::python::record_info_dict(queue::task_result_from_json(a.extract<std::string>("text")));
  });
}

const py::Signature result_sig{"record_result(text)", "The Python value of a result record's \"result\"."};
PyObject* result_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = result_sig.parse(args, n, kw);
    auto r = queue::task_result_from_json(a.extract<std::string>("text"));
    return r.result ? queue::python::json_value_to_py(*r.result) : py::none();
  });
}

const py::FunctionDef functions[] = {{"record_info", info_fn, &info_sig}, {"record_result", result_fn, &result_sig}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_queue_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_queue_test) {
  return py::entry([&] {
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& f : functions) py::module_add(m.get(), f.name, py::function(m.get(), f));
    return m;
  });
}
