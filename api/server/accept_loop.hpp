// api/server/accept_loop.hpp: the accept loop every HTTP server of the library shares (the API
// server's, and the route-table test server of qc/).
//
//   struct Accepting {                                    // what differs between the servers
//     bool at_cap();                                      // true: accept nothing, look again in 5 ms
//     asio::io_context& next_context();                   // the context the next connection lives on
//     void start(asio::io_context& context, tcp::socket); // serve it there; a throw closes it
//     void fatal(const error_code&);                      // an accept error that ends serving
//     bool pause_unwaitable(std::chrono::milliseconds);   // the pause's timer could not even start
//   };
//   co_spawn(acceptor.get_executor(), accept_loop(acceptor, backoff, Accepting{...}), ...);
//
// Why one loop: an allocation that failed inside a step of it (Asio's async_accept registering
// the new socket inside its completion, the co_spawn of a connection, a timer's wait) ended the
// loop's coroutine, and the server accepted nothing more until it stopped. Mended in one server,
// the same fault stayed in the other; here every step that finds no memory is tried again 50 ms
// later.
// The acceptor is non-blocking (accept_one never waits) and lives on the context that runs the
// loop, as does `backoff`; whoever closes the acceptor does so on that context, and the loop then
// ends. It ends as well after fatal(), and when pause_unwaitable() returns false (its owner has
// then arranged to start the loop again).
// Threads: the acceptor's context only; never touches Python.
#pragma once

#include <cxxabi.h>
#include <utility>  // before asio: g++ 12 misses std::exchange otherwise

#include "core/awaitable.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

#include "api/server/http_connection.hpp"

namespace vorka::api::server {

// At the cap of connections served the loop stops accepting (clients wait in the listen backlog)
// and looks again this often.
inline constexpr auto at_cap_pause = std::chrono::milliseconds(5);
// Out of descriptors or memory for a moment (transient_accept_error): accepting again at once
// would spin.
inline constexpr auto transient_accept_pause = std::chrono::milliseconds(50);
// A step of the loop that failed for want of memory (a wait, an accept, a connection's start).
inline constexpr auto retry_after_failure = std::chrono::milliseconds(50);

// The next connection, taken on this thread once the listener is ready, or an empty optional when
// another taker was first. Not Asio's async_accept: its operation registers the new socket with
// the worker's reactor inside its completion, where an allocation that failed threw out of the
// accepting thread's run and took the loop's coroutine with it. Here it throws from this call (the
// connection, not yet served, is closed).
inline std::optional<tcp::socket> accept_one(tcp::acceptor& acceptor, asio::io_context& context,
                                             boost::system::error_code& ec) {
  auto socket = acceptor.accept(context, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return std::nullopt;
  }
  return tcp::socket(std::move(socket));
}

template <class Accepting>
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::steady_timer& backoff, Accepting accepting) {
  for (;;) {
    std::chrono::milliseconds pause{0};
    try {
      if (accepting.at_cap()) {
        pause = at_cap_pause;
      } else {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        asio::io_context& context = accepting.next_context();
        std::optional<tcp::socket> socket;
        if (!ec) socket = accept_one(acceptor, context, ec);
        if (!ec) {
          if (!socket) continue;
          accepting.start(context, std::move(*socket));
          continue;
        }
        if (!transient_accept_error(ec)) {
          accepting.fatal(ec);
          co_return;
        }
        pause = transient_accept_pause;
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!acceptor.is_open()) co_return;
      pause = retry_after_failure;
    }
    try {
      backoff.expires_after(pause);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!accepting.pause_unwaitable(pause)) co_return;
    }
    if (!acceptor.is_open()) co_return;
  }
}

}  // namespace vorka::api::server
