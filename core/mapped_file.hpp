// core/mapped_file.hpp: a file a user names, mapped read-only and guarded against being cut short
// while its bytes are read.
//
//   MappedFile map(fd, size);      // size from fstat; fd stays open while map lives
//   if (!map.mapped()) return read_it_instead(fd);
//   parse(map.data(), map.size());  // on any threads
//   if (map.changed()) throw ...;   // before anything read is handed out
//
// Another process may truncate a mapped file at any moment (a log rotated, a file rewritten in
// place); the next touch of a page past its new end raises SIGBUS, which ends the process. Here a
// process-wide SIGBUS handler, installed with the first mapping, finds the faulting address in a
// live mapping, maps zero pages over the rest of that mapping (an mmap over the range: a plain
// system call, no allocation or lock) and returns, so the touch reads zeros and the reader goes on
// to its end; the mapping is then cut(), and its owner reports that instead of what it read.
// changed() also catches the cut that faults nothing: the file is now shorter than the mapping
// but past the last page touched, or ends inside the last page (the part of that page past the
// end reads zeros without a fault). A file that grows is not a change: the mapping holds the
// bytes it had when mapped. A file rewritten in place that is back at its old size or longer
// before the reader touches the rewritten pages is read as it then stands, old pages and new.
//
// The handler runs first for SIGBUS. A fault outside the live mappings, or a SIGBUS sent by
// another process, goes to the handler that was there before (Python's faulthandler, a
// sanitizer's), or gets the default action (the process ends with SIGBUS) when there was none.
// Should other code take SIGBUS after the first mapping, later mappings are refused
// (mapped() false) rather than made unguarded: the caller reads the file instead. So are mappings
// beyond the fixed number of slots the handler searches (mapped_file_slots at once).
//
// Threads: a MappedFile is made and destroyed on one thread; its bytes may be read on any thread
// until the destructor, which must come after every read (it unmaps). Never touches Python.
// fork: a child forgets the parent's mappings (their readers did not come along); a MappedFile
// the forking thread owns is still unmapped by its destructor in the child.
#pragma once

#include <cstddef>

namespace vorka {

inline constexpr int mapped_file_slots = 64;

class MappedFile {
 public:
  // Maps the first `size` bytes (more than 0) of the open regular file fd, private and read-only.
  // Not mapped when the system refuses, or the mapping could not be guarded (see above).
  MappedFile(int fd, std::size_t size) noexcept;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool mapped() const noexcept { return data_ != nullptr; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // A page past the file's end was touched: from that page on the mapping reads zeros.
  bool cut() const noexcept;
  // cut(), or the file is now shorter than the mapping (one fstat of fd).
  bool changed() const noexcept;

 private:
  int fd_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;
  unsigned generation_ = 0;  // fork_generation() when the slot was taken
};

}  // namespace vorka
