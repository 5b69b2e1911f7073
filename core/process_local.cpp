// core/process_local.cpp: the list of fork-aware objects and the pthread_atfork child handler.
#include "core/process_local.hpp"
#include "core/error.hpp"

#include <pthread.h>

namespace vorka {

struct ForkRegistry {
  std::mutex m;
  ForkAware* head = nullptr;
  std::atomic<unsigned> generation{0};

  // In the child only the forking thread exists: nothing here may wait for another thread.
  static void after_fork_child() noexcept {
    ForkRegistry& r = get();
    new (&r.m) std::mutex;
    for (ForkAware* a = r.head; a; a = a->next_) a->forget_after_fork();
    r.generation.fetch_add(1, std::memory_order_relaxed);
  }

  static ForkRegistry& get() {
    static ForkRegistry* r = [] {
      auto* made = new ForkRegistry;  // leaked: forks may happen while static destructors run
      pthread_atfork(nullptr, nullptr, &ForkRegistry::after_fork_child);
      return made;
    }();
    return *r;
  }
};

ForkAware::ForkAware() {
  ForkRegistry& r = ForkRegistry::get();
  std::lock_guard lock(r.m);
  next_ = r.head;
  r.head = this;
}

unsigned fork_generation() noexcept { return ForkRegistry::get().generation.load(std::memory_order_relaxed); }

std::string made_before_fork(std::string_view what) {
  return std::string(what) +
         " was made before os.fork() and belongs to the parent process (its connections, its io threads): "
         "make a new one in the child";
}

void ForkStamp::check(std::string_view what) const {
  if (from_parent()) throw Error(ErrorKind::runtime, made_before_fork(what));
}

}  // namespace vorka
