// core/parallel_for.hpp: one loop split over the process's kernel threads.
//
//   vorka::parallel_for(rows, rows_per_ms, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t r = begin; r < end; ++r) ...;  // writes only its own rows
//   });
//
// For work whose result does not depend on how it is split: every index is computed the same
// way whichever thread takes it, so the bits equal a one-thread run. [0, n) is cut into chunks
// of `grain` to 64 x `grain` indices (grain: about the work worth handing to another thread);
// the calling thread takes chunks too, and the kernel threads help. The pool has at most one
// thread fewer than the CPUs (VORKA_KERNEL_THREADS, read at first use, caps the threads a call
// uses, the caller included; 1 runs everything on the caller) and is shared: calls running at
// once split its threads among them instead of adding threads, and a call made from a kernel
// thread runs on that thread alone.
//
// Memory: callers start the kernel threads, only as many as a sixteenth of the room under every
// bound pays for (core/memory_headroom.hpp; under an address-space limit each costs its stack and
// a 64 MiB malloc arena), so that under a limit a call needs little more than on one thread.
// A thread takes everything it needs (stack, thread-local storage, arena) before it counts, so
// running short of memory later is a std::bad_alloc on the caller, never the end of the process.
//
// The caller checks interrupt_point() between its chunks, so inside py::long_work a signal
// stops the loop: the helpers finish the chunk they hold and take no more. Anything a chunk
// throws (Interrupted included, on any thread) stops the loop and is rethrown on the caller
// once every helper has left the call; nothing thrown on a kernel thread ends the process.
// Chunks never touch Python.
#pragma once

#include <cstddef>
#include <type_traits>

namespace vorka {

namespace parallel_detail {
using ChunkFn = void (*)(void* body, std::size_t begin, std::size_t end);
void run(std::size_t n, std::size_t grain, ChunkFn fn, void* body);
}  // namespace parallel_detail

// The threads one call may use now, the caller included (at least 1); may start kernel threads.
std::size_t kernel_threads();

template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& body) {
  using Body = std::remove_reference_t<F>;
  parallel_detail::run(
      n, grain,
      [](void* b, std::size_t begin, std::size_t end) { (*static_cast<Body*>(b))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace vorka
