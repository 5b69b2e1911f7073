// frame/python/methods.hpp: the DataFrame methods defined across the binding's files, listed in
// one method table by dataframe_type.cpp (the table's order is the class's).
#pragma once

#include "core/py/args.hpp"
#include "frame/group.hpp"

#include <string_view>

namespace vorka::frame {

// The aggregation of an aggfunc text (sum, mean, count, min, max, first, last), or nullptr.
const Aggregation* aggregation_named(std::string_view name);

namespace dfm {

#define VORKA_DF_METHOD(name)         \
  extern const py::Signature name##_sig; \
  PyObject* name##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);

VORKA_DF_METHOD(head)
VORKA_DF_METHOD(tail)
VORKA_DF_METHOD(describe)
VORKA_DF_METHOD(sort_values)
VORKA_DF_METHOD(dropna)
VORKA_DF_METHOD(fillna)
VORKA_DF_METHOD(select)
VORKA_DF_METHOD(drop_column)
VORKA_DF_METHOD(groupby)
VORKA_DF_METHOD(join)
VORKA_DF_METHOD(merge)
VORKA_DF_METHOD(to_csv)
VORKA_DF_METHOD(pivot_table)
VORKA_DF_METHOD(stack)
VORKA_DF_METHOD(unstack_col)
VORKA_DF_METHOD(wide_to_long)
VORKA_DF_METHOD(cross_tab)
VORKA_DF_METHOD(to_columnar)
VORKA_DF_METHOD(from_columnar)

#undef VORKA_DF_METHOD

}  // namespace dfm
}  // namespace vorka::frame
