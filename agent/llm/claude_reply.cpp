// agent/llm/claude_reply.cpp: Claude's reply reader and event-stream parser (pure functions).
#include "agent/llm/claude.hpp"

#include <algorithm>

#include "agent/llm/record_reader.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {

// ---- the reply ----

namespace {

// Reads Claude's replies without any I/O, whole or as an event stream. For a whole reply,
// claude_read_response parses the text into a node tree, read_response checks and collects it, and
// anything thrown on the way becomes a serialization error. For a stream, ClaudeEventParser::feed
// repairs character boundaries, extract cuts the buffer at blank lines, and claude_parse_event
// turns each event into at most one chunk. The parser keeps its state between calls, so pieces
// must be fed in the order they arrive.
std::string finish_reason(const std::optional<std::string>& stop) {
  if (!stop) return "unknown";
  if (*stop == "end_turn" || *stop == "stop_sequence") return "stop";
  if (*stop == "max_tokens") return "length";
  if (*stop == "tool_use") return "tool_calls";
  return "unknown";
}

// Reports a bad shape by throwing; claude_read_response catches it.
CompletionResponse read_response(const records::Node& root, bool structured) {
  using namespace records;
  // The indexes into `f` follow the order of this name list, so the two must change together.
  auto f = struct_fields(root, "ClaudeResponse",
                         {"id", "type", "role", "content", "model", "stop_reason", "stop_sequence", "usage"});
  // The values of these three are not used: the calls only insist that each is present and a
  // string.
  as_string(require(f, 0, "id", root));
  as_string(require(f, 1, "type", root));
  as_string(require(f, 2, "role", root));
  const auto& blocks = as_array(require(f, 3, "content", root), "ClaudeContent");
  std::string model = as_string(require(f, 4, "model", root));
  auto stop = as_opt_string(f[5]);
  as_opt_string(f[6]);
  const Node& usage = require(f, 7, "usage", root);

  CompletionResponse out;
  std::vector<ToolCall> calls;
  for (const Node& block : blocks) {
    if (block.kind != json::JsonKind::object)
      fail(fill("invalid type: {}, expected internally tagged enum ClaudeContent", unexpected(block)), block.end);
    // Reads the tag alone first, as the fields a block must have depend on its type.
    auto tag = struct_fields(block, "ClaudeContent", {"type"});
    std::string type = as_string(require(tag, 0, "type", block));
    if (type == "text") {
      auto b = struct_fields(block, "ClaudeContent", {"text"});
      std::string text = as_string(require(b, 0, "text", block));
      // Text blocks are joined by a newline: "A" and "B" give "A\nB".
      if (!out.content.empty()) out.content += '\n';
      out.content += text;
    } else if (type == "tool_use") {
      auto b = struct_fields(block, "ClaudeContent", {"id", "name", "input"});
      ToolCall call{as_string(require(b, 0, "id", block)), as_string(require(b, 1, "name", block)),
                    as_json(require(b, 2, "input", block))};
      // The structured answer replaces text gathered so far and is not listed as a tool call:
      // "Here:" followed by the input {"a":1} leaves {"a":1} as the content.
      if (structured && call.name == claude_structured_tool) out.content = json::write_json(call.arguments);
      else calls.push_back(std::move(call));
    } else if (type == "tool_result") {
      auto b = struct_fields(block, "ClaudeContent", {"tool_use_id", "content"});
      // Checked for shape only; nothing of a tool_result block enters the response.
      as_string(require(b, 0, "tool_use_id", block));
      as_string(require(b, 1, "content", block));
    }
    // Any other block type ("thinking", "redacted_thinking", kinds added later) is skipped: it
    // carries nothing this response has a place for, and failing on it would fail every call.
  }
  auto u = struct_fields(usage, "ClaudeUsage", {"input_tokens", "output_tokens"});
  std::uint64_t in = as_u64(require(u, 0, "input_tokens", usage));
  std::uint64_t outn = as_u64(require(u, 1, "output_tokens", usage));

  out.finish_reason = finish_reason(stop);
  out.model = std::move(model);
  // Keeps the low 32 bits of a larger count.
  out.prompt_tokens = static_cast<std::uint32_t>(in);
  out.completion_tokens = static_cast<std::uint32_t>(outn);
  out.total_tokens = out.prompt_tokens + out.completion_tokens;  // wraps, as the counts do
  // tool_calls stays unset, not an empty list, when there are no ordinary calls.
  if (!calls.empty()) out.tool_calls = std::move(calls);
  return out;
}

}  // namespace

// JsonError means the text is not acceptable JSON, RecordError that valid JSON lacks the expected
// shape. Callers see one error kind for both.
AgentResult<CompletionResponse> claude_read_response(std::string_view text, bool structured) {
  try {
    return read_response(records::read_doc(text, json::max_json_depth), structured);
  } catch (const json::JsonError& e) {
    return AgentError::text(AgentErrorKind::serialization, e.message());
  } catch (const records::RecordError& e) {
    return AgentError::text(AgentErrorKind::serialization, records::locate(text, e));
  }
}

namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::size_t event_depth = 128;

}  // namespace

std::optional<StreamChunk> claude_parse_event(std::string_view event) {
  std::optional<std::string_view> name, data;
  while (!event.empty()) {
    auto nl = event.find('\n');
    std::string_view line = event.substr(0, nl);
    event = nl == std::string_view::npos ? std::string_view{} : event.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The space after the colon is required, and a repeated line replaces the earlier one; several
    // data lines are not joined.
    if (line.starts_with("event: ")) name = trim_ws(line.substr(7));
    else if (line.starts_with("data: ")) data = trim_ws(line.substr(6));
  }
  // Both lines are needed, even for message_stop, whose data is never parsed.
  if (!name || !data) return std::nullopt;
  using namespace records;
  try {
    if (*name == "content_block_delta") {
      Node doc = read_doc(*data, event_depth);
      auto f = struct_fields(doc, "ClaudeStreamDelta", {"delta"});
      if (!present(f[0])) return std::nullopt;
      auto d = struct_fields(*f[0], "ClaudeTextDelta", {"text"});
      auto text = as_opt_string(d[0]);
      // A delta without text, such as a piece of a tool's input, gives no chunk.
      if (!text) return std::nullopt;
      return StreamChunk{std::move(*text), std::nullopt, std::nullopt, false};
    }
    if (*name == "message_delta") {
      Node doc = read_doc(*data, event_depth);
      auto f = struct_fields(doc, "ClaudeMessageDelta", {"delta"});
      std::optional<std::string> stop;
      if (present(f[0])) {
        auto d = struct_fields(*f[0], "ClaudeStopDelta", {"stop_reason"});
        stop = as_opt_string(d[0]);
      }
      // The stop reason goes out as Claude sent it, for example "end_turn", without the mapping
      // finish_reason does for whole replies.
      return StreamChunk{{}, std::nullopt, std::move(stop), true};
    }
  } catch (const json::JsonError&) {
    // A malformed event is skipped, and the stream goes on with the next one.
    return std::nullopt;
  } catch (const RecordError&) {
    return std::nullopt;
  }
  // A stream with both closing events gives two closing chunks: the message_delta one and then
  // this one, with "stop".
  if (*name == "message_stop") return StreamChunk{{}, std::nullopt, std::string("stop"), true};
  return std::nullopt;
}

void ClaudeEventParser::feed(std::string_view bytes, std::vector<StreamChunk>& out) {
  // Keep back the start of a character whose remaining bytes are still to come.
  std::string joined;
  // `joined` owns the bytes that `bytes` now views, so it has to live until the end of the
  // function.
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(bytes);
    bytes = joined;
    carry_.clear();
  }
  std::size_t keep = bytes.size();
  // Three bytes back are enough: a character has at most four, so an unfinished one shows at most
  // three. If a piece ends in E2 82, the first step sees a continuation byte and the second finds
  // E2, which needs 3 but has 2; both bytes wait for the AC that completes the character.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) {
      // Only a start that more bytes could still complete is held back; one that is already
      // invalid goes on to the lossy conversion.
      auto fault = json::first_utf8_fault(bytes.substr(bytes.size() - back));
      if (fault && fault->index == 0 && !fault->length) keep = bytes.size() - back;
    }
    break;
  }
  carry_.assign(bytes.substr(keep));
  json::append_utf8_lossy(buffer_, bytes.substr(0, keep));
  extract(out);
}

void ClaudeEventParser::extract(std::vector<StreamChunk>& out) {
  std::size_t start = 0;
  for (;;) {
    // Starting at scanned_ avoids searching the whole of a long unfinished event again for each
    // new piece.
    auto at = buffer_.find("\n\n", std::max(start, scanned_));
    if (at == std::string::npos) break;
    if (skipping_) skipping_ = false;  // the end of the dropped event
    else if (auto chunk = claude_parse_event(std::string_view(buffer_).substr(start, at - start)))
      out.push_back(std::move(*chunk));
    start = at + 2;
    scanned_ = start;
  }
  // Erased once after the loop, so the remaining text is moved once and not for each event.
  buffer_.erase(0, start);
  // With "data: x\n" left over, 8 bytes, the next search starts at 7, so a "\n" opening the next
  // piece completes the pair.
  scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;  // a "\n" at the end may meet the next one
  // Only the unfinished rest is measured, as completed events have been removed by now.
  if (buffer_.size() > max_event_bytes) {
    // Keep a final "\n": with the next chunk's first byte it may end the dropped event.
    bool newline = buffer_.back() == '\n';
    buffer_.assign(newline ? "\n" : "");
    scanned_ = 0;
    skipping_ = true;
  }
}

}  // namespace vorka::agent
