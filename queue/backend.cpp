// queue/backend.cpp: the result backend's reads, writes and wait loop.
#include "queue/backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "core/awaitable.hpp"

#include "core/redact.hpp"
#include "queue/errors.hpp"

namespace vorka::queue {

namespace asio = boost::asio;

namespace {

// The text of a GET reply, none for nil; anything else is the caller's failure.
std::optional<std::string> get_text(RedisReply&& r) {
  // An error reply is thrown as RedisFailure, so it reaches the same catch in get_result and
  // get_state as a failure of the command itself and leaves them as a QueueError. Nil is no error:
  // the key is simply absent.
  switch (r.type) {
    case RedisReply::nil: return std::nullopt;
    case RedisReply::string: return std::move(r.text);
    case RedisReply::error: throw RedisFailure(r.text);
    default: throw RedisFailure("Response type not string compatible.");
  }
}

}  // namespace

RedisBackend::RedisBackend(RedisAddress address, std::string key_prefix, std::uint64_t expiry_secs, RedisPoolOptions pool)
    : pool_(std::move(address), pool), key_prefix_(std::move(key_prefix)), expiry_secs_(expiry_secs) {}

// Both keys of a task differ only in the middle word: with prefix "q" they are "q:result:<id>" and
// "q:state:<id>". Whatever writes results must build the same text, or the reads here find nil.
std::string RedisBackend::result_key(const Uuid& id) const { return key_prefix_ + ":result:" + id.to_string(); }
std::string RedisBackend::state_key(const Uuid& id) const { return key_prefix_ + ":state:" + id.to_string(); }

// Turns a pool failure into a QueueError, the type the other failures here are reported as. It
// sits outside the callers' try blocks, so its message is not wrapped a second time.
asio::awaitable<PooledConnection> RedisBackend::get_connection() {
  try {
    co_return co_await pool_.acquire();
  } catch (const PoolError& e) {
    throw QueueError(QueueErrc::backend, "Failed to get connection: " + e.message());
  }
}

asio::awaitable<std::optional<TaskResult>> RedisBackend::get_result(const Uuid& id) {
  const std::vector<std::string> get{"GET", result_key(id)};
  auto conn = co_await get_connection();
  std::optional<std::string> text;
  try {
    text = get_text(co_await conn->command(get));
  } catch (const RedisFailure& e) {
    throw QueueError(QueueErrc::backend, "Failed to get result: " + redact_error_message(e.message()));
  }
  // No record is an ordinary answer here; wait_for_result turns it into an error once the state is
  // terminal.
  if (!text) co_return std::nullopt;
  try {
    co_return task_result_from_json(*text);
  } catch (const RecordError& e) {
    throw QueueError(QueueErrc::deserialization, "Failed to deserialize result: " + e.message());
  }
}

asio::awaitable<std::optional<TaskState>> RedisBackend::get_state(const Uuid& id) {
  const std::vector<std::string> get{"GET", state_key(id)};
  auto conn = co_await get_connection();
  std::optional<std::string> text;
  try {
    text = get_text(co_await conn->command(get));
  } catch (const RedisFailure& e) {
    throw QueueError(QueueErrc::backend, "Failed to get state: " + redact_error_message(e.message()));
  }
  if (!text) co_return std::nullopt;
  try {
    co_return task_state_from_json(*text);
  } catch (const RecordError& e) {
    throw QueueError(QueueErrc::deserialization, "Failed to deserialize state: " + e.message());
  }
}

// Each write replaces the old state and its remaining lifetime: SETEX starts the expiry afresh,
// and a plain SET leaves the key without one.
asio::awaitable<void> RedisBackend::set_state(const Uuid& id, TaskState state) {
  // SETEX with the expiry's digits, or SET when states never expire.
  const std::vector<std::string> set = expiry_secs_ != 0
                                           ? std::vector<std::string>{"SETEX", state_key(id), std::to_string(expiry_secs_),
                                                                      task_state_to_json(state)}
                                           : std::vector<std::string>{"SET", state_key(id), task_state_to_json(state)};
  auto conn = co_await get_connection();
  try {
    RedisReply r = co_await conn->command(set);
    // Thrown inside the try so that a refusal by the server gets the same redacted text as a
    // failed command. A reply of another type counts as success.
    if (r.type == RedisReply::error) throw RedisFailure(r.text);
  } catch (const RedisFailure& e) {
    throw QueueError(QueueErrc::backend, "Failed to set state: " + redact_error_message(e.message()));
  }
}

// Polls the state and fetches the result once the state is terminal. Each read takes its own
// connection, so none is held during the pause.
asio::awaitable<TaskResult> RedisBackend::wait_for_result(const Uuid& id, std::optional<Span> timeout,
                                                         std::chrono::nanoseconds poll_interval) {
  using clock = std::chrono::steady_clock;
  const Span effective = timeout ? *timeout : Span{static_cast<std::uint64_t>(default_wait.count()), 0};
  // A limit beyond the clock's range is never reached; saturating keeps the comparison exact below it.
  const std::chrono::nanoseconds limit = effective.saturated();
  const auto start = clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto elapsed = clock::now() - start;
    if (elapsed < clock::duration::zero()) elapsed = clock::duration::zero();
    // Tested only before a read, so the wait can overrun: with a limit of 1 s, a poll of 400 ms
    // and instant reads, the tests fall at 0, 400, 800 and 1200 ms, and the last one throws. A
    // zero limit throws before any read.
    if (elapsed >= limit)
      throw QueueError(QueueErrc::timeout,
                       fill("Task {} did not complete within {}", id.to_string(), duration_text(effective)));
    std::optional<TaskState> state = co_await get_state(id);
    if (state && is_terminal(*state)) {
      std::optional<TaskResult> record = co_await get_result(id);
      // Not retried, so a writer must store the result before the terminal state; a result that
      // expires first also ends here.
      if (!record) throw QueueError(QueueErrc::backend, fill("Task {} in terminal state but no result found", id.to_string()));
      co_return std::move(*record);
    }
    timer.expires_after(poll_interval);
    // Cancelling the wait throws from here and ends the loop.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vorka::queue
