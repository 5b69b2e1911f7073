// cmd/python/derive.cpp: parameter kinds, types and defaults from inspect.signature.
#include "cmd/python/derive.hpp"

#include "core/py/annotations.hpp"
#include "core/py/convert.hpp"

#include <optional>
#include <string>

namespace vorka::cmd::python {
namespace {

// The attribute, or nothing when reading it fails (the error is cleared).
py::Ref try_attr(PyObject* o, const char* name) {
  PyObject* v = PyObject_GetAttrString(o, name);
  if (!v) PyErr_Clear();
  return py::Ref::steal(v);
}

std::optional<std::string> name_of(PyObject* o) {
  py::Ref n = try_attr(o, "__name__");
  if (!n || !PyUnicode_Check(n.get())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(n.get(), &size);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// str(repr(o)) contains needle; failures read as "no".
bool repr_contains(PyObject* o, std::string_view needle) {
  py::Ref r = py::Ref::steal(PyObject_Repr(o));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(r.get(), &size);
  if (!text) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)).find(needle) != std::string_view::npos;
}

std::optional<CmdTypeKind> by_name(const std::string& n) {
  if (n == "int") return CmdTypeKind::integer;
  if (n == "float") return CmdTypeKind::floating;
  if (n == "bool") return CmdTypeKind::boolean;
  if (n == "Path" || n == "PurePath") return CmdTypeKind::path;
  return std::nullopt;
}

// The inner type of an Optional[X] (Union of X and None), borrowed from the annotation's args.
py::Ref optional_inner(PyObject* ann) {
  py::Ref origin = try_attr(ann, "__origin__");
  if (!origin || !repr_contains(origin.get(), "Union")) return {};
  py::Ref args = try_attr(ann, "__args__");
  if (!args || !PyTuple_Check(args.get()) || PyTuple_Size(args.get()) != 2) return {};
  PyObject* first = PyTuple_GetItem(args.get(), 0);
  PyObject* second = PyTuple_GetItem(args.get(), 1);
  if (name_of(first) == "NoneType") return py::Ref::borrow(second);
  if (name_of(second) == "NoneType") return py::Ref::borrow(first);
  return {};
}

CmdValueType value_type_of(PyObject* ann) {
  if (auto n = name_of(ann)) {
    if (auto k = by_name(*n)) return {*k, {}};
  }
  if (PyUnicode_Check(ann)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(ann, &size);
    if (!text) {
      PyErr_Clear();
      return {};
    }
    std::string_view s(text, static_cast<std::size_t>(size));
    if (s == "int") return {CmdTypeKind::integer, {}};
    if (s == "float") return {CmdTypeKind::floating, {}};
    if (s == "bool") return {CmdTypeKind::boolean, {}};
    return {};
  }
  py::Ref origin = try_attr(ann, "__origin__");
  if (origin && repr_contains(origin.get(), "Literal")) {
    py::Ref args = try_attr(ann, "__args__");
    if (args && PyTuple_Check(args.get())) {
      CmdValueType t{CmdTypeKind::choice, {}};
      for (Py_ssize_t i = 0; i < PyTuple_Size(args.get()); ++i) {
        PyObject* m = PyTuple_GetItem(args.get(), i);
        if (!PyUnicode_Check(m)) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(m, &size);
        if (!text) {
          PyErr_Clear();
          continue;
        }
        t.choices.emplace_back(text, static_cast<std::size_t>(size));
      }
      if (!t.choices.empty()) return t;
    }
  }
  return {};
}

std::optional<CmdValue> default_of(PyObject* d) {
  if (d == Py_None) return CmdValue{CmdNone{}};
  if (Py_TYPE(d) == &PyBool_Type) return CmdValue{d == Py_True};
  if (py::Ref index = py::Ref::steal(PyNumber_Index(d))) {
    long long v = PyLong_AsLongLong(index.get());
    if (!(v == -1 && PyErr_Occurred())) return CmdValue{static_cast<std::int64_t>(v)};
    PyErr_Clear();
    // Beyond 64 bits the help shows its digits, not the nearest float.
    py::Ref digits = py::Ref::steal(PyObject_Str(index.get()));
    if (digits && PyUnicode_Check(digits.get())) return CmdValue{py::extract<std::string>(digits.get())};
  }
  PyErr_Clear();
  double f = PyFloat_AsDouble(d);
  if (!(f == -1.0 && PyErr_Occurred())) return CmdValue{f};
  PyErr_Clear();
  if (PyUnicode_Check(d)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(d, &size)) return CmdValue{std::string(text, static_cast<std::size_t>(size))};
    PyErr_Clear();
  }
  return std::nullopt;
}

// A class deriving from base (a class object); failures read as "no".
bool is_subclass(PyObject* o, PyObject* base) {
  if (!PyType_Check(o)) return false;
  int r = PyObject_IsSubclass(o, base);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// The text a member's value is given as: its str().
std::string value_text(PyObject* member) {
  py::Ref value = py::Ref::check(PyObject_GetAttrString(member, "value"));
  py::Ref text = py::Ref::check(PyObject_Str(value.get()));
  return py::extract<std::string>(text.get());
}

// The parameter's class where it is a pathlib class or an Enum: the annotation's (or its
// Optional's), else the default's when the annotation is absent.
py::Ref typed_class(PyObject* ann, PyObject* inner, PyObject* def, bool annotated, PyObject* pure_path,
                    PyObject* enum_base) {
  PyObject* c = inner ? inner : ann;
  if (annotated) return is_subclass(c, pure_path) || is_subclass(c, enum_base) ? py::Ref::borrow(c) : py::Ref{};
  if (!def) return {};
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(def));
  return is_subclass(t, pure_path) || is_subclass(t, enum_base) ? py::Ref::borrow(t) : py::Ref{};
}

// Sets the parameter's type and maker from an Enum or a path class.
void apply_class(PyObject* cls, PyObject* pure_path, CmdParam& p, ParamMaker& maker) {
  if (is_subclass(cls, pure_path)) {
    p.value_type = {CmdTypeKind::path, {}, {}};
    maker.path_class = py::Ref::borrow(cls);
    return;
  }
  CmdValueType t{CmdTypeKind::choice, {}, {}};
  py::Ref members = py::Ref::check(PyDict_New());
  py::Ref iter = py::Ref::check(PyObject_GetIter(cls));
  while (py::Ref m = py::Ref::steal(PyIter_Next(iter.get()))) {
    std::string text = value_text(m.get());
    py::Ref name = py::Ref::check(PyObject_GetAttrString(m.get(), "name"));
    t.names.push_back(py::extract<std::string>(name.get()));
    if (PyDict_SetItem(members.get(), py::str(text).get(), m.get()) < 0) throw py::PythonError{};
    t.choices.push_back(std::move(text));
  }
  if (PyErr_Occurred()) throw py::PythonError{};
  p.value_type = std::move(t);
  maker.enum_members = std::move(members);
}

}  // namespace

std::vector<CmdParam> derive_params(PyObject* func, std::vector<py::Ref>& defaults, std::vector<ParamMaker>& makers) {
  py::Ref inspect = py::Ref::check(PyImport_ImportModule("inspect"));
  py::Ref pure_path = py::Ref::check(PyImport_ImportModule("pathlib")).attr("PurePath");
  py::Ref enum_base = py::Ref::check(PyImport_ImportModule("enum")).attr("Enum");
  py::Ref signature = inspect.attr("signature").call(func);
  py::Ref parameters = signature.attr("parameters");
  py::Ref empty = inspect.attr("Parameter").attr("empty");
  py::Ref items = py::Ref::check(PyObject_CallMethod(parameters.get(), "items", nullptr));
  py::Ref iter = py::Ref::check(PyObject_GetIter(items.get()));

  std::vector<CmdParam> out;
  while (py::Ref pair = py::Ref::steal(PyIter_Next(iter.get()))) {
    py::Ref key = py::Ref::check(PySequence_GetItem(pair.get(), 0));
    py::Ref param = py::Ref::check(PySequence_GetItem(pair.get(), 1));
    py::Ref kind_obj = param.attr("kind");
    long kind = PyLong_AsLong(kind_obj.get());
    if (kind == -1 && PyErr_Occurred()) throw py::PythonError{};
    if (kind == 2 || kind == 4) continue;  // *args, **kwargs
    py::Ref ann = py::resolve_annotation(func, param.attr("annotation").get());
    py::Ref def = param.attr("default");

    CmdParam p;
    p.name = py::extract<std::string>(key.get());
    bool optional = false;
    bool has_default = def.get() != empty.get();
    py::Ref inner;
    if (ann.get() == empty.get()) {
      p.value_type = {};
    } else if ((inner = optional_inner(ann.get()))) {
      optional = true;
      auto n = name_of(inner.get());
      auto k = n ? by_name(*n) : std::nullopt;
      p.value_type = {k.value_or(CmdTypeKind::text), {}, {}};
    } else {
      p.value_type = value_type_of(ann.get());
    }
    ParamMaker maker;
    if (py::Ref cls = typed_class(ann.get(), inner.get(), has_default ? def.get() : nullptr, ann.get() != empty.get(),
                                  pure_path.get(), enum_base.get()))
      apply_class(cls.get(), pure_path.get(), p, maker);
    if (!optional && kind != 3 && !has_default) {
      p.kind = CmdParamKind::positional;
      p.required = true;
    } else {
      p.long_ = long_option_text(p.name);
      if (p.value_type.kind == CmdTypeKind::boolean) {
        p.kind = CmdParamKind::flag;
        p.default_ = CmdValue{false};
      } else {
        p.kind = CmdParamKind::option;
        if (!has_default && optional) p.default_ = CmdValue{CmdNone{}};
      }
      if (has_default) {
        // An Enum member shows as its value, the choice it stands for; a path as its text.
        if (maker.enum_members && PyObject_IsInstance(def.get(), enum_base.get()) == 1) {
          p.default_ = CmdValue{value_text(def.get())};
        } else if (maker.path_class && PyObject_IsInstance(def.get(), pure_path.get()) == 1) {
          py::Ref text = py::Ref::check(PyObject_Str(def.get()));
          p.default_ = CmdValue{py::extract<std::string>(text.get())};
        } else if (auto v = default_of(def.get())) {
          p.default_ = std::move(*v);
        }
        if (PyErr_Occurred()) throw py::PythonError{};
        p.has_default = true;
      }
    }
    out.push_back(std::move(p));
    defaults.push_back(has_default ? std::move(def) : py::Ref{});
    makers.push_back(std::move(maker));
  }
  if (PyErr_Occurred()) throw py::PythonError{};
  return out;
}

}  // namespace vorka::cmd::python
