// core/huge_pages.cpp: the madvise call behind HugePageAllocator, and the pool of large blocks.
#include "core/huge_pages.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/memory_headroom.hpp"
#include "core/process_local.hpp"

namespace vorka {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Whole 2 MB pages from huge_page_advice_min up, whole 4 KB pages below.
std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = bytes < huge_page_advice_min ? 4096 : huge_page;
  return (bytes + page - 1) & ~(page - 1);
}

// A fresh mapping of `bytes` on a 2 MB boundary, so that every whole 2 MB page of it (and of
// what it is later split into or grown to) can be a huge page; null when the system refuses.
char* map_block(std::size_t bytes) {
  void* p = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* base = static_cast<char*>(p);
  char* begin = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + huge_page - 1) & ~(huge_page - 1));
  if (begin > base) munmap(base, static_cast<std::size_t>(begin - base));
  if (std::size_t tail = static_cast<std::size_t>(base + bytes + huge_page - (begin + bytes))) munmap(begin + bytes, tail);
  advise_huge_pages(begin, bytes);
  return begin;
}

using Clock = std::chrono::steady_clock;

struct Block {
  char* p;
  std::size_t bytes;
  Clock::time_point freed;
};

// Freed blocks, oldest first. A request takes the smallest block that holds it (the rest of the
// block stays), else grows the largest (its pages are kept, only the new ones are fresh) after
// giving back as many other blocks as it grows by, so the process never maps more than it would
// hold without the pool. A thread gives back blocks once large_block_decay passes without use;
// it sleeps while the pool is empty.
class BlockPool {
 public:
  char* take(std::size_t bytes) {
    Block reuse{nullptr, 0, {}};
    {
      std::lock_guard lock(m_);
      auto fits = blocks_.end(), largest = blocks_.end();
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->bytes >= bytes && (fits == blocks_.end() || it->bytes < fits->bytes)) fits = it;
        if (largest == blocks_.end() || it->bytes > largest->bytes) largest = it;
      }
      if (fits != blocks_.end()) {
        char* p = fits->p;
        if (fits->bytes == bytes)
          blocks_.erase(fits);
        else {
          fits->p += bytes;
          fits->bytes -= bytes;
        }
        held(-static_cast<std::int64_t>(bytes));
        return p;
      }
      if (largest != blocks_.end()) {
        reuse = *largest;
        blocks_.erase(largest);
        held(-static_cast<std::int64_t>(reuse.bytes));
        for (std::size_t freed = 0; freed < bytes - reuse.bytes && !blocks_.empty();) freed += drop_oldest();
      }
    }
    if (reuse.p) {
      void* grown = mremap(reuse.p, reuse.bytes, bytes, MREMAP_MAYMOVE);
      if (grown != MAP_FAILED) {
        advise_huge_pages(grown, bytes);
        return static_cast<char*>(grown);
      }
      munmap(reuse.p, reuse.bytes);
    }
    if (char* p = map_block(bytes)) return p;
    {
      std::lock_guard lock(m_);  // blocks freed meanwhile on other threads
      while (!blocks_.empty()) drop_oldest();
    }
    return map_block(bytes);
  }

  void give(char* p, std::size_t bytes) noexcept {
    try {
      std::lock_guard lock(m_);
      if (bytes <= large_block_pool_cap && start_reaper()) {
        blocks_.push_back({p, bytes, Clock::now()});
        held(static_cast<std::int64_t>(bytes));
        while (held_ > large_block_pool_cap) drop_oldest();
        wake_.notify_one();
        return;
      }
    } catch (...) {  // no room to note the block
    }
    munmap(p, bytes);
  }

  std::size_t held_bytes() {
    std::lock_guard lock(m_);
    return held_;
  }

 private:
  void held(std::int64_t delta) {
    held_ += static_cast<std::size_t>(delta);
    set_reusable_bytes(held_);
  }

  // Under the lock (giving back takes some microseconds a megabyte, and is seldom needed);
  // returns the bytes given back.
  std::size_t drop_oldest() {
    const Block b = blocks_.front();
    blocks_.erase(blocks_.begin());
    held(-static_cast<std::int64_t>(b.bytes));
    munmap(b.p, b.bytes);
    return b.bytes;
  }

  // Under the lock. False when no thread could be started: the block is not kept then. The
  // thread allocates nothing, so a small stack (and no malloc arena of its own) does.
  bool start_reaper() {
    if (reaper_) return true;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 64 << 10);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    reaper_ = pthread_create(
                  &thread, &attr,
                  [](void* self) -> void* {
                    static_cast<BlockPool*>(self)->reap();
                    return nullptr;
                  },
                  this) == 0;
    pthread_attr_destroy(&attr);
    return reaper_;
  }

  // Gives back the oldest block once it has gone unused for large_block_decay.
  [[noreturn]] void reap() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [this] { return !blocks_.empty(); });
      const Clock::time_point due = blocks_.front().freed + large_block_decay;
      if (Clock::now() < due)
        wake_.wait_until(lock, due);
      else
        drop_oldest();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::vector<Block> blocks_;
  std::size_t held_ = 0;
  bool reaper_ = false;
};

// A forked child starts with an empty pool of its own: the parent's blocks are left alone, and
// the parent's reaper is not in the child.
BlockPool& pool() {
  static ProcessLocal<BlockPool> p{[] { return new BlockPool; }};
  return p.get();
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t page = 4096;
  if (bytes < huge_page_advice_min) return;
  // Only the whole pages inside the block: the advice applies to whole pages, and the pages at
  // either end may hold other allocations. A refusal changes nothing, so its result is ignored.
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void* allocate_large_block(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  if (char* p = pool().take(whole_pages(bytes))) return p;
  throw std::bad_alloc();
}

void free_large_block(void* p, std::size_t bytes) noexcept {
  const std::size_t whole = whole_pages(bytes);
  try {
    pool().give(static_cast<char*>(p), whole);
  } catch (...) {  // the pool could not be made
    munmap(p, whole);
  }
}

std::size_t large_block_pool_bytes() noexcept {
  try {
    return pool().held_bytes();
  } catch (...) {
    return 0;
  }
}

}  // namespace vorka
