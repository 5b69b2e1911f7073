// api/server/ws_link.cpp: the bounded WebSocket queues.
#include "api/server/ws_link.hpp"

#include "core/native_thread.hpp"

#include <utility>

namespace vorka::api {

// Wakes the slot's waiter and any blocking waiter; the waker runs without the lock, since it
// may post to another thread or take another lock.
void WsQueue::changed(std::unique_lock<std::mutex>& lock, Waker& slot) noexcept {
  Waker w = std::exchange(slot, nullptr);
  lock.unlock();
  cv_.notify_all();
  if (!w) return;
  try {
    w();
  } catch (...) {
    // No memory to post the wake-up (this runs in destructors too, and after a push that took):
    // the session sees the change at its next timer.
    report_escaped("waking a WebSocket session");
  }
}

WsPush WsQueue::try_push(WsMessage& message, bool force) {
  std::unique_lock lock(m_);
  if (receiver_gone_) return WsPush::closed;
  if (!force && !fits_locked(message.data.size())) return WsPush::full;
  bytes_ += message.data.size();
  items_.push_back(std::move(message));
  changed(lock, reader_);
  return WsPush::ok;
}

WsPop WsQueue::try_pop(WsMessage& out) {
  std::unique_lock lock(m_);
  if (items_.empty()) return sender_gone_ ? WsPop::ended : WsPop::empty;
  out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.data.size();
  changed(lock, writer_);
  return WsPop::ok;
}

void WsQueue::wait_readable(Waker waker) {
  std::unique_lock lock(m_);
  if (items_.empty() && !sender_gone_) {
    reader_ = std::move(waker);
    return;
  }
  lock.unlock();
  waker();
}

void WsQueue::wait_writable(Waker waker, std::size_t bytes) {
  std::unique_lock lock(m_);
  if (!fits_locked(bytes) && !receiver_gone_) {
    writer_ = std::move(waker);
    return;
  }
  lock.unlock();
  waker();
}

void WsQueue::clear_reader() {
  Waker dropped;
  std::lock_guard lock(m_);
  dropped.swap(reader_);
}

void WsQueue::clear_writer() {
  Waker dropped;
  std::lock_guard lock(m_);
  dropped.swap(writer_);
}

void WsQueue::close_sender() {
  std::unique_lock lock(m_);
  sender_gone_ = true;
  changed(lock, reader_);
}

void WsQueue::close_receiver() {
  {
    std::lock_guard lock(m_);
    receiver_gone_ = true;
  }
  drop_queued();
}

void WsQueue::drop_queued() {
  std::unique_lock lock(m_);
  std::deque<WsMessage> dropped;
  dropped.swap(items_);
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
