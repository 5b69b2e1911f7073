// fetch/curl_memory.hpp: libcurl's process-wide set-up, its allocations backed by a reserve.
//
//   if (!init_curl()) return FetchError::http("builder error");
//
// libcurl does not survive every small allocation that fails: a hash whose table it could not
// make is left with no slots, and its next use divides by zero (SIGFPE), which an address-space
// limit near the process's size reaches. Its allocations therefore go through functions that,
// where malloc fails, serve a request of up to 4 KiB from a static reserve of 256 such blocks,
// given back as curl frees them: a transfer then fails for want of memory where larger buffers
// are refused, and curl's bookkeeping holds. Every curl user in the process shares them (they
// are set once, before curl's first use, and only if nothing initialised curl before us).
// Threads: any.
#pragma once

namespace vorka::fetch {

// Initialises libcurl once. A failure (no memory, the TLS library's set-up) is false and is not
// kept: the next call tries again.
bool init_curl();

}  // namespace vorka::fetch
