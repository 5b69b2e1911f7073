// frame/file_io.cpp: descriptor, open, errno errors and complete writes of the frame files.
#include "frame/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/interrupt.hpp"
#include "core/memory_headroom.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

namespace vorka::frame {

FrameError errno_error(int err) { return frame_io_error(os_error_text(err)); }

FrameError file_changed_error(const std::string& path) {
  return frame_io_error(vorka::fill("the file changed while it was read: {}", path));
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close_now() {
  int r = ::close(fd_);
  fd_ = -1;
  return r;
}

namespace {

// call() again while a signal cuts it short, once the interrupt check has run; errno_error for
// any other failure.
template <class Call>
auto through_signals(Call call) {
  for (;;) {
    const auto r = call();
    if (r >= 0) return r;
    if (errno != EINTR) throw errno_error(errno);
    interrupt_now();
  }
}

}  // namespace

FileDescriptor open_file(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) throw FrameError::io_error("file name contained an unexpected NUL byte");
  // Opening a FIFO waits for its other end.
  return FileDescriptor(through_signals([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); }));
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = through_signals([&] { return ::write(fd, data.data(), data.size()); });
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

InputFile::InputFile(std::string path) : path_(std::move(path)), fd_(open_file(path_, O_RDONLY)) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) size_ = left_ = static_cast<std::uint64_t>(st.st_size);
  // A pipe's buffer made as large as an unprivileged process may (1 MiB by default): the writer
  // and the reader then take turns a sixteenth as often. Refused, it stays as it was.
  if (S_ISFIFO(st.st_mode)) (void)::fcntl(fd_.get(), F_SETPIPE_SZ, 1 << 20);
}

std::size_t InputFile::read(char* out, std::size_t n) {
  if (size_ != 0) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  if (n == 0) return 0;
  const auto r = static_cast<std::size_t>(through_signals([&] { return ::read(fd_.get(), out, n); }));
  if (size_ == 0) return r;
  if (r == 0) {
    // An end before the size the file had when opened: cut short under the reader, unless it
    // is no shorter now (a sysfs file says 4096 bytes whatever it holds).
    if (shrunk()) throw file_changed_error(path_);
    left_ = 0;
  }
  left_ -= r;
  return r;
}

bool InputFile::shrunk() const {
  struct stat st {};
  return size_ != 0 && ::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_;
}

std::string read_whole_file(const std::string& path) {
  InputFile file(path);
  return read_through(nullptr, file, [&] {
    const std::uint64_t room = memory_headroom();
    constexpr std::size_t step = 1 << 16;
    std::string out;
    for (;;) {
      if (out.size() + step > room) throw std::bad_alloc();
      std::size_t at = out.size();
      out.resize(at + step);
      const std::size_t n = file.read(out.data() + at, step);
      out.resize(at + n);
      if (n == 0) return out;
    }
  });
}

}  // namespace vorka::frame
