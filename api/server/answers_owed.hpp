// api/server/answers_owed.hpp: AnswersOwed, the count of a server run's answers already under
// way, which a stop caused by user code (an interrupt out of a handler) lets go out first.
//
// Counted: a request handed to the HandlerStage until its answer has been handed to the
// connection's writer (OwedAnswer), and a WebSocket session whose Python side ended until the
// session itself ends (its close frame sent; api/server/ws_link.hpp).
// Threads: add() and done() from any thread, without a lock; wait_for() on the serving thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>

namespace vorka::api {

class AnswersOwed {
 public:
  void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void done() noexcept { count_.fetch_sub(1, std::memory_order_release); }

  // Until none is owed or `limit` has passed; true when none is. Looks every poll_interval: a
  // stop waits here once, and the request path pays only the two atomic steps.
  bool wait_for(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count_.load(std::memory_order_acquire) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(poll_interval);
    }
    return true;
  }

 private:
  static constexpr auto poll_interval = std::chrono::milliseconds(2);
  std::atomic<std::size_t> count_{0};
};

// One answer owed for the life of this object (none when made from null). Move-only.
class OwedAnswer {
 public:
  OwedAnswer() noexcept = default;
  explicit OwedAnswer(std::shared_ptr<AnswersOwed> owed) noexcept : owed_(std::move(owed)) {
    if (owed_) owed_->add();
  }
  OwedAnswer(OwedAnswer&& other) noexcept = default;
  OwedAnswer& operator=(OwedAnswer&& other) noexcept {
    if (this != &other) {
      settle();
      owed_ = std::move(other.owed_);
    }
    return *this;
  }
  ~OwedAnswer() { settle(); }

 private:
  void settle() noexcept {
    if (auto owed = std::exchange(owed_, nullptr)) owed->done();
  }
  std::shared_ptr<AnswersOwed> owed_;
};

}  // namespace vorka::api
