// core/huge_pages.hpp: 2 MB pages under big buffers that are written whole soon after they are
// allocated (image results, dataframe columns, sort scratch).
//
//   vorka::HugeVector<double> v(n);      // advised before it is zeroed
//   vorka::UnwrittenVector<double> w(n);  // advised, left unwritten for the caller to fill
//
// With transparent huge pages in `madvise` mode a fresh multi-megabyte block is otherwise
// faulted in 4 KB at a time, which costs more than writing it. Blocks under 4 MB are left alone:
// rounding them up to whole 2 MB pages would cost memory for little gain (above it, at most a
// partly used 2 MB page at either end). Where the kernel has no transparent huge pages the
// advice is refused and nothing changes.
//
// Blocks from 1 MB up (large_block_min) are mappings of their own, and a freed one is kept for a while to be
// handed out again: a fresh block costs the kernel zeroing every page as it is first touched,
// which took an eighth to a fifth of a CSV read, and a read, then a join or a sort, frees and
// makes many such blocks. The pool is capped (large_block_pool_cap), gives back what nobody took
// within large_block_decay, and gives its blocks up before the process would map more than it
// would have held without it; what it holds counts as room for the memory guard
// (core/memory_headroom.hpp). A block taken from it holds whatever its last user left: only a
// fresh mapping reads as zeros.
// Threads: any (blocks are freed on any thread); never touches Python.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorka {

inline constexpr std::size_t huge_page_advice_min = std::size_t{4} << 20;

// Advises the whole 4 KB pages inside [p, p + bytes) when bytes >= huge_page_advice_min.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Blocks from here up are large blocks (below, malloc's).
inline constexpr std::size_t large_block_min = std::size_t{1} << 20;
inline constexpr std::size_t large_block_pool_cap = std::size_t{1} << 30;
inline constexpr std::chrono::milliseconds large_block_decay{1000};

// A block of at least large_block_min bytes (whole 4 KB pages; from huge_page_advice_min up,
// whole 2 MB pages, advised), from the pool or mapped afresh on a 2 MB boundary; std::bad_alloc
// when neither the pool nor the system has it. Its bytes are unspecified. Freed with the same
// size, on any thread.
void* allocate_large_block(std::size_t bytes);
void free_large_block(void* p, std::size_t bytes) noexcept;
// The bytes the pool holds now (freed blocks kept for reuse).
std::size_t large_block_pool_bytes() noexcept;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block stays malloc's, whose overruns it catches.
inline constexpr bool large_blocks_pooled = false;
#else
inline constexpr bool large_blocks_pooled = true;
#endif

// std::allocator whose blocks of large_block_min bytes or more are large blocks: advised before
// the container first touches them (from huge_page_advice_min up), and kept for reuse once freed.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (large_blocks_pooled && n * sizeof(T) >= large_block_min)
      return static_cast<T*>(allocate_large_block(n * sizeof(T)));
    T* p = std::allocator<T>().allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (large_blocks_pooled && n * sizeof(T) >= large_block_min)
      free_large_block(p, n * sizeof(T));
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// A HugeVector whose size alone leaves its elements unwritten, for buffers written whole on the
// kernel threads soon after (a table in parts emptied by the threads that fill the parts):
// zeroing them first on the calling thread took longer than filling them. Only for element
// types whose bytes can simply be written later (trivially copyable and destructible).
template <class T>
struct UnwrittenAllocator : HugePageAllocator<T> {
  template <class U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  UnwrittenAllocator() = default;
  template <class U>
  UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using UnwrittenVector = std::vector<T, UnwrittenAllocator<T>>;

}  // namespace vorka
