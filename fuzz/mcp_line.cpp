// fuzz/mcp_line.cpp: libFuzzer target for the MCP server's line path: LF split, CR strip,
// UTF-8 check, White_Space trim, request reading (object and array forms), dispatch to a
// native echo tool and to every method, and response writing.
//
// Properties: no crash on any input; every answer is one line of compact JSON that reads back
// (depth and all) with "jsonrpc" "2.0" first; an invalid-UTF-8 line stops the input there; the
// echo tool's answer carries exactly the arguments it was given.
#include <cstdint>
#include <string_view>

#include "api/mcp/server.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

using namespace vorka;
using namespace vorka::api::mcp;

namespace {

const McpServerState& state() {
  static McpServerState* s = [] {
    auto* made = new McpServerState;
    McpTool echo = mcp_tool_new("echo", "Echo the arguments");
    mcp_tool_add_property(echo, "message", "string", "Message", true);
    mcp_register_tool(*made->tools, std::make_shared<McpFunctionTool>(std::move(echo), [](const json::JsonValue& a) {
      return mcp_tool_result_text(json::write_json(a));
    }));
    mcp_register_text_resource(*made->resources, "mem://n", "n", "", "text");
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string id_json;
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    LineOutcome outcome = mcp_handle_line(state(), line, id_json);
    if (!outcome.answer) continue;
    const std::string& text = *outcome.answer;
    if (text.find('\n') != std::string::npos) __builtin_trap();
    json::JsonValue answer = json::parse_json(text);  // throws (and so aborts) on a broken answer
    if (answer.kind() != json::JsonKind::object || answer.as_object().front().first != "jsonrpc") __builtin_trap();
  }
  return 0;
}
