// agent/errors.hpp: AgentError, the one error value of the providers and the agents.
//
//   AgentError e = AgentError::text(AgentErrorKind::api, "No choices in response");
//   e.display()   // "API error: No choices in response"
//
// 35 kinds in a fixed order, each with its display template. A kind carries a text, a count
// (max_turns_reached, max_revisions_exceeded, timeout, command_timeout) or nothing
// (context_overflow, not_initialized). `serialization` holds the JSON reader's message with
// its position; `other` displays its text alone. The Python binding raises every AgentError
// as RuntimeError with display().
// Threads: a plain value; moved between threads freely.
#pragma once

#include <cstdint>
#include <string>

#include "fetch/errors.hpp"

namespace vorka::agent {

enum class AgentErrorKind : std::uint8_t {
  provider,
  tool_execution,
  tool_not_found,
  approval_required,
  approval_denied,
  security_violation,
  path_not_allowed,
  command_not_allowed,
  max_turns_reached,
  max_revisions_exceeded,
  malformed_response,
  platform_integration,
  context_overflow,
  streaming,
  configuration,
  timeout,
  not_initialized,
  unsupported_operation,
  http,
  api,
  model_not_found,
  invalid_request,
  stream_transport,
  invalid_arguments,
  validation_failed,
  file_not_found,
  file_operation,
  pattern,
  edit_failed,
  schema_validation,
  command_failed,
  command_timeout,
  serialization,
  io,
  other,
  count_,
};

struct AgentError {
  AgentErrorKind kind = AgentErrorKind::other;
  std::string payload;        // the text of every text-carrying kind
  std::uint64_t number = 0;   // the count or seconds of the numeric kinds
  // False for a failure another try would only repeat with its side effects: a tool that ran
  // and returned a result that has no JSON form. The tool executor does not try it again.
  bool retryable = true;

  static AgentError text(AgentErrorKind kind, std::string payload) { return {kind, std::move(payload), 0}; }
  static AgentError count(AgentErrorKind kind, std::uint64_t n) { return {kind, {}, n}; }
  // Http from the HTTP client's error: its display text, passed through the redaction.
  static AgentError from_fetch(const fetch::FetchError& e);
  // StreamTransport, likewise.
  static AgentError stream_transport(const fetch::FetchError& e);

  std::string display() const;
};

// The display template of a kind ("HTTP error: {}", "Context overflow: token budget exceeded").
const char* agent_error_template(AgentErrorKind kind) noexcept;

}  // namespace vorka::agent
