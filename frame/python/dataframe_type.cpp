// frame/python/dataframe_type.cpp: the DataFrame class (constructor, getters, item access,
// repr, to_dict).
#include "core/py/convert.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"

#include <cxxabi.h>

namespace vorka::frame {

// Presents the C++ DataFrame to Python as a class. Construction turns a dict of sequences into
// columns in two passes, pricing everything before building anything, while item access, repr, the
// getters and to_dict read the frame through frame_of and make new Python objects from it. The
// class spec at the end ties these functions to the methods of dfm.
py::Ref wrap_frame(DataFrame f) { return py::new_object<DataFrame>(std::move(f)); }
const DataFrame& frame_of(PyObject* o) { return py::unwrap_checked<DataFrame>(o); }

namespace {

const py::Signature new_sig{"DataFrame(data)", "", "DataFrame"};
const py::Signature to_dict_sig{"to_dict($self)", "Convert to dict of lists.", "DataFrame"};

PyObject* dataframe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    PyObject* dict = a.extract<py::Dict>("data").get();
    // A snapshot of the items, checked after every column: converting cells may run the
    // caller's code, which may change the dict.
    py::Ref items = py::Ref::check(PyDict_Items(dict));
    // Bounds both loops over the snapshot, and is the size the live dict is held to after each
    // column.
    const Py_ssize_t size = PyDict_Size(dict);
    std::vector<std::pair<std::string, Series>> pairs;
    pairs.reserve(static_cast<std::size_t>(size));
    // The whole frame priced before any column is made: priced one by one, the columns made
    // first filled the room before a later one was refused.
    std::uint64_t bytes = 0;
    // A value that is no sequence is refused in this pass, before any column exists. A list of
    // 1,000 floats adds 8,000 bytes plus its validity.
    for (Py_ssize_t i = 0; i < size; ++i)
      bytes = price_sum(bytes, sequence_column_price(PyTuple_GetItem(PyList_GetItem(items.get(), i), 1), "data"));
    check_result_bytes(bytes);
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed from items, which we own
      PyObject* key = PyTuple_GetItem(pair, 0);
      std::string name = py::extract<std::string>(key);
      // Built from the snapshot's value, which items keeps alive even if the caller's code drops
      // it from the dict. in_column must read name before the next line moves it away.
      ColumnRef column = column_from_sequence(PyTuple_GetItem(pair, 1), "data", in_column("column", name));
      pairs.emplace_back(std::move(name), Series(std::move(column)));
      // Catches keys added or removed: if converting "a" in a dict of "a" and "b" deletes "b", the
      // size is 1, not 2.
      if (PyDict_Size(dict) != size) throw Error(ErrorKind::runtime, "dictionary changed size during iteration");
      // Catches a swap that keeps the size, such as "a" removed and "c" added while "a" was
      // converted. The lookup itself can fail, hence the separate test for a negative result.
      int still = PyDict_Contains(dict, key);
      if (still < 0) throw py::PythonError{};
      if (!still) throw Error(ErrorKind::runtime, "dictionary keys changed during iteration");
    }
    // Made as the type that was called, so a Python subclass gets an instance of its own class.
    return py::make_instance<DataFrame>(type, frame_from_named_columns(std::move(pairs)));
  });
}

// Runs outside py::entry because this slot returns a count, not an object. Nothing added here may
// throw, since the exception would pass into the interpreter's C code.
Py_ssize_t dataframe_len(PyObject* self) {
  // Called by the interpreter on a DataFrame only; the table never changes.
  return static_cast<Py_ssize_t>(py::unwrap<DataFrame>(self).nrows());
}

PyObject* dataframe_getitem(PyObject* self, PyObject* key) {
  return py::entry([&] {
    std::string_view name;
    try {
      name = py::extract<std::string_view>(key);
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if
      // a handler swallows it, so it must go on before the catch-all below.
      throw;
    } catch (...) {
      py::Args::rethrow_for("key");
    }
    return wrap_series(series_clone(frame_column_by_name(frame_of(self), name)));
  });
}

// Three rows of columns a and b show as DataFrame(shape=(3, 2), columns=["a", "b"]).
PyObject* dataframe_repr(PyObject* self) {
  return py::entry([&] {
    const DataFrame& f = frame_of(self);
    std::string names = "[";
    for (std::size_t i = 0; i < f.names.size(); ++i) {
      if (i) names += ", ";
      names += repr_quoted(f.names[i]);
    }
    names += "]";
    return py::str(vorka::fill("DataFrame(shape=({}, {}), columns={})", f.nrows(), f.ncols(), names));
  });
}

PyObject* get_nrows(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(frame_of(self).nrows()); });
}
PyObject* get_ncols(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(frame_of(self).ncols()); });
}
PyObject* get_shape(PyObject* self, void*) {
  return py::entry([&] {
    const DataFrame& f = frame_of(self);
    py::Ref rows = py::unsigned_integer(f.nrows()), cols = py::unsigned_integer(f.ncols());
    // PyTuple_Pack takes references of its own, so rows and cols still drop theirs on return.
    return py::Ref::check(PyTuple_Pack(2, rows.get(), cols.get()));
  });
}
PyObject* get_columns(PyObject* self, void*) {
  return py::entry([&] {
    const DataFrame& f = frame_of(self);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(f.names.size())));
    // PyList_SetItem takes over the reference it is given, hence the release. If a str can't be
    // made, the Ref frees the partly filled list.
    for (std::size_t i = 0; i < f.names.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(f.names[i]).release());
    return list;
  });
}

PyObject* to_dict_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // Parsed only for its checks; the method has no arguments to read.
    to_dict_sig.parse(args, nargs, kw);
    const DataFrame& f = frame_of(self);
    py::Ref dict = py::Ref::check(PyDict_New());
    for (std::size_t c = 0; c < f.names.size(); ++c) {
      py::Ref key = py::str(f.names[c]);
      // Looked up before the list is made, so a repeated name costs no conversion.
      int has = PyDict_Contains(dict.get(), key.get());
      if (has < 0) throw py::PythonError{};
      if (has) continue;  // a later column of the same name: the first one's values stand
      py::Ref list = column_to_list(*f.columns[c].column);
      // Unlike PyList_SetItem, this takes its own references, so key and list stay owned here and
      // are not released.
      if (PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) throw py::PythonError{};
    }
    return dict;
  });
}

// M(head) becomes {"head", dfm::head_method, &dfm::head_sig}, so a method listed this way needs
// both names in dfm. to_dict is written out because its pair lives in this namespace,
// from_columnar because it carries the METH_STATIC flag.
#define M(name) {#name, dfm::name##_method, &dfm::name##_sig}

// The method table in the class's order.
const py::ClassSpec<DataFrame> dataframe_spec{{
    .name = "DataFrame",
    .doc = "DataFrame(data)\n--\n\nPython wrapper for DataFrame.\n\n"
           "Args:\n"
           "    data: a dict of column name to list of values.",
    .new_ = dataframe_new,
    .methods =
        {
            M(head), M(tail), M(describe), M(sort_values), M(dropna), M(fillna), M(select), M(drop_column),
            {"to_dict", to_dict_method, &to_dict_sig}, M(groupby), M(join), M(merge), M(to_csv), M(pivot_table),
            M(stack), M(unstack_col), M(wide_to_long), M(cross_tab), M(to_columnar),
            {"from_columnar", dfm::from_columnar_method, &dfm::from_columnar_sig, METH_STATIC},
        },
    .getset =
        {
            {"nrows", get_nrows, nullptr, "Number of rows."},
            {"ncols", get_ncols, nullptr, "Number of columns."},
            {"shape", get_shape, nullptr, "Shape (rows, cols)."},
            {"columns", get_columns, nullptr, "Column names."},
        },
    .slots =
        {
            {Py_tp_repr, reinterpret_cast<void*>(dataframe_repr)},
            {Py_mp_subscript, reinterpret_cast<void*>(dataframe_getitem)},
            {Py_mp_length, reinterpret_cast<void*>(dataframe_len)},
        },
}};

#undef M

}  // namespace
}  // namespace vorka::frame
