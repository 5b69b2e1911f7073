// agent/llm/gemini.cpp: Gemini's request body, reply reader and complete.
#include "agent/llm/gemini.hpp"

#include "agent/llm/http_call.hpp"
#include "agent/llm/record_reader.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace vorka::agent {
namespace {

namespace asio = boost::asio;
using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

JsonValue text_part(std::string text) { return JsonObject{{"text", std::move(text)}}; }

// The function name a tool result answers: the call with that id in the nearest assistant
// message before it; the id itself when none matches.
std::string function_name_for(const std::vector<Message>& messages, std::size_t index, const std::string& id) {
  for (std::size_t i = index; i-- > 0;) {
    const Message& m = messages[i];
    if (m.role != MessageRole::assistant || !m.tool_calls) continue;
    for (const auto& c : *m.tool_calls)
      if (c.id == id) return c.name;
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
  std::optional<std::string> system;
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    const Message& m = r.messages[i];
    switch (m.role) {
      case MessageRole::system: system = m.content; break;
      case MessageRole::user:
        contents.push_back(JsonObject{{"role", "user"}, {"parts", JsonArray{text_part(m.content)}}});
        break;
      case MessageRole::assistant: {
        JsonArray parts;
        if (!m.content.empty()) parts.push_back(text_part(m.content));
        if (m.tool_calls)
          for (const auto& c : *m.tool_calls)
            parts.push_back(JsonObject{{"functionCall", JsonObject{{"name", c.name}, {"args", c.arguments}}}});
        contents.push_back(JsonObject{{"role", "model"}, {"parts", std::move(parts)}});
        break;
      }
      case MessageRole::tool: {
        std::string id = m.tool_call_id.value_or("");
        std::string name = id.empty() ? id : function_name_for(r.messages, i, id);
        JsonValue response = JsonObject{{"result", m.content}};
        JsonValue part = JsonObject{
            {"functionResponse", JsonObject{{"name", std::move(name)}, {"response", std::move(response)}}}};
        contents.push_back(JsonObject{{"role", "user"}, {"parts", JsonArray{std::move(part)}}});
        break;
      }
    }
  }
  JsonObject config;
  if (r.temperature) config.emplace_back("temperature", temperature_json(*r.temperature));
  if (r.max_tokens) config.emplace_back("maxOutputTokens", std::uint64_t{*r.max_tokens});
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
  if (system) body.emplace_back("systemInstruction", JsonObject{{"parts", JsonArray{text_part(std::move(*system))}}});
  if (!config.empty()) body.emplace_back("generationConfig", std::move(config));
  if (r.tools) {
    JsonArray decls;
    for (const auto& t : *r.tools)
      decls.push_back(JsonObject{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body.emplace_back("tools", JsonArray{JsonObject{{"functionDeclarations", std::move(decls)}}});
  }
  return JsonValue(std::move(body));
}

namespace {

using records::Node;

// One reply part, tried as text, then function call, then function response.
enum class PartKind { text, function_call, function_response };

template <class F>
bool fits(F&& f) {
  try {
    f();
    return true;
  } catch (const records::RecordError&) {
    return false;
  }
}

CompletionResponse read_response(const Node& root, const std::string& model) {
  using namespace records;
  auto f = struct_fields(root, "GeminiResponse", {"candidates", "usageMetadata"});
  const auto& candidates = as_array(require(f, 0, "candidates", root), "GeminiCandidate");
  // Every candidate must read, though only the first is used.
  CompletionResponse out;
  std::vector<ToolCall> calls;
  std::optional<std::string> first_reason;
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const Node& cand = candidates[ci];
    auto c = struct_fields(cand, "GeminiCandidate", {"content", "finishReason"});
    const Node& content = require(c, 0, "content", cand);
    auto reason = as_opt_string(c[1]);
    auto cc = struct_fields(content, "GeminiCandidateContent", {"parts"});
    const auto& parts = as_array(require(cc, 0, "parts", content), "GeminiPart");
    for (const Node& part : parts) {
      std::string text;
      ToolCall call;
      PartKind kind;
      if (fits([&] {
            auto p = struct_fields(part, "Text", {"text"});
            text = as_string(require(p, 0, "text", part));
          })) {
        kind = PartKind::text;
      } else if (fits([&] {
                   auto p = struct_fields(part, "FunctionCall", {"functionCall"});
                   const Node& fc = require(p, 0, "functionCall", part);
                   auto g = struct_fields(fc, "GeminiFunctionCall", {"name", "args"});
                   call.name = as_string(require(g, 0, "name", fc));
                   call.arguments = as_json(require(g, 1, "args", fc));
                 })) {
        kind = PartKind::function_call;
      } else if (fits([&] {
                   auto p = struct_fields(part, "FunctionResponse", {"functionResponse"});
                   const Node& fr = require(p, 0, "functionResponse", part);
                   auto g = struct_fields(fr, "GeminiFunctionResponse", {"name", "response"});
                   as_string(require(g, 0, "name", fr));
                   require(g, 1, "response", fr);
                 })) {
        kind = PartKind::function_response;
      } else {
        fail("data did not match any variant of untagged enum GeminiPart", part.end);
      }
      if (ci != 0) continue;
      if (kind == PartKind::text) {
        if (!out.content.empty()) out.content += '\n';
        out.content += text;
      } else if (kind == PartKind::function_call) {
        call.id = fill("call_{}", calls.size());
        calls.push_back(std::move(call));
      }
    }
    if (ci == 0) first_reason = std::move(reason);
  }
  std::uint32_t prompt = 0, completion = 0, total = 0;
  if (present(f[1])) {
    const Node& u = *f[1];
    auto g = struct_fields(u, "GeminiUsageMetadata", {"promptTokenCount", "candidatesTokenCount", "totalTokenCount"});
    if (g[0]) prompt = as_u32(*g[0]);
    if (g[1]) completion = as_u32(*g[1]);
    if (g[2]) total = as_u32(*g[2]);
  }
  if (candidates.empty()) throw AgentError::text(AgentErrorKind::api, "No candidates in response");
  if (!first_reason) out.finish_reason = "unknown";
  else if (*first_reason == "STOP") out.finish_reason = "stop";
  else if (*first_reason == "MAX_TOKENS") out.finish_reason = "length";
  else if (*first_reason == "SAFETY") out.finish_reason = "content_filter";
  else out.finish_reason = "unknown";
  out.model = model;
  out.prompt_tokens = prompt;
  out.completion_tokens = completion;
  out.total_tokens = total;
  if (!calls.empty()) out.tool_calls = std::move(calls);
  return out;
}

}  // namespace

AgentResult<CompletionResponse> gemini_read_response(std::string_view text, const std::string& model) {
  try {
    return read_response(records::read_doc(text, json::max_json_depth), model);
  } catch (const json::JsonError& e) {
    return AgentError::text(AgentErrorKind::serialization, e.message());
  } catch (const records::RecordError& e) {
    return AgentError::text(AgentErrorKind::serialization, records::locate(text, e));
  } catch (AgentError& e) {
    return std::move(e);
  }
}

namespace {

asio::awaitable<AgentResult<CompletionResponse>> run_complete(std::shared_ptr<const GeminiProvider> self,
                                                               CompletionRequest request) {
  std::string model = chosen_model(request, self->default_model());
  fetch::FetchRequestBuilder r;
  r.method = HttpMethod::post;
  r.url = fill("/v1beta/models/{}:generateContent?key={}", percent_encode(model), percent_encode(self->api_key()));
  r = fetch::fetch_request_header(std::move(r), "Content-Type", "application/json");
  r = fetch::fetch_request_json_body(std::move(r), self->complete_body(request));
  auto text = co_await send_for_text(self->client(), std::move(r), "Gemini", self->api_key());
  if (auto* e = std::get_if<AgentError>(&text)) co_return std::move(*e);
  co_return gemini_read_response(std::get<std::string>(text), model);
}

asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> unsupported(CompletionRequest, const char* text) {
  co_return AgentError::text(AgentErrorKind::invalid_request, text);
}

}  // namespace

asio::awaitable<AgentResult<CompletionResponse>> GeminiProvider::complete(CompletionRequest request) const {
  return run_complete(shared_from_this(), std::move(request));
}

asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> GeminiProvider::stream(CompletionRequest request) const {
  return unsupported(std::move(request), "Streaming not yet implemented for Gemini");
}

}  // namespace vorka::agent
