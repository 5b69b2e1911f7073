// runtime/handle.cpp: the ready queue.
#include "runtime/handle.hpp"

namespace vorka::runtime {

bool ReadyQueue::send(ReadyEntry&& entry) {
  std::unique_lock lock(m_);
  if (receiver_gone_) {
    lock.unlock();
    ReadyEntry dropped = std::move(entry);  // released outside the lock
    return false;
  }
  entries_.push_back(std::move(entry));
  size_.store(entries_.size(), std::memory_order_release);
  return true;
}

bool ReadyQueue::send_all(std::vector<ReadyEntry>& entries) {
  std::unique_lock lock(m_);
  if (receiver_gone_) {
    lock.unlock();
    std::vector<ReadyEntry> dropped;
    dropped.swap(entries);
    return false;
  }
  for (auto& e : entries) entries_.push_back(std::move(e));
  size_.store(entries_.size(), std::memory_order_release);
  lock.unlock();
  entries.clear();
  return true;
}

void ReadyQueue::take(std::vector<ReadyEntry>& out) {
  std::lock_guard lock(m_);
  std::size_t n = entries_.size() < first_take ? entries_.size() : first_take;
  if (n == first_take) n = entries_.size() < max_take ? entries_.size() : max_take;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  size_.store(entries_.size(), std::memory_order_release);
}

void ReadyQueue::close_receiver() {
  std::deque<ReadyEntry> dropped;
  {
    std::lock_guard lock(m_);
    receiver_gone_ = true;
    dropped.swap(entries_);
    size_.store(0, std::memory_order_release);
  }
}

int ReadyQueue::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(m_);
  for (auto& e : entries_) {
    Py_VISIT(e.callback.get());
    Py_VISIT(e.args.get());
  }
  return 0;
}

void ReadyQueue::clear() {
  std::deque<ReadyEntry> dropped;
  {
    std::lock_guard lock(m_);
    dropped.swap(entries_);
    size_.store(0, std::memory_order_release);
  }
}

}  // namespace vorka::runtime
