// core/memory_headroom.hpp: how many more bytes this process could really allocate now.
//
//   if (cells * 16 > vorka::memory_headroom()) throw std::bad_alloc();  // MemoryError
//
// The least of: the system's available memory (MemAvailable of /proc/meminfo), the room left
// under RLIMIT_AS (against VmSize) and RLIMIT_DATA (against VmData), and the room left under the
// memory limit of the process's control group and of each of its ancestors (v2 memory.max, v1
// memory.limit_in_bytes, less the group's usage without its inactive file cache); of the
// system's and the groups' room a sixteenth is left to everything else. Physical memory alone is
// no bound: with overcommit the kernel hands out more than it can back, and a small hostile file
// then ends in the OOM killer instead of MemoryError.
// Cost: a handful of small /proc and /sys reads, done at most once every 10 ms (a reading that
// young is returned as it is), so a builder may ask once per column. A reader that charges as it
// goes takes one reading when it starts: what it has built since is part of the usage.
// Threads: any; never touches Python; no lock.
#pragma once

#include <cstdint>

namespace vorka {

std::uint64_t memory_headroom() noexcept;

}  // namespace vorka
