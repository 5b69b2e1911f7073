// core/memory_headroom.hpp: how many more bytes this process could really allocate now.
//
//   if (cells * 16 > vorka::memory_headroom()) throw std::bad_alloc();  // MemoryError
//
// The least of: the system's available memory (MemAvailable of /proc/meminfo), the room left
// under RLIMIT_AS (against VmSize) and RLIMIT_DATA (against VmData), and the room left under the
// memory limit of the process's control group and of each of its ancestors (v2 memory.max, v1
// memory.limit_in_bytes, less the group's usage without its inactive file cache); of the
// system's and the groups' room a sixteenth is left to everything else. Under RLIMIT_AS and
// RLIMIT_DATA the bytes free inside malloc's arenas are room too: mapped, but malloc hands them
// out again (and core/huge_pages.hpp's big blocks fall back to them when no mapping can be had).
// Physical memory alone is no bound: with overcommit the kernel hands out more than it can back,
// and a small hostile file then ends in the OOM killer instead of MemoryError.
// Side effect, process-wide: the first reading that finds an address-space, data or control-group
// limit nearer than the system's memory pins malloc's mmap threshold at 128 KiB (and its trim
// threshold with it), so that from then on every malloc block of 128 KiB or more goes back to the
// system when freed, as in a fresh process (for the rest of the process, a limit lifted later or
// not): raised by the frees of one pass, the threshold had the next pass's pieces held in a heap
// that one small live block kept mapped, and the same work refused the second time. Without such a
// limit glibc's own rule stays: the heap's reuse spares a read's pieces fresh pages.
// Cost: a handful of small /proc and /sys reads (under those two limits also a walk of malloc's
// free lists), done at most once every 10 ms (a reading that young is returned as it is), so a
// builder may ask once per column. A reader that charges as it goes takes one reading when it
// starts: what it has built since is part of the usage.
// Threads: any; never touches Python; no lock of ours (the walk takes each arena's a moment).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorka {

std::uint64_t memory_headroom() noexcept;

// Memory the process holds only for reuse, for a second at most (the kept blocks of
// core/huge_pages.hpp, kept only while no limit is nearer than the system's memory, given back at
// once when a big block cannot be mapped): memory_headroom counts it as room. A forked child
// starts from none.
void count_reusable_bytes(std::int64_t delta) noexcept;

// The room under each bound apart (UINT64_MAX where there is none): what a thread costs differs
// by bound, its stack and malloc arena being address space reserved in full but memory barely
// touched. memory_headroom() is the least of them. A fresh reading each time (the same file reads,
// some tens of microseconds), never the young one memory_headroom() may return.
struct MemoryRoom {
  std::uint64_t system;         // MemAvailable less a sixteenth (physical memory without /proc)
  std::uint64_t address_space;  // RLIMIT_AS less VmSize, plus the bytes free inside malloc's arenas
  std::uint64_t data;           // RLIMIT_DATA less VmData, the same
  std::uint64_t cgroup;         // the least room among the process's control groups, less a sixteenth
  std::uint64_t least() const noexcept;
  // Whether an address-space, data or control-group limit is nearer than the system's memory:
  // room freed but held mapped then is room lost to every other allocation.
  bool limited() const noexcept;
};
MemoryRoom memory_room() noexcept;

// What ran out, for MemoryError: "out of memory: 12.3 MiB left under the address-space limit
// (RLIMIT_AS)", naming the nearest bound, from a fresh reading. Written into out (NUL-terminated,
// cut to size), as it is wanted when an allocation has just failed: only the reading allocates
// (a few KiB), and when even that fails the text says so. Returns its length.
std::size_t out_of_memory_text(char* out, std::size_t size) noexcept;

}  // namespace vorka
