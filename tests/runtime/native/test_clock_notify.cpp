// tests/runtime/native/test_clock_notify.cpp: duration conversion, instant arithmetic and the
// one-permit notification.
#include "core/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace vorka;
using namespace vorka::runtime;

TEST(Clock, DurationFromSeconds) {
  // 1.5 has an exact binary form, so the split into 1 s and 500,000,000 ns can be compared without
  // a tolerance.
  auto d = duration_from_secs(1.5);
  EXPECT_EQ(d.sec, 1u);
  EXPECT_EQ(d.nsec, 500'000'000u);
  // Negative zero has its sign bit set but is not below zero, so it must convert to zero and not
  // be refused as negative.
  EXPECT_EQ(duration_from_secs(-0.0).sec, 0u);
  try {
    duration_from_secs(-1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot convert float seconds to Duration: value is negative");
  }
  // The last value is 2^64, one past the largest unsigned 64-bit second count.
  for (double bad : {double(NAN), double(INFINITY), 18446744073709551616.0}) {
    try {
      duration_from_secs(bad);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "cannot convert float seconds to Duration: value is either too big or NaN");
    }
  }
}

TEST(Clock, InstantArithmetic) {
  Instant a{10, 900'000'000};
  // The nanoseconds add up to 1,100,000,000, so one second carries: 10 + 1 + 1 = 12 s, with
  // 100,000,000 ns left.
  Instant b = checked_add(a, {1, 200'000'000});
  EXPECT_EQ(b.sec, 12);
  EXPECT_EQ(b.nsec, 100'000'000u);
  EXPECT_EQ(b.since(a).sec, 1u);
  EXPECT_EQ(b.since(a).nsec, 200'000'000u);
  EXPECT_EQ(a.since(b).sec, 0u);  // never negative
  EXPECT_THROW(checked_add(a, {~0ull >> 1, 0}), Error);
  EXPECT_EQ((Instant{INT64_MAX / 2, 0}).to_steady(), std::chrono::steady_clock::time_point::max());
}

TEST(Notify, StoresOnePermit) {
  Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(1)));  // only one was stored
}

TEST(Notify, WakesAWaiter) {
  Notify n;
  std::thread t([&] {
    // The pause makes it likely that the waiter blocks first. If the notification still came
    // earlier, its stored permit would satisfy the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n.notify();
  });
  EXPECT_TRUE(n.wait_for(std::chrono::seconds(5)));
  t.join();
}
