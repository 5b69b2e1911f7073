// plot/python/module.cpp: init_plot_module, the population of _plot.
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "plot/python/chart.hpp"

namespace vorka {

int init_plot_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "Chart", plot::python::chart_type());
    py::module_add(module, "SubplotGrid", plot::python::subplot_grid_type());
  });
}

}  // namespace vorka
