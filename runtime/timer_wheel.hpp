// runtime/timer_wheel.hpp: LoopSharedState, the part of a loop that its timer driver shares:
// the map of pending timers, their registration channel and the flags that end the driver.
//
// Threads: call_later/call_at send registrations from any thread (no wheel lock, one channel
// lock). The timer driver runs on one of loop_runtime's io threads, never takes the
// interpreter lock, and moves due entries into the ready queue. It sleeps until the earliest
// deadline; a registration due earlier than that, a stop, or the loop going away wakes it.
// While a run method is active, the loop's own thread registers and fires between batches
// instead (no hand-over between threads) and the driver sleeps; either way due entries enter
// the ready queue in deadline order. The driver ends when its loop is closed or collected.
// Lock order: the intake, then the channel, then the timer map, then the ready queue; the
// intake takes the channel's content under the channel lock and sorts it in under the map's.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/handle.hpp"
#include "runtime/notify.hpp"

#include <limits>
#include <map>

#include <optional>

namespace vorka::runtime {

class LoopRuntime;

using TimerEntry = ReadyEntry;

struct TimerRegistration {
  Instant deadline;
  TimerEntry entry;
};

// The running driver, as the state sees it: something to wake.
struct TimerDriverLink {
  virtual ~TimerDriverLink() = default;
  virtual void kick() noexcept = 0;
};

class LoopSharedState {
 public:
  LoopSharedState(std::shared_ptr<ReadyQueue> ready_tx, std::shared_ptr<Notify> wakeup)
      : ready_tx_(std::move(ready_tx)), wakeup_(std::move(wakeup)) {}

  // schedule_timer's send: never waits for the driver. Wakes a sleeping driver when it is due
  // before the driver would wake, or every intake_batch registrations (a burst is taken in as
  // it comes, in batches, rather than all at once when its first timer falls due).
  void send_registration(TimerRegistration&& reg);

  void register_pending_timers();               // channel -> map
  // Due, uncancelled entries -> ready queue, after the channel's registrations are taken in
  // (one sent before the firing's clock reading is never passed over by a later deadline). `warm`: the caller will run them soon, so the
  // objects of the next few pending timers are asked into the cache as well.
  std::size_t fire_due_timers(bool warm = false);
  std::optional<Instant> next_deadline();
  // The earliest deadline of a pending timer that was not cancelled, the channel's taken in
  // first; empty when none is left. Reads every pending timer (a shutdown's last look).
  std::optional<Instant> next_live_deadline();

  // While a run method's turns are active the loop's own thread takes registrations in and
  // fires due timers between batches (no hand-over to another thread, and its wait ends at the
  // next deadline); the driver then sleeps until a run ends. Set and cleared by the run bodies.
  void set_loop_active(bool active);
  // The loop thread's share: registration and firing when something is pending or due.
  void service_timers();
  // Nanoseconds until the earliest pending deadline (0 when due), or -1 when none.
  std::int64_t ns_until_next_due() const;
  // Idle time's share: sorts the buckets due within `sort_horizon` that gained timers since
  // they were last sorted, earliest first, while the earliest deadline is more than
  // `sort_margin` away, so that a dense burst finds its buckets in order instead of sorting
  // each one while its callbacks are due.
  void sort_ahead();
  static constexpr std::int64_t sort_horizon_ns = 250'000'000;
  static constexpr std::int64_t sort_margin_ns = 1'000'000;
  // How many timers are pending in the earliest millisecond (read without the timer lock).
  std::atomic<std::size_t> next_bucket_size{0};
  // Asks the objects of the next `n` pending timers into the cache, ahead of a burst.
  void warm_first(std::size_t n);

  // A graceful shutdown: the driver makes one last registration and firing pass and ends.
  void stop_timers();
  // The loop was closed or collected: the driver ends and drops what it holds.
  void loop_gone();

  int traverse(visitproc visit, void* arg);     // timers and channel, under both locks
  void clear();

  // ---- the driver's side (timer_wheel.cpp) ----
  std::atomic<bool> timer_stop{false};
  std::atomic<bool> gone{false};
  // Where the sleeping driver's timer is set, in steady-clock nanoseconds; -1 while it works.
  std::atomic<std::int64_t> armed_until{-1};
  std::atomic<std::size_t> channel_size{0};
  std::atomic<bool> loop_active{false};
  // The earliest pending deadline as the driver last saw it (steady-clock nanoseconds): the
  // loop's thread reads it without taking the timer lock.
  std::atomic<std::int64_t> next_due{std::numeric_limits<std::int64_t>::max()};
  std::weak_ptr<TimerDriverLink> driver;
  void drop_all();

 private:
  static constexpr std::size_t intake_batch = 1024;
  static constexpr std::size_t max_spare_channel = 16384;
  std::mutex intake_m_;  // held by the one thread that moves the channel into the map
  std::mutex channel_m_;
  std::vector<TimerRegistration> channel_;
  std::vector<TimerRegistration> channel_spare_;  // the last taken storage, reused
  // Pending timers in buckets of one millisecond of deadline, a bucket sorted on (deadline,
  // sequence) only when it falls due: equal deadlines come out in insertion order, and 100,000
  // timers cost 100-odd map nodes and cache-friendly sorts instead of 100,000 tree or heap
  // insertions that each miss the cache.
  struct Pending {
    Instant deadline;
    std::uint64_t sequence;
    TimerEntry entry;
  };
  struct Bucket {
    std::vector<Pending> items;
    std::size_t next = 0;  // items before it have been handed over
    std::size_t warmed = 0;  // items before it have been asked into the cache
    bool sorted = false;
    bool listed = false;  // its tick is in to_sort_
  };
  std::mutex timers_m_;
  std::map<std::int64_t, Bucket> timers_;  // by millisecond of deadline
  // Ticks of buckets that gained timers since sort_ahead last saw them; a tick may have gone.
  std::vector<std::int64_t> to_sort_;
  std::uint64_t sequence_ = 0;
  // Storage kept from buckets that were emptied, and the scratch space of sorting:
  // a burst of timers reuses it instead of allocating and freeing while callbacks fall due.
  // All under timers_m_.
  struct SortKey {
    std::int64_t sec;
    std::uint32_t nsec;
    std::uint32_t index;
  };
  std::vector<std::vector<Pending>> spare_;
  std::vector<Pending> sort_space_;
  std::vector<SortKey> keys_;
  static constexpr std::size_t max_spare = 256;
  static constexpr std::size_t hand_over_ahead = 16;
  // Timers in the map. The ready queue is given room for this many (up to presize_max) as
  // they are taken in, before any falls due.
  std::size_t pending_ = 0;
  static constexpr std::size_t presize_max = 16384;
  Bucket& bucket_at(std::int64_t tick);
  void recycle(Bucket& b);
  void warm_up(Bucket& b);
  static std::int64_t tick_of(Instant at);
  void publish_next_due();  // under timers_m_
  void take_in_locked();    // channel -> map, under intake_m_
  void sort_bucket(Bucket& b);
  std::shared_ptr<ReadyQueue> ready_tx_;
  std::shared_ptr<Notify> wakeup_;  // told when due entries were delivered

  void kick_driver() noexcept;
};

// Spawns the detached timer driver for `state` on one of the runtime's io threads.
void start_timer_driver(LoopRuntime& rt, const std::shared_ptr<LoopSharedState>& state);

}  // namespace vorka::runtime
