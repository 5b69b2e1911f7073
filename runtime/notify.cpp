// runtime/notify.cpp: the one-permit notification.
#include "runtime/notify.hpp"

namespace vorka::runtime {

void Notify::notify() noexcept {
  int s = state_.load();
  for (;;) {
    if (s == permit) return;
    if (s == empty) {
      if (state_.compare_exchange_weak(s, permit)) return;
      continue;
    }
    // A waiter sleeps: change the state under the mutex so its predicate test cannot miss it.
    {
      std::lock_guard lock(m_);
      state_.store(permit);
    }
    cv_.notify_one();
    return;
  }
}

bool Notify::wait_for(std::chrono::nanoseconds timeout) {
  int s = permit;
  if (state_.compare_exchange_strong(s, empty)) return true;
  std::unique_lock lock(m_);
  s = empty;
  if (!state_.compare_exchange_strong(s, waiting)) {
    state_.store(empty);  // a permit arrived meanwhile: take it
    return true;
  }
  bool got = cv_.wait_for(lock, timeout, [&] { return state_.load() == permit; });
  state_.store(empty);  // consume the permit, or leave the waiting state after a time-out
  return got;
}

}  // namespace vorka::runtime
