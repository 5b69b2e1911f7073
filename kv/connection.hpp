// kv/connection.hpp: one TCP connection to the key-value server, one exchange at a time, and a
// command function per request.
//
//   auto conn = co_await kv_connect("127.0.0.1:7000/app");   // namespace "app"
//   auto v = co_await kv_cmd_get(*conn, "k");                // sends GET "app:k"
//
// An exchange that does not finish cleanly (cancelled, an I/O error, a status above 2, a reply
// longer than max_payload) may leave bytes of its reply on the socket: kv_round_trip then closes
// the connection and marks it broken, and every later exchange on it fails with ConnectionError
// broken_text instead of reading another command's reply. A status-2 reply and an undecodable
// payload are read in full and leave the connection in step.
// Threads: coroutines on the bridge's io threads; a connection is used by one coroutine at a
// time (its owner serialises: KvClient's AsyncMutex, the pool's checkout).
#pragma once

#include "core/seconds.hpp"
#include "kv/value.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::kv {

namespace asio = boost::asio;

enum KvOpcode : std::uint8_t {
  op_get = 1, op_set = 2, op_delete = 3, op_exists = 4, op_incr = 5, op_decr = 6, op_ping = 8, op_info = 9,
  op_setnx = 10, op_lock = 11, op_unlock = 12, op_extend_lock = 13, op_mget = 14, op_mset = 15, op_mdel = 16,
};

inline constexpr const char* broken_text = "connection closed after an interrupted command";

struct KvAddress {
  std::string host_port;
  std::optional<std::string> ns;
};
// Splits at the first "/": the rest (possibly empty) is the namespace.
KvAddress kv_split_address(std::string_view addr);

struct KvConnection {
  explicit KvConnection(asio::ip::tcp::socket s, std::optional<std::string> n)
      : socket(std::move(s)), ns(std::move(n)) {}
  asio::ip::tcp::socket socket;
  std::optional<std::string> ns;
  bool broken = false;
  void close() noexcept;  // marks it broken too
};

// The wire key: "{ns}:{key}" with a namespace (an empty one too), else the key.
std::string kv_namespaced_key(const std::optional<std::string>& ns, std::string_view key);
inline std::string kv_namespaced_key(const KvConnection& c, std::string_view key) {
  return kv_namespaced_key(c.ns, key);
}

// Milliseconds of a TTL, saturated at the field's maximum.
std::uint64_t ttl_millis(const std::optional<SecondsSpan>& ttl) noexcept;

// Payload pieces. Each throws ValueError when a length does not fit its 16-bit field.
void put_short_text(std::string& out, std::string_view s, const char* what);

// The text of a socket failure: "early eof", "{} (os error {})" ...
std::string io_text(const boost::system::error_code& ec);

asio::awaitable<std::unique_ptr<KvConnection>> kv_connect(std::string addr);

struct KvReply {
  std::uint8_t status = 0;
  std::string payload;
};
asio::awaitable<KvReply> kv_round_trip(KvConnection& c, std::uint8_t op, std::string payload);

asio::awaitable<std::optional<KvValue>> kv_cmd_get(KvConnection& c, std::string key);
asio::awaitable<void> kv_cmd_set(KvConnection& c, std::string key, KvValue value, std::optional<SecondsSpan> ttl);
asio::awaitable<bool> kv_cmd_setnx(KvConnection& c, std::string key, KvValue value, std::optional<SecondsSpan> ttl);
asio::awaitable<bool> kv_cmd_delete(KvConnection& c, std::string key);
asio::awaitable<bool> kv_cmd_exists(KvConnection& c, std::string key);
asio::awaitable<std::int64_t> kv_cmd_incr(KvConnection& c, std::string key, std::int64_t amount);
asio::awaitable<std::int64_t> kv_cmd_decr(KvConnection& c, std::string key, std::int64_t amount);
asio::awaitable<std::string> kv_cmd_ping(KvConnection& c);
asio::awaitable<std::string> kv_cmd_info(KvConnection& c);
asio::awaitable<bool> kv_cmd_lock(KvConnection& c, std::string key, std::string owner, SecondsSpan ttl);
asio::awaitable<bool> kv_cmd_unlock(KvConnection& c, std::string key, std::string owner);
asio::awaitable<bool> kv_cmd_extend_lock(KvConnection& c, std::string key, std::string owner, SecondsSpan ttl);

// Batch requests; values of the MGET reply in reply order (Null for a missing key).
asio::awaitable<std::vector<KvValue>> kv_cmd_mget(KvConnection& c, std::vector<std::string> keys);
asio::awaitable<void> kv_cmd_mset(KvConnection& c, std::vector<std::pair<std::string, KvValue>> pairs,
                                  std::optional<SecondsSpan> ttl);
asio::awaitable<std::uint32_t> kv_cmd_mdel(KvConnection& c, std::vector<std::string> keys);

// Reply interpretation, shared with the fuzz target.
bool flag_reply(std::string_view payload) noexcept;
std::int64_t counter_reply(std::string_view payload);  // Protocol(UnexpectedEof) under 8 bytes
std::vector<KvValue> mget_reply(std::string_view payload);
std::uint32_t mdel_reply(std::string_view payload);

}  // namespace vorka::kv
