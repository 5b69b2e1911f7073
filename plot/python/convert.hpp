// plot/python/convert.hpp: Python arguments into chart records.
#pragma once

#include "core/py/args.hpp"
#include "plot/chart.hpp"

#include <cxxabi.h>

namespace vorka::plot::python {

// A sequence (not a str) of numbers. A one-dimensional C-contiguous buffer of format 'd' or 'f'
// (array.array, numpy) is read through the buffer; anything else item by item.
Values extract_values(PyObject* o);
Groups extract_groups(PyObject* o);
std::vector<LabelledRow> extract_datasets(PyObject* o);

// The converted argument `name`; a TypeError names it.
template <class F>
auto convert_arg(const py::Args& a, std::string_view name, F convert) {
  try {
    return convert(a.get(name));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

}  // namespace vorka::plot::python
