// agent/agents/code_agent/tasks.hpp: the planned changes of a specification, the tasks made from
// them and the code agent's prompt.
//
//   auto tasks = implementation_tasks(planned_changes(spec));
//   std::string prompt = code_agent_prompt(spec, tasks);
//
// The change list is read from the text after "## Changes" up to the next "\n## ": path lines
// "- `src/x.rs`" followed by "- **CREATE**: ..." lines (or, lacking those, the path lines
// alone as modifications). Plain substring scans.
// Threads: pure functions; any thread. Texts are valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::agent {

enum class ChangeKind : std::uint8_t { create, modify };
const char* change_kind_text(ChangeKind kind) noexcept;  // "Create", "Modify"

struct PlannedChange {
  std::string path;
  std::string description;
  ChangeKind kind = ChangeKind::modify;
};

// In ascending order: the order tasks are listed in.
enum class TaskCategory : std::uint8_t { core_types, general, integration, tests };

struct ImplementationTask {
  std::string id;  // "task-N", N counted from 1 in entry order
  std::string description;
  std::string path;
  ChangeKind kind = ChangeKind::modify;
  TaskCategory category = TaskCategory::general;
};

std::vector<PlannedChange> planned_changes(std::string_view spec);
TaskCategory task_category(std::string_view path);
// Numbered in entry order, then stably sorted by category.
std::vector<ImplementationTask> implementation_tasks(std::vector<PlannedChange> changes);
std::string code_agent_prompt(std::string_view spec, const std::vector<ImplementationTask>& tasks);

}  // namespace vorka::agent
