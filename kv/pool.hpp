// kv/pool.hpp: the connection pool core: warm-up, LIFO reuse, idle expiry, a bounded size and
// FIFO waiting for room up to a deadline.
//
//   auto pool = co_await kv_pool_new(settings);            // opens min_size connections
//   KvPooledConnection h = co_await kv_pool_acquire(pool);  // PoolTimeout past the deadline
//   co_await kv_cmd_ping(h.connection());
//   // dropping h hands the connection back (a broken one is closed instead)
//
// Room is reserved before a new connection is opened, so concurrent acquires never open more
// than max_size; a failed or cancelled open gives the slot back. Waiters are served in arrival
// order: a connection coming back is handed straight to the first one, a freed slot wakes it to
// open one; the deadline is looked at only while the pool is full.
// Threads: any io thread; one std::mutex guards the queue, the counts and the waiters and is
// never held across I/O or a pause.
#pragma once

#include "core/seconds.hpp"
#include "core/awaitable.hpp"
#include "kv/connection.hpp"

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorka::kv {

struct KvPoolSettings {
  std::string addr;
  std::uint64_t min_size = 2;
  std::uint64_t max_size = 10;
  SecondsSpan idle_timeout{300, 0};
  SecondsSpan acquire_timeout{5, 0};
};

struct KvPoolStats {
  std::uint64_t idle = 0, active = 0, max_size = 0;
};

class KvPoolShared;
using KvPool = std::shared_ptr<KvPoolShared>;

class KvPooledConnection {
 public:
  KvPooledConnection() = default;
  KvPooledConnection(std::unique_ptr<KvConnection> c, KvPool p) : conn_(std::move(c)), pool_(std::move(p)) {}
  KvPooledConnection(KvPooledConnection&&) noexcept = default;
  KvPooledConnection& operator=(KvPooledConnection&&) noexcept;
  ~KvPooledConnection() { release(); }
  KvConnection& connection();  // internal error "client already returned" after release
  void release() noexcept;

 private:
  std::unique_ptr<KvConnection> conn_;
  KvPool pool_;
};

asio::awaitable<KvPool> kv_pool_new(KvPoolSettings settings);
asio::awaitable<KvPooledConnection> kv_pool_acquire(KvPool pool);
// An idle connection now when the pool is at rest (no connection out, nobody waiting), else
// nothing; never opens or waits.
std::optional<KvPooledConnection> kv_pool_try_acquire(const KvPool& pool);
KvPoolStats kv_pool_stats(const KvPool& pool);

class KvPoolShared {
 public:
  explicit KvPoolShared(KvPoolSettings s) : settings_(std::move(s)) {}
  const KvPoolSettings& settings() const noexcept { return settings_; }

 private:
  friend class KvPooledConnection;
  friend asio::awaitable<KvPool> kv_pool_new(KvPoolSettings);
  friend asio::awaitable<KvPooledConnection> kv_pool_acquire(KvPool);
  friend std::optional<KvPooledConnection> kv_pool_try_acquire(const KvPool&);
  friend KvPoolStats kv_pool_stats(const KvPool&);
  friend struct Reservation;

  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<KvConnection> conn;
    Clock::time_point since;
  };
  struct Waiter;

  void give_back(std::unique_ptr<KvConnection> c) noexcept;
  // The most recently used idle connection, counted active, after dropping (into `expired`)
  // those idle past idle_timeout and those the server closed meanwhile; null when none is left.
  std::unique_ptr<KvConnection> take_idle_locked(Clock::time_point now,
                                                 std::vector<std::unique_ptr<KvConnection>>& expired);
  // Nothing here allocates: a waiter's wake-up goes into memory it took with its place (it is
  // woken once), and a connection with nowhere to go is closed: they run in destructors.
  void wake_first_locked() noexcept;
  bool wake_locked(const std::shared_ptr<Waiter>& w) noexcept;  // false: not reached (no room to post)

  const KvPoolSettings settings_;
  std::mutex m_;
  std::deque<Idle> idle_;
  std::uint64_t active_ = 0;
  std::uint64_t opening_ = 0;  // slots reserved by acquires that are connecting
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vorka::kv
