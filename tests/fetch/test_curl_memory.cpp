// tests/fetch/test_curl_memory.cpp: libcurl's small allocations where malloc has nothing left.
//
// A forked child lowers its address-space limit to what it holds and takes every free block, so
// that malloc fails for any size; curl's own allocations then still succeed from the reserve
// (where they failed, a hash of curl's could be left without slots and divide by zero later),
// and a block given back serves again.
#include "fetch/curl_memory.hpp"
#include "tests/native_child.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace {

// Takes every block malloc can still give, largest first; they are never given back.
void take_all_memory() {
  static void* volatile taken[200000];
  std::size_t count = 0;
  for (std::size_t size = std::size_t{1} << 30; size >= 16; size /= 2)
    while (count < std::size(taken)) {
      void* block = std::malloc(size);
      if (!block) break;
      taken[count++] = block;
    }
}

TEST(CurlMemory, SmallAllocationsSucceedWithNothingLeft) {
  ASSERT_TRUE(vorka::fetch::init_curl());
  EXPECT_EQ(vorka::testing::in_child([] {
              int failed = 0;
              rlimit limit{vorka::testing::vm_size(), RLIM_INFINITY};
              if (setrlimit(RLIMIT_AS, &limit) != 0) return 90;
              take_all_memory();
              void* volatile probe = std::malloc(64);  // volatile: the compiler may not assume it
              if (probe != nullptr) return 91;          // the premise: nothing is left
              for (int round = 0; round < 2; ++round) {  // the second round takes blocks given back
                char* escaped = curl_easy_escape(nullptr, "a b", 3);
                failed += !escaped || std::strcmp(escaped, "a%20b") != 0;
                curl_slist* list = curl_slist_append(nullptr, "accept: */*");
                list = list ? curl_slist_append(list, "x: y") : nullptr;
                failed += !list || !list->next || std::strcmp(list->next->data, "x: y") != 0;
                curl_free(escaped);
                curl_slist_free_all(list);
              }
              return failed;
            }),
            0);
}

}  // namespace
