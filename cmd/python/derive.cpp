// cmd/python/derive.cpp: parameter kinds, types and defaults from inspect.signature.
#include "cmd/python/derive.hpp"

#include "core/py/convert.hpp"

#include <optional>
#include <string>

namespace vorka::cmd::python {
namespace {

// The command line's type of a value by its reading, for the help and the flags: a choice for an
// Enum (its values, then its members' names) or a Literal; text for the kinds without a name.
CmdValueType value_type_of(const py::AnnotationReading& r) {
  switch (r.kind) {
    case py::ValueKind::integer: return {CmdTypeKind::integer, {}, {}};
    case py::ValueKind::floating: return {CmdTypeKind::floating, {}, {}};
    case py::ValueKind::boolean: return {CmdTypeKind::boolean, {}, {}};
    case py::ValueKind::path: return {CmdTypeKind::path, {}, {}};
    case py::ValueKind::enumeration: return {CmdTypeKind::choice, r.choices, r.names};
    case py::ValueKind::literal: return {CmdTypeKind::choice, r.choices, {}};
    default: return {};
  }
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

bool is_instance(PyObject* o, PyObject* cls) {
  int r = PyObject_IsInstance(o, cls);
  if (r < 0) throw py::PythonError{};
  return r == 1;
}

// The text a member's value is given as: its str().
std::string value_text(PyObject* member) {
  py::Ref value = py::Ref::check(PyObject_GetAttrString(member, "value"));
  py::Ref text = py::Ref::check(PyObject_Str(value.get()));
  return py::extract<std::string>(text.get());
}

}  // namespace

std::vector<CmdParam> derive_params(PyObject* func, std::vector<py::Ref>& defaults,
                                    std::vector<py::AnnotationReading>& readings) {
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
    py::Ref ann = param.attr("annotation");
    py::Ref def = param.attr("default");
    bool has_default = def.get() != empty.get();
    // Without an annotation, a default that is a path or an Enum member types the parameter.
    if (ann.get() == empty.get() && has_default &&
        (is_instance(def.get(), pure_path.get()) || is_instance(def.get(), enum_base.get())))
      ann = py::Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(def.get())));
    py::AnnotationReading reading = py::read_annotation(func, ann.get());

    CmdParam p;
    p.name = py::extract<std::string>(key.get());
    bool optional = reading.optional;
    if (reading.kind == py::ValueKind::sequence) {
      // Every occurrence is kept, each converted as the element is (text without one).
      p.multiple = true;
      p.value_type = reading.element ? value_type_of(*reading.element) : CmdValueType{};
    } else {
      p.value_type = value_type_of(reading);
    }
    // Without a default a parameter is an argument, Optional[X] too (typer's rule).
    if (kind != 3 && !has_default) {
      p.kind = CmdParamKind::positional;
      p.required = true;
    } else {
      p.long_ = long_option_text(p.name);
      if (p.value_type.kind == CmdTypeKind::boolean && !p.multiple) {
        p.kind = CmdParamKind::flag;
        p.default_ = CmdValue{false};
      } else {
        p.kind = CmdParamKind::option;
        if (!has_default && optional) p.default_ = CmdValue{CmdNone{}};
      }
      if (has_default) {
        // An Enum member shows as its value, the choice it stands for; a path as its text.
        if (reading.kind == py::ValueKind::enumeration && is_instance(def.get(), enum_base.get())) {
          p.default_ = CmdValue{value_text(def.get())};
        } else if (reading.kind == py::ValueKind::path && is_instance(def.get(), pure_path.get())) {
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
    readings.push_back(std::move(reading));
  }
  if (PyErr_Occurred()) throw py::PythonError{};
  return out;
}

}  // namespace vorka::cmd::python
