// qc/python/records.hpp: the Python classes over the test records, for the other qc bindings
// (the runner, the reports).
#pragma once

#include "core/json/value.hpp"
#include "core/py/args.hpp"
#include "core/py/cls.hpp"
#include "qc/model.hpp"

namespace vorka::qc {

struct PyTestMeta {
  TestMeta meta;
};
struct PyTestResult {
  TestResult result;
};
struct PyTestSummary {
  TestSummary summary;
};

py::Ref new_test_meta_object(TestMeta meta);
py::Ref new_test_result_object(TestResult result);
py::Ref new_test_summary_object(const TestSummary& summary);
// Python list of str from a sequence of str (not a str itself); TypeError otherwise.
std::vector<std::string> py_sequence_to_string_vec(PyObject* o);
py::Ref string_vec_to_pylist(const std::vector<std::string>& v);
// A parsed argument that must be a TestType member; TypeError naming `test_type` otherwise.
TestType extract_test_type_arg(const py::Args& args);
// A Python value as JSON through the interpreter's json.dumps and the strict reader (lock held);
// the exception of dumps passes unchanged, text the reader refuses is ValueError.
json::JsonValue py_to_json_value(PyObject* value);
// A new Expectation holding value.
py::Ref new_expectation_object(json::JsonValue value);

// The TestMeta repr's timeout: shortest text, exponent below 1e-4 and from 1e16.
std::string meta_repr(const TestMeta& m);

}  // namespace vorka::qc
