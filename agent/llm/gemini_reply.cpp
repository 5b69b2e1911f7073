// agent/llm/gemini_reply.cpp: Gemini's reply reader (a pure function).
#include "agent/llm/gemini.hpp"

#include "agent/llm/record_reader.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace vorka::agent {

namespace {

using records::Node;

// One reply part, tried as text, then function call, then function response.
enum class PartKind { text, function_call, function_response };

// Runs f and turns a RecordError into false, which lets read_response try one shape after another.
// Other exceptions pass through. What f wrote before failing stays written, so a caller may use
// the captured variables only after true.
template <class F>
bool fits(F&& f) {
  try {
    f();
    return true;
  } catch (const records::RecordError&) {
    return false;
  }
}

// Reads all candidates, then the usage, and only then refuses an empty candidate list, so a
// malformed usageMetadata is reported ahead of "No candidates in response".
CompletionResponse read_response(const Node& root, const std::string& model) {
  using namespace records;
  // The indexes into f follow this list: f[0] is candidates, f[1] usageMetadata. The pointers lead
  // into root, which must outlive them.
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
      // A part of a kind not read here (inlineData, executableCode, kinds added later) is
      // skipped, as the Claude reader skips unknown blocks.
      if (part.kind == json::JsonKind::object) {
        auto known = struct_fields(part, "GeminiPart", {"text", "functionCall", "functionResponse"});
        // Only the presence of a key counts here: {"text": null} is not skipped, fits none of the
        // three shapes and ends in the failure below.
        if (!known[0] && !known[1] && !known[2]) continue;
      }
      std::string text;
      ToolCall call;
      PartKind kind;
      // The order decides: a part with a text string is text whatever other keys it has.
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
        // The reasons the three attempts failed are dropped; the error gives this one message at
        // the end of the part.
        fail("data did not match any variant of untagged enum GeminiPart", part.end);
      }
      // Later candidates stop here, after their shape has been checked, and add nothing to the
      // response.
      if (ci != 0) continue;
      if (kind == PartKind::text) {
        // Parts "a" and "b" become "a", a newline, "b"; no newline is added while the content is
        // still empty.
        if (!out.content.empty()) out.content += '\n';
        out.content += text;
      } else if (kind == PartKind::function_call) {
        // The id is made from the number of calls so far: the first is call_0, the next call_1,
        // and text parts between them do not count. function_name_for in gemini.cpp later maps
        // such an id back to the name.
        call.id = fill("call_{}", calls.size());
        calls.push_back(std::move(call));
      }
    }
    if (ci == 0) first_reason = std::move(reason);
  }
  std::uint32_t prompt = 0, completion = 0, total = 0;
  // Absent or null usage leaves all three counts at 0. Inside it an absent count is also 0, but a
  // null one fails in as_u32.
  if (present(f[1])) {
    const Node& u = *f[1];
    auto g = struct_fields(u, "GeminiUsageMetadata", {"promptTokenCount", "candidatesTokenCount", "totalTokenCount"});
    if (g[0]) prompt = as_u32(*g[0]);
    if (g[1]) completion = as_u32(*g[1]);
    if (g[2]) total = as_u32(*g[2]);
  }
  // Leaves as an exception and becomes a returned error in gemini_read_response.
  if (candidates.empty()) throw AgentError::text(AgentErrorKind::api, "No candidates in response");
  // Three reasons are translated; a missing one and all others become "unknown".
  if (!first_reason) out.finish_reason = "unknown";
  else if (*first_reason == "STOP") out.finish_reason = "stop";
  else if (*first_reason == "MAX_TOKENS") out.finish_reason = "length";
  else if (*first_reason == "SAFETY") out.finish_reason = "content_filter";
  else out.finish_reason = "unknown";
  out.model = model;
  out.prompt_tokens = prompt;
  out.completion_tokens = completion;
  out.total_tokens = total;
  // Without calls tool_calls stays unset instead of holding an empty list.
  if (!calls.empty()) out.tool_calls = std::move(calls);
  return out;
}

}  // namespace

// Turns the exceptions of parsing and reading into returned errors. A RecordError carries only an
// offset, so locate needs the same text that was parsed to give line and column.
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

}  // namespace vorka::agent
