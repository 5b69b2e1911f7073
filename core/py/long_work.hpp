// core/py/long_work.hpp: native work that may run long, run without the interpreter lock.
//
//   // a binding: arguments converted first; the work touches no Python object
//   auto steps = py::long_work([&] { return diff_tokens(old_lines, new_lines); });
//   return build_list(steps);  // lock held again
//
// The work runs on the calling thread with the lock released (one NoGil for the span). Its core
// loops call vorka::interrupt_point() (core/interrupt.hpp). On the main thread, the only one
// where CPython runs signal handlers, a point takes the lock back briefly every signal_period to
// run them: when a handler raises (Ctrl+C: KeyboardInterrupt), the work unwinds with
// vorka::Interrupted and long_work throws PythonError with the handler's exception set, which
// entry() hands on; whatever the work built is dropped with its stack. On other threads the lock
// is only released. Running the work on the calling thread, rather than on a worker that the
// caller watches, costs a short call nothing (no hand-off) and keeps the work's thread-locals.
//
// Main thread: the process's first thread, where the interpreter was started (as with the
// `python` command). A program that starts the interpreter on another thread gets no checks.
#pragma once

#include "core/interrupt.hpp"
#include "core/py/ref.hpp"

#include <chrono>
#include <type_traits>

namespace vorka::py {

inline constexpr auto signal_period = std::chrono::milliseconds(50);

namespace detail {
bool on_main_thread() noexcept;
struct SignalCheck {
  NoGil* unlocked = nullptr;
  Ref raised;  // the exception a handler raised; dropped with the lock held
};
bool run_signal_handlers(void* check);  // InterruptCheck::Fn over a SignalCheck
}  // namespace detail

template <class F>
std::invoke_result_t<F&> long_work(F&& work) {
  detail::SignalCheck state;
  try {
    NoGil unlocked;
    if (!detail::on_main_thread()) return work();
    state.unlocked = &unlocked;
    InterruptCheck check(&detail::run_signal_handlers, &state, signal_period);
    return work();
  } catch (const Interrupted&) {
    if (!state.raised) throw;
    PyErr_SetRaisedException(state.raised.release());
    throw PythonError{};
  }
}

}  // namespace vorka::py
