// kv/connection.cpp: connecting, the request/response exchange and the command functions.
#include "kv/connection.hpp"

#include "core/json/utf8.hpp"
#include "kv/frame.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>
#include <limits>

namespace vorka::kv {

KvAddress kv_split_address(std::string_view addr) {
  auto slash = addr.find('/');
  if (slash == std::string_view::npos) return {std::string(addr), std::nullopt};
  return {std::string(addr.substr(0, slash)), std::string(addr.substr(slash + 1))};
}

void KvConnection::close() noexcept {
  broken = true;
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::string kv_namespaced_key(const std::optional<std::string>& ns, std::string_view key) {
  if (!ns) return std::string(key);
  std::string out;
  out.reserve(ns->size() + 1 + key.size());
  out += *ns;
  out += ':';
  out += key;
  return out;
}

std::uint64_t ttl_millis(const std::optional<SecondsSpan>& ttl) noexcept {
  if (!ttl) return 0;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(ttl->sec, std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::uint64_t{ttl->nsec / 1'000'000}, &ms))
    return std::numeric_limits<std::uint64_t>::max();
  return ms;
}

void put_short_text(std::string& out, std::string_view s, const char* what) {
  if (s.size() > max_short) throw Error(ErrorKind::value, fill("{} is longer than 65535 bytes", what));
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out += s;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  if (ec.category() == boost::system::system_category()) {
    char buf[256];
    const char* msg = strerror_r(ec.value(), buf, sizeof buf);
    return fill("{} (os error {})", msg, ec.value());
  }
  return ec.message();
}

namespace {

KvError resolve_error(const boost::system::error_code& ec) {
  return kv_io("failed to lookup address information: " + ec.message());
}

// Closes the connection unless the exchange ends in step.
struct InStep {
  KvConnection& c;
  bool clean = false;
  ~InStep() {
    if (!clean) c.close();
  }
};

}  // namespace

asio::awaitable<std::unique_ptr<KvConnection>> kv_connect(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  KvAddress a = kv_split_address(addr);
  auto colon = a.host_port.rfind(':');
  if (colon == std::string::npos) throw kv_io("invalid socket address");
  std::string host = a.host_port.substr(0, colon);
  std::string_view port_text = std::string_view(a.host_port).substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    throw kv_io("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  if (!aec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::string(port_text),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) throw resolve_error(rec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) throw kv_io("could not resolve to any address");

  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      last = cec;
      continue;
    }
    boost::system::error_code oec;
    s.set_option(asio::ip::tcp::no_delay(true), oec);
    if (oec) throw kv_io(io_text(oec));
    co_return std::make_unique<KvConnection>(std::move(s), std::move(a.ns));
  }
  throw kv_io(io_text(last));
}

namespace {

// Moves the socket to the io thread of the running coroutine. Each bridged call runs on an io
// thread of its own choosing; a socket registered with another thread's reactor would make every
// read complete there and hop back. Re-registering is two epoll_ctl calls, far cheaper than the
// two thread wake-ups it saves.
asio::awaitable<void> bring_socket_here(KvConnection& c) {
  auto ex = co_await asio::this_coro::executor;
  if (c.socket.get_executor() == ex) co_return;
  boost::system::error_code ec;
  auto protocol = c.socket.local_endpoint(ec).protocol();
  if (ec) co_return;  // a dead socket fails in the exchange itself
  auto fd = c.socket.release(ec);
  if (ec) co_return;
  c.socket = asio::ip::tcp::socket(ex, protocol, fd);
}

}  // namespace

asio::awaitable<KvReply> kv_round_trip(KvConnection& c, std::uint8_t op, std::string payload) {
  if (c.broken) throw kv_io(broken_text);
  co_await bring_socket_here(c);
  // Refused before anything is written: the connection stays in step.
  if (payload.size() > max_payload) throw kv_protocol(KvProtocolError::PayloadTooLarge, payload.size());
  std::string frame;
  frame.reserve(5 + payload.size());
  frame.push_back(static_cast<char>(op));
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  payload = std::string();

  InStep guard{c};
  auto [wec, written] = co_await asio::async_write(c.socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (wec) throw kv_io(io_text(wec));
  if (written != frame.size()) throw kv_io("write zero");
  KvFrame f = co_await read_frame(c.socket, guard.clean);
  co_return KvReply{f.status, std::move(f.payload)};
}

bool flag_reply(std::string_view p) noexcept { return !p.empty() && p[0] == 1; }

std::int64_t counter_reply(std::string_view p) {
  if (p.size() < 8) throw kv_protocol(KvProtocolError::UnexpectedEof);
  return static_cast<std::int64_t>(get_be(p.data(), 8));
}

std::vector<KvValue> mget_reply(std::string_view p) {
  if (p.size() < 2) throw kv_protocol(KvProtocolError::UnexpectedEof);
  auto m = get_be(p.data(), 2);
  std::vector<KvValue> out;
  out.reserve(std::min<std::size_t>(m, p.size() - 2));
  std::size_t pos = 2;
  for (std::uint64_t i = 0; i < m; ++i) {
    auto d = kv_decode_value(p.substr(pos));
    pos += d.consumed;
    out.push_back(std::move(d.value));
  }
  return out;
}

std::uint32_t mdel_reply(std::string_view p) {
  if (p.size() < 4) throw kv_protocol(KvProtocolError::UnexpectedEof);
  return static_cast<std::uint32_t>(get_be(p.data(), 4));
}

namespace {

std::string text_reply(std::string_view p) {
  std::string out;
  json::append_utf8_lossy(out, p);
  return out;
}

std::string key_value_payload(const KvConnection& c, std::string_view key, const KvValue& value,
                              const std::optional<SecondsSpan>& ttl) {
  std::string p;
  put_short_text(p, kv_namespaced_key(c, key), "key");
  put_u64(p, ttl_millis(ttl));
  kv_encode_value(value, p);
  return p;
}

std::string key_amount_payload(const KvConnection& c, std::string_view key, std::int64_t amount) {
  std::string p;
  put_short_text(p, kv_namespaced_key(c, key), "key");
  put_u64(p, static_cast<std::uint64_t>(amount));
  return p;
}

std::string key_owner_payload(const KvConnection& c, std::string_view key, std::string_view owner) {
  std::string p;
  put_short_text(p, kv_namespaced_key(c, key), "key");
  put_short_text(p, owner, "owner");
  return p;
}

std::string keys_payload(const KvConnection& c, const std::vector<std::string>& keys) {
  if (keys.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 keys");
  std::string p;
  put_u16(p, static_cast<std::uint16_t>(keys.size()));
  for (const auto& k : keys) put_short_text(p, kv_namespaced_key(c, k), "key");
  return p;
}

}  // namespace

asio::awaitable<std::optional<KvValue>> kv_cmd_get(KvConnection& c, std::string key) {
  auto r = co_await kv_round_trip(c, op_get, kv_namespaced_key(c, key));
  if (r.status == 1) co_return std::nullopt;
  co_return kv_decode_value(r.payload).value;
}

asio::awaitable<void> kv_cmd_set(KvConnection& c, std::string key, KvValue value, std::optional<SecondsSpan> ttl) {
  co_await kv_round_trip(c, op_set, key_value_payload(c, key, value, ttl));
}

asio::awaitable<bool> kv_cmd_setnx(KvConnection& c, std::string key, KvValue value, std::optional<SecondsSpan> ttl) {
  auto r = co_await kv_round_trip(c, op_setnx, key_value_payload(c, key, value, ttl));
  co_return flag_reply(r.payload);
}

asio::awaitable<bool> kv_cmd_delete(KvConnection& c, std::string key) {
  auto r = co_await kv_round_trip(c, op_delete, kv_namespaced_key(c, key));
  co_return flag_reply(r.payload);
}

asio::awaitable<bool> kv_cmd_exists(KvConnection& c, std::string key) {
  auto r = co_await kv_round_trip(c, op_exists, kv_namespaced_key(c, key));
  co_return flag_reply(r.payload);
}

asio::awaitable<std::int64_t> kv_cmd_incr(KvConnection& c, std::string key, std::int64_t amount) {
  auto r = co_await kv_round_trip(c, op_incr, key_amount_payload(c, key, amount));
  co_return counter_reply(r.payload);
}

asio::awaitable<std::int64_t> kv_cmd_decr(KvConnection& c, std::string key, std::int64_t amount) {
  auto r = co_await kv_round_trip(c, op_decr, key_amount_payload(c, key, amount));
  co_return counter_reply(r.payload);
}

asio::awaitable<std::string> kv_cmd_ping(KvConnection& c) {
  auto r = co_await kv_round_trip(c, op_ping, {});
  co_return text_reply(r.payload);
}

asio::awaitable<std::string> kv_cmd_info(KvConnection& c) {
  auto r = co_await kv_round_trip(c, op_info, {});
  co_return text_reply(r.payload);
}

asio::awaitable<bool> kv_cmd_lock(KvConnection& c, std::string key, std::string owner, SecondsSpan ttl) {
  std::string p = key_owner_payload(c, key, owner);
  put_u64(p, ttl_millis(ttl));
  auto r = co_await kv_round_trip(c, op_lock, std::move(p));
  co_return flag_reply(r.payload);
}

asio::awaitable<bool> kv_cmd_unlock(KvConnection& c, std::string key, std::string owner) {
  auto r = co_await kv_round_trip(c, op_unlock, key_owner_payload(c, key, owner));
  co_return flag_reply(r.payload);
}

asio::awaitable<bool> kv_cmd_extend_lock(KvConnection& c, std::string key, std::string owner, SecondsSpan ttl) {
  std::string p = key_owner_payload(c, key, owner);
  put_u64(p, ttl_millis(ttl));
  auto r = co_await kv_round_trip(c, op_extend_lock, std::move(p));
  co_return flag_reply(r.payload);
}

asio::awaitable<std::vector<KvValue>> kv_cmd_mget(KvConnection& c, std::vector<std::string> keys) {
  auto r = co_await kv_round_trip(c, op_mget, keys_payload(c, keys));
  co_return mget_reply(r.payload);
}

asio::awaitable<void> kv_cmd_mset(KvConnection& c, std::vector<std::pair<std::string, KvValue>> pairs,
                                  std::optional<SecondsSpan> ttl) {
  if (pairs.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 pairs");
  std::string p;
  put_u16(p, static_cast<std::uint16_t>(pairs.size()));
  put_u64(p, ttl_millis(ttl));
  for (const auto& [k, v] : pairs) {
    put_short_text(p, kv_namespaced_key(c, k), "key");
    kv_encode_value(v, p);
  }
  co_await kv_round_trip(c, op_mset, std::move(p));
}

asio::awaitable<std::uint32_t> kv_cmd_mdel(KvConnection& c, std::vector<std::string> keys) {
  auto r = co_await kv_round_trip(c, op_mdel, keys_payload(c, keys));
  co_return mdel_reply(r.payload);
}

}  // namespace vorka::kv
