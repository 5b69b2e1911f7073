// tests/queue/native/test_record.cpp: reading task states and result records written by workers.
#include <gtest/gtest.h>

#include "queue/task_result.hpp"

namespace vorka::queue {
namespace {

constexpr const char* id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string record(const std::string& extra = "", const std::string& retries = "0") {
  return std::string(R"({"task_id":")") + id + R"(","state":"SUCCESS")" + extra + R"(,"retries":)" + retries + "}";
}

std::string state_error(std::string_view text) {
  try {
    task_state_from_json(text);
  } catch (const RecordError& e) {
    return e.message();
  }
  return "(read)";
}
std::string record_error(std::string_view text) {
  try {
    task_result_from_json(text);
  } catch (const RecordError& e) {
    return e.message();
  }
  return "(read)";
}

const std::string variants =
    "one of `PENDING`, `RECEIVED`, `STARTED`, `OFFLOADED`, `SUCCESS`, `FAILURE`, `RETRY`, `REVOKED`, `REJECTED`";

TEST(TaskState, StoredFormBothWays) {
  EXPECT_EQ(task_state_to_json(TaskState::success), "\"SUCCESS\"");
  for (unsigned k = 0; k < task_state_count; ++k) {
    auto s = static_cast<TaskState>(k);
    EXPECT_EQ(task_state_from_json(task_state_to_json(s)), s);
  }
  EXPECT_EQ(task_state_from_json(" {\"SUCCESS\" : null}\n"), TaskState::success);
  EXPECT_EQ(task_state_from_json("\"\\u0052ETRY\""), TaskState::retry);
}

TEST(TaskState, Terminal) {
  const TaskState terminal[] = {TaskState::success, TaskState::failure, TaskState::revoked, TaskState::rejected};
  for (unsigned k = 0; k < task_state_count; ++k) {
    auto s = static_cast<TaskState>(k);
    EXPECT_EQ(is_terminal(s), std::find(std::begin(terminal), std::end(terminal), s) != std::end(terminal));
  }
}

TEST(TaskState, Refusals) {
  const std::pair<const char*, std::string> cases[] = {
      {"\"success\"", "unknown variant `success`, expected " + variants + " at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\"SUCCESS\" x", "trailing characters at line 1 column 11"},
      {"{\"SUCCESS\":1}", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {"{\"NOPE\":null}", "unknown variant `NOPE`, expected " + variants + " at line 1 column 2"},
      {"\"SUCC", "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(state_error(text), error) << text;
}

TEST(TaskResult, MinimalRecordLeavesOptionalsEmpty) {
  TaskResult r = task_result_from_json(record());
  EXPECT_EQ(r.task_id.to_string(), id);
  EXPECT_EQ(r.state, TaskState::success);
  EXPECT_EQ(r.retries, 0u);
  EXPECT_FALSE(r.result || r.error || r.traceback || r.started_at || r.completed_at || r.runtime_ms || r.worker_id);
}

TEST(TaskResult, FullRecordInBothForms) {
  const char* object = R"( {"worker_id":"w1","retries":4294967295,"runtime_ms":18446744073709551615,
    "completed_at":"2024-05-01T08:00:01.5Z","started_at":"2024-05-01 10:00:00+02:00","traceback":"tb",
    "error":"e\n","result":{"b":1,"a":[true,null,2.5,-1,18446744073709551615]},"state":{"FAILURE":null},
    "task_id":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"} )";
  const char* array = R"([")" "67e5504410b1426f9247bb680e5fe0c8" R"(","FAILURE",{"b":1,"a":[true,null,2.5,-1,18446744073709551615]},
    "e\n","tb","2024-05-01T08:00:00Z","2024-05-01T08:00:01.500Z",18446744073709551615,4294967295,"w1"])";
  for (const char* text : {object, array}) {
    TaskResult r = task_result_from_json(text);
    EXPECT_EQ(r.task_id.to_string(), id);
    EXPECT_EQ(r.state, TaskState::failure);
    ASSERT_TRUE(r.result);
    const auto& members = r.result->as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second.kind(), json::JsonKind::integer);
    const auto& a = members[1].second.as_array();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_TRUE(a[0].as_bool());
    EXPECT_TRUE(a[1].is_null());
    EXPECT_EQ(a[2].as_float(), 2.5);
    EXPECT_EQ(a[3].as_int(), -1);
    EXPECT_EQ(a[4].as_unsigned(), UINT64_MAX);
    EXPECT_EQ(*r.error, "e\n");
    EXPECT_EQ(*r.traceback, "tb");
    EXPECT_EQ(format_rfc3339(*r.started_at), "2024-05-01T08:00:00+00:00");
    EXPECT_EQ(format_rfc3339(*r.completed_at), "2024-05-01T08:00:01.500+00:00");
    EXPECT_EQ(*r.runtime_ms, UINT64_MAX);
    EXPECT_EQ(r.retries, UINT32_MAX);
    EXPECT_EQ(*r.worker_id, "w1");
  }
}

TEST(TaskResult, TimesOfAnyFourDigitYear) {
  // Once found by the fuzzer: a year past 2262 overflowed a nanosecond count.
  TaskResult r = task_result_from_json(record(R"(,"started_at":"9477-05-01 10:00:00.5+02:00","completed_at":"0001-01-01T00:00:00Z")"));
  EXPECT_EQ(format_rfc3339(*r.started_at), "9477-05-01T08:00:00.500+00:00");
  EXPECT_EQ(format_rfc3339(*r.completed_at), "0001-01-01T00:00:00+00:00");
}

TEST(TaskResult, NullsAndScalarResults) {
  TaskResult r = task_result_from_json(record(R"(,"result":null,"error":null,"runtime_ms":null,"started_at":null)"));
  EXPECT_FALSE(r.result || r.error || r.runtime_ms || r.started_at);
  r = task_result_from_json(record(R"(,"result":false)"));
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(r.result->as_bool());
  r = task_result_from_json(record(R"(,"result":{})"));
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.result->as_object().empty());
}

TEST(TaskResult, UnknownKeysSkippedAtAnyDepth) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  TaskResult r = task_result_from_json(record(R"(,"extra":{"a":[1,{"b":"\u00e9"}],"c":{}},"more":)" + deep));
  EXPECT_EQ(r.state, TaskState::success);
  // An unknown member cut short deep inside: an error, not a stack overflow.
  const std::string cut = std::string(R"({"task_id":")") + id + R"(","x":)" + std::string(100000, '[');
  EXPECT_EQ(record_error(cut), "EOF while parsing a value at line 1 column " + std::to_string(cut.size()));
}

TEST(TaskResult, ResultDepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(task_result_from_json(record(",\"result\":" + nested(126))));  // 127 levels with the record
  std::string err = record_error(record(",\"result\":" + nested(127)));
  EXPECT_EQ(err.substr(0, 25), "recursion limit exceeded ") << err;
  err = record_error(record(",\"result\":" + std::string(100000, '[')));
  EXPECT_EQ(err.substr(0, 25), "recursion limit exceeded ") << err;
}

TEST(TaskResult, FieldRefusals) {
  const std::string head = std::string(R"({"task_id":")") + id + R"(","state":"SUCCESS",)";
  // `error` ends where the reader stopped: the last `at` in `text` (the last '}' when empty).
  struct Case {
    std::string text;
    std::string error;
    std::string at;
  };
  const Case cases[] = {
      {R"({"task_id":")" + std::string(id) + R"(","state":"SUCCESS"})", "missing field `retries`", ""},
      {R"({"state":"SUCCESS"})", "missing field `task_id`", ""},
      {"{}", "missing field `task_id`", ""},
      {head + R"("retries":null})", "invalid type: null, expected u32", "null"},
      {head + R"("retries":4294967296})", "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {head + R"("retries":-1})", "invalid value: integer `-1`, expected u32", "-1"},
      {head + R"("retries":1.0})", "invalid type: floating point `1.0`, expected u32", "1.0"},
      {head + R"("retries":1e2})", "invalid type: floating point `100.0`, expected u32", "1e2"},
      {head + R"("retries":"1"})", "invalid type: \"1\", expected u32", "\"1\""},
      {head + R"("runtime_ms":-1,"retries":0})", "invalid value: integer `-1`, expected u64", "-1"},
      {head + R"("runtime_ms":[1],"retries":0})", "invalid type: sequence, expected u64", "[1]"},
      {head + R"("error":1,"retries":0})", "invalid type: integer `1`, expected a string", "1,"},
      {head + R"("worker_id":{},"retries":0})", "invalid type: map, expected a string", "{},"},
      {head + R"("error":"a","error":"a","retries":0})", "duplicate field `error`", "\"error\":\"a\",\"r"},
      {head + R"("error":null,"error":"a","retries":0})", "duplicate field `error`", "\"error\":\"a"},
      {head + R"("started_at":"2024-05-01T10:00:00","retries":0})", "premature end of input", "\"2024"},
      {head + R"("started_at":true,"retries":0})",
       "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string", "true"},
      {R"({"task_id":7,"state":"SUCCESS","retries":0})",
       "invalid type: integer `7`, expected a formatted UUID string", "7"},
      {R"({"task_id":"nope","state":"SUCCESS","retries":0})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1", "\"nope"},
      {head + R"("retries":0,"state":"success"})", "duplicate field `state`", "\"state\":\"s"},
      {std::string(R"({"task_id":")") + id + R"(","state":"success","retries":0})",
       "unknown variant `success`, expected " + variants, "\"success"},
      {std::string(R"({"task_id":")") + id + R"(","state":null,"retries":0})", "expected value", "null"},
  };
  for (const auto& c : cases) {
    std::size_t column = c.text.rfind(c.at.empty() ? "}" : c.at) + 1;
    EXPECT_EQ(record_error(c.text), c.error + " at line 1 column " + std::to_string(column)) << c.text;
  }
}

TEST(TaskResult, ShapeAndSyntaxRefusals) {
  const std::string nine = std::string(R"([")") + id + R"(","SUCCESS",null,null,null,null,null,null,0])";
  const std::string eleven = std::string(R"([")") + id + R"(","SUCCESS",null,null,null,null,null,null,0,null,1])";
  const std::pair<std::string, std::string> cases[] = {
      {nine, "invalid length 9, expected struct TaskResult with 10 elements at line 1 column " + std::to_string(nine.size())},
      {eleven, "trailing characters at line 1 column " + std::to_string(eleven.size() - 2)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: \"x\", expected struct TaskResult at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected struct TaskResult at line 1 column 1"},
      {record() + " {}", "trailing characters at line 1 column " + std::to_string(record().size() + 2)},
      {"{\"task_id\" 1}", "expected `:` at line 1 column 12"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"{\"a\":1e999}", "number out of range at line 1 column 6"},
      {"{\"a\":\"\xFF\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\n\"a\" :\n 1 x", "expected `,` or `}` at line 3 column 4"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(record_error(text), error) << text;
}

}  // namespace
}  // namespace vorka::queue
