// api/server/ws_link.hpp: WsLink, the two bounded queues between a WebSocket session and its
// Python side, and WsMessage, the record both carry.
//
// outgoing: Python -> session; incoming: session -> Python; 32 messages and byte_capacity bytes
// each (a message larger than that still passes alone, into an empty queue). Each side has
// one owner: release_python_side() is called when the Python WebSocket object and its pending
// operations are all gone, or when its handler raised KeyboardInterrupt or SystemExit (outgoing
// counts as closed, incoming's receiver as gone);
// release_session_side() when the session ends (incoming ends with one close message, outgoing's
// receiver counts as gone, queued messages dropped). The Python side travels as a WsPythonClaim,
// which releases it wherever it is dropped: a session handed on and then lost to a failed
// allocation still ends.
// Waiting: each queue end has one waker slot, woken once (without the lock, on the thread that
// changed the state) when the awaited condition may hold; the waiter then tries again. A waker
// is made once per waiter and shared, so setting a slot allocates nothing and cannot fail, and
// its wake() allocates nothing either: releases run in destructors, and a lost wake-up left a
// session waiting for good.
// Blocking waiters (wait_*_blocking) are for threads that may block (the bridge's pool).
// Memory: releasing a side, dropping the queued messages and waking allocate nothing.
// Threads: every method may be called from any thread; no Python.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/server/answers_owed.hpp"

namespace vorka::api {

struct WsMessage {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;                   // text (UTF-8) or bytes
  std::optional<std::uint16_t> code;  // close only
  std::optional<std::string> reason;  // close only
};

enum class WsPush : std::uint8_t { ok, full, closed };   // closed: the receiver is gone
enum class WsPop : std::uint8_t { ok, empty, ended };    // ended: no sender left, nothing queued

// What a waiter is woken through: never throws, never allocates (its memory is taken when it
// is made).
class WsWaker {
 public:
  virtual ~WsWaker() = default;
  virtual void wake() noexcept = 0;
};

class WsQueue {
 public:
  static constexpr std::size_t capacity = 32;
  static constexpr std::size_t byte_capacity = 4u << 20;
  using Waker = std::shared_ptr<WsWaker>;

  // Moves from message only on ok. `force`: queued whatever the bounds (one last close message
  // must never wait).
  WsPush try_push(WsMessage& message, bool force = false);
  WsPop try_pop(WsMessage& out);
  // Sets the slot, or wakes waker at once when the condition already holds.
  void wait_readable(const Waker& waker) noexcept;  // a message, or the sender gone
  void wait_writable(const Waker& waker, std::size_t bytes) noexcept;  // room for so many bytes, or the receiver gone
  void clear_reader() noexcept;  // drops the slot without waking it
  void clear_writer() noexcept;
  // `final_close`: the receiver takes one close message (no code, no reason) after what is
  // queued, before the end; it is held as a flag, so that closing allocates nothing.
  void close_sender(bool final_close = false) noexcept;
  void close_receiver() noexcept;
  // Drops what is queued (the sender's side stays open).
  void drop_queued() noexcept;
  bool receiver_gone();
  // Block until readable / writable or until `limit` passes; false on time-out.
  bool wait_readable_for(std::chrono::milliseconds limit);
  bool wait_writable_for(std::chrono::milliseconds limit, std::size_t bytes);

 private:
  void changed(std::unique_lock<std::mutex>& lock, Waker& slot) noexcept;
  bool fits_locked(std::size_t bytes) const {
    return items_.empty() || (items_.size() < capacity && bytes_ + bytes <= byte_capacity);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<WsMessage> items_;
  std::size_t bytes_ = 0;  // of the queued messages' data
  bool sender_gone_ = false;
  bool final_close_ = false;  // close_sender(true): a close message still to take
  bool receiver_gone_ = false;
  Waker reader_, writer_;
};

class WsLink {
 public:
  WsQueue outgoing;  // Python -> session
  WsQueue incoming;  // session -> Python
  // Set before the Python side is released when the handler raised (or could not be started):
  // the session then closes with 1011, not as a handler that finished.
  std::atomic<bool> handler_failed{false};
  // Set by the session before the Python side is handed on: a session whose Python side ended
  // owes its close until it ends itself (api/server/answers_owed.hpp).
  std::shared_ptr<AnswersOwed> owed;

  // Each once; a second call does nothing.
  void release_python_side() noexcept {
    const auto before = released_.fetch_or(python_released);
    if (before & python_released) return;
    if (owed && !(before & session_released)) owed->add();
    outgoing.close_sender();
    incoming.close_receiver();
  }
  void release_session_side() noexcept {
    const auto before = released_.fetch_or(session_released);
    if (before & session_released) return;
    incoming.close_sender(true);
    outgoing.close_receiver();
    outgoing.clear_reader();  // the session's own slots
    incoming.clear_writer();
    if (owed && (before & python_released)) owed->done();
  }

 private:
  static constexpr std::uint8_t python_released = 1, session_released = 2;
  std::atomic<std::uint8_t> released_{0};
};

// The Python side's hold on a link: move-only; releases that side when dropped unless it was
// released already. The link stays reachable after a release.
class WsPythonClaim {
 public:
  explicit WsPythonClaim(std::shared_ptr<WsLink> link) noexcept : link_(std::move(link)), held_(link_ != nullptr) {}
  WsPythonClaim(WsPythonClaim&& other) noexcept
      : link_(std::move(other.link_)), held_(std::exchange(other.held_, false)) {}
  WsPythonClaim& operator=(WsPythonClaim&& other) noexcept {
    release();
    link_ = std::move(other.link_);
    held_ = std::exchange(other.held_, false);
    return *this;
  }
  ~WsPythonClaim() { release(); }

  WsLink& link() const noexcept { return *link_; }
  void release() noexcept {
    if (std::exchange(held_, false)) link_->release_python_side();
  }

 private:
  std::shared_ptr<WsLink> link_;
  bool held_;
};

}  // namespace vorka::api
