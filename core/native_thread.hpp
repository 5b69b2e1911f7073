// core/native_thread.hpp: starting the library's own threads, and what escapes their work.
//
//   start_native_thread("an io thread", [this] { run(); }).detach();  // std::bad_alloc or Error: none
//
//   try { job(); } catch (abi::__forced_unwind&) { throw; } catch (...) { report_escaped("a pool job"); }
//
// start_native_thread returns once the new thread has taken its thread-local storage
// (core/thread_storage.hpp), so that a thread that runs work can throw there; one that cannot
// ends before it runs anything, and the caller gets std::bad_alloc instead of a thread.
//
// Nothing thrown on a thread of ours may end the process: a loop that runs other code's work
// (handlers, jobs) catches what escapes each piece and goes on; report_escaped writes one line
// to standard error, since nobody else will hear of it, and an exception that escapes a
// thread's body is reported the same way. The unwinding of a thread the interpreter ends after
// exit (abi::__forced_unwind) must be rethrown, never caught for good.
// Threads: any; never touches Python.
#pragma once

#include "core/error.hpp"

#include <functional>
#include <string>
#include <thread>

namespace vorka {

// No thread could be started (EAGAIN near a thread or address-space limit): a RuntimeError that
// names the thread ("could not start an io thread: Resource temporarily unavailable").
class ThreadStartError : public Error {
 public:
  ThreadStartError(const char* what, std::string reason)
      : Error(ErrorKind::runtime, std::string("could not start ") + what + ": " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// The thread, joinable, running body (what escapes it is reported); `what` names it for the
// ThreadStartError thrown when no thread could be started. Throws std::bad_alloc when the thread
// could not take its storage.
std::thread start_native_thread(const char* what, std::function<void()> body);

// Inside a catch block: one line on standard error naming `what_failed` and the exception.
void report_escaped(const char* what_failed) noexcept;

}  // namespace vorka
