// tests/a2a/native/test_records.cpp: timestamps, ids and the store's send steps, which Python
// reaches only through the clock and concurrent sends.
#include <gtest/gtest.h>

#include <set>

#include "api/a2a/tasks.hpp"

namespace a2a = vorka::api::a2a;
using namespace std::chrono;

namespace {

// Adds a sub-second offset to one fixed UTC instant, 2026-03-04 05:06:07, so the cases below
// differ only in their fraction.
a2a::Timestamp at(nanoseconds since_second) {
  return sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + since_second;
}

}  // namespace

TEST(Rfc3339, FractionOnlyAsFarAsNeeded) {
  // The fraction grows in groups of three digits: none for 0, three for 250 ms, six for 1 µs, nine
  // for 7 ns, with leading zeros kept.
  EXPECT_EQ(a2a::rfc3339_text(at(nanoseconds{0})), "2026-03-04T05:06:07Z");
  EXPECT_EQ(a2a::rfc3339_text(at(milliseconds{250})), "2026-03-04T05:06:07.250Z");
  EXPECT_EQ(a2a::rfc3339_text(at(microseconds{1})), "2026-03-04T05:06:07.000001Z");
  EXPECT_EQ(a2a::rfc3339_text(at(nanoseconds{7})), "2026-03-04T05:06:07.000000007Z");
  EXPECT_EQ(a2a::rfc3339_text(at(nanoseconds{999'999'999})), "2026-03-04T05:06:07.999999999Z");
  // One second before the epoch the count is negative, and the fields must still fall on the
  // previous day.
  EXPECT_EQ(a2a::rfc3339_text(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59}),
            "1969-12-31T23:59:59Z");
}

TEST(Uuid, Version4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = a2a::new_uuid_v4_string();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // The character after the third dash carries the variant: its top two bits are 10, which
    // leaves only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TaskStore, SendStepsAndCancel) {
  a2a::TaskStore store;
  auto user = a2a::text_message(a2a::MessageRole::user, "q");
  EXPECT_EQ(store.begin_send("t", std::string("s"), user).state, a2a::TaskState::working);
  store.begin_send("t", std::string("other"), user);
  // The second begin_send named another session, but the task keeps the one it was created with.
  EXPECT_EQ(store.get("t")->session_id, std::optional<std::string>("s"));

  auto cancelled = store.cancel("t");
  ASSERT_TRUE(std::holds_alternative<a2a::TaskRecord>(cancelled));
  a2a::TaskStatus done{a2a::TaskState::completed, a2a::text_message(a2a::MessageRole::agent, "a"), a2a::now_utc()};
  auto finished = store.finish_send("t", {*done.message}, {}, done);
  EXPECT_EQ(finished.status.state, a2a::TaskState::canceled);  // a cancel made meanwhile holds
  // Two user messages, one from each begin_send, plus the agent's reply: the reply is still
  // recorded after the cancel.
  EXPECT_EQ(finished.history.size(), 3u);
  EXPECT_EQ(std::get<std::string>(store.cancel("t")), "Cannot cancel task in Canceled state");
  // Ids are case-sensitive, and the failed cancel leaves no record behind.
  EXPECT_EQ(std::get<std::string>(store.cancel("T")), "Task not found: T");
  EXPECT_FALSE(store.get("T").has_value());
}
