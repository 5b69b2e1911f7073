// core/bridge/spawn.hpp: spawn_awaitable for Asio coroutines on bridge_runtime.
//
//   asio::awaitable<bridge::Deliver> sleep_then(int ms) {
//     asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
//     co_await t.async_wait(asio::use_awaitable);    // cancelled with the Python future
//     co_return [ms] { return py::integer(ms); };
//   }
//   return bridge::spawn_awaitable(sleep_then(ms));   // inside py::entry, lock held
#pragma once

#include "core/bridge/bridge.hpp"

#include <boost/asio/any_io_executor.hpp>
#include "core/awaitable.hpp"

#include <functional>

namespace vorka::bridge {

namespace asio = boost::asio;

asio::any_io_executor io_executor();  // bridge_runtime's io threads

// Starts the coroutine on its own strand of bridge_runtime; returns the asyncio future.
py::Ref spawn_awaitable(asio::awaitable<Deliver> work);
// The same for a coroutine that hands parts of its result to the loop as it goes (Progress).
py::Ref spawn_awaitable(std::function<asio::awaitable<Deliver>(Progress)> start);
// The same for a future of `loop` made already: a loop-driven call whose rest moves to the io
// threads (LoopDriven::Want::elsewhere). Lock held, on the loop's thread.
void spawn_awaitable_for(const py::Ref& loop, const py::Ref& future,
                         std::function<asio::awaitable<Deliver>(Progress)> start);

}  // namespace vorka::bridge
