// tests/core/test_parallel_for.cpp: every index once, errors from any thread reach the caller,
// calls at once share the pool, and a call from inside a chunk runs where it is.
#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::vector<int> hits(std::size_t n, std::size_t grain) {
  std::vector<std::atomic<int>> seen(n);
  vorka::parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
  });
  std::vector<int> out;
  for (auto& s : seen) out.push_back(s.load());
  return out;
}

TEST(ParallelFor, EveryIndexExactlyOnce) {
  for (std::size_t n : {0, 1, 7, 1000, 100'003})
    for (std::size_t grain : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1'000'000}, SIZE_MAX})
      EXPECT_EQ(hits(n, grain), std::vector<int>(n, 1)) << n << " " << grain;
}

TEST(ParallelFor, UsesOtherThreads) {
  if (vorka::kernel_threads() < 2) GTEST_SKIP() << "one kernel thread";
  std::atomic<int> others{0};
  auto caller = std::this_thread::get_id();
  vorka::parallel_for(64, 1, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) others.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_GT(others.load(), 0);
}

// A throw on whichever thread runs the failing chunk: rethrown on the caller, later chunks skipped.
TEST(ParallelFor, ExceptionFromAnyChunkReachesCaller) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> after{0};
    EXPECT_THROW(vorka::parallel_for(1000, 1,
                                     [&](std::size_t b, std::size_t e) {
                                       if (b <= 500 && 500 < e) throw std::runtime_error("chunk failed");
                                       after.fetch_add(1);
                                     }),
                 std::runtime_error);
    EXPECT_LT(after.load(), 1000);
  }
}

// The caller's chunks wait until a helper has thrown, so a helper's throw is what stops the loop.
TEST(ParallelFor, InterruptedInAHelperReachesCaller) {
  if (vorka::kernel_threads() < 2) GTEST_SKIP() << "one kernel thread";
  auto caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  auto chunk = [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) {
      thrown = true;
      throw vorka::Interrupted{};
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thrown && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_THROW(vorka::parallel_for(1000, 1, chunk), vorka::Interrupted);
  EXPECT_TRUE(thrown);
}

// The caller's installed check stops the loop between chunks.
TEST(ParallelFor, CallerCheckStopsTheLoop) {
  std::atomic<int> chunks{0};
  bool (*always)(void*) = [](void*) { return true; };
  vorka::InterruptCheck check(always, nullptr, std::chrono::nanoseconds(0));
  auto chunk = [&](std::size_t, std::size_t) {
    chunks.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_THROW(vorka::parallel_for(std::size_t{64} << 16, std::size_t{1} << 16, chunk), vorka::Interrupted);
  EXPECT_LT(chunks.load(), 64);
}

TEST(ParallelFor, ConcurrentAndNestedCalls) {
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      for (int r = 0; r < 20; ++r)
        vorka::parallel_for(50, 1, [&](std::size_t b, std::size_t e) {
          vorka::parallel_for(e - b, 1, [&](std::size_t ib, std::size_t ie) { total.fetch_add(ie - ib); });
        });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 6 * 20 * 50);
}

}  // namespace
