// queue/task_result.hpp: TaskResult, the JSON record a worker writes when a task ends, and its reader.
//
//   TaskResult r = task_result_from_json(text);   // throws RecordError with the reader's message
//
// Records come from outside workers, so any text is read safely: the object form (keys in any
// order, unknown keys skipped at any depth with an explicit stack, a repeated field refused
// before its second value) or the ten-element array form. "result" keeps the JSON value as
// written (members in order; i64, u64 and f64 kept apart), nested at most 127 levels counting
// the record itself. Messages end with " at line L column C" (C counts bytes in the line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/rfc3339.hpp"
#include "core/uuid.hpp"
#include "queue/task_state.hpp"

namespace vorka::queue {

// The reader's message (ValueError if it ever reached Python alone; the backend wraps it).
class RecordError : public Error {
 public:
  explicit RecordError(std::string message) : Error(ErrorKind::value, std::move(message)) {}
};

// Nesting allowed in a record, its own object or array included.
inline constexpr std::size_t max_record_depth = 127;

struct TaskResult {
  Uuid task_id;
  TaskState state = TaskState::pending;
  std::optional<json::JsonValue> result;
  std::optional<std::string> error;
  std::optional<std::string> traceback;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> completed_at;
  std::optional<std::uint64_t> runtime_ms;
  std::uint32_t retries = 0;
  std::optional<std::string> worker_id;
};

TaskResult task_result_from_json(std::string_view text);

}  // namespace vorka::queue
