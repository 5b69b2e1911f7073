// core/native_thread.cpp: threads started once their storage is taken; reports of what escaped.
#include "core/native_thread.hpp"

#include "core/memory_reserve.hpp"
#include "core/thread_storage.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>

namespace vorka {

namespace {

// The new thread's word to its starter: lives on the starter's stack.
struct Start {
  std::mutex m;
  std::condition_variable said;
  enum { waiting, ready, failed } state = waiting;
};

}  // namespace

std::thread start_native_thread(const char* what, std::function<void()> body) {
  Start start;
  auto run = [&start, body = std::move(body)] {
    ThreadStorageScope storage;
    const bool ready = thread_storage_ready();
    {
      // Said under the lock: the starter cannot return (and free start) before we let go.
      std::lock_guard lock(start.m);
      start.state = ready ? Start::ready : Start::failed;
      start.said.notify_one();
    }
    if (!ready) return;
    try {
      body();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      report_escaped("a native thread's work");
    }
  };
  std::thread thread;
  try {
    thread = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    throw ThreadStartError(what, e.code().message());
  }
  std::unique_lock lock(start.m);
  start.said.wait(lock, [&] { return start.state != Start::waiting; });
  if (start.state == Start::ready) return thread;
  lock.unlock();
  thread.join();
  throw std::bad_alloc();
}

void report_escaped(const char* what_failed) noexcept {
  // The report and the work after it need room: the reserve goes at the first failure seen.
  if (is_out_of_memory(std::current_exception())) give_up_memory_reserve();
  const char* text = "an exception of an unknown type";
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "vorka: %s failed and was dropped: %s\n", what_failed, text);
}

}  // namespace vorka
