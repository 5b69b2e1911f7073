// agent/llm/claude.hpp: the Claude Messages API provider and its event stream.
//
//   auto p = std::make_shared<ClaudeProvider>(key, "claude-sonnet-4-20250514", client);
//   auto out = co_await p->complete(std::move(request));   // POST /v1/messages, one exchange
//   auto s = co_await p->stream(std::move(request));       // ChunkStream of text deltas
//
// Structured output: a request with a response schema gets a forced tool "__structured_output"
// whose input comes back, as compact JSON text, as the response's content.
// The reply readers and the event parser are pure functions, also reached by the fuzz targets.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/types.hpp"
#include "core/awaitable.hpp"
#include "fetch/client.hpp"
#include "fetch/request.hpp"

namespace vorka::agent {

inline constexpr const char* claude_structured_tool = "__structured_output";

class ClaudeProvider final : public LlmProvider, public std::enable_shared_from_this<ClaudeProvider> {
 public:
  ClaudeProvider(std::string api_key, std::string default_model, fetch::FetchClientRef client)
      : api_key_(std::move(api_key)), default_model_(std::move(default_model)), client_(std::move(client)) {}

  const char* provider_name() const noexcept override { return "anthropic"; }
  std::vector<std::string> supported_models() const override;
  boost::asio::awaitable<AgentResult<CompletionResponse>> complete(CompletionRequest request) const override;
  boost::asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> stream(CompletionRequest request) const override;

  // The request bodies, for tests of the wire format.
  AgentResult<json::JsonValue> complete_body(const CompletionRequest& request, bool& structured) const;
  AgentResult<json::JsonValue> stream_body(const CompletionRequest& request) const;

 private:
  std::string api_key_;
  std::string default_model_;
  fetch::FetchClientRef client_;
};

// Building blocks shared by complete and stream.
AgentResult<json::JsonValue> claude_convert_message(const Message& m);  // a ClaudeMessage
fetch::FetchRequestBuilder claude_build_request(std::string_view api_key, json::JsonValue body);

// The reply body (already UTF-8 text) as a response; Serialization on a bad reply.
AgentResult<CompletionResponse> claude_read_response(std::string_view text, bool structured);

// The event-stream parser: bytes in, items out. Only "\n\n" ends an event; a UTF-8 character
// split between chunks is carried whole to the next one; an event that grows past
// max_event_bytes without its "\n\n" is dropped, up to the next "\n\n".
class ClaudeEventParser {
 public:
  static constexpr std::size_t max_event_bytes = 16u << 20;
  void feed(std::string_view bytes, std::vector<StreamChunk>& out);

 private:
  void extract(std::vector<StreamChunk>& out);
  std::string buffer_;
  std::string carry_;       // the start of a UTF-8 character whose end has not come yet
  std::size_t scanned_ = 0; // buffer_ holds no "\n\n" that starts before this
  bool skipping_ = false;   // inside an oversized event: drop up to its "\n\n"
};

// One event's text (without its "\n\n") to at most one chunk.
std::optional<StreamChunk> claude_parse_event(std::string_view event);

}  // namespace vorka::agent
