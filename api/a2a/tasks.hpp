// api/a2a/tasks.hpp: the task store of one agent, and the two record operations its callers share.
//
// Locks: one std::shared_mutex over the map, held only to look up and copy (shared) or to
// change and insert (exclusive): never across a handler, never across Python, never across two
// calls. The changes a send and a cancel make are each one exclusive update, so a cancel that
// reported success is not undone and concurrent sends on one task keep each other's messages.
// Threads: any; no Python.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/a2a/records.hpp"

namespace vorka::api::a2a {

// A new task: fresh id, state Submitted now, nothing else.
TaskRecord task_record_new();
// A new status of the given state, with no message, stamped now.
void a2a_task_set_state(TaskRecord& record, TaskState state);

class TaskStore {
 public:
  std::optional<TaskRecord> get(const std::string& id) const;  // a deep copy
  void put(TaskRecord record);                                   // replaces a record of that id

  // A send's first step: the task under id (made with session_id when new) gains the message
  // and state Working; returns that status (not the task: its history may be long).
  TaskStatus begin_send(const std::string& id, const std::optional<std::string>& session_id,
                        const MessageRecord& message);
  // A send's last step: appends the send's own messages and artifacts and sets its final status,
  // unless the task was canceled meanwhile (it stays Canceled); returns a copy as stored.
  TaskRecord finish_send(const std::string& id, std::vector<MessageRecord> messages, std::vector<Artifact> artifacts,
                         TaskStatus status);
  // Cancels a task that is not finished; the error text otherwise.
  std::variant<TaskRecord, std::string> cancel(const std::string& id);

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::string, TaskRecord> tasks_;
};

}  // namespace vorka::api::a2a
