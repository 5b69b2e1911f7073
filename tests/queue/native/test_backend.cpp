// tests/queue/native/test_backend.cpp: the Redis result backend and its pool against the test Redis.
#include <csignal>
#include <thread>

#include <unistd.h>

#include "queue/errors.hpp"
#include "core/awaitable.hpp"
#include "redis_fixture.hpp"
#include "tests/native_child.hpp"

namespace vorka::queue {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class Backend : public ::testing::Test {
 protected:
  std::shared_ptr<RedisBackend> make(std::uint64_t expiry, RedisPoolOptions pool = {}) {
    return std::make_shared<RedisBackend>(parse_redis_url(redis_url()), prefix, expiry, pool);
  }
  std::string key(const char* kind, const Uuid& id) { return prefix + ":" + kind + ":" + id.to_string(); }
  void TearDown() override {
    for (const auto& k : written) worker.cmd({"DEL", k});
  }
  void put(const std::string& k, const std::string& v) {
    worker.cmd({"SET", k, v});
    written.push_back(k);
  }

  std::string prefix = random_prefix();
  Uuid id = new_uuid_v7();
  SyncRedis worker;
  std::vector<std::string> written;
};

std::string record_for(const Uuid& id, const char* state, const std::string& extra = "") {
  return R"({"task_id":")" + id.to_string() + R"(","state":")" + state + "\"" + extra + R"(,"retries":0})";
}

TEST_F(Backend, SetStateWritesSetexWithTheDigitsOrSet) {
  for (std::uint64_t expiry : {86400ull, 0ull}) {
    auto b = make(expiry);
    Monitor monitor;
    run(b->set_state(id, TaskState::pending));
    written.push_back(key("state", id));
    auto cmds = commands_of_clients_using(monitor.lines_until_marker(prefix + "-done"), prefix);
    ASSERT_EQ(cmds.size(), 1u);
    if (expiry)
      EXPECT_EQ(cmds[0], "\"SETEX\" \"" + key("state", id) + "\" \"86400\" \"\\\"PENDING\\\"\"");
    else
      EXPECT_EQ(cmds[0], "\"SET\" \"" + key("state", id) + "\" \"\\\"PENDING\\\"\"");
    EXPECT_EQ(worker.cmd({"GET", key("state", id)}), "\"PENDING\"");
    EXPECT_EQ(worker.cmd({"TTL", key("state", id)}), expiry ? "86400" : "-1");
    EXPECT_EQ(run(b->get_state(id)), TaskState::pending);
  }
}

TEST_F(Backend, ReadsStatesAndRecords) {
  auto b = make(0);
  EXPECT_EQ(run(b->get_state(id)), std::nullopt);
  EXPECT_EQ(run(b->get_result(id)), std::nullopt);
  put(key("state", id), "{\"REVOKED\":null}");
  put(key("result", id), record_for(id, "SUCCESS", R"(,"result":[1,"x"])"));
  EXPECT_EQ(run(b->get_state(id)), TaskState::revoked);
  auto r = run(b->get_result(id));
  ASSERT_TRUE(r && r->result);
  EXPECT_EQ(r->result->as_array().size(), 2u);
}

TEST_F(Backend, EmptyPrefixKeysStartWithAColon) {
  RedisBackend b(parse_redis_url(redis_url()), "", 0);
  EXPECT_EQ(b.state_key(id), ":state:" + id.to_string());
  EXPECT_EQ(b.result_key(id), ":result:" + id.to_string());
}

TEST_F(Backend, FailuresAndTheirKinds) {
  auto b = make(0);
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<void()> op;
    std::string error;
    ErrorKind kind;
  };
  const std::string variants =
      "one of `PENDING`, `RECEIVED`, `STARTED`, `OFFLOADED`, `SUCCESS`, `FAILURE`, `RETRY`, `REVOKED`, `REJECTED`";
  const Case cases[] = {
      {"lower-case state", [&] { put(key("state", id), "\"success\""); }, [&] { run(b->get_state(id)); },
       "Deserialization error: Failed to deserialize state: unknown variant `success`, expected " + variants +
           " at line 1 column 1",
       ErrorKind::value},
      {"empty record", [&] { put(key("result", id), "{}"); }, [&] { run(b->get_result(id)); },
       "Deserialization error: Failed to deserialize result: missing field `task_id` at line 1 column 2",
       ErrorKind::value},
      {"result key of another type",
       [&] {
         worker.cmd({"DEL", key("result", id)});
         worker.cmd({"RPUSH", key("result", id), "x"});
       },
       [&] { run(b->get_result(id)); },
       "Backend error: Failed to get result: WRONGTYPE Operation against a key holding the wrong kind of value",
       ErrorKind::connection},
      {"terminal state without record",
       [&] {
         worker.cmd({"DEL", key("result", id)});
         put(key("state", id), "\"SUCCESS\"");
       },
       [&] { run(b->wait_for_result(id, Span{5, 0}, 100ms)); },
       "Backend error: Task " + id.to_string() + " in terminal state but no result found", ErrorKind::connection},
  };
  for (const auto& c : cases) {
    c.setup();
    ErrorKind kind{};
    EXPECT_EQ(error_of(c.op, &kind), c.error) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
  }
}

TEST_F(Backend, ZeroTimeoutFailsWithoutACommand) {
  auto b = make(0);
  Monitor monitor;
  ErrorKind kind{};
  EXPECT_EQ(error_of([&] { run(b->wait_for_result(id, Span{}, 100ms)); }, &kind),
            "Timeout: Task " + id.to_string() + " did not complete within 0ns");
  EXPECT_EQ(kind, ErrorKind::timeout);
  for (const auto& line : monitor.lines_until_marker(prefix + "-done"))
    EXPECT_EQ(line.find(id.to_string()), std::string::npos) << line;
  EXPECT_EQ(duration_text(Span{static_cast<std::uint64_t>(default_wait.count()), 0}), "3600s");
}

TEST_F(Backend, WaitPollsUntilATerminalStateThenReadsTheRecord) {
  auto b = make(0);
  put(key("state", id), "\"RETRY\"");
  EXPECT_EQ(error_of([&] { run(b->wait_for_result(id, Span{0, 300'000'000}, 20ms)); }),
            "Timeout: Task " + id.to_string() + " did not complete within 300ms");
  // A record alone never ends the wait; the terminal state does, and the record is returned as read.
  std::thread writer([&] {
    std::this_thread::sleep_for(150ms);
    SyncRedis w;
    w.cmd({"SET", key("result", id), record_for(id, "FAILURE", R"(,"error":"boom")")});
    std::this_thread::sleep_for(150ms);
    w.cmd({"SET", key("state", id), "\"SUCCESS\""});
  });
  written.push_back(key("result", id));
  TaskResult r = run(b->wait_for_result(id, Span{30, 0}, 20ms));
  writer.join();
  EXPECT_EQ(r.state, TaskState::failure);
  EXPECT_EQ(*r.error, "boom");
}

TEST_F(Backend, ReusedConnectionIsCheckedWithUnwatchAndACountedPing) {
  auto b = make(0);
  run(b->get_state(id));  // opens the connection
  Monitor monitor;
  run(b->get_state(id));
  run(b->get_state(id));
  auto cmds = commands_of_clients_using(monitor.lines_until_marker(prefix + "-done"), prefix);
  ASSERT_EQ(cmds.size(), 6u);
  const std::string get = "\"GET\" \"" + key("state", id) + "\"";
  EXPECT_EQ(cmds[0], "\"UNWATCH\"");
  EXPECT_EQ(cmds[2], get);
  EXPECT_EQ(cmds[3], "\"UNWATCH\"");
  EXPECT_EQ(cmds[5], get);
  // PING carries the pool's counter: one more for each check.
  ASSERT_EQ(cmds[1].substr(0, 8), "\"PING\" \"");
  auto n1 = std::stoull(cmds[1].substr(8)), n2 = std::stoull(cmds[4].substr(8));
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_EQ(b->pool().open_count(), 1u);
}

TEST_F(Backend, KilledConnectionIsReplaced) {
  auto b = make(0);
  put(key("state", id), "\"STARTED\"");
  auto client_used = [&] {
    Monitor monitor;
    EXPECT_EQ(run(b->get_state(id)), TaskState::started);
    for (const auto& line : monitor.lines_until_marker(prefix + "-done"))
      if (line.find(prefix) != std::string::npos) return client_of(line);
    return std::string();
  };
  std::string first = client_used();
  ASSERT_NE(first, "");
  EXPECT_EQ(worker.cmd({"CLIENT", "KILL", first.substr(first.find(' ') + 1)}), "OK");
  std::string second = client_used();
  EXPECT_NE(second, first);
  EXPECT_EQ(b->pool().open_count(), 1u);
}

TEST_F(Backend, ConnectionLeftWithAnUnreadReplyIsDropped) {
  auto b = make(0);
  const std::string list = prefix + ":list";
  written.push_back(list);
  // A blocking pop whose wait is cancelled leaves its reply to come on the pooled connection.
  boost::asio::cancellation_signal cancel;
  const std::vector<std::string> blpop{"BLPOP", list, "0"};
  auto pending = boost::asio::co_spawn(
      io_threads().next(),
      // Parameters, not captures: the coroutine outlives this statement and the lambda with it.
      [](std::shared_ptr<RedisBackend> backend, std::vector<std::string> cmd) -> boost::asio::awaitable<void> {
        auto conn = co_await backend->get_connection();
        co_await conn->command(cmd);
      }(b, blpop),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  std::this_thread::sleep_for(200ms);
  boost::asio::post(io_threads().next(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(pending.get(), std::exception);
  worker.cmd({"RPUSH", list, "late"});  // the reply nobody reads
  put(key("state", id), "\"STARTED\"");
  EXPECT_EQ(run(b->get_state(id)), TaskState::started);  // not the stray BLPOP reply
  EXPECT_EQ(b->pool().open_count(), 1u);
}

TEST_F(Backend, PoolErrorsHoldNoPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://user:s3cret-pw@127.0.0.1:1/0", "Backend error: Failed to get connection: Error occurred while creating a new object: "},
      {"redis://nobody:s3cret-pw@127.0.0.1:" + std::to_string(redis_port()),
       "Backend error: Failed to get connection: Error occurred while creating a new object: "},
  };
  for (const auto& [url, start] : cases) {
    RedisBackend b(parse_redis_url(url), prefix, 0);
    ErrorKind kind{};
    std::string err = error_of([&] { run(b.get_state(id)); }, &kind);
    EXPECT_EQ(err.substr(0, start.size()), start) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_EQ(kind, ErrorKind::connection);
  }
}

// Used before fork(): in the child the pool's connections are the parent's too, their sockets on
// the parent's io threads, and a call waited for ever; it fails at once (alarm: a hang is 100).
TEST_F(Backend, AForkedChildsCallFailsAtOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child of a threaded process";
#endif
  auto b = make(0);
  put(key("state", id), "\"STARTED\"");
  ASSERT_EQ(run(b->get_state(id)), TaskState::started);
  int failed = vorka::testing::in_child([&] {
    alarm(10);
    std::string err = error_of([&] { run(b->get_state(id)); });
    return err.find("was made before os.fork()") == std::string::npos ? 1 : 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(run(b->get_state(id)), TaskState::started);  // the parent's goes on
}

TEST_F(Backend, WaitingForASlotTimesOut) {
  auto b = make(0, {.max_size = 1, .wait_timeout = 100ms});
  auto held = run([&]() -> boost::asio::awaitable<std::string> {
    auto conn = co_await b->get_connection();
    co_return error_of([&] { run(b->get_state(id)); });
  }());
  EXPECT_EQ(held, "Backend error: Failed to get connection: Timeout occurred while waiting for a slot to become available");
}

TEST(RedisUrl, Forms) {
  auto a = parse_redis_url("redis://u:p%40ss@example.com:6380/3");
  EXPECT_EQ(a.host, "example.com");
  EXPECT_EQ(a.port, 6380);
  EXPECT_EQ(a.user, "u");
  EXPECT_EQ(a.password, "p@ss");
  EXPECT_EQ(a.db, 3);
  a = parse_redis_url("redis://localhost");
  EXPECT_EQ(a.port, 6379);
  EXPECT_EQ(a.db, 0);
  for (const char* bad : {"rediss://u:pw@h:1", "http://h", "redis://h/x", "redis://:pw@/0", "no url"}) {
    std::string err = error_of([&] { parse_redis_url(bad); });
    EXPECT_NE(err, "(no error)") << bad;
    EXPECT_EQ(err.find("pw"), std::string::npos) << err;
  }
}

TEST_F(Backend, SelectsTheDatabaseOfTheUrl) {
  RedisBackend b(parse_redis_url(redis_url(5)), prefix, 0);
  run(b.set_state(id, TaskState::received));
  worker.cmd({"SELECT", "5"});
  EXPECT_EQ(worker.cmd({"GET", key("state", id)}), "\"RECEIVED\"");
  worker.cmd({"DEL", key("state", id)});
  worker.cmd({"SELECT", "0"});
}

}  // namespace
}  // namespace vorka::queue
