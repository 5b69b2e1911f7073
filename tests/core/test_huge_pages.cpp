// tests/core/test_huge_pages.cpp: the advice covers only whole pages inside a block (never a
// neighbour's page at either end), skips small blocks, and HugeVector's blocks get it; freed
// large blocks are kept and handed out again, within the cap, for a while, and given up for a
// request the address-space limit has room for only without them.
#include "core/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/memory_headroom.hpp"

namespace {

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

constexpr std::size_t mib = std::size_t{1} << 20;

// The sanitizers reserve their shadow memory up front: no address-space limit leaves room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_limits_work = false;
#else
constexpr bool address_space_limits_work = true;
#endif

// Each test starts with an empty pool: the blocks of the one before are given back by then.
class LargeBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40 && vorka::large_block_pool_bytes() != 0; ++i)
      std::this_thread::sleep_for(vorka::large_block_decay / 10);
    ASSERT_EQ(vorka::large_block_pool_bytes(), 0u);
  }
};

class ReusedBlocks : public LargeBlocks, public ::testing::WithParamInterface<std::size_t> {};

// A block freed and asked for again comes back as it was left (the pool does not clear it),
// while a HugeVector made on it still reads as zeros and an UnwrittenVector keeps its size.
TEST_P(ReusedBlocks, ComeBackDirtyButVectorsStillZeroTheirElements) {
  if (!vorka::large_blocks_pooled) GTEST_SKIP() << "vectors take malloc's blocks under AddressSanitizer";
  const std::size_t n = GetParam() / sizeof(std::uint64_t);
  const std::uint64_t* first;
  {
    vorka::UnwrittenVector<std::uint64_t> dirty(n);
    std::fill(dirty.begin(), dirty.end(), ~std::uint64_t{0});
    first = dirty.data();
  }
  EXPECT_GE(vorka::large_block_pool_bytes(), n * sizeof(std::uint64_t));
  {
    vorka::UnwrittenVector<std::uint64_t> again(n);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again[n / 2], ~std::uint64_t{0});
  }
  vorka::HugeVector<std::uint64_t> zeroed(n);
  EXPECT_EQ(zeroed.data(), first);
  EXPECT_EQ(std::count(zeroed.begin(), zeroed.end(), 0u), static_cast<std::ptrdiff_t>(n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReusedBlocks,
                         ::testing::Values(vorka::large_block_min, vorka::huge_page_advice_min - 8,
                                           vorka::huge_page_advice_min + 8, 24 * mib + 4096));

TEST_F(LargeBlocks, SmallerRequestsSplitABlockAndLargerOnesGrowIt) {
  char* big = static_cast<char*>(vorka::allocate_large_block(16 * mib));
  big[0] = 7;
  vorka::free_large_block(big, 16 * mib);
  char* front = static_cast<char*>(vorka::allocate_large_block(4 * mib));
  EXPECT_EQ(front, big);
  EXPECT_EQ(vorka::large_block_pool_bytes(), 12 * mib);
  char* grown = static_cast<char*>(vorka::allocate_large_block(40 * mib));  // the 12 MiB left, grown
  EXPECT_EQ(vorka::large_block_pool_bytes(), 0u);
  grown[40 * mib - 1] = 1;  // all of it is there
  vorka::free_large_block(front, 4 * mib);
  vorka::free_large_block(grown, 40 * mib);
  EXPECT_EQ(vorka::large_block_pool_bytes(), 44 * mib);
}

TEST_F(LargeBlocks, ThePoolHoldsNoMoreThanItsCap) {
  // Untouched blocks cost address space only.
  const std::size_t over = vorka::large_block_pool_cap + 2 * mib;
  vorka::free_large_block(vorka::allocate_large_block(over), over);  // too big to keep at all
  EXPECT_EQ(vorka::large_block_pool_bytes(), 0u);
  const std::size_t each = 344 * mib;  // three are past the cap, two are not
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(vorka::allocate_large_block(each));
  for (void* b : blocks) vorka::free_large_block(b, each);
  EXPECT_EQ(vorka::large_block_pool_bytes(), 2 * each);
}

TEST_F(LargeBlocks, UnusedBlocksAreGivenBack) {
  vorka::free_large_block(vorka::allocate_large_block(8 * mib), 8 * mib);
  EXPECT_EQ(vorka::large_block_pool_bytes(), 8 * mib);
  std::this_thread::sleep_for(vorka::large_block_decay * 3 / 2);
  EXPECT_EQ(vorka::large_block_pool_bytes(), 0u);
}

std::size_t vm_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Under an address-space limit, what the pool holds is room for the memory guard, and a request
// that fits only once the pool's blocks are given up is still made; one past the room is
// refused.
[[noreturn]] void use_pool_under_address_space_limit() {
  const std::size_t room = 320 * mib;
  const rlimit cap{vm_size() + room, vm_size() + room};
  if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
  auto fail = [](const char* what) {
    std::fputs(what, stderr);
    _exit(1);
  };
  const std::uint64_t before = vorka::memory_room().address_space;
  vorka::free_large_block(vorka::allocate_large_block(200 * mib), 200 * mib);
  if (vorka::large_block_pool_bytes() != 200 * mib) fail("block not kept");
  const std::uint64_t after = vorka::memory_room().address_space;
  if (after + 8 * mib < before) fail("pooled bytes not counted as room");
  void* bigger = vorka::allocate_large_block(280 * mib);  // 200 + 280 is past the limit
  std::vector<void*> parts;
  vorka::free_large_block(bigger, 280 * mib);
  for (int i = 0; i < 2; ++i) parts.push_back(vorka::allocate_large_block(150 * mib));
  try {
    vorka::allocate_large_block(room + 200 * mib);
    fail("past the room, yet made");
  } catch (const std::bad_alloc&) {
  }
  std::fputs("ok", stderr);
  _exit(0);
}

TEST_F(LargeBlocks, PooledBlocksAreRoomUnderTheAddressSpaceLimit) {
  if (!address_space_limits_work) GTEST_SKIP() << "a sanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_pool_under_address_space_limit(), ::testing::ExitedWithCode(0), "ok");
}

// A forked child cannot give back its parent's pooled blocks, so they are no room of its own.
[[noreturn]] void check_room_in_forked_child() {
  const std::size_t room = 64 * mib;
  const rlimit cap{vm_size() + room, vm_size() + room};
  if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
  _exit(vorka::memory_room().address_space <= room ? 0 : 1);
}

TEST_F(LargeBlocks, AForkedChildDoesNotCountItsParentsPool) {
  if (!address_space_limits_work) GTEST_SKIP() << "a sanitizer build";
  vorka::free_large_block(vorka::allocate_large_block(200 * mib), 200 * mib);
  ASSERT_EQ(vorka::large_block_pool_bytes(), 200 * mib);
  GTEST_FLAG_SET(death_test_style, "fast");  // a plain fork: the pool's blocks come along
  EXPECT_EXIT(check_room_in_forked_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
