// runtime/timer_wheel.cpp: pending timers and the per-loop timer driver.
#include "runtime/timer_wheel.hpp"
#include "runtime/asio_runtime.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace vorka::runtime {
namespace {

std::int64_t steady_ns(Instant at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.to_steady().time_since_epoch()).count();
}

}  // namespace

void LoopSharedState::send_registration(TimerRegistration&& reg) {
  std::int64_t due = steady_ns(reg.deadline);
  bool batch = false;
  {
    std::lock_guard lock(channel_m_);
    channel_.push_back(std::move(reg));
    channel_size.store(channel_.size());
    batch = channel_.size() % intake_batch == 0;
  }
  // The driver publishes armed_until before it checks the channel, and this reads it after the
  // push: either the driver sees the registration or this sees that it must wake the driver.
  if (loop_active.load()) {
    wakeup_->notify();  // the loop's thread recomputes its wait
    return;
  }
  std::int64_t armed = armed_until.load();
  if (armed >= 0 && (batch || due < armed)) kick_driver();
}

void LoopSharedState::kick_driver() noexcept {
  if (auto d = driver.lock()) d->kick();
}

std::int64_t LoopSharedState::tick_of(Instant at) {
  constexpr std::int64_t max_sec = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  if (at.sec >= max_sec) return std::numeric_limits<std::int64_t>::max();  // never due anyway
  return at.sec * 1000 + at.nsec / 1'000'000;
}

void LoopSharedState::sort_bucket(Bucket& b) {
  if (b.sorted) return;
  b.sorted = true;
  auto less = [](const Pending& x, const Pending& y) {
    return x.deadline != y.deadline ? x.deadline < y.deadline : x.sequence < y.sequence;
  };
  auto first = b.items.begin() + static_cast<std::ptrdiff_t>(b.next);
  auto last = b.items.end();
  auto mid = std::is_sorted_until(first, last, less);
  if (mid == last) return;  // timers made in deadline order
  if ((last - mid) * 8 <= last - first) {
    // A few timers joined a bucket that was in order (sorted ahead, say): sort them alone and
    // merge them in, rather than sort the whole bucket again.
    std::sort(mid, last, less);
    std::inplace_merge(first, mid, last, less);
    b.warmed = b.next;
    return;
  }
  // Sort small keys, then move each entry once. Unhanded items keep their sequence order by
  // position (the sorted rest comes first and later ones were appended), so the position
  // stands in for the sequence.
  keys_.clear();
  for (std::size_t i = b.next; i < b.items.size(); ++i)
    keys_.push_back({b.items[i].deadline.sec, b.items[i].deadline.nsec, static_cast<std::uint32_t>(i)});
  std::sort(keys_.begin(), keys_.end(), [](const SortKey& x, const SortKey& y) {
    if (x.sec != y.sec) return x.sec < y.sec;
    if (x.nsec != y.nsec) return x.nsec < y.nsec;
    return x.index < y.index;
  });
  sort_space_.clear();
  sort_space_.reserve(keys_.size());
  for (const SortKey& k : keys_) sort_space_.push_back(std::move(b.items[k.index]));
  b.items.swap(sort_space_);  // the old storage, all moved from, is the next sort's space
  b.next = 0;
  b.warmed = 0;
}

void LoopSharedState::warm_up(Bucket& b) {
  // Timers fall due in deadline order but their objects were made in call order: without this
  // each callback of a dense burst waits on several cache misses in turn. No Python object is
  // read here (the lock is not held), only their addresses handed to the prefetcher.
  constexpr std::size_t ahead = 32;
  std::size_t end = std::min(b.items.size(), b.next + ahead);
  for (std::size_t i = std::max(b.warmed, b.next); i < end; ++i) {
    __builtin_prefetch(b.items[i].entry.args.get());
    __builtin_prefetch(b.items[i].entry.cancelled.get());
  }
  b.warmed = end;
}

LoopSharedState::Bucket& LoopSharedState::bucket_at(std::int64_t tick) {
  auto [it, made] = timers_.try_emplace(tick);
  if (made && !spare_.empty()) {
    it->second.items = std::move(spare_.back());
    spare_.pop_back();
  }
  return it->second;
}

void LoopSharedState::recycle(Bucket& b) {
  if (spare_.size() >= max_spare || b.items.capacity() == 0) return;
  b.items.clear();  // every entry was handed over: nothing of Python's is released here
  spare_.push_back(std::move(b.items));
}

void LoopSharedState::register_pending_timers() {
  // One registrar at a time, so registrations enter the map in the order they were sent.
  std::lock_guard intake(intake_m_);
  take_in_locked();
}

void LoopSharedState::take_in_locked() {
  // The channel's lock is held only to take its content: call_later does not wait for the sorting.
  std::vector<TimerRegistration> taken;
  std::size_t presize = 0;
  {
    std::lock_guard rx(channel_m_);
    if (channel_.empty()) return;
    taken.swap(channel_);
    channel_.swap(channel_spare_);
    channel_size.store(0);
  }
  {
    std::lock_guard lock(timers_m_);
    Bucket* last = nullptr;
    std::int64_t last_tick = 0;
    for (auto& reg : taken) {
      std::int64_t tick = tick_of(reg.deadline);
      if (!last || tick != last_tick) {
        last = &bucket_at(tick);
        last_tick = tick;
      }
      last->items.push_back({reg.deadline, sequence_++, std::move(reg.entry)});
      last->sorted = false;
      if (!last->listed) {
        last->listed = true;
        to_sort_.push_back(tick);
        std::push_heap(to_sort_.begin(), to_sort_.end(), std::greater<>());
      }
    }
    pending_ += taken.size();
    publish_next_due();
    presize = std::min(pending_, presize_max);
  }
  ready_tx_->reserve(presize);
  taken.clear();  // all moved from: nothing of Python's is released here
  std::lock_guard rx(channel_m_);
  if (taken.capacity() <= max_spare_channel && channel_spare_.capacity() < taken.capacity())
    channel_spare_.swap(taken);
}

void LoopSharedState::publish_next_due() {
  if (timers_.empty()) {
    next_due.store(std::numeric_limits<std::int64_t>::max());
    next_bucket_size.store(0);
    return;
  }
  Bucket& b = timers_.begin()->second;
  sort_bucket(b);
  next_due.store(steady_ns(b.items[b.next].deadline));
  next_bucket_size.store(b.items.size() - b.next);
}

void LoopSharedState::warm_first(std::size_t n) {
  std::lock_guard lock(timers_m_);
  if (timers_.empty()) return;
  Bucket& b = timers_.begin()->second;
  sort_bucket(b);
  std::size_t end = std::min(b.items.size(), b.next + n);
  for (std::size_t i = b.next; i < end; ++i) {
    __builtin_prefetch(b.items[i].entry.args.get());
    __builtin_prefetch(b.items[i].entry.cancelled.get());
  }
  b.warmed = std::max(b.warmed, end);
}

std::int64_t LoopSharedState::ns_until_next_due() const {
  std::int64_t due = next_due.load();
  if (due == std::numeric_limits<std::int64_t>::max()) return -1;
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return due > now ? due - now : 0;
}

void LoopSharedState::sort_ahead() {
  Instant now = Instant::now();
  std::int64_t horizon = tick_of(checked_add(now, Duration{0, static_cast<std::uint32_t>(sort_horizon_ns)}));
  std::unique_lock lock(timers_m_);
  while (!to_sort_.empty()) {  // a min-heap of ticks
    if (next_due.load() - steady_ns(now) <= sort_margin_ns) return;  // firing comes first
    if (channel_size.load() != 0) return;  // more timers are on their way: sort them in later
    std::int64_t tick = to_sort_.front();
    if (tick > horizon) return;  // later timers may still join it
    std::pop_heap(to_sort_.begin(), to_sort_.end(), std::greater<>());
    to_sort_.pop_back();
    auto it = timers_.find(tick);
    if (it == timers_.end()) continue;
    it->second.listed = false;
    sort_bucket(it->second);
    lock.unlock();  // registrations are taken in between buckets
    now = Instant::now();
    lock.lock();
  }
}

void LoopSharedState::service_timers() {
  if (channel_size.load() != 0) register_pending_timers();
  if (ns_until_next_due() == 0) fire_due_timers(true);
}

void LoopSharedState::set_loop_active(bool active) {
  loop_active.store(active);
  // The driver takes over again when there is something to fire. A registration racing with
  // this either sees the flag clear and wakes the driver itself, or is seen here.
  if (!active && (channel_size.load() != 0 || next_due.load() != std::numeric_limits<std::int64_t>::max()))
    kick_driver();
}

std::size_t LoopSharedState::fire_due_timers(bool warm) {
  Instant now = Instant::now();
  std::int64_t now_tick = tick_of(now);
  // Every timer due by `now` was sent before `now` was read: taken in here, under the intake
  // lock that another thread's intake holds while its registrations are on their way to the
  // map, each of them is in the map when the due ones are handed over, whichever thread sent it.
  std::vector<TimerEntry> dropped;  // released after the locks, without touching Python
  std::lock_guard intake(intake_m_);
  take_in_locked();
  std::lock_guard lock(timers_m_);
  std::size_t n = 0;
  if (!timers_.empty() && timers_.begin()->first <= now_tick) {
    // Due entries go straight into the ready queue, under its lock, in deadline order.
    auto collect = [&](auto&& sink) {
      for (auto it = timers_.begin(); it != timers_.end() && it->first <= now_tick;) {
        Bucket& b = it->second;
        sort_bucket(b);
        while (b.next < b.items.size() && b.items[b.next].deadline <= now) {  // a deadline equal to now is due
          // Each flag read below is a cache miss of its own (the flags were made in call
          // order): asked for this far ahead, a large hand-over overlaps them.
          if (b.next + hand_over_ahead < b.items.size()) {
            const TimerEntry& later = b.items[b.next + hand_over_ahead].entry;
            __builtin_prefetch(later.cancelled.get());
            __builtin_prefetch(later.args.get());
          }
          TimerEntry& e = b.items[b.next++].entry;
          --pending_;
          if (e.cancelled->load()) dropped.push_back(std::move(e));
          else sink(std::move(e));
        }
        if (b.next < b.items.size()) break;  // the rest of this millisecond is not due yet
        recycle(b);
        it = timers_.erase(it);
      }
    };
    bool sent = ready_tx_->send_each([&](auto&& push) {
      collect([&](TimerEntry&& e) {
        push(std::move(e));
        ++n;
      });
    });
    // The loop is gone: the entries are dropped.
    if (!sent) collect([&](TimerEntry&& e) { dropped.push_back(std::move(e)); });
    if (!sent) n = 0;
  }
  publish_next_due();  // sorts the first bucket
  if (warm && !timers_.empty()) warm_up(timers_.begin()->second);
  if (n) wakeup_->notify();
  return n;
}

std::optional<Instant> LoopSharedState::next_deadline() {
  std::lock_guard lock(timers_m_);
  if (timers_.empty()) return std::nullopt;
  Bucket& b = timers_.begin()->second;
  sort_bucket(b);
  return b.items[b.next].deadline;
}

std::optional<Instant> LoopSharedState::next_live_deadline() {
  register_pending_timers();
  std::lock_guard lock(timers_m_);
  for (auto& [tick, b] : timers_) {  // buckets in deadline order: the first live one holds it
    std::optional<Instant> first;
    for (std::size_t i = b.next; i < b.items.size(); ++i)
      if (!b.items[i].entry.cancelled->load() && (!first || b.items[i].deadline < *first)) first = b.items[i].deadline;
    if (first) return first;
  }
  return std::nullopt;
}

void LoopSharedState::stop_timers() {
  timer_stop.store(true);
  kick_driver();
}

void LoopSharedState::loop_gone() {
  gone.store(true);
  kick_driver();
}

void LoopSharedState::drop_all() {
  std::vector<TimerRegistration> channel;
  std::map<std::int64_t, Bucket> timers;
  {
    std::lock_guard rx(channel_m_);
    std::lock_guard lock(timers_m_);
    channel.swap(channel_);
    timers.swap(timers_);
    to_sort_.clear();
    pending_ = 0;
    channel_size.store(0);
    std::vector<TimerRegistration>().swap(channel_spare_);
  }
}

int LoopSharedState::traverse(visitproc visit, void* arg) {
  // All three locks at once, in the driver's order: an entry moving between containers must
  // be seen exactly once or not at all, never twice.
  std::lock_guard rx(channel_m_);
  std::lock_guard lock(timers_m_);
  for (auto& reg : channel_) {
    Py_VISIT(reg.entry.callback.get());
    Py_VISIT(reg.entry.args.get());
  }
  for (auto& [tick, b] : timers_) {
    for (std::size_t i = b.next; i < b.items.size(); ++i) {
      Py_VISIT(b.items[i].entry.callback.get());
      Py_VISIT(b.items[i].entry.args.get());
    }
  }
  return ready_tx_->traverse(visit, arg);
}

void LoopSharedState::clear() { drop_all(); }

namespace {

constexpr auto spin_gap = std::chrono::microseconds(50);

std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One per loop state; lives while its handlers are pending. Everything runs on its context.
class TimerDriver final : public TimerDriverLink, public std::enable_shared_from_this<TimerDriver> {
 public:
  TimerDriver(asio::io_context& ctx, std::shared_ptr<LoopSharedState> state)
      : ctx_(ctx), timer_(ctx), state_(std::move(state)) {}

  void start() {
    state_->driver = weak_from_this();
    asio::post(ctx_, [self = shared_from_this()] { self->cycle(); });
  }

  // Any thread: interrupts the sleep; several kicks before the driver runs make one. Also from
  // a loop's destructor: without memory for the post the driver wakes at its own deadline.
  void kick() noexcept override {
    if (kick_pending_.exchange(true)) return;
    try {
      asio::post(ctx_, [self = shared_from_this()] {
        self->kick_pending_.store(false);
        self->timer_.cancel();
      });
    } catch (...) {
      kick_pending_.store(false);
    }
  }

 private:
  void cycle() {
    state_->armed_until.store(-1);
    loop_active_seen = state_->loop_active.load();
    if (state_->gone.load()) return finish();
    if (state_->timer_stop.load()) {
      state_->fire_due_timers();  // takes the last registrations in first
      return finish();
    }
    if (loop_active_seen) {
      // The run's own thread takes registrations in and fires: working here as well would only
      // contend with it for the timer map (a driver armed before the run wakes at the first
      // deadline). Sleep until the run ends (set_loop_active wakes this when timers remain).
      auto never = std::chrono::steady_clock::time_point::max();
      state_->armed_until.store(ns_of(never));
      if (state_->gone.load() || state_->timer_stop.load() || !state_->loop_active.load()) {
        asio::post(ctx_, [self = shared_from_this()] { self->cycle(); });
        return;
      }
      timer_.expires_at(never);
      timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->cycle(); });
      return;
    }
    state_->fire_due_timers();  // takes pending registrations in first
    state_->sort_ahead();
    auto next = state_->next_deadline();
    auto wake_at = next ? next->to_steady() : std::chrono::steady_clock::time_point::max();
    if (state_->loop_active.load()) wake_at = std::chrono::steady_clock::time_point::max();  // its turns fire
    // Dense timers are followed without sleeping: arming the timer and waking from it cost
    // more than the gap.
    if (next && wake_at - std::chrono::steady_clock::now() <= spin_gap) {
      asio::post(ctx_, [self = shared_from_this()] { self->cycle(); });
      return;
    }
    state_->armed_until.store(ns_of(wake_at));
    if (state_->channel_size.load() != 0 || state_->gone.load() || state_->timer_stop.load() ||
        state_->loop_active.load() != loop_active_seen) {
      asio::post(ctx_, [self = shared_from_this()] { self->cycle(); });  // arrived meanwhile
      return;
    }
    timer_.expires_at(wake_at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->cycle(); });
  }

  void finish() {
    state_->armed_until.store(-1);
    state_->next_due.store(std::numeric_limits<std::int64_t>::max());
    state_->drop_all();  // Python references go through the deferred release
  }

  asio::io_context& ctx_;
  asio::steady_timer timer_;
  std::shared_ptr<LoopSharedState> state_;
  std::atomic<bool> kick_pending_{false};
  bool loop_active_seen = false;
};

}  // namespace

void start_timer_driver(LoopRuntime& rt, const std::shared_ptr<LoopSharedState>& state) {
  std::make_shared<TimerDriver>(rt.next_context(), state)->start();
}

}  // namespace vorka::runtime
