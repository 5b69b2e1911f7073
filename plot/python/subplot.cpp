// plot/python/subplot.cpp: the SubplotGrid class of _plot.
#include "core/py/cls.hpp"
#include "plot/python/chart.hpp"
#include "plot/python/convert.hpp"
#include "plot/subplot.hpp"

namespace vorka::plot::python {

namespace {

// Construction receives a tuple and a dict, hence parse_tuple, where the methods below get an
// argument array and use parse.
PyObject* grid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    // Built on the first call and reused afterwards. Its doc text is empty because the class doc
    // in grid_spec describes the arguments.
    static const py::Signature sig{"SubplotGrid(rows, cols)", "", nullptr};
    auto a = sig.parse_tuple(args, kwargs);
    auto rows = a.extract<std::uint64_t>("rows");
    auto cols = a.extract<std::uint64_t>("cols");
    return py::make_instance<SubplotGrid>(type, rows, cols);
  });
}

// The parameter names in this text are the keys grid_set asks for, so a rename has to be made in
// both places.
const py::Signature set_sig{"set($self, row, col, chart)",
                            "Place a copy of a chart in a cell.\n\n"
                            "Args:\n"
                            "    row: the row, from 0.\n"
                            "    col: the column, from 0.\n"
                            "    chart: the Chart to copy in; later changes to it do not show.\n\n"
                            "Raises:\n"
                            "    ValueError: the position is outside the grid.",
                            "SubplotGrid"};
PyObject* grid_set(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = set_sig.parse(av, an, kw);
    // The borrow lasts until the lambda returns, so it covers the argument conversions as well as
    // the final set.
    auto grid = py::borrow_mut<SubplotGrid>(self);
    auto row = a.extract<std::uint64_t>("row");
    auto col = a.extract<std::uint64_t>("col");
    // The lambda only checks the type and hands the same pointer back. Running it through
    // convert_arg makes the TypeError for a wrong object name "chart". No reference is taken here,
    // so obj must not outlive the call.
    PyObject* obj = convert_arg(a, "chart", [](PyObject* o) {
      py::unwrap_checked<Chart>(o);
      return o;
    });
    // The borrow of the chart is a temporary that ends with this statement, before the grid is
    // changed. The copy is then moved, as nothing here needs it again.
    Chart copy = *py::borrow<Chart>(obj);
    (*grid).set(row, col, std::move(copy));
    return py::none();
  });
}

const py::Signature size_sig{"size($self, width, height)",
                             "Set the size of the whole drawing in pixels.\n\n"
                             "Args:\n"
                             "    width: the width of the drawing.\n"
                             "    height: the height of the drawing.",
                             "SubplotGrid"};
PyObject* grid_size(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = size_sig.parse(av, an, kw);
    auto grid = py::borrow_mut<SubplotGrid>(self);
    // Both numbers are converted before the grid is touched, so a bad height does not leave a new
    // width behind.
    double w = a.extract<double>("width"), h = a.extract<double>("height");
    (*grid).size(w, h);
    return py::none();
  });
}

const py::Signature to_svg_sig{"to_svg($self)",
                               "Render the grid.\n\n"
                               "Returns:\n"
                               "    The SVG document as a str, each cell's chart drawn in its place.",
                               "SubplotGrid"};
PyObject* grid_to_svg(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    // The result is dropped because there are no arguments to read; the call is made for its check
    // of what was passed.
    to_svg_sig.parse(av, an, kw);
    auto grid = py::borrow<SubplotGrid>(self);
    return py::str(grid->to_svg());
  });
}

// Python calls this slot with self alone, so there is no signature to parse. A grid of 2 rows and
// 3 columns gives "SubplotGrid(2x3)".
PyObject* grid_repr(PyObject* self) {
  return py::entry([&]() -> py::Ref {
    auto grid = py::borrow<SubplotGrid>(self);
    return py::str(fill("SubplotGrid({}x{})", grid->rows(), grid->cols()));
  });
}

// The spec stores the addresses of the signatures above, which live as long as the program. In the
// doc, CPython takes the text before the "--" line as the call signature and the rest as the help
// text. The repr goes under slots because it is a type slot, not a named method.
const py::ClassSpec<SubplotGrid> grid_spec{{
    .name = "SubplotGrid",
    .doc = "SubplotGrid(rows, cols)\n--\n\n"
        "A grid of charts drawn into one SVG.\n\n"
        "Args:\n"
        "    rows: the number of rows.\n"
        "    cols: the number of columns.\n\n"
        "Raises:\n"
        "    OverflowError: rows * cols exceeds 2**64.",
    .new_ = grid_new,
    .methods =
        {
            {"set", grid_set, &set_sig},
            {"size", grid_size, &size_sig},
            {"to_svg", grid_to_svg, &to_svg_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(grid_repr)}},
}};

}  // namespace

// The type is looked up by its C++ class; init_plot_module calls this to add it to the module.
PyTypeObject* subplot_grid_type() { return py::type_object<SubplotGrid>(); }

}  // namespace vorka::plot::python
