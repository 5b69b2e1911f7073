// agent/llm/openai_reply.cpp: OpenAI's reply reader (a pure function).
#include "agent/llm/openai.hpp"

#include "agent/llm/record_reader.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace vorka::agent {

namespace {

using records::Node;

// The arguments text as JSON; the empty text is {}. Text that does not read stays as it came,
// with the reader's message: a tool must never run on arguments the model did not give.
void parse_arguments(ToolCall& call, std::string text) {
  if (text.empty()) {
    call.arguments = json::JsonValue(json::JsonObject{});
    return;
  }
  try {
    // Exact integers; one line, for the model's error result: no excerpt of its text under it.
    call.arguments = json::parse_json(text, json::ReadOptions{.excerpt = false, .big_integers = true});
  } catch (const json::JsonError& e) {
    call.arguments_error = e.message();
    call.arguments = json::JsonValue(std::move(text));
  }
}

CompletionResponse read_response(const Node& root) {
  using namespace records;
  auto f = struct_fields(root, "OpenAIResponse", {"id", "model", "choices", "usage"});
  as_string(require(f, 0, "id", root));
  std::string model = as_string(require(f, 1, "model", root));
  const auto& choices = as_array(require(f, 2, "choices", root), "OpenAIChoice");
  const Node& usage = require(f, 3, "usage", root);
  CompletionResponse out;
  for (std::size_t ci = 0; ci < choices.size(); ++ci) {
    const Node& choice = choices[ci];
    auto c = struct_fields(choice, "OpenAIChoice", {"message", "finish_reason"});
    const Node& msg = require(c, 0, "message", choice);
    std::string reason = as_string(require(c, 1, "finish_reason", choice));
    auto m = struct_fields(msg, "OpenAIMessage", {"role", "content", "name", "tool_calls", "tool_call_id"});
    as_string(require(m, 0, "role", msg));
    auto content = as_opt_string(m[1]);
    as_opt_string(m[2]);
    as_opt_string(m[4]);
    // A refusal comes instead of content: it becomes the content, and the finish reason says so.
    std::optional<std::string> refusal;
    if (msg.kind == json::JsonKind::object) refusal = as_opt_string(struct_fields(msg, "OpenAIMessage", {"refusal"})[0]);
    if (refusal && !refusal->empty() && content.value_or("").empty()) {
      content = std::move(refusal);
      reason = "refusal";
    }
    std::optional<std::vector<ToolCall>> calls;
    if (present(m[3])) {
      calls.emplace();
      for (const Node& call : as_array(*m[3], "OpenAIToolCall")) {
        auto t = struct_fields(call, "OpenAIToolCall", {"id", "type", "function"});
        std::string id = as_string(require(t, 0, "id", call));
        as_string(require(t, 1, "type", call));
        const Node& fn = require(t, 2, "function", call);
        auto g = struct_fields(fn, "OpenAIFunctionCall", {"name", "arguments"});
        std::string name = as_string(require(g, 0, "name", fn));
        std::string args = as_string(require(g, 1, "arguments", fn));
        ToolCall parsed{std::move(id), std::move(name), {}};
        parse_arguments(parsed, std::move(args));
        calls->push_back(std::move(parsed));
      }
    }
    if (ci != 0) continue;
    out.content = content.value_or("");
    out.finish_reason = std::move(reason);
    out.tool_calls = std::move(calls);
  }
  auto u = struct_fields(usage, "OpenAIUsage", {"prompt_tokens", "completion_tokens", "total_tokens"});
  out.prompt_tokens = as_u32(require(u, 0, "prompt_tokens", usage));
  out.completion_tokens = as_u32(require(u, 1, "completion_tokens", usage));
  out.total_tokens = as_u32(require(u, 2, "total_tokens", usage));
  if (choices.empty()) throw AgentError::text(AgentErrorKind::api, "No choices in response");
  out.model = std::move(model);
  return out;
}

}  // namespace

AgentResult<CompletionResponse> openai_read_response(std::string_view text) {
  try {
    return read_response(records::read_doc(text, json::max_json_depth));
  } catch (const json::JsonError& e) {
    return AgentError::text(AgentErrorKind::serialization, e.message());
  } catch (const records::RecordError& e) {
    return AgentError::text(AgentErrorKind::serialization, records::locate(text, e));
  } catch (AgentError& e) {
    return std::move(e);
  }
}

}  // namespace vorka::agent
