// frame/file_io.cpp: descriptor, open, errno errors and complete writes of the frame files.
#include "frame/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/memory_headroom.hpp"

#include <cerrno>
#include <new>

namespace vorka::frame {

FrameError errno_error(int err) { return frame_io_error(std::error_code(err, std::system_category())); }

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close_now() {
  int r = ::close(fd_);
  fd_ = -1;
  return r;
}

FileDescriptor open_file(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) throw FrameError::io_error("file name contained an unexpected NUL byte");
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw errno_error(errno);
  return fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

std::string read_whole_file(const std::string& path) {
  FileDescriptor fd = open_file(path, O_RDONLY);
  const std::uint64_t room = memory_headroom();
  constexpr std::size_t step = 1 << 16;
  std::string out;
  for (;;) {
    if (out.size() + step > room) throw std::bad_alloc();
    std::size_t at = out.size();
    out.resize(at + step);
    ssize_t n = ::read(fd.get(), out.data() + at, step);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      throw errno_error(errno);
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return out;
  }
}

}  // namespace vorka::frame
