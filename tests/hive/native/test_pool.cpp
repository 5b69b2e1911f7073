// tests/hive/native/test_pool.cpp: the Hive pool's reuse, staleness and limit, with a clock the
// test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "hive/pool.hpp"

namespace {

using vorka::hive::HiveConfig;
using vorka::hive::HivePool;
using Clock = HivePool::Clock;

std::atomic<Clock::rep> fake_ticks{0};
Clock::time_point fake_now() { return Clock::time_point(Clock::duration(fake_ticks.load())); }
void advance(std::chrono::seconds s) { fake_ticks += std::chrono::duration_cast<Clock::duration>(s).count(); }

HiveConfig config() { return HiveConfig{"db1", 10000, std::nullopt, vorka::hive::AuthNoSasl{}}; }

TEST(HivePool, ReusesTheIdleConnectionUntilItIsStale) {
  HivePool pool(config(), 4, &fake_now);
  pool.release(pool.acquire());
  EXPECT_EQ(pool.idle_count(), 1u);

  advance(std::chrono::seconds(299));
  pool.release(pool.acquire());  // reused: still one idle, now with a fresh instant
  EXPECT_EQ(pool.idle_count(), 1u);

  advance(std::chrono::seconds(300));
  EXPECT_EQ(pool.idle_count(), 1u);  // no sweep: the stale one stays until an acquire meets it
  auto c = pool.acquire();           // drops it and makes a new one
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(pool.active_count(), 1u);
  pool.release(std::move(c));
}

TEST(HivePool, StaleEntriesAreDroppedFrontFirstAndAFreshOneIsReused) {
  HivePool pool(config(), 4, &fake_now);
  auto a = pool.acquire();
  auto b = pool.acquire();
  pool.release(std::move(a));
  advance(std::chrono::seconds(200));
  pool.release(std::move(b));
  advance(std::chrono::seconds(150));  // a is 350 s idle, b 150 s
  auto c = pool.acquire();
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(pool.active_count(), 1u);
  pool.release(std::move(c));
}

TEST(HivePool, ExhaustedWhileTheOnlyConnectionIsHeld) {
  HivePool pool(config(), 1, &fake_now);
  auto held = pool.acquire();
  try {
    (void)pool.acquire();
    FAIL() << "second acquire succeeded";
  } catch (const vorka::Error& e) {
    EXPECT_EQ(e.message(), "Connection pool exhausted (max: 1)");
  }
  EXPECT_EQ(pool.active_count(), 1u);
  pool.release(std::move(held));
  EXPECT_EQ(pool.active_count(), 0u);
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST(HivePool, ConcurrentAcquiresNeverPassTheMaximum) {
  HivePool pool(config(), 3);
  std::atomic<int> exhausted{0}, peak{0}, inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        try {
          auto c = pool.acquire();
          int now = ++inside;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          --inside;
          pool.release(std::move(c));
        } catch (const vorka::Error&) {
          ++exhausted;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(pool.active_count(), 0u);
  EXPECT_GE(pool.idle_count(), 1u);  // may exceed 3: release counts down before it queues
}

}  // namespace
