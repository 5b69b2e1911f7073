// agent/structured.hpp: a JSON answer that satisfies a JSON Schema, from any provider.
//
//   auto out = co_await generate_structured(std::move(request), provider, schema, 2);
//   // StructuredResponse{response (content = compact JSON of value), value}, or AgentError
//
// The request is prepared per provider name: "anthropic" gets the forced "__structured_output"
// tool, "google" the "response_mime_type" / "response_schema" entries, "openai" a strict
// "response_format"; any other provider is sent the request unchanged and must answer JSON
// text. An answer that does not read as JSON or breaks the schema is asked for again, up to
// max_retries more times, each retry adding one user message that quotes the fault (never
// the failed answer). A provider error ends the operation at once and is never retried.
// Schemas are JSON Schema draft 7, checked by valijson; its first violation's description is
// the text the model and the caller see.
// Threads: pure functions and one coroutine; the only suspension points are the provider calls.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/llm/types.hpp"

namespace vorka::agent {

extern const char* const structured_tool_name;         // "__structured_output"
extern const char* const structured_tool_description;  // the 102-character tool description

struct StructuredResponse {
  CompletionResponse response;
  json::JsonValue value;
};

struct PreparedRequest {
  CompletionRequest request;
  bool tool_mode = false;  // the answer comes as the structured-output tool's input
};

PreparedRequest prepare_structured_request(CompletionRequest request, const json::JsonValue& schema,
                                           std::string_view provider_name);

// The answer's JSON value: in tool mode the first "__structured_output" call's arguments,
// else the whole content read as one JSON document. SchemaValidation on text that is not JSON.
AgentResult<json::JsonValue> extract_structured_json(const CompletionResponse& response, bool tool_mode);

// Nothing when the value satisfies the schema; SchemaValidation with "Invalid schema: ..." or
// the validator's description of the first violation otherwise.
std::optional<AgentError> validate_structured_json(const json::JsonValue& value, const json::JsonValue& schema);

// The message that asks the model again after a failed attempt.
std::string structured_retry_text(std::string_view last_error);

boost::asio::awaitable<AgentResult<StructuredResponse>> generate_structured(CompletionRequest request,
                                                                           LlmProviderRef provider,
                                                                           json::JsonValue schema,
                                                                           std::uint32_t max_retries);

}  // namespace vorka::agent
