// fetch/exchange.hpp: sending requests and reading responses, as Asio coroutines.
//
//   auto out = co_await fetch_send_json(client, std::move(builder));    // whole body read
//   if (auto* e = std::get_if<FetchError>(&out)) ...
//
//   auto head = co_await fetch_send_request(client, std::move(prepared)); // done at the head
//   BodyStream chunks = fetch_body_chunk_stream(std::move(std::get<ReceivedResponse>(head)));
//   while (auto item = co_await chunks.next()) ...                       // text or FetchError
//
// Each request is sent once, never retried. Redirects are followed here, not by libcurl:
// 301, 302 and 303 turn into GET without a body (HEAD stays HEAD), 307 and 308 keep both;
// only http and https targets; at most max_redirects hops under one total time-out. A hop to
// another origin (scheme, host or port) drops Authorization, Proxy-Authorization, Cookie and
// every caller header whose name holds "key", "token", "secret" or "auth".
// Time-outs: the client's (or the request's) total time-out bounds the whole exchange of
// fetch_send_json; for a received response it bounds the way to the head, and after that
// the body may stall for at most that long between pieces while the reader keeps up.
// Errors: "builder error" (nothing sent), "error sending request for url (...)" (connecting,
// TLS, the request, waiting for the head; cause connect before the connection is up, timeout
// after), "error following redirect for url (...)", "request or response body error for url
// (...)" and "error decoding response body for url (...)"; URLs masked (fetch/url.hpp).
// Dropping an awaitable or a response abandons its transfer; its connection may be closed.
// Threads: the coroutines may run on any io thread; the transfer itself lives on the
// client's. No Python anywhere.
#pragma once

#include "core/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fetch/body.hpp"
#include "fetch/client.hpp"
#include "fetch/head.hpp"
#include "fetch/request.hpp"

namespace vorka::fetch {

template <class T>
using Outcome = std::variant<T, FetchError>;

struct FetchResponse {
  std::uint16_t status = 0;
  std::string http_version;  // "HTTP/1.1", "HTTP/2.0" ...
  HeaderList headers;        // lower-case names; one entry per line (repeats kept apart)
  Body body;
  std::string url;           // final, after redirects
  std::uint64_t latency_ms = 0;
};

class Transfer;

// A response whose head has arrived and whose body is unread.
class ReceivedResponse {
 public:
  ReceivedResponse(std::shared_ptr<Transfer> transfer, FetchResponse head);
  ReceivedResponse(ReceivedResponse&&) noexcept;
  ReceivedResponse& operator=(ReceivedResponse&&) noexcept;
  ~ReceivedResponse();  // abandons an unread body

  std::uint16_t status() const noexcept { return head_.status; }
  const std::string& http_version() const noexcept { return head_.http_version; }
  const HeaderList& headers() const noexcept { return head_.headers; }
  const std::string& url() const noexcept { return head_.url; }
  std::uint64_t latency_ms() const noexcept { return head_.latency_ms; }

 private:
  friend class BodyStream;
  friend boost::asio::awaitable<Outcome<Body>> fetch_execute_request(ReceivedResponse& response);
  std::shared_ptr<Transfer> transfer_;
  FetchResponse head_;
};

// The body as pieces in arrival order; a failure comes as one FetchError of kind network
// ("Network error: {}") and then the end. Memory stays bounded when the reader stops: the
// transfer pauses once stream_window bytes wait unread.
class BodyStream {
 public:
  static constexpr std::size_t stream_window = 1u << 20;

  explicit BodyStream(ReceivedResponse response);
  BodyStream(BodyStream&&) noexcept;
  ~BodyStream();
  boost::asio::awaitable<std::optional<Outcome<std::string>>> next();
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const noexcept { return {0, std::nullopt}; }

 private:
  std::shared_ptr<Transfer> transfer_;
  std::deque<std::string> pending_;  // pieces handed over together, given out one by one
  bool ended_ = false;
};

// Starts the clock, builds, sends and reads the whole body.
boost::asio::awaitable<Outcome<FetchResponse>> fetch_execute(FetchClientRef client, FetchRequest request);
boost::asio::awaitable<Outcome<FetchResponse>> fetch_send_json(FetchClientRef client, FetchRequestBuilder request);
// Sends a built request; completes at the head. A build fault carried by `request` fails here.
boost::asio::awaitable<Outcome<ReceivedResponse>> fetch_send_request(
    FetchClientRef client, PreparedRequest request,
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
boost::asio::awaitable<Outcome<Body>> fetch_execute_request(ReceivedResponse& response);
BodyStream fetch_body_chunk_stream(ReceivedResponse response);

// The bytes as text; "Invalid UTF-8 in response: {}" (kind response) when they are not UTF-8.
Outcome<std::string> fetch_response_text(std::string_view body);
// The decoder's description of the first invalid sequence, as Python's UnicodeDecodeError
// reason and the providers' texts show it; `start` and `end` bound the sequence.
std::string utf8_fault_text(std::string_view bytes, std::size_t& start, std::size_t& end);

}  // namespace vorka::fetch
