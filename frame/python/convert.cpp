// frame/python/convert.cpp: cell conversions and the shared repr escaping.
#include "frame/python/convert.hpp"

#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

#include <cxxabi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <span>
#include <unordered_map>
#include <vector>

namespace vorka::frame {

std::vector<std::string> column_names(const py::Args& a, std::string_view name) {
  if (PyObject* o = a.get(name); o && PyUnicode_Check(o)) return {a.extract<std::string>(name)};
  return a.extract<std::vector<std::string>>(name);
}

namespace {

// Also an int beyond 64 bits: it has no Int cell, and a Float would round it unseen. The text
// names the value's type and, where the value was headed for one, its column ("where").
[[noreturn]] void unsupported(PyObject* o, std::string_view where) {
  throw Error(ErrorKind::value, vorka::fill("Unsupported value type {}{}", py::type_name(o), where));
}

std::string_view text_of(PyObject* o, std::string_view where) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {  // a lone surrogate has no UTF-8 form
    PyErr_Clear();
    unsupported(o, where);
  }
  return {s, static_cast<std::size_t>(n)};
}

FrameValue from_text(PyObject* o, std::string_view where) { return FrameValue::text(text_of(o, where)); }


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
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for(arg);
    }
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw py::PythonError{};
    size_ = static_cast<std::size_t>(n);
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
FrameValue other_item(PyObject* o, py::Ref& hold, std::string_view where) {
  if (!hold && o != Py_None && !PyBool_Check(o)) hold = py::Ref::borrow(o);
  return py_to_frame_value(o, where);
}

// The bytes a text cell takes beyond its 16: its shared text's count and size, and malloc's word.
constexpr std::uint64_t text_cell_bytes = sizeof(TextRep) + 16;

// What a list's or tuple's items would be made into, estimated from up to `sampled` items spread
// evenly over it, read in one pass that runs none of the caller's code (exact types only; a text
// by its UTF-8 size, once per str object among them), and scaled to the whole. Reading every item
// took as long as building the column. Items of other sequences are not read: each is priced as
// a cell, their texts as they come in the builder's storage.
struct ItemCounts {
  static constexpr std::uint64_t sampled = 4096;
  std::uint64_t items = 0, nulls = 0, bools = 0, numbers = 0, others = 0;
  std::uint64_t texts = 0;       // items that are str (or a subclass)
  std::uint64_t new_texts = 0;   // distinct str objects among them
  std::uint64_t text_bytes = 0;  // their UTF-8 bytes

  explicit ItemCounts(PyObject* seq) {
    const bool list = PyList_CheckExact(seq), tuple = PyTuple_CheckExact(seq);
    const Py_ssize_t n = list ? PyList_Size(seq) : tuple ? PyTuple_Size(seq) : PySequence_Size(seq);
    if (n < 0) throw py::PythonError{};
    items = static_cast<std::uint64_t>(n);
    if (!list && !tuple) {
      others = items;
      return;
    }
    // A str object met before, by address: no code runs in this pass, so no object goes away.
    const std::uint64_t read = std::min(items, sampled);
    std::vector<PyObject*> seen(std::bit_ceil(std::max<std::uint64_t>(2 * read, 1)), nullptr);
    for (std::uint64_t k = 0; k < read; ++k) {
      const auto i = static_cast<Py_ssize_t>(k * items / read);
      PyObject* o = list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
      PyTypeObject* t = Py_TYPE(o);
      if (o == Py_None) {
        ++nulls;
      } else if (t == &PyFloat_Type || t == &PyLong_Type) {
        ++numbers;
      } else if (t == &PyBool_Type) {
        ++bools;
      } else if (PyUnicode_Check(o)) {
        ++texts;
        others += t != &PyUnicode_Type;
        const auto a = reinterpret_cast<std::uintptr_t>(o);
        PyObject*& slot = seen[((a >> 4) ^ (a >> 16)) & (seen.size() - 1)];
        if (slot == o) continue;
        slot = o;
        Py_ssize_t size = 0;
        if (!PyUnicode_AsUTF8AndSize(o, &size)) PyErr_Clear();  // refused when its turn comes
        ++new_texts;
        text_bytes += static_cast<std::uint64_t>(size);
      } else {
        ++others;
      }
    }
    if (read == items) return;
    for (std::uint64_t* c : {&nulls, &bools, &numbers, &others, &texts, &new_texts, &text_bytes})
      *c = static_cast<std::uint64_t>(static_cast<double>(*c) * static_cast<double>(items) / static_cast<double>(read));
  }

  // As cells: 16 bytes an item, and a text of its own per str object.
  std::uint64_t cells_price() const noexcept {
    return price_sum(price_times(items, sizeof(FrameValue)),
                     price_sum(text_bytes, price_times(new_texts, text_cell_bytes)));
  }

  // As a column: typed while the items are of one kind (a text a 4-byte code, each str object's
  // bytes and 8-byte offset in the dictionary, and its tables while it is built), else cells,
  // made while the typed storage and the dictionary are still held.
  std::uint64_t column_price() const noexcept {
    const std::uint64_t kinds = (bools != 0) + (numbers != 0) + (texts != 0) + (others != 0);
    const std::uint64_t dict = price_sum(price_sum(text_bytes, price_times(new_texts, sizeof(std::uint64_t))),
                                         price_times(std::min<std::uint64_t>(new_texts, TextDictBuilder::max_distinct), 32));
    const std::uint64_t widest = texts ? price_sum(price_times(items, sizeof(std::uint32_t)), dict)
                                 : numbers ? price_times(items, sizeof(double))
                                           : items;
    const std::uint64_t typed = price_sum(widest, validity_bytes(items));
    if (kinds <= 1 && others == 0) return typed;
    return price_sum(typed, cells_price());
  }
};

}  // namespace

FrameValue py_to_frame_value(PyObject* o, std::string_view where) {
  // Exact types first: the general order below costs a failed conversion for every str.
  if (o == Py_None) return FrameValue::null();
  if (o == Py_True) return FrameValue::boolean(true);
  if (o == Py_False) return FrameValue::boolean(false);
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) unsupported(o, where);
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    return FrameValue::integer(v);
  }
  if (t == &PyFloat_Type) return FrameValue::floating(PyFloat_AsDouble(o));
  if (t == &PyUnicode_Type) return from_text(o, where);

  try {
    return FrameValue::boolean(py::extract<bool>(o));
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::type) throw;
  }
  long long i = PyLong_AsLongLong(o);
  if (!(i == -1 && PyErr_Occurred())) return FrameValue::integer(i);
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {  // an integer beyond 64 bits
    PyErr_Clear();
    unsupported(o, where);
  }
  PyErr_Clear();
  double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) return FrameValue::floating(d);
  PyErr_Clear();
  if (PyUnicode_Check(o)) return from_text(o, where);
  unsupported(o, where);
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

// list[i] = make(i) for each row, None for the Nulls.
template <class Make>
void fill_list(PyObject* list, std::size_t n, const Validity& valid, Make make) {
  PyObject* none = Py_None;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* o;
    if (valid.all() || valid[i]) {
      o = make(i);
    } else {
      Py_INCREF(none);
      o = none;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), o);
  }
}

// list[i] = the str of row i's entry, None for a Null: one str per entry in use, handed to every
// row that repeats it (a join or a gather may repeat each of a column's texts many times, and a
// str a row took ten times the memory). kept_at(code): where the str of an entry that several
// rows may bear is kept (nullptr until made), or nullptr for an entry no other row bears.
template <class KeptAt>
void fill_shared_texts(PyObject* list, const TextDict& dict, std::span<const std::uint32_t> codes, KeptAt kept_at) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t code = codes[i];
    PyObject* o = Py_None;
    if (code != Column::null_code) {
      PyObject** const kept = kept_at(code);  // borrowed: the list holds it
      if (!kept || !*kept) {
        o = py::str(dict.text(code)).release();  // the list takes this reference
        if (kept) *kept = o;
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), o);
        continue;
      }
      o = *kept;
    }
    Py_INCREF(o);
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), o);
  }
}

void fill_shared_texts(PyObject* list, const TextDict& dict, std::span<const std::uint32_t> codes) {
  // Entries few enough for the caches, or many rows to each: a str an entry, found at once.
  if (dict.size() <= std::max<std::size_t>(std::size_t{1} << 16, codes.size() / 16)) {
    std::vector<PyObject*> strs(dict.size(), nullptr);
    return fill_shared_texts(list, dict, codes, [&](std::uint32_t code) { return &strs[code]; });
  }
  // Few rows of a far larger dictionary (taken from a big column): a map of the entries in use.
  if (dict.size() > 4 * codes.size() + 1024) {
    std::unordered_map<std::uint32_t, PyObject*> strs(codes.size());
    return fill_shared_texts(list, dict, codes, [&](std::uint32_t code) { return &strs[code]; });
  }
  // About an entry a row: the entries that more than one row bears are marked first (bitmaps,
  // small enough for the caches), and only their strs kept, each at its rank among them, so rows
  // of distinct entries (a sorted or filtered column) wait on no array of a pointer an entry (that
  // cost a tenth more time).
  const std::size_t words = (dict.size() + 63) / 64;
  std::vector<std::uint64_t> seen(words, 0), repeated(words, 0);
  for (const std::uint32_t code : codes) {
    if (code == Column::null_code) continue;
    const std::uint64_t bit = std::uint64_t{1} << (code & 63);
    repeated[code >> 6] |= seen[code >> 6] & bit;
    seen[code >> 6] |= bit;
  }
  std::vector<std::uint64_t>& before = seen;  // from here: the repeated entries in the words before
  std::uint64_t kept = 0;
  for (std::size_t w = 0; w < words; ++w) {
    before[w] = kept;
    kept += std::popcount(repeated[w]);
  }
  std::vector<PyObject*> strs(kept, nullptr);
  fill_shared_texts(list, dict, codes, [&](std::uint32_t code) -> PyObject** {
    const std::uint64_t word = repeated[code >> 6], bit = std::uint64_t{1} << (code & 63);
    return word & bit ? &strs[before[code >> 6] + std::popcount(word & (bit - 1))] : nullptr;
  });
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
      fill_list(out, column.size(), valid, [v = column.ints()](std::size_t i) { return py::integer(v[i]).release(); });
      break;
    case ColumnType::floating:
      fill_list(out, column.size(), valid, [v = column.floats()](std::size_t i) { return py::floating(v[i]).release(); });
      break;
    case ColumnType::boolean:
      fill_list(out, column.size(), valid, [v = column.bools()](std::size_t i) {
        PyObject* b = v[i] ? Py_True : Py_False;
        Py_INCREF(b);
        return b;
      });
      break;
    case ColumnType::text: {
      const TextDict& dict = *column.dict();
      if (column.rows_are_entries()) {  // an entry a row, read in place (no codes made): a str each
        fill_list(out, column.size(), valid,
                  [&](std::size_t i) { return py::str(dict.text(static_cast<std::uint32_t>(i))).release(); });
        break;
      }
      fill_shared_texts(out, dict, column.codes());
      break;
    }
    case ColumnType::cells: break;
  }
  return list;
}

std::uint64_t sequence_cells_price(PyObject* seq, std::string_view arg) {
  const SequenceItems checked(seq, arg);  // TypeError naming arg for what is no sequence
  return ItemCounts(seq).cells_price();
}

std::uint64_t sequence_column_price(PyObject* seq, std::string_view arg) {
  const SequenceItems checked(seq, arg);
  return ItemCounts(seq).column_price();
}

std::string in_column(std::string_view kind, std::string_view name) {
  return vorka::fill(" in {} '{}'", kind, name);
}

Cells cells_from_sequence(PyObject* seq, std::string_view arg, std::string_view where) {
  const SequenceItems items(seq, arg);
  Cells cells;
  cells.reserve(items.size());
  SameObjectTexts<FrameValue> texts(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::Ref hold;
    PyObject* o = items.get(i, hold);
    if (Py_TYPE(o) != &PyUnicode_Type) {
      cells.push_back(other_item(o, hold, where));
    } else if (const FrameValue* seen = texts.find(o)) {
      cells.push_back(*seen);
    } else {
      cells.push_back(from_text(o, where));
      texts.put(o, cells.back());
    }
  }
  return cells;
}

ColumnRef column_from_sequence(PyObject* seq, std::string_view arg, std::string_view where) {
  const SequenceItems items(seq, arg);
  ColumnBuilder column;
  column.reserve(items.size());  // priced by the builder once the first item tells its type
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
      if (overflow != 0) unsupported(o, where);
      else if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
      else column.push_int(v);
    } else if (t != &PyUnicode_Type) {
      column.push(other_item(o, hold, where));
    } else if (const std::uint32_t* code = texts.find(o)) {
      column.push_code(*code);
    } else {
      texts.put(o, column.push_text(text_of(o, where)));
    }
  }
  return column.finish();
}

std::string repr_quoted(std::string_view text) { return quoted_text(text, CombiningMarks::escape); }

}  // namespace vorka::frame
