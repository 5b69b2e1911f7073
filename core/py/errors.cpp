// core/py/errors.cpp: mapping native failures to Python exceptions; the internal-error class.
#include "core/py/entry.hpp"

#include "core/memory_headroom.hpp"

#include <cstdio>
#include <cxxabi.h>
#include <cstdlib>

namespace vorka::py {

PyObject* exception_type(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::runtime: return PyExc_RuntimeError;
    case ErrorKind::value: return PyExc_ValueError;
    case ErrorKind::type: return PyExc_TypeError;
    case ErrorKind::key: return PyExc_KeyError;
    case ErrorKind::index: return PyExc_IndexError;
    case ErrorKind::attribute: return PyExc_AttributeError;
    case ErrorKind::overflow: return PyExc_OverflowError;
    case ErrorKind::connection: return PyExc_ConnectionError;
    case ErrorKind::timeout: return PyExc_TimeoutError;
    case ErrorKind::os: return PyExc_OSError;
    case ErrorKind::not_implemented: return PyExc_NotImplementedError;
    case ErrorKind::stop_iteration: return PyExc_StopIteration;
    case ErrorKind::import: return PyExc_ImportError;
    case ErrorKind::system: return PyExc_SystemError;
    case ErrorKind::internal: return internal_error_type();
  }
  return PyExc_RuntimeError;
}

PyObject* internal_error_type() noexcept {
  // Created once under the interpreter lock and kept for the life of the process.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("vorka.InternalError",
                                     "A fault inside vorka's native code; not meant to be caught.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

static void set_message(PyObject* type, const std::string& message) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return;  // MemoryError is set
  // KeyError renders its argument with repr(); give it the text itself as the one argument.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_error(ErrorKind kind, const std::string& message) noexcept {
  PyObject* type = exception_type(kind);
  if (!type) return;  // creating the internal-error class failed; its exception is set
  set_message(type, message);
}

// The text is made without the C++ heap, which may just have failed; were Python's allocator to
// fail as well, its own MemoryError stands.
void set_memory_error() noexcept {
  char text[160];
  out_of_memory_text(text, sizeof text);
  PyErr_SetString(PyExc_MemoryError, text);
}

void set_no_thread_storage_error() noexcept {
  PyErr_SetString(PyExc_MemoryError, "out of memory: not even the few KiB this thread needs before it runs native work");
}

// Python's own MemoryError (a failed bytes or list object) says nothing: it gets the text that
// says what ran out, as a std::bad_alloc does.
static void explain_bare_memory_error() noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  bool bare = false;
  if (Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) {
    PyObject* args = PyObject_GetAttrString(raised, "args");
    bare = args && PyTuple_Check(args) && PyTuple_Size(args) == 0;
    Py_XDECREF(args);
    PyErr_Clear();
  }
  if (!bare) {
    PyErr_SetRaisedException(raised);
    return;
  }
  Py_DECREF(raised);
  set_memory_error();
}

void set_current_exception() {
  try {
    try {
      throw;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const PythonError&) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      else
        explain_bare_memory_error();
    } catch (const Error& e) {
      set_error(e.kind(), e.message());
    } catch (const Raise& e) {
      set_message(e.type(), e.message());
    } catch (const std::bad_alloc&) {
      set_memory_error();
    } catch (const std::exception& e) {
      set_error(ErrorKind::internal, e.what());
    } catch (...) {
      set_error(ErrorKind::internal, "unknown native fault");
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace vorka::py
