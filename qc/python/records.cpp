// qc/python/records.cpp: TestMeta, TestResult, TestSummary and TestRunner.
#include "qc/python/records.hpp"

#include <chrono>
#include <cxxabi.h>
#include <optional>

#include "core/py/convert.hpp"
#include "core/text/number_text.hpp"
#include "qc/python/enums.hpp"

namespace vorka::qc {

// This is the extraction that the tags argument uses, under a name other files can call; a failed
// conversion leaves as whatever py::extract throws.
std::vector<std::string> py_sequence_to_string_vec(PyObject* o) { return py::extract<std::vector<std::string>>(o); }

// Builds a new list on each call, so Python code that edits the returned list doesn't change the
// C++ vector. An empty vector gives an empty list, not None.
py::Ref string_vec_to_pylist(const std::vector<std::string>& v) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_New left the slots empty, and PyList_SetItem takes over the reference it is given. The
  // release() hands over ownership; without it the string's reference would be dropped twice.
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(v[i]).release());
  return list;
}

// Looks the argument up under the fixed name test_type, so a caller's signature must have a
// parameter of that name. The enum's number is cast straight to TestType, which means the
// numbering on both sides has to agree.
TestType extract_test_type_arg(const py::Args& args) {
  return static_cast<TestType>(enum_arg(EnumId::test_type, args, "test_type"));
}

std::string meta_repr(const TestMeta& m) {
  // A set timeout is wrapped as Some(...) and an absent one is None, so a timeout of zero still
  // shows as Some.
  std::string t = m.timeout ? "Some(" + float_debug_text(*m.timeout) + ")" : "None";
  return "TestMeta(name='" + m.name + "', type=" + std::string(test_type_text(m.test_type)) + ", timeout=" + t + ")";
}

namespace {

// Shared body of the TestMeta property getters. The object that py::borrow returns is a temporary
// that lives until the whole expression ends, so f runs while it is held. For that reason f must
// return a new Python object and not a reference into the record.
template <class F>
PyObject* getter(PyObject* self, F&& f) {
  return py::entry([&] { return f(*py::borrow<PyTestMeta>(self)); });
}

// ---- TestMeta ----

PyObject* meta_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    // The signature is built on the first call and reused by later ones. The slot receives a tuple
    // and a dict, hence parse_tuple here where the methods below use parse on an argument array.
    static const py::Signature sig{"TestMeta(name, test_type=None, timeout=None, tags=None)", "", "TestMeta"};
    auto args = sig.parse_tuple(a, kw);
    TestMeta m;
    m.name = args.extract<std::string>("name");
    // An omitted argument (null) and an explicit None are treated alike: both leave the field at
    // TestMeta's default. The same test guards tags below.
    if (PyObject* t = args.get("test_type"); t && t != Py_None)
      m.test_type = extract_test_type_arg(args);
    m.timeout = args.extract_optional<double>("timeout");
    if (PyObject* t = args.get("tags"); t && t != Py_None) m.tags = args.extract<std::vector<std::string>>("tags");
    // The full name starts as a copy of the name, so this must follow the extraction of name. From
    // then on the two are independent: name has no setter, and assigning full_name leaves name as
    // it was.
    m.full_name = m.name;
    // Passes on the type that Python asked for, which may be a subclass, instead of assuming
    // TestMeta itself.
    return py::make_instance<PyTestMeta>(type, PyTestMeta{std::move(m)});
  });
}

PyObject* meta_name(PyObject* s, void*) { return getter(s, [](const PyTestMeta& v) { return py::str(v.meta.name); }); }
PyObject* meta_full_name(PyObject* s, void*) {
  return getter(s, [](const PyTestMeta& v) { return py::str(v.meta.full_name); });
}
// A property setter reports through an int status and not an object pointer, hence entry_status
// where the getters use entry.
int meta_set_full_name(PyObject* s, PyObject* value, void*) {
  return py::entry_status([&] {
    // Python calls the setter with a null value for "del meta.full_name", so this has to be tested
    // before the value is converted.
    if (!value) throw Error(ErrorKind::attribute, "can't delete attribute");
    std::string text;
    try {
      text = py::extract<std::string>(value);
    } catch (abi::__forced_unwind&) {
      // A forced unwind is how glibc ends a thread on pthread_exit or cancellation. It must travel
      // on unchanged: a catch (...) that ended it would abort the process, so this handler has to
      // stand before the general one.
      throw;
    } catch (...) {
      // Receives just the argument name, so it has to be called inside the handler, while the
      // exception is still the current one.
      py::Args::rethrow_for("full_name");
    }
    // The mutable borrow is taken after the conversion has succeeded. A bad value therefore leaves
    // the old name in place, and the conversion doesn't run while the record is borrowed. The
    // methods that change a record below keep the same order.
    py::borrow_mut<PyTestMeta>(s)->meta.full_name = std::move(text);
  });
}
// The reverse of extract_test_type_arg: the stored value's number selects the Python member, so
// reordering TestType without its Python counterpart would return the wrong member.
PyObject* meta_test_type(PyObject* s, void*) {
  return getter(s, [](const PyTestMeta& v) {
    return enum_new_member(EnumId::test_type, static_cast<std::uint8_t>(v.meta.test_type));
  });
}
PyObject* meta_timeout(PyObject* s, void*) {
  // Tests whether a timeout is present, not its value: a stored 0.0 comes back as 0.0, and None
  // means that no timeout was set.
  return getter(s, [](const PyTestMeta& v) { return v.meta.timeout ? py::floating(*v.meta.timeout) : py::none(); });
}
// Gives a copy, so meta.tags.append("x") changes that list alone and a later read doesn't show
// "x".
PyObject* meta_tags(PyObject* s, void*) { return getter(s, [](const PyTestMeta& v) { return string_vec_to_pylist(v.meta.tags); }); }
PyObject* meta_skip_reason(PyObject* s, void*) {
  return getter(s, [](const PyTestMeta& v) { return v.meta.skip_reason ? py::str(*v.meta.skip_reason) : py::none(); });
}

// Each signature serves twice: the method parses its arguments with it, and meta_spec holds its
// address. It must therefore outlive the class, which is why these are namespace-scope constants
// and not locals.
const py::Signature is_skipped_sig{"is_skipped($self)", "Check if skipped", "TestMeta"};
const py::Signature has_tag_sig{"has_tag($self, tag)",
                                "Check if has tag\n\n"
                                "Args:\n"
                                "    tag: the tag text.\n\n"
                                "Returns:\n"
                                "    True when the test has that tag.",
                                "TestMeta"};
const py::Signature skip_sig{"skip($self, reason)",
                             "Skip this test\n\n"
                             "Args:\n"
                             "    reason: why it is skipped; the result of a run carries it.",
                             "TestMeta"};
const py::Signature set_file_path_sig{"set_file_path($self, path)",
                                      "Set source file path\n\n"
                                      "Args:\n"
                                      "    path: the file the test is defined in.",
                                      "TestMeta"};
const py::Signature set_line_number_sig{"set_line_number($self, line)",
                                        "Set line number\n\n"
                                        "Args:\n"
                                        "    line: the line the test is defined on.",
                                        "TestMeta"};

PyObject* meta_is_skipped(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // The result is unused; the call is there to check the arguments against a signature that
    // takes none.
    is_skipped_sig.parse(a, n, kw);
    // Skipped means that a reason is present, whatever its text, so skip("") also makes this True.
    return py::boolean(py::borrow<PyTestMeta>(s)->meta.skip_reason.has_value());
  });
}
PyObject* meta_has_tag(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = has_tag_sig.parse(a, n, kw);
    auto tag = args.extract<std::string>("tag");
    // The matching rule is TestMeta::has_tag's own; this wrapper just converts the argument and
    // the answer.
    return py::boolean(py::borrow<PyTestMeta>(s)->meta.has_tag(tag));
  });
}
PyObject* meta_skip(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = skip_sig.parse(a, n, kw);
    auto reason = args.extract<std::string>("reason");
    // A second call replaces the earlier reason. Setting it is all that marks the test as skipped,
    // as there is no separate flag to keep in step.
    py::borrow_mut<PyTestMeta>(s)->meta.skip_reason = std::move(reason);
    return py::none();
  });
}
PyObject* meta_set_file_path(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_file_path_sig.parse(a, n, kw);
    auto path = args.extract<std::string>("path");
    // meta_spec has no property for the path, so Python can set it on a TestMeta but not read it
    // back there.
    py::borrow_mut<PyTestMeta>(s)->meta.file_path = std::move(path);
    return py::none();
  });
}
PyObject* meta_set_line_number(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_line_number_sig.parse(a, n, kw);
    // The line number is held in 32 unsigned bits, so its range is 0 to 4294967295. Like the file
    // path, it has no property in meta_spec.
    auto line = args.extract<std::uint32_t>("line");
    py::borrow_mut<PyTestMeta>(s)->meta.line_number = line;
    return py::none();
  });
}
PyObject* meta_repr_slot(PyObject* s) {
  return py::entry([&] { return py::str(meta_repr(py::borrow<PyTestMeta>(s)->meta)); });
}

// Ties the functions above to their Python names. A nullptr in a property's second function slot
// makes it read-only, so full_name is the one that can be assigned; other changes go through the
// methods. In the doc text, the "--" line separates the signature, which Python shows as
// __text_signature__, from the description.
const py::ClassSpec<PyTestMeta> meta_spec{{
    .name = "TestMeta",
    .doc = "TestMeta(name, test_type=None, timeout=None, tags=None)\n--\n\n"
        "Python TestMeta class - metadata for a test\n\n"
        "Args:\n"
        "    name: the test's name.\n"
        "    test_type: a TestType, or None for Unit.\n"
        "    timeout: the time limit in seconds, or None for none.\n"
        "    tags: a list of tag texts, or None.",
    .new_ = meta_new,
    .methods = {{"is_skipped", meta_is_skipped, &is_skipped_sig},
                {"has_tag", meta_has_tag, &has_tag_sig},
                {"skip", meta_skip, &skip_sig},
                {"set_file_path", meta_set_file_path, &set_file_path_sig},
                {"set_line_number", meta_set_line_number, &set_line_number_sig}},
    .getset = {{"name", meta_name, nullptr, "Test name"},
               {"full_name", meta_full_name, meta_set_full_name, "Full qualified name"},
               {"test_type", meta_test_type, nullptr, "Test type"},
               {"timeout", meta_timeout, nullptr, "Timeout in seconds"},
               {"tags", meta_tags, nullptr, "Tags"},
               {"skip_reason", meta_skip_reason, nullptr, "Skip reason"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&meta_repr_slot)}},
}};

// ---- TestResult ----

const TestMeta& meta_arg(const py::Args& args) {
  // Returns a reference into the Python object that was passed in, not a copy, so it is good just
  // while the caller's arguments keep that object alive. A wrong type is reported under the name
  // meta.
  PyObject* o = args.get("meta");
  try {
    return py::unwrap_checked<PyTestMeta>(o).meta;
  } catch (abi::__forced_unwind&) {
    // Lets a thread's forced unwind pass, for the same reason as in meta_set_full_name.
    throw;
  } catch (...) {
    py::Args::rethrow_for("meta");
  }
}

// duration_ms: anything with an integer index (True is 1); a float is a TypeError.
std::uint64_t duration_arg(const py::Args& args) {
  PyObject* o = args.get("duration_ms");
  try {
    // Checked first so that a value without __index__, such as 1.5 or "3", gets this module's
    // conversion error instead of the one PyNumber_Index would raise.
    if (!PyIndex_Check(o)) py::conversion_error(o, "u64");
    // Turns the argument into a real int first, so an object that merely defines __index__ is
    // accepted too: one that returns 7 gives 7.
    py::Ref i = py::Ref::check(PyNumber_Index(o));
    return py::extract<std::uint64_t>(i.get());
  } catch (const Error& e) {
    // Type errors gain the argument's name, while errors of other kinds go on as they are. Since
    // this handler catches Error and not everything, it needs no separate clause for forced
    // unwinding.
    if (e.kind() == ErrorKind::type) py::Args::rethrow_for("duration_ms");
    throw;
  }
}

// The texts of the four constructors have no $self because they are registered as static methods
// in result_spec.
const py::Signature passed_sig{"passed(meta, duration_ms)",
                               "Create a passed result\n\n"
                               "Args:\n"
                               "    meta: the test's TestMeta.\n"
                               "    duration_ms: how long it ran, in milliseconds.\n\n"
                               "Returns:\n"
                               "    A new TestResult.",
                               "TestResult"};
const py::Signature failed_sig{"failed(meta, duration_ms, error)",
                               "Create a failed result\n\n"
                               "Args:\n"
                               "    meta: the test's TestMeta.\n"
                               "    duration_ms: how long it ran, in milliseconds.\n"
                               "    error: the failure message.\n\n"
                               "Returns:\n"
                               "    A new TestResult.",
                               "TestResult"};
const py::Signature skipped_sig{"skipped(meta, reason)",
                                "Create a skipped result\n\n"
                                "Args:\n"
                                "    meta: the test's TestMeta.\n"
                                "    reason: why it was skipped.\n\n"
                                "Returns:\n"
                                "    A new TestResult with duration 0.",
                                "TestResult"};
const py::Signature error_sig{"error(meta, duration_ms, error)",
                              "Create an error result\n\n"
                              "Args:\n"
                              "    meta: the test's TestMeta.\n"
                              "    duration_ms: how long it ran, in milliseconds.\n"
                              "    error: the error message.\n\n"
                              "Returns:\n"
                              "    A new TestResult.",
                              "TestResult"};
const py::Signature set_stack_trace_sig{"set_stack_trace($self, trace)",
                                        "Set stack trace\n\n"
                                        "Args:\n"
                                        "    trace: the stack trace text.",
                                        "TestResult"};
const py::Signature is_passed_sig{"is_passed($self)", "Check if passed", "TestResult"};
const py::Signature is_failed_sig{"is_failed($self)", "Check if failed", "TestResult"};

// The unnamed first parameter is null for a static method and must not be used.
PyObject* result_passed(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = passed_sig.parse(a, n, kw);
    // Arguments are converted in signature order, so when several are wrong the error is about the
    // first: passed(1, "x") complains about meta, not duration_ms.
    const TestMeta& m = meta_arg(args);
    auto d = duration_arg(args);
    return new_test_result_object(TestResult::passed(m, d));
  });
}
PyObject* result_failed(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = failed_sig.parse(a, n, kw);
    const TestMeta& m = meta_arg(args);
    auto d = duration_arg(args);
    auto e = args.extract<std::string>("error");
    return new_test_result_object(TestResult::failed(m, d, std::move(e)));
  });
}
// Takes no duration, unlike the other three constructors, as the test didn't run.
PyObject* result_skipped(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = skipped_sig.parse(a, n, kw);
    const TestMeta& m = meta_arg(args);
    auto r = args.extract<std::string>("reason");
    return new_test_result_object(TestResult::skipped(m, std::move(r)));
  });
}
PyObject* result_error(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = error_sig.parse(a, n, kw);
    const TestMeta& m = meta_arg(args);
    auto d = duration_arg(args);
    auto e = args.extract<std::string>("error");
    // The Python name error maps to TestResult::errored, which is a different outcome from failed.
    return new_test_result_object(TestResult::errored(m, d, std::move(e)));
  });
}

// The TestResult counterpart of getter. It hands f the inner record instead of the Python wrapper,
// and the same rule holds: f must return a new object, as the borrow ends with the expression.
template <class F>
PyObject* rgetter(PyObject* self, F&& f) {
  return py::entry([&] { return f(py::borrow<PyTestResult>(self)->result); });
}
// The metadata is copied into a new TestMeta on each read. So result.meta.skip("x") changes that
// copy, and the result keeps its own metadata as it was.
PyObject* result_meta(PyObject* s, void*) { return rgetter(s, [](const TestResult& r) { return new_test_meta_object(r.meta); }); }
PyObject* result_status(PyObject* s, void*) {
  // Works by number like meta_test_type, so TestStatus and its Python enum must keep the same
  // numbering.
  return rgetter(s, [](const TestResult& r) { return enum_new_member(EnumId::test_status, static_cast<std::uint8_t>(r.status)); });
}
PyObject* result_duration(PyObject* s, void*) {
  return rgetter(s, [](const TestResult& r) { return py::unsigned_integer(r.duration_ms); });
}
// The property is called error_message because the class already uses the name error for a static
// constructor. None means that no message is stored; an empty message comes back as an empty
// string.
PyObject* result_error_message(PyObject* s, void*) {
  return rgetter(s, [](const TestResult& r) { return r.error ? py::str(*r.error) : py::none(); });
}
PyObject* result_stack_trace(PyObject* s, void*) {
  return rgetter(s, [](const TestResult& r) { return r.stack_trace ? py::str(*r.stack_trace) : py::none(); });
}
PyObject* result_set_stack_trace(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = set_stack_trace_sig.parse(a, n, kw);
    auto t = args.extract<std::string>("trace");
    // The one change Python can make to an existing result; a second call replaces the first
    // trace.
    py::borrow_mut<PyTestResult>(s)->result.stack_trace = std::move(t);
    return py::none();
  });
}
PyObject* result_is_passed(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_passed_sig.parse(a, n, kw);
    return py::boolean(py::borrow<PyTestResult>(s)->result.status == TestStatus::passed);
  });
}
PyObject* result_is_failed(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_failed_sig.parse(a, n, kw);
    // Not the opposite of is_passed: a result whose status is neither passed nor failed gives
    // False from both.
    return py::boolean(py::borrow<PyTestResult>(s)->result.status == TestStatus::failed);
  });
}
PyObject* result_repr(PyObject* s) {
  return py::entry([&] {
    // The borrow is kept in a local because the text below reads three fields through it. For a
    // test named t that took 12 ms, the text begins TestResult(name='t' and ends duration=12ms).
    auto r = py::borrow<PyTestResult>(s);
    return py::str("TestResult(name='" + r->result.meta.name + "', status=" +
                   std::string(test_status_text(r->result.status)) + ", duration=" +
                   std::to_string(r->result.duration_ms) + "ms)");
  });
}

// Has no new_ entry, unlike meta_spec; results are made by the static methods here or by
// new_test_result_object from C++. All properties are read-only.
const py::ClassSpec<PyTestResult> result_spec{{
    .name = "TestResult",
    .doc = "Python TestResult class",
    .methods = {{"passed", result_passed, &passed_sig, METH_STATIC},
                {"failed", result_failed, &failed_sig, METH_STATIC},
                {"skipped", result_skipped, &skipped_sig, METH_STATIC},
                {"error", result_error, &error_sig, METH_STATIC},
                {"set_stack_trace", result_set_stack_trace, &set_stack_trace_sig},
                {"is_passed", result_is_passed, &is_passed_sig},
                {"is_failed", result_is_failed, &is_failed_sig}},
    .getset = {{"meta", result_meta, nullptr, "Test metadata"},
               {"status", result_status, nullptr, "Test status"},
               {"duration_ms", result_duration, nullptr, "Duration in milliseconds"},
               {"error_message", result_error_message, nullptr, "Error message"},
               {"stack_trace", result_stack_trace, nullptr, "Stack trace"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&result_repr)}},
}};

// ---- TestSummary ----

template <std::uint64_t TestSummary::*F>
PyObject* summary_field(PyObject* s, void*) {
  // The field is a template argument, so each instantiation is an ordinary getter function that
  // can go straight into the getset table and ignores its closure pointer. It fits std::uint64_t
  // members alone; a field of another type needs its own getter.
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyTestSummary>(s)->summary.*F); });
}
const py::Signature all_passed_sig{"all_passed($self)", "Check if all passed", "TestSummary"};
const py::Signature pass_rate_sig{"pass_rate($self)", "Get pass rate", "TestSummary"};
PyObject* summary_all_passed(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    all_passed_sig.parse(a, n, kw);
    // The condition is decided by TestSummary::all_passed, so a change to what counts as passing
    // belongs there and not in this wrapper.
    return py::boolean(py::borrow<PyTestSummary>(s)->summary.all_passed());
  });
}
PyObject* summary_pass_rate(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    pass_rate_sig.parse(a, n, kw);
    return py::floating(py::borrow<PyTestSummary>(s)->summary.pass_rate());
  });
}
PyObject* summary_repr(PyObject* s) {
  return py::entry([&] {
    const auto& v = py::borrow<PyTestSummary>(s)->summary;
    // Leaves out errors and total_duration_ms, which Python can read through their properties.
    return py::str("TestSummary(total=" + std::to_string(v.total) + ", passed=" + std::to_string(v.passed) +
                   ", failed=" + std::to_string(v.failed) + ", skipped=" + std::to_string(v.skipped) + ")");
  });
}

// Read-only from Python: no property has a setter and neither method changes the record, so a
// summary keeps the counts it was created with.
const py::ClassSpec<PyTestSummary> summary_spec{{
    .name = "TestSummary",
    .doc = "Python TestSummary class",
    .methods = {{"all_passed", summary_all_passed, &all_passed_sig}, {"pass_rate", summary_pass_rate, &pass_rate_sig}},
    .getset = {{"total", summary_field<&TestSummary::total>, nullptr, "Total tests"},
               {"passed", summary_field<&TestSummary::passed>, nullptr, "Passed tests"},
               {"failed", summary_field<&TestSummary::failed>, nullptr, "Failed tests"},
               {"skipped", summary_field<&TestSummary::skipped>, nullptr, "Skipped tests"},
               {"errors", summary_field<&TestSummary::errors>, nullptr, "Error tests"},
               {"total_duration_ms", summary_field<&TestSummary::total_duration_ms>, nullptr, "Total duration in ms"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&summary_repr)}},
}};

}  // namespace

// Takes the record by value and moves it into the new object. A caller may move its record in or,
// as result_meta does, pass an existing one and have it copied.
py::Ref new_test_meta_object(TestMeta meta) { return py::new_object<PyTestMeta>(PyTestMeta{std::move(meta)}); }
py::Ref new_test_result_object(TestResult result) { return py::new_object<PyTestResult>(PyTestResult{std::move(result)}); }
// Copies the summary, so counts that the caller changes afterwards don't show in the Python
// object.
py::Ref new_test_summary_object(const TestSummary& summary) { return py::new_object<PyTestSummary>(PyTestSummary{summary}); }

}  // namespace vorka::qc
