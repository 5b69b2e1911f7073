// core/pool_return.hpp: the way back from a blocking-pool job to an io thread, its memory taken first.
//
//   PoolReturn back(ex);                                  // where an allocation may still fail
//   blocking_pool().post([back, state] {                  // the job, on a pool thread
//     state->result = work();
//     back.post([state] { state->wake(); });              // allocates nothing
//   });
//
//   T out = co_await on_blocking_pool<T>(job, submit, PoolWait::until_cancelled);  // the same, awaited
//
// Why: a job that hands its end to an io thread posts there, and Asio allocates every handler it
// queues. A post that found no memory was dropped on the pool thread: its waiter, claimed, was
// never woken (a tool call, an A2A handler's reply), or the unwinding took the process with it.
// Every post from a pool job back to an io thread is one of these, so it gets the treatment of
// the io threads' own posts from noexcept code (reserved_post.hpp): the room for the handler is
// taken when the job is made, before it is queued, and the post itself cannot fail. One post per
// PoolReturn at a time (a job that posts twice carries two); the handler holds a pointer or two.
// Threads: made anywhere; post from any thread (the pool's); the handler runs on ex.
#pragma once

#include "core/awaitable.hpp"
#include "core/memory_reserve.hpp"
#include "core/reserved_post.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vorka {

class PoolReturn {
 public:
  explicit PoolReturn(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Queues f on the executor in the room taken beforehand.
  template <class F>
  void post(F f) const noexcept {
    static_assert(sizeof(F) <= 32, "the room holds a handler of a pointer or two");
    try {
      room_.post(ex_, std::move(f));
    } catch (...) {  // only a second post while the first is queued allocates: a misuse
      std::fputs("vorka: a blocking job's way back to its io thread failed: its waiter is not woken\n", stderr);
    }
  }

 private:
  boost::asio::any_io_executor ex_;
  mutable ReservedPost room_;
};

// What the awaiting coroutine does when it is cancelled while the job runs.
enum class PoolWait {
  to_the_end,       // the cancellation waits for the job (it cannot stop it)
  until_cancelled,  // the wait ends at once with operation_aborted; a job already running runs on,
                    // its result dropped; one still queued never starts
};

namespace pool_return_detail {

// The failure of a wait ended by its cancellation: made before any is needed.
inline const std::exception_ptr abandoned =
    std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));

template <class T, class Handler>
struct Wait {
  Wait(Handler&& h, const boost::asio::any_io_executor& ex) : handler(std::move(h)), back(ex) {}
  std::optional<Handler> handler;
  PoolReturn back;
  std::atomic<bool> claimed{false};  // the job's end or a cancellation: the first resumes the coroutine
  boost::asio::cancellation_slot slot;
  std::exception_ptr error;
  T value{};

  // The claimer's resumption of the coroutine, on its io thread.
  static void resume(const std::shared_ptr<Wait>& w) noexcept {
    w->back.post([w] {
      if (w->slot.is_connected()) w->slot.clear();
      Handler h = std::move(*w->handler);
      w->handler.reset();
      std::move(h)(std::move(w->error), std::move(w->value));
    });
  }
};

}  // namespace pool_return_detail

// Runs job on a pool thread (submit queues it: the blocking pool's post, a gate's submit) and
// resumes the awaiting coroutine on its executor with job's value, or with what it threw (a
// std::bad_alloc as the shared failure). A submit that throws throws here, nothing started.
template <class T, class Submit>
boost::asio::awaitable<T> on_blocking_pool(std::function<T()> job, Submit submit, PoolWait wait) {
  namespace asio = boost::asio;
  auto initiation = [job = std::move(job), submit = std::move(submit), wait](auto handler) mutable {
    using W = pool_return_detail::Wait<T, decltype(handler)>;
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    // Every allocation comes before the job is queued: a failure here drops the handler unused,
    // which hands the coroutine back to its start (core/awaitable.hpp).
    auto w = std::make_shared<W>(std::move(handler), ex);
    if (wait == PoolWait::until_cancelled && slot.is_connected()) {
      w->slot = slot;
      slot.assign([w](asio::cancellation_type) {
        if (w->claimed.exchange(true)) return;
        w->error = pool_return_detail::abandoned;
        W::resume(w);
      });
    }
    try {
      submit(std::function<void()>([w, job = std::move(job)] {
        // A wait already ended by its cancellation (a time-out, a dropped call) before the job
        // left its queue: nobody wants the job's value, so it never starts.
        if (w->claimed.load()) return;
        std::exception_ptr error;
        T value{};
        try {
          value = job();
        } catch (abi::__forced_unwind&) {
          throw;  // the interpreter ended this thread inside Python after exit
        } catch (...) {  // nothing may leave a pool thread: the coroutine gets it
          error = carried_failure(std::current_exception());
        }
        if (w->claimed.exchange(true)) return;
        w->error = std::move(error);
        w->value = std::move(value);
        W::resume(w);
      }));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (w->slot.is_connected()) w->slot.clear();
      throw;
    }
  };
  T out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(initiation), asio::use_awaitable);
  co_return out;
}

}  // namespace vorka
