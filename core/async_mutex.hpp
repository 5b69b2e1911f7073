// core/async_mutex.hpp: a fair (FIFO) asynchronous mutex for coroutines on different strands.
//
//   auto ticket = m->take();            // on the caller's thread: a place in the queue
//   ...spawn the coroutine with the ticket...
//   auto held = co_await ticket.wait(); // suspends the coroutine, never its thread
//   // one holder at a time; `held` unlocks when it goes out of scope
//   if (auto held = m->try_take()) ...  // the lock now, without waiting (any thread)
//
// The place in the queue is taken when the call is made, so calls hold the lock in the order
// they were made, whichever io thread their coroutines land on. A waiter parks on a timer of its
// own executor; unlock hands the lock to the first ticket and posts the timer's cancellation to
// that executor (the timer is only touched on its own thread). A ticket dropped before it was
// served (a cancelled or never-started coroutine) leaves the queue, or passes the lock on if it
// had just been handed it. Unlocking runs in destructors and allocates nothing: the post goes
// into memory the waiter took with its place (ReservedPost).
// Threads: any; the queue is guarded by a std::mutex held only for queue operations and the
// wake-up's post (which never runs the handler in place). Every coroutine runs on a
// single-threaded io_context (the bridge's io threads).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include "core/awaitable.hpp"
#include "core/reserved_post.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vorka {

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
  struct Waiter {
    std::optional<boost::asio::any_io_executor> ex;  // set once the coroutine parks
    boost::asio::steady_timer* timer = nullptr;       // touched only on ex's thread
    bool granted = false;
    // The one wake-up's memory, taken with the place in the queue: a wake-up that found none left
    // its waiter parked until some later unlock, which never came when it was the last command.
    ReservedPost woken;
  };

 public:
  class Held {
   public:
    Held() = default;
    explicit Held(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
    Held(Held&& o) noexcept = default;
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        reset();
        m_ = std::move(o.m_);
      }
      return *this;
    }
    ~Held() { reset(); }
    void reset() noexcept {
      if (auto m = std::move(m_)) m->unlock();
    }

   private:
    std::shared_ptr<AsyncMutex> m_;
  };

  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<AsyncMutex> m, std::shared_ptr<Waiter> w) : m_(std::move(m)), w_(std::move(w)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (m_) m_->drop(w_);
    }

    // Waits for this ticket's turn; throws operation_aborted when the coroutine is cancelled
    // first (the lock is then not held).
    boost::asio::awaitable<Held> wait() {
      namespace asio = boost::asio;
      auto m = m_;
      {
        std::lock_guard g(m->m_);
        if (w_->granted) co_return served();
      }
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard g(m->m_);
        if (w_->granted) co_return served();
        w_->ex = ex;
        w_->timer = &timer;
      }
      // However the wait ends (a start that found no memory throws), the grant's cancel, run on
      // this thread, finds no timer after it: one left pointing at this frame's cancelled the timer
      // of whatever coroutine took the memory next, which then failed as if cancelled.
      struct Forget {
        Waiter& w;
        ~Forget() { w.timer = nullptr; }
      } forget{*w_};
      // Nothing posted to this thread runs before the wait starts: the grant's cancel finds it.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard g(m->m_);
        if (w_->granted) co_return served();
      }
      throw boost::system::system_error(asio::error::operation_aborted);  // ~Ticket leaves the queue
    }

   private:
    // The ticket is spent: from now on the Held releases the lock.
    Held served() { return Held(std::move(m_)); }
    std::shared_ptr<AsyncMutex> m_;
    std::shared_ptr<Waiter> w_;
  };

  static std::shared_ptr<AsyncMutex> make() { return std::shared_ptr<AsyncMutex>(new AsyncMutex); }

  // The lock, when it is free and nobody waits for it; no place in the queue otherwise.
  std::optional<Held> try_take() {
    std::lock_guard g(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Held(shared_from_this());
  }

  // A place in the queue, granted at once when the lock is free.
  Ticket take() {
    auto w = std::make_shared<Waiter>();
    std::lock_guard g(m_);
    if (!locked_) {
      locked_ = true;
      w->granted = true;
    } else {
      queue_.push_back(w);
    }
    return Ticket(shared_from_this(), std::move(w));
  }

 private:
  AsyncMutex() = default;

  void drop(const std::shared_ptr<Waiter>& w) noexcept {
    bool pass_on = false;
    {
      std::lock_guard g(m_);
      if (w->granted) pass_on = true;
      else std::erase(queue_, w);
    }
    if (pass_on) unlock();
  }

  void unlock() noexcept {
    std::lock_guard g(m_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    const std::shared_ptr<Waiter>& w = queue_.front();
    if (w->ex) {
      try {
        w->woken.post(*w->ex, [w] {
          if (w->timer) w->timer->cancel();
        });
      } catch (...) {  // not reached (granted once, its memory was taken for that)
        locked_ = false;
        return;
      }
    }
    w->granted = true;  // the lock passes to w without being released
    queue_.pop_front();
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vorka
