// api/server/ws_link.cpp: the bounded WebSocket queues.
#include "api/server/ws_link.hpp"

#include <utility>

namespace vorka::api {

// Wakes the slot's waiter and any blocking waiter; the waker runs without the lock, since it
// may post to another thread or take another lock.
void WsQueue::changed(std::unique_lock<std::mutex>& lock, Waker& slot) noexcept {
  Waker w = std::exchange(slot, nullptr);
  lock.unlock();
  cv_.notify_all();
  if (w) w->wake();
}

WsPush WsQueue::try_push(WsMessage& message, bool force) {
  std::unique_lock lock(m_);
  if (receiver_gone_) return WsPush::closed;
  if (!force && !fits_locked(message.data.size())) return WsPush::full;
  const std::size_t size = message.data.size();
  items_.push_back(std::move(message));  // may throw: nothing counted yet
  bytes_ += size;
  changed(lock, reader_);
  return WsPush::ok;
}

WsPop WsQueue::try_pop(WsMessage& out) {
  std::unique_lock lock(m_);
  if (items_.empty()) {
    if (!sender_gone_) return WsPop::empty;
    if (!std::exchange(final_close_, false)) return WsPop::ended;
    out = WsMessage{.kind = WsMessage::Kind::close};
    return WsPop::ok;
  }
  out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.data.size();
  changed(lock, writer_);
  return WsPop::ok;
}

void WsQueue::wait_readable(const Waker& waker) noexcept {
  std::unique_lock lock(m_);
  if (items_.empty() && !sender_gone_) {
    reader_ = waker;
    return;
  }
  lock.unlock();
  waker->wake();
}

void WsQueue::wait_writable(const Waker& waker, std::size_t bytes) noexcept {
  std::unique_lock lock(m_);
  if (!fits_locked(bytes) && !receiver_gone_) {
    writer_ = waker;
    return;
  }
  lock.unlock();
  waker->wake();
}

void WsQueue::clear_reader() noexcept {
  Waker dropped;
  std::lock_guard lock(m_);
  dropped.swap(reader_);
}

void WsQueue::clear_writer() noexcept {
  Waker dropped;
  std::lock_guard lock(m_);
  dropped.swap(writer_);
}

void WsQueue::close_sender(bool final_close) noexcept {
  std::unique_lock lock(m_);
  final_close_ = final_close && !sender_gone_ && !receiver_gone_;
  sender_gone_ = true;
  changed(lock, reader_);
}

void WsQueue::close_receiver() noexcept {
  {
    std::lock_guard lock(m_);
    receiver_gone_ = true;
  }
  drop_queued();
}

void WsQueue::drop_queued() noexcept {
  std::unique_lock lock(m_);
  // Cleared in place, under the lock: a deque to swap them into allocates its first block
  // as it is made, and this runs in destructors.
  items_.clear();
  bytes_ = 0;
  changed(lock, writer_);
}

bool WsQueue::receiver_gone() {
  std::lock_guard lock(m_);
  return receiver_gone_;
}

bool WsQueue::wait_readable_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return !items_.empty() || sender_gone_; });
}

bool WsQueue::wait_writable_for(std::chrono::milliseconds limit, std::size_t bytes) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return fits_locked(bytes) || receiver_gone_; });
}

}  // namespace vorka::api
