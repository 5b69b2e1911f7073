// kv/pool.cpp: the pool core.
#include "kv/pool.hpp"

#include "core/idle_socket.hpp"
#include "core/reserved_post.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>
#include <cxxabi.h>

namespace vorka::kv {

struct KvPoolShared::Waiter {
  asio::any_io_executor ex;
  asio::steady_timer* timer = nullptr;  // touched only on ex's thread
  bool woken = false;
  std::unique_ptr<KvConnection> conn;  // handed over directly by a hand-back, still counted active
  // The one wake-up's memory, taken with the place in the queue (its handler holds the waiter):
  // a wake-up that found none left the waiter queued until a later hand-back or its deadline.
  PostRoom<128> wake_room;
};

KvPooledConnection& KvPooledConnection::operator=(KvPooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    pool_ = std::move(o.pool_);
  }
  return *this;
}

KvConnection& KvPooledConnection::connection() {
  if (!conn_) throw Error(ErrorKind::internal, "client already returned");
  return *conn_;
}

void KvPooledConnection::release() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

bool KvPoolShared::wake_locked(const std::shared_ptr<Waiter>& w) noexcept {
  try {
    post_in(w->ex, &w->wake_room, [w] {
      if (w->timer) w->timer->cancel();
    });
  } catch (...) {
    return false;
  }
  w->woken = true;
  return true;
}

void KvPoolShared::wake_first_locked() noexcept {
  while (!waiters_.empty()) {
    if (waiters_.front()->woken) {
      waiters_.pop_front();
      continue;
    }
    if (wake_locked(waiters_.front())) waiters_.pop_front();
    return;
  }
}

void KvPoolShared::give_back(std::unique_ptr<KvConnection> c) noexcept {
  std::unique_ptr<KvConnection> closing;
  {
    std::lock_guard g(m_);
    // Bytes already waiting answer no request: handed on, they would be read as the waiter's
    // reply. Closed instead, the slot it frees wakes the waiter to open a new one. (One going
    // to the idle queue is looked at when it is taken.)
    if (!c->broken && !waiters_.empty() && idle_socket_stale(c->fd())) c->broken = true;
    // A waiter takes the connection straight from the hand-back: no newcomer can take it in
    // between, so waiters are served in arrival order.
    if (!c->broken) {
      while (!waiters_.empty()) {
        if (waiters_.front()->woken) {
          waiters_.pop_front();
          continue;
        }
        if (!wake_locked(waiters_.front())) break;  // the connection goes idle instead
        waiters_.front()->conn = std::move(c);  // read by the waiter under this lock
        waiters_.pop_front();
        return;
      }
    }
    if (active_) --active_;
    // A connection that an exchange left out of step is never queued.
    if (c->broken || idle_.size() >= settings_.max_size) {
      closing = std::move(c);
    } else {
      Idle entry{std::move(c), Clock::now()};
      try {
        idle_.push_back(std::move(entry));
      } catch (...) {
        closing = std::move(entry.conn);  // no room to keep it
      }
    }
    wake_first_locked();
  }
  if (closing) closing->close();
}

namespace {

std::optional<std::chrono::steady_clock::time_point> deadline_after(SecondsSpan d) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto room = steady_clock::time_point::max() - now;
  // A timeout beyond the clock's range means no deadline.
  if (d.sec >= static_cast<std::uint64_t>(duration_cast<seconds>(room).count())) return std::nullopt;
  return now + seconds(d.sec) + nanoseconds(d.nsec);
}

std::chrono::steady_clock::duration as_duration(SecondsSpan d) {
  using namespace std::chrono;
  constexpr std::uint64_t cap = 100ull * 365 * 24 * 3600;  // far beyond any queue's life
  if (d.sec >= cap) return seconds(cap);
  return seconds(d.sec) + nanoseconds(d.nsec);
}

}  // namespace

// A slot reserved for a connection being opened; given back unless the open succeeds.
struct Reservation {
  KvPoolShared* pool;
  bool kept = false;
  ~Reservation() {
    if (kept) return;
    std::lock_guard g(pool->m_);
    --pool->opening_;
    pool->wake_first_locked();
  }
};

asio::awaitable<KvPool> kv_pool_new(KvPoolSettings settings) {
  auto pool = std::make_shared<KvPoolShared>(std::move(settings));
  for (std::uint64_t i = 0; i < pool->settings_.min_size; ++i) {
    auto c = co_await kv_connect(pool->settings_.addr);
    std::lock_guard g(pool->m_);
    pool->idle_.push_back({std::move(c), KvPoolShared::Clock::now()});
  }
  co_return pool;
}

asio::awaitable<KvPooledConnection> kv_pool_acquire(KvPool pool) {
  using Clock = KvPoolShared::Clock;
  const auto& s = pool->settings_;
  const auto deadline = deadline_after(s.acquire_timeout);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<std::unique_ptr<KvConnection>> expired;
    std::unique_ptr<KvConnection> taken;
    bool may_open = false;
    std::shared_ptr<KvPoolShared::Waiter> waiter;
    {
      std::lock_guard g(pool->m_);
      auto now = Clock::now();
      taken = pool->take_idle_locked(now, expired);
      if (taken) {
      } else if (pool->active_ + pool->opening_ < s.max_size) {
        ++pool->opening_;
        may_open = true;
      } else if (deadline && now > *deadline) {
        // fall through to the timeout below, outside the lock
      } else {
        waiter = std::make_shared<KvPoolShared::Waiter>();
        waiter->ex = ex;
        pool->waiters_.push_back(waiter);
      }
    }
    for (auto& c : expired) c->close();
    if (taken) co_return KvPooledConnection(std::move(taken), pool);
    if (may_open) {
      Reservation r{pool.get()};
      auto c = co_await kv_connect(s.addr);
      {
        std::lock_guard g(pool->m_);
        --pool->opening_;
        ++pool->active_;
        r.kept = true;
      }
      co_return KvPooledConnection(std::move(c), pool);
    }
    if (!waiter) throw kv_pool_timeout();

    // Full: wait for a hand-back or a freed slot, or for the deadline. The waiter leaves the queue
    // however this ends; the guard comes first, before the timer: a timer that could not be made
    // (no memory for its context's timer service) left the waiter queued, and the connection
    // handed to it later was never given back.
    struct Leave {
      KvPool& pool;
      std::shared_ptr<KvPoolShared::Waiter>& w;
      ~Leave() {
        w->timer = nullptr;
        std::unique_ptr<KvConnection> unused;
        {
          std::lock_guard g(pool->m_);
          if (!w->woken) {
            w->woken = true;
            pool->waiters_.remove(w);
          }
          unused = std::move(w->conn);
        }
        if (unused) pool->give_back(std::move(unused));  // handed over, but this waiter is gone
      }
    } leave{pool, waiter};
    asio::steady_timer timer(waiter->ex);
    if (deadline) timer.expires_at(*deadline + std::chrono::milliseconds(1));
    else timer.expires_at(Clock::time_point::max());
    waiter->timer = &timer;
    bool was_woken = false;
    {
      std::lock_guard g(pool->m_);
      was_woken = waiter->woken;
    }
    if (!was_woken) {
      try {
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // operation_aborted from a wake-up, or the coroutine's cancellation: the next pass or the
        // cancellation check of the next suspension decides.
        (void)ec;
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // The wait could not start (no memory for it): a slot freed for this waiter meanwhile goes
        // to the next one (a connection handed to it goes back through ~Leave).
        std::lock_guard g(pool->m_);
        if (waiter->woken && !waiter->conn) pool->wake_first_locked();
        throw;
      }
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // A wake-up (or a connection, through ~Leave) this waiter can no longer use goes on.
      std::lock_guard g(pool->m_);
      pool->wake_first_locked();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    std::unique_ptr<KvConnection> handed;
    {
      std::lock_guard g(pool->m_);
      handed = std::move(waiter->conn);
    }
    if (handed) co_return KvPooledConnection(std::move(handed), pool);
  }
}

std::unique_ptr<KvConnection> KvPoolShared::take_idle_locked(Clock::time_point now,
                                                             std::vector<std::unique_ptr<KvConnection>>& expired) {
  const auto idle_limit = as_duration(settings_.idle_timeout);
  while (!idle_.empty() && now - idle_.front().since > idle_limit) {
    expired.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
  }
  // One the server dropped while it sat idle (a restart) is closed, not lent to fail.
  while (!idle_.empty()) {
    auto c = std::move(idle_.back().conn);
    idle_.pop_back();
    if (idle_socket_stale(c->fd())) {
      expired.push_back(std::move(c));
      continue;
    }
    ++active_;
    return c;
  }
  return nullptr;
}

std::optional<KvPooledConnection> kv_pool_try_acquire(const KvPool& pool) {
  std::vector<std::unique_ptr<KvConnection>> expired;
  std::unique_ptr<KvConnection> taken;
  {
    std::lock_guard g(pool->m_);
    if (pool->active_ == 0 && pool->waiters_.empty())
      taken = pool->take_idle_locked(KvPoolShared::Clock::now(), expired);
  }
  for (auto& c : expired) c->close();
  if (!taken) return std::nullopt;
  return KvPooledConnection(std::move(taken), pool);
}

KvPoolStats kv_pool_stats(const KvPool& pool) {
  std::lock_guard g(pool->m_);
  return {pool->idle_.size(), pool->active_, pool->settings_.max_size};
}

}  // namespace vorka::kv
