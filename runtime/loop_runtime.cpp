// runtime/loop_runtime.cpp: loop_runtime on the process runtime, built once per process.
#include "runtime/asio_runtime.hpp"
#include "runtime/errors.hpp"
#include "core/process_local.hpp"

#include <system_error>

namespace vorka::runtime {
namespace {

thread_local bool blocking = false;

}  // namespace

bool on_runtime_thread() noexcept { return vorka::on_runtime_thread(); }

BlockingScope::BlockingScope() {
  if (on_runtime_thread() || blocking) fail(Errc::nested_block);
  blocking = true;
}
BlockingScope::~BlockingScope() { blocking = false; }

LoopRuntime::LoopRuntime() : io_(io_threads()), pool_(blocking_pool()) {}

const RuntimeOutcome& force_loop_runtime() {
  // Built once per process (a forked child builds its own); kept, like the runtime.
  static ProcessLocal<RuntimeOutcome> outcome{[] {
    auto* out = new RuntimeOutcome;
    try {
      out->runtime = new LoopRuntime;
    } catch (const std::system_error& e) {
      out->error = LoopError::with_text(LoopErrorKind::runtime_init, e.code().message());
    } catch (const std::exception& e) {
      out->error = LoopError::with_text(LoopErrorKind::runtime_init, e.what());
    }
    return out;
  }};
  return outcome.get();
}

void post_blocking(LoopRuntime& rt, std::function<void()> job) { rt.pool().post(std::move(job)); }

}  // namespace vorka::runtime
