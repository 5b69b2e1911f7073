// agent/agents/restructure.cpp: the restructure agent's prompt and run.
#include "agent/agents/restructure.hpp"
#include "core/awaitable.hpp"

#include <algorithm>

#include "agent/agents/review.hpp"
#include "agent/structured.hpp"
#include "core/error.hpp"

namespace vorka::agent {

namespace asio = boost::asio;

// Turns a free-text intent into a typed answer, either clarifying questions or issues, through one
// structured model request. The builder fills a config with fallbacks and hands out a shared
// agent; run searches the spec store, cuts the hits, lays out the user message, asks for JSON
// under the restructure schema and reads the value into records. Failures travel as the AgentError
// alternative of each result, so run tests every one before using the value. The agent has to be
// owned by a shared_ptr, because run calls shared_from_this.
const char* const restructure_system_prompt =
    "You are an expert software requirements analyst.\n"
    "\n"
    "Your job:\n"
    "1. Analyze the user's intent against existing project specs.\n"
    "2. Decide: is there enough information to produce well-formed issues?\n"
    "   - If NO: produce specific, spec-informed clarifying questions.\n"
    "   - If YES: produce structured issues with acceptance criteria.\n"
    "\n"
    "Rules for questions:\n"
    "- Questions must reference concrete existing specs (traits, types, modules).\n"
    "- Never ask generic questions like \"what feature do you need?\".\n"
    "- Include suggestions to help the user choose.\n"
    "\n"
    "Rules for issues:\n"
    "- Each issue title must follow conventional commit format (e.g. \"feat(auth): ...\").\n"
    "- Acceptance criteria must be testable and concrete.\n"
    "- Scope: \"small\" (<1 day), \"medium\" (1-3 days), \"large\" (>3 days).\n"
    "- Priority: \"P0\" (critical), \"P1\" (high), \"P2\" (medium), \"P3\" (low).\n"
    "\n"
    "Output MUST be a JSON object matching the provided schema.";

std::string restructure_prompt(const RestructureInput& input, const std::vector<SpecSearchHit>& specs) {
  std::string out = fill("## Intent\n\n{}\n\n", input.intent);
  if (!input.clarifications.empty()) {
    out += "## Clarification History\n\n";
    for (const auto& [q, a] : input.clarifications) out += fill("**Q:** {}\n**A:** {}\n\n", q, a);
  }
  // The section appears in both cases; with no hits it carries a placeholder line in place of the
  // specs.
  if (specs.empty()) {
    out += "## Spec Context\n\n(No matching specs found)\n\n";
  } else {
    out += "## Relevant Spec Context\n\n";
    for (const auto& s : specs) out += fill("### `{}`\n\n```\n{}\n```\n\n", s.spec_id, s.text);
  }
  out += "Based on the above, produce a structured JSON output.";
  return out;
}

AgentResult<std::shared_ptr<const RestructureAgent>> RestructureAgentBuilder::build() const {
  if (!provider) return AgentError::text(AgentErrorKind::configuration, "RestructureAgent: provider is required");
  RestructureConfig c;
  c.provider = provider;
  // default_model_for dereferences the provider, so the null check has to come first. Only an
  // unset model falls back; an empty string set by the caller is kept.
  c.model = model ? *model : default_model_for(*provider);
  c.spec_store = spec_store ? spec_store : std::make_shared<EmptySpecStore>();
  // Unset limits leave the config defaults, 10 specs and 2 retries. An explicit 0 counts as set,
  // and for max_specs it drops every hit.
  if (max_specs) c.max_specs = *max_specs;
  if (max_retries) c.max_retries = *max_retries;
  return std::shared_ptr<const RestructureAgent>(std::make_shared<RestructureAgent>(std::move(c)));
}

asio::awaitable<AgentResult<RestructureOutput>> RestructureAgent::run(RestructureInput input) const {
  auto self = shared_from_this();  // the run keeps the agent, its provider and store alive
  const RestructureConfig& cfg = self->config_;
  // Arguments are named values: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::string query = input.intent;
  auto found = co_await cfg.spec_store->search(std::move(query));
  if (auto* e = std::get_if<AgentError>(&found)) co_return std::move(*e);
  auto& specs = std::get<std::vector<SpecSearchHit>>(found);
  // The min keeps resize from growing the vector: with a cap of 10, 3 hits stay 3 and 25 become
  // 10. The front of the list is kept, so the store's order decides which hits survive.
  specs.resize(std::min(specs.size(), cfg.max_specs));

  CompletionRequest request({Message::system(restructure_system_prompt), Message::user(restructure_prompt(input, specs))},
                            cfg.model);
  request.temperature = cfg.temperature;
  request.max_tokens = cfg.max_tokens;
  LlmProviderRef provider = cfg.provider;
  json::JsonValue schema = restructure_output_schema();
  auto answered = co_await generate_structured(std::move(request), std::move(provider), std::move(schema),
                                               cfg.max_retries);
  if (auto* e = std::get_if<AgentError>(&answered)) co_return std::move(*e);
  // The schema requires only the type key, so a conforming value can still fail here:
  // create_issues without a summary ends as "Failed to deserialize output: missing field
  // `summary`".
  auto read = read_restructure_output(std::get<StructuredResponse>(answered).value);
  if (auto* fault = std::get_if<std::string>(&read))
    co_return AgentError::text(AgentErrorKind::schema_validation, fill("Failed to deserialize output: {}", *fault));
  co_return std::get<RestructureOutput>(std::move(read));
}

}  // namespace vorka::agent
