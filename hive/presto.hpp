// hive/presto.hpp: PrestoClient, the settings and HTTP client of one Presto connection, and
// presto_execute, the exchange of one statement.
//
//   auto client = PrestoClient::open("http://coordinator:8080", "hive", "default", "ann", std::nullopt);
//   QueryResult r = co_await presto_execute(client, "SELECT 1");   // throws vorka::Error
//
// One statement: POST /v1/statement, then GET each `nextUri` with the same headers until a
// reply has none; the rows of every page are gathered. Each request has its own 10 s limit.
// 502, 503 and 504 on a poll are retried three times; polls that bring nothing back wait,
// growing to 1 s. The statements of one client run one after another: an asynchronous mutex
// (a channel of one token) is held for the whole exchange, and a waiting task holds no
// thread. Leaving early (cancelled, failed) with a `nextUri` still pending sends a DELETE for
// it in the background. Threads: the coroutine runs on any io thread; no Python.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/client.hpp"
#include "hive/result.hpp"

namespace vorka {
class AsyncMutex;  // core/async_mutex.hpp
}

namespace vorka::hive {

class PrestoClient {
 public:
  // Throws ValueError "Invalid URL: {}" or RuntimeError with the HTTP client's text.
  static std::shared_ptr<PrestoClient> open(std::string_view url, std::string catalog, std::string schema,
                                            std::optional<std::string> user, std::optional<std::string> password);
  PrestoClient(const PrestoClient&) = delete;
  PrestoClient& operator=(const PrestoClient&) = delete;
  ~PrestoClient();

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  bool use_https() const noexcept { return use_https_; }
  std::string statement_url() const;

 private:
  PrestoClient() = default;
  friend boost::asio::awaitable<QueryResult> presto_execute(std::shared_ptr<PrestoClient> client, std::string query);

  std::string host_, catalog_, schema_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;  // kept, never sent
  std::uint16_t port_ = 8080;
  bool use_https_ = false;
  fetch::FetchClientRef client_;
  std::shared_ptr<AsyncMutex> lock_;  // one statement at a time
};

// The host used when a URL names none ("localhost" might resolve to ::1 first).
inline constexpr std::string_view loopback_host = "127.0.0.1";

boost::asio::awaitable<QueryResult> presto_execute(std::shared_ptr<PrestoClient> client, std::string query);

// The reply body as text after its Content-Type charset (UTF-8 when none or unknown; a BOM
// selects UTF-8 or UTF-16 and is dropped; malformed sequences become U+FFFD).
std::string reply_text(std::string_view body, std::string_view content_type);

}  // namespace vorka::hive
