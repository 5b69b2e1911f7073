// core/deadline.hpp: a coroutine raced against a time limit, in place of Asio's awaitable operators.
//
//   std::optional<Reply> r = co_await within(fetch(), std::chrono::seconds(5));  // empty: time ran out
//
// Why not `work || timer.async_wait(use_awaitable)` (or a parallel group): `||` waits for a
// success, so a work that failed at once (no memory to start it) was seen only when the timer
// ended; and a group whose second operation could not start after its first had started lost
// the awaiting coroutine, as the group waits for every operation and nothing tells it of the one
// that never began. Here the timer is a callback started before the work (its failed start
// throws here, with nothing started), the work is co_spawned with a cancellation signal of its
// own (its failed start throws here too, and the timer is stopped), and its end or its failure
// ends the wait at once. When the limit passes first the work gets a terminal cancellation and
// is awaited to its end; the result is then empty, whatever the work gave. A cancellation of the
// awaiting coroutine reaches the work the same way. No Asio `&&`/`||` group is used in the tree
// (scripts/check-awaitable-operators.py, run by the tests): this is the covered form.
// Threads: the coroutine's executor runs one handler at a time (an io context's thread).
#pragma once

#include "core/awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <optional>

namespace vorka {

template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  struct Race {
    Race(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit) : timer(ex, limit) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    bool over = false;  // the work ended: the timer cancels nothing more
    bool expired = false;
  };
  // Stops the timer however the wait ends; its handler then lets go of the race.
  struct Stop {
    Race& race;
    ~Stop() {
      race.over = true;
      try {
        race.timer.cancel();
      } catch (...) {  // a timer's cancel reports no error on this platform
      }
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, limit);
  race->timer.async_wait([race](const boost::system::error_code& ec) {
    if (ec || race->over) return;
    race->expired = true;
    race->cancel.emit(asio::cancellation_type::terminal);
  });
  Stop stop{*race};
  auto run = asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(race->cancel.slot(), asio::use_awaitable));
  // The awaiting coroutine's own cancellation, forwarded; the slot is cleared when the run ends.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) outer.assign([race](asio::cancellation_type type) { race->cancel.emit(type); });
  std::optional<T> out;
  std::exception_ptr failed;
  try {
    out.emplace(co_await std::move(run));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failed = std::current_exception();
  }
  if (race->expired) co_return std::nullopt;
  if (failed) std::rethrow_exception(failed);
  co_return out;
}

}  // namespace vorka
