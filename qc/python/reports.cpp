// qc/python/reports.cpp: Reporter, TestReport, FileCoverage and CoverageInfo. Every object owns
// its record; records are copied in and out, never shared.
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/text/fixed_text.hpp"
#include "qc/python/enums.hpp"
#include "qc/python/records.hpp"
#include "qc/report/test_report.hpp"

#include <cxxabi.h>

namespace vorka::qc {
namespace {

// Gives Python two coverage records, a report over test results and a reporter that renders a
// report as text. Each wrapper struct holds one C++ record: constructors parse arguments and fill
// it, while getters and methods borrow it and build new Python objects from it. FileCoverage
// records are copied into a CoverageInfo, which is copied into a TestReport, which
// Reporter.generate reads. Because each step copies, a later change to an inner object reaches the
// outer one only when it is handed over again. The ClassSpec tables tie the functions to their
// Python names.
struct PyFileCoverage {
  FileCoverage file;
};
struct PyCoverageInfo {
  CoverageInfo info;
};
struct PyTestReport {
  TestReport report;
};
struct PyReporter {
  ReportFormat format = ReportFormat::markdown;
};

// Items of a sequence (not a str), each converted by one_item; TypeError naming the argument.
template <class T, class F>
std::vector<T> sequence_arg(const py::Args& args, std::string_view name, F&& one_item) {
  // The try covers the sequence and its items alike, so a bad item is also reported under the
  // argument's name rather than as a bare conversion error.
  try {
    py::Ref seq = py::sequence_fast(args.get(name));
    // The size is read once. If the sequence shrinks while items are converted, PySequence_GetItem
    // fails with an IndexError, which ends the loop through the checked Ref.
    Py_ssize_t n = PySequence_Size(seq.get());
    // A negative size means Python has already set an exception. It must leave here, before the
    // cast below would turn -1 into a huge reserve.
    if (n < 0) throw py::PythonError{};
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem returns a new reference that item owns for one pass, so one_item must
      // return a value that does not point into the object. The callers in this file return a
      // copied record.
      py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
      out.push_back(one_item(item.get()));
    }
    return out;
  } catch (abi::__forced_unwind&) {
    // When a thread is cancelled or exits, glibc unwinds the stack with this exception and aborts
    // the process if a handler swallows it. It therefore has to pass on before the general handler
    // turns it into an argument error.
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

// Checks that the named argument is an instance of T's Python class and returns its record without
// copying. The reference points into the Python object, so it is good only while the caller's
// arguments keep that object alive; both callers copy what they need at once.
template <class T>
const T& instance_arg(const py::Args& args, std::string_view name) {
  try {
    return py::unwrap_checked<T>(args.get(name));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

// ---- FileCoverage ----

PyObject* file_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    // Static, so the signature text is processed once, on the first call, and reused by later
    // ones.
    static const py::Signature sig{"FileCoverage(path, statements, covered, missing_lines)", "", "FileCoverage"};
    auto args = sig.parse_tuple(a, kw);
    // Arguments are extracted in the declared order, so with several bad ones the first in the
    // signature is the one reported. The unsigned type leaves no room for negative counts.
    auto path = args.extract<std::string>("path");
    auto statements = args.extract<std::uint64_t>("statements");
    auto covered = args.extract<std::uint64_t>("covered");
    auto lines = args.extract<std::vector<std::uint64_t>>("missing_lines");
    // FileCoverage::make builds the record instead of a plain brace list because the record also
    // holds coverage_percent, which the caller does not pass.
    return py::make_instance<PyFileCoverage>(
        type, PyFileCoverage{FileCoverage::make(std::move(path), statements, covered, std::move(lines))});
  });
}

// Shared body of the getters and the repr: borrows the record and passes it to f as a reference.
// The borrow is a temporary that lives until the return expression is complete, so f may read the
// record freely but must return a new object, not a reference into it.
template <class F>
PyObject* file_get(PyObject* self, F&& f) {
  return py::entry([&] { return f(py::borrow<PyFileCoverage>(self)->file); });
}
PyObject* file_path(PyObject* s, void*) { return file_get(s, [](const FileCoverage& f) { return py::str(f.path); }); }
PyObject* file_statements(PyObject* s, void*) {
  return file_get(s, [](const FileCoverage& f) { return py::unsigned_integer(f.statements); });
}
PyObject* file_covered(PyObject* s, void*) {
  return file_get(s, [](const FileCoverage& f) { return py::unsigned_integer(f.covered); });
}
PyObject* file_missing_lines(PyObject* s, void*) {
  return file_get(s, [](const FileCoverage& f) {
    // PyList_New(n) leaves n empty slots, so each must be filled before the list is returned.
    // PyList_SetItem takes over the reference it is given, hence release(): without it the number
    // would be freed twice.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(f.missing_lines.size())));
    for (std::size_t i = 0; i < f.missing_lines.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(f.missing_lines[i]).release());
    return list;
  });
}
PyObject* file_percent(PyObject* s, void*) {
  return file_get(s, [](const FileCoverage& f) { return py::floating(f.coverage_percent); });
}
PyObject* file_repr(PyObject* s) {
  return file_get(s, [](const FileCoverage& f) {
    // With path a.py, 3 of 4 statements covered and a percentage of 75, the text is
    // FileCoverage(path='a.py', coverage=75.0%, 3/4). The percentage is shown with one decimal,
    // while the coverage_percent property gives the full value.
    std::string text = "FileCoverage(path='" + f.path + "', coverage=";
    append_fixed_text(text, f.coverage_percent, 1);
    text += "%, " + std::to_string(f.covered) + "/" + std::to_string(f.statements) + ")";
    return py::str(text);
  });
}

// The null in each getset entry is the setter, so the properties are read-only and assigning to
// one raises AttributeError. With no methods either, a FileCoverage keeps its values once built.
// The "--" line in the doc ends the part that CPython exposes as the text signature.
const py::ClassSpec<PyFileCoverage> file_spec{{
    .name = "FileCoverage",
    .doc = "FileCoverage(path, statements, covered, missing_lines)\n--\n\n"
        "Python FileCoverage class - coverage info for a single file\n\n"
        "Args:\n"
        "    path: the source file's path.\n"
        "    statements: the number of statements.\n"
        "    covered: the number of statements run.\n"
        "    missing_lines: the line numbers not run.",
    .new_ = file_new,
    .getset = {{"path", file_path, nullptr, "The source file's path."},
               {"statements", file_statements, nullptr, "The number of statements."},
               {"covered", file_covered, nullptr, "The number of statements run."},
               {"missing_lines", file_missing_lines, nullptr, "A new list of the line numbers not run."},
               {"coverage_percent", file_percent, nullptr, "The share of statements run, in percent."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&file_repr)}},
}};

// Wraps a copy of f in a new Python object, so what Python receives does not depend on the
// CoverageInfo it came from staying alive.
py::Ref new_file_object(const FileCoverage& f) { return py::new_object<PyFileCoverage>(PyFileCoverage{f}); }

// ---- CoverageInfo ----

// An absent count is 0; None is refused like any other non-integer.
std::uint64_t count_arg(const py::Args& args, std::string_view name) {
  return args.has(name) ? args.extract<std::uint64_t>(name) : 0;
}

PyObject* coverage_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{
        "CoverageInfo(total_statements=0, covered_statements=0, files=None, uncovered_files=None)", "",
        "CoverageInfo"};
    auto args = sig.parse_tuple(a, kw);
    auto total = count_arg(args, "total_statements");
    auto covered = count_arg(args, "covered_statements");
    // An absent argument (null) and an explicit None both leave the vector empty. Other values
    // must convert in full, so one bad item refuses the whole constructor call.
    std::vector<FileCoverage> files;
    if (PyObject* f = args.get("files"); f && f != Py_None)
      files = sequence_arg<FileCoverage>(args, "files", [](PyObject* o) { return py::unwrap_checked<PyFileCoverage>(o).file; });
    std::vector<std::string> uncovered;
    if (PyObject* u = args.get("uncovered_files"); u && u != Py_None)
      uncovered = args.extract<std::vector<std::string>>("uncovered_files");
    // The totals come from the arguments as given here, apart from the files list; the two vectors
    // are moved in because they are not needed again.
    return py::make_instance<PyCoverageInfo>(
        type, PyCoverageInfo{CoverageInfo::make(total, covered, std::move(files), std::move(uncovered))});
  });
}

// Works like file_get for CoverageInfo: f runs while the record is borrowed and returns a new
// Python object.
template <class F>
PyObject* coverage_get(PyObject* self, F&& f) {
  return py::entry([&] { return f(py::borrow<PyCoverageInfo>(self)->info); });
}
PyObject* coverage_total(PyObject* s, void*) {
  return coverage_get(s, [](const CoverageInfo& c) { return py::unsigned_integer(c.total_statements); });
}
PyObject* coverage_covered(PyObject* s, void*) {
  return coverage_get(s, [](const CoverageInfo& c) { return py::unsigned_integer(c.covered_statements); });
}
PyObject* coverage_percent(PyObject* s, void*) {
  return coverage_get(s, [](const CoverageInfo& c) { return py::floating(c.coverage_percent); });
}
PyObject* coverage_files(PyObject* s, void*) {
  return coverage_get(s, [](const CoverageInfo& c) {
    // Each call builds a new list with new FileCoverage objects, so appending to it in Python does
    // not add a file to this record; add_file does that. As above, the slots take over the
    // released references.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(c.files.size())));
    for (std::size_t i = 0; i < c.files.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_file_object(c.files[i]).release());
    return list;
  });
}
PyObject* coverage_uncovered(PyObject* s, void*) {
  return coverage_get(s, [](const CoverageInfo& c) { return string_vec_to_pylist(c.uncovered_files); });
}

// These signatures stand at namespace scope because both the functions below and the method table
// in coverage_spec refer to them: one to parse the call, the other to describe the method.
const py::Signature add_file_sig{"add_file($self, file)",
                                 "Add file coverage\n\n"
                                 "Args:\n"
                                 "    file: a FileCoverage; a copy is kept.",
                                 "CoverageInfo"};
const py::Signature add_uncovered_sig{"add_uncovered_file($self, path)",
                                      "Add uncovered file\n\n"
                                      "Args:\n"
                                      "    path: the path of a file never run.",
                                      "CoverageInfo"};

PyObject* coverage_add_file(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_file_sig.parse(a, n, kw);
    // The record is copied out before self is borrowed for change, so a wrong argument leaves the
    // CoverageInfo as it was and the two borrows never overlap.
    FileCoverage file = instance_arg<PyFileCoverage>(args, "file").file;
    // Goes through the record's own add_file rather than a plain push_back as for uncovered paths,
    // because a file brings statement counts with it and a path does not.
    py::borrow_mut<PyCoverageInfo>(s)->info.add_file(file);
    return py::none();
  });
}
PyObject* coverage_add_uncovered(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_uncovered_sig.parse(a, n, kw);
    auto path = args.extract<std::string>("path");
    // Appends without looking for the path first, so adding the same path twice lists it twice, in
    // the order of the calls. The percentage and totals are not touched.
    py::borrow_mut<PyCoverageInfo>(s)->info.uncovered_files.push_back(std::move(path));
    return py::none();
  });
}
PyObject* coverage_repr(PyObject* s) {
  return coverage_get(s, [](const CoverageInfo& c) {
    // With 3 of 4 statements, a percentage of 75 and 2 files, the text is CoverageInfo(75.0%, 3/4
    // statements, 2 files). Uncovered files are not counted in it.
    std::string text = "CoverageInfo(";
    append_fixed_text(text, c.coverage_percent, 1);
    text += "%, " + std::to_string(c.covered_statements) + "/" + std::to_string(c.total_statements) +
            " statements, " + std::to_string(c.files.size()) + " files)";
    return py::str(text);
  });
}

const py::ClassSpec<PyCoverageInfo> coverage_spec{{
    .name = "CoverageInfo",
    .doc = "CoverageInfo(total_statements=0, covered_statements=0, files=None, uncovered_files=None)\n--\n\n"
        "Python CoverageInfo class - overall coverage summary\n\n"
        "Args:\n"
        "    total_statements: the number of statements.\n"
        "    covered_statements: the number of statements run.\n"
        "    files: a list of FileCoverage, or None.\n"
        "    uncovered_files: the paths of files never run, or None.",
    .new_ = coverage_new,
    .methods = {{"add_file", coverage_add_file, &add_file_sig},
                {"add_uncovered_file", coverage_add_uncovered, &add_uncovered_sig}},
    .getset = {{"total_statements", coverage_total, nullptr, "The number of statements."},
               {"covered_statements", coverage_covered, nullptr, "The number of statements run."},
               {"coverage_percent", coverage_percent, nullptr, "The share of statements run, in percent."},
               {"files", coverage_files, nullptr, "A new list of the FileCoverage records."},
               {"uncovered_files", coverage_uncovered, nullptr, "A new list of the paths of files never run."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&coverage_repr)}},
}};

// ---- TestReport ----

PyObject* report_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{"TestReport(suite_name, results)", "", "TestReport"};
    auto args = sig.parse_tuple(a, kw);
    auto name = args.extract<std::string>("suite_name");
    // Each TestResult is copied out of its Python object, so the report keeps its own results. An
    // empty sequence is accepted and gives a report with no results; None is not a sequence and is
    // refused.
    auto results = sequence_arg<TestResult>(args, "results",
                                            [](PyObject* o) { return py::unwrap_checked<PyTestResult>(o).result; });
    return py::make_instance<PyTestReport>(type, PyTestReport{TestReport::make(std::move(name), std::move(results))});
  });
}

template <class F>
PyObject* report_get(PyObject* self, F&& f) {
  return py::entry([&] { return f(py::borrow<PyTestReport>(self)->report); });
}

// Builds a new list of those results that keep accepts, in their stored order; if none match, the
// list is empty. It starts empty and appends because the number of matches is not known
// beforehand.
py::Ref result_list(const std::vector<TestResult>& all, auto&& keep) {
  py::Ref list = py::Ref::check(PyList_New(0));
  for (const auto& r : all) {
    if (!keep(r)) continue;
    py::Ref item = new_test_result_object(r);
    // Unlike PyList_SetItem, PyList_Append takes its own reference, so item keeps and drops its
    // own at the end of the pass. Calling release() here would leak each object.
    if (PyList_Append(list.get(), item.get()) < 0) throw py::PythonError{};
  }
  return list;
}

PyObject* report_suite_name(PyObject* s, void*) {
  return report_get(s, [](const TestReport& r) { return py::str(r.suite_name); });
}
PyObject* report_generated_at(PyObject* s, void*) {
  return report_get(s, [](const TestReport& r) { return py::str(r.generated_at); });
}
PyObject* report_duration(PyObject* s, void*) {
  return report_get(s, [](const TestReport& r) { return py::unsigned_integer(r.duration_ms); });
}
PyObject* report_summary(PyObject* s, void*) {
  // Hands out the summary stored in the report, not a new count. The methods here never change the
  // results after construction, so there is nothing to recount.
  return report_get(s, [](const TestReport& r) { return new_test_summary_object(r.summary); });
}
PyObject* report_results(PyObject* s, void*) {
  return report_get(s, [](const TestReport& r) { return result_list(r.results, [](const TestResult&) { return true; }); });
}
PyObject* report_coverage(PyObject* s, void*) {
  return report_get(s, [](const TestReport& r) {
    // Gives None until set_coverage has been called. Otherwise it returns a copy, so calling
    // add_file on the returned object does not alter the report; the changed object must be passed
    // to set_coverage again.
    return r.coverage ? py::new_object<PyCoverageInfo>(PyCoverageInfo{*r.coverage}) : py::none();
  });
}

const py::Signature by_type_sig{"results_by_type($self, test_type)",
                                "Get results by test type\n\n"
                                "Args:\n"
                                "    test_type: a TestType.\n\n"
                                "Returns:\n"
                                "    A new list of the results of that type.",
                                "TestReport"};
const py::Signature failed_sig{"failed_results($self)", "Get failed results", "TestReport"};
// None of the four parameters has a default, so each must be passed, but the optional extraction
// lets a value be None.
const py::Signature set_env_sig{"set_environment($self, python_version, native_version, platform, hostname)",
                                "Set environment info\n\n"
                                "Args:\n"
                                "    python_version: the Python version text.\n"
                                "    native_version: the native library's version text.\n"
                                "    platform: the platform text.\n"
                                "    hostname: the host name.",
                                "TestReport"};
const py::Signature set_coverage_sig{"set_coverage($self, coverage)",
                                     "Set coverage info\n\n"
                                     "Args:\n"
                                     "    coverage: a CoverageInfo; a copy is kept.",
                                     "TestReport"};

PyObject* report_results_by_type(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = by_type_sig.parse(a, n, kw);
    // The type is checked before the report is borrowed; a value that is not a TestType raises
    // TypeError instead of giving an empty list.
    TestType t = extract_test_type_arg(args);
    return result_list(py::borrow<PyTestReport>(s)->report.results,
                       [t](const TestResult& r) { return r.meta.test_type == t; });
  });
}
PyObject* report_failed_results(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    failed_sig.parse(a, n, kw);
    return result_list(py::borrow<PyTestReport>(s)->report.results, [](const TestResult& r) {
      // Both a failed check and an error while running count as failed here; results with other
      // statuses are left out.
      return r.status == TestStatus::failed || r.status == TestStatus::error;
    });
  });
}
PyObject* report_set_environment(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_env_sig.parse(a, n, kw);
    // The whole record is built before the report is borrowed, so a bad argument keeps the old
    // environment. Braced initialisers run left to right, so python_version is checked first. The
    // new record replaces the old one completely: a None clears that field, nothing is merged.
    TestEnvironment env{args.extract<std::optional<std::string>>("python_version"),
                        args.extract<std::optional<std::string>>("native_version"),
                        args.extract<std::optional<std::string>>("platform"),
                        args.extract<std::optional<std::string>>("hostname")};
    py::borrow_mut<PyTestReport>(s)->report.environment = std::move(env);
    return py::none();
  });
}
PyObject* report_set_coverage(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_coverage_sig.parse(a, n, kw);
    // Copied first and moved in afterwards, so the report shares nothing with the caller's object.
    // A second call replaces the earlier coverage.
    CoverageInfo coverage = instance_arg<PyCoverageInfo>(args, "coverage").info;
    py::borrow_mut<PyTestReport>(s)->report.coverage = std::move(coverage);
    return py::none();
  });
}

const py::ClassSpec<PyTestReport> report_spec{{
    .name = "TestReport",
    .doc = "TestReport(suite_name, results)\n--\n\n"
        "Python TestReport class\n\n"
        "Args:\n"
        "    suite_name: the suite's name.\n"
        "    results: a list of TestResult.",
    .new_ = report_new,
    .methods = {{"results_by_type", report_results_by_type, &by_type_sig},
                {"failed_results", report_failed_results, &failed_sig},
                {"set_environment", report_set_environment, &set_env_sig},
                {"set_coverage", report_set_coverage, &set_coverage_sig}},
    .getset = {{"suite_name", report_suite_name, nullptr, "Suite name"},
               {"generated_at", report_generated_at, nullptr, "Generated timestamp"},
               {"duration_ms", report_duration, nullptr, "Duration in milliseconds"},
               {"summary", report_summary, nullptr, "Summary"},
               {"results", report_results, nullptr, "All results"},
               {"coverage", report_coverage, nullptr, "Get coverage info"}},
}};

// ---- Reporter ----

PyObject* reporter_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{"Reporter(format=...)", "", "Reporter"};
    auto args = sig.parse_tuple(a, kw);
    ReportFormat format = ReportFormat::markdown;
    // The cast relies on enum_arg returning the numeric value of a ReportFormat enumerator, so
    // both sides must keep the same numbering.
    if (args.has("format")) format = static_cast<ReportFormat>(enum_arg(EnumId::report_format, args, "format"));
    return py::make_instance<PyReporter>(type, PyReporter{format});
  });
}

const py::Signature markdown_sig{"markdown()", "Create markdown reporter", "Reporter"};
const py::Signature html_sig{"html()", "Create HTML reporter", "Reporter"};
const py::Signature json_sig{"json()", "Create JSON reporter", "Reporter"};
const py::Signature junit_sig{"junit()", "Create JUnit reporter", "Reporter"};
const py::Signature generate_sig{"generate($self, report)",
                                 "Generate report string\n\n"
                                 "Args:\n"
                                 "    report: a TestReport.\n\n"
                                 "Returns:\n"
                                 "    The report as a text in this reporter's format.",
                                 "Reporter"};

// Makes one function per format at compile time, since a C function in a method table cannot carry
// a format of its own. As a static method it gets no class in its first parameter, so it creates a
// plain Reporter even when called through a subclass. Parsing only serves to refuse arguments.
template <ReportFormat F, const py::Signature* Sig>
PyObject* reporter_factory(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    Sig->parse(a, n, kw);
    return py::new_object<PyReporter>(PyReporter{F});
  });
}

PyObject* reporter_generate(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = generate_sig.parse(a, n, kw);
    PyObject* report_obj = args.get("report");
    try {
      // Only the check matters and its result is dropped: a wrong type is reported under the name
      // "report" here, so the borrow below can rely on the object's type.
      py::unwrap_checked<PyTestReport>(report_obj);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("report");
    }
    ReportFormat format = py::unwrap<PyReporter>(s).format;
    // The text is built without calling Python, so the report cannot change under the renderer.
    return py::str(render_test_report(py::borrow<PyTestReport>(report_obj)->report, format));
  });
}

// The four factories carry METH_STATIC and are called on the class, as in Reporter.html();
// generate needs an instance, whose format it reads. Format and signature must be paired correctly
// in both columns of each row.
const py::ClassSpec<PyReporter> reporter_spec{{
    .name = "Reporter",
    .doc = "Reporter(format=...)\n--\n\n"
        "Python Reporter class\n\n"
        "Args:\n"
        "    format: a ReportFormat (Markdown when not given).",
    .new_ = reporter_new,
    .methods = {{"markdown", reporter_factory<ReportFormat::markdown, &markdown_sig>, &markdown_sig, METH_STATIC},
                {"html", reporter_factory<ReportFormat::html, &html_sig>, &html_sig, METH_STATIC},
                {"json", reporter_factory<ReportFormat::json, &json_sig>, &json_sig, METH_STATIC},
                {"junit", reporter_factory<ReportFormat::junit, &junit_sig>, &junit_sig, METH_STATIC},
                {"generate", reporter_generate, &generate_sig}},
}};

}  // namespace

// The types are looked up by wrapper struct, so a new class needs its own ClassSpec above and a
// line here before Python can import it.
void add_report_classes(PyObject* m) {
  py::module_add(m, "Reporter", py::type_object<PyReporter>());
  py::module_add(m, "TestReport", py::type_object<PyTestReport>());
  py::module_add(m, "FileCoverage", py::type_object<PyFileCoverage>());
  py::module_add(m, "CoverageInfo", py::type_object<PyCoverageInfo>());
}

}  // namespace vorka::qc
