// fuzz/file_blocks.cpp: libFuzzer target for the code agent's readers of model and task text:
// the file-block parser with the path check, and the "## Changes" list with its prompt.
//
// Input: the whole input is the text.
// Properties: no crash, hang or unbounded work; a refusal is MalformedResponse; every returned
// path is a non-empty substring of the input and no content holds "</file>"; the path check
// answers for every path. The change list (valid UTF-8 only, as from Python) yields paths
// that are substrings of the input, and the prompt ends the way the task list says.
#include <cstdint>
#include <string_view>

#include "agent/agents/code_agent/parser.hpp"
#include "agent/agents/code_agent/tasks.hpp"
#include "core/text/unicode.hpp"

using namespace vorka::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto files = parse_file_blocks(text);
  if (auto* e = std::get_if<AgentError>(&files)) {
    if (e->kind != AgentErrorKind::malformed_response) __builtin_trap();
  } else {
    for (const auto& f : std::get<std::vector<FileChange>>(files)) {
      if (f.path.empty() || text.find(f.path) == std::string_view::npos) __builtin_trap();
      if (f.content.find("</file>") != std::string::npos) __builtin_trap();
      (void)unsafe_file_path(f.path);
    }
  }
  if (!vorka::valid_utf8(text)) return 0;
  auto tasks = implementation_tasks(planned_changes(text));
  for (const auto& t : tasks)
    if (t.path.empty() || text.find(t.path) == std::string_view::npos) __builtin_trap();
  static const std::size_t head = code_agent_prompt("", {}).size();
  std::string built = code_agent_prompt(text, tasks);
  std::string_view prompt = built;
  if (prompt.substr(head, text.size()) != text) __builtin_trap();
  std::string_view rest = prompt.substr(head + text.size());
  if (tasks.empty() ? !rest.empty() : !rest.starts_with("\n\n## Implementation Order\n\n")) __builtin_trap();
  return 0;
}
