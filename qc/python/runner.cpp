// qc/python/runner.cpp: TestRunner (settings, filters, recorded results).
#include <chrono>
#include <cxxabi.h>

#include "core/py/convert.hpp"
#include "qc/python/enums.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

// Gives Python a runner that keeps test settings, a filter and the results recorded so far. A
// caller normally calls start, asks should_run for each test, records each result, and then reads
// results, summary or the elapsed time, all from the one PyTestRunner. The parallel run goes
// another way: it passes the suite, the descriptors and two settings to the function declared
// here, which receives neither the filter nor the recorded results.
py::Ref start_parallel_run(PyObject* suite, PyObject* descriptors, bool fail_fast, std::uint64_t max_workers);

namespace {

// State behind one Python TestRunner. The constructor sets the filter and the settings, and no
// method changes them later; start and record change only the last two fields.
struct PyTestRunner {
  TestFilter filter;
  std::uint64_t max_workers = 4;
  bool fail_fast = false, verbose = false, parallel = false;
  std::vector<TestResult> results;
  // Empty until start is called, which lets runner_total tell "not started" from "just started". A
  // steady clock is used so that changes to the system time do not distort the duration.
  std::optional<std::chrono::steady_clock::time_point> started;
};

PyObject* runner_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{
        "TestRunner(test_type=None, tags=None, name_pattern=None, fail_fast=False, verbose=False, parallel=False, "
        "max_workers=4)",
        "", "TestRunner"};
    auto args = sig.parse_tuple(a, kw);
    PyTestRunner r;
    // Absent and None both mean no filter on the type; other values must be a TestType.
    if (PyObject* t = args.get("test_type"); t && t != Py_None)
      r.filter.test_type = extract_test_type_arg(args);
    if (PyObject* t = args.get("tags"); t && t != Py_None) r.filter.tags = args.extract<std::vector<std::string>>("tags");
    r.filter.name_pattern = args.extract_optional<std::string>("name_pattern");
    // Accepts only real bools: 1 or None is refused with an error naming the argument, and a
    // missing one is false. Since Python has just one True object, comparing pointers is enough at
    // the end.
    auto flag = [&](const char* name) {
      PyObject* o = args.get(name);
      if (!o) return false;
      if (!PyBool_Check(o)) {
        try {
          py::conversion_error(o, "PyBool");
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          py::Args::rethrow_for(name);
        }
      }
      return o == Py_True;
    };
    r.fail_fast = flag("fail_fast");
    r.verbose = flag("verbose");
    r.parallel = flag("parallel");
    // Zero is accepted here and kept; it is refused only when run_parallel_async is called.
    r.max_workers = args.extract_or<std::uint64_t>("max_workers", 4);
    return py::make_instance<PyTestRunner>(type, std::move(r));
  });
}

const py::Signature start_sig{"start($self)", "Start the test run", "TestRunner"};
const py::Signature record_sig{"record($self, result)",
                               "Record a test result\n\n"
                               "Args:\n"
                               "    result: a TestResult.",
                               "TestRunner"};
const py::Signature results_sig{"results($self)", "Get all results", "TestRunner"};
const py::Signature summary_sig{"summary($self)", "Get summary", "TestRunner"};
const py::Signature total_sig{"total_duration_secs($self)", "Get total duration in seconds", "TestRunner"};
const py::Signature should_run_sig{"should_run($self, meta)",
                                   "Check if test should run based on filters\n\n"
                                   "Args:\n"
                                   "    meta: the test's TestMeta.\n\n"
                                   "Returns:\n"
                                   "    True when the runner's test_type, tags and name_pattern filters all accept "
                                   "it.",
                                   "TestRunner"};

PyObject* runner_start(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    start_sig.parse(a, n, kw);
    auto r = py::borrow_mut<PyTestRunner>(s);
    // Calling start again restarts the clock and drops the results recorded so far, so one runner
    // can serve several runs in turn.
    r->started = std::chrono::steady_clock::now();
    r->results.clear();
    return py::none();
  });
}
PyObject* runner_record(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = record_sig.parse(a, n, kw);
    // Copied before the runner is borrowed for change; later changes to the caller's object do not
    // reach the stored result. record does not require start, but a later start discards what was
    // recorded.
    TestResult copy = args.extract<PyTestResult*>("result")->result;
    py::borrow_mut<PyTestRunner>(s)->results.push_back(std::move(copy));
    return py::none();
  });
}
PyObject* runner_results(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    results_sig.parse(a, n, kw);
    // The runner's borrow ends with this statement, so no borrow is held while Python objects are
    // created. The copies are then moved into their objects, which avoids copying each result
    // twice.
    std::vector<TestResult> copies = py::borrow<PyTestRunner>(s)->results;
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(copies.size())));
    for (std::size_t i = 0; i < copies.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_test_result_object(std::move(copies[i])).release());
    return list;
  });
}
PyObject* runner_summary(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    summary_sig.parse(a, n, kw);
    // Counted anew from the recorded results on each call, so it also follows a record made after
    // the last summary.
    return new_test_summary_object(TestSummary::of(py::borrow<PyTestRunner>(s)->results));
  });
}
PyObject* runner_total(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    total_sig.parse(a, n, kw);
    auto r = py::borrow<PyTestRunner>(s);
    // Returns 0.0 before start. Afterwards the time runs up to this call, as there is no stop:
    // calls 2 and 5 seconds after start give about 2.0 and 5.0.
    if (!r->started) return py::floating(0.0);
    auto d = std::chrono::steady_clock::now() - *r->started;
    if (d.count() < 0) return py::floating(0.0);
    return py::floating(std::chrono::duration<double>(d).count());
  });
}
PyObject* runner_should_run(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = should_run_sig.parse(a, n, kw);
    const TestMeta& m = args.extract<PyTestMeta*>("meta")->meta;
    // Only answers the question; record does not consult the filter, so skipping a test is up to
    // the caller.
    return py::boolean(py::borrow<PyTestRunner>(s)->filter.accepts(m));
  });
}

const py::Signature run_parallel_sig{
    "run_parallel_async($self, suite_instance, test_descriptors)",
    "Run the tests in parallel on the native runtime; returns an awaitable of the results\n\n"
    "Args:\n"
    "    suite_instance: the suite: an object with setup_suite, setup, teardown and teardown_suite.\n"
    "    test_descriptors: the tests: objects with get_meta() and a call taking the suite.\n\n"
    "Returns:\n"
    "    An awaitable of the list of TestResults, in the descriptors' order.\n\n"
    "Raises:\n"
    "    ValueError: max_workers is 0.",
    "TestRunner"};
PyObject* runner_run_parallel(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = run_parallel_sig.parse(a, n, kw);
    bool fail_fast;
    std::uint64_t workers;
    {
      // The settings are copied in a scope of their own so that the borrow is over before
      // start_parallel_run is called with Python objects.
      auto r = py::borrow<PyTestRunner>(s);
      fail_fast = r->fail_fast;
      workers = r->max_workers;
    }
    // The runner itself is not passed on, so results and summary do not include this run unless
    // the caller records the awaited results.
    return start_parallel_run(args.get("suite_instance"), args.get("test_descriptors"), fail_fast, workers);
  });
}

const py::ClassSpec<PyTestRunner> runner_spec{{
    .name = "TestRunner",
    .doc = "TestRunner(test_type=None, tags=None, name_pattern=None, fail_fast=False, verbose=False, parallel=False, "
        "max_workers=4)\n--\n\n"
        "Python TestRunner class\n\n"
        "Args:\n"
        "    test_type: run only tests of this TestType, or None for all.\n"
        "    tags: run only tests with one of these tags, or None for all.\n"
        "    name_pattern: run only tests whose name or full name contains this text, or None.\n"
        "    fail_fast: stop run_parallel_async at the first failed or erred test.\n"
        "    verbose: kept on the runner; nothing reads it yet.\n"
        "    parallel: kept on the runner; run_parallel_async runs in parallel whatever it says.\n"
        "    max_workers: how many tests run_parallel_async runs at once (0 is refused there).",
    .new_ = runner_new,
    .methods = {{"start", runner_start, &start_sig},
                {"record", runner_record, &record_sig},
                {"results", runner_results, &results_sig},
                {"summary", runner_summary, &summary_sig},
                {"total_duration_secs", runner_total, &total_sig},
                {"should_run", runner_should_run, &should_run_sig},
                {"run_parallel_async", runner_run_parallel, &run_parallel_sig}},
}};

}  // namespace

PyTypeObject* test_runner_type() { return py::type_object<PyTestRunner>(); }

}  // namespace vorka::qc
