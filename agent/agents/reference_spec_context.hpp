// agent/agents/reference_spec_context.hpp: the reference-spec context agent, its store
// interface and its output record.
//
//   ReferenceSpecContextBuilder b;
//   b.provider = provider;
//   b.spec_store = std::make_shared<EmptySpecStore>();
//   auto agent = std::get<std::shared_ptr<const ReferenceSpecContextAgent>>(b.build());
//   AgentResult<std::string> json_text = co_await agent->run("change requirements");
//
// A run searches the store with the input, loads the first max_specs hits in the store's
// order, asks for a ReferenceContextOutput as structured output, has the reviewer look at the
// answer once and, on NeedsRevision, asks once more with the issues. The result is the
// model's JSON value written pretty (two spaces) in the model's key order. The agent, the store
// and the reviewer are shared read-only; runs may proceed at once, each strictly sequential.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agents/review.hpp"
#include "agent/llm/record_reader.hpp"
#include "agent/llm/types.hpp"

namespace vorka::agent {

struct SpecSearchHit {
  std::string spec_id;
  std::string text;
  float score = 0;
};

class SpecStore {
 public:
  virtual ~SpecStore() = default;
  virtual boost::asio::awaitable<AgentResult<std::vector<SpecSearchHit>>> search(std::string query) const = 0;
  virtual boost::asio::awaitable<AgentResult<std::string>> load(std::string spec_id) const = 0;
};

using SpecStoreRef = std::shared_ptr<const SpecStore>;

// Finds nothing and loads empty texts; never fails.
class EmptySpecStore final : public SpecStore {
 public:
  boost::asio::awaitable<AgentResult<std::vector<SpecSearchHit>>> search(std::string query) const override;
  boost::asio::awaitable<AgentResult<std::string>> load(std::string spec_id) const override;
};

enum class Relevance : std::uint8_t { high, medium, low };
const char* relevance_text(Relevance r) noexcept;  // "High", "Medium", "Low"

struct SpecReferenceEntry {
  std::string spec_id;
  std::string spec_group;
  Relevance relevance = Relevance::high;
  std::vector<std::string> key_requirements;
};

struct Contradiction {
  std::string spec_id;
  std::string requirement;
  std::string conflict;
  std::string resolution;
};

struct ReferenceContextOutput {
  std::vector<SpecReferenceEntry> specs;
  std::vector<Contradiction> contradictions;
};

json::JsonValue reference_context_schema();

// The record rules over a read tree (object or positional array forms); throws RecordError.
ReferenceContextOutput read_reference_context(const records::Node& n);
SpecReferenceEntry read_spec_reference_entry(const records::Node& n);
Contradiction read_contradiction(const records::Node& n);

extern const char* const reference_context_prompt;

struct ReferenceSpecContextConfig {
  std::string model;
  std::optional<std::uint32_t> max_tokens = 4096;
  std::optional<float> temperature = 0.3f;
  std::size_t max_specs = 10;
  std::uint32_t max_retries = 2;
  LlmProviderRef provider;
  SpecStoreRef spec_store;
  ReviewerRef reviewer;
};

class ReferenceSpecContextAgent final {
 public:
  explicit ReferenceSpecContextAgent(ReferenceSpecContextConfig config) : config_(std::move(config)) {}
  const ReferenceSpecContextConfig& config() const noexcept { return config_; }
  boost::asio::awaitable<AgentResult<std::string>> run(std::string input) const;

 private:
  ReferenceSpecContextConfig config_;
};

// Without a model, Claude gets "claude-sonnet-4-20250514" and other providers their own
// default; without a reviewer, a spec review agent on the same provider (its model likewise).
struct ReferenceSpecContextBuilder {
  LlmProviderRef provider;
  SpecStoreRef spec_store;
  ReviewerRef reviewer;
  std::optional<std::string> model;
  std::optional<std::size_t> max_specs;

  AgentResult<std::shared_ptr<const ReferenceSpecContextAgent>> build() const;
};

}  // namespace vorka::agent
