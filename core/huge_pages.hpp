// core/huge_pages.hpp: 2 MB pages under big buffers that are written whole soon after they are
// allocated (image results, dataframe columns, sort scratch).
//
//   vorka::HugeVector<double> v(n);  // advised before it is zeroed
//
// With transparent huge pages in `madvise` mode a fresh multi-megabyte block is otherwise
// faulted in 4 KB at a time, which costs more than writing it. Blocks under 4 MB are left alone:
// rounding them up to whole 2 MB pages would cost memory for little gain (above it, at most a
// partly used 2 MB page at either end). Where the kernel has no transparent huge pages the
// advice is refused and nothing changes.
// Threads: any; never touches Python.
#pragma once

#include <cstddef>
#include <memory>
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
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace vorka
