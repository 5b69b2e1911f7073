// runtime/running_loop.cpp: setting asyncio's running loop through asyncio.events.
#include "runtime/running_loop.hpp"

#include "core/py/lazy.hpp"
#include "core/py/threads.hpp"

namespace vorka::runtime {
namespace {

struct Setters {
  py::Ref get, set;
};

// Kept for the process: the functions of asyncio.events (the C accelerated ones when present).
const Setters& setters() {
  static constinit py::Lazy<Setters> s;
  return s.get([] {
    return Setters{py::import_attr("asyncio.events", "_get_running_loop"),
                   py::import_attr("asyncio.events", "_set_running_loop")};
  });
}

}  // namespace

void RunningLoopScope::enter(PyObject* loop) {
  if (!loop) loop = Py_None;
  if (entered_ && loop == current_) return;
  const Setters& s = setters();
  if (!entered_) {
    previous_ = s.get.call();
    entered_ = true;
  }
  s.set.call(loop);
  current_ = loop;
}

void RunningLoopScope::leave() noexcept {
  if (!entered_) return;
  // Once exit has begun a thread unwinding out of a run (ended by the interpreter as it asked
  // for the lock) must not touch Python again; nothing needs restoring then.
  if (py::interpreter_exiting()) return abandon();
  entered_ = false;
  current_ = nullptr;
  // An exception on its way out (a failed run) must survive the call.
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* previous = previous_ ? previous_.get() : Py_None;
  PyObject* r = PyObject_Vectorcall(setters().set.get(), &previous, 1, nullptr);
  if (r) Py_DECREF(r);
  else PyErr_Clear();
  previous_.reset();
  PyErr_SetRaisedException(pending);
}

}  // namespace vorka::runtime
