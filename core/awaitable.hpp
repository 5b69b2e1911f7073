// core/awaitable.hpp: Asio's coroutines, with a failed start of an operation thrown into the coroutine.
//
//   #include "core/awaitable.hpp"        // instead of <boost/asio/awaitable.hpp> and the like
//   co_await timer.async_wait(asio::use_awaitable);   // std::bad_alloc: thrown here, as any failure
//
// Every file that uses asio::awaitable, use_awaitable, co_spawn or the awaitable operators
// includes this header (scripts/check-awaitable-include.py fails the tests otherwise), so that the
// specialisation below is the one every translation unit sees.
//
// Why: a co_await on an operation suspends the coroutine, moves its whole stack into the
// operation's completion handler, and only then starts the operation. Where the start throws (the
// operation's memory, a timer heap that cannot grow, a cancellation handler's block), Asio lets
// the exception leave the io thread's handler, and the handler it destroys on the way posts the
// destruction of the stack: a second allocation, inside the unwinding, which ends the process
// when it fails (and when it does not, the coroutine is gone without a word to whoever awaits it).
// Mending each operation by hand left the next one open, so the step itself is mended here:
// - The handler knows the start that made it. Destroyed while that start is still running on its
//   thread, it hands the stack back to the start instead of posting anything; the start puts the
//   stack back on the running coroutine and resumes it with the exception (a handler dropped
//   without a word: dropped_on_io_thread). This covers Asio's own steps too: co_spawn's first
//   hand-over and last post, the awaitable operators.
// - Destroyed elsewhere with the stack (an operation dropped by a context's destruction, a
//   completion that could not be posted to its executor's thread), it posts the unwinding to its
//   executor as Asio does, through one of 64 slots whose post room is kept, so the unwinding
//   needs no memory and the coroutine's waiter hears of it. With every slot in use it posts as
//   Asio does; when that post fails it unwinds the stack in place on the executor's own thread,
//   and keeps it anywhere else (one call lost, not the process).
// - A completion with an error code throws the system_error into the coroutine, or the shared
//   out-of-memory failure (core/memory_reserve.hpp) when the error's text cannot be made: Asio's
//   own built it outside the coroutine, and a failure there lost the coroutine.
// - co_await on an operation object (deferred, as the awaitable operators and parallel groups
//   wait) goes through the same path instead of Asio's own handler.
// A failure kept while the coroutine unwinds is the shared one when it is a std::bad_alloc.
// Nothing here allocates on the failure path. Coroutines on executors other than any_io_executor
// (none in this library) keep Asio's behaviour.
// Threads: any; never touches Python.
#pragma once

#include "core/error.hpp"
#include "core/memory_reserve.hpp"
#include "core/reserved_post.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vorka {

// What a coroutine lost on its io thread fails with: made before any is needed, as no memory may
// be left when it is.
inline const std::exception_ptr dropped_on_io_thread = std::make_exception_ptr(
    Error(ErrorKind::runtime, "the native operation was dropped: a step of it failed on its io thread"));

}  // namespace vorka

namespace vorka::awaitable_detail {

using Executor = boost::asio::any_io_executor;
using Thread = boost::asio::detail::awaitable_thread<Executor>;
using Stack = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, Executor>;

// A scope running on this thread that what was made inside it can recognise later, by its
// address and number: what is destroyed on another thread never sees the scope as running there
// (the scopes of different threads sit on different stacks), and a later scope at the same
// address has another number. A start of an operation here; spawn_on's lending (spawn_on.hpp).
class RunningScope {
 public:
  RunningScope() noexcept : id_(++last_), outer_(std::exchange(current_, this)) {}
  ~RunningScope() { current_ = outer_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

  // What is made inside the scope keeps a ticket; running() tells whether the scope still runs.
  struct Ticket {
    const RunningScope* scope;
    std::uint64_t id;
    bool running() const noexcept { return current_ == scope && scope->id_ == id; }
  };
  Ticket ticket() const noexcept { return {this, id_}; }

 private:
  static inline thread_local const RunningScope* current_ = nullptr;
  static inline thread_local std::uint64_t last_ = 0;
  std::uint64_t id_;
  const RunningScope* outer_;
};

// One start of an operation, and the stack its handler hands back.
struct Start {
  RunningScope scope;
  Stack returned;
};

// The exception a completion's error code is thrown into its coroutine as; the shared
// out-of-memory failure where the error's text cannot be had.
inline std::exception_ptr error_of(const boost::system::error_code& ec) noexcept {
  try {
    return std::make_exception_ptr(boost::system::system_error(ec));
  } catch (...) {
    return carried_failure(std::current_exception());
  }
}

// Stacks dropped off their io thread wait here for their unwinding on it: a slot and the room
// for the post that unwinds it are taken up front, so that handing a stack back needs no memory.
struct Orphan {
  std::atomic<bool> taken{false};
  Stack stack;
  PostRoom<128> room;  // the posted unwinding takes about 80 bytes
};
constexpr std::size_t orphan_slots = 64;
inline Orphan* const orphans = new Orphan[orphan_slots];  // left at exit: no frame is unwound then

// Posts the stack's unwinding to its io context without allocating; false when no slot is free.
inline bool unwind_through_slot(boost::asio::io_context::executor_type ex, Stack& stack) noexcept {
  for (std::size_t i = 0; i < orphan_slots; ++i) {
    Orphan& o = orphans[i];
    if (o.taken.exchange(true, std::memory_order_acquire)) continue;
    o.stack = std::move(stack);
    try {
      post_in(ex, &o.room, [slot = &o] {
        (void)Stack(std::move(slot->stack));  // unwound here, on its own thread
        slot->taken.store(false, std::memory_order_release);
      });
      return true;
    } catch (...) {  // the room is free (the slot was ours): only another kind of failure lands here
      stack = std::move(o.stack);
      o.taken.store(false, std::memory_order_release);
      return false;
    }
  }
  return false;
}

template <class... Args>
class Handler : public boost::asio::detail::awaitable_handler<Executor, Args...> {
  using Base = boost::asio::detail::awaitable_handler<Executor, Args...>;

 public:
  Handler(Thread* h, Start* start) : Base(h), start_(start), ticket_(start->scope.ticket()) {}
  Handler(Handler&& o) noexcept : Base(std::move(o)), start_(o.start_), ticket_(o.ticket_) {}

  ~Handler() {
    Stack& stack = this->bottom_of_stack_;
    if (!stack.valid()) return;
    if (ticket_.running()) {
      start_->returned = std::move(stack);
      return;
    }
    // Asio's own way: the stack is unwound inside its executor, posted there through a slot
    // kept for it. Without a free slot the post holds it through a pointer, so that a post that
    // fails leaves it here rather than unwinding it on this thread.
    Executor ex = this->get_executor();
    auto* io = ex.template target<boost::asio::io_context::executor_type>();
    if (io && unwind_through_slot(*io, stack)) return;
    if (auto* held = new (std::nothrow) Stack(std::move(stack))) {
      try {
        boost::asio::post(ex, [held] { delete held; });
        return;
      } catch (...) {
        stack = std::move(*held);
        delete held;
      }
    }
    if (io && io->running_in_this_thread()) {
      (void)Stack(std::move(stack));  // where the post would have unwound it
      return;
    }
    // Its frames belong to another thread, which may be using what they hold: kept, never run.
    std::fputs("vorka: a coroutine dropped off its io thread could not be unwound: kept, never resumed\n", stderr);
    alignas(Stack) static thread_local unsigned char lost[sizeof(Stack)];  // the last one lost here
    ::new (static_cast<void*>(lost)) Stack(std::move(stack));
  }

  // A completion with an error code: Asio's own builds the system_error, whose text allocates,
  // outside the coroutine, and a failure there escaped the io thread's handler with the
  // coroutine lost and its waiter told only that it was dropped. The coroutine gets the error,
  // or the out-of-memory failure in its place.
  template <class... A>
  void operator()(A&&... a) {
    if constexpr (first_is_error_code) {
      const boost::system::error_code& ec = std::get<0>(std::forward_as_tuple(a...));
      if (ec) {
        auto* frame = this->frame();
        frame->attach_thread(this);
        frame->set_except(error_of(ec));
        frame->clear_cancellation_slot();
        frame->pop_frame();
        this->pump();
        return;
      }
    }
    Base::operator()(std::forward<A>(a)...);
  }

  // The pumping thread's stack, which a start puts back when its handler handed it over.
  static Stack& stack_of(Thread& t) noexcept { return t.*(&Handler::bottom_of_stack_); }

 private:
  static constexpr bool first_is_error_code = [] {
    if constexpr (sizeof...(Args) == 0) return false;
    else return std::is_same_v<std::tuple_element_t<0, std::tuple<Args...>>, boost::system::error_code>;
  }();

  Start* start_;
  RunningScope::Ticket ticket_;
};

}  // namespace vorka::awaitable_detail

namespace boost::asio {

template <class R, class... Args>
class async_result<use_awaitable_t<any_io_executor>, R(Args...)> {
 public:
  using handler_type = vorka::awaitable_detail::Handler<std::decay_t<Args>...>;
  using return_type = typename handler_type::awaitable_type;

  template <class Initiation, class... InitArgs>
  static return_type initiate(Initiation initiation, use_awaitable_t<any_io_executor>, InitArgs... args) {
    std::exception_ptr failed;
    co_await [&](auto* frame) { return start(frame, failed, initiation, args...); };
    // Resumed here only when the operation could not start: a completion pops this frame instead.
    if (failed) std::rethrow_exception(failed);
    for (;;) {
    }
  }

 private:
  // The frame and `failed` (in it) are touched only when the stack came back: an operation that
  // completed at once may have resumed the coroutine, which destroyed this frame, before the start
  // returned or threw.
  template <class Initiation, class... InitArgs>
  static handler_type* start(detail::awaitable_frame_base<any_io_executor>* frame, std::exception_ptr& failed,
                             Initiation& initiation, InitArgs&... args) {
    using namespace vorka::awaitable_detail;
    Thread* pumping = frame->detach_thread();
    Start here;
    std::exception_ptr thrown;
    {
      handler_type handler(pumping, &here);
      try {
        std::move(initiation)(std::move(handler), std::move(args)...);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        thrown = std::current_exception();
      }
    }  // a handler the start did not take hands its stack back here
    if (!here.returned.valid()) {
      if (thrown) std::rethrow_exception(thrown);  // the handler lives on: as Asio would
      return nullptr;
    }
    failed = thrown ? vorka::carried_failure(std::move(thrown)) : vorka::dropped_on_io_thread;
    handler_type::stack_of(*pumping) = std::move(here.returned);
    frame->attach_thread(pumping);
    // As a completion would: a start that failed after it put a cancellation handler in the
    // coroutine's slot (a timer's, say, before its heap could not grow) leaves it pointing at an
    // operation that is gone, and a later cancel of the coroutine would run it.
    frame->clear_cancellation_slot();
    return nullptr;
  }
};

namespace detail {

// co_await on an async operation object (a deferred one, as the awaitable operators and
// parallel groups wait) starts it through use_awaitable instead of Asio's own handler, so that
// a start or a completion that fails is thrown into the coroutine here too.
template <class R, class... Args, class Op>
class awaitable_async_op<R(Args...), Op, any_io_executor> {
  using Inner = typename async_result<use_awaitable_t<any_io_executor>, R(Args...)>::return_type;

 public:
  awaitable_async_op(Op&& op, awaitable_frame_base<any_io_executor>*)
      : inner_(std::forward<Op>(op)(use_awaitable_t<any_io_executor>{})) {}
  bool await_ready() const noexcept { return false; }
  template <class Frame>
  void await_suspend(coroutine_handle<Frame> h) {
    inner_.await_suspend(h);
  }
  auto await_resume() { return inner_.await_resume(); }

 private:
  Inner inner_;
};

}  // namespace detail

}  // namespace boost::asio
