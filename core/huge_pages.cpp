// core/huge_pages.cpp: the big blocks behind HugePageAllocator: advised for huge pages; the
// biggest mapped 2 MB aligned, kept when freed, let go of a second later.
#include "core/huge_pages.hpp"

#include "core/memory_headroom.hpp"
#include "core/native_thread.hpp"
#include "core/process_local.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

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

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
constexpr std::size_t most_kept = std::size_t{1} << 30;
constexpr auto keep_for = std::chrono::seconds(1);
using Clock = std::chrono::steady_clock;

std::size_t mapping_bytes(std::size_t bytes) noexcept { return (bytes + huge_page - 1) & ~(huge_page - 1); }

// A mapping of `size` bytes (`bytes` rounded up to 2 MB) starting on a 2 MB boundary, so that
// every 2 MB of it can be a huge page; null when the kernel refuses. A last 2 MB that `bytes` does
// not fill is left to 4 KB pages: a huge page there would be mostly memory nobody uses. A kernel
// that aligns big mappings itself gives the block at once; otherwise 2 MB more are mapped and
// the ends cut off, and where a limit leaves no room for those 2 MB (a result priced at its
// bytes), the block is taken unaligned.
void* map_aligned(std::size_t bytes, std::size_t size) noexcept {
  auto map = [](std::size_t n) {
    void* got = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return got == MAP_FAILED ? nullptr : got;
  };
  void* got = map(size);
  if (!got) return nullptr;
  std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(got);
  if (begin & (huge_page - 1)) {
    munmap(got, size);
    if (void* wider = map(size + huge_page)) {
      const auto at = reinterpret_cast<std::uintptr_t>(wider);
      begin = (at + huge_page - 1) & ~(huge_page - 1);
      if (begin > at) munmap(wider, begin - at);
      if (const std::uintptr_t tail = at + huge_page - begin) munmap(reinterpret_cast<void*>(begin + size), tail);
    } else if (!(got = map(size))) {
      return nullptr;
    } else {
      begin = reinterpret_cast<std::uintptr_t>(got);
    }
  }
  advise_huge_pages(reinterpret_cast<void*>(begin), bytes & ~(huge_page - 1));
  return reinterpret_cast<void*>(begin);
}

// Big blocks malloc gave when no mapping could be had: under an address-space or data limit the
// room freed inside malloc's heap stays mapped (a small block at its top holds it), and only
// malloc can hand it out again. Rare, so a short list, without a lock (a child forked while
// another thread held one could never free its blocks); huge_free looks in it only while it
// holds any. A forked child keeps the list: the blocks are in its heap too.
class MallocBlocks {
 public:
  void* allocate(std::size_t bytes) noexcept {
    void* p = std::malloc(bytes);
    if (!p) return nullptr;
    for (auto& slot : blocks_) {
      void* none = nullptr;
      if (slot.compare_exchange_strong(none, p, std::memory_order_relaxed)) {
        used_.fetch_add(1, std::memory_order_relaxed);
        return p;
      }
    }
    std::free(p);
    return nullptr;
  }
  // Frees p when it is one of these.
  bool free(void* p) noexcept {
    if (used_.load(std::memory_order_relaxed) == 0) return false;
    for (auto& slot : blocks_) {
      void* mine = p;
      if (slot.compare_exchange_strong(mine, nullptr, std::memory_order_relaxed)) {
        used_.fetch_sub(1, std::memory_order_relaxed);
        std::free(p);
        return true;
      }
    }
    return false;
  }

 private:
  std::array<std::atomic<void*>, 64> blocks_{};
  std::atomic<std::size_t> used_ = 0;
};

constinit MallocBlocks malloc_blocks;

class KeptBlocks {
 public:
  void* take(std::size_t size) noexcept {
    std::lock_guard lock(m_);
    // The latest kept of its size: the likeliest to be in the cache still.
    for (std::size_t i = kept_.size(); i-- > 0;)
      if (kept_[i].size == size) {
        void* p = kept_[i].p;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        count(-static_cast<std::int64_t>(size));
        // A live block again: a child forked from now on gets it like any other memory.
        madvise(p, size, MADV_DOFORK);
        return p;
      }
    return nullptr;
  }

  bool keep(void* p, std::size_t size) noexcept {
    // Only while the system's available memory is the nearest bound. Under an address-space,
    // data or control-group limit a kept block takes room under that limit from every other
    // allocation (Python's own, malloc's), which cannot reuse it: they failed, or woke the OOM
    // killer, where the same call succeeds once the block is unmapped.
    const MemoryRoom r = memory_room();
    if (r.limited()) return false;
    // A quarter of what the process could get, the kept blocks counted in it (the reading
    // counted them as used).
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>((r.system + bytes()) / 4, most_kept));
    // A child forked while the block is kept does not inherit it: it would hold the parent's
    // freed memory mapped, and resident, for its whole life.
    if (madvise(p, size, MADV_DONTFORK) != 0) return false;
    std::lock_guard lock(m_);
    bool kept = bytes_ + size <= room && reaper_started();
    if (kept) try {
        kept_.push_back({p, size, Clock::now()});
      } catch (...) {
        kept = false;
      }
    if (!kept) {
      madvise(p, size, MADV_DOFORK);  // unmapped by the caller; no child sees it either way
      return false;
    }
    count(static_cast<std::int64_t>(size));
    if (kept_.size() == 1) wake_.notify_one();
    return true;
  }

  // Unmaps the blocks kept since before `before` (every block: Clock::time_point::max()), or
  // the oldest ones up to at least `bytes` bytes (all of them: ~0).
  void let_go(Clock::time_point before, std::size_t bytes = ~std::size_t{0}) noexcept {
    // A few at a time, unmapped outside the lock (unmapping takes a while) and without
    // allocating: the reaper runs where memory may be short.
    std::array<Kept, 16> old;
    for (std::size_t freed = 0, n = old.size(); n == old.size();) {
      n = 0;
      {
        std::lock_guard lock(m_);
        for (; n < old.size() && n < kept_.size() && kept_[n].since < before && freed < bytes; ++n) {
          old[n] = kept_[n];
          freed += old[n].size;
          count(-static_cast<std::int64_t>(old[n].size));
        }
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      for (std::size_t i = 0; i < n; ++i) munmap(old[i].p, old[i].size);
    }
  }

  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  void count(std::int64_t delta) noexcept {
    bytes_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
    count_reusable_bytes(delta);
  }

  struct Kept {
    void* p;
    std::size_t size;
    Clock::time_point since;
  };

  // Under m_. A thread that unmaps what has been kept a second; without one nothing is kept.
  bool reaper_started() noexcept {
    if (reaper_) return true;
    try {
      start_native_thread("the kept blocks' reaper", [this] { reap(); }).detach();
    } catch (...) {
      return false;
    }
    return reaper_ = true;
  }

  [[noreturn]] void reap() {
    for (;;) {
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return !kept_.empty(); });
        const Clock::time_point due = kept_.front().since + keep_for;
        wake_.wait_until(lock, due);
      }
      let_go(Clock::now() - keep_for);
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::vector<Kept> kept_;  // oldest first
  std::atomic<std::size_t> bytes_ = 0;
  bool reaper_ = false;
};

ProcessLocal<KeptBlocks>& kept() {
  // Never destroyed: the reaper waits on it while static destructors run. A forked child builds
  // its own, empty: the parent's kept blocks were never mapped into it (MADV_DONTFORK).
  static ProcessLocal<KeptBlocks> blocks{[] { return new KeptBlocks; }};
  return blocks;
}

}  // namespace

void* huge_allocate(std::size_t n, std::size_t element) {
  if (n > (~std::size_t{0} - huge_page) / element) throw std::bad_array_new_length();
  const std::size_t bytes = n * element;
  if (bytes < kept_block_min) {
    void* p = ::operator new(bytes);
    advise_huge_pages(p, bytes);
    return p;
  }
  const std::size_t size = mapping_bytes(bytes);
  if (KeptBlocks* k = kept().peek()) {
    if (void* p = k->take(size)) return p;
    // A fresh block takes the place of as many kept bytes, the oldest: what is kept then seldom
    // raises an operation's peak.
    k->let_go(Clock::time_point::max(), size);
  }
  void* p = map_aligned(bytes, size);
  if (!p && kept_block_bytes()) {
    let_kept_blocks_go();
    p = map_aligned(bytes, size);
  }
  if (!p && (p = malloc_blocks.allocate(bytes))) advise_huge_pages(p, bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

void huge_free(void* p, std::size_t n, std::size_t element) noexcept {
  const std::size_t bytes = n * element;
  if (bytes < kept_block_min) return ::operator delete(p, bytes);
  if (malloc_blocks.free(p)) return;
  const std::size_t size = mapping_bytes(bytes);
  try {
    if (kept().get().keep(p, size)) return;
  } catch (...) {  // no room to keep anything: the block goes
  }
  munmap(p, size);
}

void let_kept_blocks_go() noexcept {
  if (KeptBlocks* k = kept().peek()) k->let_go(Clock::time_point::max());
}

std::size_t kept_block_bytes() noexcept {
  const KeptBlocks* k = kept().peek();
  return k ? k->bytes() : 0;
}

}  // namespace vorka
