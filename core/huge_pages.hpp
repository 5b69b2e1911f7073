// core/huge_pages.hpp: 2 MB pages under big buffers that are written whole soon after they are
// allocated (image results, dataframe columns, sort scratch).
//
//   vorka::HugeVector<double> v(n);      // advised before it is zeroed
//   vorka::UnwrittenVector<double> w(n);  // advised, left unwritten for the caller to fill
//   auto u = vorka::unwritten_huge<double>(n);  // a HugeVector so, for storage that must be one
//
// With transparent huge pages in `madvise` mode a fresh multi-megabyte block is otherwise
// faulted in 4 KB at a time, which costs more than writing it. Blocks under 4 MB are left alone:
// rounding them up to whole 2 MB pages would cost memory for little gain (above it, at most a
// partly used 2 MB page at either end). Where the kernel has no transparent huge pages the
// advice is refused and nothing changes.
// Threads: any; never touches Python.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorka {

inline constexpr std::size_t huge_page_advice_min = std::size_t{4} << 20;

// Advises the whole 4 KB pages inside [p, p + bytes) when bytes >= huge_page_advice_min.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// std::allocator that advises every block of huge_page_advice_min bytes or more before the
// container first touches it.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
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
