// queue/steps.hpp: the native steps behind the Python task, workflow and result calls.
//
//   co_await submit_task(std::move(call));          // slots, id, message, PENDING, then the broker
//   auto value = co_await result_get(id, timeout);   // the result of a SUCCESS record, or throws
//
// Every step reads the slots first (RuntimeError "Task system not initialized. Call init()
// first." when empty). Submissions end with RuntimeError "Broker type not supported in this
// build": no broker transport exists, so messages are built and dropped.
// Threads: coroutines on the io threads; no Python.
#pragma once

#include "core/awaitable.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/rfc3339.hpp"
#include "core/uuid.hpp"
#include "queue/errors.hpp"
#include "queue/task_result.hpp"

namespace vorka::queue {

inline constexpr const char* broker_unsupported = "Broker type not supported in this build";

struct TaskRecord {
  std::string name;
  std::string queue = "default";
  std::uint32_t max_retries = 3;
  double retry_delay_secs = 1.0;
};

struct SignatureRecord {
  TaskRecord task;
  json::JsonValue args = json::JsonArray{};
  json::JsonValue kwargs;  // an object, or null when the call had no keyword arguments
};

struct TaskMessage {
  Uuid id;
  std::string task_name;
  json::JsonValue args;
  std::optional<json::JsonValue> kwargs;  // set only when not null
  std::optional<std::chrono::sys_time<std::chrono::milliseconds>> eta;
  std::uint32_t retries = 0;
};

struct WorkflowOptions {
  std::optional<std::string> queue;
  std::optional<std::vector<std::string>> links;
};
struct WorkflowTask {
  WorkflowOptions options;
  std::string task_name;
  json::JsonValue args;
  json::JsonValue kwargs;
  std::uint8_t flags = 0;
};
struct ChainMessage {
  Uuid id;
  std::vector<WorkflowTask> tasks;
  WorkflowOptions options;
};
using GroupMessage = ChainMessage;
struct ChordMessage {
  Uuid id;
  GroupMessage header;
  WorkflowTask callback;
  WorkflowOptions options;
};

WorkflowTask workflow_task_from_signature(const SignatureRecord& s);

// A submission: `countdown` (seconds) wins over `eta` (RFC 3339 text).
struct TaskCall {
  std::string name;
  json::JsonValue args;
  json::JsonValue kwargs;
  std::optional<double> countdown;
  std::optional<std::string> eta;
};

// now + countdown in whole milliseconds (truncated, saturated; NaN is 0). ValueError when the
// sum leaves the representable date range.
std::chrono::sys_time<std::chrono::milliseconds> eta_from_countdown(std::chrono::sys_time<std::chrono::milliseconds> now,
                                                                    double countdown);

boost::asio::awaitable<void> submit_task(TaskCall call);
boost::asio::awaitable<void> publish_chain(std::vector<SignatureRecord> tasks);
boost::asio::awaitable<void> publish_group(std::vector<SignatureRecord> tasks);
boost::asio::awaitable<void> publish_chord(std::vector<SignatureRecord> header, SignatureRecord callback);

// AsyncResult and GroupResult bodies.
boost::asio::awaitable<bool> result_ready(Uuid id);
boost::asio::awaitable<std::string> result_state(Uuid id);  // upper-case name, or "UNKNOWN"
boost::asio::awaitable<TaskResult> result_info(Uuid id);    // RuntimeError "Task result not found"
// The record's result (null when it has none) for SUCCESS; RuntimeError with the error text
// (or "Unknown error") for FAILURE, "Unexpected state: <display name>" otherwise.
boost::asio::awaitable<json::JsonValue> result_get(Uuid id, std::optional<Span> timeout);
boost::asio::awaitable<std::vector<json::JsonValue>> group_get(std::vector<Uuid> ids, std::optional<Span> timeout);

}  // namespace vorka::queue
