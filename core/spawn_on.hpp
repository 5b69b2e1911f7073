// core/spawn_on.hpp: starting a coroutine on an io context from a thread that does not run it.
//
//   spawn_on(conn->context(), recover(pool, conn), asio::detached);  // std::bad_alloc: nothing started
//
// co_spawn called off the context's thread moves the new coroutine over from inside its first
// step, with a post that allocates. When that allocation fails the coroutine is destroyed
// unfinished, and its destruction posts as well, inside the unwinding: a second failure there
// ends the process. spawn_on posts a plain handler that spawns the coroutine on the context's
// own thread, where it starts in place: a failed post throws from here with nothing started (the
// coroutine, never run, is destroyed here; so is the completion handler, never called).
//
// The first step still hands the coroutine over through a type-erased function that Asio
// allocates even where it runs it at once, with the same failure mode, and co_spawn puts a
// cancellation handler in the caller's slot, whose memory a failure there had to throw for. So
// the posted handler leaves a block for each in the thread's caches of such blocks first, which
// those steps take without an allocation. Where not even those blocks can be had, the coroutine
// is not started and the completion handler is called with the std::bad_alloc.
//
// co_spawn itself may still fail for want of memory (the coroutine's first frame, a step Asio
// allocates): it destroys the completion handler it was given, uncalled. A handler (not a token
// such as asio::detached) is therefore lent to co_spawn: destroyed while co_spawn still runs on
// this thread, it goes back to spawn_on, which calls it with the failure, so its caller hears
// "out of memory" rather than that its work was dropped.
// Threads: any; never touches Python.
#pragma once

#include "core/awaitable.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorka {

namespace spawn_detail {
// The function that resumes a coroutine takes 40 bytes (its call's pointer and the handler of
// core/awaitable.hpp: the stack, the start it came from and that start's ticket); a block
// already kept that is at least this large serves, so the block is kept with room to spare.
constexpr std::size_t function_block_bytes = 128;
// co_spawn puts its cancellation handler (a signal and an executor, within a small wrapper: under
// 100 bytes) in the caller's cancellation slot, in memory of this thread's cache of such blocks.
constexpr std::size_t cancellation_block_bytes = 256;

// Leaves a block of `bytes` in this thread's cache of blocks for Tag, which Asio's next
// allocation of that kind no larger takes without allocating.
template <class Tag>
void keep_block(std::size_t bytes) {
  namespace detail = boost::asio::detail;
  detail::thread_info_base* here = detail::thread_context::top_of_thread_call_stack();
  void* block = detail::thread_info_base::allocate(Tag(), here, bytes);
  detail::thread_info_base::deallocate(Tag(), here, block, bytes);
}

inline void keep_first_step_blocks() {
  using Info = boost::asio::detail::thread_info_base;
  keep_block<Info::executor_function_tag>(function_block_bytes);
  keep_block<Info::cancellation_signal_tag>(cancellation_block_bytes);
}

// Completes a handler (or a token, made into its handler) with a failure, as co_spawn would.
template <class T, class Handler>
void fail(Handler&& handler, std::exception_ptr e) {
  auto complete = [e](auto done) {
    if constexpr (std::is_void_v<T>) std::move(done)(e);
    else std::move(done)(e, T());
  };
  if constexpr (std::is_void_v<T>)
    boost::asio::async_initiate<Handler, void(std::exception_ptr)>(complete, handler);
  else
    boost::asio::async_initiate<Handler, void(std::exception_ptr, T)>(complete, handler);
}

template <class T, class Handler>
constexpr bool is_handler = std::is_void_v<T> ? std::is_invocable_v<Handler, std::exception_ptr>
                                              : std::is_invocable_v<Handler, std::exception_ptr, T>;

template <class Handler>
struct Lending;

// The handler as co_spawn holds it, with the handler's executor and cancellation slot.
template <class Handler>
class Lent {
 public:
  Lent(Handler h, Lending<Handler>* from)
      : handler_(std::move(h)), from_(from), ticket_(from->scope.ticket()), ex_(from->ctx->get_executor()) {}
  Lent(Lent&& o) noexcept
      : handler_(std::move(o.handler_)), from_(std::exchange(o.from_, nullptr)), ticket_(o.ticket_), ex_(o.ex_) {}
  Lent& operator=(Lent&&) = delete;
  ~Lent() {
    if (from_ && ticket_.running()) from_->returned.emplace(std::move(handler_));
  }

  template <class... Args>
  void operator()(Args&&... args) {
    from_ = nullptr;
    std::move(handler_)(std::forward<Args>(args)...);
  }

  using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::io_context::executor_type>;
  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_, ex_); }
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

 private:
  Handler handler_;
  Lending<Handler>* from_;
  awaitable_detail::RunningScope::Ticket ticket_;
  boost::asio::io_context::executor_type ex_;
};

// A lending runs while co_spawn does; a Lent destroyed meanwhile hands its handler back here.
template <class Handler>
struct Lending {
  boost::asio::io_context* ctx;
  awaitable_detail::RunningScope scope;
  std::optional<Handler> returned;
};
}  // namespace spawn_detail

template <class T, class Handler>
void spawn_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> work, Handler handler) {
  boost::asio::post(ctx, [&ctx, work = std::move(work), handler = std::move(handler)]() mutable {
    try {
      spawn_detail::keep_first_step_blocks();
    } catch (const std::bad_alloc&) {
      spawn_detail::fail<T>(std::move(handler), std::current_exception());
      return;
    }
    if constexpr (spawn_detail::is_handler<T, Handler>) {
      spawn_detail::Lending<Handler> lending{&ctx, {}, {}};
      try {
        boost::asio::co_spawn(ctx, std::move(work), spawn_detail::Lent<Handler>(std::move(handler), &lending));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        if (!lending.returned) throw;  // the handler lives on: as co_spawn would have it
        spawn_detail::fail<T>(std::move(*lending.returned), std::current_exception());
      }
    } else {
      boost::asio::co_spawn(ctx, std::move(work), std::move(handler));
    }
  });
}

}  // namespace vorka
