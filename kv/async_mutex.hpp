// kv/async_mutex.hpp: a fair (FIFO) asynchronous mutex for coroutines on different strands.
//
//   auto held = co_await m->lock();    // suspends the coroutine, never its thread
//   ...                                // one holder at a time, served in arrival order
//   // `held` unlocks when it goes out of scope
//
// A waiter parks on a timer of its own executor; unlock hands the lock to the first waiter and
// posts the timer's cancellation to that executor (the timer is only touched on its own
// thread). A waiter whose coroutine is cancelled leaves the queue and throws operation_aborted;
// one that was handed the lock just as it was cancelled keeps it, and its next operation is
// aborted, releasing the lock.
// Threads: any; the queue is guarded by a std::mutex held only for queue operations. Every
// coroutine runs on a single-threaded io_context (the bridge's io threads).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace vorka::kv {

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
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
    void reset() {
      if (auto m = std::move(m_)) m->unlock();
    }

   private:
    std::shared_ptr<AsyncMutex> m_;
  };

  static std::shared_ptr<AsyncMutex> make() { return std::shared_ptr<AsyncMutex>(new AsyncMutex); }

  boost::asio::awaitable<Held> lock() {
    namespace asio = boost::asio;
    {
      std::lock_guard g(m_);
      if (!locked_) {
        locked_ = true;
        co_return Held(shared_from_this());
      }
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    auto w = std::make_shared<Waiter>();
    w->ex = ex;
    w->timer = &timer;
    {
      std::lock_guard g(m_);
      if (!locked_) {
        locked_ = true;
        co_return Held(shared_from_this());
      }
      queue_.push_back(w);
    }
    // Nothing posted to this thread runs before the wait starts: the grant's cancel finds it.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    w->timer = nullptr;
    std::lock_guard g(m_);
    if (w->granted) co_return Held(shared_from_this());
    std::erase(queue_, w);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::steady_timer* timer = nullptr;  // touched only on ex's thread
    bool granted = false;
  };

  AsyncMutex() = default;

  void unlock() {
    std::unique_lock g(m_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->granted = true;  // the lock passes to w without being released
    g.unlock();
    boost::asio::post(w->ex, [w] {
      if (w->timer) w->timer->cancel();
    });
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vorka::kv
