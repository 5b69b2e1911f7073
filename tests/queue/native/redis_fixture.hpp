// tests/queue/native/redis_fixture.hpp: the test Redis, a synchronous "worker" client, a MONITOR
// reader, and running the backend's coroutines to completion from a test thread.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "core/process_runtime.hpp"
#include "queue/backend.hpp"

namespace vorka::queue::testing {

inline int redis_port() {
  const char* p = std::getenv("VORKA_REDIS_PORT");
  return p ? std::atoi(p) : 56379;
}
inline std::string redis_url(int db = 0) {
  return "redis://127.0.0.1:" + std::to_string(redis_port()) + (db ? "/" + std::to_string(db) : "");
}

// A key prefix of this test's own: ctest runs test binaries side by side on one server.
inline std::string random_prefix() {
  std::random_device rd;
  return "vq" + std::to_string(rd()) + std::to_string(rd());
}

// Runs a coroutine on an io thread and waits for its result (or its exception).
template <class T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(io_threads().next(), std::move(work), boost::asio::use_future).get();
}

class SyncRedis {
 public:
  SyncRedis() : c_(redisConnect("127.0.0.1", redis_port())) {
    if (!c_ || c_->err) throw std::runtime_error("test Redis not reachable");
  }
  ~SyncRedis() { redisFree(c_); }
  // A command whose reply is text, a number or nil ("(nil)"), written as the reply shows it.
  std::string cmd(const std::vector<std::string>& argv) {
    std::vector<const char*> p;
    std::vector<std::size_t> l;
    for (const auto& a : argv) p.push_back(a.data()), l.push_back(a.size());
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), p.data(), l.data()));
    if (!r) throw std::runtime_error("test Redis connection failed");
    std::string out = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                      : r->type == REDIS_REPLY_NIL   ? "(nil)"
                      : r->str                       ? std::string(r->str, r->len)
                                                     : "(array)";
    freeReplyObject(r);
    return out;
  }
  redisContext* raw() { return c_; }

 private:
  redisContext* c_;
};

// Everything the server runs while it is open, as MONITOR lines.
class Monitor {
 public:
  Monitor() {
    EXPECT_EQ(redis_.cmd({"MONITOR"}), "OK");
    timeval tv{0, 200'000};
    redisSetTimeout(redis_.raw(), tv);
  }
  // The lines up to a marker this test sends, so nothing still in flight is missed.
  std::vector<std::string> lines_until_marker(const std::string& marker) {
    SyncRedis().cmd({"ECHO", marker});
    std::vector<std::string> out;
    for (;;) {
      void* r = nullptr;
      if (redisGetReply(redis_.raw(), &r) != REDIS_OK || !r) break;
      auto* reply = static_cast<redisReply*>(r);
      std::string line(reply->str ? reply->str : "", reply->str ? reply->len : 0);
      freeReplyObject(reply);
      if (line.find(marker) != std::string::npos) break;
      out.push_back(line);
    }
    return out;
  }

 private:
  SyncRedis redis_;
};

// The command part of a MONITOR line: `"SETEX" "k" "86400" "\"PENDING\""`.
inline std::string command_of(const std::string& line) {
  auto at = line.find("] ");
  return at == std::string::npos ? line : line.substr(at + 2);
}
// The client address of a MONITOR line.
inline std::string client_of(const std::string& line) {
  auto open = line.find('['), close = line.find(']');
  return line.substr(open + 1, close - open - 1);
}

// The commands of the clients that touched keys with this prefix, in order.
inline std::vector<std::string> commands_of_clients_using(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> clients, out;
  for (const auto& l : lines)
    if (l.find(prefix) != std::string::npos) clients.push_back(client_of(l));
  for (const auto& l : lines)
    if (std::find(clients.begin(), clients.end(), client_of(l)) != clients.end()) out.push_back(command_of(l));
  return out;
}

template <class F>
std::string error_of(F&& f, ErrorKind* kind = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (kind) *kind = e.kind();
    return e.message();
  }
  return "(no error)";
}

}  // namespace vorka::queue::testing
