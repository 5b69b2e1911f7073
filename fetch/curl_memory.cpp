// fetch/curl_memory.cpp: the allocation functions libcurl is given, and their reserve.
#include "fetch/curl_memory.hpp"

#include "core/block_reserve.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace vorka::fetch {
namespace {

// All five callbacks share this one object, since a block from one may come back through another;
// constinit has it ready before any dynamic initialiser runs.
constinit BlockReserve<4096, 256> reserve;

void* curl_malloc(std::size_t size) { return reserve.allocate(size); }
void curl_free(void* p) { reserve.release(p); }
void* curl_realloc(void* p, std::size_t size) { return reserve.reallocate(p, size); }
void* curl_calloc(std::size_t count, std::size_t size) { return reserve.allocate_zeroed(count, size); }

// Copies through curl_malloc so that curl_free can take the result back; "abc" needs 4 bytes with
// its terminator.
char* curl_strdup(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(curl_malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

bool init_curl() {
  static std::atomic<bool> done{false};
  static std::mutex m;
  // Pairs with the release store below, so later calls skip the lock.
  if (done.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(m);
  // Checked again because another thread may have finished while this one waited; a failure leaves
  // done false, so the next call retries.
  if (!done.load(std::memory_order_relaxed) &&
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc) ==
          CURLE_OK)
    done.store(true, std::memory_order_release);
  return done.load(std::memory_order_relaxed);
}

}  // namespace vorka::fetch
