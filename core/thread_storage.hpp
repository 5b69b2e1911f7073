// core/thread_storage.hpp: a thread's lazily made thread-local storage, taken while a failure is
// still an answer.
//
//   if (!vorka::thread_storage_ready()) return report_out_of_memory();  // before any throw
//
// glibc makes a library's thread-local storage on the thread's first use of it (ours is
// initial-exec, made with the thread; libstdc++'s is not) and ends the process when that
// allocation fails: "cannot allocate memory for thread-local data". libstdc++'s holds the
// exception state, first used by the thread's first throw, which may be the std::bad_alloc of an
// allocation that just failed. A thread that runs native work therefore takes it first: a probe
// allocation (a new thread's first one also makes its malloc arena), and while the probe is held
// the arena has room to spare for the storage. Once taken, true at the cost of a thread-local
// load; false, with nothing touched, when the probe fails: the caller must then report that
// without throwing. Work that reaches another library's thread-local storage on many threads
// takes it in take() too.
//
// A thread_local object of ours with a destructor is another such piece: glibc registers the
// destructor on the thread's first use of the object, and ends the process when that small
// allocation fails ("failed to register TLS destructor"). Its file registers a touch of it, at
// static initialisation, which every thread runs while it takes its storage:
//
//   thread_local std::string line;
//   const bool line_taken = take_with_thread_storage([]() noexcept { touch_thread_local(line); });
// Threads: any; never touches Python.
#pragma once

namespace vorka {

namespace thread_storage_detail {
[[gnu::tls_model("initial-exec")]] inline thread_local bool taken = false;
bool take() noexcept;
}  // namespace thread_storage_detail

inline bool thread_storage_ready() noexcept {
  return thread_storage_detail::taken || (thread_storage_detail::taken = thread_storage_detail::take());
}

// Returns true, for a static initialiser; at most 8 touches in the process.
bool take_with_thread_storage(void (*touch)() noexcept) noexcept;

// A use of a thread_local object that makes this thread construct it (and register its
// destructor), which the compiler cannot drop.
template <class T>
void touch_thread_local(T& object) noexcept {
  const void* volatile seen = &object;
  (void)seen;
}

}  // namespace vorka
