// core/py/threads.cpp: pinned thread states, the exit gate and the exit hook.
#include "core/py/threads.hpp"
#include "core/limits.hpp"
#include "core/py/entry.hpp"
#include "core/process_local.hpp"
#include "core/thread_storage.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vorka::py {
namespace {

// This thread's count of with_gil_unless_exiting calls it is inside (they may nest).
thread_local int gate_depth = 0;

struct ExitGate final : ForkAware {
  std::mutex m;
  std::condition_variable left;
  int inside = 0;
  bool exiting = false;
  bool hooked = false;
  std::vector<ExitStep> steps[2];

  // The child has one thread: only the forking thread's own holds are still inside.
  void forget_after_fork() noexcept override {
    new (&m) std::mutex;
    new (&left) std::condition_variable;
    inside = gate_depth;
  }
};

ExitGate& gate() {
  static auto* g = new ExitGate;  // leaked: threads use it while static destructors run
  return *g;
}

// The interpreter native threads make their Python states in; known once the hook is installed.
std::atomic<PyInterpreterState*> interpreter{nullptr};

// The state a native thread keeps for its life; released when the thread ends. A thread ended
// after exit began cannot take the lock again: its state goes with the interpreter.
struct PinnedState {
  bool pinned = false;
  ~PinnedState() {
    if (!pinned) return;
    with_gil_unless_exiting([] {
      // Drops the pin's count (the lock stays held); the caller's release then deletes the state.
      PyGILState_Release(PyGILState_LOCKED);
    });
  }
};
thread_local ThreadLocal<PinnedState> pinned_state;
const bool pinned_state_ends = end_with_thread([]() noexcept { pinned_state.end(); });

void run_steps(ExitStage stage, std::chrono::steady_clock::time_point deadline) {
  std::vector<ExitStep> steps;
  {
    std::lock_guard lock(gate().m);
    steps = gate().steps[static_cast<int>(stage)];
  }
  for (ExitStep step : steps) {
    try {
      step(deadline);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
  }
}

PyObject* on_exit(PyObject*, PyObject*) {
  HoldsGil held;
  auto start = std::chrono::steady_clock::now();
  run_steps(ExitStage::stop_servers, start + limits::exit_stop_wait);
  ExitGate& g = gate();
  {
    std::lock_guard lock(g.m);
    g.exiting = true;
  }
  detail::runs_exit = true;
  detail::exit_begun.store(true, std::memory_order_relaxed);
  {
    NoGil unlocked;  // holders waiting for the lock get it, finish and leave
    std::unique_lock lock(g.m);
    g.left.wait_for(lock, limits::exit_gate_wait, [&] { return g.inside == 0; });
  }
  run_steps(ExitStage::after_gate, std::chrono::steady_clock::now() + limits::exit_gate_wait);
  Py_RETURN_NONE;
}
PyMethodDef on_exit_def{"_vorka_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

void install_exit_hook() {
  interpreter.store(PyInterpreterState_Get(), std::memory_order_release);
  {
    std::lock_guard lock(gate().m);
    if (std::exchange(gate().hooked, true)) return;
  }
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* fn = atexit ? PyCFunction_NewEx(&on_exit_def, nullptr, nullptr) : nullptr;
  PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  if (!r) PyErr_WriteUnraisable(nullptr);  // no hook: exit is as unguarded as without us
  Py_XDECREF(r);
  Py_XDECREF(fn);
  Py_XDECREF(atexit);
}

void at_interpreter_exit(ExitStage stage, ExitStep step) {
  {
    std::lock_guard lock(gate().m);
    auto& steps = gate().steps[static_cast<int>(stage)];
    for (ExitStep s : steps)
      if (s == step) return;
    steps.push_back(step);
  }
  install_exit_hook();  // a library used without importing the package
}

bool interpreter_exiting() noexcept {
  std::lock_guard lock(gate().m);
  return gate().exiting;
}

namespace detail {

bool gate_enter() noexcept {
  std::lock_guard lock(gate().m);
  if (gate().exiting) return false;
  ++gate().inside;
  ++gate_depth;
  return true;
}

void gate_leave() noexcept {
  --gate_depth;
  std::lock_guard lock(gate().m);
  if (--gate().inside == 0) gate().left.notify_all();
}

PyGILState_STATE take_lock() {
  PinnedState& pin = pinned_state.get();
  // A thread of Python's own keeps its state for its life already: only a native thread's is
  // pinned.
  if (!pin.pinned && gil_depth == 0 && !PyGILState_GetThisThreadState()) {
    // Kept for the thread's life: the count stays above zero until PinnedState gives it back.
    // Made here rather than by the lock's first taking, where no memory for it is the
    // interpreter's fatal error. Here it is waited for, with nothing held; made, it is bound to
    // this thread with a count of 1.
    if (PyInterpreterState* interp = interpreter.load(std::memory_order_acquire)) {
      while (!PyThreadState_New(interp)) {
        if (interpreter_exiting()) throw std::bad_alloc();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      PyGILState_Ensure();  // a library used before the package's import
      PyEval_SaveThread();
    }
    pin.pinned = true;
  }
  PyGILState_STATE state = PyGILState_Ensure();
  bool hook = false;
  {
    std::lock_guard lock(gate().m);
    hook = !gate().hooked;
  }
  if (hook) install_exit_hook();  // a library used without importing the package
  return state;
}

void drop_lock(PyGILState_STATE state) noexcept { PyGILState_Release(state); }

}  // namespace detail

}  // namespace vorka::py
