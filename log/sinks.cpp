// log/sinks.cpp: console, file and syslog sinks.
#include "log/sinks.hpp"

#include "util/terminal_text.hpp"

#include "core/thread_storage.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorka::log {
namespace {

std::mutex& stream_mutex(int fd) {
  static std::mutex out, err;
  return fd == 1 ? out : err;
}

// The whole buffer, across partial writes and signals; the errno of a failure, or 0.
int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void put_digits(char* at, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DD?HH:MM:SS" (19 characters) with sep between date and time.
void put_date_time(char* at, const std::tm& tm, char sep) {
  put_digits(at, static_cast<unsigned>(tm.tm_year + 1900) % 10000, 4);
  at[4] = '-';
  put_digits(at + 5, static_cast<unsigned>(tm.tm_mon + 1), 2);
  at[7] = '-';
  put_digits(at + 8, static_cast<unsigned>(tm.tm_mday), 2);
  at[10] = sep;
  put_digits(at + 11, static_cast<unsigned>(tm.tm_hour), 2);
  at[13] = ':';
  put_digits(at + 14, static_cast<unsigned>(tm.tm_min), 2);
  at[16] = ':';
  put_digits(at + 17, static_cast<unsigned>(tm.tm_sec), 2);
}

// "YYYY-MM-DD HH:MM:SS" of a second, formatted once per second per thread.
std::string_view second_text(std::time_t sec) {
  struct Cache {
    std::time_t sec = -1;
    char text[24] = {};
  };
  thread_local Cache cache;
  if (cache.sec != sec) {
    std::tm tm{};
    gmtime_r(&sec, &tm);
    put_date_time(cache.text, tm, ' ');
    cache.sec = sec;
  }
  return {cache.text, 19};
}

// Every sink shows control bytes the same way (a syslog viewer is a terminal too).
void append_message(std::string& out, std::string_view message) {
  if (util::terminal_plain(message)) out += message;
  else util::append_terminal_safe(out, message);
}

// A console line's room, kept per thread.
thread_local ThreadLocal<std::string> console_line;
const bool console_line_ends = end_with_thread([]() noexcept { console_line.end(); });

}  // namespace

timespec now_utc() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void format_line(std::string& out, const Record& record, bool colorize) {
  out.clear();
  if (colorize) out += level_colour(record.level);
  out += second_text(record.timestamp.tv_sec);
  out += " | ";
  out += level_text(record.level);
  if (colorize) out += colour_reset;
  out += " | ";
  append_message(out, record.message);
  out += '\n';
}

void Sink::report_failure(std::string_view what, int err) noexcept {
  if (failed_.exchange(true)) return;
  char line[512];
  int n = std::snprintf(line, sizeof line, "vorka log: %.*s failed: %s (later failures of this sink are silent)\n",
                        static_cast<int>(std::min<std::size_t>(what.size(), 400)), what.data(), std::strerror(err));
  if (n > 0) {
    std::lock_guard lock(stream_mutex(2));
    write_all(2, std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
  }
}

void ConsoleSink::write(const Record& record) {
  if (record.level < level()) return;
  std::string& line = console_line.get();
  format_line(line, record, colorize_);
  int err;
  {
    std::lock_guard lock(stream_mutex(fd_));
    err = write_all(fd_, line);
  }
  if (line.capacity() > 1 << 16) std::string().swap(line);  // a huge message does not stay pinned
  if (err) report_failure(fd_ == 1 ? "writing to standard output" : "writing to standard error", err);
}

// --- file ---

namespace {

int open_append(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string numbered(const std::string& path, std::uint64_t n) { return path + "." + std::to_string(n); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames unless `to` exists (then EEXIST): a rotated file is never replaced, whatever another
// process did meanwhile. The errno of a failure, or 0.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without the flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void lock_exclusive(int fd) noexcept {
  // Best effort: where the file system has no locks the sink still writes.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

FileSink::FileSink(Level level, std::string path, std::optional<Rotation> rotation,
                   std::optional<std::uint64_t> retention)
    : Sink(level), path_(std::move(path)), rotation_(rotation), retention_(retention) {
  fd_ = open_append(path_);
  if (fd_ < 0) throw FileOpenError{errno, path_};
  opened_by_ = ::getpid();
  period_ = period_of(now_utc().tv_sec);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t FileSink::period_of(std::int64_t unix_seconds) const noexcept {
  if (!rotation_) return 0;
  if (std::holds_alternative<Daily>(*rotation_)) return unix_seconds / 86400;
  if (std::holds_alternative<Hourly>(*rotation_)) return unix_seconds / 3600;
  return 0;
}

void FileSink::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);  // also drops the lock
  fd_ = -1;
}

bool FileSink::names_open_file() const noexcept {
  struct stat open{}, named{};
  if (::fstat(fd_, &open) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool FileSink::lock_current() {
  // A forked child shares the parent's open file, and with it the lock: it opens its own.
  if (fd_ >= 0 && opened_by_ != ::getpid()) close_file();
  for (int attempt = 1;; ++attempt) {
    if (fd_ < 0) {
      fd_ = open_append(path_);
      if (fd_ < 0) {
        report_failure("opening " + path_, errno);
        return false;
      }
      opened_by_ = ::getpid();
    }
    lock_exclusive(fd_);
    // Another process rotated the file away before the lock was ours: follow the path (after
    // many rotations in a row, write where we are rather than drop the record).
    if (attempt == lock_attempts || names_open_file()) return true;
    close_file();
    reopened_ = true;
  }
}

bool FileSink::rotate() {
  // Under the lock on the file that path names, so no other sink on it rotates meanwhile.
  // Newest first in both modes: path becomes path.1 and path.N moves to path.N+1; with a
  // retention those past it are deleted. A failed rename stops the rotation, and the records
  // keep going to the current file.
  std::uint64_t top = 0;
  while (top < UINT64_MAX - 1 && exists(numbered(path_, top + 1))) ++top;
  for (std::uint64_t i = top; i >= 1; --i) {
    if (retention_ && i + 1 > *retention_) {
      ::unlink(numbered(path_, i).c_str());
    } else if (int err = rename_no_replace(numbered(path_, i), numbered(path_, i + 1))) {
      report_failure("rotating " + numbered(path_, i), err);
      return false;
    }
  }
  if (retention_ && *retention_ == 0) {
    ::unlink(path_.c_str());
  } else if (int err = rename_no_replace(path_, numbered(path_, 1))) {
    report_failure("rotating " + path_, err);
    return false;
  }
  close_file();
  return lock_current();
}

void FileSink::write(const Record& record) {
  if (record.level < level()) return;
  std::lock_guard lock(mutex_);
  format_line(line_, record, false);
  if (rotation_) {
    reopened_ = false;
    if (!lock_current()) return;
    struct stat st{};
    std::uint64_t size = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;  // all writers' bytes
    bool due = false;
    if (auto* limit = std::get_if<SizeLimit>(&*rotation_)) {
      due = size > 0 && size + line_.size() > limit->bytes;
    } else if (auto p = period_of(record.timestamp.tv_sec); p != period_) {
      period_ = p;
      due = size > 0 && !reopened_;  // reopened: another process began this period's file
    }
    if (due && !rotate() && fd_ < 0) return;
  } else if (fd_ < 0) {
    fd_ = open_append(path_);  // a later record tries again
    if (fd_ < 0) return report_failure("opening " + path_, errno);
  }
  int err = write_all(fd_, line_);
  if (rotation_) ::flock(fd_, LOCK_UN);
  if (err) return report_failure("writing " + path_, err);
  if (line_.capacity() > 1 << 16) std::string().swap(line_);
}

// --- syslog ---

SyslogSink::SyslogSink(Level level, SyslogAddress address) : Sink(level) {
  std::string host = address.host.empty() ? "127.0.0.1" : address.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    throw SyslogOpenError{"cannot resolve syslog host '" + host + "': " + gai_strerror(rc)};
  int last = 0;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    last = errno;
    ::close(fd);
  }
  freeaddrinfo(found);
  if (fd_ < 0) throw SyslogOpenError{"cannot open a socket to syslog host '" + host + "': " + std::strerror(last)};
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::strcpy(name, "-");
  hostname_ = name;
  procid_ = std::to_string(::getpid());
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void SyslogSink::write(const Record& record) {
  if (record.level < level()) return;
  static constexpr int severity[] = {7, 7, 6, 4, 3, 2};  // debug, debug, info, warning, err, crit
  int pri = 1 * 8 + severity[static_cast<int>(record.level)];
  std::tm tm{};
  gmtime_r(&record.timestamp.tv_sec, &tm);
  char stamp[28];
  put_date_time(stamp, tm, 'T');
  stamp[19] = '.';
  put_digits(stamp + 20, static_cast<unsigned>(record.timestamp.tv_nsec / 1000), 6);
  stamp[26] = 'Z';
  std::string datagram = "<" + std::to_string(pri) + ">1 ";
  datagram.append(stamp, 27);
  datagram += ' ';
  datagram += hostname_;
  datagram += " vorka ";
  datagram += procid_;
  datagram += " - - ";
  append_message(datagram, record.message);
  ssize_t sent;
  do sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) report_failure("sending to syslog", errno);
}

}  // namespace vorka::log
