// cmake/tsan-repro/mapped_file_cut.cpp: the report that cmake/tsan.supp lets through as
// on_sigbus's, made by core/mapped_file.cpp alone.
//
//   g++ -std=c++20 -O1 -g -fsanitize=thread -I. cmake/tsan-repro/mapped_file_cut.cpp \
//       core/mapped_file.cpp core/process_local.cpp -o /tmp/mapped_file_cut -lpthread
//   /tmp/mapped_file_cut                                                     # one report
//   TSAN_OPTIONS=suppressions=cmake/tsan.supp /tmp/mapped_file_cut           # none
//
// A file is mapped and cut to a quarter. Thread b touches the last page (SIGBUS: the handler
// maps zeros over it) and later reads it again; meanwhile thread a touches a page before it, and
// the handler maps zeros from there to the end, over b's page. ThreadSanitizer takes that mmap
// for a write of the range, so b's second read is reported as racing with it, though no byte
// was written (each page was replaced whole, and both reads got zeros). The pauses only put the
// three steps in that order.
#include "core/mapped_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

int main() {
  char path[] = "/tmp/mapped_file_cut_XXXXXX";
  const int fd = ::mkstemp(path);
  const std::size_t size = 8 << 20, page = 4096;
  const std::vector<char> bytes(size, 'x');
  if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) return 1;
  vorka::MappedFile map(fd, size);
  if (!map.mapped() || ::ftruncate(fd, size / 4) != 0) return 1;
  std::atomic<char> seen{0};
  std::thread b([&] {
    char out[64];
    std::memcpy(out, map.data() + size - page, sizeof out);  // SIGBUS: zeros from here on
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::memcpy(out, map.data() + size - page, sizeof out);  // after a's zeros: "the race"
    seen += out[0];
  });
  std::thread a([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char out[64];
    std::memcpy(out, map.data() + size - 3 * page, sizeof out);  // SIGBUS: zeros to the end, b's page too
    seen += out[0];
  });
  a.join();
  b.join();
  std::printf("cut %d, read %d\n", map.cut(), seen.load());
  ::unlink(path);
  return 0;
}
