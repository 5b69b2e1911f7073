// util/lru_cache.hpp: a bounded map from text keys to values that drops the least recently used
// entry, with an optional time to live.
//
// Every step is O(1) on average. Entries sit in an open-addressing table of (hash, node) slots
// (linear probing, at most half full, backward-shift deletion), so a lookup touches one slot
// line and, on a hash match, the node. Two intrusive lists order the nodes: the recency list
// (least recently put or found first: its head is the eviction victim) and, with a time to live,
// the write-order list (least recently put first). The time to live is the same for every entry,
// so expired entries are a prefix of the write-order list and a purge stops at the first live one.
// Nodes of dropped entries are kept for reuse, so a full cache allocates nothing per new key.
//
// Values leave the cache through the `Dropped` holder the mutating calls fill, so that a caller
// whose values run code when released (Python finalisers) releases them only after the table is
// consistent again. No locking: the caller serialises calls.
#pragma once

#include "core/hash.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::util {

template <class V>
class LruCache {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

  // Values taken out of the cache by one call: one inline (the usual single eviction), more in a vector.
  struct Dropped {
    std::optional<V> one;
    std::vector<V> more;
    void push(V v) {
      if (!one) one.emplace(std::move(v));
      else more.push_back(std::move(v));
    }
  };

  LruCache(std::uint64_t max_size, std::optional<std::chrono::nanoseconds> ttl)
      : seed_(random_seed()), capacity_(max_size == 0 ? 1 : max_size), ttl_(ttl) {
    // Room for a full cache at once, up to 2^20 entries (32 MiB of slots): a huge max_size costs
    // memory only as entries really come.
    std::uint64_t want = std::min<std::uint64_t>(max_size, std::uint64_t{1} << 20);
    std::size_t slots = 8;
    while (slots < want * 2) slots *= 2;
    slots_.assign(slots, Slot{});
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  ~LruCache() {
    for (Node* n = recency_.head; n;) delete std::exchange(n, n->recency.next);
    while (free_) delete std::exchange(free_, free_->recency.next);
  }

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return count_; }

  // The previous value of key, if any. Evicted or purged values go to dropped.
  std::optional<V> put(std::string_view key, V value, Dropped& dropped) {
    std::uint64_t h = hash(key);
    if (std::size_t i = find(key, h); i != npos) {
      Node* n = slots_[i].node;
      V old = std::exchange(n->value, std::move(value));
      n->stored_at = Clock::now();
      recency_.move_to_back(n, &Node::recency);
      if (ttl_) writes_.move_to_back(n, &Node::writes);
      return old;
    }
    if (count_ >= capacity_) {
      if (ttl_) purge_expired(dropped);
      if (count_ >= capacity_) erase(recency_.head, dropped);
    }
    Node* n = free_ ? std::exchange(free_, free_->recency.next) : new Node;
    n->key.assign(key);
    n->hash = h;
    n->value = std::move(value);
    n->stored_at = Clock::now();
    insert_slot(n);
    recency_.push_back(n, &Node::recency);
    if (ttl_) writes_.push_back(n, &Node::writes);
    return std::nullopt;
  }

  // The value of a live key (a use); an expired one is dropped.
  const V* get(std::string_view key, Dropped& dropped) {
    std::size_t i = find(key, hash(key));
    if (i == npos) return nullptr;
    Node* n = slots_[i].node;
    if (expired(n, Clock::now())) {
      erase(n, dropped);
      return nullptr;
    }
    recency_.move_to_back(n, &Node::recency);
    return &n->value;
  }

  std::optional<V> remove(std::string_view key) {
    std::size_t i = find(key, hash(key));
    if (i == npos) return std::nullopt;
    Node* n = slots_[i].node;
    V value = std::move(n->value);
    unlink(n);
    erase_slot(i);
    recycle(n);
    return value;
  }

  bool contains(std::string_view key) const {
    std::size_t i = find(key, hash(key));
    return i != npos && !expired(slots_[i].node, Clock::now());
  }

  void clear(Dropped& dropped) {
    for (Node* n = recency_.head; n;) {
      Node* next = n->recency.next;
      dropped.push(std::move(n->value));
      recycle(n);
      n = next;
    }
    std::fill(slots_.begin(), slots_.end(), Slot{});  // the table keeps its size
    count_ = 0;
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
    std::uint64_t hash = 0;
    V value{};
    Clock::time_point stored_at;
    Links recency, writes;
  };
  struct Slot {
    std::uint64_t hash = 0;
    Node* node = nullptr;  // nullptr: empty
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
  static constexpr std::size_t npos = ~std::size_t{0};

  // A fresh key per cache: splitmix64 over a process-random start and a counter.
  static std::uint64_t random_seed() {
    static const std::uint64_t start = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t z = start + 0x9e3779b97f4a7c15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::uint64_t hash(std::string_view key) const noexcept {
    std::uint64_t h = (key_hash(key) ^ seed_) * 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 29);
  }

  std::size_t find(std::string_view key, std::uint64_t h) const noexcept {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.node) return npos;
      if (s.hash == h && s.node->key == key) return i;
    }
  }

  void insert_slot(Node* n) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    std::size_t i = n->hash & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = Slot{n->hash, n};
    ++count_;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.node) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].node) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  // Backward-shift deletion: later slots of the probe run move up so no lookup meets a hole.
  void erase_slot(std::size_t i) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (i + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
      std::size_t home = slots_[j].hash & mask;
      bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
  }

  bool expired(const Node* n, Clock::time_point now) const {
    if (!ttl_) return false;
    return now - n->stored_at > *ttl_;  // a negative age is not above a non-negative time to live
  }
  void unlink(Node* n) {
    recency_.unlink(n, &Node::recency);
    if (ttl_) writes_.unlink(n, &Node::writes);
  }
  void recycle(Node* n) {
    n->value = V{};
    n->recency = {};
    n->writes = {};
    n->recency.next = free_;
    free_ = n;
  }
  void erase(Node* n, Dropped& dropped) {
    dropped.push(std::move(n->value));
    unlink(n);
    erase_slot(find(n->key, n->hash));
    recycle(n);
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  List recency_, writes_;
  Node* free_ = nullptr;  // dropped nodes, linked through recency.next
  std::uint64_t seed_;
  std::uint64_t capacity_;
  std::optional<std::chrono::nanoseconds> ttl_;
};

}  // namespace vorka::util
