// kv/connection.hpp: one TCP connection to the key-value server, one exchange at a time, and a
// command function per request.
//
//   auto conn = co_await kv_connect("127.0.0.1:7000/app");   // namespace "app"
//   auto get = kv_cmd_get(conn->ns, "k");                    // GET "app:k"
//   KvReply r = co_await kv_round_trip(*conn, std::move(get.request));
//   std::optional<KvValue> v = get.reply(r);
//
// An exchange that does not finish cleanly (cancelled, an I/O error, a status above 2, a reply
// longer than max_payload) may leave bytes of its reply on the socket: its driver (kv_round_trip,
// or the loop path's machine) then closes the connection and marks it broken, and every later
// exchange on it fails with ConnectionError broken_text instead of reading another command's
// reply. A status-2 reply and an undecodable payload are read in full and leave the connection
// in step.
// Threads: commands are made on the caller's thread; an exchange runs on a bridge io thread
// (kv_round_trip) or on the caller's loop thread (a KvExchange stepped by the loop's watch of
// the descriptor). A connection is used by one exchange at a time (its owner serialises:
// KvClient's AsyncMutex, the pool's checkout).
#pragma once

#include "core/seconds.hpp"
#include "kv/frame.hpp"
#include "kv/value.hpp"

#include "core/awaitable.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <functional>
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

// Owns its descriptor (non-blocking), which the io threads' reactor holds while the io-thread
// path uses the connection and nothing holds while a caller's loop watches it.
class KvConnection {
 public:
  KvConnection(asio::ip::tcp::socket s, std::optional<std::string> n);
  ~KvConnection();
  KvConnection(const KvConnection&) = delete;
  KvConnection& operator=(const KvConnection&) = delete;

  std::optional<std::string> ns;
  bool broken = false;

  int fd() noexcept;
  // Takes the descriptor out of the io threads' reactor, for a loop to watch.
  void detach() noexcept;
  // Puts it (back) into the reactor of `ex`, the running io thread's, so a reply completes where
  // the coroutine waits (two epoll_ctl calls, far cheaper than the two thread wake-ups it
  // saves); a no-op when it is there already.
  void attach(const asio::any_io_executor& ex);
  asio::ip::tcp::socket& socket() noexcept { return socket_; }
  // Marks it broken and shuts it down; the descriptor stays open until close() or destruction,
  // so a loop that still watches it never sees its number reused.
  void cut() noexcept;
  void close() noexcept;  // cut, and the descriptor closed

 private:
  asio::ip::tcp::socket socket_;  // not open while detached
  asio::ip::tcp protocol_;
  int loose_fd_ = -1;  // the descriptor while detached
};

// The wire key: "{ns}:{key}" with a namespace (an empty one too), else the key.
std::string kv_namespaced_key(const std::optional<std::string>& ns, std::string_view key);

// Milliseconds of a TTL, saturated at the field's maximum.
std::uint64_t ttl_millis(const std::optional<SecondsSpan>& ttl) noexcept;

// Payload pieces. Each throws ValueError when a length does not fit its 16-bit field.
void put_short_text(std::string& out, std::string_view s, const char* what);

// The text of a socket failure: "early eof", "{} (os error {})" ...
std::string io_text(const boost::system::error_code& ec);

asio::awaitable<std::unique_ptr<KvConnection>> kv_connect(std::string addr);

struct KvRequest {
  std::uint8_t op = 0;
  std::string payload;
};

struct KvReply {
  std::uint8_t status = 0;
  std::string payload;
};

// One request and its reply, advanced as far as a non-blocking descriptor allows. The io-thread
// path waits for readiness on the io threads' reactor, the loop path on the caller's loop; both
// drive the same exchange. An exchange that ends other than in_step() leaves the connection out
// of step: its driver cuts or closes it.
class KvExchange {
 public:
  enum class Wait : unsigned char { read, write, done };
  explicit KvExchange(KvRequest request);
  // Sends, then reads, what the socket allows; throws KvError: broken_text on a broken
  // connection and PayloadTooLarge for an oversized request (both before anything is written),
  // a status-2 reply once it has been read whole.
  Wait advance(KvConnection& c);
  bool in_step() const noexcept { return stage_ == Stage::start || reader_.clean(); }
  KvReply take() noexcept;

 private:
  enum class Stage : unsigned char { start, sending, reading };
  Stage stage_ = Stage::start;
  KvRequest request_;
  char head_[5];
  std::size_t sent_ = 0;
  KvFrameReader reader_;
};

// The io-thread path: one exchange on the running io thread.
asio::awaitable<KvReply> kv_round_trip(KvConnection& c, KvRequest request);

// Before a command on a connection that owes nothing: a socket that turned readable holds a
// reply to no request (a server that answered one request twice), the server's close or a
// failure. Read as the command's reply, a stray frame would put every later reply one command
// late, so the connection is cut and the command fails: Protocol error UnexpectedData, or
// ConnectionError for a close, a failure, and a whole error frame followed by the close (the
// server's last word, its text the error's). Reads only what is there, never waits: a frame
// whose close has not come yet is the protocol error. One poll with no wait when nothing is there.
void kv_check_idle(KvConnection& c);

// One command: its request, made on the caller's thread, and how its reply reads.
template <class T>
struct KvCommand {
  KvRequest request;
  std::function<T(KvReply&)> reply;  // may hold what the request said (mget: its key count)
};

using KvNamespace = std::optional<std::string>;
KvCommand<std::optional<KvValue>> kv_cmd_get(const KvNamespace& ns, std::string_view key);
KvCommand<void> kv_cmd_set(const KvNamespace& ns, std::string_view key, const KvValue& value,
                           std::optional<SecondsSpan> ttl);
KvCommand<bool> kv_cmd_setnx(const KvNamespace& ns, std::string_view key, const KvValue& value,
                             std::optional<SecondsSpan> ttl);
KvCommand<bool> kv_cmd_delete(const KvNamespace& ns, std::string_view key);
KvCommand<bool> kv_cmd_exists(const KvNamespace& ns, std::string_view key);
KvCommand<std::int64_t> kv_cmd_incr(const KvNamespace& ns, std::string_view key, std::int64_t amount);
KvCommand<std::int64_t> kv_cmd_decr(const KvNamespace& ns, std::string_view key, std::int64_t amount);
KvCommand<std::string> kv_cmd_ping();
KvCommand<std::string> kv_cmd_info();
KvCommand<bool> kv_cmd_lock(const KvNamespace& ns, std::string_view key, std::string_view owner, SecondsSpan ttl);
KvCommand<bool> kv_cmd_unlock(const KvNamespace& ns, std::string_view key, std::string_view owner);
KvCommand<bool> kv_cmd_extend_lock(const KvNamespace& ns, std::string_view key, std::string_view owner,
                                   SecondsSpan ttl);

// Batch requests; values of the MGET reply in reply order (Null for a missing key).
KvCommand<std::vector<KvValue>> kv_cmd_mget(const KvNamespace& ns, const std::vector<std::string>& keys);
KvCommand<void> kv_cmd_mset(const KvNamespace& ns, const std::vector<std::pair<std::string, KvValue>>& pairs,
                            std::optional<SecondsSpan> ttl);
KvCommand<std::uint32_t> kv_cmd_mdel(const KvNamespace& ns, const std::vector<std::string>& keys);

// Reply interpretation, shared with the fuzz target.
bool flag_reply(std::string_view payload) noexcept;
std::int64_t counter_reply(std::string_view payload);  // Protocol(UnexpectedEof) under 8 bytes
std::vector<KvValue> mget_reply(std::string_view payload);
std::uint32_t mdel_reply(std::string_view payload);

}  // namespace vorka::kv
