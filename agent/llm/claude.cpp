// agent/llm/claude.cpp: Claude's request body, reply reader, complete and event stream.
#include "agent/llm/claude.hpp"
#include "core/awaitable.hpp"

#include <algorithm>

#include "agent/llm/http_call.hpp"
#include "agent/llm/record_reader.hpp"
#include "core/text/charset.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "fetch/exchange.hpp"

namespace vorka::agent {
namespace {

namespace asio = boost::asio;
using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Builds the JSON bodies for Claude's messages endpoint and sends them, either as one exchange or
// as an event stream. Both bodies start with lift_messages, which separates the system text from
// the conversation, and both requests go through claude_build_request. A complete call hands the
// reply text to claude_read_response; a stream call returns a ClaudeEventStream that pulls body
// pieces through a ClaudeEventParser on demand. The coroutines own copies of the key and the
// client and share ownership of the provider, so they do not depend on the caller keeping it
// alive.
constexpr std::uint32_t default_max_tokens = 4096;
constexpr const char* structured_description =
    "Extract structured data matching the required JSON schema. You MUST call this tool with all extracted data.";

JsonValue text_block(std::string text) { return JsonObject{{"type", "text"}, {"text", std::move(text)}}; }

// "name" must stay the first member: complete_body finds a tool's name by position.
JsonValue claude_tool(std::string name, std::string description, JsonValue schema) {
  return JsonObject{{"name", std::move(name)}, {"description", std::move(description)}, {"input_schema", std::move(schema)}};
}

// Steps shared by both bodies: the system text and the message list.
AgentResult<JsonArray> lift_messages(const CompletionRequest& r, std::string& system) {
  JsonArray messages;
  messages.reserve(r.messages.size());
  // The results of one turn go out as one user message with a tool_result block each, in
  // order: the results of a turn's calls belong in the one message after it.
  bool after_tool = false;
  for (const auto& m : r.messages) {
    if (m.role == MessageRole::system) {
      // Several system messages become one text, wherever they stand in the list: "A" and "B" give
      // "A\n\nB".
      if (!system.empty()) system += "\n\n";
      system += m.content;
      // after_tool is left alone here, so a system message between two tool results does not split
      // their shared user message.
      continue;
    }
    auto converted = claude_convert_message(m);
    if (auto* e = std::get_if<AgentError>(&converted)) return std::move(*e);
    JsonValue& message = std::get<JsonValue>(converted);
    if (m.role == MessageRole::tool && after_tool) {
      // Index 1 is "content" in the object claude_convert_message builds. after_tool is true only
      // once a tool message has been pushed, so back() exists. Results for calls t1 and t2 in a
      // row thus end as one user message with two blocks.
      JsonArray& blocks = messages.back().as_object()[1].second.as_array();
      for (auto& block : message.as_object()[1].second.as_array()) blocks.push_back(std::move(block));
      continue;
    }
    // Ordinary user text after a tool result also has the role "user", but it starts a message of
    // its own, and a later result then starts another.
    after_tool = m.role == MessageRole::tool;
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace

std::vector<std::string> ClaudeProvider::supported_models() const {
  return {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-5-sonnet-20241022",
          "claude-3-5-sonnet-20240620", "claude-3-opus-20240229",  "claude-3-sonnet-20240229",
          "claude-3-haiku-20240307"};
}

// Content is a block array even for plain text, which lets lift_messages append further tool
// results to it.
AgentResult<JsonValue> claude_convert_message(const Message& m) {
  JsonArray content;
  const char* role = "user";
  switch (m.role) {
    case MessageRole::system:
      // lift_messages takes system messages out beforehand, so this answers only a direct caller.
      return AgentError::text(AgentErrorKind::invalid_request, "System messages should be passed as system parameter");
    case MessageRole::user: content.push_back(text_block(m.content)); break;
    case MessageRole::assistant:
      role = "assistant";
      // An assistant turn that only calls tools has empty text; it gets no text block, just its
      // tool_use blocks.
      if (!m.content.empty()) content.push_back(text_block(m.content));
      if (m.tool_calls)
        for (const auto& c : *m.tool_calls)
          content.push_back(JsonObject{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.arguments}});
      break;
    case MessageRole::tool:
      // The id ties the result to the tool_use block that asked for it; a message without one is
      // sent with "unknown".
      content.push_back(JsonObject{{"type", "tool_result"},
                                   {"tool_use_id", m.tool_call_id ? *m.tool_call_id : std::string("unknown")},
                                   {"content", m.content}});
      break;
  }
  // The order of the two members matters: lift_messages reaches the content as member 1.
  return JsonValue(JsonObject{{"role", role}, {"content", std::move(content)}});
}

// The URL is only a path; run_stream joins it to the client's base URL when it builds the final
// request.
fetch::FetchRequestBuilder claude_build_request(std::string_view api_key, JsonValue body) {
  fetch::FetchRequestBuilder r;
  r.method = HttpMethod::post;
  r.url = "/v1/messages";
  r = fetch::fetch_request_header(std::move(r), "x-api-key", api_key);
  r = fetch::fetch_request_header(std::move(r), "anthropic-version", "2023-06-01");
  // The JSON body sets "Content-Type: application/json"; the header map tells names apart by
  // case, so a second "content-type" would go out as a duplicate header line.
  return fetch::fetch_request_json_body(std::move(r), std::move(body));
}

// Sets `structured` as well as returning the body. The caller must pass that value on to
// claude_read_response, which otherwise treats the forced tool's input as an ordinary tool call.
AgentResult<JsonValue> ClaudeProvider::complete_body(const CompletionRequest& r, bool& structured) const {
  std::string system;
  auto messages = lift_messages(r, system);
  if (auto* e = std::get_if<AgentError>(&messages)) return std::move(*e);
  JsonArray tools;
  if (r.tools)
    for (const auto& t : *r.tools) tools.push_back(claude_tool(t.name, t.description, t.parameters));
  // Looks at the list as it stands when called; member 0 is the name written by claude_tool.
  auto named_structured = [&] {
    return std::any_of(tools.begin(), tools.end(), [](const JsonValue& t) {
      return t.as_object()[0].second.as_string() == claude_structured_tool;
    });
  };
  if (r.response_schema) {
    structured = true;
    // A caller's own tool of this name is kept with its own schema, and no second tool with the
    // same name is added.
    if (!named_structured())
      tools.push_back(claude_tool(claude_structured_tool, structured_description, *r.response_schema));
  } else {
    // Without a response schema, a caller's tool of the reserved name still turns structured
    // output on.
    structured = named_structured();
  }
  JsonObject body;
  body.emplace_back("model", chosen_model(r, default_model_));
  body.emplace_back("max_tokens", std::uint64_t{r.max_tokens.value_or(default_max_tokens)});
  body.emplace_back("messages", std::move(std::get<JsonArray>(messages)));
  // The system text is a top-level field, left out when no system message gave any text.
  if (!system.empty()) body.emplace_back("system", std::move(system));
  if (r.temperature) body.emplace_back("temperature", temperature_json(*r.temperature));
  if (!tools.empty()) body.emplace_back("tools", std::move(tools));
  // Naming the tool forces the model to call it, so the answer arrives as that tool's input and
  // not as free text.
  if (structured)
    body.emplace_back("tool_choice", JsonObject{{"type", "tool"}, {"name", claude_structured_tool}});
  return JsonValue(std::move(body));
}

// Reads no response schema and sets no tool_choice: structured output is arranged by complete_body
// alone.
AgentResult<JsonValue> ClaudeProvider::stream_body(const CompletionRequest& r) const {
  std::string system;
  auto messages = lift_messages(r, system);
  if (auto* e = std::get_if<AgentError>(&messages)) return std::move(*e);
  JsonObject body;
  body.emplace_back("model", chosen_model(r, default_model_));
  body.emplace_back("max_tokens", std::uint64_t{r.max_tokens.value_or(default_max_tokens)});
  body.emplace_back("messages", std::move(std::get<JsonArray>(messages)));
  body.emplace_back("stream", true);
  if (!system.empty()) body.emplace_back("system", std::move(system));
  if (r.temperature) body.emplace_back("temperature", temperature_json(*r.temperature));
  if (r.tools) {
    JsonArray tools;
    for (const auto& t : *r.tools) tools.push_back(claude_tool(t.name, t.description, t.parameters));
    body.emplace_back("tools", std::move(tools));
  }
  return JsonValue(std::move(body));
}


namespace {

// A free coroutine with by-value parameters: they live in its frame, and `self` keeps the provider
// alive across the suspension.
asio::awaitable<AgentResult<CompletionResponse>> run_complete(std::shared_ptr<const ClaudeProvider> self,
                                                               std::string api_key, fetch::FetchClientRef client,
                                                               CompletionRequest request) {
  bool structured = false;
  // Must run before the reader below is made, as the lambda copies `structured` at that point.
  auto body = self->complete_body(request, structured);
  if (auto* e = std::get_if<AgentError>(&body)) co_return std::move(*e);
  auto http_request = claude_build_request(api_key, std::move(std::get<JsonValue>(body)));
  // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
  ReplyReader read = [structured](std::string_view text) { return claude_read_response(text, structured); };
  co_return co_await complete_exchange(std::move(client), std::move(http_request), "Claude", api_key, std::move(read));
}

}  // namespace

// Not a coroutine itself, so the members are copied during the call and not at the first co_await.
// shared_from_this needs the provider to be owned by a shared_ptr and throws std::bad_weak_ptr
// otherwise.
asio::awaitable<AgentResult<CompletionResponse>> ClaudeProvider::complete(CompletionRequest request) const {
  return run_complete(shared_from_this(), api_key_, client_, std::move(request));
}

// ---- the event stream ----



namespace {

// Pull-based: the source is read only when no parsed chunk is waiting. One next() must finish
// before another starts, as they share the queue and the parser.
class ClaudeEventStream final : public ChunkStream {
 public:
  ClaudeEventStream(fetch::BodyStream source, std::string secret)
      : source_(std::move(source)), secret_(std::move(secret)) {}

  asio::awaitable<std::optional<StreamItem>> next() override {
    // A loop, because a piece may yield no chunk at all, for example half an event or an event of
    // a kind the parser ignores.
    while (pending_.empty()) {
      // Once the source has ended, later calls return nullopt without reading it again.
      if (ended_) co_return std::nullopt;
      auto piece = co_await source_.next();
      if (!piece) {
        ended_ = true;
        co_return std::nullopt;
      }
      if (auto* e = std::get_if<fetch::FetchError>(&*piece)) {
        AgentError err = AgentError::stream_transport(*e);
        // The error text leaves this class, so the API key is removed from it first.
        err.payload = scrub_secret(std::move(err.payload), secret_);
        co_return StreamItem(std::move(err));
      }
      std::vector<StreamChunk> chunks;
      // One piece can complete several events; their chunks queue up in order and are handed out
      // one per call.
      parser_.feed(std::get<std::string>(*piece), chunks);
      for (auto& c : chunks) pending_.push_back(std::move(c));
    }
    StreamItem item(std::move(pending_.front()));
    pending_.pop_front();
    co_return item;
  }

 private:
  fetch::BodyStream source_;
  std::string secret_;
  ClaudeEventParser parser_;
  std::deque<StreamChunk> pending_;
  bool ended_ = false;
};

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The "charset" parameter of a Content-Type value, or empty.
std::string charset_of(const fetch::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The comparison is exact, so only a lower-case header name matches.
    if (name != "content-type") continue;
    std::string_view rest = value;
    // Walks the parameters after the media type. With `text/plain; Charset="utf-8"` the first
    // round cuts up to the ";", the key compares equal in lower case, and utf-8 is returned
    // without its quotes.
    for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
      rest.remove_prefix(semi + 1);
      std::string_view param = rest.substr(0, rest.find(';'));
      auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = trim_ws(param.substr(0, eq));
      if (ascii_lower(key) != "charset") continue;
      std::string_view v = trim_ws(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

// Failures before the first body byte come back as the AgentError of this call; later ones arrive
// as items of the stream.
asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> run_stream(std::shared_ptr<const ClaudeProvider> self,
                                                                      std::string api_key, fetch::FetchClientRef client,
                                                                      CompletionRequest request) {
  auto body = self->stream_body(request);
  if (auto* e = std::get_if<AgentError>(&body)) co_return std::move(*e);
  auto built = fetch::fetch_build_request(
      fetch::to_fetch_request(claude_build_request(api_key, std::move(std::get<JsonValue>(body)))), client->base_url());
  if (auto* e = std::get_if<fetch::FetchError>(&built)) co_return http_error(*e, api_key);
  auto head = co_await fetch::fetch_send_request(client, std::move(std::get<fetch::PreparedRequest>(built)));
  if (auto* e = std::get_if<fetch::FetchError>(&head)) co_return http_error(*e, api_key);
  auto& response = std::get<fetch::ReceivedResponse>(head);
  // On success the body is not read here: the response moves into the stream, whose next() reads
  // it.
  if (response.status() >= 200 && response.status() <= 299)
    co_return std::unique_ptr<ChunkStream>(
        std::make_unique<ClaudeEventStream>(fetch::fetch_body_chunk_stream(std::move(response)), api_key));
  std::uint16_t status = response.status();
  std::string charset = charset_of(response.headers());
  // For any other status the body is an error message and not events, so it is read whole and
  // decoded with the charset the headers name.
  auto whole = co_await fetch::fetch_execute_request(response);
  // Stays in place when the error body itself cannot be read; the status is still reported.
  std::string text = "Unknown error";
  if (auto* b = std::get_if<fetch::Body>(&whole)) text = decode_text(b->view(), charset);
  // Shaped as a FetchError so that a bad status takes the same http_error path, with the key, as a
  // failed send.
  fetch::FetchError failed{fetch::FetchErrorKind::http_status, std::move(text), status, fetch::FetchCause::none, {}};
  co_return http_error(failed, api_key);
}

}  // namespace

asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> ClaudeProvider::stream(CompletionRequest request) const {
  return run_stream(shared_from_this(), api_key_, client_, std::move(request));
}

}  // namespace vorka::agent
