// core/py/long_work.cpp: the signal check that long native work runs on the main thread.
#include "core/py/long_work.hpp"

#include <unistd.h>

namespace vorka::py::detail {

bool on_main_thread() noexcept {
  // Asked once per thread: gettid is a system call.
  static thread_local const bool main = gettid() == getpid();
  return main;
}

bool run_signal_handlers(void* check) {
  auto& state = *static_cast<SignalCheck*>(check);
  state.unlocked->acquire();
  bool stop = false;
  if (PyErr_CheckSignals() < 0) {
    state.raised = Ref::steal(PyErr_GetRaisedException());
    stop = true;
  }
  state.unlocked->release();
  return stop;
}

}  // namespace vorka::py::detail
