// runtime/python/module.cpp: init_runtime_module, which fills _runtime, its alias runtime and
// the standalone module _garlo with the same content.
#include "runtime/python/types.hpp"

#include "core/py/module.hpp"

namespace vorka {

int init_runtime_module(PyObject* m) {
  using namespace runtime::python;
  return py::entry_status([&] {
    py::module_add(m, "PyLoop", py::type_object<PyLoopValue>());
    py::module_add(m, "PyFuture", py::type_object<FutureValue>());
    py::module_add(m, "Handle", py::type_object<HandleValue>());
    py::module_add(m, "TimerHandle", py::type_object<TimerHandleValue>());
    py::module_add(m, "Task", py::type_object<TaskValue>());
    py::module_add(m, "CancelledError", cancelled_error_type());
    py::module_add(m, "__doc__", py::str("Native Python asyncio event loop backed by the native asynchronous runtime"));
  });
}

}  // namespace vorka
