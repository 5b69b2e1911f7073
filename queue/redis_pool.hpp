// queue/redis_pool.hpp: Redis connections on the io threads and the result backend's pool of them.
//
//   RedisPool pool(address, {.max_size = 16});
//   auto conn = co_await pool.acquire();              // PooledConnection: back to the pool on scope exit
//   RedisReply r = co_await conn->command({"GET", key});
//
// Commands are formatted by hiredis (redisFormatCommandArgv) and replies read by its redisReader
// over an Asio socket: no blocking call, no hiredis event adapter. A connection handed back is
// kept idle; the next acquire checks it first with UNWATCH and PING <n> pipelined (n counts the
// checks) and drops it with "Invalid PING response" unless PING echoes n. That check is what
// drops a connection whose reply was left unread by a cancelled operation.
// Errors: acquire throws PoolError with one of the pool's texts; command throws RedisFailure
// with the client's description. No text holds the URL's password (core/redact on the way out).
// Threads: any io thread; a connection is used by one operation at a time.
#pragma once

#include "core/awaitable.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/process_local.hpp"
#include "queue/redis_url.hpp"

namespace vorka::queue {

struct RedisReply {
  enum Type { string, array, integer, nil, status, error } type = nil;
  std::string text;  // string, status and error replies
  long long number = 0;
};

// A command that failed: its own text (connection lost, error reply, unexpected reply ...).
class RedisFailure : public Error {
 public:
  explicit RedisFailure(std::string text) : Error(ErrorKind::connection, std::move(text)) {}
};
// The pool could not hand out a connection; the text is one of the pool's.
class PoolError : public Error {
 public:
  explicit PoolError(std::string text) : Error(ErrorKind::connection, std::move(text)) {}
};

class RedisConnection;

struct RedisPoolOptions {
  std::size_t max_size = 16;
  std::optional<std::chrono::milliseconds> wait_timeout;  // none: wait for a slot as long as it takes
  std::chrono::milliseconds create_timeout{5000};
  std::chrono::milliseconds recycle_timeout{5000};
};

class RedisPool;

class PooledConnection {
 public:
  PooledConnection(RedisPool* pool, std::unique_ptr<RedisConnection> c);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();  // back to the idle list (the next acquire checks it)
  RedisConnection* operator->() const noexcept { return conn_.get(); }

 private:
  RedisPool* pool_;
  std::unique_ptr<RedisConnection> conn_;
};

class RedisConnection {
 public:
  ~RedisConnection();
  // One command and its reply; an error reply comes back as a reply, not thrown.
  boost::asio::awaitable<RedisReply> command(const std::vector<std::string>& argv);
  // Several commands written at once, then their replies in order.
  boost::asio::awaitable<std::vector<RedisReply>> pipeline(const std::vector<std::vector<std::string>>& commands);

  struct Impl;

 private:
  friend class RedisPool;
  explicit RedisConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class RedisPool {
 public:
  RedisPool(RedisAddress address, RedisPoolOptions options);
  ~RedisPool();
  boost::asio::awaitable<PooledConnection> acquire();  // throws PoolError

  std::size_t idle_count() const;
  std::size_t open_count() const;

  struct Waiter;

 private:
  friend class PooledConnection;
  // Both run in destructors, so allocate nothing but a wake-up's post; where even that fails the
  // waiter stays first in line, unwoken, for the next hand-back or its deadline, the connection
  // stays idle and a slot is given up. A connection with no room in the idle list is closed.
  void give_back(std::unique_ptr<RedisConnection> c) noexcept;
  void release_slot() noexcept;  // one open connection fewer
  bool wake_first_locked(bool grant) noexcept;  // false: no waiter, or no memory to wake it
  boost::asio::awaitable<bool> take_slot();  // false: an idle connection is back, look again
  boost::asio::awaitable<std::unique_ptr<RedisConnection>> open();
  boost::asio::awaitable<bool> recycle(RedisConnection& c);

  RedisAddress address_;
  RedisPoolOptions options_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<RedisConnection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t open_ = 0;  // connections that exist: idle, in use or being opened
  std::atomic<std::uint64_t> ping_counter_{0};
  const ForkStamp made_in_;  // in a forked child acquire fails at once
};

}  // namespace vorka::queue
