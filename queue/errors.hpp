// queue/errors.hpp: QueueError, the task queue's one error type, and the duration text it uses.
//
//   throw QueueError(QueueErrc::backend, "Failed to get state: " + why);
//   // reaches Python as ConnectionError "Backend error: Failed to get state: ..."
//
// A QueueError is a vorka::Error whose kind is already the Python exception of its QueueErrc
// (ConnectionError, ValueError, TimeoutError or RuntimeError), and whose message is the kind's
// template filled with the detail unchanged. py::entry and the bridge raise it as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace vorka::queue {

enum class QueueErrc : std::uint8_t {
  broker,
  backend,
  connection,
  task_not_found,
  invalid_task_id,
  serialization,
  deserialization,
  timeout,
  task_revoked,
  max_retries_exceeded,
  invalid_workflow,
  configuration,
  authentication,
  already_exists,
  not_connected,
  rate_limited,
  internal,
  count_,
};

inline constexpr ErrorTable<QueueErrc> queue_errors{
    {QueueErrc::broker, ErrorKind::connection, "Broker error: {}"},
    {QueueErrc::backend, ErrorKind::connection, "Backend error: {}"},
    {QueueErrc::connection, ErrorKind::runtime, "Connection error: {}"},
    {QueueErrc::task_not_found, ErrorKind::runtime, "Task not found: {}"},
    {QueueErrc::invalid_task_id, ErrorKind::runtime, "Invalid task ID: {}"},
    {QueueErrc::serialization, ErrorKind::value, "Serialization error: {}"},
    {QueueErrc::deserialization, ErrorKind::value, "Deserialization error: {}"},
    {QueueErrc::timeout, ErrorKind::timeout, "Timeout: {}"},
    {QueueErrc::task_revoked, ErrorKind::runtime, "Task revoked: {}"},
    {QueueErrc::max_retries_exceeded, ErrorKind::runtime, "Max retries exceeded: {}"},
    {QueueErrc::invalid_workflow, ErrorKind::runtime, "Invalid workflow: {}"},
    {QueueErrc::configuration, ErrorKind::runtime, "Configuration error: {}"},
    {QueueErrc::authentication, ErrorKind::runtime, "Authentication error: {}"},
    {QueueErrc::already_exists, ErrorKind::runtime, "Already exists: {}"},
    {QueueErrc::not_connected, ErrorKind::connection, "Not connected"},
    {QueueErrc::rate_limited, ErrorKind::runtime, "Rate limited, retry after {}"},
    {QueueErrc::internal, ErrorKind::runtime, "Internal error: {}"},
};

// A span of whole seconds plus nanoseconds: time-outs and retry-after times.
struct Span {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;  // 0 to 999,999,999
  std::chrono::nanoseconds saturated() const noexcept;  // the longest nanoseconds count when larger
};

// Float seconds (a Python time-out) to a span, rounded to the nearest nanosecond; -0.0 is zero.
// ValueError "cannot convert float seconds to Duration: value is negative" below zero, "... value
// is either too big or NaN" for NaN, infinity and 2^64 seconds or more.
Span span_from_secs(double secs);

// A span written the way every queue message shows durations: 2s, 1.5s, 1.234567ms, 999ns, 0ns
// (the unit after the largest whole part, the rest as a fraction without trailing zeros).
std::string duration_text(Span d);

class QueueError : public Error {
 public:
  QueueError(QueueErrc code, std::string_view detail);
  static QueueError not_connected() { return QueueError(QueueErrc::not_connected, {}); }
  static QueueError rate_limited(Span retry_after);
  QueueErrc code() const noexcept { return code_; }

 private:
  QueueError(QueueErrc code, ErrorKind kind, std::string text) : Error(kind, std::move(text)), code_(code) {}
  QueueErrc code_;
};

}  // namespace vorka::queue
