// frame/python/table_methods.cpp: DataFrame.sort_values, join and merge.
#include "core/py/convert.hpp"
#include "frame/python/types.hpp"
#include "frame/join.hpp"
#include "frame/sort.hpp"

namespace vorka::frame {

namespace {

const py::Signature sort_values_sig{"sort_values($self, by, ascending=True)", "Sort by column values.", "DataFrame"};

PyObject* sort_values_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = sort_values_sig.parse(args, nargs, kw);
    auto by = a.extract<std::string>("by");
    bool ascending = a.extract_or<bool>("ascending", true);
    return wrap_frame(frame_sort_values(frame_of(self), by, ascending));
  });
}

const py::Signature join_sig{"join($self, other, on, how=\"inner\")", "Join with another DataFrame.", "DataFrame"};
const py::Signature merge_sig{"merge($self, other, on, how=\"inner\")", "Merge with another DataFrame (alias for join).",
                              "DataFrame"};

py::Ref join_call(PyObject* self, const py::Args& a) {
  PyObject* other = a.get("other");
  if (!py::is_instance<DataFrame>(other)) {
    try {
      py::conversion_error(other, "DataFrame");
    } catch (...) {
      py::Args::rethrow_for("other");
    }
  }
  auto on = a.extract<std::vector<std::string>>("on");
  auto how = a.extract_or<std::string>("how", "inner");
  return wrap_frame(frame_join(frame_of(self), frame_of(other), on, how));
}

PyObject* join_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return join_call(self, join_sig.parse(args, nargs, kw)); });
}
PyObject* merge_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] { return join_call(self, merge_sig.parse(args, nargs, kw)); });
}

const py::MethodBlock<DataFrame> table_block{{.methods = {
                                                  {"sort_values", sort_values_method, &sort_values_sig},
                                                  {"join", join_method, &join_sig},
                                                  {"merge", merge_method, &merge_sig},
                                              }}};

}  // namespace
}  // namespace vorka::frame
