// runtime/loop_runtime.cpp: loop_runtime's io threads, its blocking pool and the once-only build.
#include "runtime/asio_runtime.hpp"
#include "runtime/errors.hpp"

#include <system_error>
#include <thread>

namespace vorka::runtime {
namespace {

thread_local bool runtime_thread = false;
thread_local bool blocking = false;

}  // namespace

bool on_runtime_thread() noexcept { return runtime_thread; }

BlockingScope::BlockingScope() {
  if (runtime_thread || blocking) fail(Errc::nested_block);
  blocking = true;
}
BlockingScope::~BlockingScope() { blocking = false; }

LoopRuntime::LoopRuntime()
    : io_({.on_thread_start = [] { runtime_thread = true; }}),
      pool_(512, std::chrono::seconds(10), [] { runtime_thread = true; }) {}

const RuntimeOutcome& force_loop_runtime() {
  // A function-local static runs its initialiser once, and other threads wait for it.
  static const RuntimeOutcome* outcome = [] {
    auto* out = new RuntimeOutcome;  // kept for the process, like the runtime
    try {
      out->runtime = new LoopRuntime;
    } catch (const std::system_error& e) {
      out->error = LoopError::with_text(LoopErrorKind::runtime_init, e.code().message());
    } catch (const std::exception& e) {
      out->error = LoopError::with_text(LoopErrorKind::runtime_init, e.what());
    }
    return out;
  }();
  return *outcome;
}

void post_blocking(LoopRuntime& rt, std::function<void()> job) { rt.pool().post(std::move(job)); }

}  // namespace vorka::runtime
