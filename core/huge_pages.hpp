// core/huge_pages.hpp: 2 MB pages under big buffers that are written whole soon after they are
// allocated (image results, dataframe columns, sort scratch), and freed big buffers kept a
// moment for the next buffer of their size.
//
//   vorka::HugeVector<double> v(n);      // advised before it is zeroed
//   vorka::UnwrittenVector<double> w(n);  // advised, left unwritten for the caller to fill
//   auto u = vorka::unwritten_huge<double>(n);  // a HugeVector so, for storage that must be one
//
// With transparent huge pages in `madvise` mode a fresh multi-megabyte block is otherwise
// faulted in 4 KB at a time, which costs more than writing it. Blocks under 4 MB are left alone:
// rounding them up to whole 2 MB pages would cost memory for little gain. Where the kernel has no
// transparent huge pages the advice is refused and nothing changes.
//
// A block of 32 MB or more is a mapping of its own, 2 MB aligned and rounded up to 2 MB. Freed, it
// is kept for about a second (at most 1 GiB in all, and at most a quarter of the memory the
// process could get; nothing under an address-space, data or control-group limit, where it would
// take room that other allocations cannot reuse; never inherited by a forked child) and handed to
// the next allocation of the same rounded size: a fresh block's pages are faulted in and zeroed
// by the kernel as they are first written, which cost a third of reading a file of long texts
// again, the previous frame's columns just freed. Smaller blocks are
// malloc's, which keeps them itself once freed (its mmap threshold rises to the largest block
// freed, up to 32 MB) and hands their memory to allocations of any size; kept here, they were
// lost to the next read's pieces, which then faulted in fresh pages. Under a limit nearer than
// the system's memory, malloc keeps nothing from 128 KiB up either (core/memory_headroom.hpp pins
// its threshold there): its heap, held mapped by one small live block, cost the next pass room.
// What is kept counts as room for memory_headroom; a mapping that fails lets every kept block go
// and is tried again, and then the block is malloc's (under a limit, room freed inside malloc's
// heap stays mapped and only malloc can hand it out again; memory_headroom counts it).
// Threads: any; never touches Python. Kept blocks are let go of by a thread of their own.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorka {

inline constexpr std::size_t huge_page_advice_min = std::size_t{4} << 20;
inline constexpr std::size_t kept_block_min = std::size_t{32} << 20;

// Advises the whole 4 KB pages inside [p, p + bytes) when bytes >= huge_page_advice_min.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// A block of n elements of `size` bytes: from malloc under huge_page_advice_min bytes, else
// advised and, from kept_block_min on, a mapping of its own (its pages unwritten or left as its
// last owner wrote them). Throws std::bad_alloc (or std::bad_array_new_length when n * size
// overflows).
void* huge_allocate(std::size_t n, std::size_t size);
// Gives back a block of huge_allocate(n, size): kept for the next block of its size, or freed.
void huge_free(void* p, std::size_t n, std::size_t size) noexcept;
// Unmaps every kept block, for a caller that has just let go of its scratch and should leave the
// process's memory as small as it found it (a file read's end).
void let_kept_blocks_go() noexcept;
// The bytes of the blocks kept now.
std::size_t kept_block_bytes() noexcept;

// An allocator of huge_allocate's blocks. Each of its calls is a single call, no wider than
// std::allocator's: a container's growth stays inlined in the hot loops that append to it.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(huge_allocate(n, sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { huge_free(p, n, sizeof(T)); }
  // An element made from unwritten_huge is left as the memory holds it (see unwritten_huge).
  struct Unwritten {};
  template <class U>
  void construct(U*, Unwritten) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

namespace huge_detail {
// n elements to make a vector from, each left unwritten (see unwritten_huge).
template <class Unwritten>
struct Each {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Unwritten;
  using difference_type = std::ptrdiff_t;
  using pointer = const Unwritten*;
  using reference = Unwritten;
  std::size_t i;
  Unwritten operator*() const noexcept { return {}; }
  Each& operator++() noexcept { return ++i, *this; }
  difference_type operator-(const Each& o) const noexcept { return static_cast<difference_type>(i - o.i); }
  bool operator==(const Each& o) const noexcept { return i == o.i; }
};
}  // namespace huge_detail

// A HugeVector of n elements left unwritten, for a caller that writes every one of them next,
// on several threads: zeroing them first on one thread took longer than the writes.
template <class T>
HugeVector<T> unwritten_huge(std::size_t n) {
  using Each = huge_detail::Each<typename HugePageAllocator<T>::Unwritten>;
  return HugeVector<T>(Each{0}, Each{n});
}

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
