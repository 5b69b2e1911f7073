// api/python/exception_text.cpp: the display text of a raised exception.
#include "api/python/exception_text.hpp"

#include "core/py/ref.hpp"

namespace vorka::api {

// Takes the pending exception out of the interpreter first, so the name and str() lookups run with
// no error set; each one that fails clears its own error and leaves its default text.
std::string take_exception_text() {
  py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
  if (!exc) return "unknown error";
  std::string name = "Exception";
  if (PyObject* q = PyType_GetQualName(Py_TYPE(exc.get()))) {
    py::Ref held = py::Ref::steal(q);
    if (const char* s = PyUnicode_AsUTF8AndSize(q, nullptr)) name = s;
    else PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (PyObject* s = PyObject_Str(exc.get())) {
    py::Ref held = py::Ref::steal(s);
    Py_ssize_t size = 0;
    // A lone surrogate has no UTF-8 form, so such text keeps the fallback; the size preserves
    // embedded NULs.
    if (const char* u = PyUnicode_AsUTF8AndSize(s, &size)) text.assign(u, static_cast<std::size_t>(size));
    else PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  return name + ": " + text;
}

}  // namespace vorka::api
