// tests/core/test_huge_pages.cpp: the advice covers only whole pages inside a block (never a
// neighbour's page at either end), skips small blocks, and HugeVector's blocks get it;
// unwritten_huge touches none of its block's pages; a freed big block goes to the next block of
// its size only, and is unmapped when a fresh block takes its place, when let go, or after about
// a second; a forked child has none of the kept blocks, nor counts them as room, but has a block
// taken back into use; under an address-space limit nothing is kept, a big block needs no more
// room than its own, and where only malloc's heap has room left, the block is taken from it.
#include "core/huge_pages.hpp"

#include "core/memory_headroom.hpp"
#include "tests/native_child.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorka::testing::in_child;
using vorka::testing::vm_size;

constexpr std::size_t page = 4096;

// Whether the mapping holding address a carries the huge-page advice ("hg" in its VmFlags).
bool advised(const void* a) {
  const auto at = reinterpret_cast<std::uintptr_t>(a);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo, hi;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2)  // a mapping's first line
      inside = lo <= at && at < hi;
    else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string f;
      while (flags >> f)
        if (f == "hg") return true;
      return false;
    }
  }
  return false;
}

bool huge_pages_available() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  return mode.good();
}

struct Mapping {
  explicit Mapping(std::size_t bytes) : bytes(bytes) {
    base = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Mapping() { munmap(base, bytes); }
  std::size_t bytes;
  char* base;
};

TEST(HugePages, AdvisesOnlyWholePagesInsideTheBlock) {
  if (!huge_pages_available()) GTEST_SKIP() << "no transparent huge pages";
  Mapping m(16 * page + vorka::huge_page_advice_min);
  ASSERT_NE(m.base, MAP_FAILED);
  // A block starting and ending inside pages shared with its neighbours.
  char* block = m.base + 2 * page + 100;
  const std::size_t bytes = vorka::huge_page_advice_min + 3 * page;
  vorka::advise_huge_pages(block, bytes);
  EXPECT_FALSE(advised(m.base + 2 * page)) << "first page is partly a neighbour's";
  EXPECT_TRUE(advised(m.base + 3 * page));
  EXPECT_TRUE(advised(block + bytes - page - 200));
  EXPECT_FALSE(advised(block + bytes - 1)) << "last page is partly a neighbour's";
  EXPECT_FALSE(advised(m.base + m.bytes - 1));
}

TEST(HugePages, SkipsBlocksUnderTheThreshold) {
  if (!huge_pages_available()) GTEST_SKIP() << "no transparent huge pages";
  Mapping m(vorka::huge_page_advice_min);
  ASSERT_NE(m.base, MAP_FAILED);
  vorka::advise_huge_pages(m.base, vorka::huge_page_advice_min - page);
  EXPECT_FALSE(advised(m.base));
}

TEST(HugePages, HugeVectorBlocksAreAdvisedBeforeUse) {
  if (!huge_pages_available()) GTEST_SKIP() << "no transparent huge pages";
  vorka::HugeVector<std::uint64_t> v(vorka::huge_page_advice_min / sizeof(std::uint64_t));
  EXPECT_TRUE(advised(v.data() + v.size() / 2));
  EXPECT_EQ(v[v.size() - 1], 0u);  // still value-initialised
}

TEST(HugePages, UnwrittenHugeTouchesNoPage) {
  vorka::let_kept_blocks_go();  // a fresh mapping, no page of it resident yet
  constexpr std::size_t n = (std::size_t{64} << 20) / sizeof(std::uint64_t);
  vorka::HugeVector<std::uint64_t> v = vorka::unwritten_huge<std::uint64_t>(n);
  ASSERT_EQ(v.size(), n);
  auto* first = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(v.data()) + page - 1) & ~(page - 1));
  const std::size_t pages = (reinterpret_cast<char*>(v.data() + n) - first) / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(first, pages * page, resident.data()), 0);
  std::size_t touched = 0;
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_EQ(touched, 0u);
  v[n - 1] = 7;  // and writable to its end
  EXPECT_EQ(v.back(), 7u);
}

bool mapped(const void* a) {
  std::vector<unsigned char> resident(1);
  const auto at = reinterpret_cast<std::uintptr_t>(a) & ~(page - 1);
  return mincore(reinterpret_cast<void*>(at), page, resident.data()) == 0;
}

constexpr std::size_t mb = std::size_t{1} << 20;

TEST(HugePages, AFreedBigBlockGoesToTheNextOfItsSizeOnly) {
  vorka::let_kept_blocks_go();
  void* small = vorka::huge_allocate(8 * mb, 1);  // malloc's: it keeps such blocks itself
  vorka::huge_free(small, 8 * mb, 1);
  EXPECT_EQ(vorka::kept_block_bytes(), 0u);

  void* a = vorka::huge_allocate(33 * mb, 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % (2 * mb), 0u);
  if (huge_pages_available()) {
    EXPECT_TRUE(advised(a));
  }
  static_cast<char*>(a)[33 * mb - 1] = 1;  // writable to its end
  vorka::huge_free(a, 33 * mb, 1);
  EXPECT_EQ(vorka::kept_block_bytes(), 34 * mb);
  EXPECT_TRUE(mapped(a));
  void* b = vorka::huge_allocate(34 * mb, 1);  // the same 2 MB-rounded size
  EXPECT_EQ(b, a);
  EXPECT_EQ(vorka::kept_block_bytes(), 0u);
  vorka::huge_free(b, 34 * mb, 1);

  // A block of another size is fresh, and takes the kept one's place.
  void* c = vorka::huge_allocate(36 * mb, 1);
  EXPECT_EQ(vorka::kept_block_bytes(), 0u);  // (its mapping may now lie where a's was)
  vorka::huge_free(c, 36 * mb, 1);
  vorka::let_kept_blocks_go();
  EXPECT_EQ(vorka::kept_block_bytes(), 0u);
  EXPECT_FALSE(mapped(c));
}

TEST(HugePages, KeptBlocksAreLetGoOfAfterAboutASecond) {
  vorka::let_kept_blocks_go();
  void* a = vorka::huge_allocate(32 * mb, 1);
  vorka::huge_free(a, 32 * mb, 1);
  ASSERT_TRUE(mapped(a));
  const auto start = std::chrono::steady_clock::now();
  while (vorka::kept_block_bytes() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(vorka::kept_block_bytes(), 0u);
  EXPECT_FALSE(mapped(a));
}

TEST(HugePages, HugeVectorsReuseAFreedBlock) {
  vorka::let_kept_blocks_go();
  const std::uint64_t* first;
  {
    auto v = vorka::unwritten_huge<std::uint64_t>(4 * mb);
    v[0] = 42;
    first = v.data();
  }
  vorka::HugeVector<std::uint64_t> w(4 * mb);
  EXPECT_EQ(w.data(), first);
  EXPECT_EQ(w[0], 0u);  // sized, so value-initialised however the block was left
}

TEST(HugePages, AForkedChildHasNoKeptBlock) {
  vorka::let_kept_blocks_go();
  void* a = vorka::huge_allocate(32 * mb, 1);
  static_cast<char*>(a)[0] = 1;
  vorka::huge_free(a, 32 * mb, 1);
  ASSERT_EQ(vorka::kept_block_bytes(), 32 * mb);
  EXPECT_EQ(in_child([&] {
              // Past the young reading's life: the room counted now is a fresh reading, plus
              // whatever the child itself keeps (nothing).
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              const std::uint64_t counted = vorka::memory_headroom();
              return int(mapped(a)) + int(vorka::kept_block_bytes() != 0) +
                     int(counted > vorka::memory_room().least() + 16 * mb);
            }),
            0);
  // Taken back into use, the block is the child's like any other memory.
  char* b = static_cast<char*>(vorka::huge_allocate(32 * mb, 1));
  ASSERT_EQ(static_cast<void*>(b), a);
  b[32 * mb - 1] = 7;
  EXPECT_EQ(in_child([&] { return int(!mapped(b)) + int(b[32 * mb - 1] != 7); }), 0);
  vorka::huge_free(b, 32 * mb, 1);
  vorka::let_kept_blocks_go();
}

TEST(HugePages, NothingIsKeptUnderAnAddressSpaceLimit) {
  vorka::let_kept_blocks_go();
  EXPECT_EQ(in_child([] {
              // Room under the limit well below the system's, as a limit near the process's
              // need leaves it.
              const rlim_t cap = vm_size() + std::min<std::uint64_t>(vorka::memory_room().system / 2, 4ull << 30);
              rlimit lim{cap, cap};
              if (setrlimit(RLIMIT_AS, &lim) != 0) return 50;
              void* a = vorka::huge_allocate(32 * mb, 1);
              vorka::huge_free(a, 32 * mb, 1);
              return int(vorka::kept_block_bytes() != 0) + int(mapped(a));
            }),
            0);
}

TEST(HugePages, ABigBlockNeedsNoMoreRoomThanItsOwn) {
  vorka::let_kept_blocks_go();
  EXPECT_EQ(in_child([] {
              // Room for the block (rounded to 2 MB) and a little, not for 2 MB more to align it in.
              const rlim_t cap = vm_size() + 34 * mb + mb;
              rlimit lim{cap, cap};
              if (setrlimit(RLIMIT_AS, &lim) != 0) return 50;
              try {
                vorka::huge_free(vorka::huge_allocate(34 * mb, 1), 34 * mb, 1);
              } catch (const std::bad_alloc&) {
                return 1;
              }
              return 0;
            }),
            0);
}

TEST(HugePages, ABigBlockTakesTheRoomFreedInsideMallocsHeap) {
  vorka::let_kept_blocks_go();
  EXPECT_EQ(in_child([] {
              // 96 MB freed inside the heap, held mapped by a small block above it, and little
              // room left under the limit: the room is counted, and a big block gets it.
              mallopt(M_MMAP_THRESHOLD, 256 * mb);
              mallopt(M_TRIM_THRESHOLD, 256 * mb);
              void* below = std::malloc(96 * mb);
              void* top = std::malloc(64);
              if (!below || !top) return 50;
              std::free(below);
              const rlim_t cap = vm_size() + 8 * mb;
              rlimit lim{cap, cap};
              if (setrlimit(RLIMIT_AS, &lim) != 0) return 50;
              int failed = int(vorka::memory_room().address_space < 96 * mb);
              for (int i = 0; i < 2; ++i) try {
                  auto* p = static_cast<char*>(vorka::huge_allocate(64 * mb, 1));
                  p[0] = p[64 * mb - 1] = 1;
                  vorka::huge_free(p, 64 * mb, 1);
                } catch (const std::bad_alloc&) {
                  ++failed;
                }
              std::free(top);
              return failed;
            }),
            0);
}

}  // namespace
