// api/python/loop_state.cpp: an application's event-loop state, made like a PyLoop's.
#include "api/python/loop_state.hpp"

#include "core/error.hpp"
#include "runtime/loop_impl.hpp"
#include "runtime/loop_runtime.hpp"

namespace vorka::api {

// Forces the shared runtime first and builds a state only when that left no error. A failure
// becomes a LoopError, whose message is wrapped in the RuntimeError text, so the underlying cause
// stays readable.
LoopStateRef new_loop_state() {
  const runtime::RuntimeOutcome& outcome = runtime::force_loop_runtime();
  if (outcome.error) {
    auto init = runtime::LoopError::with_text(runtime::LoopErrorKind::runtime_init,
                                              "Failed to initialize runtime: " + outcome.error->debug());
    throw Error(ErrorKind::runtime, "Failed to initialize PyLoop: " + init.message());
  }
  return runtime::build_loop_state();
}

}  // namespace vorka::api
