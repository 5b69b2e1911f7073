// agent/llm/openai.hpp: the OpenAI chat completions provider (no streaming).
//
//   POST {base}/v1/chat/completions with "Authorization: Bearer {key}"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/types.hpp"
#include "core/awaitable.hpp"
#include "fetch/client.hpp"

namespace vorka::agent {

// Holds the key, default model and HTTP client for chat completions, fixed at construction and
// only read afterwards; instances must be owned by a shared_ptr, because complete shares ownership
// with the running call.
class OpenAIProvider final : public LlmProvider, public std::enable_shared_from_this<OpenAIProvider> {
 public:
  OpenAIProvider(std::string api_key, std::string default_model, fetch::FetchClientRef client)
      : api_key_(std::move(api_key)), default_model_(std::move(default_model)), client_(std::move(client)) {}

  const char* provider_name() const noexcept override { return "openai"; }
  std::vector<std::string> supported_models() const override;
  boost::asio::awaitable<AgentResult<CompletionResponse>> complete(CompletionRequest request) const override;
  boost::asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> stream(CompletionRequest request) const override;

  // Public because run_complete, a free function in openai.cpp, calls it.
  json::JsonValue complete_body(const CompletionRequest& request) const;
  // The reference is good only while the provider lives.
  const std::string& api_key() const noexcept { return api_key_; }
  const fetch::FetchClientRef& client() const noexcept { return client_; }

 private:
  std::string api_key_;
  std::string default_model_;
  fetch::FetchClientRef client_;
};

// Takes no model, unlike the Gemini reader: the name comes from the reply. Bad JSON or a wrong
// shape gives Serialization, an empty choices list Api.
AgentResult<CompletionResponse> openai_read_response(std::string_view text);

}  // namespace vorka::agent
