// tests/fail_new/fail_new.cpp: a preloaded allocator that fails on command, for sweeps that fail
// each allocation of a call in turn (the fail_new_sweep fixture of tests/conftest.py drives it).
//
//   LD_PRELOAD=.../libvorka_fail_new.so python child.py
//   lib = ctypes.CDLL(".../libvorka_fail_new.so")  # the same, already loaded
//   lib.vorka_fail_new_arm(n, k, kinds)  # calls n .. n + k - 1 counted from here fail
//   ...                                  # the call under test
//   lib.vorka_fail_new_disarm()          # every call succeeds again
//
// kinds: 1 counts every form of operator new, on every thread (the throwing ones throw
// std::bad_alloc, the nothrow ones return null); 2 counts aligned_alloc, which is where Asio takes
// its handlers' and coroutines' memory (boost/asio/detail/memory.hpp); 3 both. Memory comes from
// malloc (posix_memalign for the aligned forms), which the library's own operator delete frees,
// so deletes are left alone. Python's own memory and C libraries' (libpq, libcurl) go through
// malloc and are never failed. With VORKA_FAIL_NEW_TRACE set, each failure prints where it was
// made on standard error.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <execinfo.h>
#include <unistd.h>

namespace {

enum Kind : unsigned { operator_new = 1, aligned = 2 };
std::atomic<unsigned> armed{0};  // the kinds counted
std::atomic<unsigned long> counted{0};
std::atomic<unsigned long> first_bad{0}, end_bad{0};
const bool trace = std::getenv("VORKA_FAIL_NEW_TRACE") != nullptr;

bool fail_this_one(Kind kind) noexcept {
  if (!(armed.load(std::memory_order_relaxed) & kind)) return false;
  unsigned long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n < first_bad.load(std::memory_order_relaxed) || n >= end_bad.load(std::memory_order_relaxed)) return false;
  if (trace) {
    // Where it failed, on standard error (addresses: `addr2line -Cfe` names them).
    void* frames[48];
    int depth = backtrace(frames, 48);
    dprintf(2, "vorka_fail_new: call %lu failed here:\n", n);
    backtrace_symbols_fd(frames, depth, 2);
  }
  return true;
}

// As the standard's operator new: the new-handler is asked while one is set.
void* take(std::size_t size, std::size_t align) noexcept {
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t))
      p = std::malloc(size);
    else if (posix_memalign(&p, align, size) != 0)
      p = nullptr;
    if (p) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    try {
      handler();
    } catch (...) {
      return nullptr;
    }
  }
}

void* take_or_throw(std::size_t size, std::size_t align) {
  if (fail_this_one(operator_new)) throw std::bad_alloc();
  if (void* p = take(size, align)) return p;
  throw std::bad_alloc();
}

void* take_or_null(std::size_t size, std::size_t align) noexcept {
  return fail_this_one(operator_new) ? nullptr : take(size, align);
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void vorka_fail_new_arm(unsigned long first, unsigned long count,
                                                               unsigned kinds) {
  armed.store(0);
  counted.store(0);
  first_bad.store(first);
  end_bad.store(first + count);
  armed.store(kinds);
}
__attribute__((visibility("default"))) void vorka_fail_new_disarm() { armed.store(0); }
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (fail_this_one(aligned)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}
// Allocations counted since the arm.
__attribute__((visibility("default"))) unsigned long vorka_fail_new_counted() { return counted.load(); }
}

#define VORKA_EXPORT __attribute__((visibility("default")))
VORKA_EXPORT void* operator new(std::size_t n) { return take_or_throw(n, plain); }
VORKA_EXPORT void* operator new[](std::size_t n) { return take_or_throw(n, plain); }
VORKA_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take_or_null(n, plain); }
VORKA_EXPORT void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take_or_null(n, plain); }
VORKA_EXPORT void* operator new(std::size_t n, std::align_val_t a) { return take_or_throw(n, std::size_t(a)); }
VORKA_EXPORT void* operator new[](std::size_t n, std::align_val_t a) { return take_or_throw(n, std::size_t(a)); }
VORKA_EXPORT void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_or_null(n, std::size_t(a));
}
VORKA_EXPORT void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_or_null(n, std::size_t(a));
}
