// api/a2a/tasks.cpp: the task store.
#include "api/a2a/tasks.hpp"

#include <mutex>

#include "core/error.hpp"

namespace vorka::api::a2a {

// Keeps the tasks in a map guarded by one lock, and makes and stamps their records. A send calls
// begin_send, runs without the lock, then calls finish_send; a cancel may come between the two,
// and the stored state tells finish_send about it. Callers get copies, never references into the
// map.
TaskRecord task_record_new() {
  TaskRecord r;
  r.id = new_uuid_v4_string();
  r.status = {TaskState::submitted, std::nullopt, now_utc()};
  return r;
}

// Replaces the whole status, so a message held by the previous one is dropped.
void a2a_task_set_state(TaskRecord& record, TaskState state) { record.status = {state, std::nullopt, now_utc()}; }

std::optional<TaskRecord> TaskStore::get(const std::string& id) const {
  std::shared_lock lock(m_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void TaskStore::put(TaskRecord record) {
  // The key is copied out first because the record itself is moved into the map.
  std::string key = record.id;
  std::unique_lock lock(m_);
  tasks_.insert_or_assign(std::move(key), std::move(record));
}

TaskStatus TaskStore::begin_send(const std::string& id, const std::optional<std::string>& session_id,
                                 const MessageRecord& message) {
  std::unique_lock lock(m_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    TaskRecord fresh = task_record_new();
    // Overwrites the generated id so that the record's id equals its map key. An existing task
    // keeps its own session; session_id counts only here.
    fresh.id = id;
    fresh.session_id = session_id;
    it = tasks_.emplace(id, std::move(fresh)).first;
  }
  TaskRecord& task = it->second;
  task.history.push_back(message);
  a2a_task_set_state(task, TaskState::working);
  return task.status;
}

TaskRecord TaskStore::finish_send(const std::string& id, std::vector<MessageRecord> messages,
                                  std::vector<Artifact> artifacts, TaskStatus status) {
  std::unique_lock lock(m_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw Error(ErrorKind::internal, "a task left the store during a send");  // nothing removes one
  TaskRecord& task = it->second;
  // Messages and artifacts are appended before the state is looked at, so a canceled task still
  // keeps what the handler produced.
  for (auto& m : messages) task.history.push_back(std::move(m));
  for (auto& a : artifacts) task.artifacts.push_back(std::move(a));
  // This send stored Working; a Canceled state now comes from a cancel made since, which holds.
  if (task.status.state != TaskState::canceled) task.status = std::move(status);
  return task;
}

std::variant<TaskRecord, std::string> TaskStore::cancel(const std::string& id) {
  std::unique_lock lock(m_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return "Task not found: " + id;
  TaskRecord& task = it->second;
  // Finished states refuse and stay unchanged, for example "Cannot cancel task in Completed
  // state"; submitted, working and input_required fall to the default and are canceled.
  switch (task.status.state) {
    case TaskState::completed:
    case TaskState::canceled:
    case TaskState::failed:
      return vorka::fill("Cannot cancel task in {} state", task_state_name(task.status.state));
    default:
      a2a_task_set_state(task, TaskState::canceled);
      return task;
  }
}

}  // namespace vorka::api::a2a
