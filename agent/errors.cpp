// agent/errors.cpp: the display texts of AgentError.
#include "agent/errors.hpp"

#include <array>


namespace vorka::agent {
namespace {

// Turns an AgentError into its display text: the kind picks a template, and its first "{}" gives
// way to the number or the payload. The table is indexed by the enumerator's value, so its order
// must match AgentErrorKind exactly; a kind added without its text leaves a null pointer at the
// end.
constexpr std::array<const char*, static_cast<std::size_t>(AgentErrorKind::count_)> templates = {
    "LLM provider error: {}",
    "Tool execution failed: {}",
    "Tool not found: {}",
    "Tool requires approval: {}",
    "Approval denied by user: {}",
    "Security policy violation: {}",
    "Path not allowed: {}",
    "Command not allowed: {}",
    "Maximum turns reached: {}",
    "Maximum revisions exceeded: {}",
    "Malformed LLM response: {}",
    "Platform integration error: {}",
    "Context overflow: token budget exceeded",
    "Streaming error: {}",
    "Configuration error: {}",
    "Timeout after {}s",
    "Agent not initialized",
    "Operation not supported by this adapter: {}",
    "HTTP error: {}",
    "API error: {}",
    "Model not found: {}",
    "Invalid request: {}",
    "Streaming error: {}",
    "Invalid arguments: {}",
    "Validation failed: {}",
    "File not found: {}",
    "File operation failed: {}",
    "Pattern error: {}",
    "Edit failed: {}",
    "Schema validation failed: {}",
    "Command failed: {}",
    "Command timed out after {}s",
    "Serialization error: {}",
    "IO error: {}",
    "{}",
};

// A kind missing here displays its payload, which AgentError::count leaves empty.
bool numeric(AgentErrorKind k) {
  return k == AgentErrorKind::max_turns_reached || k == AgentErrorKind::max_revisions_exceeded ||
         k == AgentErrorKind::timeout || k == AgentErrorKind::command_timeout;
}

}  // namespace

// The index is unchecked: count_ itself is one past the last template.
const char* agent_error_template(AgentErrorKind kind) noexcept { return templates[static_cast<std::size_t>(kind)]; }

// For example, count(timeout, 30) gives "Timeout after 30s".
std::string AgentError::display() const {
  std::string_view tpl = agent_error_template(kind);
  auto at = tpl.find("{}");
  // A template without a placeholder drops the payload.
  if (at == std::string_view::npos) return std::string(tpl);
  std::string out(tpl.substr(0, at));
  out += numeric(kind) ? std::to_string(number) : payload;
  // Only the template is searched, so a "{}" inside the payload stays as it is.
  out += tpl.substr(at + 2);
  return out;
}

}  // namespace vorka::agent
