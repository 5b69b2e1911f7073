// qc/python/enums.cpp: the enumeration classes.
#include "qc/python/enums.hpp"

#include <array>
#include <cxxabi.h>
#include <string>
#include <vector>

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc {

namespace {

// Builds the Python enum classes from one table and converts between their members and the small
// numbers used in C++. An EnumId indexes both the table from defs() and the cache built, so the
// order of its enumerators must match both. Every public function reaches a class through build(),
// which makes it on first use and afterwards returns the cached one, so callers need no setup
// step. Numbers go out as fresh member copies through enum_new_member and come back through
// enum_number or enum_arg.
struct EnumDef {
  const char* name;
  const char* doc;
  std::vector<py::EnumMember> members;  // values are the positions
};

// The entries stand in EnumId order, and each member's number must equal its position, since
// enum_new_member indexes the built members by number. Insert or reorder entries only together
// with the enum in the header.
const std::array<EnumDef, 7>& defs() {
  static const std::array<EnumDef, 7> all{{
      {"TestType", "Python TestType enum",
       {{"Unit", 0, "unit"}, {"Profile", 1, "profile"}, {"Stress", 2, "stress"}, {"Security", 3, "security"}}},
      {"TestStatus", "Python TestStatus enum",
       {{"Passed", 0, "PASSED"}, {"Failed", 1, "FAILED"}, {"Skipped", 2, "SKIPPED"}, {"Error", 3, "ERROR"}}},
      {"ReportFormat", "Python ReportFormat enum",
       {{"Markdown", 0, "markdown"}, {"Html", 1, "html"}, {"Json", 2, "json"}, {"Yaml", 3, "yaml"},
        {"JUnit", 4, "junit"}, {"Console", 5, "console"}}},
      {"FileType", "Python FileType enum", {{"Test", 0, "test"}, {"Benchmark", 1, "benchmark"}}},
      {"ProfilePhase", "Python ProfilePhase enum",
       {{"PythonExtract", 0, "PythonExtract"}, {"NativeConvert", 1, "NativeConvert"}, {"NetworkIO", 2, "NetworkIO"},
        {"BindingBoundary", 3, "BindingBoundary"}, {"Total", 4, "Total"}}},
      {"FixtureScope", "Python FixtureScope enum",
       {{"Function", 0, "function"}, {"Class", 1, "class"}, {"Module", 2, "module"}, {"Session", 3, "session"}}},
      {"HookType", "Python HookType enum",
       {{"SetupClass", 0, "setup_class"}, {"TeardownClass", 1, "teardown_class"}, {"SetupModule", 2, "setup_module"},
        {"TeardownModule", 3, "teardown_module"}, {"SetupMethod", 4, "setup_method"},
        {"TeardownMethod", 5, "teardown_method"}}},
  }};
  return all;
}

struct Built {
  PyTypeObject* type = nullptr;
  // Holds one owned reference per member; enum_new_member copies from these and does not hand them
  // out.
  std::vector<PyObject*> members;  // the class attributes, by value; kept for the process like the type
};

std::array<Built, 7> built{};

const py::Signature from_string_sig{"from_string(s)",
                                    "The FixtureScope named by a text.\n\n"
                                    "Args:\n"
                                    "    s: \"function\", \"class\", \"module\" or \"session\", in any case.\n\n"
                                    "Returns:\n"
                                    "    A new FixtureScope member.\n\n"
                                    "Raises:\n"
                                    "    ValueError: \"Invalid fixture scope: ...\" for another text.",
                                    "FixtureScope"};

// Lowers the text, then compares it with each member's text: "MODULE" becomes "module", matches
// position 2 and returns a new Module member. The error quotes the text as it was given, not the
// lowered form.
PyObject* scope_from_string(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = from_string_sig.parse(a, n, kw);
    auto s = args.extract<std::string>("s");
    std::string lower = to_lower_full(s);
    const auto& members = defs()[static_cast<std::size_t>(EnumId::fixture_scope)].members;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (lower == members[i].text) return enum_new_member(EnumId::fixture_scope, static_cast<std::uint8_t>(i));
    throw Error(ErrorKind::value, "Invalid fixture scope: " + s);
  });
}

// Not const because build() fills in ml_doc. It needs static storage, as CPython keeps pointers to
// method entries instead of copying them.
PyMethodDef scope_methods[] = {
    {"from_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&scope_from_string)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const Built& build(EnumId id) {
  Built& b = built[static_cast<std::size_t>(id)];
  if (b.type) return b;
  const EnumDef& def = defs()[static_cast<std::size_t>(id)];
  // Members equal only their own class's, print their text, and are neither hashable nor indexes.
  py::EnumOptions options{.hashable = false, .index = false, .equality = py::EnumEquality::own_class,
                          .repr_text = true};
  if (id == EnumId::fixture_scope) {
    // Must come before new_enum_type, so that the class is created with the docstring in place.
    scope_methods[0].ml_doc = from_string_sig.doc();
    options.methods = scope_methods;
  }
  PyTypeObject* tp = py::new_enum_type(def.name, def.doc, def.members, options);
  std::vector<PyObject*> members;
  // release() passes the new reference to the vector, which never drops it.
  for (const auto& m : def.members) members.push_back(py::enum_member(tp, m.value).release());
  b.members = std::move(members);
  // Set last because a non-null type marks the entry as built. If making a member throws, the
  // entry stays empty and the next call starts again.
  b.type = tp;
  return b;
}

}  // namespace

PyTypeObject* enum_type(EnumId id) { return build(id).type; }

// at() throws std::out_of_range for a number past the last member, such as 4 for a FixtureScope.
py::Ref enum_new_member(EnumId id, std::uint8_t value) { return py::enum_copy(build(id).members.at(value)); }

std::uint8_t enum_number(EnumId id, PyObject* o) {
  return static_cast<std::uint8_t>(py::enum_value(enum_type(id), o));
}

std::uint8_t enum_arg(EnumId id, const py::Args& args, const char* name) {
  PyObject* o = args.get(name);
  try {
    return enum_number(id, o);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

}  // namespace vorka::qc
