// runtime/handle.hpp: ready-queue entries, their shared cancel flags, and the ready queue.
//
// The ready queue carries callbacks from any thread to the thread that runs the loop. Sends
// never wait for the receiver; the receiving end is behind the queue's own lock, held only
// while entries are taken (never while callbacks run). Entries hold Python references but the
// queue never touches Python: a reference dropped without the interpreter lock is released
// later through the binding layer's deferred release.
#pragma once

#include "core/py/ref.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vorka::runtime {

// Shared by a Handle (or TimerHandle), its timer entry and its ready-queue entry.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// From a small per-thread cache of freed flags: a burst of timers is scheduled on one thread
// and released on the loop's, and going through malloc for each made its frees pile up for
// the allocator to sort out while later callbacks were due.
CancelFlag new_cancel_flag();

struct ReadyEntry {
  py::Ref callback;
  py::Ref args;  // a tuple when it comes from the public methods
  CancelFlag cancelled;
};

class ReadyQueue {
 public:
  static constexpr std::size_t first_take = 16;  // a batch's room before it grows
  static constexpr std::size_t max_take = 64;    // the most one batch takes

  // False when the receiving end is gone; the entry is then dropped.
  bool send(ReadyEntry&& entry);
  bool send_all(std::vector<ReadyEntry>& entries);  // in order; empties `entries`
  // In order, under one lock: `fill(push)` calls push(ReadyEntry&&) for each entry. False,
  // without calling `fill`, when the receiving end is gone.
  template <class Fill>
  bool send_each(Fill&& fill) {
    std::lock_guard lock(m_);
    if (receiver_gone_) return false;
    fill([this](ReadyEntry&& e) { push(std::move(e)); });
    size_.store(count_, std::memory_order_release);
    return true;
  }

  // Room for `n` entries, its memory written now: a burst that lands in it later does not
  // wait on the kernel for fresh pages. The room is kept while the receiving end lives.
  void reserve(std::size_t n);

  // Takes up to 16 entries, and when 16 were there goes on up to 64 in all.
  void take(std::vector<ReadyEntry>& out);

  // A look without the lock: the loop's thread peeks before it takes the interpreter lock.
  bool empty() const noexcept { return size_.load(std::memory_order_acquire) == 0; }

  // The receiving end goes: queued entries are released uncalled and later sends fail.
  void close_receiver();

  // For the cycle collector: visits every queued callback and argument tuple.
  int traverse(visitproc visit, void* arg);
  void clear();

 private:
  // A ring over `slots_` (a power of two in size, or empty): the entries are the `count_`
  // slots from `head_` on; the other slots are empty entries.
  void push(ReadyEntry&& e);
  void grow(std::size_t capacity);
  std::vector<ReadyEntry> drop_all();  // empties the ring; the caller releases outside the lock

  std::mutex m_;
  std::vector<ReadyEntry> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> size_{0};
  bool receiver_gone_ = false;
};

}  // namespace vorka::runtime
