// tests/queue/native/test_steps.cpp: submissions, workflows and the result handles' bodies behind
// filled slots (the package never fills them; these tests do, through the tests-only writer).
#include <cmath>
#include <thread>

#include "queue/slots.hpp"
#include "queue/steps.hpp"
#include "redis_fixture.hpp"

namespace vorka::queue {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::string record_for(const Uuid& id, const std::string& body) {
  return R"({"task_id":")" + id.to_string() + R"(",)" + body + R"(,"retries":0})";
}

class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<RedisBackend>(parse_redis_url(redis_url()), prefix, 0);
    slots_detail::fill_slots(std::make_shared<Broker>(), backend);
  }
  void TearDown() override {
    slots_detail::fill_slots(nullptr, nullptr);
    for (const auto& k : written) worker.cmd({"DEL", k});
  }
  // A finished task: its record and its state, as a worker writes them.
  Uuid finished(const char* state, const std::string& body) {
    Uuid id = new_uuid_v7();
    put(prefix + ":result:" + id.to_string(), record_for(id, body));
    put(prefix + ":state:" + id.to_string(), std::string("\"") + state + "\"");
    return id;
  }
  void put(const std::string& k, const std::string& v) {
    worker.cmd({"SET", k, v});
    written.push_back(k);
  }

  std::string prefix = random_prefix();
  std::shared_ptr<RedisBackend> backend;
  SyncRedis worker;
  std::vector<std::string> written;
};

TEST_F(Steps, EmptySlotsRefuseEveryOperation) {
  slots_detail::fill_slots(nullptr, nullptr);
  const std::function<void()> ops[] = {
      [] { run(submit_task({"t", json::JsonArray{}, {}, std::nullopt, std::nullopt})); },
      [] { run(publish_chain({})); },
      [] { run(publish_group({})); },
      [] { run(publish_chord({}, {})); },
      [] { run(result_ready(new_uuid_v7())); },
      [] { run(result_state(new_uuid_v7())); },
      [] { run(result_info(new_uuid_v7())); },
      [] { run(result_get(new_uuid_v7(), std::nullopt)); },
      [] { run(group_get({}, std::nullopt)); },
  };
  for (const auto& op : ops) {
    ErrorKind kind{};
    EXPECT_EQ(error_of(op, &kind), "Task system not initialized. Call init() first.");
    EXPECT_EQ(kind, ErrorKind::runtime);
  }
  // A chord reads the backend slot too.
  slots_detail::fill_slots(std::make_shared<Broker>(), nullptr);
  EXPECT_EQ(error_of([] { run(publish_chord({}, {})); }), "Task system not initialized. Call init() first.");
  EXPECT_EQ(error_of([] { run(publish_chain({})); }), "Broker type not supported in this build");
}

TEST_F(Steps, SubmissionRecordsPendingThenFailsAtTheBroker) {
  Monitor monitor;
  ErrorKind kind{};
  EXPECT_EQ(error_of([] { run(submit_task({"t", json::JsonArray{1}, {}, 5.0, std::nullopt})); }, &kind),
            "Broker type not supported in this build");
  EXPECT_EQ(kind, ErrorKind::runtime);
  auto cmds = commands_of_clients_using(monitor.lines_until_marker(prefix + "-done"), prefix);
  ASSERT_EQ(cmds.size(), 1u);
  const std::string start = "\"SET\" \"" + prefix + ":state:";
  ASSERT_EQ(cmds[0].substr(0, start.size()), start);
  EXPECT_EQ(parse_uuid(cmds[0].substr(start.size(), 36)).value.version(), 7u) << "the task id is a version-7 UUID";
  EXPECT_NE(cmds[0].find("\"\\\"PENDING\\\"\""), std::string::npos) << cmds[0];
  written.push_back(cmds[0].substr(7, cmds[0].find('"', 7) - 7));
  // An eta that is no date is ignored; a countdown beyond the calendar is refused.
  EXPECT_EQ(error_of([] { run(submit_task({"t", json::JsonArray{}, {}, std::nullopt, "not a date"})); }),
            "Broker type not supported in this build");
  EXPECT_EQ(error_of([] { run(submit_task({"t", json::JsonArray{}, {}, 1e300, std::nullopt})); }, &kind),
            "countdown gives an ETA outside the supported date range");
  EXPECT_EQ(kind, ErrorKind::value);
}

TEST_F(Steps, WorkflowsFailAtTheBrokerWithoutTouchingRedis) {
  SignatureRecord s{{"t"}, json::JsonArray{1}, {}};
  Monitor monitor;
  for (auto op : {+[](SignatureRecord s) { run(publish_chain({s, s})); }, +[](SignatureRecord s) { run(publish_group({s})); },
                  +[](SignatureRecord s) { run(publish_chord({s}, s)); }})
    EXPECT_EQ(error_of([&] { op(s); }), "Broker type not supported in this build");
  EXPECT_TRUE(commands_of_clients_using(monitor.lines_until_marker(prefix + "-done"), prefix).empty());
  WorkflowTask w = workflow_task_from_signature({{"name", "q", 9, 2.0}, json::JsonArray{}, json::JsonObject{}});
  EXPECT_EQ(w.task_name, "name");
  EXPECT_EQ(*w.options.queue, "q");
  EXPECT_EQ(w.flags, 0);
}

TEST_F(Steps, EtaFromCountdown) {
  using namespace std::chrono;
  sys_time<milliseconds> now{milliseconds{1'700'000'000'000}};
  EXPECT_EQ(eta_from_countdown(now, 1.5), now + 1500ms);
  EXPECT_EQ(eta_from_countdown(now, -0.0009), now);  // truncated toward zero
  EXPECT_EQ(eta_from_countdown(now, NAN), now);
  for (double bad : {1e300, -1e300, double(INFINITY), -double(INFINITY), 9.3e15})
    EXPECT_EQ(error_of([&] { eta_from_countdown(now, bad); }), "countdown gives an ETA outside the supported date range")
        << bad;
}

TEST_F(Steps, ReadyAndStateFollowTheStateKey) {
  Uuid none = new_uuid_v7();
  EXPECT_FALSE(run(result_ready(none)));
  EXPECT_EQ(run(result_state(none)), "UNKNOWN");
  const std::pair<const char*, bool> cases[] = {{"RETRY", false}, {"REVOKED", true}, {"REJECTED", true},
                                                {"PENDING", false}, {"SUCCESS", true}};
  for (const auto& [state, ready] : cases) {
    Uuid id = new_uuid_v7();
    put(prefix + ":state:" + id.to_string(), std::string("\"") + state + "\"");
    EXPECT_EQ(run(result_ready(id)), ready) << state;
    EXPECT_EQ(run(result_state(id)), state);
  }
}

TEST_F(Steps, InfoReadsTheRecordOnly) {
  Uuid id = new_uuid_v7();
  put(prefix + ":state:" + id.to_string(), "\"SUCCESS\"");
  EXPECT_EQ(error_of([&] { run(result_info(id)); }), "Task result not found");
  Uuid done = finished("SUCCESS", R"("state":"SUCCESS","worker_id":"w")");
  EXPECT_EQ(*run(result_info(done)).worker_id, "w");
}

TEST_F(Steps, GetInterpretsTheRecordsState) {
  struct Case {
    const char* key_state;
    std::string body;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"SUCCESS", R"("state":"SUCCESS","result":[1,2])", ""},
      {"SUCCESS", R"("state":"SUCCESS")", ""},
      {"SUCCESS", R"("state":"FAILURE","error":"boom")", "boom"},
      {"FAILURE", R"("state":"FAILURE","error":"")", ""},
      {"FAILURE", R"("state":"FAILURE")", "Unknown error"},
      {"REVOKED", R"("state":"REVOKED")", "Unexpected state: Revoked"},
      {"REJECTED", R"("state":"RETRY")", "Unexpected state: Retry"},
  };
  for (const auto& c : cases) {
    Uuid id = finished(c.key_state, c.body);
    if (c.body.find("\"SUCCESS\"") != std::string::npos && c.error.empty()) {
      json::JsonValue v = run(result_get(id, Span{5, 0}));
      EXPECT_EQ(v.is_null(), c.body.find("result") == std::string::npos) << c.body;
      continue;
    }
    ErrorKind kind{};
    EXPECT_EQ(error_of([&] { run(result_get(id, Span{5, 0})); }, &kind), c.error.empty() ? "" : c.error) << c.body;
    EXPECT_EQ(kind, ErrorKind::runtime);
  }
  Uuid never = new_uuid_v7();
  ErrorKind kind{};
  EXPECT_EQ(error_of([&] { run(result_get(never, Span{0, 100'000'000})); }, &kind),
            "Timeout: Task " + never.to_string() + " did not complete within 100ms");
  EXPECT_EQ(kind, ErrorKind::timeout);
}

TEST_F(Steps, GroupGetWaitsInOrderAndStopsAtTheFirstFailure) {
  Uuid a = finished("SUCCESS", R"("state":"SUCCESS","result":"a")");
  Uuid b = finished("SUCCESS", R"("state":"SUCCESS")");
  auto values = run(group_get({b, a, a}, Span{5, 0}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(values[0].is_null());
  EXPECT_EQ(values[1].as_string(), "a");
  EXPECT_EQ(values[2].as_string(), "a");
  EXPECT_TRUE(run(group_get({}, std::nullopt)).empty());

  Uuid failed = finished("FAILURE", R"("state":"FAILURE","error":"second")");
  Uuid never = new_uuid_v7();
  Monitor monitor;
  EXPECT_EQ(error_of([&] { run(group_get({a, failed, never}, Span{5, 0})); }), "second");
  for (const auto& line : monitor.lines_until_marker(prefix + "-done"))
    EXPECT_EQ(line.find(never.to_string()), std::string::npos) << "the third task is never read";
  EXPECT_EQ(error_of([&] { run(group_get({never, a}, Span{0, 50'000'000})); }),
            "Timeout: Task " + never.to_string() + " did not complete within 50ms");
}

TEST_F(Steps, EachGroupTaskGetsTheWholeTimeout) {
  Uuid ids[3] = {new_uuid_v7(), new_uuid_v7(), new_uuid_v7()};
  std::thread writer([&] {
    SyncRedis w;
    for (const auto& id : ids) {
      std::this_thread::sleep_for(600ms);
      w.cmd({"SET", prefix + ":result:" + id.to_string(), record_for(id, R"("state":"SUCCESS","result":1)")});
      w.cmd({"SET", prefix + ":state:" + id.to_string(), "\"SUCCESS\""});
    }
  });
  for (const auto& id : ids) {
    written.push_back(prefix + ":result:" + id.to_string());
    written.push_back(prefix + ":state:" + id.to_string());
  }
  auto values = run(group_get({ids[0], ids[1], ids[2]}, Span{1, 0}));
  writer.join();
  EXPECT_EQ(values.size(), 3u);
}

}  // namespace
}  // namespace vorka::queue
