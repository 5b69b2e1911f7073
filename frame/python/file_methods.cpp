// frame/python/file_methods.cpp: DataFrame.to_columnar and DataFrame.from_columnar.
#include "core/py/long_work.hpp"
#include "core/py/convert.hpp"
#include "frame/columnar.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"

namespace vorka::frame {

namespace dfm {

// Moves a DataFrame to and from a columnar file, as the DataFrame methods to_columnar and
// from_columnar. Both parse their arguments through the signature, take the path out as a C++
// string and run the file work inside py::long_work. The lambdas given to it touch C++ values
// only, and Python results are made after it returns. The extern declarations in methods.hpp give
// these const signatures external linkage.
const py::Signature to_columnar_sig{"to_columnar($self, path)",
                                    "Save DataFrame to columnar format.\n\n"
                                    "Args:\n"
                                    "    path: the file to write (created or replaced).",
                                    "DataFrame"};
const py::Signature from_columnar_sig{"from_columnar(path)",
                                      "Load DataFrame from columnar format.\n\n"
                                      "Args:\n"
                                      "    path: a file to_columnar wrote.\n\n"
                                      "Returns:\n"
                                      "    A new DataFrame.",
                                      "DataFrame"};

PyObject* to_columnar_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = to_columnar_sig.parse(args, nargs, kw);
    auto path = a.extract<std::string>("path");
    const DataFrame& f = frame_of(self);
    py::long_work([&] { columnar_write_file(f, path); });
    return py::none();
  });
}

// The first argument is unused and the signature has no $self: the new frame comes from the file
// alone, through wrap_frame.
PyObject* from_columnar_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto path = from_columnar_sig.parse(args, nargs, kw).extract<std::string>("path");
    return wrap_frame(py::long_work([&] { return columnar_read_file(path); }));
  });
}


}  // namespace dfm
}  // namespace vorka::frame
