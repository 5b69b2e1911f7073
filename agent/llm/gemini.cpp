// agent/llm/gemini.cpp: Gemini's request body, reply reader and complete.
#include "agent/llm/gemini.hpp"
#include "core/awaitable.hpp"

#include "agent/llm/http_call.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace vorka::agent {
namespace {

namespace asio = boost::asio;
using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Builds a Gemini request from a CompletionRequest, sends it as one POST and hands the reply text
// to gemini_read_response. complete takes a shared owner of the provider and starts run_complete,
// which asks complete_body for the JSON and awaits complete_exchange. complete_body walks the
// messages once, sending system texts to one list and the other roles to contents, and uses
// function_name_for to name tool results. The provider's members are only read here, so calls
// share no changing state. stream sends nothing and answers with an error.
JsonValue text_part(std::string text) { return JsonObject{{"text", std::move(text)}}; }

// The function name a tool result answers: the call with that id in the nearest assistant
// message before it; the id itself when none matches.
std::string function_name_for(const std::vector<Message>& messages, std::size_t index, const std::string& id) {
  // The decrement sits in the test, so index 0 runs no step and index 3 visits 2, 1, 0 without the
  // unsigned counter wrapping.
  for (std::size_t i = index; i-- > 0;) {
    const Message& m = messages[i];
    // An assistant message without tool calls does not end the search; the first one that has them
    // does.
    if (m.role != MessageRole::assistant || !m.tool_calls) continue;
    for (const auto& c : *m.tool_calls)
      if (c.id == id) return c.name;
    // Stopping here matters because gemini_read_response numbers calls from call_0 in each reply:
    // searching further back could find another turn's call_0 and give the wrong name.
    break;
  }
  return id;
}

}  // namespace

std::vector<std::string> GeminiProvider::supported_models() const {
  return {"gemini-2.0-flash", "gemini-2.0-flash-lite", "gemini-1.5-pro", "gemini-1.5-flash"};
}

JsonValue GeminiProvider::complete_body(const CompletionRequest& r) const {
  JsonArray contents;
  JsonArray system;  // every system text, in order: one part each
  // The results of one turn go out as one content: Gemini refuses a turn whose function
  // responses do not match its function calls in number.
  bool after_tool = false;
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    const Message& m = r.messages[i];
    // A system message leaves the flag alone because it adds nothing to contents, so the last
    // content is still the tool one. Assistant with two calls, tool, system, tool thus gives one
    // model content and one user content with two parts.
    if (m.role != MessageRole::tool && m.role != MessageRole::system) after_tool = false;
    switch (m.role) {
      case MessageRole::system: system.push_back(text_part(m.content)); break;
      case MessageRole::user:
        contents.push_back(JsonObject{{"role", "user"}, {"parts", JsonArray{text_part(m.content)}}});
        break;
      case MessageRole::assistant: {
        JsonArray parts;
        // Empty text gets no part, so a message that only calls tools carries just its
        // functionCall parts.
        if (!m.content.empty()) parts.push_back(text_part(m.content));
        if (m.tool_calls)
          for (const auto& c : *m.tool_calls)
            parts.push_back(JsonObject{{"functionCall", JsonObject{{"name", c.name}, {"args", c.arguments}}}});
        contents.push_back(JsonObject{{"role", "model"}, {"parts", std::move(parts)}});
        break;
      }
      case MessageRole::tool: {
        std::string id = m.tool_call_id.value_or("");
        // A result without an id skips the search and goes out with an empty name.
        std::string name = id.empty() ? id : function_name_for(r.messages, i, id);
        JsonValue response = JsonObject{{"result", m.content}};
        JsonValue part = JsonObject{
            {"functionResponse", JsonObject{{"name", std::move(name)}, {"response", std::move(response)}}}};
        if (after_tool) {
          // Index 1 is "parts" because the object pushed below lists "role" first and "parts"
          // second; changing that order breaks this line.
          contents.back().as_object()[1].second.as_array().push_back(std::move(part));
        } else {
          contents.push_back(JsonObject{{"role", "user"}, {"parts", JsonArray{std::move(part)}}});
          after_tool = true;
        }
        break;
      }
    }
  }
  JsonObject config;
  if (r.temperature) config.emplace_back("temperature", temperature_json(*r.temperature));
  if (r.max_tokens) config.emplace_back("maxOutputTokens", std::uint64_t{*r.max_tokens});
  // The typed schema wins: when it is set, both extra_params entries are left out, so neither key
  // can appear twice in config.
  if (r.response_schema) {
    config.emplace_back("responseMimeType", "application/json");
    config.emplace_back("responseSchema", *r.response_schema);
  } else {
    if (auto it = r.extra_params.find("response_mime_type"); it != r.extra_params.end())
      config.emplace_back("responseMimeType", it->second);
    if (auto it = r.extra_params.find("response_schema"); it != r.extra_params.end())
      config.emplace_back("responseSchema", it->second);
  }
  JsonObject body;
  body.emplace_back("contents", std::move(contents));
  // System texts travel outside contents, and the field is left out when there are none.
  if (!system.empty()) body.emplace_back("systemInstruction", JsonObject{{"parts", std::move(system)}});
  if (!config.empty()) body.emplace_back("generationConfig", std::move(config));
  if (r.tools) {
    JsonArray decls;
    for (const auto& t : *r.tools)
      decls.push_back(JsonObject{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    // All declarations share one tool object instead of getting one each.
    body.emplace_back("tools", JsonArray{JsonObject{{"functionDeclarations", std::move(decls)}}});
  }
  return JsonValue(std::move(body));
}

namespace {

// self and request are held by value in the coroutine frame, so the provider, and the key that
// complete_exchange sees only as a view, live until the exchange ends.
asio::awaitable<AgentResult<CompletionResponse>> run_complete(std::shared_ptr<const GeminiProvider> self,
                                                               CompletionRequest request) {
  // Chosen once, for both the address and the response: the reader reports this name and takes
  // none from the reply.
  std::string model = chosen_model(request, self->default_model());
  fetch::FetchRequestBuilder r;
  r.method = HttpMethod::post;
  r.url = fill("/v1beta/models/{}:generateContent?key={}", percent_encode(model), percent_encode(self->api_key()));
  r = fetch::fetch_request_json_body(std::move(r), self->complete_body(request));
  // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
  ReplyReader read = [model](std::string_view text) { return gemini_read_response(text, model); };
  co_return co_await complete_exchange(self->client(), std::move(r), "Gemini", self->api_key(), std::move(read));
}

// text is kept as a bare pointer and read when the coroutine runs, so it must outlive the call;
// the string literal passed by stream does.
asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> unsupported(CompletionRequest, const char* text) {
  co_return AgentError::text(AgentErrorKind::invalid_request, text);
}

}  // namespace

// shared_from_this needs the provider to be owned by a shared_ptr already; otherwise it throws
// std::bad_weak_ptr.
asio::awaitable<AgentResult<CompletionResponse>> GeminiProvider::complete(CompletionRequest request) const {
  return run_complete(shared_from_this(), std::move(request));
}

asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> GeminiProvider::stream(CompletionRequest request) const {
  return unsupported(std::move(request), "Streaming not yet implemented for Gemini");
}

}  // namespace vorka::agent
