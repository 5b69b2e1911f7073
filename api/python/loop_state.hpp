// api/python/loop_state.hpp: the event-loop state an application keeps for its route handlers.
//
// The only contact between the API binding and the event loop: an application makes one state
// when it is built, keeps a reference, and hands further references to its route handlers,
// which hold one for each call. Nothing here reads or changes the state.
#pragma once

#include <memory>

namespace vorka::runtime {
struct LoopState;
}

namespace vorka::api {

using LoopStateRef = std::shared_ptr<runtime::LoopState>;

// Makes sure the event loop's process-wide runtime has been built (once per process; a failed
// build is remembered), then makes a new event-loop state on it, as a PyLoop does. Throws
// RuntimeError "Failed to initialize PyLoop: {}" around the loop's runtime-initialisation text
// when the runtime could not be built.
LoopStateRef new_loop_state();

}  // namespace vorka::api
