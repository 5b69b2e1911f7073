// runtime/loop_error.hpp: LoopError, the event loop's error value, with its message and
// diagnostic (debug) forms and the exception kind it becomes at the Python boundary.
//
// Thirteen kinds; Network, Dns, Subprocess, Timer and Shutdown hold a variant of their own
// family. The loop itself produces only RuntimeInit, TaskSpawn and InvalidState; the rest
// belong to the type for its other users. Formatting never fails.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <string>

namespace vorka::runtime {

enum class LoopErrorKind : std::uint8_t {
  runtime_init, task_spawn, future_execution, invalid_state, python_exception,
  network, dns, subprocess, timer, shutdown, io, cancelled, timeout,
};
enum class NetworkErrc : std::uint8_t {
  connection_refused, connection_reset, timeout, address_in_use, address_not_available,
  network_unreachable, host_unreachable, transport_closed, tls, io,
};
enum class DnsErrc : std::uint8_t { resolution_failed, timeout, no_addresses_found, invalid_hostname, io };
enum class SubprocessErrc : std::uint8_t { process_not_found, spawn_failed, killed, non_zero_exit, timeout, io };
enum class TimerErrc : std::uint8_t { cancelled, invalid_delay, shutting_down, internal };
enum class ShutdownErrc : std::uint8_t { timeout, already_in_progress, join_failed, not_running };

// An operating-system I/O error: its number and the system's description.
struct OsError {
  int code = 0;
  std::string message;
};

class LoopError {
 public:
  // Kinds with a text payload (RuntimeInit, TaskSpawn, FutureExecution, InvalidState, PythonException).
  static LoopError with_text(LoopErrorKind kind, std::string text);
  static LoopError io(OsError e);
  static LoopError cancelled() { return LoopError(LoopErrorKind::cancelled); }
  static LoopError timeout() { return LoopError(LoopErrorKind::timeout); }
  // Text variants take `text`; Io variants `os`; two-field variants `text` then `text2`;
  // Killed, NonZeroExit and Timeout variants with a number take `number`.
  static LoopError network(NetworkErrc v, std::string text = {}, OsError os = {});
  static LoopError dns(DnsErrc v, std::string hostname = {}, std::string reason = {}, OsError os = {});
  static LoopError subprocess(SubprocessErrc v, std::string command = {}, std::string reason = {},
                              std::int64_t number = 0, OsError os = {});
  static LoopError timer(TimerErrc v, std::string text = {});
  static LoopError shutdown(ShutdownErrc v, std::string text = {}, std::uint64_t timeout_secs = 0);

  LoopErrorKind kind() const noexcept { return kind_; }
  std::uint8_t variant() const noexcept { return variant_; }
  std::string message() const;                   // "Network error: Connection refused: x"
  std::string debug(bool pretty = false) const;  // Network(ConnectionRefused("x"))
  ErrorKind python_kind() const noexcept;        // the exception class it is raised as
  // loop_error_to_pyerr's native half: the exception kind and the full message.
  Error to_error() const { return Error(python_kind(), message()); }

 private:
  explicit LoopError(LoopErrorKind k, std::uint8_t v = 0) : kind_(k), variant_(v) {}
  LoopErrorKind kind_;
  std::uint8_t variant_;
  std::string text_, text2_;
  std::int64_t number_ = 0;
  OsError os_;
};

}  // namespace vorka::runtime
