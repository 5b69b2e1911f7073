// runtime/registry.hpp: a loop's task registry and task creation (spawn_loop_task).
//
// The registry maps task ids to weak references of the tasks' records while they are pending;
// an entry goes when its task is done. Its reader-writer lock is held for one insert or
// removal, never across a call into Python.
#pragma once

#include "runtime/task.hpp"

#include <shared_mutex>
#include <unordered_map>

namespace vorka::runtime {

struct LoopState;

class TaskRegistry {
 public:
  void insert(std::uint64_t id, std::weak_ptr<TaskRecord> record);
  void remove(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskRecord>> tasks_;
};

// Looks up `send` on o: true when present, false when missing; any other lookup error is
// thrown as the PythonError it left set.
bool has_send(PyObject* o);

// Creates a task for `coro` on `loop` and starts its driver. Lock held. Throws: the closed-loop
// LoopError, TypeError "create_task() requires a coroutine object", or whatever the `send`
// lookup or contextvars.copy_context() raised.
// `loop_object`: the PyLoop, the running loop of the task's steps (held weakly; may be null).
TaskRecord spawn_loop_task(LoopState& loop, PyObject* coro, std::optional<std::string> name,
                           PyObject* loop_object = nullptr);

}  // namespace vorka::runtime
