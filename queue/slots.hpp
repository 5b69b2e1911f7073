// queue/slots.hpp: the process-wide broker and backend slots every submission and result call reads.
//
//   std::shared_ptr<RedisBackend> b = current_backend();   // RuntimeError when the slot is empty
//
// A read clones the handle under a shared lock and lets go at once; the lock is never held across
// a wait, so a reader never suspends on it. Nothing in the package writes the slots (no broker
// transport exists), so every caller gets "Task system not initialized. Call init() first.".
// Threads: any thread; no Python.
#pragma once

#include <memory>

namespace vorka::queue {

class RedisBackend;

// A broker transport; this build has none, so no value of it is ever made outside tests.
struct Broker {};

inline constexpr const char* not_initialized = "Task system not initialized. Call init() first.";

std::shared_ptr<Broker> current_broker();         // throws vorka::Error (RuntimeError) when empty
std::shared_ptr<RedisBackend> current_backend();  // the same

namespace slots_detail {
// Writes both slots. Declared for the native tests only (tests/queue/); the package never calls it.
void fill_slots(std::shared_ptr<Broker> broker, std::shared_ptr<RedisBackend> backend);
}  // namespace slots_detail

}  // namespace vorka::queue
