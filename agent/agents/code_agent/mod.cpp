// agent/agents/code_agent/mod.cpp: the creator and reviser, the cycle and the run.
#include "agent/agents/code_agent/mod.hpp"
#include "core/awaitable.hpp"

#include "agent/agents/code_agent/tasks.hpp"
#include "agent/agents/crr.hpp"

namespace vorka::agent {

namespace asio = boost::asio;

// The block form asked for in rule 1 is the one parse_file_blocks looks for when the result is
// published, so the tag and its path attribute must change in both places together.
const char* const code_creator_prompt =
    "You are an expert Rust/software engineer.\nYour task: implement a specification exactly as written.\n\nRules:\n"
    "1. Output ONLY <file path=\"...\">...</file> blocks \xE2\x80\x94 no commentary outside them.\n"
    "2. Implement every file listed in the ## Changes section.\n3. Follow existing code style and module "
    "conventions.\n4. Include #[cfg(test)] unit tests for all public functions.\n5. Handle errors with the existing "
    "DrelnError type.";

// Rule 3 matters because publishing reads the cycle's final artifact alone: a file left out of
// that text would not be in the commit.
const char* const code_reviser_prompt =
    "You are an expert Rust/software engineer performing a revision.\nYou will receive a previous implementation and "
    "a list of review issues.\n\nRules:\n1. Address every review issue listed.\n2. Output the FULL revised files as "
    "<file path=\"...\">...</file> blocks.\n3. Do not omit unchanged files \xE2\x80\x94 include all files from the "
    "original output.\n4. Do not add commentary outside the <file> blocks.";

// One call without a retry. A provider error is handed on unchanged, and a reply is returned
// untrimmed, even when it is empty.
asio::awaitable<AgentResult<std::string>> LlmTaskAgent::run(std::string task) const {
  // Keeps the config behind cfg alive while the call is suspended.
  auto self = shared_from_this();
  const LlmTaskAgentConfig& cfg = self->config_;
  CompletionRequest request({Message::system(cfg.system_prompt), Message::user(std::move(task))}, cfg.model);
  request.temperature = cfg.temperature;
  request.max_tokens = cfg.max_tokens;
  auto answered = co_await cfg.provider->complete(std::move(request));
  if (auto* e = std::get_if<AgentError>(&answered)) co_return std::move(*e);
  co_return std::get<CompletionResponse>(std::move(answered)).content;
}

asio::awaitable<AgentResult<std::string>> LlmTaskAgent::run_with_handler(std::string task, StreamHandler&) const {
  auto out = co_await run(std::move(task));
  co_return out;
}

AgentResult<std::shared_ptr<const CodeAgent>> CodeAgentBuilder::build() const {
  if (!provider) return AgentError::text(AgentErrorKind::configuration, "CodeAgent: provider is required");
  if (!platform) return AgentError::text(AgentErrorKind::configuration, "CodeAgent: platform is required");
  CodeAgentConfig c;
  c.provider = provider;
  c.publish.platform = platform;
  // The model has to be settled before the reviewer, because a reviewer made here is given
  // c.model. A reviewer set by the caller is taken as it is.
  c.model = model ? *model : default_model_for(*provider);
  if (max_revisions) c.max_revisions = *max_revisions;
  c.reviewer = reviewer ? reviewer : make_review_agent(provider, ReviewType::code, c.model);
  return std::shared_ptr<const CodeAgent>(std::make_shared<CodeAgent>(std::move(c)));
}

asio::awaitable<AgentResult<std::string>> CodeAgent::run(std::string task) const {
  auto self = shared_from_this();  // the run keeps the agent, provider, reviewer and platform alive
  const CodeAgentConfig& cfg = self->config_;
  // Both the change list and the prompt are read from the same task text. A specification without
  // planned changes still runs; its prompt just has no order section.
  std::string prompt = code_agent_prompt(task, implementation_tasks(planned_changes(task)));
  // Creator and reviser differ only in their system prompt. They are made with make_shared because
  // LlmTaskAgent::run calls shared_from_this.
  auto participant = [&](const char* system_prompt) {
    return std::make_shared<LlmTaskAgent>(
        LlmTaskAgentConfig{system_prompt, cfg.model, cfg.max_tokens, cfg.temperature, cfg.provider});
  };
  CrrCycleBuilder b;
  b.creator = participant(code_creator_prompt);
  b.reviewer = cfg.reviewer;
  b.reviser = participant(code_reviser_prompt);
  b.max_revisions = cfg.max_revisions;
  auto cycle = crr_cycle_build(std::move(b));
  if (auto* e = std::get_if<AgentError>(&cycle)) co_return std::move(*e);
  // Arguments are named values: g++ 12 may destroy a temporary inside a co_await expression twice.
  CrrCycle built = std::get<CrrCycle>(std::move(cycle));
  auto outcome = co_await crr_cycle_run(std::move(built), std::move(prompt));
  // A failed cycle returns here, so the platform is not called for it.
  if (auto* e = std::get_if<AgentError>(&outcome)) co_return std::move(*e);
  auto& done = std::get<CrrOutcome>(outcome);
  // Only the artifact is moved out of the outcome, so the revision count beside it can still be
  // read in the same call.
  auto published = co_await publish_files(cfg.publish, std::move(done.artifact), done.revision_count);
  co_return published;
}

asio::awaitable<AgentResult<std::string>> CodeAgent::run_with_handler(std::string task, StreamHandler&) const {
  auto out = co_await run(std::move(task));
  co_return out;
}

}  // namespace vorka::agent
