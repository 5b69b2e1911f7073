// frame/python/types.hpp: the _frame classes' native values and their wrapping.
#pragma once

#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "frame/table.hpp"

namespace vorka::frame {

// Engine values as Python objects: the Python object owns the engine value.
py::Ref wrap_series(Series s);
py::Ref wrap_frame(DataFrame f);
// Read access to the engine value inside a Python object of that class (TypeError otherwise).
const DataFrame& frame_of(PyObject* o);
const Series& series_of(PyObject* o);

// Classes defined in their own files.
PyTypeObject* groupby_type();
PyTypeObject* workbook_type();

// Module functions, added by init_frame_module in the module's order.
extern const py::FunctionDef read_csv_file_def;
extern const py::FunctionDef pivot_table_def;
extern const py::FunctionDef stack_def;
extern const py::FunctionDef unstack_def;
extern const py::FunctionDef wide_to_long_def;
extern const py::FunctionDef cross_tab_def;
extern const py::FunctionDef save_columnar_def;
extern const py::FunctionDef load_columnar_def;

}  // namespace vorka::frame
