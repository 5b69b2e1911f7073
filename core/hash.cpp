// core/hash.cpp: fresh keys for a table (core/hash.hpp).
#include "core/hash.hpp"

#include <atomic>
#include <random>

namespace vorka {

HashKeys HashKeys::random() {
  // One secret seed per process, stretched by splitmix64 over a counter: each table gets its
  // own keys without a system call (and without a large per-thread generator).
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  std::uint64_t n = counter.fetch_add(2, std::memory_order_relaxed);
  return {mix(seed + n * 0x9e3779b97f4a7c15ull), mix(seed + (n + 1) * 0x9e3779b97f4a7c15ull)};
}

}  // namespace vorka
