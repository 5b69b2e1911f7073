// qc/python/module.cpp: the population of _farsk (the test framework module).
#include "core/py/module.hpp"
#include "qc/python/enums.hpp"
#include "qc/python/profiling.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {
// Fills the Python module with the test framework's enums, classes, functions and docstring. The
// declarations here and the included headers give access to pieces defined elsewhere;
// init_farsk_module then adds them one by one, either directly or through helpers that receive the
// module.
PyTypeObject* test_runner_type();
PyTypeObject* expectation_type();
extern const py::FunctionDef expect_def;
PyTypeObject* hook_registry_type();
void add_parameter_classes(PyObject* m);
void add_fixture_classes(PyObject* m);
void add_discovery_names(PyObject* m);
void add_report_classes(PyObject* m);
void add_benchmark_names(PyObject* m);
void add_test_server_classes(PyObject* m);
}  // namespace vorka::qc

namespace vorka {

int init_farsk_module(PyObject* m) {
  // An exception from any step leaves the lambda at once, so the names after it are not added.
  return py::entry_status([&] {
    using qc::EnumId;
    // The string is the name Python code imports, independent of the C++ name beside it; changing
    // it breaks those imports.
    py::module_add(m, "TestType", qc::enum_type(EnumId::test_type));
    py::module_add(m, "TestStatus", qc::enum_type(EnumId::test_status));
    py::module_add(m, "ReportFormat", qc::enum_type(EnumId::report_format));
    py::module_add(m, "FileType", qc::enum_type(EnumId::file_type));
    py::module_add(m, "ProfilePhase", qc::enum_type(EnumId::profile_phase));
    py::module_add(m, "FixtureScope", qc::enum_type(EnumId::fixture_scope));
    py::module_add(m, "HookType", qc::enum_type(EnumId::hook_type));
    py::module_add(m, "TestMeta", py::type_object<qc::PyTestMeta>());
    py::module_add(m, "TestResult", py::type_object<qc::PyTestResult>());
    py::module_add(m, "TestSummary", py::type_object<qc::PyTestSummary>());
    py::module_add(m, "TestRunner", qc::test_runner_type());
    py::module_add(m, "Expectation", qc::expectation_type());
    py::module_add(m, "expect", py::function(m, qc::expect_def));
    // These helpers add their names to m themselves, so the list here is not the module's full
    // content.
    qc::add_report_classes(m);
    qc::add_benchmark_names(m);
    qc::add_test_server_classes(m);
    qc::add_discovery_names(m);
    qc::add_profiling_names(m);
    qc::add_fixture_classes(m);
    qc::add_parameter_classes(m);
    py::module_add(m, "HookRegistry", qc::hook_registry_type());
    py::module_add(m, "__doc__", py::str("Test framework for Python with a native implementation"));
  });
}

}  // namespace vorka
