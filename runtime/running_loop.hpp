// runtime/running_loop.hpp: asyncio's running loop of the current thread, set for a scope.
//
// A PyLoop is the running loop of the thread that runs its turns while a run method is active,
// and of a stepper thread while that thread steps one of the loop's tasks, so that code there
// (asyncio.get_running_loop(), bridged calls) finds it. The previous loop of the thread comes
// back when the scope ends, whichever way it ends. The interpreter lock must be held.
#pragma once

#include "core/py/ref.hpp"

namespace vorka::runtime {

class RunningLoopScope {
 public:
  RunningLoopScope() = default;
  explicit RunningLoopScope(PyObject* loop) { enter(loop); }
  ~RunningLoopScope() { leave(); }
  RunningLoopScope(const RunningLoopScope&) = delete;
  RunningLoopScope& operator=(const RunningLoopScope&) = delete;

  // Makes `loop` (None when null) the running loop; the first call remembers the one before.
  void enter(PyObject* loop);
  // Gives the remembered loop back; nothing when enter() was never called.
  void leave() noexcept;
  // Forgets everything without touching Python.
  void abandon() noexcept {
    entered_ = false;
    (void)previous_.release();
  }

 private:
  bool entered_ = false;
  py::Ref previous_;
  PyObject* current_ = nullptr;  // compared only, never dereferenced
};

}  // namespace vorka::runtime
