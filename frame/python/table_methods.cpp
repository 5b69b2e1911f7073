// frame/python/table_methods.cpp: DataFrame.sort_values, join, merge, pivot_table, cross_tab and
// the reshaping methods.
#include "core/py/long_work.hpp"
#include "core/py/convert.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"
#include "frame/join.hpp"
#include "frame/pivot.hpp"
#include "frame/reshape.hpp"
#include "frame/sort.hpp"

#include <cxxabi.h>

namespace vorka::frame {

// Implements whole-table DataFrame methods as thin bindings over the engine. Each one parses its
// arguments against a Signature, turns them into native values, gets the frame inside self by
// const reference, runs one frame_ function inside long_work and wraps the frame it returns. The
// order matters: Python objects are read before long_work and created after it, not within it.
// join and merge share join_call, and aggregation_named turns an aggfunc text into its enum value
// for pivot_table.
const Aggregation* aggregation_named(std::string_view name) {
  // The table must be static: callers receive a pointer into it and use it after this function has
  // returned.
  static constexpr std::pair<std::string_view, Aggregation> names[] = {
      {"sum", Aggregation::sum}, {"mean", Aggregation::mean}, {"count", Aggregation::count},
      {"min", Aggregation::min}, {"max", Aggregation::max},   {"first", Aggregation::first},
      {"last", Aggregation::last}};
  // Binding by reference makes &value the address of the table's entry; a binding by copy would
  // return the address of a local that is gone. The comparison is exact, so "Sum" does not match
  // "sum".
  for (const auto& [text, value] : names)
    if (name == text) return &value;
  // Null means an unknown name, and the caller has to test for it before dereferencing.
  return nullptr;
}

namespace dfm {

const py::Signature sort_values_sig{"sort_values($self, by, ascending=True)",
                                    "Sort by column values.\n\n"
                                    "Args:\n"
                                    "    by: the column sorted on.\n"
                                    "    ascending: smallest first when True.\n\n"
                                    "Returns:\n"
                                    "    A new DataFrame.",
                                    "DataFrame"};

// Sorts by one or more columns and gives the result as a new frame. The arguments are converted
// before self is read, so a bad by is reported ahead of a bad ascending, and both before sorting
// starts.
PyObject* sort_values_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = sort_values_sig.parse(args, nargs, kw);
    // by goes through the same helper as join's on, which is described as one name or a list of
    // them.
    auto by = column_names(a, "by");
    bool ascending = a.extract_or<bool>("ascending", true);
    // This is a reference into self and not a copy. The caller of the method holds self for the
    // whole call, which keeps the reference valid while the lambda runs.
    const DataFrame& f = frame_of(self);
    return wrap_frame(py::long_work([&] { return frame_sort_values(f, by, ascending); }));
  });
}

// The default of how is written here and again in join_call's extract_or; the two have to agree.
const py::Signature join_sig{"join($self, other, on, how=\"inner\")",
                             "Join with another DataFrame.\n\n"
                             "Args:\n"
                             "    other: the right DataFrame.\n"
                             "    on: the key column name (or a list of them).\n"
                             "    how: \"inner\", \"left\", \"right\" or \"outer\".\n\n"
                             "Returns:\n"
                             "    The joined DataFrame: the keys once, the right frame's other columns suffixed "
                             "\"_right\".",
                             "DataFrame"};
// merge has a signature of its own so that its help carries its own name; the work is join_call's
// for both. Its parameter names must stay those of join, since join_call looks them up by name.
const py::Signature merge_sig{"merge($self, other, on, how=\"inner\")",
                              "Merge with another DataFrame (alias for join).\n\n"
                              "Args:\n"
                              "    other: the right DataFrame.\n"
                              "    on: the key column name (or a list of them).\n"
                              "    how: \"inner\", \"left\", \"right\" or \"outer\".\n\n"
                              "Returns:\n"
                              "    The joined DataFrame, as join gives it.",
                              "DataFrame"};

// Runs inside the caller's py::entry, so it may throw and returns a Ref. The type of other is
// tested first, so with several bad arguments that one is reported, then on, then how.
py::Ref join_call(PyObject* self, const py::Args& a) {
  PyObject* other = a.get("other");
  if (!py::is_instance<DataFrame>(other)) {
    try {
      // The error is raised here just to be caught below, where rethrow_for ties it to the
      // argument other. Leaving the test to frame_of would lose that name.
      py::conversion_error(other, "DataFrame");
    } catch (abi::__forced_unwind&) {
      // Thread termination in the GNU runtime unwinds through here too, and must not end in the
      // general handler.
      throw;
    } catch (...) {
      py::Args::rethrow_for("other");
    }
  }
  auto on = column_names(a, "on");
  // how travels to the engine as text, unlike aggfunc in pivot_table, which is looked up before
  // the engine is called.
  auto how = a.extract_or<std::string>("how", "inner");
  // Joining a frame with itself makes l and r the same object; both are const references, so no
  // second copy is made here.
  const DataFrame &l = frame_of(self), &r = frame_of(other);
  return wrap_frame(py::long_work([&] { return frame_join(l, r, on, how); }));
}

PyObject* join_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The parsed arguments are a temporary that lives until join_call has returned, so the pointer
  // to other that it reads from them stays valid throughout.
  return py::entry([&] { return join_call(self, join_sig.parse(args, nargs, kw)); });
}
PyObject* merge_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return join_call(self, merge_sig.parse(args, nargs, kw)); });
}

// The names listed for aggfunc are those in aggregation_named's table; a new aggregation has to be
// added in both places.
const py::Signature pivot_table_sig{"pivot_table($self, values, index, columns, aggfunc=\"sum\")",
                                    "Pivot table with aggregation.\n\n"
                                    "Args:\n"
                                    "    values: the column aggregated.\n"
                                    "    index: the column whose values become the rows.\n"
                                    "    columns: the column whose values become the columns.\n"
                                    "    aggfunc: \"sum\", \"mean\", \"count\", \"min\", \"max\", \"first\" or \"last\".\n\n"
                                    "Returns:\n"
                                    "    A new DataFrame.",
                                    "DataFrame"};
const py::Signature cross_tab_sig{"cross_tab($self, index, columns)",
                                  "Cross tabulation.\n\n"
                                  "Args:\n"
                                  "    index: the column whose values become the rows.\n"
                                  "    columns: the column whose values become the columns.\n\n"
                                  "Returns:\n"
                                  "    A new DataFrame of counts.",
                                  "DataFrame"};

// Checks everything it can before the long work starts: the three column names must be strings and
// aggfunc must be known. Whether the columns exist is not tested at this level.
PyObject* pivot_table_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = pivot_table_sig.parse(args, nargs, kw);
    // Copies into std::string are what the lambda needs, as it must not reach into Python objects
    // while long_work runs.
    auto values = a.extract<std::string>("values");
    auto index = a.extract<std::string>("index");
    auto columns = a.extract<std::string>("columns");
    auto aggfunc = a.extract_or<std::string>("aggfunc", "sum");
    const Aggregation* agg = aggregation_named(aggfunc);
    // aggfunc="avg" ends here with "unknown aggfunc: 'avg'". Past this line agg points into a
    // static table, so the lambda can dereference it.
    if (!agg) throw Error(ErrorKind::value, vorka::fill("unknown aggfunc: '{}'", aggfunc));
    const DataFrame& f = frame_of(self);
    return wrap_frame(py::long_work([&] { return frame_pivot_table(f, values, index, columns, *agg); }));
  });
}

// Takes no values column and no aggfunc, as the cells are counts; otherwise it follows the same
// path as pivot_table.
PyObject* cross_tab_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = cross_tab_sig.parse(args, nargs, kw);
    auto index = a.extract<std::string>("index");
    auto columns = a.extract<std::string>("columns");
    const DataFrame& f = frame_of(self);
    return wrap_frame(py::long_work([&] { return frame_cross_tab(f, index, columns); }));
  });
}

const py::Signature stack_sig{"stack($self, columns)", "Stack: pivot columns into rows.", "DataFrame"};
const py::Signature unstack_col_sig{"unstack_col($self, index, variable, value)",
                                    "Unstack: pivot rows into columns.\n\n"
                                    "Args:\n"
                                    "    index: the column whose values become the rows.\n"
                                    "    variable: the column whose values become the column names.\n"
                                    "    value: the column whose values fill the cells.\n\n"
                                    "Returns:\n"
                                    "    A new DataFrame.",
                                    "DataFrame"};
// With the stub x and the separator _, the columns x_1 and x_2 are described as giving the
// suffixes 1 and 2 to the new column j. i names a column that is already there.
const py::Signature wide_to_long_sig{"wide_to_long($self, stub_names, i, j, sep=\"_\")",
                                     "Wide to long format.\n\n"
                                     "Args:\n"
                                     "    stub_names: the prefixes of the wide column names.\n"
                                     "    i: the identifier column.\n"
                                     "    j: the name of the new column holding the suffixes.\n"
                                     "    sep: the text between a stub and its suffix.\n\n"
                                     "Returns:\n"
                                     "    A new DataFrame.",
                                     "DataFrame"};

PyObject* stack_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = stack_sig.parse(args, nargs, kw);
    // Read before the frame and handed to the lambda by reference; it lives in this scope until
    // long_work returns.
    auto columns = column_names(a, "columns");
    const DataFrame& f = frame_of(self);
    return wrap_frame(py::long_work([&] { return frame_stack(f, columns); }));
  });
}

// The three names are all strings of the same type, so their order in the call to frame_unstack is
// what tells them apart; swapping two would still compile.
PyObject* unstack_col_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = unstack_col_sig.parse(args, nargs, kw);
    auto index = a.extract<std::string>("index");
    auto variable = a.extract<std::string>("variable");
    auto value = a.extract<std::string>("value");
    const DataFrame& f = frame_of(self);
    return wrap_frame(py::long_work([&] { return frame_unstack(f, index, variable, value); }));
  });
}

PyObject* wide_to_long_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = wide_to_long_sig.parse(args, nargs, kw);
    auto stubs = column_names(a, "stub_names");
    auto i = a.extract<std::string>("i");
    auto j = a.extract<std::string>("j");
    // The underscore repeats the default shown in wide_to_long_sig, so a change must be made in
    // both.
    auto sep = a.extract_or<std::string>("sep", "_");
    const DataFrame& f = frame_of(self);
    return wrap_frame(py::long_work([&] { return frame_wide_to_long(f, stubs, i, j, sep); }));
  });
}


}  // namespace dfm
}  // namespace vorka::frame
