// bench/kv/kv_bench_server.cpp: a small store server for the key-value protocol, on one Asio
// thread (as Redis serves on one). The benchmark's server side, and a second store for the
// tests; never installed. Usage: kv_bench_server PORT (listens on 127.0.0.1 only).
#include <boost/asio/as_tuple.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Serves framed binary requests over TCP from two in-memory maps, one for values and one for
// locks. listen spawns a serve coroutine per connection; serve reads a five-byte head and its
// payload, passes them to answer, and writes one reply before reading the next request. answer
// parses with Reader, which throws Malformed on short input or an unknown tag, and builds replies
// with frame and flag. The maps need no mutex, because a single thread runs the io_context and
// answer does not suspend. Expired entries are dropped when a request next touches their key.
constexpr std::uint32_t max_payload = 64u << 20;

struct Entry {
  std::string value;  // one encoded value
  // Empty means that the entry does not expire.
  std::optional<Clock::time_point> expiry;
};
struct Lock {
  std::string owner;
  Clock::time_point expiry;
};

std::unordered_map<std::string, Entry> store;
std::unordered_map<std::string, Lock> locks;

struct Malformed {};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  std::uint64_t u(int n) {
    // p_ never passes s_.size(), so the subtraction cannot wrap.
    if (s_.size() - p_ < static_cast<std::size_t>(n)) throw Malformed{};
    std::uint64_t v = 0;
    // Big-endian, the mirror of put: bytes 0x01 0x2C read as 300.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s_[p_++]);
    return v;
  }
  std::string_view take(std::size_t n) {
    if (s_.size() - p_ < n) throw Malformed{};
    auto r = s_.substr(p_, n);
    p_ += n;
    return r;
  }
  std::string_view short_text() { return take(static_cast<std::size_t>(u(2))); }
  // The bytes of one encoded value (its extent only; the content is not checked).
  std::string_view value(int depth = 0) {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack.
    if (depth > 128) throw Malformed{};
    std::size_t start = p_;
    auto tag = u(1);
    switch (tag) {
      case 0: break;
      case 1: case 2: take(8); break;
      case 3: take(static_cast<std::size_t>(u(2))); break;
      case 4: case 5: take(static_cast<std::size_t>(u(4))); break;
      // An inflated count ends in Malformed, since each item consumes at least one byte.
      case 6: for (auto c = u(4); c; --c) value(depth + 1); break;
      case 7: for (auto c = u(4); c; --c) { short_text(); value(depth + 1); } break;
      case 9: for (auto c = u(4); c; --c) short_text(); break;
      case 10: for (auto c = u(4); c; --c) { short_text(); take(8); } break;
      default: throw Malformed{};
    }
    return s_.substr(start, p_ - start);
  }
  std::string_view rest() { return take(s_.size() - p_); }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

void put(std::string& out, std::uint64_t v, int n) {
  // Writes the low n bytes of v, most significant first.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A reply is a status byte, a four-byte length and the payload. Status 0 is success, 1 a missing
// key and 2 an error with its text.
std::string frame(std::uint8_t status, std::string_view payload = {}) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(status));
  put(out, payload.size(), 4);
  out += payload;
  return out;
}

// The explicit length matters: built from the bare literal, the view of "\x00" would be empty.
std::string flag(bool b) { return frame(0, b ? std::string_view("\x01", 1) : std::string_view("\x00", 1)); }

// The returned pointer stays valid until that entry is erased, as unordered_map does not move
// elements on insertion.
Entry* live(const std::string& key) {
  auto it = store.find(key);
  if (it == store.end()) return nullptr;
  if (it->second.expiry && Clock::now() >= *it->second.expiry) {
    store.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<Clock::time_point> expiry_of(std::uint64_t ttl_ms) {
  if (!ttl_ms) return std::nullopt;
  // The cap of 2^40 ms, about 34 years, keeps the time point arithmetic from overflowing.
  return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ttl_ms, 1ull << 40)));
}

std::string answer(std::uint8_t op, std::string_view p) {
  Reader r(p);
  switch (op) {
    case 1: {
      auto* e = live(std::string(p));
      return e ? frame(0, e->value) : frame(1);
    }
    case 2: case 10: {
      std::string key(r.short_text());
      auto ttl = r.u(8);
      // Parsed before the store is touched, so a malformed value changes nothing.
      auto v = r.value();
      // Opcode 10 writes only when no live entry exists; an expired one counts as absent.
      if (op == 10 && live(key)) return flag(false);
      store[key] = Entry{std::string(v), expiry_of(ttl)};
      return op == 2 ? frame(0) : flag(true);
    }
    case 3: {
      std::string key(p);
      // live runs before the erase so that an expired key is reported as not deleted.
      bool had = live(key) != nullptr;
      store.erase(key);
      return flag(had);
    }
    case 4: return flag(live(std::string(p)) != nullptr);
    case 5: case 6: {
      std::string key(r.short_text());
      auto amount = static_cast<std::int64_t>(r.u(8));
      std::int64_t n = 0;
      auto* e = live(key);
      if (e) {
        // An integer is tag 1 followed by eight big-endian bytes, nine in total.
        if (e->value.size() != 9 || e->value[0] != 1) return frame(2, "value is not an integer");
        Reader vr(std::string_view(e->value).substr(1));
        n = static_cast<std::int64_t>(vr.u(8));
      }
      std::int64_t out = 0;
      // On overflow the stored value is left as it was.
      if (op == 5 ? __builtin_add_overflow(n, amount, &out) : __builtin_sub_overflow(n, amount, &out))
        return frame(2, "increment or decrement would overflow");
      std::string v(1, '\x01');
      put(v, static_cast<std::uint64_t>(out), 8);
      // Updating in place keeps the existing expiry, while a new counter starts from 0 and gets
      // none.
      if (e) e->value = std::move(v);
      else store[key] = Entry{std::move(v), std::nullopt};
      std::string reply;
      put(reply, static_cast<std::uint64_t>(out), 8);
      return frame(0, reply);
    }
    case 8: return frame(0, "PONG");
    case 9: return frame(0, "kv bench server");
    case 11: case 12: case 13: {
      std::string key(r.short_text());
      std::string owner(r.short_text());
      auto now = Clock::now();
      auto it = locks.find(key);
      // Dropping an expired lock first lets the three operations treat it as not held.
      if (it != locks.end() && it->second.expiry <= now) {
        locks.erase(it);
        it = locks.end();
      }
      if (op == 12) {
        if (it == locks.end() || it->second.owner != owner) return flag(false);
        locks.erase(it);
        return flag(true);
      }
      auto ttl = r.u(8);
      // Opcode 11 acquires and fails on any held lock, even one of the same owner. Opcode 13
      // renews and needs the current owner; opcode 12 above releases under the same condition.
      if (op == 11 && it != locks.end()) return flag(false);
      if (op == 13 && (it == locks.end() || it->second.owner != owner)) return flag(false);
      locks[key] = Lock{owner, now + std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ttl, 1ull << 40)))};
      return flag(true);
    }
    case 14: case 16: {
      auto c = r.u(2);
      std::string out;
      std::uint32_t deleted = 0;
      if (op == 14) put(out, c, 2);
      for (; c; --c) {
        std::string key(r.short_text());
        auto* e = live(key);
        if (op == 14) {
          // Values follow in request order, and a missing key is a lone tag 0, so positions still
          // match the requested keys.
          out += e ? std::string_view(e->value) : std::string_view("\x00", 1);
        } else if (e) {
          store.erase(key);
          // A key repeated in the request counts once, because it is gone by the second lookup.
          ++deleted;
        }
      }
      if (op == 16) put(out, deleted, 4);
      return frame(0, out);
    }
    case 15: {
      auto c = r.u(2);
      auto ttl = r.u(8);
      for (; c; --c) {
        std::string key(r.short_text());
        store[key] = Entry{std::string(r.value()), expiry_of(ttl)};
      }
      return frame(0);
    }
    default: return frame(2, "unknown opcode");
  }
}

// Takes the socket by value, so the coroutine owns it and the connection closes when it returns.
asio::awaitable<void> serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::string payload;
  for (;;) {
    char head[5];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(head, 5), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::uint32_t len = 0;
    for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
    // An oversized length ends the connection before any payload buffer is allocated.
    if (len > max_payload) co_return;
    payload.resize(len);
    if (len) {
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(payload.data(), len), asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return;
    }
    std::string reply;
    try {
      reply = answer(static_cast<std::uint8_t>(head[0]), payload);
    } catch (const Malformed&) {
      // The whole payload has already been read, so the stream is still aligned on the next
      // request and the connection can continue.
      reply = frame(2, "malformed request");
    }
    auto [ec3, w] = co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (ec3) co_return;
  }
}

// The acceptor is held by reference and must outlive this coroutine; main keeps it alive while
// io.run() executes.
asio::awaitable<void> listen(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
}
