// qc/python/bench_report.cpp: BenchmarkEnvironment, BenchmarkReportGroup and BenchmarkReport,
// with the report's renderings and save().
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "qc/bench/compare.hpp"
#include "qc/python/bench.hpp"

namespace vorka::qc {

namespace {

// An absent value becomes None and a present one becomes a str, so a present but empty string
// still reaches Python as "" and not as None. The optional getters of the environment, the group
// and the report share this mapping.
py::Ref optional_str(const std::optional<std::string>& v) { return v ? py::str(*v) : py::none(); }

// ---- BenchmarkEnvironment ----

PyObject* env_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  // The whole body runs inside py::entry, here and in the other callbacks, so the throws below end
  // up there and not in the interpreter's C frames. New work belongs inside the lambda.
  return py::entry([&] {
    // A function-local static is built on the first call and reused afterwards. The doc argument
    // is empty because the class text sits in env_spec, whose first line repeats this signature
    // and has to be changed together with it.
    static const py::Signature sig{
        "BenchmarkEnvironment(python_version=None, native_version=None, platform=None, cpu=None, hostname=None)", "",
        "BenchmarkEnvironment"};
    auto args = sig.parse_tuple(a, kw);
    // The record is filled as a local and moved into the instance at the end, so a field that
    // fails to convert leaves no half-filled Python object behind.
    bench::BenchmarkEnvironment e;
    e.python_version = args.extract_optional<std::string>("python_version");
    e.native_version = args.extract_optional<std::string>("native_version");
    e.platform = args.extract_optional<std::string>("platform");
    e.cpu = args.extract_optional<std::string>("cpu");
    e.hostname = args.extract_optional<std::string>("hostname");
    return py::make_instance<PyBenchmarkEnvironment>(type, PyBenchmarkEnvironment{std::move(e)});
  });
}
// The field is a template argument, so each instantiation is a plain function that fits a getset
// entry and needs no closure. It reads through unwrap, without a borrow, because this class has no
// setter or mutating method; adding one would mean switching to borrow and borrow_mut as the group
// and the report do.
template <std::optional<std::string> bench::BenchmarkEnvironment::*F>
PyObject* env_field(PyObject* s, void*) {
  return py::entry([&] { return optional_str(py::unwrap<PyBenchmarkEnvironment>(s).env.*F); });
}

// The getset entries have nullptr in the setter place, which makes the attributes read-only in
// Python. To change an environment, a caller builds a new one and passes it to set_environment
// again.
const py::ClassSpec<PyBenchmarkEnvironment> env_spec{{
    .name = "BenchmarkEnvironment",
    .doc = "BenchmarkEnvironment(python_version=None, native_version=None, platform=None, cpu=None, hostname=None)\n--\n"
        "\n"
        "Python BenchmarkEnvironment class\n\n"
        "Args:\n"
        "    python_version: the Python version text, or None.\n"
        "    native_version: the native library's version text, or None.\n"
        "    platform: the platform text, or None.\n"
        "    cpu: the CPU description, or None.\n"
        "    hostname: the host name, or None.",
    .new_ = env_new,
    .getset = {{"python_version", env_field<&bench::BenchmarkEnvironment::python_version>, nullptr,
                "The Python version text, or None."},
               {"native_version", env_field<&bench::BenchmarkEnvironment::native_version>, nullptr,
                "The native library's version text, or None."},
               {"platform", env_field<&bench::BenchmarkEnvironment::platform>, nullptr,
                "The platform text, or None."},
               {"cpu", env_field<&bench::BenchmarkEnvironment::cpu>, nullptr, "The CPU description, or None."},
               {"hostname", env_field<&bench::BenchmarkEnvironment::hostname>, nullptr, "The host name, or None."}},
}};

// ---- BenchmarkReportGroup ----

PyObject* group_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  // A new group starts with a name and perhaps a baseline, but no results; those arrive through
  // add_result. The baseline is kept as plain text, and nothing here checks that a result of that
  // name exists.
  return py::entry([&] {
    static const py::Signature sig{"BenchmarkReportGroup(name, baseline=None)", "", "BenchmarkReportGroup"};
    auto args = sig.parse_tuple(a, kw);
    bench::BenchmarkReportGroup g;
    g.name = args.extract<std::string>("name");
    g.baseline = args.extract_optional<std::string>("baseline");
    return py::make_instance<PyBenchmarkReportGroup>(type, PyBenchmarkReportGroup{std::move(g)});
  });
}

// This object does two jobs: group_add_result parses with it, and the method table in group_spec
// publishes it. The name "result" must match the string given to args.extract.
const py::Signature add_result_sig{"add_result($self, result)",
                                   "Add a result to this group\n\n"
                                   "Args:\n"
                                   "    result: a BenchmarkResult; a copy is kept.",
                                   "BenchmarkReportGroup"};

// The group stores a copy of the record and not a reference to the Python object. The copy is
// finished before the mutable borrow is taken, so the borrow covers just the push_back, and a copy
// that throws leaves the group as it was.
PyObject* group_add_result(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_result_sig.parse(a, n, kw);
    auto* r = args.extract<PyBenchmarkResult*>("result");
    bench::BenchmarkResult copy = r->result;
    // The borrow is a temporary that ends with this statement. Adding the same result twice stores
    // it twice, since no check for duplicate names is made here.
    py::borrow_mut<PyBenchmarkReportGroup>(s)->group.results.push_back(std::move(copy));
    return py::none();
  });
}
PyObject* group_name(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyBenchmarkReportGroup>(s)->group.name); });
}
PyObject* group_baseline(PyObject* s, void*) {
  return py::entry([&] { return optional_str(py::borrow<PyBenchmarkReportGroup>(s)->group.baseline); });
}
PyObject* group_results(PyObject* s, void*) {
  return py::entry([&] {
    // The borrow is held in a named variable because results below refers into the group. It has
    // to last through the loop, which creates Python objects while it still reads that vector.
    auto g = py::borrow<PyBenchmarkReportGroup>(s);
    const auto& results = g->group.results;
    // PyList_New leaves the slots empty, so the list must not reach Python code before the loop
    // has filled them. With no results the loop is skipped and an empty list is returned.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(results.size())));
    // PyList_SetItem takes over the reference it is given, which is why the new object is released
    // from its Ref. Without release() the reference would be dropped twice.
    for (std::size_t i = 0; i < results.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_benchmark_result_object(results[i]).release());
    return list;
  });
}

// The results getter builds its list anew on each read, so appending to group.results in Python
// changes a throwaway list. Results enter the group through add_result.
const py::ClassSpec<PyBenchmarkReportGroup> group_spec{{
    .name = "BenchmarkReportGroup",
    .doc = "BenchmarkReportGroup(name, baseline=None)\n--\n\n"
        "Python BenchmarkReportGroup class\n\n"
        "Args:\n"
        "    name: the group's name.\n"
        "    baseline: the name of the result the others are compared with, or None.",
    .new_ = group_new,
    .methods = {{"add_result", group_add_result, &add_result_sig}},
    .getset = {{"name", group_name, nullptr, "The group's name."}, {"baseline", group_baseline, nullptr,
                                                                    "The name of the baseline result, or None."}, {"results", group_results, nullptr,
                                                                                                                   "A new list of the group's BenchmarkResults, in "
                                                                                                                   "the order added."}},
}};

// ---- BenchmarkReport ----

PyObject* report_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  // Both arguments are converted before make_report is called, so a bad argument raises without a
  // report being made. The title and description are moved in, as the locals are not needed again.
  return py::entry([&] {
    static const py::Signature sig{"BenchmarkReport(title, description=None)", "", "BenchmarkReport"};
    auto args = sig.parse_tuple(a, kw);
    auto title = args.extract<std::string>("title");
    auto description = args.extract_optional<std::string>("description");
    return py::make_instance<PyBenchmarkReport>(
        type, PyBenchmarkReport{bench::make_report(std::move(title), std::move(description))});
  });
}

// The signatures from here to save_sig stand at namespace scope and not inside their functions,
// because the method table in report_spec points to them as well. They must outlive the type, and
// static storage gives them that.
const py::Signature add_group_sig{"add_group($self, group)",
                                  "Add a benchmark group\n\n"
                                  "Args:\n"
                                  "    group: a BenchmarkReportGroup; a copy is kept.",
                                  "BenchmarkReport"};
const py::Signature set_env_sig{"set_environment($self, env)",
                                "Set environment info\n\n"
                                "Args:\n"
                                "    env: a BenchmarkEnvironment; a copy is kept.",
                                "BenchmarkReport"};
const py::Signature to_json_sig{"to_json($self)",
                                "Generate JSON report\n\n"
                                "Returns:\n"
                                "    The report as a JSON text.",
                                "BenchmarkReport"};
const py::Signature to_html_sig{"to_html($self)",
                                "Generate HTML report with charts\n\n"
                                "Returns:\n"
                                "    The report as an HTML page.",
                                "BenchmarkReport"};
const py::Signature to_markdown_sig{"to_markdown($self)",
                                    "Generate Markdown report\n\n"
                                    "Returns:\n"
                                    "    The report as a Markdown text.",
                                    "BenchmarkReport"};
const py::Signature to_yaml_sig{"to_yaml($self)",
                                "Generate YAML report\n\n"
                                "Returns:\n"
                                "    The report as a YAML text.",
                                "BenchmarkReport"};
const py::Signature to_console_sig{"to_console($self)",
                                   "Generate console output with ANSI colors\n\n"
                                   "Returns:\n"
                                   "    The report as a text for a terminal.",
                                   "BenchmarkReport"};
// The format list here is repeated in the error message of report_save and must be kept in step
// with renderer_for, which also takes the short forms "yml" and "md".
const py::Signature save_sig{"save($self, path, format)",
                             "Save report to file\n\n"
                             "Args:\n"
                             "    path: the file to write (created or replaced).\n"
                             "    format: \"html\", \"json\", \"yaml\", \"markdown\" or \"console\".\n\n"
                             "Raises:\n"
                             "    ValueError: an unknown format.",
                             "BenchmarkReport"};

// The group is copied as it stands at this moment. If a script adds a group holding two results
// and then puts a third into its own group object, the report still has two; the third shows up if
// the group is added again, as a second entry.
PyObject* report_add_group(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = add_group_sig.parse(a, n, kw);
    auto* g = args.extract<PyBenchmarkReportGroup*>("group");
    bench::BenchmarkReportGroup copy = g->group;
    py::borrow_mut<PyBenchmarkReport>(s)->report.add_group(std::move(copy));
    return py::none();
  });
}
PyObject* report_set_environment(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_env_sig.parse(a, n, kw);
    auto* e = args.extract<PyBenchmarkEnvironment*>("env");
    bench::BenchmarkEnvironment copy = e->env;
    // Assignment replaces the earlier environment as a whole and merges no fields. After a call
    // with cpu set and a second call with only hostname set, cpu is absent again.
    py::borrow_mut<PyBenchmarkReport>(s)->report.environment = std::move(copy);
    return py::none();
  });
}

using Renderer = std::string (*)(const bench::BenchmarkReport&);

// One body serves the five to_* methods. Sig and R are chosen together in report_spec, and the
// same Sig must stand in the third column there, or the published signature would differ from the
// one that parses the call.
template <const py::Signature* Sig, Renderer R>
PyObject* report_render(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // The parsed result is dropped because these methods take nothing but self. The call is still
    // needed: it is what checks the arguments passed in, since the callback receives whatever the
    // caller wrote.
    Sig->parse(a, n, kw);
    return py::str(R(py::borrow<PyBenchmarkReport>(s)->report));
  });
}

// The comparison is exact and case-sensitive, so "md" finds the Markdown renderer while "HTML"
// yields nullptr. Callers have to test for nullptr before calling; report_save turns it into a
// ValueError.
Renderer renderer_for(std::string_view format) {
  if (format == "html") return bench::render_benchmark_html;
  if (format == "json") return bench::render_benchmark_report_json;
  if (format == "yaml" || format == "yml") return bench::render_benchmark_yaml;
  if (format == "markdown" || format == "md") return bench::render_benchmark_markdown;
  if (format == "console") return bench::render_benchmark_console;
  return nullptr;
}

// The code comes in as a parameter and errno is not read here, so callers can save it before a
// cleanup call overwrites it. For ENOENT on Linux the text is "No such file or directory (os error
// 2)".
[[noreturn]] void os_error(int e) {
  throw Error(ErrorKind::os, std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
}

// Creates or truncates path and writes text whole; the interpreter lock stays held.
void write_file(const std::string& path, std::string_view text) {
  // A NUL would cut the path short and write to another file.
  if (path.find('\0') != std::string::npos) throw Error(ErrorKind::os, "file name contained an unexpected NUL byte");
  int fd;
  // A signal can interrupt open before it has done anything; EINTR therefore means try again and
  // is not reported to the caller.
  do {
    // O_TRUNC drops the old contents at this point, so whatever can fail beforehand should have
    // been done by the caller. O_CLOEXEC keeps the descriptor out of programs started meanwhile by
    // other threads, and 0666 is narrowed by the process umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) os_error(errno);
  const char* p = text.data();
  std::size_t left = text.size();
  // An empty text skips the loop, and the file is left created or truncated with length 0.
  while (left > 0) {
    // write may accept fewer bytes than it was offered. With 10000 bytes left and a return of
    // 4096, p moves on by 4096, left becomes 5904 and the next pass sends the rest.
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may set it too, and the error to report is the one from
      // write.
      int e = errno;
      ::close(fd);
      os_error(e);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // Some file systems report a delayed write error at close, so its result counts as part of the
  // save. EINTR is let through and close is not repeated: on Linux the descriptor is already
  // released by then, and another thread may have been given the same number.
  if (::close(fd) != 0 && errno != EINTR) os_error(errno);
}

// The order protects an existing file: the format is resolved and the text fully rendered before
// write_file opens and truncates the path. An unknown format or a renderer that throws thus leaves
// the old file untouched.
PyObject* report_save(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = save_sig.parse(a, n, kw);
    auto path = args.extract<std::string>("path");
    auto format = args.extract<std::string>("format");
    Renderer render = renderer_for(format);
    if (!render)
      throw Error(ErrorKind::value,
                  "Unknown format: " + format + ". Use 'html', 'json', 'yaml', 'markdown', or 'console'");
    // The borrow is a temporary that ends with this statement, so the report is no longer borrowed
    // while the file is written. What is saved is the state at the time of rendering.
    std::string text = render(py::borrow<PyBenchmarkReport>(s)->report);
    write_file(path, text);
    return py::none();
  });
}

// This getter and the ones after it go through borrow because add_group and set_environment can
// change the report. They build a new Python value from the record on each read.
PyObject* report_title(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyBenchmarkReport>(s)->report.title); });
}
PyObject* report_description(PyObject* s, void*) {
  return py::entry([&] { return optional_str(py::borrow<PyBenchmarkReport>(s)->report.description); });
}
PyObject* report_generated_at(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyBenchmarkReport>(s)->report.generated_at); });
}
PyObject* report_total_duration(PyObject* s, void*) {
  return py::entry([&] { return py::floating(py::borrow<PyBenchmarkReport>(s)->report.total_duration_ms); });
}
PyObject* report_groups(PyObject* s, void*) {
  return py::entry([&] {
    // The named borrow must outlast the loop, as groups refers into the report and new Python
    // objects are created while it is read.
    auto r = py::borrow<PyBenchmarkReport>(s);
    const auto& groups = r->report.groups;
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(groups.size())));
    // Each element is a fresh group object around a copy of the stored group. Calling add_result
    // on report.groups[0] therefore changes that copy and not the report; a group has to be
    // complete before add_group.
    for (std::size_t i = 0; i < groups.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     py::new_object<PyBenchmarkReportGroup>(PyBenchmarkReportGroup{groups[i]}).release());
    return list;
  });
}

// The rendering rows name a signature twice, once as template argument and once as table entry,
// and the two must agree. No getter for the environment is listed, so Python code can set it but
// sees it again just through the renderings.
const py::ClassSpec<PyBenchmarkReport> report_spec{{
    .name = "BenchmarkReport",
    .doc = "BenchmarkReport(title, description=None)\n--\n\n"
        "Python BenchmarkReport class\n\n"
        "Args:\n"
        "    title: the report's title.\n"
        "    description: a description shown under the title, or None.",
    .new_ = report_new,
    .methods = {{"add_group", report_add_group, &add_group_sig},
                {"set_environment", report_set_environment, &set_env_sig},
                {"to_json", report_render<&to_json_sig, bench::render_benchmark_report_json>, &to_json_sig},
                {"to_html", report_render<&to_html_sig, bench::render_benchmark_html>, &to_html_sig},
                {"to_markdown", report_render<&to_markdown_sig, bench::render_benchmark_markdown>, &to_markdown_sig},
                {"to_yaml", report_render<&to_yaml_sig, bench::render_benchmark_yaml>, &to_yaml_sig},
                {"to_console", report_render<&to_console_sig, bench::render_benchmark_console>, &to_console_sig},
                {"save", report_save, &save_sig}},
    .getset = {{"title", report_title, nullptr, "The report's title."},
               {"description", report_description, nullptr, "The report's description, or None."},
               {"generated_at", report_generated_at, nullptr, "When the report was made, as an RFC 3339 text."},
               {"total_duration_ms", report_total_duration, nullptr,
                "The total duration of the report's benchmarks in milliseconds."},
               {"groups", report_groups, nullptr,
                "A new list of the report's BenchmarkReportGroups, in the order added."}},
}};

// ---- module functions ----

const py::Signature compare_sig{"compare_benchmarks(results, baseline_name=None)",
                                "Compare multiple benchmark results and return formatted comparison\n\n"
                                "Args:\n"
                                "    results: a list of BenchmarkResults.\n"
                                "    baseline_name: the name of the baseline (its first successful result); None for "
                                "the first successful result.\n\n"
                                "Returns:\n"
                                "    The comparison as a text."};
// The parameters match those of compare_sig, and both functions read them by the same names. A
// change to one signature usually belongs in the other.
const py::Signature print_table_sig{"print_comparison_table(results, baseline_name=None)",
                                    "Print a comparison table to stdout with enhanced statistics\n\n"
                                    "Args:\n"
                                    "    results: a list of BenchmarkResults.\n"
                                    "    baseline_name: the name of the baseline (its first successful result); None "
                                    "for the first successful result."};

// The results are copied out before the comparison starts, so it works on C++ values and no longer
// depends on the caller's list. A missing or None baseline_name is passed on as an empty optional,
// and the choice of baseline is left to comparison_text.
PyObject* compare_benchmarks(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = compare_sig.parse(a, n, kw);
    auto results = extract_results(args, "results");
    auto baseline = args.extract_optional<std::string>("baseline_name");
    return py::str(bench::comparison_text(results, baseline));
  });
}
PyObject* print_comparison_table(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = print_table_sig.parse(a, n, kw);
    auto results = extract_results(args, "results");
    auto baseline = args.extract_optional<std::string>("baseline_name");
    // The lines are computed completely before the first one is written, so a comparison that
    // throws prints nothing. They go to file descriptor 1, which means that a Python object put in
    // place of sys.stdout does not receive them.
    write_stdout_lines(bench::comparison_table_lines(results, baseline));
    return py::none();
  });
}

// These definitions have static storage because the function objects made in add_benchmark_names
// are built from them and live as long as the module.
const py::FunctionDef compare_def{"compare_benchmarks", compare_benchmarks, &compare_sig};
const py::FunctionDef print_table_def{"print_comparison_table", print_comparison_table, &print_table_sig};

}  // namespace

// Stats, result and config are registered here although their specs stand in bench_results.cpp;
// the C++ record type given to type_object is the link between the two. A new class or function of
// these bindings needs a line here to become visible as a module attribute.
void add_benchmark_names(PyObject* m) {
  py::module_add(m, "BenchmarkStats", py::type_object<PyBenchmarkStats>());
  py::module_add(m, "BenchmarkResult", py::type_object<PyBenchmarkResult>());
  py::module_add(m, "BenchmarkConfig", py::type_object<PyBenchmarkConfig>());
  py::module_add(m, "compare_benchmarks", py::function(m, compare_def));
  py::module_add(m, "print_comparison_table", py::function(m, print_table_def));
  py::module_add(m, "BenchmarkEnvironment", py::type_object<PyBenchmarkEnvironment>());
  py::module_add(m, "BenchmarkReportGroup", py::type_object<PyBenchmarkReportGroup>());
  py::module_add(m, "BenchmarkReport", py::type_object<PyBenchmarkReport>());
}

}  // namespace vorka::qc
