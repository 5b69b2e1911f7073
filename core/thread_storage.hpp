// core/thread_storage.hpp: a thread's lazily made thread-local storage, taken while a failure is
// still an answer, and thread-local objects with destructors that glibc need not register.
//
//   if (!vorka::thread_storage_ready()) return report_out_of_memory();  // before any throw
//
// glibc makes a library's thread-local storage on the thread's first use of it (ours is
// initial-exec, made with the thread; libstdc++'s, RE2's and the other libraries' are not) and
// ends the process when that allocation fails: "cannot allocate memory for thread-local data".
// libstdc++'s holds the exception state, first used by the thread's first throw, which may be the
// std::bad_alloc of an allocation that just failed; RE2's is first used by the thread's first
// match, an error text's redaction say. A thread that runs native work therefore takes every
// loaded library's storage first, after a probe allocation (a new thread's first one also makes
// its malloc arena), freed at once, so that the arena has room to spare for it. Once taken, true
// at the cost of a thread-local load; false, with nothing touched, when the probe fails: the
// caller must then report that without throwing.
//
// A plain thread_local object with a destructor is another such piece: glibc registers the
// destructor on the thread's first use of the object, and ends the process when that small
// allocation fails ("failed to register TLS destructor"). Ours are ThreadLocal objects instead,
// whose storage is made with the thread and whose ends run when the thread's body ends:
//
//   thread_local ThreadLocal<std::string> line;
//   const bool line_ends = end_with_thread([]() noexcept { line.end(); });
//   std::string& text = line.get();
//
// On a thread of ours (start_native_thread, the blocking pool) a ThreadStorageScope around the
// body runs them, and nothing is registered with glibc. On any other thread (a Python thread
// calling in) taking the storage registers one destructor that runs them, from the room the
// probe leaves; where not even the probe could be had, that thread's objects are left at its end.
// Threads: any; never touches Python.
#pragma once

#include <new>

namespace vorka {

namespace thread_storage_detail {
[[gnu::tls_model("initial-exec")]] inline thread_local bool taken = false;
[[gnu::tls_model("initial-exec")]] inline thread_local bool ends_with_scope = false;
// ThreadLocal objects built on this thread and not yet ended.
[[gnu::tls_model("initial-exec")]] inline thread_local unsigned live = 0;
bool take() noexcept;
}  // namespace thread_storage_detail

inline bool thread_storage_ready() noexcept {
  return thread_storage_detail::taken || (thread_storage_detail::taken = thread_storage_detail::take());
}

// Registers an end, run at each thread's end after the ends registered later; returns true, for
// a static initialiser. At most 8 in the process.
bool end_with_thread(void (*end)() noexcept) noexcept;

// A thread_local object built on the thread's first get() and ended by its end_with_thread
// function: its storage needs no registration with glibc. T's default constructor must not throw.
template <class T>
class ThreadLocal {
 public:
  constexpr ThreadLocal() noexcept = default;
  ThreadLocal(const ThreadLocal&) = delete;
  ThreadLocal& operator=(const ThreadLocal&) = delete;

  T& get() noexcept {
    if (!built_) [[unlikely]] {
      thread_storage_ready();  // a thread that has not: so that the object is ended with it
      new (bytes_) T();
      built_ = true;
      ++thread_storage_detail::live;
    }
    return *std::launder(reinterpret_cast<T*>(bytes_));
  }
  // While its destructor runs, get() gives the object being ended, as for a thread_local.
  void end() noexcept {
    if (!built_) return;
    std::launder(reinterpret_cast<T*>(bytes_))->~T();
    built_ = false;
    --thread_storage_detail::live;
  }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)] = {};
  bool built_ = false;
};

// First thing in the body of a thread of ours, before its storage is taken: the thread's
// ThreadLocal objects end when the scope does (also when the thread is ended by unwinding).
class ThreadStorageScope {
 public:
  ThreadStorageScope() noexcept { thread_storage_detail::ends_with_scope = true; }
  ~ThreadStorageScope();
  ThreadStorageScope(const ThreadStorageScope&) = delete;
  ThreadStorageScope& operator=(const ThreadStorageScope&) = delete;
};

}  // namespace vorka
