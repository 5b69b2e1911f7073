// core/bridge/loop_driven.hpp: an awaited call driven from the awaiting loop's own thread.
//
// spawn_awaitable sends work to an io thread and its result back: two thread hand-offs per call,
// which is most of the cost of a short statement on an idle connection. A call whose connection
// is idle can instead run on the loop's thread: the native state machine sends its request
// there (non-blocking), the loop watches the socket (add_reader / add_writer) and calls the
// machine back when the socket is ready, and the result is set on the future right there.
//
//   struct Query : bridge::LoopDriven {
//     Want step() override;            // send or read what it can; what it waits for next
//     bridge::Deliver result() override;
//     void cancelled() noexcept override;
//   };
//   if (py::Ref loop = bridge::descriptor_loop())
//     return bridge::spawn_on_loop(loop, fd, std::make_shared<Query>(...));
//   return bridge::spawn_awaitable(...);  // other loops and threads: the io-thread path
//
// Threads: everything here runs on the loop's thread with the interpreter lock held. step()
// must never block; it runs once inside spawn_on_loop, then each time the socket is ready. The
// callbacks run in a copy of the caller's context (the loop copies it when the watch is added).
// A cancelled future stops the watch at once and calls cancelled(), which may hand clean-up (a
// server-side cancel) to the io threads. A loop closed while it watches drops the machine
// without a call.
#pragma once

#include "core/bridge/spawn.hpp"
#include "core/awaitable.hpp"

#include <cstdint>
#include <memory>

namespace vorka::bridge {

class LoopDriven {
 public:
  // elsewhere: the rest of the work moves to the io threads (a result that proves long): the
  // loop stops watching the descriptor and elsewhere() gives the coroutine that ends the call
  // there, as spawn_awaitable's second form would run it (its cancel comes the same way).
  enum class Want : unsigned char { read, write, done, elsewhere };
  virtual ~LoopDriven() = default;
  // The rest of the work after step() said elsewhere; lock held, on the loop's thread.
  virtual std::function<boost::asio::awaitable<Deliver>(Progress)> elsewhere() { return {}; }
  // Advances the work as far as it can without blocking; `done` once result() is ready. A
  // throw fails the future with that exception.
  virtual Want step() = 0;
  // Builds the Python result once step() said done, after the loop has stopped watching the
  // descriptor (so it may release what owns it); a throw fails the future.
  virtual Deliver result() = 0;
  // The future was cancelled (or the loop went away) before the work was done.
  virtual void cancelled() noexcept = 0;
};

// The running loop of this thread when it can watch descriptors, else null (no running loop,
// or a loop without add_reader): the caller then takes the io-thread path.
py::Ref descriptor_loop();

// Runs work on `loop` (this thread's running loop) over the non-blocking descriptor fd, which
// must stay open until the future is done; returns the future.
py::Ref spawn_on_loop(const py::Ref& loop, int fd, std::shared_ptr<LoopDriven> work);

// The same for a descriptor that serves many calls one after another (a pooled connection's
// socket): `key` names it and is never used for another (a connection's serial number). Its read
// watch stays registered with the loop between calls, so a call that finds it there skips the
// loop's add_reader and remove_reader. The loop watches a duplicate of fd that the bridge owns
// and closes only once the loop has let go of it: closing fd never leaves the loop holding a
// number that is given out again. The watch goes when the idle descriptor turns readable (the
// peer closed it, or another thread drives it meanwhile) or when the loop closes; a call that
// waits to write adds a writer beside it.
py::Ref spawn_on_loop(const py::Ref& loop, std::uint64_t key, int fd, std::shared_ptr<LoopDriven> work);

}  // namespace vorka::bridge
