// core/py/exception_text.cpp: the display text of a raised exception, redacted.
#include "core/py/exception_text.hpp"

#include "core/py/ref.hpp"
#include "core/redact.hpp"

namespace vorka::py {

std::string describe_exception(PyObject* exception) {
  std::string name = "Exception";
  if (py::Ref qualname = py::Ref::steal(PyType_GetQualName(Py_TYPE(exception)))) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(qualname.get(), &n)) name.assign(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  std::string text = "<exception str() failed>";
  if (py::Ref s = py::Ref::steal(PyObject_Str(exception))) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  // Exception texts may carry addresses and credentials; a peer sees this one.
  return redact_error_message(name + ": " + text);
}

std::string take_exception_text() {
  py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
  if (!exc) return "unknown error";
  return describe_exception(exc.get());
}

}  // namespace vorka::py
