// runtime/handle.cpp: the ready queue.
#include "runtime/handle.hpp"

#include "core/process_local.hpp"
#include "core/thread_storage.hpp"

namespace vorka::runtime {

namespace {

// Blocks of one size, kept on free lists: a thread's own (no lock) and a shared one that a
// thread's surplus goes to and a thread with none takes from. Both are bounded; what does not
// fit goes back to the allocator.
class FlagBlocks {
 public:
  static constexpr std::size_t local_max = 256, move_at_once = 128, shared_max = 1 << 17;

  struct Node {
    Node* next;
  };

  void* get(std::size_t size) {
    Local& l = local();
    if (!l.head) refill(l);
    if (Node* n = l.head) {
      l.head = n->next;
      --l.count;
      return n;
    }
    return ::operator new(size);
  }

  void put(void* p) {
    Local& l = local();
    auto* n = static_cast<Node*>(p);
    n->next = l.head;
    l.head = n;
    if (++l.count > local_max) spill(l, move_at_once);
  }

 private:
  struct Local {
    Node* head = nullptr;
    std::size_t count = 0;
    FlagBlocks* owner = nullptr;
    unsigned generation = 0;
    ~Local() {
      // After a fork the owner is the parent's copy, whose lock a vanished thread may hold:
      // the blocks are left as they are.
      if (owner && generation == fork_generation()) owner->spill(*this, count);
    }
  };
  static thread_local ThreadLocal<Local> local_;

 public:
  static void end() noexcept { local_.end(); }

 private:

  Local& local() {
    Local& l = local_.get();
    l.owner = this;
    l.generation = fork_generation();
    return l;
  }

  void refill(Local& l) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < move_at_once && head_; ++i) {
      Node* n = head_;
      head_ = n->next;
      --count_;
      n->next = l.head;
      l.head = n;
      ++l.count;
    }
  }

  void spill(Local& l, std::size_t n) {
    Node* freed = nullptr;
    {
      std::lock_guard lock(m_);
      for (; n > 0 && l.head; --n) {
        Node* x = l.head;
        l.head = x->next;
        --l.count;
        if (count_ < shared_max) {
          x->next = head_;
          head_ = x;
          ++count_;
        } else {
          x->next = freed;
          freed = x;
        }
      }
    }
    while (freed) {
      Node* x = freed;
      freed = x->next;
      ::operator delete(x);
    }
  }

  std::mutex m_;
  Node* head_ = nullptr;
  std::size_t count_ = 0;
};

thread_local ThreadLocal<FlagBlocks::Local> FlagBlocks::local_;
const bool local_ends = end_with_thread(&FlagBlocks::end);

// Never destroyed (threads may release flags at exit); a forked child makes its own.
FlagBlocks& flag_blocks() {
  static ProcessLocal<FlagBlocks> blocks{[] { return new FlagBlocks; }};
  return blocks.get();
}

template <class T>
struct FlagAllocator {
  using value_type = T;
  FlagAllocator() = default;
  template <class U>
  FlagAllocator(const FlagAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(flag_blocks().get(block_size()));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) return ::operator delete(p);
    flag_blocks().put(p);
  }
  // Every block has this size whatever T is: only the control block of a flag comes here.
  static constexpr std::size_t block_size() { return sizeof(T) < 32 ? 32 : sizeof(T); }
  static_assert(sizeof(T) <= 32, "a flag's control block outgrew its blocks");
  template <class U>
  bool operator==(const FlagAllocator<U>&) const noexcept { return true; }
};

}  // namespace

CancelFlag new_cancel_flag() { return std::allocate_shared<std::atomic<bool>>(FlagAllocator<std::atomic<bool>>{}, false); }

void ReadyQueue::grow(std::size_t capacity) {
  std::size_t size = 64;
  while (size < capacity) size *= 2;
  if (size <= slots_.size()) return;
  std::vector<ReadyEntry> bigger(size);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & mask]);
  slots_.swap(bigger);  // the old slots are all empty now: nothing of Python's is released
  head_ = 0;
}

void ReadyQueue::push(ReadyEntry&& e) {
  if (count_ == slots_.size()) grow(count_ + 1);
  slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(e);
  ++count_;
}

std::vector<ReadyEntry> ReadyQueue::drop_all() {
  std::vector<ReadyEntry> dropped;
  dropped.swap(slots_);
  head_ = 0;
  count_ = 0;
  size_.store(0, std::memory_order_release);
  return dropped;
}

bool ReadyQueue::send(ReadyEntry&& entry) {
  std::unique_lock lock(m_);
  if (receiver_gone_) {
    lock.unlock();
    ReadyEntry dropped = std::move(entry);  // released outside the lock
    return false;
  }
  push(std::move(entry));
  size_.store(count_, std::memory_order_release);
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
  for (auto& e : entries) push(std::move(e));
  size_.store(count_, std::memory_order_release);
  lock.unlock();
  entries.clear();
  return true;
}

void ReadyQueue::reserve(std::size_t n) {
  std::lock_guard lock(m_);
  if (!receiver_gone_ && n > slots_.size()) grow(n);
}

void ReadyQueue::take(std::vector<ReadyEntry>& out) {
  std::lock_guard lock(m_);
  std::size_t n = count_ < first_take ? count_ : first_take;
  if (n == first_take) n = count_ < max_take ? count_ : max_take;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(slots_[head_]));
    head_ = (head_ + 1) & mask;
  }
  count_ -= n;
  size_.store(count_, std::memory_order_release);
}

void ReadyQueue::close_receiver() {
  std::vector<ReadyEntry> dropped;
  {
    std::lock_guard lock(m_);
    receiver_gone_ = true;
    dropped = drop_all();
  }
}

int ReadyQueue::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(m_);
  for (std::size_t i = 0; i < count_; ++i) {
    ReadyEntry& e = slots_[(head_ + i) & (slots_.size() - 1)];
    Py_VISIT(e.callback.get());
    Py_VISIT(e.args.get());
  }
  return 0;
}

void ReadyQueue::clear() {
  std::vector<ReadyEntry> dropped;
  {
    std::lock_guard lock(m_);
    dropped = drop_all();
  }
}

}  // namespace vorka::runtime
