// core/py/threads.hpp: native threads that enter Python, and interpreter exit.
//
//   // On any native thread (io thread, blocking pool, a component's own thread):
//   bool ran = py::with_gil_unless_exiting([&] { call_back_into_python(); });
//   if (!ran) return;  // exit has begun: leak Python references rather than release them now
//
//   // A component that must finish something before native threads are shut out of Python:
//   py::at_interpreter_exit(py::ExitStage::stop_servers, &stop_every_server);
//
// with_gil_unless_exiting is the one way a native thread takes the interpreter lock:
// - A native thread's Python state is made on its first call and kept (making one per call costs
//   more than most callbacks); it is given back when the thread ends. A thread of Python's own
//   uses its own. Without memory for it the call waits until there is, holding nothing (once
//   exit has begun it throws std::bad_alloc instead, fn not run).
// - Exit: the hook (below) closes a gate and waits, without the lock, until every native thread
//   has left Python, at most limits::exit_gate_wait; after that a thread still inside (blocked
//   in a Python call) is left behind, as the interpreter leaves its daemon threads. If such a
//   thread wakes after exit, the interpreter ends it while it asks for the lock: it then unwinds
//   without touching Python again.
// - fn may throw; the lock is released and the exception passed on.
//
// Interpreter exit runs one hook, registered when the package is imported (after every atexit
// function registered later, so a program's own clean-up still finds servers and the bridge
// working). It runs the stop_servers steps, closes the gate, then the after_gate steps. Steps
// run on the exiting thread with the lock held, in registration order within a stage, and
// bound their waits by the deadline they are given (limits::exit_stop_wait from the start).
#pragma once

#include "core/py/ref.hpp"

#include <chrono>
#include <cxxabi.h>

namespace vorka::py {

enum class ExitStage : unsigned char { stop_servers, after_gate };
using ExitStep = void (*)(std::chrono::steady_clock::time_point deadline);

// Registers a step once (a second registration of the same function is ignored); lock held.
void at_interpreter_exit(ExitStage stage, ExitStep step);
// Registers the exit hook if it is not yet; lock held.
void install_exit_hook();
bool interpreter_exiting() noexcept;  // true from the moment the gate closes

namespace detail {
bool gate_enter() noexcept;  // false once the gate is closed
void gate_leave() noexcept;
// May never return: the interpreter ends a thread that wakes after exit. std::bad_alloc (no memory
// for the thread's Python state once exit has begun): nothing taken.
PyGILState_STATE take_lock();
void drop_lock(PyGILState_STATE state) noexcept;
}  // namespace detail

template <class F>
bool with_gil_unless_exiting(F&& fn) {
  if (!detail::gate_enter()) return false;
  PyGILState_STATE state;
  try {
    state = detail::take_lock();
  } catch (abi::__forced_unwind&) {
    throw;  // ended by the interpreter: nothing was taken, nothing to give back
  } catch (...) {
    detail::gate_leave();  // no memory for the thread's Python state, at exit: nothing was taken
    throw;
  }
  ++gil_depth;
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // ended inside fn while it waited for the lock: this thread holds nothing
  } catch (...) {
    --gil_depth;
    detail::drop_lock(state);
    detail::gate_leave();
    throw;
  }
  --gil_depth;
  detail::drop_lock(state);
  detail::gate_leave();
  return true;
}

}  // namespace vorka::py
