// agent/llm/gemini.hpp: the Gemini generateContent provider (no streaming).
//
//   POST {base}/v1beta/models/{model}:generateContent?key={key}
//
// The model is percent-encoded as one path segment and the key as a query value, so a "/",
// "?", "#", "&" or space in either cannot rewrite the address; usual names are unchanged.
// Tool results name their function: the name of the call with that id in the nearest
// assistant message before them, else the id itself (Gemini's ids are our "call_N").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/types.hpp"
#include "core/awaitable.hpp"
#include "fetch/client.hpp"

namespace vorka::agent {

class GeminiProvider final : public LlmProvider, public std::enable_shared_from_this<GeminiProvider> {
 public:
  GeminiProvider(std::string api_key, std::string default_model, std::string base_url, fetch::FetchClientRef client)
      : api_key_(std::move(api_key)), default_model_(std::move(default_model)), base_url_(std::move(base_url)),
        client_(std::move(client)) {}

  const char* provider_name() const noexcept override { return "google"; }
  std::vector<std::string> supported_models() const override;
  boost::asio::awaitable<AgentResult<CompletionResponse>> complete(CompletionRequest request) const override;
  boost::asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> stream(CompletionRequest request) const override;

  json::JsonValue complete_body(const CompletionRequest& request) const;
  const std::string& api_key() const noexcept { return api_key_; }
  const std::string& default_model() const noexcept { return default_model_; }
  const fetch::FetchClientRef& client() const noexcept { return client_; }

 private:
  std::string api_key_;
  std::string default_model_;
  std::string base_url_;
  fetch::FetchClientRef client_;
};

// The reply (UTF-8 text) as a response for `model`; Serialization or Api on a bad reply.
AgentResult<CompletionResponse> gemini_read_response(std::string_view text, const std::string& model);

}  // namespace vorka::agent
