// frame/python/multi_index_type.cpp: the MultiIndex class.
#include "core/py/convert.hpp"
#include "frame/multi_index.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/types.hpp"

#include <cxxabi.h>

namespace vorka::frame {

namespace {

// Exposes a row index of several levels to Python, built from a dict that maps level names to
// lists of values. The constructor fills two parallel lists, names and levels, and sets len,
// having checked that every level has that many cells; the lookups rely on this and test a
// position against len once. Lookups return Python lists of values or of row positions. The
// methods that change the level layout leave self alone and return a new index, whose levels can
// share the same immutable cells.
const py::Signature new_sig{"MultiIndex(levels)", "", "MultiIndex"};
const py::Signature get_level_values_sig{"get_level_values($self, level)", "Get values at a specific level by index.",
                                         "MultiIndex"};
const py::Signature get_tuple_sig{"get_tuple($self, pos)",
                                  "Get the full tuple at a position.\n\n"
                                  "Args:\n"
                                  "    pos: the row position, from 0.\n\n"
                                  "Returns:\n"
                                  "    A tuple with one value per level.",
                                  "MultiIndex"};
const py::Signature get_locs_sig{"get_locs($self, key)", "Find positions matching a key.", "MultiIndex"};
const py::Signature select_level_sig{"select_level($self, level, value)", "Select rows by a level value.", "MultiIndex"};
const py::Signature swaplevel_sig{"swaplevel($self, a, b)",
                                  "Swap two levels.\n\n"
                                  "Args:\n"
                                  "    a: one level's position.\n"
                                  "    b: the other level's position.\n\n"
                                  "Returns:\n"
                                  "    A new MultiIndex.",
                                  "MultiIndex"};
const py::Signature droplevel_sig{"droplevel($self, level)", "Drop a level.", "MultiIndex"};
const py::Signature reorder_levels_sig{"reorder_levels($self, order)",
                                       "Reorder levels.\n\n"
                                       "Args:\n"
                                       "    order: the level positions in their new order.\n\n"
                                       "Returns:\n"
                                       "    A new MultiIndex.",
                                       "MultiIndex"};

const MultiIndex& index_of(PyObject* o) { return py::unwrap_checked<MultiIndex>(o); }
// No Python type is passed here, unlike in multi_index_new, which hands on the class it was called
// with.
py::Ref wrap(MultiIndex m) { return py::new_object<MultiIndex>(std::move(m)); }

// Turns a Python object into an unsigned position and reports a failure under the argument's name.
// It does no range check; callers compare the result with nlevels() or len themselves.
std::uint64_t position(PyObject* o, std::string_view name) {
  try {
    return py::extract<std::uint64_t>(o);
  } catch (abi::__forced_unwind&) {
    // Thread exit and cancellation unwind with this exception in the GNU C++ runtime, and it has
    // to travel on untouched.
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

py::Ref positions_list(const std::vector<std::uint64_t>& v) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_SetItem takes over the reference, hence release(). The list was just made with v.size()
  // slots, so each index is in range. If making an integer throws, list frees the partly filled
  // list, whose empty slots Python allows for.
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(v[i]).release());
  return list;
}

PyObject* multi_index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    PyObject* dict = a.extract<py::Dict>("levels").get();
    // A new list of (name, values) pairs that holds its own references. Both passes below walk
    // this list, so they see the same levels in the same order even if the dict is changed
    // meanwhile.
    py::Ref items = py::Ref::check(PyDict_Items(dict));
    const Py_ssize_t size = PyList_Size(items.get());
    MultiIndex m;
    // Every level priced before any is made.
    std::uint64_t bytes = 0;
    // The first pass reads only the values, item 1 of each pair, and adds up their cost. One check
    // of the total then guards all levels together, where separate checks could each pass while
    // the sum is too large.
    for (Py_ssize_t i = 0; i < size; ++i)
      bytes = price_sum(bytes, sequence_cells_price(PyTuple_GetItem(PyList_GetItem(items.get(), i), 1), "levels"));
    check_result_bytes(bytes);
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed from items, which we own
      // The name is stored before the cells are converted because in_column uses it to say which
      // level a bad value was in. A key that cannot be read as a string fails here.
      m.names.push_back(py::extract<std::string>(PyTuple_GetItem(pair, 0)));
      Cells cells = cells_from_sequence(PyTuple_GetItem(pair, 1), "levels", in_column("level", m.names.back()));
      // Stored as shared const cells, so an index derived from this one can point to them instead
      // of copying.
      m.levels.push_back(std::make_shared<const Cells>(std::move(cells)));
    }
    // An empty dict gives an index without levels, and levels[0] must not be touched then.
    if (!m.levels.empty()) {
      m.len = m.levels[0]->size();
      // The first level sets the length and the others must agree. Lengths 3, 3 and 2 fail at the
      // third level with a mismatch of 3 and 2.
      for (const auto& l : m.levels)
        if (l->size() != m.len) throw FrameError::shape_mismatch(m.len, l->size());
    }
    // type is the class being called, so calling a subclass makes an instance of that subclass.
    return py::make_instance<MultiIndex>(type, std::move(m));
  });
}

Py_ssize_t multi_index_len(PyObject* self) {
  // Called by the interpreter on a MultiIndex only; the index never changes.
  return static_cast<Py_ssize_t>(py::unwrap<MultiIndex>(self).len);
}

PyObject* multi_index_repr(PyObject* self) {
  return py::entry([&] {
    const MultiIndex& m = index_of(self);
    std::string names = "[";
    for (std::size_t i = 0; i < m.names.size(); ++i) {
      if (i) names += ", ";
      names += repr_quoted(m.names[i]);
    }
    names += "]";
    // Two levels of three rows print as nlevels=2, len=3, followed by the quoted names in level
    // order.
    return py::str(vorka::fill("MultiIndex(nlevels={}, len={}, names={})", m.nlevels(), m.len, names));
  });
}

PyObject* get_nlevels(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(index_of(self).nlevels()); });
}
// Builds a fresh list on each read, so changing it in Python does not affect the index.
PyObject* get_names(PyObject* self, void*) {
  return py::entry([&] {
    const MultiIndex& m = index_of(self);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(m.names.size())));
    for (std::size_t i = 0; i < m.names.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(m.names[i]).release());
    return list;
  });
}

PyObject* get_level_values_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = get_level_values_sig.parse(args, nargs, kw);
    std::uint64_t level = position(a.get("level"), "level");
    const MultiIndex& m = index_of(self);
    // The position is unsigned, so the upper bound is the only one to test. Without levels every
    // position fails.
    if (level >= m.nlevels()) throw FrameError::index_out_of_bounds(level, m.nlevels());
    return cells_to_list(*m.levels[level]);
  });
}

PyObject* get_tuple_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = get_tuple_sig.parse(args, nargs, kw);
    std::uint64_t pos = position(a.get("pos"), "pos");
    const MultiIndex& m = index_of(self);
    if (pos >= m.len) throw FrameError::index_out_of_bounds(pos, m.len);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(m.nlevels())));
    // One test of pos is enough for all levels, since they have equal length. With levels ["a",
    // "b"] and [1, 2], position 1 gives "b" and 2.
    for (std::size_t i = 0; i < m.nlevels(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), frame_value_to_py((*m.levels[i])[pos]).release());
    return list;
  });
}

PyObject* get_locs_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = get_locs_sig.parse(args, nargs, kw);
    // The cost of the key is checked before its cells are made, as in the constructor.
    check_result_bytes(sequence_cells_price(a.get("key"), "key"));
    Cells key = cells_from_sequence(a.get("key"), "key");
    const MultiIndex& m = index_of(self);
    // Only the levels that both sides have are compared, so a short key matches by its leading
    // levels, surplus key values are ignored and an empty key matches every row. With levels [a,
    // a, b] and [1, 2, 1], the key (a) gives 0 and 1, and the key (a, 2) gives 1.
    const std::size_t n = std::min(m.nlevels(), key.size());
    std::vector<std::uint64_t> out;
    for (std::uint64_t p = 0; p < m.len; ++p) {
      bool match = true;
      for (std::size_t i = 0; i < n && match; ++i) match = frame_value_eq((*m.levels[i])[p], key[i]);
      if (match) out.push_back(p);
    }
    return positions_list(out);
  });
}

PyObject* select_level_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = select_level_sig.parse(args, nargs, kw);
    std::uint64_t level = position(a.get("level"), "level");
    FrameValue v = py_to_frame_value(a.get("value"));
    const MultiIndex& m = index_of(self);
    std::vector<std::uint64_t> out;
    // A level past the end gives an empty list here, whereas get_level_values raises an error for
    // it.
    if (level < m.nlevels()) {
      const Cells& l = *m.levels[level];
      for (std::uint64_t p = 0; p < m.len; ++p)
        if (frame_value_eq(l[p], v)) out.push_back(p);
    }
    return positions_list(out);
  });
}

PyObject* swaplevel_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = swaplevel_sig.parse(args, nargs, kw);
    std::uint64_t x = position(a.get("a"), "a"), y = position(a.get("b"), "b");
    const MultiIndex& m = index_of(self);
    // The larger position is reported, as it is out of range whenever either is: positions 0 and 5
    // on two levels report 5. Equal positions are allowed and give an unchanged copy.
    if (x >= m.nlevels() || y >= m.nlevels()) throw FrameError::index_out_of_bounds(std::max(x, y), m.nlevels());
    MultiIndex out = m;
    // Names and levels are swapped at the same positions so that each name stays with its values.
    std::swap(out.names[x], out.names[y]);
    std::swap(out.levels[x], out.levels[y]);
    return wrap(std::move(out));
  });
}

PyObject* droplevel_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = droplevel_sig.parse(args, nargs, kw);
    std::uint64_t level = position(a.get("level"), "level");
    const MultiIndex& m = index_of(self);
    if (level >= m.nlevels()) throw FrameError::index_out_of_bounds(level, m.nlevels());
    // The range test above has already turned away an index without levels, so this only has to
    // stop a single level from being removed. The row count lives in len and would otherwise be
    // left with no level behind it.
    if (m.nlevels() == 1) throw FrameError::invalid_operation("cannot drop the last level");
    MultiIndex out = m;
    out.names.erase(out.names.begin() + static_cast<std::ptrdiff_t>(level));
    out.levels.erase(out.levels.begin() + static_cast<std::ptrdiff_t>(level));
    return wrap(std::move(out));
  });
}

PyObject* reorder_levels_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = reorder_levels_sig.parse(args, nargs, kw);
    PyObject* seq = a.get("order");
    try {
      // Called only for its check that order is a sequence; the result is dropped and the items
      // are read from seq below.
      py::sequence_fast(seq);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("order");
    }
    Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw py::PythonError{};
    std::vector<std::uint64_t> order;
    // The length is whatever the object reports, so the reservation is capped at 65536 entries. A
    // longer order still works, with the vector growing as items arrive.
    order.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1 << 16)));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::Ref item = py::Ref::check(PySequence_GetItem(seq, i));
      // A bad item is reported under the name order. Range and repeats are not tested in this
      // loop; the list goes to multi_index_reorder_levels as it is.
      order.push_back(position(item.get(), "order"));
    }
    return wrap(multi_index_reorder_levels(index_of(self), order));
  });
}

// Makes a method table entry from one name, which must have both a _method function and a _sig
// signature in this file.
#define M(name) {#name, name##_method, &name##_sig}

// The doc starts with the call form and a "--" line, the layout CPython reads as a class's text
// signature. The getters have no setter, so nlevels and names are read-only, and the mapping
// length slot is what makes len() work.
const py::ClassSpec<MultiIndex> multi_index_spec{{
    .name = "MultiIndex",
    .doc = "MultiIndex(levels)\n--\n\nPython wrapper for MultiIndex.\n\n"
           "Args:\n"
           "    levels: one list of values per level, all of the same length.",
    .new_ = multi_index_new,
    .methods = {M(get_level_values), M(get_tuple), M(get_locs), M(select_level), M(swaplevel), M(droplevel),
                M(reorder_levels)},
    .getset =
        {
            {"nlevels", get_nlevels, nullptr, "Number of levels."},
            {"names", get_names, nullptr, "Level names."},
        },
    .slots =
        {
            {Py_tp_repr, reinterpret_cast<void*>(multi_index_repr)},
            {Py_mp_length, reinterpret_cast<void*>(multi_index_len)},
        },
}};

#undef M

}  // namespace
}  // namespace vorka::frame
