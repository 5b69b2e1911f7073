// kv/connection.cpp: connecting, the request/response exchange and the command functions.
#include "kv/connection.hpp"

#include "core/idle_socket.hpp"
#include "core/json/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include "core/awaitable.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace vorka::kv {

// Opens connections to a key-value server and runs requests over them, one reply for each. The
// kv_cmd_ functions touch no connection: they build a request and pair it with the function that
// decodes its reply. kv_round_trip drives KvExchange::advance, which reads and writes without
// blocking and says what to wait for next. The descriptor belongs either to the asio socket or to
// loose_fd_, and broken marks a connection that is finished. An exchange that ends out of step
// closes its connection, because leftover reply bytes would be taken for the next answer.
KvAddress kv_split_address(std::string_view addr) {
  auto slash = addr.find('/');
  if (slash == std::string_view::npos) return {std::string(addr), std::nullopt};
  // Only the first slash splits: "db:7000/a/b" gives the namespace "a/b". A slash at the end gives
  // an empty namespace, which is not the same as none.
  return {std::string(addr.substr(0, slash)), std::string(addr.substr(slash + 1))};
}

// protocol_ is kept because attach needs it to wrap the bare descriptor again; v4 stands only if
// the local endpoint cannot be read.
KvConnection::KvConnection(asio::ip::tcp::socket s, std::optional<std::string> n)
    : ns(std::move(n)), socket_(std::move(s)), protocol_(asio::ip::tcp::v4()) {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) protocol_ = local.protocol();
  // The exchanges read and write the descriptor directly, whichever side waits for it.
  socket_.non_blocking(true, ec);
}

// Only a loose descriptor needs closing by hand; an open socket_ closes its own.
KvConnection::~KvConnection() {
  if (loose_fd_ >= 0) ::close(loose_fd_);
}

int KvConnection::fd() noexcept { return loose_fd_ >= 0 ? loose_fd_ : socket_.native_handle(); }

// Takes the descriptor out of its asio socket so that it is tied to no executor. If the release
// fails, socket_ remains the owner.
void KvConnection::detach() noexcept {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  int fd = socket_.release(ec);
  if (!ec) loose_fd_ = fd;
}

// Moves the connection to the executor that will wait on it. On the same executor nothing changes;
// otherwise the descriptor is released and wrapped anew, with the TCP connection staying up.
void KvConnection::attach(const asio::any_io_executor& ex) {
  if (socket_.is_open() && socket_.get_executor() == ex) return;
  detach();
  if (loose_fd_ < 0) return;  // closed: the exchange fails on the broken connection
  socket_ = asio::ip::tcp::socket(ex, protocol_, loose_fd_);
  // Cleared only after the new socket exists: if its constructor throws, loose_fd_ still owns the
  // descriptor.
  loose_fd_ = -1;
}

// Ends the traffic but keeps the descriptor open, so its number cannot be reused while something
// still refers to it.
void KvConnection::cut() noexcept {
  broken = true;
  if (int d = fd(); d >= 0) ::shutdown(d, SHUT_RDWR);
}

void KvConnection::close() noexcept {
  cut();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The exchange leaves -1 behind, so neither the destructor nor a second call closes the number
  // again.
  if (loose_fd_ >= 0) ::close(std::exchange(loose_fd_, -1));
}

// Namespace "app" and key "k" give "app:k"; without a namespace the key goes out unchanged, and an
// empty one still adds the colon.
std::string kv_namespaced_key(const std::optional<std::string>& ns, std::string_view key) {
  if (!ns) return std::string(key);
  std::string out;
  out.reserve(ns->size() + 1 + key.size());
  out += *ns;
  out += ':';
  out += key;
  return out;
}

// Rounds down to whole milliseconds: 1 s and 500,000,000 ns give 1500. No TTL gives 0.
std::uint64_t ttl_millis(const std::optional<SecondsSpan>& ttl) noexcept {
  if (!ttl) return 0;
  std::uint64_t ms = 0;
  // A TTL too long for 64 bits becomes the largest value instead of wrapping round to a short one.
  if (__builtin_mul_overflow(ttl->sec, std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::uint64_t{ttl->nsec / 1'000'000}, &ms))
    return std::numeric_limits<std::uint64_t>::max();
  // 0 ms on the wire means no expiry: a TTL under a millisecond expires after one.
  if (ms == 0 && ttl->nsec > 0) return 1;
  return ms;
}

// Writes a two-byte length and then the bytes. The size is tested first, as the cast would turn
// 65536 into 0, and out is unchanged when this throws.
void put_short_text(std::string& out, std::string_view s, const char* what) {
  if (s.size() > max_short) throw Error(ErrorKind::value, fill("{} is longer than 65535 bytes", what));
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out += s;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  if (ec.category() == boost::system::system_category()) {
    char buf[256];
    // This form of strerror_r returns the text and may leave buf unused, so only msg is read.
    const char* msg = strerror_r(ec.value(), buf, sizeof buf);
    return fill("{} (os error {})", msg, ec.value());
  }
  return ec.message();
}

namespace {

KvError resolve_error(const boost::system::error_code& ec) {
  return kv_io("failed to lookup address information: " + ec.message());
}

}  // namespace

// Resolves the address, tries its endpoints in order and returns the first connection made. addr
// is taken by value so that the text lives in the coroutine across its suspensions.
asio::awaitable<std::unique_ptr<KvConnection>> kv_connect(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  KvAddress a = kv_split_address(addr);
  // The last colon is the one before the port, so "[::1]:7000" splits into "[::1]" and 7000.
  auto colon = a.host_port.rfind(':');
  if (colon == std::string::npos) throw kv_io("invalid socket address");
  std::string host = a.host_port.substr(0, colon);
  std::string_view port_text = std::string_view(a.host_port).substr(colon + 1);
  unsigned port = 0;
  // Comparing end with the end of the text refuses trailing characters, as in "80x", which
  // from_chars alone would accept as 80.
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    throw kv_io("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code aec;
  // An address literal is used directly and needs no name lookup.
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
      // Only the last endpoint's error is reported when none of them connects.
      last = cec;
      continue;
    }
    boost::system::error_code oec;
    // Sends small requests at once instead of holding them back to be merged with later data.
    s.set_option(asio::ip::tcp::no_delay(true), oec);
    if (oec) throw kv_io(io_text(oec));
    co_return std::make_unique<KvConnection>(std::move(s), std::move(a.ns));
  }
  throw kv_io(io_text(last));
}

KvExchange::KvExchange(KvRequest request) : request_(std::move(request)) {}

namespace {
KvError errno_error(int e) { return kv_io(io_text(boost::system::error_code(e, boost::system::system_category()))); }
}  // namespace

// Carries the exchange as far as it can go without blocking and returns what to wait for. Progress
// is kept in stage_, sent_ and reader_, so the caller waits and calls again with the same
// connection until it gets Wait::done.
KvExchange::Wait KvExchange::advance(KvConnection& c) {
  if (stage_ == Stage::start) {
    if (c.broken) throw kv_io(broken_text);
    // Refused before anything is written: the connection stays in step.
    if (request_.payload.size() > max_payload)
      throw kv_protocol(KvProtocolError::PayloadTooLarge, request_.payload.size());
    auto len = static_cast<std::uint32_t>(request_.payload.size());
    // The head is the operation byte and the payload length, highest byte first: 258 bytes are
    // written as 00 00 01 02.
    head_[0] = static_cast<char>(request_.op);
    for (int i = 0; i < 4; ++i) head_[1 + i] = static_cast<char>(len >> (24 - 8 * i));
    stage_ = Stage::sending;
  }
  int fd = c.fd();
  if (stage_ == Stage::sending) {
    const std::size_t total = sizeof head_ + request_.payload.size();
    // sent_ counts head and payload together, so a partial write can stop anywhere. Ten bytes into
    // the payload the head part is left out and from is 10.
    while (sent_ < total) {
      iovec parts[2];
      int count = 0;
      if (sent_ < sizeof head_) parts[count++] = {head_ + sent_, sizeof head_ - sent_};
      std::size_t from = sent_ < sizeof head_ ? 0 : sent_ - sizeof head_;
      if (from < request_.payload.size()) parts[count++] = {request_.payload.data() + from, request_.payload.size() - from};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      // Head and payload go out in one call. MSG_NOSIGNAL turns a write to a closed connection
      // into an error instead of a SIGPIPE that could end the process.
      ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait::write;
      if (k < 0) throw errno_error(errno);
      sent_ += static_cast<std::size_t>(k);
    }
    // Swapping with an empty string frees the memory while the reply is awaited; clear() could
    // keep it.
    std::string().swap(request_.payload);
    stage_ = Stage::reading;
    return Wait::read;  // the reply cannot be there yet: wait for it rather than try
  }
  // Reads on until the frame is whole or the socket has nothing more, so a reply in several pieces
  // needs a wait only when it runs dry.
  for (;;) {
    auto room = reader_.space();
    ssize_t k = ::recv(fd, room.data(), room.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait::read;
    if (k < 0) throw errno_error(errno);
    if (k == 0) throw kv_io("early eof");
    if (reader_.arrived(static_cast<std::size_t>(k))) return Wait::done;
  }
}

// Moves the payload out, so it is meant to be called once, after advance has returned Wait::done.
KvReply KvExchange::take() noexcept {
  KvFrame f = reader_.take();
  return {f.status, std::move(f.payload)};
}

// c is held by reference and must outlive the coroutine; the request is moved into the exchange.
asio::awaitable<KvReply> kv_round_trip(KvConnection& c, KvRequest request) {
  KvExchange ex(std::move(request));
  // An exchange cut short (an error, or the coroutine cancelled in a wait) may leave bytes of
  // its reply on the socket.
  struct InStep {
    KvConnection& c;
    const KvExchange& ex;
    ~InStep() {
      if (!ex.in_step()) c.close();
    }
  } guard{c, ex};
  // A broken connection is not attached; the first advance then throws the error for it.
  if (!c.broken) c.attach(co_await asio::this_coro::executor);
  for (;;) {
    auto wait = ex.advance(c);
    if (wait == KvExchange::Wait::done) break;
    // Waits for readiness only and moves no bytes, so the exchange's own counts stay correct
    // whatever ends the wait.
    auto [ec] = co_await c.socket().async_wait(
        wait == KvExchange::Wait::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        asio::as_tuple(asio::use_awaitable));
    if (ec) throw kv_io(io_text(ec));
  }
  co_return ex.take();
}

namespace {

// recv without waiting: bytes read, 0 at the end of the stream, -1 with errno (EAGAIN: none yet).
ssize_t recv_now(int fd, char* p, std::size_t n) noexcept {
  ssize_t k;
  do k = ::recv(fd, p, n, MSG_DONTWAIT);
  while (k < 0 && errno == EINTR);
  return k;
}

std::string text_reply(std::string_view p) {
  std::string out;
  json::append_utf8_lossy(out, p);
  return out;
}

}  // namespace

// Looks at a connection with no request under way. It returns when nothing is wrong, and also when
// the connection is already broken, which the next exchange reports. Once data, an end of stream
// or a real error has been seen, every path throws.
void kv_check_idle(KvConnection& c) {
  if (c.broken || !idle_socket_stale(c.fd())) return;
  const int fd = c.fd();
  // Only what is there already is read: the check never waits for the server.
  KvFrameReader frame;
  auto read = [&] {
    auto room = frame.space();
    return recv_now(fd, room.data(), room.size());
  };
  ssize_t k = read();
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // woken for nothing after all
  // From here the connection is ended or out of step, however this ends (no memory for the
  // frame included).
  struct Cut {
    // Runs on each throw below and marks the connection broken, so it cannot carry another
    // request.
    KvConnection& c;
    ~Cut() { c.cut(); }
  } cut{c};
  if (k < 0) throw errno_error(errno);
  if (k == 0) throw kv_io("early eof");
  // A server that ends an idle connection (its idle time-out, a shutdown) may say why first: one
  // whole error frame, then the end of the stream, is that last word, a connection failure with
  // the server's text. Anything else (a reply nobody asked for, part of a frame, a frame on a
  // connection still open) is the protocol error.
  bool last_word = false;
  // A complete frame that does not throw is a reply without a request: last_word stays false and
  // the protocol error follows. A frame cut short leaves through the break with the same result.
  try {
    while (!frame.arrived(static_cast<std::size_t>(k))) {
      if ((k = read()) <= 0) break;
    }
  } catch (const KvError&) {
    last_word = frame.clean();  // a status-2 frame read whole; not a bad head
  }
  if (last_word) {
    // One more byte is tried to learn whether the stream ended: 0 or a real error means it did,
    // while a byte or EAGAIN means the frame was not the last word.
    char after;
    k = recv_now(fd, &after, 1);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) throw kv_io(text_reply(frame.take().payload));
  }
  throw kv_protocol(KvProtocolError::UnexpectedData);
}

// Tests for the byte value 1, not the character '1'; an empty reply counts as false.
bool flag_reply(std::string_view p) noexcept { return !p.empty() && p[0] == 1; }

std::int64_t counter_reply(std::string_view p) {
  if (p.size() < 8) throw kv_protocol(KvProtocolError::UnexpectedEof);
  // The cast keeps the bit pattern, so eight bytes of FF read as -1.
  return static_cast<std::int64_t>(get_be(p.data(), 8));
}

std::vector<KvValue> mget_reply(std::string_view p) {
  if (p.size() < 2) throw kv_protocol(KvProtocolError::UnexpectedEof);
  auto m = get_be(p.data(), 2);
  std::vector<KvValue> out;
  // The count comes from the reply and is not relied on for memory: 65535 announced in a 10-byte
  // reply reserves 8 places.
  out.reserve(std::min<std::size_t>(m, p.size() - 2));
  std::size_t pos = 2;
  for (std::uint64_t i = 0; i < m; ++i) {
    auto d = kv_decode_value(p.substr(pos));
    // Values lie end to end without an index, so each start is known only from the bytes consumed
    // before it.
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

// Writes key, TTL and value in that order. The value comes last and has no length prefix added
// here.
KvRequest key_value_request(std::uint8_t op, const KvNamespace& ns, std::string_view key, const KvValue& value,
                            const std::optional<SecondsSpan>& ttl) {
  KvRequest r{op, {}};
  put_short_text(r.payload, kv_namespaced_key(ns, key), "key");
  put_u64(r.payload, ttl_millis(ttl));
  kv_encode_value(value, r.payload);
  return r;
}

KvRequest key_amount_request(std::uint8_t op, const KvNamespace& ns, std::string_view key, std::int64_t amount) {
  KvRequest r{op, {}};
  put_short_text(r.payload, kv_namespaced_key(ns, key), "key");
  // A negative amount travels as its two's complement, so -1 is sent as 2^64 - 1.
  put_u64(r.payload, static_cast<std::uint64_t>(amount));
  return r;
}

KvRequest key_owner_request(std::uint8_t op, const KvNamespace& ns, std::string_view key, std::string_view owner) {
  KvRequest r{op, {}};
  put_short_text(r.payload, kv_namespaced_key(ns, key), "key");
  put_short_text(r.payload, owner, "owner");
  return r;
}

KvRequest keys_request(std::uint8_t op, const KvNamespace& ns, const std::vector<std::string>& keys) {
  // Checked before the cast to 16 bits, which would turn 65536 keys into a count of 0.
  if (keys.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 keys");
  KvRequest r{op, {}};
  put_u16(r.payload, static_cast<std::uint16_t>(keys.size()));
  // Duplicate keys are sent as often as they are given, so the count and the positions match the
  // caller's list.
  for (const auto& k : keys) put_short_text(r.payload, kv_namespaced_key(ns, k), "key");
  return r;
}

// Replies, by what the command returns.
void no_reply(KvReply&) {}
bool flag(KvReply& r) { return flag_reply(r.payload); }
std::int64_t counter(KvReply& r) { return counter_reply(r.payload); }
std::string text(KvReply& r) { return text_reply(r.payload); }

}  // namespace

KvCommand<std::optional<KvValue>> kv_cmd_get(const KvNamespace& ns, std::string_view key) {
  // The key is the whole payload and needs no length prefix, so the 65535-byte limit of
  // put_short_text does not apply here. Status 1 means there is no value, and the payload is then
  // not decoded.
  return {{op_get, kv_namespaced_key(ns, key)}, [](KvReply& r) -> std::optional<KvValue> {
            if (r.status == 1) return std::nullopt;
            return kv_decode_value(r.payload).value;
          }};
}

KvCommand<void> kv_cmd_set(const KvNamespace& ns, std::string_view key, const KvValue& value,
                           std::optional<SecondsSpan> ttl) {
  return {key_value_request(op_set, ns, key, value, ttl), no_reply};
}

KvCommand<bool> kv_cmd_setnx(const KvNamespace& ns, std::string_view key, const KvValue& value,
                             std::optional<SecondsSpan> ttl) {
  // The request is laid out as for kv_cmd_set, but the reply's flag byte is returned.
  return {key_value_request(op_setnx, ns, key, value, ttl), flag};
}

KvCommand<bool> kv_cmd_delete(const KvNamespace& ns, std::string_view key) {
  return {{op_delete, kv_namespaced_key(ns, key)}, flag};
}

KvCommand<bool> kv_cmd_exists(const KvNamespace& ns, std::string_view key) {
  return {{op_exists, kv_namespaced_key(ns, key)}, flag};
}

KvCommand<std::int64_t> kv_cmd_incr(const KvNamespace& ns, std::string_view key, std::int64_t amount) {
  return {key_amount_request(op_incr, ns, key, amount), counter};
}

KvCommand<std::int64_t> kv_cmd_decr(const KvNamespace& ns, std::string_view key, std::int64_t amount) {
  // The amount is not negated here; the operation code alone tells this request from
  // kv_cmd_incr's.
  return {key_amount_request(op_decr, ns, key, amount), counter};
}

KvCommand<std::string> kv_cmd_ping() { return {{op_ping, {}}, text}; }

KvCommand<std::string> kv_cmd_info() { return {{op_info, {}}, text}; }

KvCommand<bool> kv_cmd_lock(const KvNamespace& ns, std::string_view key, std::string_view owner, SecondsSpan ttl) {
  KvRequest r = key_owner_request(op_lock, ns, key, owner);
  // The TTL follows key and owner, unlike in key_value_request, where it stands before the value.
  put_u64(r.payload, ttl_millis(ttl));
  return {std::move(r), flag};
}

KvCommand<bool> kv_cmd_unlock(const KvNamespace& ns, std::string_view key, std::string_view owner) {
  return {key_owner_request(op_unlock, ns, key, owner), flag};
}

KvCommand<bool> kv_cmd_extend_lock(const KvNamespace& ns, std::string_view key, std::string_view owner,
                                   SecondsSpan ttl) {
  KvRequest r = key_owner_request(op_extend_lock, ns, key, owner);
  put_u64(r.payload, ttl_millis(ttl));
  return {std::move(r), flag};
}

KvCommand<std::vector<KvValue>> kv_cmd_mget(const KvNamespace& ns, const std::vector<std::string>& keys) {
  // The number of keys is copied into the decoder because keys is a reference that may be gone by
  // the time the reply arrives.
  return {keys_request(op_mget, ns, keys), [n = keys.size()](KvReply& r) {
            auto values = mget_reply(r.payload);
            // Values line up with keys by position: a short or long reply would pair them wrongly.
            if (values.size() != n) throw kv_value_count(n, values.size());
            return values;
          }};
}

KvCommand<void> kv_cmd_mset(const KvNamespace& ns, const std::vector<std::pair<std::string, KvValue>>& pairs,
                            std::optional<SecondsSpan> ttl) {
  if (pairs.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 pairs");
  KvRequest r{op_mset, {}};
  put_u16(r.payload, static_cast<std::uint16_t>(pairs.size()));
  // One TTL is written for the whole batch, ahead of the pairs; without a TTL it is 0.
  put_u64(r.payload, ttl_millis(ttl));
  for (const auto& [k, v] : pairs) {
    // A key that is too long throws here, while the request is still local, so no part of the
    // batch has been sent.
    put_short_text(r.payload, kv_namespaced_key(ns, k), "key");
    kv_encode_value(v, r.payload);
  }
  return {std::move(r), no_reply};
}

KvCommand<std::uint32_t> kv_cmd_mdel(const KvNamespace& ns, const std::vector<std::string>& keys) {
  return {keys_request(op_mdel, ns, keys), [](KvReply& r) { return mdel_reply(r.payload); }};
}

}  // namespace vorka::kv
