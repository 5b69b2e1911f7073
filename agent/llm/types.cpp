// agent/llm/types.cpp: role texts, the shared model check and small body helpers.
#include "agent/llm/types.hpp"

#include <cmath>

#include "core/error.hpp"

namespace vorka::agent {

// Maps message roles to lowercase words and back, checks a model name against a provider's own
// list, and turns a temperature into a JSON value.
const char* role_text(MessageRole role) noexcept {
  switch (role) {
    case MessageRole::system: return "system";
    case MessageRole::user: return "user";
    case MessageRole::assistant: return "assistant";
    case MessageRole::tool: return "tool";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "user";
}

// Matching is byte-exact: "User" gives nullopt.
std::optional<MessageRole> parse_role(std::string_view text) noexcept {
  if (text == "system") return MessageRole::system;
  if (text == "user") return MessageRole::user;
  if (text == "assistant") return MessageRole::assistant;
  if (text == "tool") return MessageRole::tool;
  return std::nullopt;
}

std::optional<AgentError> LlmProvider::validate_model(std::string_view model) const {
  for (const auto& m : supported_models())
    if (m == model) return std::nullopt;
  return AgentError::text(AgentErrorKind::model_not_found,
                          fill("Model '{}' is not supported by provider '{}'", model, provider_name()));
}

json::JsonValue temperature_json(float t) {
  if (!std::isfinite(t)) return json::JsonValue(nullptr);
  // Widening is exact, so 0.7f goes out as about 0.69999999, not 0.7.
  return json::JsonValue(static_cast<double>(t));
}

}  // namespace vorka::agent
