// log/sinks.hpp: the records a logger makes and the sinks that write them.
//
// Threads: sinks are called on the logging thread. Console lines take a per-stream mutex and go
// out in one write(2), so lines from different threads never interleave. A file sink holds its
// own mutex across rotation and write, and with a rotation an flock on the file. No sink
// touches Python.
// Errors: a failed write is not reported to the caller; a sink's first failure prints one line
// on fd 2.
#pragma once

#include "log/settings.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vorka::log {

using Context = std::vector<std::pair<std::string, std::string>>;

struct Record {
  std::string_view message;
  Level level;
  timespec timestamp;       // CLOCK_REALTIME
  const Context* context;   // never null; empty for a plain logger
};

timespec now_utc() noexcept;

// "2025-03-07 14:05:09 | INFO | ready\n", with colours and with terminal controls escaped.
void format_line(std::string& out, const Record& record, bool colorize);

class Sink {
 public:
  explicit Sink(Level level) : level_(level) {}
  virtual ~Sink() = default;
  Level level() const noexcept { return level_; }
  virtual void write(const Record& record) = 0;
  virtual bool is_stdout() const noexcept { return false; }

 protected:
  void report_failure(std::string_view what, int err) noexcept;  // once per sink

 private:
  Level level_;
  std::atomic<bool> failed_{false};
};

class ConsoleSink final : public Sink {
 public:
  ConsoleSink(Level level, bool colorize, bool use_stderr) : Sink(level), colorize_(colorize), fd_(use_stderr ? 2 : 1) {}
  void write(const Record& record) override;
  bool is_stdout() const noexcept override { return fd_ == 1; }

 private:
  bool colorize_;
  int fd_;
};

// Appends uncoloured console lines to path. Before a write that would pass the size limit, or at
// the first record after a UTC day or hour boundary, path becomes path.1 (older ones shift up:
// the newest is path.1) and at most `retention` rotated files stay (all when absent).
// With a rotation, every write holds an exclusive flock on the file path names, so processes
// sharing the file neither rotate it twice nor write into a file another one renamed away.
class FileSink final : public Sink {
 public:
  // Opens (creates, 0666 less the umask) path for appending; throws FileOpenError.
  FileSink(Level level, std::string path, std::optional<Rotation> rotation, std::optional<std::uint64_t> retention);
  ~FileSink() override;
  void write(const Record& record) override;

 private:
  // Opens path when needed and locks it, following path to a new file while it no longer
  // names the open one (another process rotated it); false when no file is open.
  bool lock_current();
  bool names_open_file() const noexcept;
  bool rotate();  // false when a rename failed (reported; the current file stays)
  void close_file() noexcept;
  std::int64_t period_of(std::int64_t unix_seconds) const noexcept;

  // Rotations by other processes between our open and our lock, followed before giving up the
  // check and writing where we are.
  static constexpr int lock_attempts = 8;

  std::mutex mutex_;
  std::string path_;
  std::optional<Rotation> rotation_;
  std::optional<std::uint64_t> retention_;
  int fd_ = -1;
  pid_t opened_by_ = 0;        // the process that opened fd_
  bool reopened_ = false;      // this write followed path to another process's new file
  std::int64_t period_ = 0;    // UTC day or hour of the current file
  std::string line_;           // reused buffer, under mutex_
};

struct FileOpenError {
  int err;
  std::string path;
};

// One RFC 5424 datagram per record over UDP, facility user, severity by level.
class SyslogSink final : public Sink {
 public:
  // Resolves host (empty: 127.0.0.1) and opens a connected UDP socket; throws SyslogOpenError.
  SyslogSink(Level level, SyslogAddress address);
  ~SyslogSink() override;
  void write(const Record& record) override;

 private:
  int fd_ = -1;
  std::string hostname_;
  std::string procid_;
};

struct SyslogOpenError {
  std::string message;
};

}  // namespace vorka::log
