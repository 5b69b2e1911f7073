// frame/python/frame_methods.cpp: DataFrame.head, tail, describe, dropna, fillna, select and
// drop_column.
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"
#include "frame/stats.hpp"

#include <numeric>

namespace vorka::frame::dfm {

// Implements the DataFrame methods that pick rows or columns, summarise columns or replace missing
// values. Each one parses its arguments by the signature declared here, reads the C++ frame behind
// self as const, and returns a new Python object, so the caller's frame is left as it was. The row
// methods share one path: they build an ascending list of row numbers and give it to
// frame_take_rows. The column methods work on the parallel lists names and columns, which have to
// stay in step.
const py::Signature head_sig{"head($self, n=5)", "First n rows.", "DataFrame"};
const py::Signature tail_sig{"tail($self, n=5)", "Last n rows.", "DataFrame"};
const py::Signature describe_sig{"describe($self)", "Descriptive statistics (returns dict of column stats).",
                                 "DataFrame"};
const py::Signature dropna_sig{"dropna($self)", "Drop the rows holding a missing value (Null or NaN).", "DataFrame"};
const py::Signature fillna_sig{"fillna($self, value)",
                               "Fill missing values (Null and NaN).\n\n"
                               "Args:\n"
                               "    value: the value each Null or NaN becomes.\n\n"
                               "Returns:\n"
                               "    A new DataFrame.",
                               "DataFrame"};
const py::Signature select_sig{"select($self, columns)", "Select columns.", "DataFrame"};
const py::Signature drop_column_sig{"drop_column($self, column)", "Drop a column by name.", "DataFrame"};

PyObject* head_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto n = head_sig.parse(args, nargs, kw).extract_or<std::uint64_t>("n", 5);
    const DataFrame& f = frame_of(self);
    // The cap at nrows() keeps each row number valid: with 3 rows and the default n of 5 the list
    // is 0, 1, 2. An n of 0 gives an empty list.
    std::vector<std::uint64_t> rows(std::min<std::uint64_t>(n, f.nrows()));
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
    return wrap_frame(frame_take_rows(f, rows));
  });
}

PyObject* tail_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto n = tail_sig.parse(args, nargs, kw).extract_or<std::uint64_t>("n", 5);
    const DataFrame& f = frame_of(self);
    const std::uint64_t m = std::min<std::uint64_t>(n, f.nrows());
    std::vector<std::uint64_t> rows(m);
    // m is at most nrows(), so the unsigned subtraction cannot wrap. With 10 rows and n = 3 the
    // count starts at 7 and the list is 7, 8, 9, in table order.
    std::iota(rows.begin(), rows.end(), f.nrows() - m);
    return wrap_frame(frame_take_rows(f, rows));
  });
}

PyObject* describe_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // Parsed only to reject unexpected arguments; there is nothing to extract.
    describe_sig.parse(args, nargs, kw);
    const DataFrame& f = frame_of(self);
    // The statistics are complete as C++ values before the first dict is made, so the Python calls
    // below stay outside the long_work lambda.
    const std::vector<ColumnStats> stats = py::long_work([&] { return frame_describe(f); });
    py::Ref out = py::Ref::check(PyDict_New());
    // Every figure passes through a double, so count reaches Python as a float too.
    // PyDict_SetItemString takes its own reference, and value drops ours on return.
    auto put = [](PyObject* dict, const char* key, double v) {
      py::Ref value = py::floating(v);
      if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::PythonError{};
    };
    // Column order; a later column of a name replaces the earlier one's statistics in place.
    for (std::size_t c = 0; c < stats.size(); ++c) {
      py::Ref inner = py::Ref::check(PyDict_New());
      const ColumnStats& st = stats[c];
      // A column that is not numeric still gets its key, with an empty dict as the value.
      if (st.numeric) {
        put(inner.get(), "count", st.count);
        put(inner.get(), "sum", st.sum);
        put(inner.get(), "mean", st.mean);
        // With no values counted there is no smallest or largest one, so the two keys are left out
        // rather than filled with a placeholder.
        if (st.count > 0) {
          put(inner.get(), "min", st.min);
          put(inner.get(), "max", st.max);
        }
      }
      py::Ref key = py::str(f.names[c]);
      if (PyDict_SetItem(out.get(), key.get(), inner.get()) < 0) throw py::PythonError{};
    }
    return out;
  });
}

PyObject* dropna_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    dropna_sig.parse(args, nargs, kw);
    const DataFrame& f = frame_of(self);
    const std::uint64_t n = f.nrows();
    // One flag per row, cleared as soon as any column misses a value there. With 4 rows, a gap in
    // row 1 of one column and in row 3 of another, keep ends as 1, 0, 1, 0 and the rows taken are
    // 0 and 2.
    std::vector<unsigned char> keep(n, 1);
    std::vector<std::uint8_t> missing;
    for (const auto& col : f.columns) {
      // A column shorter than the table has no missing value past its end.
      const std::uint64_t m = std::min<std::uint64_t>(n, col.size());
      // The buffer is reused between columns, so it is sized again to the whole underlying column
      // before missing_rows writes to it.
      missing.resize(col.column->size());
      missing_rows(*col.column, missing.data());
      for (std::uint64_t r = 0; r < m; ++r)
        if (missing[r]) keep[r] = 0;
    }
    std::vector<std::uint64_t> rows;
    rows.reserve(n);
    for (std::uint64_t r = 0; r < n; ++r)
      if (keep[r]) rows.push_back(r);
    return wrap_frame(frame_take_rows(f, rows));
  });
}

PyObject* fillna_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = fillna_sig.parse(args, nargs, kw);
    FrameValue value = py_to_frame_value(a.get("value"));
    const DataFrame& f = frame_of(self);
    // The loops index both lists, so they stop at the shorter one.
    const std::size_t ncols = std::min(f.columns.size(), f.names.size());
    // Every column priced before any is filled: the guard sees them together.
    std::vector<FillPlan> plans(ncols);
    std::uint64_t bytes = 0;
    for (std::size_t c = 0; c < ncols; ++c) {
      plans[c] = plan_fillna(f.columns[c], value);
      // The running total goes through price_sum and is checked once, after the loop, so a refusal
      // comes before any column has been filled.
      bytes = price_sum(bytes, plans[c].bytes);
    }
    check_result_bytes(bytes);
    std::vector<std::pair<std::string, Series>> pairs;
    pairs.reserve(ncols);
    for (std::size_t c = 0; c < ncols; ++c) pairs.emplace_back(f.names[c], series_fillna(f.columns[c], value, plans[c]));
    // The move gives pairs away, so the fallback has to be cloned from f. The filled columns are
    // dropped in that case and the result keeps its missing values.
    try {
      return wrap_frame(frame_from_named_columns(std::move(pairs)));
    } catch (const FrameError&) {
      return wrap_frame(frame_clone(f));  // columns of unequal length: the table as it was
    }
  });
}

PyObject* select_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto names = column_names(select_sig.parse(args, nargs, kw), "columns");
    return wrap_frame(frame_from_named_columns(select_columns(frame_of(self), names)));
  });
}

PyObject* drop_column_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto column = drop_column_sig.parse(args, nargs, kw).extract<std::string>("column");
    const DataFrame& f = frame_of(self);
    // Only the first column of the name goes; a later duplicate stays. The clone is made after a
    // match, so an unknown name costs no copy.
    for (std::size_t c = 0; c < f.names.size(); ++c) {
      if (f.names[c] != column) continue;
      DataFrame out = frame_clone(f);
      out.names.erase(out.names.begin() + static_cast<std::ptrdiff_t>(c));
      // Name and column are erased at the same index to keep the lists paired. The test covers a
      // name that has no column behind it.
      if (c < out.columns.size()) out.columns.erase(out.columns.begin() + static_cast<std::ptrdiff_t>(c));
      return wrap_frame(std::move(out));
    }
    throw FrameError::column_not_found(column);
  });
}

}  // namespace vorka::frame::dfm
