// core/limits.hpp: bounds shared by every component that runs threads or serves connections.
//
// One place, so a server, a client and the exit path agree; each says what happens past it.
#pragma once

#include <chrono>
#include <cstddef>

namespace vorka::limits {

// The blocking pool (core/blocking_pool.hpp): threads grown on demand up to this many; an idle
// one leaves after blocking_idle_exit. Past blocking_queue waiting jobs a post is refused with
// a RuntimeError rather than queued without bound.
inline constexpr std::size_t blocking_threads = 512;
inline constexpr std::chrono::seconds blocking_idle_exit{10};
inline constexpr std::size_t blocking_queue = 1u << 16;

// A server serves at most this many connections at once; further ones wait in the kernel's
// listen backlog until one ends. A connection has at most one request in flight and bounded
// WebSocket queues, so the runner's queue is bounded by this too.
inline constexpr std::size_t server_connections = 10'000;

// Interpreter exit (core/py/threads.hpp): servers and loops get exit_stop_wait to finish
// their current work; native threads still inside Python after exit_gate_wait more are left
// behind, as the interpreter leaves its daemon threads.
inline constexpr std::chrono::milliseconds exit_stop_wait{5000};
inline constexpr std::chrono::milliseconds exit_gate_wait{1000};
// Later, in exit(), the io threads and the blocking pool park between handlers and jobs before
// other libraries' exit cleanup runs; a job still running gets exit_park_wait to end, a handler
// on an io thread (which never blocks, but may be inside OpenSSL, whose cleanup comes next)
// exit_io_park_wait. Past them it is left running.
inline constexpr std::chrono::milliseconds exit_park_wait{200};
inline constexpr std::chrono::milliseconds exit_io_park_wait{5000};

}  // namespace vorka::limits
