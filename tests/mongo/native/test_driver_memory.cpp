// tests/mongo/native/test_driver_memory.cpp: libbson's and the driver's allocations where malloc
// has nothing left.
//
// A forked child lowers its address-space limit to what it holds and takes every free block, so
// that malloc fails for any size. libbson aborted there ("Failure to allocate memory in
// bson_aligned_alloc()"); with the driver's allocation functions (mongo/driver_memory.hpp) a
// document is built and printed and a connection string parsed from the reserve, the failures are
// counted, and the blocks given back serve the second round; a request larger than a block gets
// the room the process's reserve gives back.
#include "core/memory_reserve.hpp"
#include "mongo/driver_memory.hpp"
#include "tests/native_child.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(DriverMemory, SmallAllocationsSucceedWithNothingLeft) {
  vorka::mongo::install_driver_memory();
  EXPECT_EQ(vorka::testing::in_child_without_memory([] {
              int failed = 0;
              const std::uint64_t before = vorka::mongo::driver_memory_failures();
              for (int round = 0; round < 2; ++round) {
                bson_t* doc = bson_new();  // a 128-aligned bson_t
                char key[8];
                for (int i = 0; i < 40; ++i) {  // past the 120 bytes held inline: a reallocated buffer
                  std::snprintf(key, sizeof key, "k%d", i);
                  BSON_APPEND_INT32(doc, key, i);
                }
                char* json = bson_as_canonical_extended_json(doc, nullptr);
                failed += !json || !std::strstr(json, "\"k39\" : { \"$numberInt\" : \"39\" }");
                bson_free(json);
                bson_destroy(doc);
                mongoc_uri_t* uri = mongoc_uri_new("mongodb://u:p@h1:1,h2:2/db?appname=x&replicaSet=rs");
                failed += !uri || std::string(mongoc_uri_get_database(uri)) != "db";
                mongoc_uri_destroy(uri);
              }
              failed += vorka::mongo::driver_memory_failures() == before;
              return failed;
            }),
            0);
}

TEST(DriverMemory, LargerRequestsHaveTheProcessReserve) {
  vorka::mongo::install_driver_memory();
  ASSERT_TRUE(vorka::take_memory_reserve());  // the child has it too
  EXPECT_EQ(vorka::testing::in_child_without_memory([] {
              const std::uint64_t before = vorka::mongo::driver_memory_failures();
              void* buffer = bson_malloc(1u << 20);  // a reply's buffer: over a block, under the 2 MiB
              std::memset(buffer, 1, 1u << 20);
              bson_free(buffer);
              return int(vorka::mongo::driver_memory_failures() != before + 1);
            }),
            0);
}

}  // namespace
