// core/huge_pages.cpp: the madvise call behind HugePageAllocator.
#include "core/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vorka {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t page = 4096;
  if (bytes < huge_page_advice_min) return;
  // Only the whole pages inside the block: the advice applies to whole pages, and the pages at
  // either end may hold other allocations. A refusal changes nothing, so its result is ignored.
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vorka
