// mongo/driver_memory.hpp: libbson's allocation functions, which the driver's go through too,
// backed by a reserve.
//
//   install_driver_memory();                       // once, at import, before any driver thread
//   std::uint64_t at = driver_memory_failures();   // a call starts (MayBlockHere)
//   ...                                            // driver calls
//   if (driver_memory_failures() != at) ...        // MemoryError instead of the answer
//
// libbson ends the process when its allocator returns null (bson_malloc, bson_aligned_alloc0,
// bson_realloc all abort), and libmongoc allocates through it on the caller's thread and on its
// monitor threads alike. So where malloc has nothing for it, these functions count the failure,
// give up the process's memory reserve (core/memory_reserve.hpp; init takes it and each call
// again, mongo/connection.cpp) and ask malloc again, and then
// serve a request of up to 4 KiB (3,968 bytes when 128-aligned; the driver's largest structure,
// a server description, takes 2,432) from 256 static blocks (core/block_reserve.hpp), each given
// back when the driver frees it. A call during which the count moved raises MemoryError at its
// end (mongo/connection.hpp). What the blocks hold is bounded by what the driver holds at once:
// a call's commands, replies and cursor until it ends, the monitor's until its next check
// replaces them. The process still ends where none of this serves: a request over a block (a
// document or reply buffer past 4 KiB) that malloc cannot serve even after the reserve was given
// up, or a block wanted while all 256 are held.
// Threads: any. Installed once, under the interpreter lock, before any driver thread exists;
// every libbson user in the process shares the functions (only malloc's memory is freed with
// free(), so what libbson allocated before the install is freed correctly).
#pragma once

#include <cstdint>

namespace vorka::mongo {

void install_driver_memory();

// How many times malloc had nothing for libbson, since the process started.
std::uint64_t driver_memory_failures() noexcept;

}  // namespace vorka::mongo
