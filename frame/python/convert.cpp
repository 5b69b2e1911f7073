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
#include <span>
#include <vector>

namespace vorka::frame {

namespace {

[[noreturn]] void unsupported() { throw Error(ErrorKind::value, "Unsupported value type"); }

std::string_view text_of(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {  // a lone surrogate has no UTF-8 form
    PyErr_Clear();
    unsupported();
  }
  return {s, static_cast<std::size_t>(n)};
}

FrameValue from_text(PyObject* o) { return FrameValue::text(text_of(o)); }

FrameValue from_big_int(PyObject* o) {
  double d = PyLong_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    unsupported();
  }
  return FrameValue::floating(d);
}

// What was made of each str object of a sequence (its cell, its code in a column), reused for
// the items that are that same object (a list repeating a few names holds the same objects many
// times). A direct-mapped table keyed by the object's address: a hit costs a compare, a miss
// what a text always cost. Each entry keeps its object alive, so no other text can take that
// address while the table stands.
template <class T>
class SameObjectTexts {
 public:
  explicit SameObjectTexts(std::size_t items) : slots_(std::bit_ceil(std::clamp<std::size_t>(items, 1, max_slots))) {}
  // The entry of `text` when it holds that object, else nullptr.
  const T* find(PyObject* text) const {
    const Entry& e = slots_[slot(text)];
    return e.object.get() == text ? &e.value : nullptr;
  }
  void put(PyObject* text, T value) {
    Entry& e = slots_[slot(text)];
    e.value = std::move(value);
    e.object = py::Ref::borrow(text);
  }

 private:
  static constexpr std::size_t max_slots = std::size_t{1} << 16;
  struct Entry {
    py::Ref object;
    T value{};
  };
  std::size_t slot(PyObject* text) const {
    const auto a = reinterpret_cast<std::uintptr_t>(text);
    return ((a >> 4) ^ (a >> 16)) & (slots_.size() - 1);
  }
  std::vector<Entry> slots_;
};

// The items of a sequence other than str. An item of a list or tuple is borrowed: it stays valid
// until the caller's code runs (converting an item of another type may run it, and it may shrink
// the list), so such an item is owned first (other_item); a missing item raises IndexError.
class SequenceItems {
 public:
  SequenceItems(PyObject* seq, std::string_view arg) : seq_(seq) {
    try {
      py::sequence_fast(seq);
    } catch (...) {
      py::Args::rethrow_for(arg);
    }
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw py::PythonError{};
    size_ = static_cast<std::size_t>(n);
    check_cell_budget(size_);
  }
  std::size_t size() const noexcept { return size_; }
  // Item i, borrowed, or owned in `hold` (an item of another sequence).
  PyObject* get(std::size_t i, py::Ref& hold) const {
    const auto at = static_cast<Py_ssize_t>(i);
    if (list_) {
      PyObject* p = PyList_GetItem(seq_, at);
      if (!p) throw py::PythonError{};
      return p;
    }
    if (tuple_) return PyTuple_GetItem(seq_, at);
    hold = py::Ref::check(PySequence_GetItem(seq_, at));
    return hold.get();
  }

 private:
  PyObject* seq_;
  std::size_t size_ = 0;
  bool list_ = PyList_CheckExact(seq_), tuple_ = PyTuple_CheckExact(seq_);
};

// The cell of an item that is not an exact float, int or str, owned first: converting it may
// run the caller's code.
FrameValue other_item(PyObject* o, py::Ref& hold) {
  if (!hold && o != Py_None && !PyBool_Check(o)) hold = py::Ref::borrow(o);
  return py_to_frame_value(o);
}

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

namespace {

// list[i] = make(v) for each row, None for the Nulls.
template <class T, class Make>
void fill_list(PyObject* list, std::span<const T> values, const Validity& valid, Make make) {
  PyObject* none = Py_None;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* o;
    if (valid.all() || valid[i]) {
      o = make(values[i]);
    } else {
      Py_INCREF(none);
      o = none;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), o);
  }
}

}  // namespace

py::Ref column_to_list(const Column& column) {
  if (const Column* typed = column.typed_part().get()) {  // no cells made: its typed rows, then the rest
    py::Ref list = column_to_list(*typed);
    const auto rows = column.aside_rows();
    for (std::size_t k = 0; k < rows.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(rows[k]), frame_value_to_py(column.aside_cells()[k]).release());
    return list;
  }
  if (column.type() == ColumnType::cells) return cells_to_list(column.cells());
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(column.size())));
  PyObject* out = list.get();
  const Validity& valid = column.validity();
  switch (column.type()) {
    case ColumnType::integer:
      fill_list(out, column.ints(), valid, [](std::int64_t v) { return py::integer(v).release(); });
      break;
    case ColumnType::floating:
      fill_list(out, column.floats(), valid, [](double v) { return py::floating(v).release(); });
      break;
    case ColumnType::boolean:
      fill_list(out, column.bools(), valid, [](std::uint8_t v) {
        PyObject* b = v ? Py_True : Py_False;
        Py_INCREF(b);
        return b;
      });
      break;
    case ColumnType::text: {
      // One str per dictionary entry in use, shared by its rows.
      const TextDict& dict = *column.dict();
      if (!dict.distinct) {  // mostly one text a row: a str each
        const bool rows = column.rows_are_entries();  // read in place, no codes made
        const auto codes = rows ? std::span<const std::uint32_t>() : column.codes();
        for (std::size_t i = 0; i < column.size(); ++i) {
          const std::uint32_t code = rows ? (valid[i] ? static_cast<std::uint32_t>(i) : Column::null_code) : codes[i];
          PyObject* o = Py_None;
          if (code != Column::null_code) o = py::str(dict.text(code)).release();
          else Py_INCREF(o);
          PyList_SetItem(out, static_cast<Py_ssize_t>(i), o);
        }
        break;
      }
      std::vector<py::Ref> made(dict.size());
      const auto codes = column.codes();
      for (std::size_t i = 0; i < codes.size(); ++i) {
        PyObject* o = Py_None;
        if (codes[i] != Column::null_code) {
          py::Ref& s = made[codes[i]];
          if (!s) s = py::str(dict.text(codes[i]));
          o = s.get();
        }
        Py_INCREF(o);
        PyList_SetItem(out, static_cast<Py_ssize_t>(i), o);
      }
      break;
    }
    case ColumnType::cells: break;
  }
  return list;
}

Cells cells_from_sequence(PyObject* seq, std::string_view arg) {
  const SequenceItems items(seq, arg);
  Cells cells;
  cells.reserve(items.size());
  SameObjectTexts<FrameValue> texts(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::Ref hold;
    PyObject* o = items.get(i, hold);
    if (Py_TYPE(o) != &PyUnicode_Type) {
      cells.push_back(other_item(o, hold));
    } else if (const FrameValue* seen = texts.find(o)) {
      cells.push_back(*seen);
    } else {
      cells.push_back(from_text(o));
      texts.put(o, cells.back());
    }
  }
  return cells;
}

ColumnRef column_from_sequence(PyObject* seq, std::string_view arg) {
  const SequenceItems items(seq, arg);
  ColumnBuilder column;
  column.reserve(items.size());
  SameObjectTexts<std::uint32_t> texts(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::Ref hold;
    PyObject* o = items.get(i, hold);
    PyTypeObject* t = Py_TYPE(o);
    // The common exact types straight into the builder, the rest through their cell.
    if (o == Py_None) {
      column.push_null();
    } else if (t == &PyFloat_Type) {
      column.push_float(PyFloat_AsDouble(o));
    } else if (t == &PyLong_Type) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow != 0) column.push(from_big_int(o));
      else if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
      else column.push_int(v);
    } else if (t != &PyUnicode_Type) {
      column.push(other_item(o, hold));
    } else if (const std::uint32_t* code = texts.find(o)) {
      column.push_code(*code);
    } else {
      texts.put(o, column.push_text(text_of(o)));
    }
  }
  return column.finish();
}

std::string repr_quoted(std::string_view text) { return quoted_text(text, CombiningMarks::escape); }

}  // namespace vorka::frame
