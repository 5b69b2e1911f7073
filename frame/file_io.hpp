// frame/file_io.hpp: the file handling the CSV, workbook and columnar readers and writers share:
// an owned descriptor, opening a path (a NUL byte in it is refused, as the OS would cut it
// there), errors from errno, a write that completes and a bounded whole-file read.
//
// Errors: FrameError IoError, "{description} (os error {n})" or "file name contained an
// unexpected NUL byte".
#pragma once

#include "frame/table.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vorka::frame {

FrameError errno_error(int err);

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now: a failed close (a late write error) is the caller's to report.
  int close_now();

 private:
  int fd_;
};

// open(2) of path with these flags (O_CLOEXEC added; new files get 0666 before the umask).
FileDescriptor open_file(const std::string& path, int flags);
// Every byte of data, through short writes and EINTR.
void write_all(int fd, std::string_view data);
// read(2) of at most n bytes (0 at the end). These calls go on after a signal (EINTR) once the
// interrupt check has run (core/interrupt.hpp): Ctrl+C ends a wait on a FIFO or pipe whose
// other end stalls.
std::size_t read_some(int fd, char* out, std::size_t n);
// The whole file; MemoryError (std::bad_alloc) once it outgrows the memory that could be had
// when reading began (a device such as /dev/zero never ends).
std::string read_whole_file(const std::string& path);

}  // namespace vorka::frame
