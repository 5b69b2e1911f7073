// agent/agents/review.cpp: the reviewer prompts, the verdict schema and reader, and a review.
#include "agent/agents/review.hpp"
#include "core/awaitable.hpp"

#include "agent/agents/coding.hpp"
#include "agent/structured.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {

namespace asio = boost::asio;
using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Runs a review as one structured model request and reads the answer as a verdict, and holds
// helpers that other agents share. The review type picks the system prompt, verdict_schema shapes
// the answer, and read_verdict checks what the schema leaves open. The reader works on a Node tree
// and throws RecordError; verdict_from_value is where that turns into an AgentError. The name
// lists passed to read_unit_variant are tied to the enumerator order of IssueSeverity and
// ReviewVerdict::Kind, so those have to change together.
const char* const spec_reviewer_prompt =
    "You are an expert spec reviewer following strict quality standards.\n\nReview the spec artifact and check:\n"
    "1. Format compliance \xE2\x80\x94 uses OpenRPC/JSON Schema/Mermaid, NOT prose\n"
    "2. Diagram correctness \xE2\x80\x94 right diagram type for the structure (FSM \xE2\x86\x92 stateDiagram, DAG "
    "\xE2\x86\x92 flowchart, actors \xE2\x86\x92 sequenceDiagram)\n"
    "3. Quality \xE2\x80\x94 less than 10% natural language, no real code in specs\n"
    "4. Completeness \xE2\x80\x94 all required sections present (overview, requirements, scenarios, changes)\n"
    "5. Consistency \xE2\x80\x94 naming matches across sections\n\n"
    "Return a JSON verdict:\n- \"approved\" if all checks pass\n- \"needs_revision\" with specific issues if "
    "problems found\n- \"rejected\" if fundamentally wrong\n\n"
    "Each issue must have: severity (high/medium/low), description, suggestion, and optionally location.";

// The verdict and severity words in both prompts have to match the enums in verdict_schema;
// otherwise the model is told to give answers that the schema refuses.
const char* const code_reviewer_prompt =
    "You are an expert code reviewer.\n\nReview the code artifact and check:\n"
    "1. Spec compliance \xE2\x80\x94 does the code implement what the spec defines?\n"
    "2. Security \xE2\x80\x94 no OWASP top 10 vulnerabilities\n"
    "3. Error handling \xE2\x80\x94 proper error types, no silent failures\n"
    "4. Test coverage \xE2\x80\x94 key paths have tests\n"
    "5. Style \xE2\x80\x94 consistent naming, no unnecessary complexity\n\n"
    "Return a JSON verdict:\n- \"approved\" if all checks pass\n- \"needs_revision\" with specific issues if "
    "problems found\n- \"rejected\" if fundamentally wrong\n\n"
    "Each issue must have: severity (high/medium/low), description, suggestion, and optionally location "
    "(file:line).";

// Capitalized for the issue list in append_issues. The schema and the reader use lowercase, so
// this text would not read back as a severity.
const char* severity_text(IssueSeverity s) noexcept {
  switch (s) {
    case IssueSeverity::high: return "High";
    case IssueSeverity::medium: return "Medium";
    case IssueSeverity::low: return "Low";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Without a default
  // case, compilers can warn when a new enumerator is not handled.
  return "High";
}

// Unlike severity_text, these are the same spellings that the schema and read_verdict use.
const char* verdict_text(ReviewVerdict::Kind k) noexcept {
  switch (k) {
    case ReviewVerdict::Kind::approved: return "approved";
    case ReviewVerdict::Kind::needs_revision: return "needs_revision";
    case ReviewVerdict::Kind::rejected: return "rejected";
  }
  return "approved";
}

std::string default_model_for(const LlmProvider& provider) {
  // The string_view makes this a comparison of characters, even where the name is a plain char
  // pointer.
  return std::string_view(provider.provider_name()) == "anthropic" ? default_agent_model : "";
}

std::shared_ptr<const ReviewAgent> make_review_agent(LlmProviderRef provider, ReviewType type,
                                                     std::optional<std::string> model) {
  ReviewAgentConfig c;
  // Has to run before the provider is moved into the config below, since default_model_for
  // dereferences it. With no model given, the provider must not be null.
  c.model = model ? std::move(*model) : default_model_for(*provider);
  c.review_type = type;
  c.provider = std::move(provider);
  return std::make_shared<const ReviewAgent>(std::move(c));
}

// Only verdict is required, because issues goes with needs_revision and reason with rejected;
// read_verdict enforces that. {"verdict": "approved"} is a complete answer.
JsonValue verdict_schema() {
  JsonValue str(JsonObject{{"type", "string"}});
  // location is listed but not required, matching the optional field in ReviewIssue. Any other
  // extra key in an issue fails the schema.
  JsonObject issue{
      {"type", "object"},
      {"required", JsonArray{"severity", "description", "suggestion"}},
      {"properties", JsonObject{{"severity", JsonObject{{"type", "string"}, {"enum", JsonArray{"high", "medium", "low"}}}},
                                {"description", str},
                                {"suggestion", str},
                                {"location", str}}},
      {"additionalProperties", false},
  };
  return JsonObject{
      {"type", "object"},
      {"required", JsonArray{"verdict"}},
      {"properties",
       JsonObject{{"verdict", JsonObject{{"type", "string"},
                                         {"enum", JsonArray{"approved", "needs_revision", "rejected"}}}},
                  {"issues", JsonObject{{"type", "array"}, {"items", std::move(issue)}}},
                  {"reason", str}}},
  };
}

// Callers cast the returned index to an enum, so the names must be given in enumerator order: with
// "high", "medium", "low", the text "medium" gives 1, which is IssueSeverity::medium.
std::size_t read_unit_variant(const records::Node& n, std::initializer_list<const char*> names) {
  using namespace records;
  // Called only on the failing path, so a matching name builds no text.
  auto expected = [&] {
    std::string out = "one of ";
    bool first = true;
    for (const char* name : names) {
      if (!first) out += ", ";
      first = false;
      out += fill("`{}`", name);
    }
    return out;
  };
  // The position is passed in because the name may come from a string node or from an object key,
  // each with its own end. The comparison is exact, so "High" is unknown.
  auto index_of = [&](const std::string& s, std::size_t at) {
    std::size_t i = 0;
    for (const char* name : names) {
      if (s == name) return i;
      ++i;
    }
    fail(fill("unknown variant `{}`, expected {}", s, expected()), at);
  };
  if (n.kind == json::JsonKind::string) return index_of(n.s, n.end);
  if (n.kind == json::JsonKind::object) {
    // This test also guards the [0] accesses below: an empty object fails here just as one with
    // two keys does.
    if (n.keys.size() != 1) fail("invalid value: map, expected map with a single key", n.end);
    // The name is checked before its value, so an unknown key with a number reports the unknown
    // variant, not the wrong type.
    std::size_t i = index_of(n.keys[0], n.key_ends[0]);
    if (n.items[0].kind != json::JsonKind::null)
      fail(fill("invalid type: {}, expected unit variant", unexpected(n.items[0])), n.items[0].end);
    return i;
  }
  fail(fill("invalid type: {}, expected string or map", unexpected(n)), n.end);
}

namespace {

ReviewIssue read_issue(const records::Node& n) {
  using namespace records;
  auto f = struct_fields(n, "ReviewIssue", {"severity", "description", "suggestion", "location"});
  ReviewIssue out;
  // The cast holds only while this list follows the order of IssueSeverity; "low" is index 2.
  out.severity = static_cast<IssueSeverity>(read_unit_variant(require(f, 0, "severity", n), {"high", "medium", "low"}));
  out.description = as_string(require(f, 1, "description", n));
  out.suggestion = as_string(require(f, 2, "suggestion", n));
  // Taken straight from its slot, not through require, because an issue may come without a
  // location.
  out.location = as_opt_string(f[3]);
  return out;
}

}  // namespace

ReviewVerdict read_verdict(const records::Node& n) {
  using namespace records;
  // Refuses the array form, which struct_fields would otherwise take as positional fields.
  if (n.kind != json::JsonKind::object)
    fail(fill("invalid type: {}, expected internally tagged enum ReviewVerdict", unexpected(n)), n.end);
  auto tag = struct_fields(n, "ReviewVerdict", {"verdict"});
  const Node& t = require(tag, 0, "verdict", n);
  if (t.kind != json::JsonKind::string)  // a tag is a text, never the map form
    fail(fill("invalid type: {}, expected variant identifier", unexpected(t)), t.end);
  ReviewVerdict out;
  // The tag is known to be a string here, so the map form that read_unit_variant also accepts
  // cannot occur.
  out.kind = static_cast<ReviewVerdict::Kind>(read_unit_variant(t, {"approved", "needs_revision", "rejected"}));
  // Each extra field is read only for its own verdict. An approved answer that still lists issues
  // comes back with an empty list, and those issues are not checked. An empty issues array is
  // accepted for needs_revision.
  if (out.kind == ReviewVerdict::Kind::needs_revision) {
    auto f = struct_fields(n, "ReviewVerdict", {"issues"});
    const Node& list = require(f, 0, "issues", n);
    for (const Node& item : as_array(list, "ReviewIssue")) out.issues.push_back(read_issue(item));
  } else if (out.kind == ReviewVerdict::Kind::rejected) {
    auto f = struct_fields(n, "ReviewVerdict", {"reason"});
    out.reason = as_string(require(f, 0, "reason", n));
  }
  return out;
}

AgentResult<ReviewVerdict> verdict_from_value(const JsonValue& v) {
  try {
    return read_verdict(records::from_value(v));
  } catch (const records::RecordError& e) {
    return AgentError::text(AgentErrorKind::schema_validation, "Failed to deserialize verdict: " + e.message);
  }
}

// Appends without clearing the text, and numbers from 1 on each call. Every entry starts and ends
// with a newline, which leaves a blank line between entries; an empty list changes nothing.
void append_issues(std::string& out, const std::vector<ReviewIssue>& issues) {
  std::size_t number = 0;
  for (const auto& issue : issues) {
    out += fill("\n{}. [{}] ", ++number, severity_text(issue.severity));
    out += issue.description;
    out += "\n   Suggestion: ";
    out += issue.suggestion;
    out += '\n';
    if (issue.location) {
      out += "   Location: ";
      out += *issue.location;
      out += '\n';
    }
  }
}

// An awaitable starts lazily, so config_ is read when the review is awaited, not when this is
// called. The caller has to keep the agent alive until then and through the review, since no
// shared reference is taken here.
asio::awaitable<AgentResult<ReviewVerdict>> ReviewAgent::review(std::string artifact) const {
  CompletionRequest request(
      {Message::system(config_.review_type == ReviewType::spec ? spec_reviewer_prompt : code_reviewer_prompt),
       Message::user("Review the following artifact and return a JSON verdict.\n\n" + artifact)},
      config_.model);
  request.temperature = config_.temperature;
  request.max_tokens = config_.max_tokens;
  JsonValue schema = verdict_schema();  // named: see generate_structured
  auto out = co_await generate_structured(std::move(request), config_.provider, std::move(schema), config_.max_retries);
  // An error from the structured request is passed on unchanged; only a validated value goes on to
  // the verdict rules.
  if (auto* e = std::get_if<AgentError>(&out)) co_return std::move(*e);
  co_return verdict_from_value(std::get<StructuredResponse>(out).value);
}

}  // namespace vorka::agent
