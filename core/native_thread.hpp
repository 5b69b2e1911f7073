// core/native_thread.hpp: starting the library's own threads, and what escapes their work.
//
//   if (start_native_thread([this] { run(); }) != ThreadStart::started) ...;  // run() never started
//
//   try { job(); } catch (abi::__forced_unwind&) { throw; } catch (...) { report_escaped("a pool job"); }
//
// start_native_thread waits until the new thread has taken its thread-local storage
// (core/thread_storage.hpp), so that a thread that runs work can throw there; one that cannot
// ends before it runs anything, and the caller hears why. The thread is detached.
//
// Nothing thrown on a thread of ours may end the process: a loop that runs other code's work
// (handlers, jobs) catches what escapes each piece and goes on; report_escaped writes one line
// to standard error, since nobody else will hear of it, and an exception that escapes a
// thread's body is reported the same way. The unwinding of a thread the interpreter ends after
// exit (abi::__forced_unwind) must be rethrown, never caught for good.
// Threads: any; never touches Python.
#pragma once

#include <functional>

namespace vorka {

enum class ThreadStart { started, no_thread, no_storage };

// Never throws: a thread (or its std::function) that cannot be had is no_thread.
ThreadStart start_native_thread(std::function<void()> body) noexcept;

// Inside a catch block: one line on standard error naming `what_failed` and the exception.
void report_escaped(const char* what_failed) noexcept;

}  // namespace vorka
