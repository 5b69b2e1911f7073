// core/py/entry.hpp: the wrapper every Python-callable native entry runs inside.
//
//   PyObject* client_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
//     return py::entry([&]() -> py::Ref { ... });
//   }
//
// entry() is the only place that catches: vorka::Error becomes the builtin exception of its
// kind, py::Raise a given Python exception class, PythonError hands on the exception a C API
// call left set, and anything else becomes the internal-error exception (a BaseException
// subclass). If even that conversion fails the process aborts: no exception may cross into C.
// Nothing runs before the thread has taken its thread-local storage (core/thread_storage.hpp):
// without it, the first throw could end the process; the call is then a MemoryError.
#pragma once

#include "core/error.hpp"
#include "core/py/ref.hpp"
#include "core/thread_storage.hpp"

#include <cxxabi.h>
#include <string>
#include <type_traits>

namespace vorka::py {

// An exception of a given Python class (the library's own classes, or a builtin not covered by
// ErrorKind). The type is borrowed: exception classes live for the life of the process.
class Raise : public std::exception {
 public:
  Raise(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
  PyObject* type() const noexcept { return type_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  PyObject* type_;  // borrowed
  std::string message_;
};

PyObject* exception_type(ErrorKind kind) noexcept;   // the Python class of a kind
PyObject* internal_error_type() noexcept;            // the binding layer's BaseException subclass
void set_error(ErrorKind kind, const std::string& message) noexcept;
// Turns the exception being handled (inside a catch block) into the current Python exception.
// The unwinding of a thread the interpreter ends is passed on, never turned into an exception.
void set_current_exception();
// MemoryError that says what ran out ("out of memory: 12.3 MiB left under ..."), read now: what
// a std::bad_alloc becomes, and what replaces Python's own MemoryError, which says nothing, where
// a component catches that one to raise it later.
void set_memory_error() noexcept;
// MemoryError for a thread whose storage could not be taken (core/thread_storage.hpp): set
// without a throw, which on that thread would end the process.
void set_no_thread_storage_error() noexcept;

// Marks a native entry: the lock is held here; apply releases other threads deferred.
struct EntryScope : HoldsGil {
  EntryScope() noexcept { release_deferred(); }
};

// The guard of every entry: failed is what the slot returns once a Python exception is set.
// Not noexcept: a thread the interpreter ends after exit (while it waits for the lock) unwinds
// through here; set_current_exception passes that unwinding on.
template <class R, class F>
R guarded_entry(R failed, F&& body) {
  EntryScope scope;
  if (!thread_storage_ready()) {
    set_no_thread_storage_error();
    return failed;
  }
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_current_exception();
    return failed;
  }
}

template <class F>
PyObject* entry(F&& body) {
  return guarded_entry<PyObject*>(nullptr, [&] { return std::forward<F>(body)().release(); });
}

// For slots that report status as an int (setters, __init__, __contains__): 0 or -1.
template <class F>
int entry_status(F&& body) {
  return guarded_entry<int>(-1, [&] {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(body)();
      return 0;
    } else {
      return std::forward<F>(body)();
    }
  });
}

// For slots that report a size (__len__): the size, or -1.
template <class F>
Py_ssize_t entry_size(F&& body) {
  return guarded_entry<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(std::forward<F>(body)()); });
}

// Raises a Python exception of kind with the given message (convenience for bindings).
[[noreturn]] inline void raise(ErrorKind kind, std::string message) { throw Error(kind, std::move(message)); }

}  // namespace vorka::py
