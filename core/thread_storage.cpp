// core/thread_storage.cpp: the probe and the touch that take a thread's lazy thread-local storage.
#include "core/thread_storage.hpp"

#include <cstddef>
#include <cstdlib>
#include <exception>

namespace vorka {

// Below malloc's mmap threshold (128 KiB), so that it comes from the thread's arena, and far
// more than libstdc++'s storage and a grown table of the thread's blocks need.
constexpr std::size_t probe_bytes = std::size_t{64} << 10;

bool thread_storage_detail::take() noexcept {
  void* probe = std::malloc(probe_bytes);
  if (!probe) return false;
  // libstdc++'s block for this thread. The function is declared pure: unless its result is
  // used, the call is dropped.
  volatile int in_flight = std::uncaught_exceptions();
  (void)in_flight;
  std::free(probe);
  return true;
}

}  // namespace vorka
