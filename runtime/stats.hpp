// runtime/stats.hpp: a loop's debug statistics record.
//
// The loop's own operations never update it: running callbacks and tasks leave every counter
// at zero. Only the debug methods read, set and reset it. Counters are atomics; the total
// time, the threshold and the slow-callback list each have their own reader-writer lock, held
// only while copying or writing.
#pragma once

#include "runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>

namespace vorka::runtime {

struct SlowCallbackRecord {
  std::string name;
  Duration duration;
};

struct LoopStats {
  std::atomic<std::uint64_t> callbacks_executed{0}, slow_callbacks_count{0}, tasks_created{0}, tasks_completed{0},
      tasks_cancelled{0}, iterations{0};

  mutable std::shared_mutex total_m;
  Duration total_callback_time;

  mutable std::shared_mutex threshold_m;
  Duration slow_threshold{0, 100'000'000};  // 0.1 s

  mutable std::shared_mutex slow_m;
  std::deque<SlowCallbackRecord> slow_callbacks;

  void reset() {
    for (auto* c : {&callbacks_executed, &slow_callbacks_count, &tasks_created, &tasks_completed, &tasks_cancelled,
                    &iterations})
      c->store(0);
    {
      std::unique_lock lock(total_m);
      total_callback_time = {};
    }
    std::deque<SlowCallbackRecord> dropped;
    std::unique_lock lock(slow_m);
    dropped.swap(slow_callbacks);
  }
};

}  // namespace vorka::runtime
