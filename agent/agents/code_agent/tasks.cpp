// agent/agents/code_agent/tasks.cpp: the "## Changes" reader, task order and prompt.
#include "agent/agents/code_agent/tasks.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/text/unicode.hpp"

namespace vorka::agent {
namespace {

// The path of a line "- `path`..." (at least one character between the backquotes).
std::string_view path_of(std::string_view line) {
  // The opening "- `" is three bytes long, so the path starts at index 3 and a closing backquote
  // found at 3 means an empty path. In "- `src/a.rs`: fix" the closing one is at 11, which gives
  // "src/a.rs".
  if (!line.starts_with("- `")) return {};
  std::size_t close = line.find('`', 3);
  if (close == std::string_view::npos || close == 3) return {};
  return line.substr(3, close - 3);
}

struct Tag {
  std::string_view text;
  ChangeKind kind;
};
// Matching is exact, so only these spellings count, with the colon after the stars. "DO" is
// treated as a modification.
constexpr Tag tags[] = {
    {"**CREATE**:", ChangeKind::create}, {"**Create**:", ChangeKind::create}, {"**MODIFY**:", ChangeKind::modify},
    {"**Modify**:", ChangeKind::modify}, {"**DO**:", ChangeKind::modify},     {"**Do**:", ChangeKind::modify},
};

// Calls f for the piece after the last line break as well, even when it is empty. Lines arrive
// trimmed, so indented list items match the same prefixes as top-level ones.
template <class F>
void each_line(std::string_view section, F&& f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = section.find('\n', start);
    std::string_view line = section.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(trim_white_space(line));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

const char* change_kind_text(ChangeKind kind) noexcept { return kind == ChangeKind::create ? "Create" : "Modify"; }

std::vector<PlannedChange> planned_changes(std::string_view spec) {
  std::vector<PlannedChange> out;
  std::size_t at = spec.find("## Changes");
  if (at == std::string_view::npos) return out;
  // 10 is the length of "## Changes".
  std::string_view section = spec.substr(at + 10);
  // The space in "\n## " keeps deeper headings such as "### Core" inside the section.
  if (std::size_t next = section.find("\n## "); next != std::string_view::npos) section = section.substr(0, next);

  // The last path seen carries over from line to line, so several tagged lines under one path give
  // one change each.
  std::string_view current;
  bool has_path = false;
  each_line(section, [&](std::string_view line) {
    // Tested first because a path line also starts with "- ".
    if (auto p = path_of(line); !p.empty()) {
      current = p;
      has_path = true;
      return;
    }
    if (!has_path || !line.starts_with("- ")) return;
    std::string_view rest = line.substr(2);
    for (const Tag& t : tags) {
      if (!rest.starts_with(t.text)) continue;
      out.push_back({std::string(current), std::string(trim_white_space(rest.substr(t.text.size()))), t.kind});
      return;
    }
  });
  // The second pass runs only when no tagged line was found. Once there is one, a path line
  // without tagged lines adds nothing.
  if (!out.empty()) return out;

  each_line(section, [&](std::string_view line) {
    auto p = path_of(line);
    if (p.empty()) return;
    std::string_view d = line;
    while (d.starts_with("- ")) d.remove_prefix(2);
    while (d.starts_with('`')) d.remove_prefix(1);
    out.push_back({std::string(p), std::string(d), ChangeKind::modify});
  });
  return out;
}

// The first match wins, so the order of the tests decides: "tests/github.rs" is a test and
// "src/github/types.rs" an integration, not a core type.
TaskCategory task_category(std::string_view path) {
  std::string p = to_lower_full(path);
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  if (p.ends_with("_test.rs") || p.ends_with("_spec.rs") || has("/tests/") || p.starts_with("tests/") || has("test_"))
    return TaskCategory::tests;
  if (has("integrations/") || has("integration/") || has("github") || has("gitlab") || has("jira"))
    return TaskCategory::integration;
  if (has("error") || has("types") || has("models") || has("schema")) return TaskCategory::core_types;
  return TaskCategory::general;
}

std::vector<ImplementationTask> implementation_tasks(std::vector<PlannedChange> changes) {
  std::vector<ImplementationTask> tasks;
  tasks.reserve(changes.size());
  std::size_t n = 0;
  for (auto& c : changes) {
    // Taken before the path is moved into the task below.
    TaskCategory category = task_category(c.path);
    tasks.push_back({fill("task-{}", ++n), std::move(c.description), std::move(c.path), c.kind, category});
  }
  // Numbers are given before sorting, so they need not ascend afterwards: "tests/a.rs" then
  // "src/error.rs" become task-1 and task-2 and are listed as task-2, task-1. Stability keeps the
  // specification's order within a category.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const ImplementationTask& a, const ImplementationTask& b) { return a.category < b.category; });
  return tasks;
}

std::string code_agent_prompt(std::string_view spec, const std::vector<ImplementationTask>& tasks) {
  std::string out =
      "Implement the following specification. Output ALL files using the XML format below \xE2\x80\x94 one block per "
      "file:\n\n<file path=\"relative/path/to/file.ext\">\n// full file content here\n</file>\n\nDo NOT include any "
      "prose outside the <file> blocks.\n\n## Specification\n\n";
  out += spec;
  if (tasks.empty()) return out;
  out += "\n\n## Implementation Order\n\n";
  // Neither id nor category is printed; the line order alone tells the model what comes first.
  for (const auto& t : tasks) out += fill("- [{}] {} \xE2\x86\x92 `{}`\n", change_kind_text(t.kind), t.description, t.path);
  return out;
}

}  // namespace vorka::agent
