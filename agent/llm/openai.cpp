// agent/llm/openai.cpp: OpenAI's request body, reply reader and complete.
#include "agent/llm/openai.hpp"
#include "core/awaitable.hpp"

#include "agent/llm/http_call.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {
namespace {

namespace asio = boost::asio;
using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

}  // namespace

// Turns a CompletionRequest into one POST to the chat completions path and passes the reply text
// to openai_read_response. complete takes a shared owner of the provider and starts run_complete,
// which adds the key as a bearer header, takes the JSON from complete_body and awaits
// complete_exchange. The provider's members are only read, so calls share no changing state.
// stream sends nothing and answers with an error. The model names are a fixed list that
// complete_body does not itself consult.
std::vector<std::string> OpenAIProvider::supported_models() const {
  return {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo", "o1", "o1-mini"};
}

// Each message becomes one entry in the same order, system and tool messages included; a tool
// result is tied to its call by tool_call_id, not by position. Optional fields are left out when
// unset.
JsonValue OpenAIProvider::complete_body(const CompletionRequest& r) const {
  JsonArray messages;
  messages.reserve(r.messages.size());
  for (const auto& m : r.messages) {
    JsonObject o;
    o.emplace_back("role", role_text(m.role));
    o.emplace_back("content", m.content);
    if (m.name) o.emplace_back("name", *m.name);
    if (m.tool_calls) {
      JsonArray calls;
      // The API takes arguments as a string holding JSON, so the object {"a":1} is sent as its
      // seven characters of text. as_string fits the error case because parse_arguments in
      // openai_reply.cpp stores the raw text as a string whenever it sets arguments_error.
      for (const auto& c : *m.tool_calls) {
        // Arguments that were not JSON go back as the model wrote them.
        std::string arguments = c.arguments_error ? c.arguments.as_string() : json::write_json(c.arguments);
        calls.push_back(JsonObject{{"id", c.id},
                                   {"type", "function"},
                                   {"function", JsonObject{{"name", c.name}, {"arguments", std::move(arguments)}}}});
      }
      o.emplace_back("tool_calls", std::move(calls));
    }
    if (m.tool_call_id) o.emplace_back("tool_call_id", *m.tool_call_id);
    messages.push_back(std::move(o));
  }
  JsonObject body;
  body.emplace_back("model", chosen_model(r, default_model_));
  body.emplace_back("messages", std::move(messages));
  if (r.temperature) body.emplace_back("temperature", temperature_json(*r.temperature));
  if (r.max_tokens) body.emplace_back("max_tokens", std::uint64_t{*r.max_tokens});
  if (r.tools) {
    JsonArray tools;
    for (const auto& t : *r.tools)
      tools.push_back(JsonObject{
          {"type", "function"},
          {"function", JsonObject{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    body.emplace_back("tools", std::move(tools));
  }
  // The typed schema wins over a "response_format" in extra_params, so the key is written at most
  // once.
  if (r.response_schema) {
    body.emplace_back("response_format",
                      JsonObject{{"type", "json_schema"},
                                 {"json_schema", JsonObject{{"name", "structured_output"},
                                                            {"strict", true},
                                                            {"schema", *r.response_schema}}}});
  } else if (auto it = r.extra_params.find("response_format"); it != r.extra_params.end()) {
    // Passed on as the caller gave it, with no wrapping in a json_schema object.
    body.emplace_back("response_format", it->second);
  }
  return JsonValue(std::move(body));
}

namespace {

// self in the coroutine frame keeps the provider alive, and with it the key that complete_exchange
// holds only as a view while it removes it from error texts.
asio::awaitable<AgentResult<CompletionResponse>> run_complete(std::shared_ptr<const OpenAIProvider> self,
                                                               CompletionRequest request) {
  fetch::FetchRequestBuilder r;
  r.method = HttpMethod::post;
  r.url = "/v1/chat/completions";
  r = fetch::fetch_request_header(std::move(r), "Authorization", "Bearer " + self->api_key());
  r = fetch::fetch_request_json_body(std::move(r), self->complete_body(request));
  // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
  ReplyReader read = openai_read_response;
  co_return co_await complete_exchange(self->client(), std::move(r), "OpenAI", self->api_key(), std::move(read));
}

// text is read when the coroutine runs, not at the call, so it must be a string that lives on,
// such as a literal.
asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> unsupported(CompletionRequest, const char* text) {
  co_return AgentError::text(AgentErrorKind::invalid_request, text);
}

}  // namespace

// Not a coroutine itself: the owner is taken at once, before anything is awaited. The provider
// must already belong to a shared_ptr, or shared_from_this throws std::bad_weak_ptr.
asio::awaitable<AgentResult<CompletionResponse>> OpenAIProvider::complete(CompletionRequest request) const {
  return run_complete(shared_from_this(), std::move(request));
}

asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> OpenAIProvider::stream(CompletionRequest request) const {
  return unsupported(std::move(request), "Streaming not yet implemented for OpenAI");
}

}  // namespace vorka::agent
