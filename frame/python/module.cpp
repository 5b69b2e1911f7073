// frame/python/module.cpp: init_frame_module, the population of vorka._frame.
#include "core/py/module.hpp"
#include "frame/multi_index.hpp"
#include "frame/python/types.hpp"
#include "frame/python/windows.hpp"

namespace vorka {

// Fills the extension module with the classes and free functions of the frame library, in a fixed
// sequence of module_add calls. Classes are added under names written here, while each function is
// added under the name held in its FunctionDef, so renaming a function is done at its definition.
// The whole body runs inside py::entry_status, which yields the int status returned.
int init_frame_module(PyObject* module) {
  return py::entry_status([&] {
    using namespace frame;
    py::module_add(module, "Series", py::type_object<Series>());
    py::module_add(module, "DataFrame", py::type_object<DataFrame>());
    py::module_add(module, "GroupBy", groupby_type());
    for (const py::FunctionDef* def : {&read_csv_file_def, &pivot_table_def, &stack_def, &unstack_def,
                                       &wide_to_long_def, &cross_tab_def})
      py::module_add(module, def->name, py::function(module, *def));
    py::module_add(module, "Expanding", expanding_type());
    py::module_add(module, "Ewm", ewm_type());
    py::module_add(module, "Rolling", rolling_type());
    py::module_add(module, "MultiIndex", py::type_object<MultiIndex>());
    py::module_add(module, "Workbook", workbook_type());
    for (const py::FunctionDef* def : {&save_columnar_def, &load_columnar_def})
      py::module_add(module, def->name, py::function(module, *def));
  });
}

}  // namespace vorka
