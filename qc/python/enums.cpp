// qc/python/enums.cpp: the enumeration classes.
#include "qc/python/enums.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc {

namespace {

struct EnumDef {
  const char* name;
  const char* doc;
  std::vector<std::pair<const char*, const char*>> members;  // attribute, text
};

const std::array<EnumDef, 7>& defs() {
  static const std::array<EnumDef, 7> all{{
      {"TestType", "Python TestType enum",
       {{"Unit", "unit"}, {"Profile", "profile"}, {"Stress", "stress"}, {"Security", "security"}}},
      {"TestStatus", "Python TestStatus enum",
       {{"Passed", "PASSED"}, {"Failed", "FAILED"}, {"Skipped", "SKIPPED"}, {"Error", "ERROR"}}},
      {"ReportFormat", "Python ReportFormat enum",
       {{"Markdown", "markdown"}, {"Html", "html"}, {"Json", "json"}, {"Yaml", "yaml"}, {"JUnit", "junit"},
        {"Console", "console"}}},
      {"FileType", "Python FileType enum", {{"Test", "test"}, {"Benchmark", "benchmark"}}},
      {"ProfilePhase", "Python ProfilePhase enum",
       {{"PythonExtract", "PythonExtract"}, {"NativeConvert", "NativeConvert"}, {"NetworkIO", "NetworkIO"},
        {"BindingBoundary", "BindingBoundary"}, {"Total", "Total"}}},
      {"FixtureScope", "Python FixtureScope enum",
       {{"Function", "function"}, {"Class", "class"}, {"Module", "module"}, {"Session", "session"}}},
      {"HookType", "Python HookType enum",
       {{"SetupClass", "setup_class"}, {"TeardownClass", "teardown_class"}, {"SetupModule", "setup_module"},
        {"TeardownModule", "teardown_module"}, {"SetupMethod", "setup_method"}, {"TeardownMethod", "teardown_method"}}},
  }};
  return all;
}

struct Member {
  PyObject ob_base;
  const EnumDef* def;
  std::uint8_t value;
};

std::array<PyTypeObject*, 7> types{};

void member_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

const char* text_of(PyObject* self) {
  auto* m = reinterpret_cast<Member*>(self);
  return m->def->members[m->value].second;
}

PyObject* member_str(PyObject* self) {
  return py::entry([&] { return py::str(text_of(self)); });
}

PyObject* member_repr(PyObject* self) {
  return py::entry([&] {
    auto* m = reinterpret_cast<Member*>(self);
    return py::str(std::string(m->def->name) + "." + text_of(self));
  });
}

PyObject* member_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<Member*>(self)->value); }

PyObject* member_compare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  bool same = reinterpret_cast<Member*>(self)->value == reinterpret_cast<Member*>(other)->value;
  return PyBool_FromLong(same == (op == Py_EQ));
}

PyObject* member_new(PyTypeObject* type, PyObject*, PyObject*) {
  return py::entry([&]() -> py::Ref {
    py::Ref name = py::Ref::check(PyType_GetName(type));
    throw Error(ErrorKind::type, "No constructor defined for " + std::string(py::utf8(name.get())));
  });
}

py::Ref make_member(PyTypeObject* tp, const EnumDef* def, std::uint8_t value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  py::Ref obj = py::Ref::check(alloc(tp, 0));
  auto* m = reinterpret_cast<Member*>(obj.get());
  m->def = def;
  m->value = value;
  return obj;
}

const py::Signature from_string_sig{"from_string(s)", "", "FixtureScope"};

PyObject* scope_from_string(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = from_string_sig.parse(a, n, kw);
    auto s = args.extract<std::string>("s");
    std::string lower = to_lower_full(s);
    static constexpr const char* texts[] = {"function", "class", "module", "session"};
    for (std::uint8_t i = 0; i < 4; ++i)
      if (lower == texts[i]) return enum_new_member(EnumId::fixture_scope, i);
    throw Error(ErrorKind::value, "Invalid fixture scope: " + s);
  });
}

PyMethodDef scope_methods[] = {
    {"from_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&scope_from_string)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* enum_type(EnumId id) {
  auto i = static_cast<std::size_t>(id);
  if (types[i]) return types[i];
  const EnumDef& def = defs()[i];
  if (id == EnumId::fixture_scope) scope_methods[0].ml_doc = from_string_sig.doc();
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&member_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&member_repr)},
      {Py_tp_str, reinterpret_cast<void*>(&member_str)},
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&member_compare)},
      {Py_nb_int, reinterpret_cast<void*>(&member_int)},
      {Py_tp_new, reinterpret_cast<void*>(&member_new)},
      {Py_tp_doc, const_cast<char*>(def.doc)},
  };
  if (id == EnumId::fixture_scope) slots.push_back({Py_tp_methods, scope_methods});
  slots.push_back({0, nullptr});
  PyType_Spec spec{py::qualified_type_name(def.name), sizeof(Member), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  py::Ref type = py::Ref::check(PyType_FromSpec(&spec));
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  for (std::size_t v = 0; v < def.members.size(); ++v) {
    py::Ref m = make_member(tp, &def, static_cast<std::uint8_t>(v));
    if (PyObject_SetAttrString(type.get(), def.members[v].first, m.get()) < 0) throw py::PythonError{};
  }
  if (types[i]) return types[i];
  types[i] = tp;
  type.leak();  // one per process
  return tp;
}

py::Ref enum_new_member(EnumId id, std::uint8_t value) {
  return make_member(enum_type(id), &defs()[static_cast<std::size_t>(id)], value);
}

std::uint8_t enum_number(EnumId id, PyObject* o) {
  PyTypeObject* tp = enum_type(id);
  if (Py_TYPE(o) != tp) py::conversion_error(o, defs()[static_cast<std::size_t>(id)].name);
  return reinterpret_cast<Member*>(o)->value;
}

std::uint8_t enum_arg(EnumId id, const py::Args& args, const char* name) {
  PyObject* o = args.get(name);
  try {
    return enum_number(id, o);
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

}  // namespace vorka::qc
