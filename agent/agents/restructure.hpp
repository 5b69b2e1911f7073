// agent/agents/restructure.hpp: the restructure agent: an intent (with earlier clarifications)
// into clarifying questions or issues.
//
//   RestructureAgentBuilder b;
//   b.provider = provider;                       // spec_store defaults to an EmptySpecStore
//   auto agent = std::get<std::shared_ptr<const RestructureAgent>>(b.build());
//   AgentResult<RestructureOutput> out = co_await agent->run(input);
//
// A run searches the SpecStore with the intent, lays out one Markdown user message and asks
// for one structured answer under restructure_output_schema() (agent/structured.hpp: retried
// up to max_retries times on a malformed or non-conforming answer; a provider error ends the
// run). The conforming value is then read as a RestructureOutput; a reading fault is final.
// Immutable once built; runs may proceed at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agents/restructure_records.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/reference_spec_context.hpp"

namespace vorka::agent {

struct RestructureInput {
  std::string intent;
  std::string project_id;  // carried, not sent
  std::vector<std::pair<std::string, std::string>> clarifications;  // (question, answer), oldest first
};

extern const char* const restructure_system_prompt;

struct RestructureConfig {
  std::string model;
  std::optional<std::uint32_t> max_tokens = 4096;
  std::optional<float> temperature = 0.3f;
  std::size_t max_specs = 10;
  std::uint32_t max_retries = 2;
  LlmProviderRef provider;
  SpecStoreRef spec_store;
};

// The user message from the input and the kept search results.
std::string restructure_prompt(const RestructureInput& input, const std::vector<SpecSearchHit>& specs);

class RestructureAgent final : public std::enable_shared_from_this<RestructureAgent> {
 public:
  explicit RestructureAgent(RestructureConfig config) : config_(std::move(config)) {}
  const RestructureConfig& config() const noexcept { return config_; }
  boost::asio::awaitable<AgentResult<RestructureOutput>> run(RestructureInput input) const;

 private:
  RestructureConfig config_;
};

// On a provider other than "anthropic" an unset model is the empty model (the provider's default).
struct RestructureAgentBuilder {
  LlmProviderRef provider;
  std::optional<std::string> model;
  SpecStoreRef spec_store;
  std::optional<std::size_t> max_specs;
  std::optional<std::uint32_t> max_retries;
  AgentResult<std::shared_ptr<const RestructureAgent>> build() const;
};

}  // namespace vorka::agent
