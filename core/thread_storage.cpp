// core/thread_storage.cpp: the probe and the touch that take a thread's lazy thread-local storage.
#include "core/thread_storage.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vorka {

// Below malloc's mmap threshold (128 KiB), so that it comes from the thread's arena, and far
// more than libstdc++'s storage and a grown table of the thread's blocks need.
constexpr std::size_t probe_bytes = std::size_t{64} << 10;

namespace {
constexpr unsigned most_touches = 8;
std::atomic<void (*)() noexcept> touches[most_touches] = {};
std::atomic<unsigned> touch_count{0};
}  // namespace

bool take_with_thread_storage(void (*touch)() noexcept) noexcept {
  const unsigned at = touch_count.fetch_add(1, std::memory_order_relaxed);
  if (at < most_touches) touches[at].store(touch, std::memory_order_release);
  else {
    std::fputs("vorka: more thread-local touches than take_with_thread_storage holds\n", stderr);
    std::abort();  // found by any test run: raise most_touches
  }
  return true;
}

bool thread_storage_detail::take() noexcept {
  void* probe = std::malloc(probe_bytes);
  if (!probe) return false;
  // libstdc++'s block for this thread. The function is declared pure: unless its result is
  // used, the call is dropped.
  volatile int in_flight = std::uncaught_exceptions();
  (void)in_flight;
  for (auto& touch : touches)
    if (auto* t = touch.load(std::memory_order_acquire)) t();
  std::free(probe);
  return true;
}

}  // namespace vorka
