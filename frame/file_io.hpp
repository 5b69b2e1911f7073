// frame/file_io.hpp: the file handling the CSV, workbook and columnar readers and writers share:
// an owned descriptor, opening a path (a NUL byte in it is refused, as the OS would cut it
// there), errors from errno, a write that completes, a named file read as it was when opened, a
// bounded whole-file read, and the end of a read, through a mapping or read(2).
//
// Errors: FrameError IoError, "{description} (os error {n})", "file name contained an
// unexpected NUL byte" or "the file changed while it was read: {path}"; naming_file makes a
// file's IoErrors name it (core/file_error.hpp).
#pragma once

#include "core/file_error.hpp"
#include "core/interrupt.hpp"
#include "core/mapped_file.hpp"
#include "frame/table.hpp"

#include <cstdint>
#include <cxxabi.h>
#include <limits>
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

FrameError file_changed_error(const std::string& path);

// f() on the file at path, its IoErrors naming that file: "{text}: {path}" (file_error_text). The
// changed-file error names it already, and a path holding a NUL byte was never opened. Every
// reader and writer of a named frame file (CSV, workbook, columnar) runs inside it.
template <class F>
auto naming_file(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const FrameError& e) {
    if (e.code() != FrameErrc::io_error || path.find('\0') != std::string::npos ||
        e.text() == file_changed_error(path).text())
      throw;
    throw FrameError::io_error(file_error_text(e.text(), path));
  }
}

// A named file open for reading. A regular file is read as its mapping would show it
// (core/mapped_file.hpp): to the size it had when opened, bytes it gained since left out, and
// an end before that size in a file now shorter is file_changed_error. Anything else (a pipe, a
// FIFO, a device, a file that says 0 bytes as /proc's do) is read to its end.
class InputFile {
 public:
  explicit InputFile(std::string path);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // A regular file's size when opened; 0 when not known.
  std::uint64_t size() const { return size_; }
  // The bytes read() may still give: what is left of a regular file's size, else no bound.
  std::uint64_t left() const { return size_ ? left_ : std::numeric_limits<std::uint64_t>::max(); }
  // read(2) of at most n bytes (0 at the end). These calls go on after a signal (EINTR) once the
  // interrupt check has run (core/interrupt.hpp): Ctrl+C ends a wait on a FIFO or pipe whose
  // other end stalls.
  std::size_t read(char* out, std::size_t n);
  // Whether the file is now shorter than when it was opened (one fstat).
  bool shrunk() const;

 private:
  std::string path_;
  FileDescriptor fd_;
  std::uint64_t size_ = 0, left_ = 0;  // left_: of size_, the bytes not read yet
};

// The whole file; MemoryError (std::bad_alloc) once it outgrows the memory that could be had
// when reading began (a device such as /dev/zero never ends).
std::string read_whole_file(const std::string& path);

// read(), a reader's pass over the bytes of `file` through `map` (or through read(2), when
// null), and what it returns. A file cut short under a mapping had zeros stand in for the lost
// bytes, so neither what was read nor what was thrown speaks for the file; a file shorter at the
// end than when opened was changed under the reader too: either way the result is
// file_changed_error. Ctrl+C (Interrupted) passes as it came.
template <class Read>
auto read_through(const MappedFile* map, const InputFile& file, Read&& read) {
  const auto changed = [&] { return map ? map->changed() : file.shrunk(); };
  try {
    if constexpr (std::is_void_v<decltype(read())>) {
      read();
      if (changed()) throw file_changed_error(file.path());
    } else {
      auto result = read();
      if (changed()) throw file_changed_error(file.path());
      return result;
    }
  } catch (const Interrupted&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (map && map->cut()) throw file_changed_error(file.path());
    throw;
  }
}

}  // namespace vorka::frame
