// util/lru_cache.hpp: a bounded map from text keys to values that drops the least recently used
// entry, with an optional time to live.
//
// Two intrusive lists make every step O(1) on average: the recency list (least recently put or
// found first: its head is the eviction victim) and, with a time to live, the write-order list
// (least recently put first). The time to live is the same for every entry, so expired entries
// are a prefix of the write-order list and a purge stops at the first live one.
//
// Values leave the cache through the `Dropped` list the mutating calls fill, so that a caller
// whose values run code when released (Python finalisers) releases them only after the table is
// consistent again. No locking: the caller serialises calls.
#pragma once

#include "core/hash.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorka::util {

template <class V>
class LruCache {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
  using Dropped = std::vector<V>;

  LruCache(std::uint64_t max_size, std::optional<std::chrono::nanoseconds> ttl)
      : map_(0, Hash{random_seed()}), capacity_(max_size == 0 ? 1 : max_size), ttl_(ttl) {
    // Reserve what a full cache needs; a size the table cannot address is capped (it then grows).
    if (max_size) map_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_size, 1u << 24)));
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  ~LruCache() {
    for (auto& [key, node] : map_) delete node;
  }

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return map_.size(); }

  // The previous value of key, if any. Evicted or purged values go to dropped.
  std::optional<V> put(std::string_view key, V value, Dropped& dropped) {
    if (auto it = map_.find(key); it != map_.end()) {
      Node* n = it->second;
      V old = std::exchange(n->value, std::move(value));
      n->stored_at = Clock::now();
      recency_.move_to_back(n, &Node::recency);
      if (ttl_) writes_.move_to_back(n, &Node::writes);
      return old;
    }
    if (map_.size() >= capacity_) {
      if (ttl_) purge_expired(dropped);
      if (map_.size() >= capacity_) erase(recency_.head, dropped);
    }
    auto node = std::make_unique<Node>();
    node->key.assign(key);
    node->value = std::move(value);
    node->stored_at = Clock::now();
    Node* n = node.get();
    map_.emplace(std::string_view(n->key), node.release());
    recency_.push_back(n, &Node::recency);
    if (ttl_) writes_.push_back(n, &Node::writes);
    return std::nullopt;
  }

  // The value of a live key (a use); an expired one is dropped.
  const V* get(std::string_view key, Dropped& dropped) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Node* n = it->second;
    if (expired(n, Clock::now())) {
      erase(n, dropped);
      return nullptr;
    }
    recency_.move_to_back(n, &Node::recency);
    return &n->value;
  }

  std::optional<V> remove(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    Node* n = it->second;
    V value = std::move(n->value);
    unlink(n);
    map_.erase(it);
    delete n;
    return value;
  }

  bool contains(std::string_view key) const {
    auto it = map_.find(key);
    return it != map_.end() && !expired(it->second, Clock::now());
  }

  void clear(Dropped& dropped) {
    dropped.reserve(dropped.size() + map_.size());
    for (auto& [key, node] : map_) {
      dropped.push_back(std::move(node->value));
      delete node;
    }
    map_.clear();  // keeps its buckets
    recency_ = {};
    writes_ = {};
  }

  void purge_expired(Dropped& dropped) {
    if (!ttl_) return;
    while (writes_.head && expired(writes_.head, Clock::now())) erase(writes_.head, dropped);
  }

 private:
  struct Node;
  struct Links {
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  struct Node {
    std::string key;
    V value{};
    Clock::time_point stored_at;
    Links recency, writes;
  };
  struct List {
    Node* head = nullptr;
    Node* tail = nullptr;
    void push_back(Node* n, Links Node::*l) {
      (n->*l).prev = tail;
      (n->*l).next = nullptr;
      if (tail) (tail->*l).next = n;
      else head = n;
      tail = n;
    }
    void unlink(Node* n, Links Node::*l) {
      Links& links = n->*l;
      if (links.prev) (links.prev->*l).next = links.next;
      else head = links.next;
      if (links.next) (links.next->*l).prev = links.prev;
      else tail = links.prev;
      links = {};
    }
    void move_to_back(Node* n, Links Node::*l) {
      if (tail == n) return;
      unlink(n, l);
      push_back(n, l);
    }
  };
  struct Hash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view key) const noexcept {
      std::uint64_t h = (key_hash(key) ^ seed) * 0x9e3779b97f4a7c15ull;
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };
  // A fresh key per cache: splitmix64 over a process-random start and a counter.
  static std::uint64_t random_seed() {
    static const std::uint64_t start = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t z = start + 0x9e3779b97f4a7c15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  bool expired(const Node* n, Clock::time_point now) const {
    if (!ttl_) return false;
    auto age = now - n->stored_at;
    return age > *ttl_;  // a negative age is not above a non-negative time to live
  }
  void unlink(Node* n) {
    recency_.unlink(n, &Node::recency);
    if (ttl_) writes_.unlink(n, &Node::writes);
  }
  void erase(Node* n, Dropped& dropped) {
    dropped.push_back(std::move(n->value));
    unlink(n);
    map_.erase(std::string_view(n->key));
    delete n;
  }

  std::unordered_map<std::string_view, Node*, Hash> map_;
  List recency_, writes_;
  std::uint64_t capacity_;
  std::optional<std::chrono::nanoseconds> ttl_;
};

}  // namespace vorka::util
