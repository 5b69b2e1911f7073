// frame/file_io.hpp: the file handling the CSV, workbook and columnar readers and writers share:
// an owned descriptor, opening a path (a NUL byte in it is refused, as the OS would cut it
// there), errors from errno, a write that completes, a bounded whole-file read, and the end of a
// read through a mapped file.
//
// Errors: FrameError IoError, "{description} (os error {n})", "file name contained an
// unexpected NUL byte" or "the file changed while it was read: {path}".
#pragma once

#include "core/interrupt.hpp"
#include "core/mapped_file.hpp"
#include "frame/table.hpp"

#include <string>
#include <string_view>
#include <type_traits>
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

FrameError file_changed_error(const std::string& path);

// read(), a reader's pass over the bytes of `map` (or over none, when null), and what it returns.
// Once the file was cut short or shortened under it (core/mapped_file.hpp), zeros stood in for
// the lost bytes, so neither what it read nor what it threw speaks for the file: the result is
// file_changed_error instead. Ctrl+C (Interrupted) passes as it came.
template <class Read>
auto read_through(const MappedFile* map, const std::string& path, Read&& read) {
  if (!map) return read();
  try {
    if constexpr (std::is_void_v<decltype(read())>) {
      read();
      if (map->changed()) throw file_changed_error(path);
    } else {
      auto result = read();
      if (map->changed()) throw file_changed_error(path);
      return result;
    }
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    if (map->cut()) throw file_changed_error(path);
    throw;
  }
}

}  // namespace vorka::frame
