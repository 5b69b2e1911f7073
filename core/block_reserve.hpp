// core/block_reserve.hpp: allocation functions for a C library that does not survive a null.
//
//   constinit BlockReserve<4096, 256> reserve;  // 1 MiB of zero pages, resident only once used
//   void* lib_malloc(std::size_t n) { return reserve.allocate(n); }  // given to the library
//   void lib_free(void* p) { reserve.release(p); }
//
// Some C libraries break when a small allocation fails: libcurl leaves a hash whose table it
// could not make without slots (its next use divides by zero), libbson ends the process. Their
// allocation functions come here: malloc's, and where malloc has nothing, a request that fits a
// block (the block's size less a header, and less the alignment asked) is served from one of the
// reserve's blocks, given back when the library frees it. Larger requests return null. A user
// that must itself report the failures the library cannot, or make room first, gives when_short:
// it is called each time malloc had nothing, and where it returns true malloc is asked once
// more before a block is taken (mongo/driver_memory.cpp). Anything not a block is malloc's,
// freed with free(): the functions may be given to a library that has already allocated with
// malloc.
// Threads: any; lock-free (a bit per block). Allocates only through malloc; never touches Python.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorka {

template <std::size_t BlockBytes, std::size_t BlockCount, bool (*when_short)() noexcept = nullptr>
class BlockReserve {
  static_assert(BlockCount % 64 == 0, "blocks are taken a 64-bit word at a time");

 public:
  // The largest alignment a block can serve (libbson asks 128 for its bson_t).
  static constexpr std::size_t most_aligned = 128;
  static_assert(BlockBytes > 2 * most_aligned);

  // malloc(size), else a block.
  void* allocate(std::size_t size) noexcept {
    if (void* p = from_malloc([=] { return std::malloc(size); })) return p;
    return take(size, header);
  }

  // aligned_alloc(align, size) (align a power of two), else a block.
  void* allocate_aligned(std::size_t align, std::size_t size) noexcept {
    if (void* p = from_malloc([=] { return std::aligned_alloc(align, size); })) return p;
    return align <= most_aligned ? take(size, std::max(align, header)) : nullptr;
  }

  // calloc(count, size), else a block, zeroed.
  void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
    if (void* p = from_malloc([=] { return std::calloc(count, size); })) return p;
    if (size != 0 && count > BlockBytes / size) return nullptr;
    void* p = take(count * size, header);
    if (p) std::memset(p, 0, count * size);
    return p;
  }

  // realloc(p, size): a block stays where it is while size fits it, and moves to malloc's memory
  // beyond; malloc's memory that cannot grow moves into a block where size fits one. Null, with
  // p left as it was, when neither can be had.
  void* reallocate(void* p, std::size_t size) noexcept {
    if (!p) return allocate(size);
    size = std::max<std::size_t>(size, 1);  // glibc's realloc to 0 frees the block
    if (holds(p)) {
      if (size <= room(p)) {
        asked(p) = size;
        return p;
      }
      void* moved = from_malloc([=] { return std::malloc(size); });
      if (moved) {
        std::memcpy(moved, p, asked(p));
        give(p);
      }
      return moved;
    }
    if (void* grown = from_malloc([=] { return std::realloc(p, size); })) return grown;
    void* moved = take(size, header);
    if (moved) {
      std::memcpy(moved, p, std::min(size, malloc_usable_size(p)));
      std::free(p);
    }
    return moved;
  }

  void release(void* p) noexcept {
    if (holds(p)) give(p);
    else std::free(p);
  }

  // Whether p is one of the reserve's blocks.
  bool holds(const void* p) const noexcept {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= first() && at < first() + sizeof blocks_;
  }

 private:
  // Before each pointer handed out, the size its holder asked for (a move copies that much);
  // a plain request starts this far into its block, an aligned one at its alignment.
  static constexpr std::size_t header = alignof(std::max_align_t);
  static constexpr std::size_t words = BlockCount / 64;

  struct alignas(most_aligned) Block {
    unsigned char bytes[BlockBytes];
  };

  template <class Attempt>
  static void* from_malloc(Attempt attempt) noexcept {
    void* p = attempt();
    if constexpr (when_short != nullptr)
      if (!p && when_short()) p = attempt();
    return p;
  }

  std::uintptr_t first() const noexcept { return reinterpret_cast<std::uintptr_t>(&blocks_[0]); }
  std::size_t index(const void* p) const noexcept { return (reinterpret_cast<std::uintptr_t>(p) - first()) / BlockBytes; }
  // The bytes from p to its block's end.
  std::size_t room(const void* p) const noexcept {
    return first() + (index(p) + 1) * BlockBytes - reinterpret_cast<std::uintptr_t>(p);
  }
  static std::size_t& asked(void* p) noexcept {
    return *reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(p) - sizeof(std::size_t));
  }

  void* take(std::size_t size, std::size_t offset) noexcept {
    if (size > BlockBytes - offset) return nullptr;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t seen = taken_[w].load(std::memory_order_relaxed);
      while (~seen != 0) {
        const std::uint64_t bit = std::uint64_t{1} << std::countr_one(seen);
        seen = taken_[w].fetch_or(bit, std::memory_order_acquire);
        if (!(seen & bit)) {
          void* p = blocks_[w * 64 + std::countr_zero(bit)].bytes + offset;
          asked(p) = size;
          return p;
        }
      }
    }
    return nullptr;
  }

  void give(const void* p) noexcept {
    const std::size_t i = index(p);
    taken_[i / 64].fetch_and(~(std::uint64_t{1} << (i % 64)), std::memory_order_release);
  }

  Block blocks_[BlockCount] = {};  // zeroed, so constant-initialised: no code at load, in .bss
  std::atomic<std::uint64_t> taken_[words] = {};
};

}  // namespace vorka
