// queue/backend.hpp: RedisBackend, where task states are written and result records read.
//
//   auto backend = std::make_shared<RedisBackend>(parse_redis_url(url), "tasks", 86400);
//   co_await backend->set_state(id, TaskState::pending);          // SETEX tasks:state:<id> 86400 "PENDING"
//   TaskResult r = co_await backend->wait_for_result(id, std::nullopt, 100ms);
//
// Keys: "<prefix>:state:<id>" holds the state's JSON string, "<prefix>:result:<id>" the record
// a worker wrote. One pooled connection per GET, SET or SETEX, none held while a wait sleeps.
// Errors: QueueError (Backend for Redis and pool failures, Deserialization for unreadable
// texts, Timeout for a wait that ran out).
// Threads: operations run as coroutines on the io threads; the backend is shared and immutable.
#pragma once

#include "core/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "queue/errors.hpp"
#include "queue/redis_pool.hpp"
#include "queue/task_result.hpp"

namespace vorka::queue {

// The wait used when the caller gives none, and the poll step of the Python handles.
inline constexpr std::chrono::seconds default_wait{3600};
inline constexpr std::chrono::milliseconds result_poll_interval{100};

class RedisBackend {
 public:
  RedisBackend(RedisAddress address, std::string key_prefix, std::uint64_t expiry_secs, RedisPoolOptions pool = {});

  boost::asio::awaitable<PooledConnection> get_connection();
  boost::asio::awaitable<std::optional<TaskResult>> get_result(const Uuid& id);
  boost::asio::awaitable<std::optional<TaskState>> get_state(const Uuid& id);
  boost::asio::awaitable<void> set_state(const Uuid& id, TaskState state);
  boost::asio::awaitable<TaskResult> wait_for_result(const Uuid& id, std::optional<Span> timeout,
                                                     std::chrono::nanoseconds poll_interval);

  std::string result_key(const Uuid& id) const;
  std::string state_key(const Uuid& id) const;
  RedisPool& pool() noexcept { return pool_; }

 private:
  RedisPool pool_;
  std::string key_prefix_;
  std::uint64_t expiry_secs_;
};

}  // namespace vorka::queue
