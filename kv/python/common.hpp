// kv/python/common.hpp: what KvClient and _KvPool share: argument checks, the results the
// bridge builds on the loop thread, and the command frames (client lock, pool checkout; the
// io-thread path and the loop path).
//
// Results are built in the Deliver, on the caller's loop thread after the connection has been
// released: values of get and mget are converted there, never on an io thread.
#pragma once

#include "core/bridge/loop_driven.hpp"
#include "core/awaitable.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "core/async_mutex.hpp"
#include "kv/pool.hpp"
#include "kv/python/convert.hpp"

#include <cxxabi.h>
#include <memory>

namespace vorka::kv {

using bridge::Deliver;

// The connection of one KvClient behind its lock.
struct ClientConn {
  std::shared_ptr<AsyncMutex> lock = AsyncMutex::make();
  std::unique_ptr<KvConnection> conn;
};

// A connection taken on the caller's thread for the loop path: the client's, behind its lock,
// or one of the pool's.
// check_idle() runs before the request is sent.
struct ClientHold {
  std::shared_ptr<ClientConn> owner;
  AsyncMutex::Held lock;
  KvConnection& connection() { return *owner->conn; }
  void check_idle() { kv_check_idle(connection()); }
  void release() { lock.reset(); }
};
struct PoolHold {
  KvPooledConnection conn;
  KvConnection& connection() { return conn.connection(); }
  void check_idle() {}  // the pool looked at the socket when it lent the connection
  void release() { conn.release(); }
};

// A TTL in seconds: ValueError "TTL cannot be negative" below zero, ValueError with the
// duration text for NaN, infinity and 2^64 s or more.
void check_ttl_sign(double secs);
SecondsSpan ttl_duration(double secs);

// ValueError unless the namespaced key fits a 16-bit length (the requests that frame it so).
void check_short_key(const std::optional<std::string>& ns, std::string_view key);
void check_short_owner(std::string_view owner);

// Results.
struct Unit {};  // the pool's set resolves to ()
Deliver to_deliver(bool v);
Deliver to_deliver(std::int64_t v);
Deliver to_deliver(std::uint32_t v);
Deliver to_deliver(std::string v);
Deliver to_deliver(std::optional<KvValue> v);
Deliver to_deliver(std::vector<KvValue> v);
Deliver to_deliver(Unit);

// What a command without a result resolves to: the client's None, the pool's ().
enum class NoResult : unsigned char { none, empty_tuple };

// The Python result of a command's reply.
template <class T>
Deliver reply_deliver(const std::function<T(KvReply&)>& reply, KvReply& r, NoResult unit) {
  if constexpr (std::is_void_v<T>) {
    reply(r);
    if (unit == NoResult::empty_tuple) return to_deliver(Unit{});
    return [] { return py::none(); };
  } else {
    return to_deliver(reply(r));
  }
}

// The io-thread path. The ticket was taken at the call: commands hold the connection in the
// order they were made.
template <class T>
asio::awaitable<Deliver> client_task(std::shared_ptr<ClientConn> h, AsyncMutex::Ticket ticket, KvCommand<T> cmd) {
  auto held = co_await ticket.wait();
  kv_check_idle(*h->conn);
  KvReply r = co_await kv_round_trip(*h->conn, std::move(cmd.request));
  held.reset();
  co_return reply_deliver(cmd.reply, r, NoResult::none);
}

template <class T>
asio::awaitable<Deliver> pool_task(KvPool pool, KvCommand<T> cmd) {
  KvPooledConnection h = co_await kv_pool_acquire(std::move(pool));
  KvReply r = co_await kv_round_trip(h.connection(), std::move(cmd.request));
  h.release();
  co_return reply_deliver(cmd.reply, r, NoResult::empty_tuple);
}

// The loop path: a command on a connection that was idle at the call, driven from the caller's
// loop thread (core/bridge/loop_driven.hpp) with the same exchange as the io-thread path. `Hold`
// holds the connection until release(), which comes only once the loop no longer watches the
// descriptor (result(), cancelled(), or the machine dropped after a failed step), so nothing
// else uses or closes it while the loop might still be told it is ready.
template <class T, class Hold>
class LoopCommand final : public bridge::LoopDriven {
 public:
  LoopCommand(Hold hold, KvCommand<T> cmd, NoResult unit)
      : hold_(std::move(hold)), c_(hold_.connection()), exchange_(std::move(cmd.request)), reply_(std::move(cmd.reply)),
        unit_(unit) {
    c_.detach();  // the io threads' reactor lets go while the loop watches it
  }

  int fd() noexcept { return c_.fd(); }

  Want step() override {
    try {
      if (!checked_) {
        checked_ = true;
        hold_.check_idle();
      }
      switch (exchange_.advance(c_)) {
        case KvExchange::Wait::read: return Want::read;
        case KvExchange::Wait::write: return Want::write;
        case KvExchange::Wait::done: break;
      }
      return Want::done;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The loop still watches the descriptor here: the connection goes back when the machine
      // is dropped. One cut short is shut down now, so the server sees it end.
      if (!exchange_.in_step()) c_.cut();
      throw;
    }
  }

  Deliver result() override {
    KvReply r = exchange_.take();
    hold_.release();
    return reply_deliver(reply_, r, unit_);
  }

  void cancelled() noexcept override {
    c_.close();  // its reply may still come: the connection is out of step
    hold_.release();
  }

 private:
  Hold hold_;
  KvConnection& c_;
  bool checked_ = false;
  KvExchange exchange_;
  std::function<T(KvReply&)> reply_;
  NoResult unit_;
};

// Runs the command on `loop` when `hold` got the connection there, else null.
template <class T, class Hold>
py::Ref spawn_loop_command(const py::Ref& loop, Hold hold, KvCommand<T>& cmd, NoResult unit) {
  auto machine = std::make_shared<LoopCommand<T, Hold>>(std::move(hold), std::move(cmd), unit);
  int fd = machine->fd();
  return bridge::spawn_on_loop(loop, fd, std::move(machine));
}

// Argument handling shared by both classes, in the order the methods check.
struct KeyValueTtl {
  std::string key;
  KvValue value;
  std::optional<SecondsSpan> ttl;
};
KeyValueTtl parse_key_value_ttl(const py::Args& a, const std::optional<std::string>& ns);

struct KeyOwnerTtl {
  std::string key, owner;
  SecondsSpan ttl;
};
KeyOwnerTtl parse_key_owner(const py::Args& a, const std::optional<std::string>& ns, bool with_ttl);

std::string parse_key(const py::Args& a);
std::int64_t parse_delta(const py::Args& a);

}  // namespace vorka::kv
