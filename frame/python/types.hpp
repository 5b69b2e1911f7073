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

// Module functions, added by init_frame_module in the module's order.
extern const py::FunctionDef read_csv_file_def;

}  // namespace vorka::frame
