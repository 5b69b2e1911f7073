// agent/agents/review.hpp: the review agent and its verdicts.
//
//   auto agent = make_review_agent(provider, ReviewType::spec, std::nullopt);
//   AgentResult<ReviewVerdict> v = co_await agent->review("artifact text");
//
// One review is one structured-output operation (retries inside it) with the reviewer prompt
// of the agent's type and the verdict schema, then the validated value read as a verdict. A
// value the schema lets through but the verdict rules refuse ({"verdict": "rejected"} without
// a reason) is "Failed to deserialize verdict: ..." without a retry. The agent is immutable
// and shared; reviews may run at once from any thread.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/llm/record_reader.hpp"
#include "agent/llm/types.hpp"

namespace vorka::agent {

enum class ReviewType : std::uint8_t { spec, code };
enum class IssueSeverity : std::uint8_t { high, medium, low };

const char* severity_text(IssueSeverity s) noexcept;  // "High", "Medium", "Low"

struct ReviewIssue {
  IssueSeverity severity = IssueSeverity::high;
  std::string description;
  std::string suggestion;
  std::optional<std::string> location;
};

struct ReviewVerdict {
  enum class Kind : std::uint8_t { approved, needs_revision, rejected };
  Kind kind = Kind::approved;
  std::vector<ReviewIssue> issues;  // needs_revision
  std::string reason;               // rejected
};

const char* verdict_text(ReviewVerdict::Kind k) noexcept;  // "approved", "needs_revision", "rejected"

// Judges an artifact text.
class Reviewer {
 public:
  virtual ~Reviewer() = default;
  virtual boost::asio::awaitable<AgentResult<ReviewVerdict>> review(std::string artifact) const = 0;
};

using ReviewerRef = std::shared_ptr<const Reviewer>;

struct ReviewAgentConfig {
  std::string model;
  std::optional<std::uint32_t> max_tokens = 4096;
  std::optional<float> temperature = 0.2f;
  std::uint32_t max_retries = 2;
  ReviewType review_type = ReviewType::spec;
  LlmProviderRef provider;
};

class ReviewAgent final : public Reviewer {
 public:
  explicit ReviewAgent(ReviewAgentConfig config) : config_(std::move(config)) {}
  const ReviewAgentConfig& config() const noexcept { return config_; }
  boost::asio::awaitable<AgentResult<ReviewVerdict>> review(std::string artifact) const override;

 private:
  ReviewAgentConfig config_;
};

// A review agent with the defaults; `model` replaces the default model. Without one, Claude
// gets "claude-sonnet-4-20250514" and every other provider the empty model (its own default),
// since the Claude name would fail every review there.
std::shared_ptr<const ReviewAgent> make_review_agent(LlmProviderRef provider, ReviewType type,
                                                     std::optional<std::string> model);

// The model an agent uses when its caller names none, on this provider.
std::string default_model_for(const LlmProvider& provider);

extern const char* const spec_reviewer_prompt;
extern const char* const code_reviewer_prompt;

json::JsonValue verdict_schema();

// The verdict rules over a read tree; throws records::RecordError.
ReviewVerdict read_verdict(const records::Node& n);
// SchemaValidation "Failed to deserialize verdict: ..." when the value does not read.
AgentResult<ReviewVerdict> verdict_from_value(const json::JsonValue& v);

// The numbered issue list shared by the revision prompts: "\n1. [High] d\n   Suggestion: s\n"
// and, with a location, "   Location: l\n".
void append_issues(std::string& out, const std::vector<ReviewIssue>& issues);

// A unit enum given as its JSON text, or as an object whose one key names it with a null value.
// `expected` is "one of `a`, `b`, `c`"; returns the index in `names`. Throws RecordError.
std::size_t read_unit_variant(const records::Node& n, std::initializer_list<const char*> names);

}  // namespace vorka::agent
