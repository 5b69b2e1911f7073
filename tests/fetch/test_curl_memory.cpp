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

#include <cstring>

namespace {

TEST(CurlMemory, SmallAllocationsSucceedWithNothingLeft) {
  ASSERT_TRUE(vorka::fetch::init_curl());
  EXPECT_EQ(vorka::testing::in_child_without_memory([] {
              int failed = 0;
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
