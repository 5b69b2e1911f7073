// core/interrupt.hpp: interrupt points, so that a caller can stop long native work.
//
//   for (std::size_t row = 0; row < rows; ++row) {
//     vorka::interrupt_point(cols);  // the work done since the last point, in elementary steps
//     ...
//   }
//
// A core loop that can run long on input a user gives calls interrupt_point() with about one
// unit per elementary step (a cell, a comparison, a multiply-add). A point is a countdown on a
// thread-local; every `stride` units it reads the clock, and once per period it runs the check
// that the thread's innermost InterruptCheck installed (py::long_work, core/py/long_work.hpp,
// installs one that runs Python's signal handlers). When the check says stop, the point throws
// Interrupted, and keeps throwing at every later point of that scope: the work unwinds. A core
// builds into locals and publishes only at the end, so an interrupted call leaves nothing
// half-built where others see it; nothing between the point and the caller may swallow it.
// Without an installed check (plain C++, gtests, threads that get no signals) a point costs a
// decrement and a branch. No Python here.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace vorka {

struct Interrupted : std::exception {
  const char* what() const noexcept override { return "native work interrupted"; }
};

class InterruptCheck;
void interrupt_now();

namespace interrupt_detail {
// Units between clock reads: a unit is a few nanoseconds, so about every 0.1 ms to a few ms.
inline constexpr std::int64_t stride = std::int64_t{1} << 16;
// initial-exec: a plain load, as py::gil_depth, on the hot path of every point.
[[gnu::tls_model("initial-exec")]] inline thread_local std::int64_t countdown = stride;
[[gnu::tls_model("initial-exec")]] inline thread_local InterruptCheck* current = nullptr;
void slow_point();  // the countdown ran out: read the clock, maybe run the check
}  // namespace interrupt_detail

// Installs a check for this thread for the scope's life (scopes nest; the innermost is used).
// fn(ctx) returns true to stop the work; it runs on this thread, at most once per period.
class InterruptCheck {
 public:
  using Fn = bool (*)(void* ctx);
  InterruptCheck(Fn fn, void* ctx, std::chrono::steady_clock::duration period) noexcept
      : fn_(fn), ctx_(ctx), period_(period), next_(std::chrono::steady_clock::now() + period),
        outer_(interrupt_detail::current) {
    interrupt_detail::current = this;
  }
  ~InterruptCheck() { interrupt_detail::current = outer_; }
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;

 private:
  friend void interrupt_detail::slow_point();
  friend void interrupt_now();
  Fn fn_;
  void* ctx_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  InterruptCheck* outer_;
  bool stopped_ = false;
};

// Runs the check now, whatever its period (a point runs it once the period is over; a blocking
// call a signal cut short, EINTR, runs it at once, so a signal ends a call that would otherwise
// go back to wait on a stalled peer): throws Interrupted when it says stop.
inline void interrupt_now() {
  InterruptCheck* check = interrupt_detail::current;
  if (!check) return;
  if (!check->stopped_) {
    if (!check->fn_(check->ctx_)) {
      check->next_ = std::chrono::steady_clock::now() + check->period_;
      return;
    }
    check->stopped_ = true;
  }
  interrupt_detail::countdown = 0;
  throw Interrupted{};
}

[[gnu::noinline]] inline void interrupt_detail::slow_point() {
  countdown = stride;
  InterruptCheck* check = current;
  if (!check || (!check->stopped_ && std::chrono::steady_clock::now() < check->next_)) return;
  interrupt_now();
}

// units: the work since the last point (a loop over rows passes the row's length).
inline void interrupt_point(std::uint64_t units = 1) {
  using interrupt_detail::countdown;
  if (units >= static_cast<std::uint64_t>(interrupt_detail::stride)) countdown = 0;
  else countdown -= static_cast<std::int64_t>(units);
  if (countdown <= 0) interrupt_detail::slow_point();
}

}  // namespace vorka
