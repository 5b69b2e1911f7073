// runtime/loop_runtime.hpp: loop_runtime, the event loop's process-wide runtime.
//
// Threads: one io thread per CPU, each running its own Asio io_context (timer drivers, the
// waits between coroutine steps); none of them ever takes the interpreter lock. A blocking
// pool of up to 512 threads runs the coroutine steppers (task.cpp), which do take it.
// Built by the first PyLoop, never shut down; a failed build is remembered for the process.
// Asio itself stays in the .cpp files that need it (runtime/asio_runtime.hpp).
#pragma once

#include "runtime/loop_error.hpp"

#include <functional>
#include <optional>

namespace vorka::runtime {

class LoopRuntime;

// Builds the runtime on the first call; later calls return the stored outcome. Exactly one of
// the two results is set.
struct RuntimeOutcome {
  LoopRuntime* runtime = nullptr;
  std::optional<LoopError> error;
};
const RuntimeOutcome& force_loop_runtime();

// Runs `job` on the blocking pool.
void post_blocking(LoopRuntime& rt, std::function<void()> job);

// True on loop_runtime's own threads (io threads and the blocking pool), which must never
// block on the runtime.
bool on_runtime_thread() noexcept;

// Marks the calling thread as blocked inside one of the loop's run methods for the guard's
// life. A nested blocking call on the same thread is refused (Errc::nested_block).
class BlockingScope {
 public:
  BlockingScope();  // throws Errc::nested_block when already inside one or on a runtime thread
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

}  // namespace vorka::runtime
