// agent/structured.cpp: preparing, reading, checking and retrying structured answers.
#include "agent/structured.hpp"
#include "core/awaitable.hpp"

#include "agent/schema_adapter.hpp"

#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <exception>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {

namespace asio = boost::asio;
using json::JsonObject;
using json::JsonValue;

// Gets JSON that fits a schema out of a model by shaping the request for the provider, then
// reading and checking each answer. generate_structured prepares the request once and loops: it
// sends a copy, extracts the value, validates it against the same schema, and either returns it or
// appends the fault as a user message and sends again. The tool_mode flag set during preparation
// travels on to extraction, so the answer is looked for where the request asked for it. Extraction
// and validation faults both end up as text in last_error, which feeds the next attempt and the
// final error.
const char* const structured_tool_name = "__structured_output";
const char* const structured_tool_description =
    "Extract structured data matching the required schema. You MUST call this tool with the extracted data.";

PreparedRequest prepare_structured_request(CompletionRequest request, const JsonValue& schema,
                                           std::string_view provider_name) {
  PreparedRequest out;
  if (provider_name == "anthropic") {
    // The tool list is optional in a request; creating it only when absent keeps the tools the
    // caller already offered, with the structured one added after them.
    if (!request.tools) request.tools.emplace();
    request.tools->push_back(ToolDefinition{structured_tool_name, structured_tool_description, schema});
    out.tool_mode = true;
  } else if (provider_name == "google") {
    // insert_or_assign, so an entry the caller set under the same key gives way to this one.
    request.extra_params.insert_or_assign("response_mime_type", JsonValue("application/json"));
    request.extra_params.insert_or_assign("response_schema", schema);
  } else if (provider_name == "openai") {
    request.extra_params.insert_or_assign(
        "response_format",
        JsonValue(JsonObject{{"type", "json_schema"},
                             {"json_schema", JsonObject{{"name", "structured_output"}, {"strict", true},
                                                        {"schema", schema}}}}));
  }
  out.request = std::move(request);
  return out;
}

AgentResult<JsonValue> extract_structured_json(const CompletionResponse& response, bool tool_mode) {
  // A matching call wins over the text, and its arguments come back not yet checked against the
  // schema. When no call matches, control falls through to the content, so a model that answered
  // in plain JSON text still succeeds in tool mode.
  if (tool_mode && response.tool_calls)
    for (const auto& call : *response.tool_calls)
      if (call.name == structured_tool_name) return call.arguments;
  try {
    return json::parse_json(response.content,
                            json::ReadOptions{.max_depth = json::max_json_depth, .excerpt = false, .big_integers = true});
  } catch (const json::JsonError& e) {
    return AgentError::text(AgentErrorKind::schema_validation,
                            fill(tool_mode ? "No structured output found: {}" : "Invalid JSON in response: {}",
                                 e.message()));
  }
}

std::optional<AgentError> validate_structured_json(const JsonValue& value, const JsonValue& schema) {
  valijson::Schema compiled;
  try {
    valijson::SchemaParser parser;  // draft 7
    parser.populateSchema(schema::JsonAdapter(schema), compiled);
  } catch (const std::exception& e) {
    return AgentError::text(AgentErrorKind::schema_validation, fill("Invalid schema: {}", e.what()));
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  bool ok = false;
  try {
    ok = validator.validate(compiled, schema::JsonAdapter(value), &results);
  } catch (const std::exception& e) {
    // A pattern the regex engine cannot take, for one.
    return AgentError::text(AgentErrorKind::schema_validation, fill("Invalid schema: {}", e.what()));
  }
  if (ok) return std::nullopt;
  valijson::ValidationResults::Error first;
  // A failed validation that recorded no error must still be reported as one, hence the fixed
  // text.
  if (!results.popError(first)) return AgentError::text(AgentErrorKind::schema_validation, "Validation failed");
  return AgentError::text(AgentErrorKind::schema_validation, std::move(first.description));
}

std::string structured_retry_text(std::string_view last_error) {
  return fill(
      "Your previous response had a validation error: {}. Please fix and try again. The output must conform to "
      "the JSON schema.",
      last_error);
}

asio::awaitable<AgentResult<StructuredResponse>> generate_structured(CompletionRequest request,
                                                                    LlmProviderRef provider, JsonValue schema,
                                                                    std::uint32_t max_retries) {
  auto prepared = prepare_structured_request(std::move(request), schema, provider->provider_name());
  std::string last_error;
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A copy, because the call below moves its argument away while prepared.request has to survive
    // for the next attempt.
    CompletionRequest request = prepared.request;  // named: g++ 12 may destroy a co_await temporary twice
    auto reply = co_await provider->complete(std::move(request));
    if (auto* e = std::get_if<AgentError>(&reply)) co_return std::move(*e);
    auto& response = std::get<CompletionResponse>(reply);
    auto value = extract_structured_json(response, prepared.tool_mode);
    if (auto* e = std::get_if<AgentError>(&value)) {
      last_error = std::move(e->payload);
    } else if (auto fault = validate_structured_json(std::get<JsonValue>(value), schema)) {
      last_error = std::move(fault->payload);
    } else {
      // Must come before the value is moved out on the next line. It also gives a tool-mode
      // response, whose answer sat in the call's arguments, the same JSON content as the others.
      response.content = json::write_json(std::get<JsonValue>(value));
      co_return StructuredResponse{std::move(response), std::get<JsonValue>(std::move(value))};
    }
    // Tested after the attempt, so max_retries 2 allows attempts 0, 1 and 2, and max_retries 0
    // still makes one provider call.
    if (attempt >= max_retries) break;
    // The messages accumulate: a third attempt carries the faults of the first and the second.
    prepared.request.messages.push_back(Message::user(structured_retry_text(last_error)));
  }
  co_return AgentError::text(AgentErrorKind::schema_validation,
                             fill("Failed after {} retries. Last error: {}", max_retries, last_error));
}

}  // namespace vorka::agent
