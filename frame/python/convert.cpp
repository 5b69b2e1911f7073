// frame/python/convert.cpp: cell conversions and the shared repr escaping.
#include "frame/python/convert.hpp"

#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

namespace vorka::frame {

namespace {

[[noreturn]] void unsupported() { throw Error(ErrorKind::value, "Unsupported value type"); }

FrameValue from_text(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {  // a lone surrogate has no UTF-8 form
    PyErr_Clear();
    unsupported();
  }
  return FrameValue::text({s, static_cast<std::size_t>(n)});
}

FrameValue from_big_int(PyObject* o) {
  double d = PyLong_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    unsupported();
  }
  return FrameValue::floating(d);
}

// The texts of a column built from a sequence, shared between items that are one str object (a
// list repeating a few names holds the same objects many times). A direct-mapped table keyed by
// the object's address: a hit costs a compare, a miss what a text always cost. Each entry keeps
// its object alive, so no other text can take that address while the table stands.
class SameObjectTexts {
 public:
  explicit SameObjectTexts(std::size_t items) : slots_(std::bit_ceil(std::clamp<std::size_t>(items, 1, max_slots))) {}
  FrameValue cell(PyObject* text) {
    const auto a = reinterpret_cast<std::uintptr_t>(text);
    Entry& e = slots_[((a >> 4) ^ (a >> 16)) & (slots_.size() - 1)];
    if (e.object.get() != text) {
      e.cell = from_text(text);
      e.object = py::Ref::borrow(text);
    }
    return e.cell;
  }

 private:
  static constexpr std::size_t max_slots = 4096;
  struct Entry {
    py::Ref object;
    FrameValue cell;
  };
  std::vector<Entry> slots_;
};

}  // namespace

FrameValue py_to_frame_value(PyObject* o) {
  // Exact types first: the general order below costs a failed conversion for every str.
  if (o == Py_None) return FrameValue::null();
  if (o == Py_True) return FrameValue::boolean(true);
  if (o == Py_False) return FrameValue::boolean(false);
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return from_big_int(o);
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    return FrameValue::integer(v);
  }
  if (t == &PyFloat_Type) return FrameValue::floating(PyFloat_AsDouble(o));
  if (t == &PyUnicode_Type) return from_text(o);

  try {
    return FrameValue::boolean(py::extract<bool>(o));
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::type) throw;
  }
  long long i = PyLong_AsLongLong(o);
  if (!(i == -1 && PyErr_Occurred())) return FrameValue::integer(i);
  PyErr_Clear();
  double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) return FrameValue::floating(d);
  PyErr_Clear();
  if (PyUnicode_Check(o)) return from_text(o);
  unsupported();
}

py::Ref frame_value_to_py(const FrameValue& v) {
  switch (v.kind()) {
    case ValueKind::null: return py::none();
    case ValueKind::boolean: return py::boolean(v.as_bool());
    case ValueKind::integer: return py::integer(v.as_int());
    case ValueKind::floating: return py::floating(v.as_float());
    case ValueKind::text: return py::str(v.as_text());
  }
  return py::none();
}

py::Ref cells_to_list(const Cells& cells) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(cells.size())));
  for (std::size_t i = 0; i < cells.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), frame_value_to_py(cells[i]).release());
  return list;
}

Cells cells_from_sequence(PyObject* seq, std::string_view arg) {
  py::Ref s;
  try {
    s = py::sequence_fast(seq);
  } catch (...) {
    py::Args::rethrow_for(arg);
  }
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) throw py::PythonError{};
  check_cell_budget(static_cast<std::uint64_t>(n));
  Cells cells;
  cells.reserve(static_cast<std::size_t>(n));
  const bool list = PyList_CheckExact(seq), tuple = PyTuple_CheckExact(seq);
  SameObjectTexts texts(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Own each item: converting it may run the caller's code, which may shrink the list.
    py::Ref item;
    if (list) {
      PyObject* p = PyList_GetItem(seq, i);
      if (!p) throw py::PythonError{};
      item = py::Ref::borrow(p);
    } else if (tuple) {
      item = py::Ref::borrow(PyTuple_GetItem(seq, i));
    } else {
      item = py::Ref::check(PySequence_GetItem(seq, i));
    }
    cells.push_back(Py_TYPE(item.get()) == &PyUnicode_Type ? texts.cell(item.get()) : py_to_frame_value(item.get()));
  }
  return cells;
}

std::string repr_quoted(std::string_view text) { return quoted_text(text, CombiningMarks::escape); }

}  // namespace vorka::frame
