// kv/python/common.hpp: what KvClient and _KvPool share: argument checks, the results the
// bridge builds on the loop thread, and the two command frames (client lock, pool checkout).
//
// Results are built in the Deliver, on the caller's loop thread after the connection has been
// released: values of get and mget are converted there, never on an io thread.
#pragma once

#include "core/bridge/spawn.hpp"
#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "kv/async_mutex.hpp"
#include "kv/pool.hpp"
#include "kv/python/convert.hpp"

#include <memory>

namespace vorka::kv {

using bridge::Deliver;

// The connection of one KvClient behind its lock.
struct ClientConn {
  std::shared_ptr<AsyncMutex> lock = AsyncMutex::make();
  std::unique_ptr<KvConnection> conn;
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

// The ticket was taken at the call: commands hold the connection in the order they were made.
template <class Op>
asio::awaitable<Deliver> client_task(std::shared_ptr<ClientConn> h, AsyncMutex::Ticket ticket, Op op) {
  using T = typename decltype(op(*h->conn))::value_type;
  auto held = co_await ticket.wait();
  if constexpr (std::is_void_v<T>) {
    co_await op(*h->conn);
    held.reset();
    co_return [] { return py::none(); };
  } else {
    T r = co_await op(*h->conn);
    held.reset();
    co_return to_deliver(std::move(r));
  }
}

template <class Op>
asio::awaitable<Deliver> pool_task(KvPool pool, Op op) {
  using T = typename decltype(op(std::declval<KvConnection&>()))::value_type;
  KvPooledConnection h = co_await kv_pool_acquire(std::move(pool));
  if constexpr (std::is_void_v<T>) {
    co_await op(h.connection());
    h.release();
    co_return to_deliver(Unit{});
  } else {
    T r = co_await op(h.connection());
    h.release();
    co_return to_deliver(std::move(r));
  }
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
