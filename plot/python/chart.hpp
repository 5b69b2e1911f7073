// plot/python/chart.hpp: the classes of _plot.
#pragma once

#include "core/py/python.hpp"

namespace vorka::plot::python {

PyTypeObject* chart_type();
PyTypeObject* subplot_grid_type();

}  // namespace vorka::plot::python
