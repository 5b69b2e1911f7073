// frame/python/module.cpp: init_frame_module, the population of vorka._frame.
#include "core/py/module.hpp"
#include "frame/multi_index.hpp"
#include "frame/python/types.hpp"

namespace vorka {

int init_frame_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "Series", py::type_object<frame::Series>());
    py::module_add(module, "DataFrame", py::type_object<frame::DataFrame>());
    py::module_add(module, "GroupBy", frame::groupby_type());
    py::module_add(module, "read_csv_file", py::function(module, frame::read_csv_file_def));
    py::module_add(module, "MultiIndex", py::type_object<frame::MultiIndex>());
  });
}

}  // namespace vorka
