// core/memory_reserve.hpp: failing for want of memory without needing memory to fail.
//
//   complete(state, carried_failure(std::current_exception()), {});  // a bad_alloc held for long
//   catch (const std::bad_alloc&) { give_up_memory_reserve(); ... }   // the unwinding gets room
//
// A thrown exception's object is allocated; when malloc has nothing left, libstdc++ takes it
// from a small emergency pool (about 70 KB in GCC 12, not tunable) and ends the process when
// that is used up too. Two things use it up, and both are stopped here:
// - Failures held for long: every failed call kept its std::bad_alloc until Python took it from
//   the loop's mailbox, and a few hundred such calls left no room for the next throw. A failure
//   that is kept is carried as one std::bad_alloc made at load (carried_failure), so the
//   thrown object goes as soon as it is caught.
// - No room for the unwinding itself: a reserve of address space taken when the io threads
//   start is given back at the first failure for want of memory seen on a thread of ours, so the
//   unwinding, the error's text and the hand-over of the failure find memory; it is taken again
//   once four times its size is free (an io thread retries between handlers, at most every
//   100 ms).
// Header-only, so that every user of the coroutines (core/awaitable.hpp) has it without a library.
// Threads: any; allocates nothing; never touches Python.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <typeinfo>

namespace vorka {

namespace memory_reserve_detail {

// 2 MiB: glibc's heap falls back to a mapping of at least 1 MiB when it cannot grow in place, and
// that mapping (or the heap's growth) must fit in what is given back.
inline constexpr std::size_t bytes = 2u << 20;
inline constexpr std::size_t room_needed = 4 * bytes;
// A reserve given up is not taken again sooner: the failure's unwinding and its hand-over to the
// waiter come first.
inline constexpr std::int64_t retry_ms = 100;

inline const std::exception_ptr carried = std::make_exception_ptr(std::bad_alloc());
inline std::atomic<void*> held{nullptr};
inline std::atomic<bool> wanted{false};  // given up, to be taken again
inline std::atomic<std::int64_t> given_up_at{0};

inline std::int64_t now_ms() noexcept {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace memory_reserve_detail

// The failure every caught std::bad_alloc that is kept is carried as; made at load.
inline const std::exception_ptr& out_of_memory() noexcept { return memory_reserve_detail::carried; }

// True when e holds a std::bad_alloc (or a type derived from it); looks at its type only.
inline bool is_out_of_memory(const std::exception_ptr& e) noexcept {
  const std::type_info* t = e ? e.__cxa_exception_type() : nullptr;
  // The standard's two kinds; a std::bad_alloc subclass of ours would be named here.
  return t && (*t == typeid(std::bad_alloc) || *t == typeid(std::bad_array_new_length));
}

// Takes the reserve (the io threads do at start); false when it could not be had.
inline bool take_memory_reserve() noexcept {
  namespace r = memory_reserve_detail;
  if (r::held.load(std::memory_order_acquire)) return true;
  // Address space only: never touched, it costs no resident memory. Taken only where four times
  // as much could be had, so that it never takes the last room a call still running needs (a
  // tight limit's next request then failed for the reserve's sake).
  void* p = ::mmap(nullptr, r::room_needed, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(static_cast<char*>(p) + r::bytes, r::room_needed - r::bytes);
  void* none = nullptr;
  if (!r::held.compare_exchange_strong(none, p, std::memory_order_acq_rel)) ::munmap(p, r::bytes);
  r::wanted.store(false, std::memory_order_relaxed);
  return true;
}

// Gives the reserve back to the system: a failure for want of memory was seen.
inline void give_up_memory_reserve() noexcept {
  namespace r = memory_reserve_detail;
  if (void* p = r::held.exchange(nullptr, std::memory_order_acq_rel)) {
    ::munmap(p, r::bytes);
    r::given_up_at.store(r::now_ms(), std::memory_order_relaxed);
    r::wanted.store(true, std::memory_order_release);
  }
}

// Takes the reserve again if it was given up a while ago; a load when it is held.
inline void retake_memory_reserve() noexcept {
  namespace r = memory_reserve_detail;
  if (!r::wanted.load(std::memory_order_relaxed)) return;
  if (r::now_ms() - r::given_up_at.load(std::memory_order_relaxed) < r::retry_ms) return;
  if (!take_memory_reserve()) r::given_up_at.store(r::now_ms(), std::memory_order_relaxed);  // try later
}

// e itself, or out_of_memory() when it holds a std::bad_alloc (the reserve is then given up).
inline std::exception_ptr carried_failure(std::exception_ptr e) noexcept {
  if (!is_out_of_memory(e)) return e;
  give_up_memory_reserve();
  return out_of_memory();
}

}  // namespace vorka
