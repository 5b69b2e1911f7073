// tests/util/native/test_lru_cache.cpp: the LRU table against a plain list-and-map model.
#include "util/lru_cache.hpp"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>

namespace vorka::util {
namespace {

// The least recently used key at the front; a hit or a write moves a key to the back.
struct Model {
  // Must be at least 1: with 0, the first `put` would take the front of an empty list.
  std::size_t capacity;
  std::list<std::string> order;
  std::map<std::string, int> values;
  // Removing before appending keeps each key in the list once. The removal scans the whole list,
  // which is acceptable for a model.
  void touch(const std::string& k) {
    order.remove(k);
    order.push_back(k);
  }
  std::optional<int> put(const std::string& k, int v) {
    // Overwriting returns the old value and evicts nothing, even when the model is full, because
    // the number of keys stays the same.
    if (auto it = values.find(k); it != values.end()) {
      int old = std::exchange(it->second, v);
      touch(k);
      return old;
    }
    // Room is made before the insertion, so the size never passes the capacity.
    if (values.size() >= capacity) {
      values.erase(order.front());
      order.pop_front();
    }
    values[k] = v;
    order.push_back(k);
    return std::nullopt;
  }
};

class LruModel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LruModel, RandomOperations) {
  std::size_t capacity = GetParam();
  LruCache<int> cache(capacity, std::nullopt);
  // A cache built with capacity 0 is expected to behave as if it held one entry.
  Model model{capacity == 0 ? 1 : capacity};
  std::mt19937 rng(static_cast<unsigned>(capacity) + 1);
  // With more than twice as many keys as places, hits, misses and evictions all come up: capacity
  // 3 draws from 7 keys.
  std::size_t key_count = 2 * model.capacity + 1;
  LruCache<int>::Dropped dropped;
  for (int step = 0; step < 20000; ++step) {
    std::string key = "k" + std::to_string(rng() % key_count);
    switch (rng() % 4) {
      case 0:
        ASSERT_EQ(cache.put(key, step, dropped), model.put(key, step));
        break;
      case 1: {
        const int* got = cache.get(key, dropped);
        auto it = model.values.find(key);
        ASSERT_EQ(got != nullptr, it != model.values.end());
        // A hit has to refresh the key in the model as well, or the two would evict different keys
        // later.
        if (got) {
          ASSERT_EQ(*got, it->second);
          model.touch(key);
        }
        break;
      }
      case 2: {
        auto it = model.values.find(key);
        // Stays empty when the key is absent, which is also what removing an unknown key must
        // return.
        std::optional<int> expected;
        if (it != model.values.end()) {
          expected = it->second;
          model.values.erase(it);
          model.order.remove(key);
        }
        ASSERT_EQ(cache.remove(key), expected);
        break;
      }
      default:
        // The model is not touched here, so a lookup by `contains` must not refresh the key in the
        // cache either; if it did, later evictions would diverge.
        ASSERT_EQ(cache.contains(key), model.values.count(key) == 1);
    }
    ASSERT_EQ(cache.size(), model.values.size());
  }
  cache.clear(dropped);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.contains("k0"));
}

INSTANTIATE_TEST_SUITE_P(Capacities, LruModel, ::testing::Values(0, 1, 2, 3, 7, 100, 1000));

TEST(LruTable, GrowsPastItsReservation) {
  LruCache<int> cache(3'000'000, std::nullopt);  // reserves 2^20 entries
  LruCache<int>::Dropped dropped;
  // More than the 1,048,576 reserved entries but below the capacity of 3,000,000, so the table has
  // to grow without evicting anything.
  constexpr int n = 1'300'000;
  for (int i = 0; i < n; ++i) cache.put(std::to_string(i), i, dropped);
  ASSERT_EQ(cache.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; i += 997) ASSERT_EQ(*cache.get(std::to_string(i), dropped), i);
  // No key was written twice and the capacity was never reached, so no value may have been handed
  // back.
  EXPECT_FALSE(dropped.one.has_value());
}

TEST(LruTable, EvictionHandsBackTheValue) {
  LruCache<int> cache(1, std::nullopt);
  LruCache<int>::Dropped dropped;
  cache.put("a", 1, dropped);
  // The single place is taken, so writing b pushes out a and its value 1 lands in `dropped.one`.
  cache.put("b", 2, dropped);
  ASSERT_TRUE(dropped.one.has_value());
  EXPECT_EQ(*dropped.one, 1);
}

}  // namespace
}  // namespace vorka::util
