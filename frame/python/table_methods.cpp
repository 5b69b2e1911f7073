// frame/python/table_methods.cpp: DataFrame.sort_values.
#include "core/py/convert.hpp"
#include "frame/python/types.hpp"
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

const py::MethodBlock<DataFrame> table_block{{.methods = {{"sort_values", sort_values_method, &sort_values_sig}}}};

}  // namespace
}  // namespace vorka::frame
