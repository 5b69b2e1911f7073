// agent/agents/reference_spec_context.cpp: the prompts, the output schema and reader, a run.
#include "agent/agents/reference_spec_context.hpp"
#include "core/awaitable.hpp"

#include <cstdio>

#include "agent/structured.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {

namespace asio = boost::asio;
using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Gathers stored specifications that match a change request and has a model turn them into a JSON
// reference context. The search hits are loaded and put into a prompt, the answer is requested
// against a schema and read back through the record readers, and a reviewer may trigger one second
// request. The schema, the prompt and the readers describe the same shape and have to change
// together. The first error from the store, the model or the reviewer ends the run.
const char* const reference_context_prompt =
    "You are an expert specification analyst for spec-driven development (SDD).\n\nYour task:\n"
    "1. Analyze the provided change requirements against the existing project specifications.\n"
    "2. For each spec assign a relevance score:\n"
    "   - \"high\"   \xE2\x80\x94 directly impacts the change (same module, same interface)\n"
    "   - \"medium\" \xE2\x80\x94 adjacent context (related module, shared type)\n"
    "   - \"low\"    \xE2\x80\x94 tangentially related (general framework, distant dependency)\n"
    "3. Extract concise key requirements from high/medium-relevance specs applicable to the change.\n"
    "4. Identify contradictions between existing specs and the proposed change requirements.\n\n"
    "Output MUST be a JSON object matching the provided schema exactly.";

asio::awaitable<AgentResult<std::vector<SpecSearchHit>>> EmptySpecStore::search(std::string) const {
  co_return std::vector<SpecSearchHit>{};
}

asio::awaitable<AgentResult<std::string>> EmptySpecStore::load(std::string) const { co_return std::string{}; }

// Capitalised text, unlike the lower-case names the schema and the reader use, so it cannot stand
// in for them.
const char* relevance_text(Relevance r) noexcept {
  switch (r) {
    case Relevance::high: return "High";
    case Relevance::medium: return "Medium";
    case Relevance::low: return "Low";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it keeps the
  // function from running off its end.
  return "High";
}

// Every object level lists all its properties as required and forbids others, so an answer with a
// missing or invented field does not match. The field names repeat those in the readers below.
JsonValue reference_context_schema() {
  JsonValue str(JsonObject{{"type", "string"}});
  JsonObject entry{
      {"type", "object"},
      {"required", JsonArray{"spec_id", "spec_group", "relevance", "key_requirements"}},
      {"properties",
       JsonObject{{"spec_id", str},
                  {"spec_group", str},
                  {"relevance", JsonObject{{"type", "string"}, {"enum", JsonArray{"high", "medium", "low"}}}},
                  {"key_requirements", JsonObject{{"type", "array"}, {"items", str}}}}},
      {"additionalProperties", false},
  };
  JsonObject contradiction{
      {"type", "object"},
      {"required", JsonArray{"spec_id", "requirement", "conflict", "resolution"}},
      {"properties", JsonObject{{"spec_id", str}, {"requirement", str}, {"conflict", str}, {"resolution", str}}},
      {"additionalProperties", false},
  };
  return JsonObject{
      {"type", "object"},
      {"required", JsonArray{"specs", "contradictions"}},
      {"properties", JsonObject{{"specs", JsonObject{{"type", "array"}, {"items", std::move(entry)}}},
                                {"contradictions", JsonObject{{"type", "array"}, {"items", std::move(contradiction)}}}}},
      {"additionalProperties", false},
  };
}

// The numbers passed to require are positions in the name list given to struct_fields, so
// inserting or reordering a name means renumbering the calls.
SpecReferenceEntry read_spec_reference_entry(const records::Node& n) {
  using namespace records;
  auto f = struct_fields(n, "SpecReferenceEntry", {"spec_id", "spec_group", "relevance", "key_requirements"});
  SpecReferenceEntry out;
  out.spec_id = as_string(require(f, 0, "spec_id", n));
  out.spec_group = as_string(require(f, 1, "spec_group", n));
  // The cast relies on the name list having the order of the Relevance enumerators: "medium" is at
  // index 1 and becomes Relevance::medium. Reordering either one alone would silently swap the
  // scores.
  out.relevance = static_cast<Relevance>(read_unit_variant(require(f, 2, "relevance", n), {"high", "medium", "low"}));
  for (const Node& r : as_array(require(f, 3, "key_requirements", n), "string"))
    out.key_requirements.push_back(as_string(r));
  return out;
}

Contradiction read_contradiction(const records::Node& n) {
  using namespace records;
  auto f = struct_fields(n, "Contradiction", {"spec_id", "requirement", "conflict", "resolution"});
  Contradiction out;
  out.spec_id = as_string(require(f, 0, "spec_id", n));
  out.requirement = as_string(require(f, 1, "requirement", n));
  out.conflict = as_string(require(f, 2, "conflict", n));
  out.resolution = as_string(require(f, 3, "resolution", n));
  return out;
}

// A bad entry throws out of the whole read, so no partly filled output is ever returned.
ReferenceContextOutput read_reference_context(const records::Node& n) {
  using namespace records;
  auto f = struct_fields(n, "ReferenceContextOutput", {"specs", "contradictions"});
  ReferenceContextOutput out;
  for (const Node& e : as_array(require(f, 0, "specs", n), "SpecReferenceEntry"))
    out.specs.push_back(read_spec_reference_entry(e));
  for (const Node& c : as_array(require(f, 1, "contradictions", n), "Contradiction"))
    out.contradictions.push_back(read_contradiction(c));
  return out;
}

AgentResult<std::shared_ptr<const ReferenceSpecContextAgent>> ReferenceSpecContextBuilder::build() const {
  if (!provider) return AgentError::text(AgentErrorKind::configuration, "LLM provider is required");
  if (!spec_store) return AgentError::text(AgentErrorKind::configuration, "SpecStore is required");
  ReferenceSpecContextConfig c;
  // The default depends on the provider, so the provider check above has to come first.
  c.model = model ? *model : default_model_for(*provider);
  if (max_specs) c.max_specs = *max_specs;
  c.provider = provider;
  c.spec_store = spec_store;
  // The fallback reviewer gets no model from here, not even one set on this builder: a custom
  // model applies only to the requests for the reference context.
  c.reviewer = reviewer ? reviewer : make_review_agent(provider, ReviewType::spec, std::nullopt);
  return std::make_shared<const ReferenceSpecContextAgent>(std::move(c));
}

namespace {

struct LoadedSpec {
  std::string spec_id;
  std::string text;
  float score = 0;
  std::string content;
};

// Rounds to two places, so 0.876 gives "0.88". snprintf returns the length it wanted, or a
// negative number on failure: the result is capped at the 63 characters the buffer can hold, or
// empty on failure.
std::string two_decimals(float score) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(score));
  return std::string(buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
}

std::string first_text(const std::string& input, const std::vector<LoadedSpec>& specs) {
  std::string out = "## Change Requirements\n\n" + input + "\n\n## Existing Specifications\n\n";
  // An empty search still leads to a model call; the note tells the model that the section is
  // empty on purpose.
  if (specs.empty()) out += "(No matching specs found)\n\n";
  for (const auto& s : specs) {
    out += "### `" + s.spec_id + "` (search relevance: " + two_decimals(s.score) + ")\n\n```\n";
    out += s.content;
    out += "\n```\n\n";
  }
  out += "Analyze the specifications against the change requirements and produce a JSON reference context.";
  return out;
}

// Each request is a fresh conversation, so the requirements, the first answer and the specs are
// all sent again beside the issues. Without specs their section is left out, where the first
// prompt has a note.
std::string revision_text(const std::string& input, const std::string& first, const std::vector<ReviewIssue>& issues,
                          const std::vector<LoadedSpec>& specs) {
  std::string out = "## Change Requirements\n\n" + input + "\n\n## Original Reference Context\n\n" + first +
                    "\n\n## Review Issues\n";
  append_issues(out, issues);
  if (!specs.empty()) {
    out += "\n## Existing Specifications (for reference)\n\n";
    for (const auto& s : specs) {
      out += "### `" + s.spec_id + "`\n\n```\n";
      out += s.content;
      out += "\n```\n\n";
    }
  }
  out += "\nAddress every review issue above and return the fully revised reference context JSON.";
  return out;
}

// Shared by the first and the revised request, so both get the same system prompt, limits and
// checks. The config is held by reference and must stay alive until the call completes.
asio::awaitable<AgentResult<std::string>> structured_call(const ReferenceSpecContextConfig& c, std::string user) {
  CompletionRequest request({Message::system(reference_context_prompt), Message::user(std::move(user))}, c.model);
  request.temperature = c.temperature;
  request.max_tokens = c.max_tokens;
  JsonValue schema = reference_context_schema();  // named: see generate_structured
  auto out = co_await generate_structured(std::move(request), c.provider, std::move(schema), c.max_retries);
  if (auto* e = std::get_if<AgentError>(&out)) co_return std::move(*e);
  const JsonValue& value = std::get<StructuredResponse>(out).value;
  // Run only for its check: the record is thrown away and the model's own value is what gets
  // returned. The catch turns the reader's exception into an error result, as the callers expect.
  try {
    read_reference_context(records::from_value(value));
  } catch (const records::RecordError& e) {
    co_return AgentError::text(AgentErrorKind::schema_validation, "Failed to deserialize output: " + e.message);
  }
  co_return json::write_json(value, json::Layout::pretty);
}

}  // namespace

// Uses config_ through this after each suspension and takes no share of itself, so the caller must
// keep the agent alive until the run ends.
asio::awaitable<AgentResult<std::string>> ReferenceSpecContextAgent::run(std::string input) const {
  auto found = co_await config_.spec_store->search(input);
  if (auto* e = std::get_if<AgentError>(&found)) co_return std::move(*e);
  auto& hits = std::get<std::vector<SpecSearchHit>>(found);
  std::vector<LoadedSpec> specs;
  // Stops at whichever is smaller, the number of hits or max_specs: 25 hits with a limit of 10
  // load 10 specs, one at a time, and a limit of 0 loads none. One failed load ends the run.
  for (std::size_t i = 0; i < hits.size() && i < config_.max_specs; ++i) {
    auto content = co_await config_.spec_store->load(hits[i].spec_id);
    if (auto* e = std::get_if<AgentError>(&content)) co_return std::move(*e);
    // The id can be moved out only now, after load has received its copy.
    specs.push_back(LoadedSpec{std::move(hits[i].spec_id), std::move(hits[i].text), hits[i].score,
                               std::get<std::string>(std::move(content))});
  }
  std::string first_prompt = first_text(input, specs);
  auto first = co_await structured_call(config_, std::move(first_prompt));
  if (auto* e = std::get_if<AgentError>(&first)) co_return std::move(*e);
  auto verdict = co_await config_.reviewer->review(std::get<std::string>(first));
  if (auto* e = std::get_if<AgentError>(&verdict)) co_return std::move(*e);
  const auto& v = std::get<ReviewVerdict>(verdict);
  // Approved and rejected both return the first answer; a rejection is not an error here and its
  // reason is not passed on.
  if (v.kind != ReviewVerdict::Kind::needs_revision) co_return std::move(first);
  std::string revision_prompt = revision_text(input, std::get<std::string>(first), v.issues, specs);
  // The revised answer is checked against the record shape but not reviewed again. If this request
  // fails, its error is the result and the first answer is dropped.
  co_return co_await structured_call(config_, std::move(revision_prompt));
}

}  // namespace vorka::agent
