// fetch/curl_memory.cpp: the allocation functions libcurl is given, and their reserve.
#include "fetch/curl_memory.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vorka::fetch {
namespace {

constexpr std::size_t block_bytes = 4096;
constexpr std::size_t block_count = 256;
constexpr std::size_t words = block_count / 64;
// Each block begins with the size its holder asked for (a reallocation copies that much).
constexpr std::size_t header = alignof(std::max_align_t);
constexpr std::size_t most_reserved = block_bytes - header;

struct alignas(std::max_align_t) Block {
  unsigned char bytes[block_bytes];
};
Block reserve[block_count];
std::atomic<std::uint64_t> taken[words] = {};

bool reserved(const void* p) noexcept {
  auto at = reinterpret_cast<std::uintptr_t>(p);
  auto first = reinterpret_cast<std::uintptr_t>(&reserve[0]);
  return at >= first && at < first + sizeof reserve;
}

std::size_t& asked(void* p) noexcept {
  return *reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(p) - header);
}

void* take_block(std::size_t size) noexcept {
  if (size > most_reserved) return nullptr;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t seen = taken[w].load(std::memory_order_relaxed);
    while (~seen != 0) {
      const std::uint64_t bit = std::uint64_t{1} << std::countr_one(seen);
      seen = taken[w].fetch_or(bit, std::memory_order_acquire);
      if (!(seen & bit)) {
        void* p = reserve[w * 64 + std::countr_zero(bit)].bytes + header;
        asked(p) = size;
        return p;
      }
    }
  }
  return nullptr;
}

void give_block(void* p) noexcept {
  const std::size_t index =
      (reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(&reserve[0])) / sizeof(Block);
  taken[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)), std::memory_order_release);
}

void* curl_malloc(std::size_t size) {
  if (void* p = std::malloc(size)) return p;
  return take_block(size);
}

void curl_free(void* p) {
  if (reserved(p)) give_block(p);
  else std::free(p);
}

void* curl_realloc(void* p, std::size_t size) {
  if (!p) return curl_malloc(size);
  size = std::max<std::size_t>(size, 1);  // glibc's realloc to 0 frees the block
  if (reserved(p)) {
    if (size <= most_reserved) {
      asked(p) = size;
      return p;
    }
    void* moved = std::malloc(size);
    if (moved) {
      std::memcpy(moved, p, asked(p));
      give_block(p);
    }
    return moved;
  }
  if (void* grown = std::realloc(p, size)) return grown;
  void* moved = take_block(size);
  if (moved) {
    std::memcpy(moved, p, std::min(size, malloc_usable_size(p)));
    std::free(p);
  }
  return moved;
}

char* curl_strdup(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(curl_malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void* curl_calloc(std::size_t count, std::size_t size) {
  if (void* p = std::calloc(count, size)) return p;
  if (size != 0 && count > most_reserved / size) return nullptr;
  void* p = take_block(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

}  // namespace

bool init_curl() {
  static std::atomic<bool> done{false};
  static std::mutex m;
  if (done.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(m);
  if (!done.load(std::memory_order_relaxed) &&
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc) ==
          CURLE_OK)
    done.store(true, std::memory_order_release);
  return done.load(std::memory_order_relaxed);
}

}  // namespace vorka::fetch
