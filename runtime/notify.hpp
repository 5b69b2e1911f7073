// runtime/notify.hpp: a wake-up notification that stores at most one permit.
//
// notify() from any thread: wakes the waiter, or stores the permit when nobody waits, so the
// next wait ends at once. Notifying with a permit already stored costs one atomic load, which
// keeps call_soon's hot path free of locks and system calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorka::runtime {

class Notify {
 public:
  void notify() noexcept;
  // Waits until notified or `timeout` passes; true when a permit was taken.
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  enum : int { empty, permit, waiting };
  std::atomic<int> state_{empty};
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace vorka::runtime
