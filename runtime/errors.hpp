// runtime/errors.hpp: the event loop's fixed texts that are not LoopError kinds.
//
// The run methods' preconditions, argument checks and duration conversions raise these
// directly; every other loop failure is a LoopError (loop_error.hpp).
#pragma once

#include "core/error.hpp"

namespace vorka::runtime {

enum class Errc : std::uint8_t {
  loop_closed,
  loop_running,
  callback_args_not_tuple,
  task_not_done,
  create_task_needs_coroutine,
  run_needs_coroutine_or_task,
  delay_negative,
  duration_negative,
  duration_too_big_or_nan,
  instant_overflow,
  nested_block,
  poll_wrapper,
  count_,
};

inline constexpr ErrorTable<Errc> runtime_errors{
    {Errc::loop_closed, ErrorKind::runtime, "Event loop is closed"},
    {Errc::loop_running, ErrorKind::runtime, "Event loop is already running"},
    {Errc::callback_args_not_tuple, ErrorKind::type, "Callback arguments must be a tuple"},
    {Errc::task_not_done, ErrorKind::runtime, "Task is not done yet"},
    {Errc::create_task_needs_coroutine, ErrorKind::type, "create_task() requires a coroutine object"},
    {Errc::run_needs_coroutine_or_task, ErrorKind::type, "run_until_complete() requires a coroutine or Task"},
    {Errc::delay_negative, ErrorKind::value, "delay must be non-negative"},
    // Bad seconds are the caller's input: ValueError, never the internal-error class.
    {Errc::duration_negative, ErrorKind::value, "cannot convert float seconds to Duration: value is negative"},
    {Errc::duration_too_big_or_nan, ErrorKind::value,
     "cannot convert float seconds to Duration: value is either too big or NaN"},
    {Errc::instant_overflow, ErrorKind::value, "overflow when adding duration to instant"},
    {Errc::nested_block, ErrorKind::runtime,
     "Cannot block on the loop runtime from a thread that is already running a loop or a task"},
    {Errc::poll_wrapper, ErrorKind::runtime, "Failed to create poll wrapper"},
};

template <class... A>
[[noreturn]] void fail(Errc code, const A&... args) {
  throw runtime_errors.error(code, args...);
}

}  // namespace vorka::runtime
