// agent/agents/code_agent/mod.hpp: the code agent: a specification in, a pull request out.
//
//   CodeAgentBuilder b;
//   b.provider = provider;
//   b.platform = platform;                     // required
//   auto agent = std::get<std::shared_ptr<const CodeAgent>>(b.build());
//   AgentResult<std::string> pr = co_await agent->run(spec);   // the pull request's text
//
// A run reads the task text's "## Changes" list into ordered tasks, has a model write every
// file as file blocks (creator), a code reviewer judge them and a model revise them in a
// create-review-revise cycle, and publishes the approved files (platform.hpp). Immutable once
// built; runs may proceed at once and share only the provider, reviewer and platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/agents/code_agent/platform.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/coding.hpp"
#include "agent/agents/review.hpp"

namespace vorka::agent {

// A model turned into a TaskAgent: one system prompt, the task as the user message, the
// reply's text as the result. The handler is not used.
struct LlmTaskAgentConfig {
  std::string system_prompt;
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  LlmProviderRef provider;
};

class LlmTaskAgent final : public TaskAgent, public std::enable_shared_from_this<LlmTaskAgent> {
 public:
  explicit LlmTaskAgent(LlmTaskAgentConfig config) : config_(std::move(config)) {}
  boost::asio::awaitable<AgentResult<std::string>> run(std::string task) const override;
  boost::asio::awaitable<AgentResult<std::string>> run_with_handler(std::string task,
                                                                    StreamHandler& handler) const override;

 private:
  LlmTaskAgentConfig config_;
};

extern const char* const code_creator_prompt;
extern const char* const code_reviser_prompt;

struct CodeAgentConfig {
  std::string model;
  PublishSettings publish;
  std::optional<std::uint32_t> max_tokens = 8192;
  std::optional<float> temperature = 0.0f;
  std::uint32_t max_revisions = 3;
  LlmProviderRef provider;
  ReviewerRef reviewer;
};

class CodeAgent final : public TaskAgent, public std::enable_shared_from_this<CodeAgent> {
 public:
  explicit CodeAgent(CodeAgentConfig config) : config_(std::move(config)) {}
  const CodeAgentConfig& config() const noexcept { return config_; }
  boost::asio::awaitable<AgentResult<std::string>> run(std::string task) const override;
  boost::asio::awaitable<AgentResult<std::string>> run_with_handler(std::string task,
                                                                    StreamHandler& handler) const override;

 private:
  CodeAgentConfig config_;
};

// Without a reviewer, a code reviewer on the same provider and the agent's model (max_tokens 4096,
// temperature 0.2, two retries). On a provider other than "anthropic" an unset model, and so
// that reviewer's, is the empty model (the provider's default).
struct CodeAgentBuilder {
  LlmProviderRef provider;
  PlatformAdapterRef platform;
  ReviewerRef reviewer;
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_revisions;
  AgentResult<std::shared_ptr<const CodeAgent>> build() const;
};

}  // namespace vorka::agent
