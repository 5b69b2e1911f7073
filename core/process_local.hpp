// core/process_local.hpp: process-wide objects that a forked child builds afresh on first use.
//
//   IoThreads& io() {
//     static ProcessLocal<IoThreads> threads{[] { return new IoThreads({}); }};
//     return threads.get();
//   }
//
// fork() copies memory but only the calling thread: a child inherits runtimes whose threads do
// not exist and mutexes that a vanished thread may hold. A pthread_atfork child handler makes
// every ProcessLocal forget its object (the parent's copy is leaked and never touched again) and
// gives it a fresh mutex, so the child's first get() builds its own. Objects are never
// destroyed: threads may use them while static destructors run. Declare a ProcessLocal as a
// function-local static: it is trivially destructible, so no destructor runs at exit either.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace vorka {

// Counts the forks this process is the child of (0 in the original process).
unsigned fork_generation() noexcept;

// The process an object was made in. A client made before os.fork() holds the parent's sockets
// (shared with the parent, whose replies it would read) on the parent's io threads, which the
// child does not have: a call on it in the child would wait for ever. Such calls fail at once.
class ForkStamp {
 public:
  bool from_parent() const noexcept { return made_ != fork_generation(); }
  // Throws RuntimeError "<what> was made before os.fork() ..." in a child of its process.
  void check(std::string_view what) const;

 private:
  unsigned made_ = fork_generation();
};

// The text of ForkStamp::check, for a component that raises its own kind of error.
std::string made_before_fork(std::string_view what);

class ForkAware {
 public:
  ForkAware(const ForkAware&) = delete;
  ForkAware& operator=(const ForkAware&) = delete;

 protected:
  ForkAware();  // joins the list the child handler walks
  virtual void forget_after_fork() noexcept = 0;

 private:
  friend struct ForkRegistry;
  ForkAware* next_ = nullptr;
};

template <class T>
class ProcessLocal final : ForkAware {
 public:
  using Make = T* (*)();
  explicit ProcessLocal(Make make) : make_(make) {}

  // Builds the object on first use in this process; make() may throw, and the next get() tries
  // again.
  T& get() {
    if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(m_);
    T* p = ptr_.load(std::memory_order_relaxed);
    if (!p) {
      p = make_();
      ptr_.store(p, std::memory_order_release);
    }
    return *p;
  }
  // The object if this process built it, else null.
  T* peek() const noexcept { return ptr_.load(std::memory_order_acquire); }

 private:
  void forget_after_fork() noexcept override {
    ptr_.store(nullptr, std::memory_order_relaxed);
    new (&m_) std::mutex;  // a parent thread may have held the old one at the fork
  }

  const Make make_;
  std::atomic<T*> ptr_{nullptr};
  std::mutex m_;
};

}  // namespace vorka
