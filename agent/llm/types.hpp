// agent/llm/types.hpp: the vendor-neutral records of a model call and the provider interface.
//
//   CompletionRequest req({Message::user("hi")}, "");       // "" = the provider's default model
//   req.temperature = 0.7f;
//   auto out = co_await provider->complete(std::move(req)); // CompletionResponse or AgentError
//
// Records are plain values that own everything they hold; a copy is deep. A provider is
// immutable once built and shared (LlmProvider held by shared_ptr): any number of calls may run
// on it at once from any io thread, and nothing here locks. Each call performs exactly one
// HTTP exchange and never retries; dropping its awaitable abandons the exchange.
#pragma once

#include "core/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/errors.hpp"
#include "core/json/value.hpp"

namespace vorka::agent {

enum class MessageRole : std::uint8_t { system, user, assistant, tool };

const char* role_text(MessageRole role) noexcept;  // "system", "user", "assistant", "tool"
std::optional<MessageRole> parse_role(std::string_view text) noexcept;

// A tool call of a model, and (same shape) a tool offered to a model.
struct ToolCall {
  std::string id;
  std::string name;
  json::JsonValue arguments;
  // Set when the model's arguments text is not JSON (a reply cut short): the reader's message.
  // `arguments` then holds that text as a JSON string, sent back as it came; no tool runs on it.
  std::optional<std::string> arguments_error;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  json::JsonValue parameters;
};

struct Message {
  MessageRole role = MessageRole::user;
  std::string content;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::map<std::string, json::JsonValue> metadata;
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();

  static Message make(MessageRole role, std::string content) {
    Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
  }
  static Message system(std::string content) { return make(MessageRole::system, std::move(content)); }
  static Message user(std::string content) { return make(MessageRole::user, std::move(content)); }
  static Message assistant(std::string content) { return make(MessageRole::assistant, std::move(content)); }
};

struct CompletionRequest {
  std::vector<Message> messages;
  std::string model;  // empty: the provider's default
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::vector<ToolDefinition>> tools;  // absent and empty differ
  std::optional<json::JsonValue> response_schema;
  std::map<std::string, json::JsonValue> extra_params;

  CompletionRequest() = default;
  CompletionRequest(std::vector<Message> m, std::string model_name)
      : messages(std::move(m)), model(std::move(model_name)) {}
};

struct CompletionResponse {
  std::string content;
  std::string finish_reason;
  std::string model;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct StreamChunk {
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> finish_reason;
  bool done = false;
};

template <class T>
using AgentResult = std::variant<T, AgentError>;

using StreamItem = std::variant<StreamChunk, AgentError>;

// A pulled stream of items; std::nullopt is the end.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual const char* provider_name() const noexcept = 0;
  virtual std::vector<std::string> supported_models() const = 0;
  // The awaitable keeps the provider alive (it holds a share of it), so a caller may drop its
  // handle; providers are therefore always made with std::make_shared.
  virtual boost::asio::awaitable<AgentResult<CompletionResponse>> complete(CompletionRequest request) const = 0;
  virtual boost::asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> stream(CompletionRequest request) const = 0;
  // Byte-exact membership in supported_models(), else ModelNotFound.
  std::optional<AgentError> validate_model(std::string_view model) const;
};

using LlmProviderRef = std::shared_ptr<const LlmProvider>;

// Helpers shared by the providers.
// The request's model, or the default when the request names none.
inline const std::string& chosen_model(const CompletionRequest& r, const std::string& fallback) {
  return r.model.empty() ? fallback : r.model;
}
// A 32-bit temperature as the body's value: the same number widened, null when not finite.
json::JsonValue temperature_json(float t);

}  // namespace vorka::agent
