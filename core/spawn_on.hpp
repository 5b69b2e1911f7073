// core/spawn_on.hpp: starting a coroutine on an io context from a thread that does not run it.
//
//   spawn_on(conn->context(), recover(pool, conn), asio::detached);  // std::bad_alloc: nothing started
//
// co_spawn called off the context's thread moves the new coroutine over from inside its first
// step, with a post that allocates. When that allocation fails the coroutine is destroyed
// unfinished, and its destruction posts as well, inside the unwinding: a second failure there
// ends the process. spawn_on posts a plain handler that spawns the coroutine on the context's
// own thread, where it starts in place: a failed post throws from here with nothing started (the
// coroutine, never run, is destroyed here; so is the completion handler, never called).
// Threads: any; never touches Python.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vorka {

template <class T, class Handler>
void spawn_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> work, Handler handler) {
  boost::asio::post(ctx, [&ctx, work = std::move(work), handler = std::move(handler)]() mutable {
    boost::asio::co_spawn(ctx, std::move(work), std::move(handler));
  });
}

}  // namespace vorka
