// frame/python/module_functions.cpp: pivot_table, stack, unstack, wide_to_long, cross_tab,
// save_columnar and load_columnar of vorka._frame.
#include "core/py/long_work.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "frame/columnar.hpp"
#include "frame/pivot.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"
#include "frame/reshape.hpp"

#include <cxxabi.h>

namespace vorka::frame {

namespace {

// Provides the module-level functions that reshape a DataFrame or move it to and from a columnar
// file. Each call follows one path: the signature parses the arguments, df_arg finds the frame,
// the remaining arguments become C++ values, the library function runs inside py::long_work, and
// the result is wrapped for Python. The functions and signatures are local to this file; the
// FunctionDef objects at the end tie them to their Python names and are what init_frame_module
// registers.
const py::Signature pivot_table_sig{"pivot_table(df, values, index, columns, aggfunc=\"sum\")",
                                    "Pivot table function.\n\n"
                                    "Args:\n"
                                    "    df: the DataFrame.\n"
                                    "    values: the column aggregated.\n"
                                    "    index: the column whose values become the rows.\n"
                                    "    columns: the column whose values become the columns.\n"
                                    "    aggfunc: \"sum\", \"mean\", \"count\", \"min\", \"max\", \"first\" or \"last\".\n\n"
                                    "Returns:\n"
                                    "    A new DataFrame."};
const py::Signature stack_sig{"stack(df, columns)",
                              "Stack: pivot columns to rows.\n\n"
                              "Args:\n"
                              "    df: the DataFrame.\n"
                              "    columns: the columns turned into rows.\n\n"
                              "Returns:\n"
                              "    A new DataFrame."};
const py::Signature unstack_sig{"unstack(df, index, variable, value)",
                                "Unstack: pivot rows to columns.\n\n"
                                "Args:\n"
                                "    df: the DataFrame.\n"
                                "    index: the column whose values become the rows.\n"
                                "    variable: the column whose values become the column names.\n"
                                "    value: the column whose values fill the cells.\n\n"
                                "Returns:\n"
                                "    A new DataFrame."};
const py::Signature wide_to_long_sig{"wide_to_long(df, stub_names, i, j, sep=\"_\")",
                                     "Wide to long format.\n\n"
                                     "Args:\n"
                                     "    df: the DataFrame.\n"
                                     "    stub_names: the prefixes of the wide column names.\n"
                                     "    i: the identifier column.\n"
                                     "    j: the name of the new column holding the suffixes.\n"
                                     "    sep: the text between a stub and its suffix.\n\n"
                                     "Returns:\n"
                                     "    A new DataFrame."};
const py::Signature cross_tab_sig{"cross_tab(df, index, columns)",
                                  "Cross tabulation.\n\n"
                                  "Args:\n"
                                  "    df: the DataFrame.\n"
                                  "    index: the column whose values become the rows.\n"
                                  "    columns: the column whose values become the columns.\n\n"
                                  "Returns:\n"
                                  "    A new DataFrame of counts."};
const py::Signature save_columnar_sig{"save_columnar(df, path)",
                                      "Save a DataFrame to columnar format.\n\n"
                                      "Args:\n"
                                      "    df: the DataFrame.\n"
                                      "    path: the file to write (created or replaced)."};
const py::Signature load_columnar_sig{"load_columnar(path)",
                                      "Load a DataFrame from columnar format.\n\n"
                                      "Args:\n"
                                      "    path: a file save_columnar wrote.\n\n"
                                      "Returns:\n"
                                      "    A new DataFrame."};

// The DataFrame argument `df` (a subclass too); TypeError naming it otherwise.
const DataFrame& df_arg(const py::Args& a) {
  // frame_of does not know which argument it was given, so its failure is caught here and raised
  // again under the name df.
  try {
    return frame_of(a.get("df"));
  } catch (abi::__forced_unwind&) {
    // In the GNU C++ runtime, pthread_exit and thread cancellation unwind the stack with this
    // exception. It must be passed on unchanged: a catch (...) that swallows it or throws
    // something else ends the process.
    throw;
  } catch (...) {
    // This call has to leave by throwing, because the function has no reference to return after
    // it.
    py::Args::rethrow_for("df");
  }
}

// Pivots with one aggregation chosen by text. Arguments are converted in the order written, so
// when several are bad the first of them is the one reported, and df comes before the column
// names.
PyObject* pivot_table_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = pivot_table_sig.parse(args, nargs, kw);
    // A reference to the frame inside the caller's object, not a copy. It is good for the duration
    // of this call and must not be stored.
    const DataFrame& df = df_arg(a);
    auto values = a.extract<std::string>("values");
    auto index = a.extract<std::string>("index");
    auto columns = a.extract<std::string>("columns");
    auto aggfunc = a.extract_or<std::string>("aggfunc", "sum");
    // The text is resolved before the long work starts, so a misspelt aggfunc fails at once. The
    // result is a pointer that is null for an unknown name, and it may be dereferenced only after
    // the test below.
    const Aggregation* agg = aggregation_named(aggfunc);
    // The message quotes the text as given and lists the accepted names by hand; keep that list in
    // step with aggregation_named.
    if (!agg)
      throw Error(ErrorKind::value,
                  vorka::fill("unknown aggfunc: '{}'. Valid: sum, mean, count, min, max, first, last", aggfunc));
    return wrap_frame(py::long_work([&] { return frame_pivot_table(df, values, index, columns, *agg); }));
  });
}

PyObject* stack_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = stack_sig.parse(args, nargs, kw);
    const DataFrame& df = df_arg(a);
    // The argument is read by the same helper as the by argument of groupby and the columns
    // argument of select, so a change to what it accepts shows in all of them.
    auto columns = column_names(a, "columns");
    return wrap_frame(py::long_work([&] { return frame_stack(df, columns); }));
  });
}

// Takes three single column names, each extracted as a string. No aggfunc is accepted, so unlike
// pivot_table the caller has no say here in how repeated cells are combined.
PyObject* unstack_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = unstack_sig.parse(args, nargs, kw);
    const DataFrame& df = df_arg(a);
    auto index = a.extract<std::string>("index");
    auto variable = a.extract<std::string>("variable");
    auto value = a.extract<std::string>("value");
    return wrap_frame(py::long_work([&] { return frame_unstack(df, index, variable, value); }));
  });
}

// A wide column name is read as stub, separator, suffix. With the stub "sales" and the default
// sep, the column "sales_2020" has the suffix "2020", which goes into the new column named by j.
// So j names a column to be made, while i names one that already exists.
PyObject* wide_to_long_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = wide_to_long_sig.parse(args, nargs, kw);
    const DataFrame& df = df_arg(a);
    auto stubs = column_names(a, "stub_names");
    auto i = a.extract<std::string>("i");
    auto j = a.extract<std::string>("j");
    // The default is repeated in the signature text that Python users see; change both together.
    // The same holds for aggfunc in pivot_table_fn.
    auto sep = a.extract_or<std::string>("sep", "_");
    return wrap_frame(py::long_work([&] { return frame_wide_to_long(df, stubs, i, j, sep); }));
  });
}

// Needs only the two key columns: the cells are counts, so there is neither a values column nor an
// aggfunc to pass.
PyObject* cross_tab_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = cross_tab_sig.parse(args, nargs, kw);
    const DataFrame& df = df_arg(a);
    auto index = a.extract<std::string>("index");
    auto columns = a.extract<std::string>("columns");
    return wrap_frame(py::long_work([&] { return frame_cross_tab(df, index, columns); }));
  });
}

// Does the work of DataFrame.to_columnar through the same columnar_write_file, so both write the
// same format. The frame arrives as the argument df instead of self, which is why it goes through
// df_arg.
PyObject* save_columnar_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = save_columnar_sig.parse(args, nargs, kw);
    const DataFrame& df = df_arg(a);
    auto path = a.extract<std::string>("path");
    py::long_work([&] { columnar_write_file(df, path); });
    return py::none();
  });
}

// Counterpart of save_columnar_fn, built on the reader that DataFrame.from_columnar uses; a file
// written by either saver can be given to either loader.
PyObject* load_columnar_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto path = load_columnar_sig.parse(args, nargs, kw).extract<std::string>("path");
    return wrap_frame(py::long_work([&] { return columnar_read_file(path); }));
  });
}

}  // namespace

// Each definition joins a Python name, the function to call and the signature that parses its
// arguments; the three must belong together, as nothing here checks that they match. These objects
// are used from module.cpp, and a const at namespace scope is private to its file unless an
// earlier declaration marks it extern, so that declaration has to stay visible here.
const py::FunctionDef pivot_table_def{"pivot_table", pivot_table_fn, &pivot_table_sig};
const py::FunctionDef stack_def{"stack", stack_fn, &stack_sig};
const py::FunctionDef unstack_def{"unstack", unstack_fn, &unstack_sig};
const py::FunctionDef wide_to_long_def{"wide_to_long", wide_to_long_fn, &wide_to_long_sig};
const py::FunctionDef cross_tab_def{"cross_tab", cross_tab_fn, &cross_tab_sig};
const py::FunctionDef save_columnar_def{"save_columnar", save_columnar_fn, &save_columnar_sig};
const py::FunctionDef load_columnar_def{"load_columnar", load_columnar_fn, &load_columnar_sig};

}  // namespace vorka::frame
