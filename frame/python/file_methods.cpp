// frame/python/file_methods.cpp: DataFrame.to_columnar and DataFrame.from_columnar.
#include "core/py/convert.hpp"
#include "frame/columnar.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"

namespace vorka::frame {

namespace dfm {

const py::Signature to_columnar_sig{"to_columnar($self, path)", "Save DataFrame to columnar format.", "DataFrame"};
const py::Signature from_columnar_sig{"from_columnar(path)", "Load DataFrame from columnar format.", "DataFrame"};

PyObject* to_columnar_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = to_columnar_sig.parse(args, nargs, kw);
    columnar_write_file(frame_of(self), a.extract<std::string>("path"));
    return py::none();
  });
}

PyObject* from_columnar_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = from_columnar_sig.parse(args, nargs, kw);
    return wrap_frame(columnar_read_file(a.extract<std::string>("path")));
  });
}


}  // namespace dfm
}  // namespace vorka::frame
