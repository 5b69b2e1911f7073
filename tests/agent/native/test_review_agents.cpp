// The review agent, the reference-spec context agent (with a store that finds things, which
// Python never installs) and the create-review-revise cycle, against scripted participants.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "agent/agents/crr.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/reference_spec_context.hpp"
#include "agent/agents/review.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/agent/native/scripted.hpp"

namespace vorka::agent {
namespace {

namespace asio = boost::asio;
using json::JsonValue;
using testing::drive;
using testing::ScriptedProvider;

// Reads a result without assuming which side it holds: get_if gives null on success, so a test
// that expected a failure shows "(no error)" in its mismatch instead of throwing from std::get.
template <class T>
std::string error_of(const AgentResult<T>& r) {
  if (auto* e = std::get_if<AgentError>(&r)) return e->display();
  return "(no error)";
}

// ---- verdicts ----

// "approved", "needs_revision:N", "rejected:reason", or after "+" the reader's message.
struct VerdictCase {
  const char* json;
  const char* outcome;
};

// Flattens a verdict or its error into one string so a table row can name either. The error has to
// be ruled out first, because std::get<ReviewVerdict> throws when the result holds an AgentError.
// Issues are reduced to their count, so these rows do not check what was read into each issue.
std::string outcome(const AgentResult<ReviewVerdict>& r) {
  if (auto* e = std::get_if<AgentError>(&r)) return e->display();
  const auto& v = std::get<ReviewVerdict>(r);
  if (v.kind == ReviewVerdict::Kind::needs_revision) return "needs_revision:" + std::to_string(v.issues.size());
  if (v.kind == ReviewVerdict::Kind::rejected) return "rejected:" + v.reason;
  return "approved";
}

// Leading text of a reader failure as display() gives it: the error kind's words, then the
// reader's own prefix. A change to either breaks the "+" rows and the no-retry test below.
constexpr const char* F = "Schema validation failed: Failed to deserialize verdict: ";

class VerdictReading : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictReading, FollowsTheVerdictRules) {
  std::string want = GetParam().outcome;
  // Expands the shorthand: "+missing field `reason`" becomes F followed by "missing field
  // `reason`", with the plus sign dropped by substr(1).
  if (want[0] == '+') want = F + want.substr(1);
  EXPECT_EQ(outcome(verdict_from_value(json::parse_json(GetParam().json))), want) << GetParam().json;
}

// The rows fix which fields count for which verdict. An approved verdict ignores malformed issues
// and reason, and needs_revision ignores a numeric reason. An issue may be an object, where
// unknown keys are skipped, or an array of exactly four, where null stands for no location. A
// severity may also be written {"low": null}: in the last row it is accepted, so the error
// reported is the one for location 3.
INSTANTIATE_TEST_SUITE_P(
    Table, VerdictReading,
    ::testing::Values(
        VerdictCase{R"({"verdict": "approved", "issues": [1], "reason": 5})", "approved"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": []})", "needs_revision:0"},
        VerdictCase{R"({"x": 1, "verdict": "needs_revision", "issues": [{"severity": "low", "description": "d",
                       "suggestion": "s", "extra": true}, ["high", "d", "s", null]], "reason": 1})",
                    "needs_revision:2"},
        VerdictCase{R"({"verdict": "rejected", "reason": "bad"})", "rejected:bad"},
        VerdictCase{R"({"verdict": "needs_revision"})", "+missing field `issues`"},
        VerdictCase{R"({"verdict": "rejected"})", "+missing field `reason`"},
        VerdictCase{R"({"verdict": "rejected", "reason": null})", "+invalid type: null, expected a string"},
        VerdictCase{R"({})", "+missing field `verdict`"},
        VerdictCase{R"([])", "+invalid type: sequence, expected internally tagged enum ReviewVerdict"},
        VerdictCase{R"("approved")", "+invalid type: string \"approved\", expected internally tagged enum ReviewVerdict"},
        VerdictCase{R"({"verdict": "Approved"})",
                    "+unknown variant `Approved`, expected one of `approved`, `needs_revision`, `rejected`"},
        VerdictCase{R"({"verdict": {"approved": null}})", "+invalid type: map, expected variant identifier"},
        VerdictCase{R"({"verdict": "approved", "verdict": "rejected"})", "+duplicate field `verdict`"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": {}})", "+invalid type: map, expected a sequence"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": [{"severity": "critical", "description": "d",
                       "suggestion": "s"}]})",
                    "+unknown variant `critical`, expected one of `high`, `medium`, `low`"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": [{"severity": "high", "description": "d"}]})",
                    "+missing field `suggestion`"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": [{"severity": 1, "description": "d",
                       "suggestion": "s"}]})",
                    "+invalid type: integer `1`, expected string or map"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": [["high", "d"]]})",
                    "+invalid length 2, expected struct ReviewIssue with 4 elements"},
        VerdictCase{R"({"verdict": "needs_revision", "issues": [{"severity": {"low": null}, "description": "d",
                       "suggestion": "s", "location": 3}]})",
                    "+invalid type: integer `3`, expected a string"}));

// ---- review agent ----

void script_verdict(const ScriptedProvider& p, const std::string& verdict_json) {
  // The verdict travels as a tool call because the provider in the test that uses this is named
  // "anthropic", for which structured output is requested through a tool of this name.
  p.call("__structured_output", verdict_json);
}

TEST(ReviewAgent, SendsThePromptsAndTheVerdictSchema) {
  // The lengths pin the prompt texts without repeating them here. An intended edit to a prompt
  // must update its number, though an edit that keeps the length goes unnoticed.
  EXPECT_EQ(std::string(spec_reviewer_prompt).size(), 772u);
  EXPECT_EQ(std::string(code_reviewer_prompt).size(), 611u);
  auto p = std::make_shared<ScriptedProvider>("anthropic");
  script_verdict(*p, R"({"verdict": "approved"})");
  auto agent = make_review_agent(p, ReviewType::code, std::nullopt);
  // An empty artifact is still sent for review; the user message then ends right after the blank
  // line that follows the instruction.
  EXPECT_EQ(outcome(drive(agent->review(""))), "approved");
  const auto& r = p->requests.at(0);
  EXPECT_EQ(r.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(r.temperature, 0.2f);
  EXPECT_EQ(r.max_tokens, 4096u);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].content, code_reviewer_prompt);
  EXPECT_EQ(r.messages[1].content, "Review the following artifact and return a JSON verdict.\n\n");
  // The review request brings no tools of its own, so the structured output tool sits at index 0
  // and carries the verdict schema as its parameters.
  EXPECT_EQ(r.tools->at(0).parameters, verdict_schema());
  // Compared as text, so key order counts too. Just "verdict" is required at the top level: a
  // rejection without a reason, or a revision without issues, satisfies this schema and is left
  // for verdict_from_value to refuse.
  EXPECT_EQ(json::write_json(verdict_schema()),
            R"({"type":"object","required":["verdict"],"properties":{"verdict":{"type":"string","enum":["approved",)"
            R"("needs_revision","rejected"]},"issues":{"type":"array","items":{"type":"object","required":["severity",)"
            R"("description","suggestion"],"properties":{"severity":{"type":"string","enum":["high","medium","low"]},)"
            R"("description":{"type":"string"},"suggestion":{"type":"string"},"location":{"type":"string"}},)"
            R"("additionalProperties":false}},"reason":{"type":"string"}}})");
}

// With no model given, "anthropic" gets a named default while the other two get an empty string.
// An explicit model wins for all three names.
TEST(ReviewAgent, ModelDefaultsFollowTheProvider) {
  for (const char* name : {"openai", "google", "anthropic"}) {
    auto p = std::make_shared<ScriptedProvider>(name);
    EXPECT_EQ(make_review_agent(p, ReviewType::spec, std::nullopt)->config().model,
              std::string(name) == "anthropic" ? "claude-sonnet-4-20250514" : "");
    EXPECT_EQ(make_review_agent(p, ReviewType::spec, "m")->config().model, "m");
  }
}

// Shows the two stages of checking. {"verdict": "rejected"} meets the schema, so the structured
// output loop accepts it and does not ask again; the missing reason is found afterwards, when the
// value is read into a ReviewVerdict, and that error goes straight to the caller.
TEST(ReviewAgent, AVerdictTheSchemaPassesButTheReaderRefusesIsNotRetried) {
  auto p = std::make_shared<ScriptedProvider>("openai");
  p->text(R"({"verdict": "rejected"})");
  // A valid answer left waiting on purpose: if the failure were retried, this one would be used
  // and the run would succeed with two requests.
  p->text(R"({"verdict": "rejected", "reason": "x"})");
  auto v = drive(make_review_agent(p, ReviewType::spec, std::nullopt)->review("a"));
  EXPECT_EQ(error_of(v), std::string(F) + "missing field `reason`");
  EXPECT_EQ(p->requests.size(), 1u);
}

// ---- reference-spec context ----

class FakeStore final : public SpecStore {
 public:
  asio::awaitable<AgentResult<std::vector<SpecSearchHit>>> search(std::string query) const override {
    // The guard lasts for the whole coroutine body, which works because the body never suspends.
    // Adding a co_await under it could resume on another thread and unlock the mutex there.
    std::lock_guard lock(m_);
    // Recorded before the error check, so a failing search still leaves its query behind.
    queries.push_back(query);
    if (search_error) co_return *search_error;
    co_return hits;
  }
  asio::awaitable<AgentResult<std::string>> load(std::string id) const override {
    std::lock_guard lock(m_);
    // The id is noted before the failure test, so a load that fails is listed as well.
    // FailuresEndTheRun depends on this to see that "b" was tried and "c" was not.
    loads.push_back(id);
    if (id == fail_on) co_return AgentError::text(AgentErrorKind::io, "cannot read " + id);
    co_return "content of " + id;
  }
  // Returned as they stand for whatever query arrives; the store neither filters nor sorts, so any
  // cut or order seen in a prompt comes from the agent.
  std::vector<SpecSearchHit> hits;
  std::optional<AgentError> search_error;
  std::string fail_on;
  // Mutable because search and load are const in the interface yet have to record their calls.
  // Tests read these without the lock, after drive has returned.
  mutable std::vector<std::string> queries, loads;

 private:
  mutable std::mutex m_;
};

// A complete answer whose keys put relevance before spec_group, the reverse of the field order
// used by the array form in the ContextReading table. That difference is what lets a test see that
// the output keeps the model's order and is not rebuilt from the record.
constexpr const char* context_answer =
    R"({"specs": [{"spec_id": "a", "relevance": "high", "spec_group": "g", "key_requirements": ["r"]}],)"
    R"( "contradictions": []})";

// Two separate providers keep the drafting calls and the review calls in different request lists,
// so each can be scripted and counted alone. The rig shares ownership with the agent it builds,
// which lets a test script before the run and inspect after it.
struct ContextRig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("anthropic");
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<ScriptedProvider> review_provider = std::make_shared<ScriptedProvider>("anthropic");

  std::shared_ptr<const ReferenceSpecContextAgent> agent(std::optional<std::size_t> max_specs = std::nullopt) {
    ReferenceSpecContextBuilder b;
    b.provider = provider;
    b.spec_store = store;
    b.reviewer = make_review_agent(review_provider, ReviewType::spec, std::nullopt);
    b.max_specs = max_specs;
    // A failed build makes std::get throw, which fails the test here rather than later on a
    // missing agent.
    return std::get<std::shared_ptr<const ReferenceSpecContextAgent>>(b.build());
  }
};

// The same builder is filled step by step. With both parts missing the provider is named first,
// and a failed build leaves the builder usable for the next try.
TEST(ReferenceContext, BuildChecksProviderThenStore) {
  ReferenceSpecContextBuilder b;
  EXPECT_EQ(error_of(b.build()), "Configuration error: LLM provider is required");
  b.provider = std::make_shared<ScriptedProvider>("openai");
  EXPECT_EQ(error_of(b.build()), "Configuration error: SpecStore is required");
  b.spec_store = std::make_shared<EmptySpecStore>();
  auto made = b.build();
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const ReferenceSpecContextAgent>>(made));
  // A reference into the agent that `made` owns, so `made` must stay alive for the checks below.
  const auto& c = std::get<std::shared_ptr<const ReferenceSpecContextAgent>>(made)->config();
  EXPECT_EQ(c.model, "");
  EXPECT_EQ(c.max_specs, 10u);
  EXPECT_EQ(c.temperature, 0.3f);
  // No reviewer was set on the builder, so build must have supplied one itself.
  EXPECT_TRUE(c.reviewer);
}

TEST(ReferenceContext, LoadsTheFirstMaxSpecsHitsInStoreOrder) {
  ContextRig rig;
  // Four hits against a limit of 3. The cut goes by position, not score: "late" at 0.99 is dropped
  // while "m" at 0.126 stays. 0.126 also shows the rounding to two decimals, appearing as 0.13 in
  // the prompt.
  rig.store->hits = {{"z", "tz", 0.8f}, {"a", "ta", 1.0f}, {"m", "tm", 0.126f}, {"late", "t", 0.99f}};
  rig.provider->call("__structured_output", context_answer);
  rig.review_provider->call("__structured_output", R"({"verdict": "approved"})");
  // The spaces and the newline in the request are there to show that nothing is trimmed. The store
  // gets the text unchanged, and in the prompt its own newline plus the section's two make three
  // in a row.
  auto out = drive(rig.agent(3)->run("  change\n"));
  ASSERT_TRUE(std::holds_alternative<std::string>(out)) << error_of(out);
  EXPECT_EQ(rig.store->queries, std::vector<std::string>{"  change\n"});
  EXPECT_EQ(rig.store->loads, (std::vector<std::string>{"z", "a", "m"}));
  const auto& r = rig.provider->requests.at(0);
  EXPECT_EQ(r.messages[0].content, reference_context_prompt);
  EXPECT_EQ(std::string(reference_context_prompt).size(), 689u);
  EXPECT_EQ(r.messages[1].content,
            "## Change Requirements\n\n  change\n\n\n## Existing Specifications\n\n"
            "### `z` (search relevance: 0.80)\n\n```\ncontent of z\n```\n\n"
            "### `a` (search relevance: 1.00)\n\n```\ncontent of a\n```\n\n"
            "### `m` (search relevance: 0.13)\n\n```\ncontent of m\n```\n\n"
            "Analyze the specifications against the change requirements and produce a JSON reference context.");
  EXPECT_EQ(r.temperature, 0.3f);
  EXPECT_EQ(r.max_tokens, 4096u);
  // The structured output tool is appended last, so back() finds it whether or not other tools
  // come first.
  EXPECT_EQ(r.tools->back().parameters, reference_context_schema());
  // The model's key order, pretty.
  EXPECT_EQ(std::get<std::string>(out),
            "{\n  \"specs\": [\n    {\n      \"spec_id\": \"a\",\n      \"relevance\": \"high\",\n      \"spec_group\": "
            "\"g\",\n      \"key_requirements\": [\n        \"r\"\n      ]\n    }\n  ],\n  \"contradictions\": []\n}");
  // The reviewer saw that same text.
  EXPECT_EQ(rig.review_provider->requests.at(0).messages[1].content,
            "Review the following artifact and return a JSON verdict.\n\n" + std::get<std::string>(out));
}

// A limit of 0 is honoured as zero, not taken as "use the default": the hit is found but not
// loaded, and the prompt carries the same placeholder line that an empty search would need.
TEST(ReferenceContext, ZeroMaxSpecsLoadsNothing) {
  ContextRig rig;
  rig.store->hits = {{"z", "tz", 0.8f}};
  rig.provider->call("__structured_output", context_answer);
  // A rejection does not fail this agent, unlike the create-review-revise cycle below. The draft
  // is still returned, and the single provider request at the end shows that no revision was asked
  // for.
  rig.review_provider->call("__structured_output", R"({"verdict": "rejected", "reason": "meh"})");
  auto out = drive(rig.agent(0)->run("x"));
  ASSERT_TRUE(std::holds_alternative<std::string>(out)) << error_of(out);
  EXPECT_TRUE(rig.store->loads.empty());
  EXPECT_NE(rig.provider->requests.at(0).messages[1].content.find(
                "## Existing Specifications\n\n(No matching specs found)\n\n"),
            std::string::npos);
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

// Follows the one revision this agent makes: draft, review, second draft. The second draft is
// returned without another review, which is why the reviewer is scripted for a single call and its
// request count must stay at 1.
TEST(ReferenceContext, NeedsRevisionAsksOnceMoreWithTheIssuesAndTheSpecs) {
  ContextRig rig;
  rig.store->hits = {{"s1", "t", 0.5f}};
  rig.provider->call("__structured_output", R"({"specs": [], "contradictions": []})");
  rig.provider->call("__structured_output", context_answer);
  rig.review_provider->call(
      "__structured_output",
      R"({"verdict": "needs_revision", "issues": [{"severity": "medium", "description": "d1", "suggestion": "s1",)"
      R"( "location": "specs"}, {"severity": "low", "description": "d2", "suggestion": "s2"}]})");
  auto out = drive(rig.agent()->run("req"));
  ASSERT_TRUE(std::holds_alternative<std::string>(out)) << error_of(out);
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_EQ(rig.review_provider->requests.size(), 1u);
  const auto& second = rig.provider->requests[1];
  // The revision is a fresh conversation, a system and a user message, not a continuation of the
  // first. The earlier draft therefore has to be pasted into the prompt, in its pretty-printed
  // form.
  ASSERT_EQ(second.messages.size(), 2u);
  EXPECT_EQ(second.messages[0].content, reference_context_prompt);
  // Severities are shown capitalised, so "medium" becomes [Medium]. The Location line appears for
  // the first issue and is left out for the second, which has none. Specs are repeated here
  // without their search scores.
  EXPECT_EQ(second.messages[1].content,
            "## Change Requirements\n\nreq\n\n## Original Reference Context\n\n{\n  \"specs\": [],\n  "
            "\"contradictions\": []\n}\n\n## Review Issues\n"
            "\n1. [Medium] d1\n   Suggestion: s1\n   Location: specs\n"
            "\n2. [Low] d2\n   Suggestion: s2\n"
            "\n## Existing Specifications (for reference)\n\n### `s1`\n\n```\ncontent of s1\n```\n\n"
            "\nAddress every review issue above and return the fully revised reference context JSON.");
  // The first draft had no specs, so finding "a" proves that the second answer was returned.
  EXPECT_EQ(std::get<std::string>(out).find("\"spec_id\": \"a\"") != std::string::npos, true);
}

// A needs_revision verdict with no issues still costs a revision call. Both answers are identical,
// so the second request is the evidence for it. With no specs loaded the whole specification
// section disappears, where the first prompt would print a placeholder.
TEST(ReferenceContext, EmptyIssueListWithoutSpecs) {
  ContextRig rig;
  rig.provider->call("__structured_output", R"({"specs": [], "contradictions": []})");
  rig.provider->call("__structured_output", R"({"specs": [], "contradictions": []})");
  rig.review_provider->call("__structured_output", R"({"verdict": "needs_revision", "issues": []})");
  auto out = drive(rig.agent()->run("req"));
  ASSERT_TRUE(std::holds_alternative<std::string>(out)) << error_of(out);
  EXPECT_EQ(rig.provider->requests.at(1).messages[1].content,
            "## Change Requirements\n\nreq\n\n## Original Reference Context\n\n{\n  \"specs\": [],\n  "
            "\"contradictions\": []\n}\n\n## Review Issues\n"
            "\nAddress every review issue above and return the fully revised reference context JSON.");
}

TEST(ReferenceContext, FailuresEndTheRun) {
  {
    ContextRig rig;
    rig.store->search_error = AgentError::text(AgentErrorKind::io, "index gone");
    // The search comes before any model call, so its failure leaves the provider without a
    // request.
    EXPECT_EQ(error_of(drive(rig.agent()->run("x"))), "IO error: index gone");
    EXPECT_TRUE(rig.provider->requests.empty());
  }
  {
    ContextRig rig;
    rig.store->hits = {{"a", "", 1}, {"b", "", 1}, {"c", "", 1}};
    rig.store->fail_on = "b";
    EXPECT_EQ(error_of(drive(rig.agent()->run("x"))), "IO error: cannot read b");
    // Specs are loaded one after another and the first failure stops the loop: "c" is never asked
    // for, and "a" is not used on its own.
    EXPECT_EQ(rig.store->loads, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(rig.provider->requests.empty());
  }
  {
    // The revision call fails: the first answer is not returned.
    ContextRig rig;
    rig.provider->call("__structured_output", R"({"specs": [], "contradictions": []})");
    rig.provider->error(AgentError::text(AgentErrorKind::api, "down"));
    rig.review_provider->call("__structured_output", R"({"verdict": "needs_revision", "issues": []})");
    EXPECT_EQ(error_of(drive(rig.agent()->run("x"))), "API error: down");
  }
  {
    ContextRig rig;
    rig.provider->call("__structured_output", R"({"specs": [], "contradictions": []})");
    // A reviewer that fails is not treated as approval. The draft already exists at this point,
    // yet the run returns the reviewer's error.
    rig.review_provider->error(AgentError::text(AgentErrorKind::http, "reset"));
    EXPECT_EQ(error_of(drive(rig.agent()->run("x"))), "HTTP error: reset");
  }
}

struct ContextCase {
  const char* json;
  const char* error;  // empty: reads
};

class ContextReading : public ::testing::TestWithParam<ContextCase> {};

// A row that reads leaves `got` empty and so matches an empty expectation. The record itself is
// not inspected, just whether reading it throws a RecordError and with which message; any other
// exception fails the test.
TEST_P(ContextReading, FollowsTheRecordRules) {
  std::string got;
  try {
    read_reference_context(records::read_doc(GetParam().json, 64));
  } catch (const records::RecordError& e) {
    got = e.message;
  }
  EXPECT_EQ(got, GetParam().error) << GetParam().json;
}

// Every record may be an object or an array with its fields in order, so the second row is a whole
// answer in nested arrays. Too short and too long arrays give different messages: one element
// names the struct and the 2 it needs, three elements say "expected fewer". A relevance is a
// string or a map with a single key whose value is null, hence {"medium": null} reads while
// {"high": 1} and {} do not.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextReading,
    ::testing::Values(
        ContextCase{R"({"specs": [], "contradictions": [], "x": 1})", ""},
        ContextCase{R"([[["a", "g", "low", []]], [["a", "r", "c", "z"]]])", ""},
        ContextCase{R"({"specs": [{"spec_id": "a", "spec_group": "g", "relevance": {"medium": null},
                       "key_requirements": []}], "contradictions": []})",
                    ""},
        ContextCase{R"({"specs": []})", "missing field `contradictions`"},
        ContextCase{R"({"specs": [], "specs": [], "contradictions": []})", "duplicate field `specs`"},
        ContextCase{R"([[]])", "invalid length 1, expected struct ReferenceContextOutput with 2 elements"},
        ContextCase{R"([[], [], []])", "invalid length 3, expected fewer elements in array"},
        ContextCase{R"(7)", "invalid type: integer `7`, expected struct ReferenceContextOutput"},
        ContextCase{R"({"specs": [["a", "g", "low"]], "contradictions": []})",
                    "invalid length 3, expected struct SpecReferenceEntry with 4 elements"},
        ContextCase{R"({"specs": [null], "contradictions": []})",
                    "invalid type: null, expected struct SpecReferenceEntry"},
        ContextCase{R"({"specs": [], "contradictions": [true]})",
                    "invalid type: boolean `true`, expected struct Contradiction"},
        ContextCase{R"({"specs": [], "contradictions": [["a", "r", "c"]]})",
                    "invalid length 3, expected struct Contradiction with 4 elements"},
        ContextCase{R"({"specs": [["a", "g", "critical", []]], "contradictions": []})",
                    "unknown variant `critical`, expected one of `high`, `medium`, `low`"},
        ContextCase{R"({"specs": [["a", "g", 1.5, []]], "contradictions": []})",
                    "invalid type: floating point `1.5`, expected string or map"},
        ContextCase{R"({"specs": [["a", "g", {"high": 1}, []]], "contradictions": []})",
                    "invalid type: integer `1`, expected unit variant"},
        ContextCase{R"({"specs": [["a", "g", {}, []]], "contradictions": []})",
                    "invalid value: map, expected map with a single key"},
        ContextCase{R"({"specs": [["a", "g", "low", [1]]], "contradictions": []})",
                    "invalid type: integer `1`, expected a string"}));

// ---- the cycle ----

class ScriptedWriter final : public TaskAgent {
 public:
  asio::awaitable<AgentResult<std::string>> run(std::string task) const override {
    std::lock_guard lock(m_);
    tasks.push_back(task);
    // Running out of answers is an ordinary error result, so one call more than scripted shows up
    // in the cycle's outcome; it also keeps front() from being called on an empty deque.
    if (answers.empty()) co_return AgentError::text(AgentErrorKind::provider, "no answer left");
    auto next = std::move(answers.front());
    answers.pop_front();
    co_return next;
  }
  asio::awaitable<AgentResult<std::string>> run_with_handler(std::string task, StreamHandler&) const override {
    // Takes from the same queue as run and never touches the handler, so nothing is streamed. No
    // lock is held here across the co_await, since run takes its own.
    co_return co_await run(std::move(task));
  }
  mutable std::deque<AgentResult<std::string>> answers;
  mutable std::vector<std::string> tasks;

 private:
  mutable std::mutex m_;
};

class ScriptedReviewer final : public Reviewer {
 public:
  asio::awaitable<AgentResult<ReviewVerdict>> review(std::string artifact) const override {
    std::lock_guard lock(m_);
    seen.push_back(artifact);
    // An empty script means "revise again" with no issues, not an error. Budget tests rely on this
    // to keep the cycle going; a test that forgets a verdict ends in a maximum-revisions error.
    if (verdicts.empty()) co_return ReviewVerdict{ReviewVerdict::Kind::needs_revision, {}, {}};
    auto next = std::move(verdicts.front());
    verdicts.pop_front();
    co_return next;
  }
  mutable std::deque<AgentResult<ReviewVerdict>> verdicts;
  mutable std::vector<std::string> seen;

 private:
  mutable std::mutex m_;
};

ReviewVerdict needs(std::vector<ReviewIssue> issues) { return {ReviewVerdict::Kind::needs_revision, std::move(issues), {}}; }
// Depends on a default-built ReviewVerdict being approved. If that default changed, the tests that
// expect success would fail through this helper.
ReviewVerdict approved() { return {}; }
ReviewVerdict rejected(std::string why) { return {ReviewVerdict::Kind::rejected, {}, std::move(why)}; }

struct CycleRig {
  std::shared_ptr<ScriptedWriter> creator = std::make_shared<ScriptedWriter>();
  std::shared_ptr<ScriptedWriter> reviser = std::make_shared<ScriptedWriter>();
  std::shared_ptr<ScriptedReviewer> reviewer = std::make_shared<ScriptedReviewer>();
  AgentResult<CrrOutcome> run(std::uint32_t max_revisions, std::string input = "in") {
    // The builder is filled by position: creator, reviewer, reviser, limit. The rig declares its
    // members in another order, and creator and reviser share a type, so swapping those two would
    // still compile.
    CrrCycleBuilder b{creator, reviewer, reviser, max_revisions};
    return drive(crr_cycle_run(std::get<CrrCycle>(crr_cycle_build(std::move(b))), std::move(input)));
  }
};

// The checks run in the order creator, reviewer, reviser, and the first gap is the one reported.
// In the second case a limit of 0 is not complained about; the budget test below shows that it is
// a valid setting.
TEST(Cycle, BuildNamesTheFirstMissingParticipant) {
  auto w = std::make_shared<ScriptedWriter>();
  auto r = std::make_shared<ScriptedReviewer>();
  EXPECT_EQ(error_of(crr_cycle_build({nullptr, nullptr, nullptr, 3})), "Configuration error: CRRCycle: creator is required");
  EXPECT_EQ(error_of(crr_cycle_build({w, nullptr, w, 0})), "Configuration error: CRRCycle: reviewer is required");
  EXPECT_EQ(error_of(crr_cycle_build({w, r, nullptr, 3})), "Configuration error: CRRCycle: reviser is required");
}

// Follows two rounds: "v0 " draws two issues, "v1" draws an empty list, "v2" is approved. The
// count is therefore 2, the number of revisions, although the reviewer was asked three times.
TEST(Cycle, RevisesUntilApproved) {
  CycleRig rig;
  rig.creator->answers = {std::string("v0 ")};
  rig.reviser->answers = {std::string("v1"), std::string("v2")};
  rig.reviewer->verdicts = {needs({{IssueSeverity::high, "d1", "s1", "f.py:3"}, {IssueSeverity::low, "d2", "s2", {}}}),
                            needs({}), approved()};
  auto out = rig.run(3);
  ASSERT_TRUE(std::holds_alternative<CrrOutcome>(out)) << error_of(out);
  EXPECT_EQ(std::get<CrrOutcome>(out).artifact, "v2");
  EXPECT_EQ(std::get<CrrOutcome>(out).revision_count, 2u);
  EXPECT_EQ(rig.creator->tasks, std::vector<std::string>{"in"});
  // The trailing space of "v0 " survives to the reviewer and into the reviser's task, so artifacts
  // are passed on untrimmed.
  EXPECT_EQ(rig.reviewer->seen, (std::vector<std::string>{"v0 ", "v1", "v2"}));
  ASSERT_EQ(rig.reviser->tasks.size(), 2u);
  EXPECT_EQ(rig.reviser->tasks[0],
            "Revise the following artifact based on the review issues listed below.\n\n## Original Artifact\n\nv0 "
            "\n\n## Review Issues\n\n1. [High] d1\n   Suggestion: s1\n   Location: f.py:3\n\n2. [Low] d2\n   "
            "Suggestion: s2\n\nPlease address every issue above and return the fully revised artifact.");
  // What stands under "Original Artifact" is the latest version, "v1", not the creator's first
  // text. Neither the cycle's input nor earlier issues are repeated to the reviser.
  EXPECT_EQ(rig.reviser->tasks[1],
            "Revise the following artifact based on the review issues listed below.\n\n## Original Artifact\n\nv1"
            "\n\n## Review Issues\n\nPlease address every issue above and return the fully revised artifact.");
}

TEST(Cycle, BudgetRejectionAndParticipantErrors) {
  {
    CycleRig rig;  // the reviewer always wants a revision
    rig.creator->answers = {std::string("a")};
    rig.reviser->answers = {std::string("b"), std::string("c"), std::string("d")};
    EXPECT_EQ(error_of(rig.run(3)), "Maximum revisions exceeded: 3");
    // With a limit of 3 there are four reviews, one of the first artifact and one after each
    // revision. The last revision gets its chance to pass before the cycle gives up.
    EXPECT_EQ(rig.reviewer->seen.size(), 4u);
    EXPECT_EQ(rig.reviser->tasks.size(), 3u);
  }
  {
    CycleRig rig;
    rig.creator->answers = {std::string("a")};
    // A limit of 0 still allows the creator's artifact one review; the error comes when a revision
    // would be needed.
    EXPECT_EQ(error_of(rig.run(0)), "Maximum revisions exceeded: 0");
    EXPECT_TRUE(rig.reviser->tasks.empty());
  }
  {
    CycleRig rig;
    rig.creator->answers = {std::string("a")};
    rig.reviser->answers = {std::string("b"), std::string("c")};
    // The rejection arrives on the third review, after two revisions, and ends the cycle at once
    // with three revisions of the budget of 5 unused.
    rig.reviewer->verdicts = {needs({}), needs({}), rejected("wrong idea")};
    EXPECT_EQ(error_of(rig.run(5)), "CRR cycle rejected after 2 revision(s): wrong idea");
  }
  {
    CycleRig rig;
    rig.creator->answers = {AgentError::text(AgentErrorKind::api, "creator down")};
    EXPECT_EQ(error_of(rig.run(3)), "API error: creator down");
    EXPECT_TRUE(rig.reviewer->seen.empty());
  }
  {
    CycleRig rig;
    rig.creator->answers = {std::string("a")};
    // The error comes from the second review, so a failure after a successful revision also ends
    // the cycle, and "b" is not returned.
    rig.reviewer->verdicts = {needs({}), AgentError::text(AgentErrorKind::http, "judge down")};
    rig.reviser->answers = {std::string("b")};
    EXPECT_EQ(error_of(rig.run(3)), "HTTP error: judge down");
  }
  {
    CycleRig rig;
    rig.creator->answers = {std::string("a")};
    rig.reviser->answers = {AgentError::text(AgentErrorKind::timeout, "")};
    // rfind with position 0 can match just at the start, which makes this a prefix test; the rest
    // of the timeout text is left open.
    EXPECT_EQ(error_of(rig.run(3)).rfind("Timeout after", 0), 0u);
  }
}

// One object may fill both writing roles. Both draw on the same queue, so "a" answers the creating
// task and "b" the revising one, and a limit of 1 is enough because the second review approves.
TEST(Cycle, OneAgentAsCreatorAndReviser) {
  CycleRig rig;
  rig.creator->answers = {std::string("a"), std::string("b")};
  rig.reviewer->verdicts = {needs({}), approved()};
  CrrCycleBuilder b{rig.creator, rig.reviewer, rig.creator, 1};
  auto out = drive(crr_cycle_run(std::get<CrrCycle>(crr_cycle_build(std::move(b))), "in"));
  ASSERT_TRUE(std::holds_alternative<CrrOutcome>(out)) << error_of(out);
  EXPECT_EQ(std::get<CrrOutcome>(out).artifact, "b");
  EXPECT_EQ(std::get<CrrOutcome>(out).revision_count, 1u);
  EXPECT_EQ(rig.creator->tasks.size(), 2u);
}

}  // namespace
}  // namespace vorka::agent
