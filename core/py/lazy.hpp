// core/py/lazy.hpp: Python objects looked up once and kept for the process.
//
//   PyObject* future_type() {
//     static constinit py::Lazy<> type;
//     return type.get([] { return py::import_attr("asyncio.futures", "Future"); }).get();
//   }
//
//   struct Setters { py::Ref get, set; };
//   const Setters& setters() {
//     static constinit py::Lazy<Setters> s;
//     return s.get([] { return Setters{py::import_attr("asyncio.events", "_get_running_loop"),
//                                      py::import_attr("asyncio.events", "_set_running_loop")}; });
//   }
//
// Never `static PyObject* t = PyImport_...;`: a C++ static's initialiser runs under a guard that
// other threads wait on, and calling Python may release the interpreter lock (an import reads
// files without it). A second thread then takes the lock and waits on the guard while holding
// it, and the first never gets the lock back. Lazy has no guard of its own: its slot is read and
// set only under the interpreter lock. If make() releases the lock and another thread fills the
// slot first, the first value stays and the later one is dropped (with the lock held), so every
// caller sees one object. A make() that throws leaves the slot empty; the next get() tries again.
// `constinit` keeps the declaration itself free of any guard. scripts/check-static-init.py fails
// the suite on a function-local static whose initialiser calls Python.
#pragma once

#include "core/py/ref.hpp"

#include <memory>
#include <utility>

namespace vorka::py {

template <class T = Ref>
class Lazy {
 public:
  constexpr Lazy() noexcept = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // Call with the interpreter lock held; make() returns the value (for Lazy<>, a new reference).
  template <class Make>
  const T& get(Make&& make) {
    if (value_) return *value_;
    auto made = std::make_unique<T>(std::forward<Make>(make)());
    if (!value_) value_ = made.release();  // kept for the process: objects outlive static destructors
    return *value_;
  }

 private:
  T* value_ = nullptr;  // read and set only under the interpreter lock
};

// module.name, importing the module if needed; throws PythonError.
inline Ref import_attr(const char* module, const char* name) {
  return Ref::check(PyImport_ImportModule(module)).attr(name);
}

// A module run from Python source kept inside the library (helpers that read better in Python);
// throws PythonError. Made once, behind a Lazy.
inline Ref source_module(const char* name, const char* source) {
  Ref code = Ref::check(Py_CompileString(source, name, Py_file_input));
  Ref module = Ref::check(PyModule_New(name));
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) throw PythonError{};
  Ref::check(PyEval_EvalCode(code.get(), globals, globals));
  return module;
}

}  // namespace vorka::py
