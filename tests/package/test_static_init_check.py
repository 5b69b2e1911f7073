"""scripts/check-static-init.py: no function-local static's initialiser calls Python."""
import pytest

SCRIPT = "check-static-init.py"


def test_source_tree_is_clean(run_check):
    out = run_check(SCRIPT)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


STATIC = "initialiser of a function-local static"
CAUGHT = [
    ("import in a lambda",
     'PyObject* f() {\n  static PyObject* get = [] {\n    return PyImport_ImportModule("asyncio");\n  }();\n'
     "  return get;\n}\n",
     2, STATIC + " calls PyImport_ImportModule"),
    ("binding-layer call",
     'PyTypeObject* t() {\n  static PyTypeObject* t = py::new_enum_type("E", "", {{"A", 0}});\n  return t;\n}\n',
     2, STATIC + " calls py::new_enum_type"),
    ("helper of the same file",
     'PyObject* load() { return PyImport_ImportModule("json"); }\n'
     "struct S {\n  static PyObject* json() {\n    static PyObject* m = load();\n    return m;\n  }\n};\n",
     4, STATIC + " calls load(), which calls Python"),
    ("call_once",
     'void f() {\n  static std::once_flag once;\n  std::call_once(once, [] { Py_INCREF(Py_None); });\n}\n',
     3, "std::call_once calls Py_INCREF"),
]

CLEAN = [
    ("lazy slot",
     'PyObject* f() {\n  static constinit py::Lazy<> t;\n'
     '  return t.get([] { return py::import_attr("asyncio", "Future"); }).get();\n}\n'),
    ("native data and signatures",
     'void f() {\n  static const py::Signature sig{"f(a, /)", "Doc.", "C"};\n  static py::Name done{"done"};\n'
     '  static ProcessLocal<Pool> pool{[] { return new Pool; }};\n  static const std::string s = "PyImport_(";\n}\n'),
    ("namespace and class scope",
     'namespace n {\nstatic PyObject* helper(PyObject* o) { return PyObject_Str(o); }\n'
     "struct C {\n  static PyObject* make(PyObject* o) { return helper(o); }\n};\n}  // namespace n\n"),
    ("comments and raw strings",
     'void f() {\n  // static PyObject* x = PyImport_ImportModule("a");\n'
     '  static const char* src = R"(static x = PyImport_ImportModule("a");)";\n}\n'),
]


@pytest.mark.parametrize("source, line, finding", [c[1:] for c in CAUGHT], ids=[c[0] for c in CAUGHT])
def test_catches(run_check, tmp_path, source, line, finding):
    f = tmp_path / "site.cpp"
    f.write_text(source)
    out = run_check(SCRIPT, f)
    assert out.returncode == 1
    assert out.stdout == f"{f}:{line}: {finding}\n"


@pytest.mark.parametrize("source", [c[1] for c in CLEAN], ids=[c[0] for c in CLEAN])
def test_leaves_safe_forms(run_check, tmp_path, source):
    f = tmp_path / "site.cpp"
    f.write_text(source)
    out = run_check(SCRIPT, f)
    assert (out.returncode, out.stdout) == (0, "")
