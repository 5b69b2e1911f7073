// Structured output driven natively: preparation per provider name, reading the answer, the
// schema check, and the retry loop against a scripted provider.
#include <gtest/gtest.h>

#include "agent/structured.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/agent/native/scripted.hpp"

namespace vorka::agent {
namespace {

using json::JsonValue;
using testing::drive;
using testing::ScriptedProvider;

// Requires an integer "a" and does not forbid other properties, which is why the answer with an
// extra "b" in the retry test is accepted.
JsonValue schema() {
  return json::parse_json(R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})");
}

// The parser's complaint for both "not json" and "nope". Each starts with the n of null, so the
// failure is reported as a bad literal at column 1.
constexpr const char* not_json = "Invalid literal (`true`, `false`, or a `null`) while parsing at line 1 column 1";

// On success this gives the response's content, not the parsed value, so tests can see that the
// content was rewritten as compact JSON.
std::string text_of(const AgentResult<StructuredResponse>& r) {
  if (auto* e = std::get_if<AgentError>(&r)) return e->display();
  return std::get<StructuredResponse>(r).response.content;
}

// For "anthropic" the schema travels as the parameters of an extra tool. The caller's own tool
// keeps its place ahead of it, and a response_format entry, which means nothing in this mode, is
// passed through untouched.
TEST(Prepare, ClaudeAppendsTheToolLastAndLeavesTheRest) {
  CompletionRequest r({Message::user("x")}, "m");
  r.tools.emplace();
  r.tools->push_back(ToolDefinition{"mine", "d", JsonValue(json::JsonObject{})});
  r.extra_params.emplace("response_format", "keep");
  auto p = prepare_structured_request(r, schema(), "anthropic");
  EXPECT_TRUE(p.tool_mode);
  ASSERT_EQ(p.request.tools->size(), 2u);
  EXPECT_EQ((*p.request.tools)[0].name, "mine");
  EXPECT_EQ((*p.request.tools)[1].name, "__structured_output");
  EXPECT_EQ(std::string((*p.request.tools)[1].description).size(), 102u);
  EXPECT_EQ((*p.request.tools)[1].parameters, schema());
  EXPECT_FALSE(p.request.response_schema);
  EXPECT_EQ(p.request.extra_params.at("response_format"), JsonValue("keep"));

  // A request without a tool list gets one created, holding just the structured output tool.
  auto fresh = prepare_structured_request(CompletionRequest({}, ""), schema(), "anthropic");
  ASSERT_TRUE(fresh.request.tools);
  EXPECT_EQ(fresh.request.tools->size(), 1u);
}

TEST(Prepare, GeminiAndOpenAIReplaceTheirEntriesOnly) {
  CompletionRequest r({}, "");
  r.extra_params.emplace("response_schema", "old");
  r.extra_params.emplace("response_format", "old");
  r.extra_params.emplace("other", 1);
  auto g = prepare_structured_request(r, schema(), "google");
  EXPECT_FALSE(g.tool_mode);
  EXPECT_EQ(g.request.extra_params.at("response_mime_type"), JsonValue("application/json"));
  EXPECT_EQ(g.request.extra_params.at("response_schema"), schema());
  EXPECT_EQ(g.request.extra_params.at("other"), JsonValue(1));
  EXPECT_FALSE(g.request.tools);

  auto o = prepare_structured_request(r, schema(), "openai");
  EXPECT_FALSE(o.tool_mode);
  EXPECT_EQ(json::write_json(o.request.extra_params.at("response_format")),
            R"({"type":"json_schema","json_schema":{"name":"structured_output","strict":true,"schema":)" +
                json::write_json(schema()) + "}}");
  // Still "old" after the "google" call above put the schema under this key in its own result:
  // preparation works on a copy, and r can be used again.
  EXPECT_EQ(o.request.extra_params.at("response_schema"), JsonValue("old"));

  // Provider names are matched with their case. "Anthropic" is unknown, so the request passes
  // through with its three entries and no schema attached.
  auto other = prepare_structured_request(r, schema(), "Anthropic");
  EXPECT_FALSE(other.tool_mode);
  EXPECT_FALSE(other.request.tools);
  EXPECT_EQ(other.request.extra_params.size(), 3u);
}

TEST(Extract, ReadsToolCallsAndText) {
  CompletionResponse r;
  r.content = "not json";
  r.tool_calls.emplace();
  r.tool_calls->push_back(ToolCall{"1", "other", JsonValue(1)});
  r.tool_calls->push_back(ToolCall{"2", "__structured_output", JsonValue(2)});
  r.tool_calls->push_back(ToolCall{"3", "__structured_output", JsonValue(3)});
  // The call is chosen by name, then by position: "other" is skipped, the first match gives 2, and
  // the later match with 3 is ignored.
  EXPECT_EQ(std::get<JsonValue>(extract_structured_json(r, true)), JsonValue(2));
  // Tool mode off: the calls are not looked at.
  auto off = extract_structured_json(r, false);
  EXPECT_EQ(std::get<AgentError>(off).payload, std::string("Invalid JSON in response: ") + not_json);

  r.tool_calls.reset();
  // Tool mode falls back to the text when there is no call. Since the text does not parse either,
  // the wording changes to "No structured output found", which tells the two cases apart.
  auto no_call = extract_structured_json(r, true);
  EXPECT_EQ(std::get<AgentError>(no_call).payload, std::string("No structured output found: ") + not_json);

  r.content = " \n{\"a\": 1}\t\r\n";
  EXPECT_EQ(json::write_json(std::get<JsonValue>(extract_structured_json(r, false))), R"({"a":1})");
  // Whitespace around the JSON is accepted, but a Markdown fence is not stripped, nor is text
  // after the value tolerated. Both come back as schema_validation errors, the kind that
  // generate_structured retries.
  r.content = "```json\n{\"a\": 1}\n```";
  EXPECT_EQ(std::get<AgentError>(extract_structured_json(r, false)).kind, AgentErrorKind::schema_validation);
  r.content = "{\"a\": 1} trailing";
  EXPECT_EQ(std::get<AgentError>(extract_structured_json(r, false)).kind, AgentErrorKind::schema_validation);
}

// An empty result means the value is valid. A faulty schema uses the same error channel under an
// "Invalid schema: " prefix, and so does a $ref that points to another host.
TEST(Validate, FirstViolationAndBadSchemas) {
  EXPECT_FALSE(validate_structured_json(json::parse_json(R"({"a": 5})"), schema()));
  auto missing = validate_structured_json(json::parse_json("{}"), schema());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, AgentErrorKind::schema_validation);
  EXPECT_EQ(missing->payload, "Missing required property 'a'.");
  auto bad = validate_structured_json(JsonValue(1), json::parse_json(R"({"type": 5})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->payload.rfind("Invalid schema: ", 0), 0u) << bad->payload;
  auto remote = validate_structured_json(JsonValue(1), json::parse_json(R"({"$ref": "http://example.com/s"})"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->payload.rfind("Invalid schema: ", 0), 0u) << remote->payload;
}

// With 2 retries there are three attempts: "nope" does not parse, "x" is not an integer, the third
// passes. Each failure appends one user message, so the requests hold 2, 3 and 4 messages. The
// failed answers themselves are not added to the conversation.
TEST(Generate, RetriesWithOneFeedbackMessagePerFailure) {
  auto p = std::make_shared<ScriptedProvider>("openai");
  p->text("nope");
  p->text(R"({"a": "x"})");
  p->text("{\n  \"a\": 7, \"b\": [1, 2]\n}");
  CompletionRequest req({Message::system("s"), Message::user("u")}, "m");
  auto out = drive(generate_structured(req, p, schema(), 2));
  ASSERT_TRUE(std::holds_alternative<StructuredResponse>(out)) << text_of(out);
  EXPECT_EQ(text_of(out), R"({"a":7,"b":[1,2]})");
  EXPECT_EQ(json::write_json(std::get<StructuredResponse>(out).value), R"({"a":7,"b":[1,2]})");
  ASSERT_EQ(p->requests.size(), 3u);
  EXPECT_EQ(p->requests[0].messages.size(), 2u);
  ASSERT_EQ(p->requests[1].messages.size(), 3u);
  ASSERT_EQ(p->requests[2].messages.size(), 4u);
  EXPECT_EQ(p->requests[1].messages[2].role, MessageRole::user);
  EXPECT_EQ(p->requests[1].messages[2].content,
            std::string("Your previous response had a validation error: Invalid JSON in response: ") + not_json +
                ". Please fix and try again. The output must conform to the JSON schema.");
  EXPECT_EQ(p->requests[2].messages[2].content, p->requests[1].messages[2].content);
  // The doubled full stop is expected: the validator's message ends with its own, and the feedback
  // sentence adds another.
  EXPECT_EQ(p->requests[2].messages[3].content,
            "Your previous response had a validation error: Value type not permitted by 'type' constraint.. Please "
            "fix and try again. The output must conform to the JSON schema.");
}

TEST(Generate, GivesUpWithTheRetryCountAndTheLastError) {
  for (std::uint32_t retries : {0u, 2u}) {
    auto p = std::make_shared<ScriptedProvider>("local");
    // Queues one answer more than can be used, so an attempt too many would show in the request
    // count. For 2 retries that is four answers against three requests.
    for (std::uint32_t i = 0; i <= retries + 1; ++i) p->text("[]");
    auto out = drive(generate_structured(CompletionRequest({Message::user("u")}, ""), p, schema(), retries));
    EXPECT_EQ(text_of(out), "Schema validation failed: Failed after " + std::to_string(retries) +
                                " retries. Last error: Value type not permitted by 'type' constraint.");
    EXPECT_EQ(p->requests.size(), retries + 1);
    // One original message plus one feedback message per retry; the final failure adds none, since
    // nothing is sent after it.
    EXPECT_EQ(p->requests.back().messages.size(), retries + 1);
  }
}

// The unreadable "bad" is retried, but the provider's error ends the loop at once, with most of
// the 5 retries left and a valid third answer unused.
TEST(Generate, ProviderErrorsAreNeverRetried) {
  auto p = std::make_shared<ScriptedProvider>("anthropic");
  p->text("bad");
  p->error(AgentError::text(AgentErrorKind::api, "Claude API error (529): busy"));
  p->text(R"({"a": 1})");
  auto out = drive(generate_structured(CompletionRequest({Message::user("u")}, ""), p, schema(), 5));
  EXPECT_EQ(text_of(out), "API error: Claude API error (529): busy");
  EXPECT_EQ(p->requests.size(), 2u);
}

// The schema is not checked before sending. Each "{}" parses and then fails against the broken
// schema, so 1 retry means two requests before the error surfaces.
TEST(Generate, InvalidSchemaUsesEveryAttempt) {
  auto p = std::make_shared<ScriptedProvider>("google");
  for (int i = 0; i < 3; ++i) p->text("{}");
  auto out = drive(generate_structured(CompletionRequest({}, ""), p, json::parse_json(R"({"type": 5})"), 1));
  EXPECT_EQ(p->requests.size(), 2u);
  EXPECT_EQ(text_of(out).rfind("Schema validation failed: Failed after 1 retries. Last error: Invalid schema: ", 0), 0u)
      << text_of(out);
}

TEST(Generate, ClaudeToolCallWinsOverText) {
  auto p = std::make_shared<ScriptedProvider>("anthropic");
  // The response carries both a call and free text. The call's arguments are used, and they
  // replace the text in the returned content.
  p->call("__structured_output", R"({"a": 3})", "some thoughts first");
  auto out = drive(generate_structured(CompletionRequest({}, ""), p, schema(), 0));
  EXPECT_EQ(text_of(out), R"({"a":3})");
  ASSERT_TRUE(p->requests[0].tools);
  EXPECT_EQ(p->requests[0].tools->back().name, "__structured_output");
}

}  // namespace
}  // namespace vorka::agent
