// agent/agents/change_spec.hpp: the change-spec agent, which writes one specification for one
// issue, and its input record.
//
//   ChangeSpecAgentBuilder b;
//   b.provider = provider;
//   auto agent = std::get<std::shared_ptr<const ChangeSpecAgent>>(b.build());
//   AgentResult<std::string> spec = co_await agent->run(input_text);
//
// The input is normally the JSON of a ChangeSpecInput (an issue with its reference context),
// laid out as a Markdown prompt; any other text is sent as it is. Plain text completion: an
// empty answer or a provider error is retried up to max_retries times, each retry adding one
// user message that names the failure. Immutable once built; runs may proceed at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/agents/coding.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/reference_spec_context.hpp"
#include "agent/agents/restructure_records.hpp"

namespace vorka::agent {

struct ChangeSpecInput {
  StructuredIssue issue;
  ReferenceContextOutput context;
};

// The record, or the reader's text ("... at line L column C") when the text is not one.
std::variant<ChangeSpecInput, std::string> read_change_spec_input(std::string_view text);
// The same over a read tree; throws records::RecordError.
ChangeSpecInput read_change_spec_input(const records::Node& root);

extern const char* const change_spec_system_prompt;
std::string change_spec_prompt(const ChangeSpecInput& input);

struct ChangeSpecConfig {
  std::string model;
  std::optional<std::uint32_t> max_tokens = 8192;
  std::optional<float> temperature = 0.3f;
  std::uint32_t max_retries = 2;
  LlmProviderRef provider;
};

class ChangeSpecAgent final : public TaskAgent, public std::enable_shared_from_this<ChangeSpecAgent> {
 public:
  explicit ChangeSpecAgent(ChangeSpecConfig config) : config_(std::move(config)) {}
  const ChangeSpecConfig& config() const noexcept { return config_; }
  boost::asio::awaitable<AgentResult<std::string>> run(std::string task) const override;
  boost::asio::awaitable<AgentResult<std::string>> run_with_handler(std::string task,
                                                                    StreamHandler& handler) const override;

 private:
  ChangeSpecConfig config_;
};

// On a provider other than "anthropic" an unset model is the empty model (the provider's default).
struct ChangeSpecAgentBuilder {
  LlmProviderRef provider;
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_retries;
  AgentResult<std::shared_ptr<const ChangeSpecAgent>> build() const;
};

}  // namespace vorka::agent
