// api/server/ws_link.hpp: WsLink, the two bounded queues between a WebSocket session and its
// Python side, and WsMessage, the record both carry.
//
// outgoing: Python -> session; incoming: session -> Python; 32 messages and byte_capacity bytes
// each (a message larger than that still passes alone, into an empty queue). Each side has
// one owner: release_python_side() is called when the Python WebSocket object and its pending
// operations are all gone (outgoing counts as closed, incoming's receiver as gone);
// release_session_side() when the session ends (incoming counts as ended, outgoing's receiver
// as gone, queued messages dropped).
// Waiting: each queue end has one waker slot, called once (without the lock, on the thread
// that changed the state) when the awaited condition may hold; the waiter then tries again.
// Blocking waiters (wait_*_blocking) are for threads that may block (the bridge's pool).
// Threads: every method may be called from any thread; no Python.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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

class WsQueue {
 public:
  static constexpr std::size_t capacity = 32;
  static constexpr std::size_t byte_capacity = 4u << 20;
  using Waker = std::function<void()>;

  // Moves from message only on ok. `force`: queued whatever the bounds (one last close message
  // must never wait).
  WsPush try_push(WsMessage& message, bool force = false);
  WsPop try_pop(WsMessage& out);
  // Sets the slot, or calls waker at once when the condition already holds.
  void wait_readable(Waker waker);  // a message, or the sender gone
  void wait_writable(Waker waker, std::size_t bytes);  // room for so many bytes, or the receiver gone
  void clear_reader();  // drops the slot without calling it
  void clear_writer();
  void close_sender();
  void close_receiver();
  // Drops what is queued (the sender's side stays open).
  void drop_queued();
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
  bool receiver_gone_ = false;
  Waker reader_, writer_;
};

class WsLink {
 public:
  WsQueue outgoing;  // Python -> session
  WsQueue incoming;  // session -> Python

  void release_python_side() {
    outgoing.close_sender();
    incoming.close_receiver();
  }
  void release_session_side() {
    incoming.close_sender();
    outgoing.close_receiver();
    outgoing.clear_reader();  // the session's own slots
    incoming.clear_writer();
  }
};

}  // namespace vorka::api
