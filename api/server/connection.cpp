// api/server/connection.cpp: one HTTP/1.x connection: reading requests with their limits,
// answering them in order, the idle time-out, and the hand-over to a WebSocket session.
//
// One coroutine per connection on its worker's context. Requests are read one after another;
// pipelined requests already buffered are answered before anything is written, so their
// responses leave in one write. Nothing here blocks or takes the interpreter lock.
#include "api/server/detail.hpp"
#include "api/server/http_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstring>

#include "api/errors.hpp"

namespace vorka::api::server {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Responses buffered from pipelined requests are written once they pass this size.
constexpr std::size_t flush_threshold = 64u << 10;
// After an answer that closes the connection: what is still read and dropped, and for how long.
constexpr std::size_t linger_bytes = 256u << 10;
constexpr auto linger_time = std::chrono::milliseconds(1000);

// What the idle watch and the coroutine share; both run on the connection's context.
struct ConnState {
  explicit ConnState(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point last_activity = Clock::now();
  bool waiting = false;  // the server waits for the client's bytes
  bool done = false;
};

// Re-armed once per idle period; closes the socket when the client sent nothing for the whole
// period while the server was waiting for it.
void watch_idle(const std::shared_ptr<ConnState>& state, std::chrono::milliseconds idle) {
  state->timer.expires_at(state->last_activity + idle);
  state->timer.async_wait([state, idle](const error_code& ec) {
    if (ec || state->done) return;
    if (state->waiting && Clock::now() - state->last_activity >= idle) {
      error_code ignored;
      state->socket.close(ignored);
      return;
    }
    if (!state->waiting) state->last_activity = Clock::now();
    watch_idle(state, idle);
  });
}

// Ends the watch and closes the socket however the coroutine ends (also when its frame is
// destroyed at shutdown).
struct ConnGuard {
  std::shared_ptr<ConnState> state;
  ~ConnGuard() {
    if (!state) return;
    state->done = true;
    state->timer.cancel();
    error_code ignored;
    state->socket.close(ignored);
  }
};

std::string_view reason_phrase(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text == "<unknown-status>" ? std::string_view{} : std::string_view(text.data(), text.size());
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// HTTP/1.1 status line, the response's fields, our Date and the connection field, the body.
void append_response(std::string& out, const HttpResponse& r, bool keep_alive, unsigned version) {
  out += "HTTP/1.1 ";
  append_number(out, r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "date: ";
  out += http_date();
  out += "\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  else if (version < 11) out += "connection: keep-alive\r\n";
  out += "\r\n";
  out += r.body;
}

// The connection library's own answer to a head it cannot read: no body, and the connection
// closes.
void append_bare(std::string& out, unsigned status) {
  HttpResponse r;
  r.status = static_cast<std::uint16_t>(status);
  r.headers.emplace_back("content-length", "0");
  append_response(out, r, false, 11);
}

HttpResponse too_large(std::uint64_t length, std::uint64_t max) {
  return bad_request_response(fill("Request body too large: {} bytes (max: {})", length, max));
}

bool asks_continue(const Request& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

// Reads what the client sent next into the buffer.
asio::awaitable<error_code> read_more(ConnState& state, beast::flat_buffer& buffer) {
  state.waiting = true;
  auto [ec, n] =
      co_await state.socket.async_read_some(buffer.prepare(RequestReader::read_room(buffer)), tuple_awaitable);
  state.waiting = false;
  state.last_activity = Clock::now();
  if (!ec) buffer.commit(n);
  co_return ec;
}

// After an answer that ends the connection while the client may still be sending: the rest of
// its input is read and dropped for a moment (bounded), so that closing with unread bytes does
// not reset the connection before the client has read the answer.
asio::awaitable<void> linger(std::shared_ptr<ConnState> state) {
  error_code ignored;
  state->socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(state->socket.get_executor());
  deadline.expires_after(linger_time);
  deadline.async_wait([state](const error_code& ec) {
    if (ec) return;
    error_code e;
    state->socket.close(e);
  });
  std::size_t dropped = 0;
  std::vector<char> sink(16384);
  while (dropped < linger_bytes) {
    auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) break;
    dropped += n;
  }
  deadline.cancel();
}

}  // namespace

// GCC 12 pairs the frame's recycling allocator with the wrong delete once it inlines both into
// this coroutine (a false positive: Asio's frame operators match).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RunContext> run) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small answers go out at once
  auto state = std::make_shared<ConnState>(std::move(socket));
  ConnGuard guard{state};
  const auto idle = run->settings.connection_idle_timeout;
  const std::uint64_t max_body = run->settings.max_body_size;
  watch_idle(state, idle);

  beast::flat_buffer buffer(read_buffer_limit);
  std::string out;
  bool open = true;

  // Writes what is pending; false when the client is gone.
  auto flush = [&]() -> asio::awaitable<bool> {
    if (out.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(state->socket, asio::buffer(out), tuple_awaitable);
    out.clear();
    co_return !ec;
  };
  while (open) {
    RequestReader reader(max_body);
    RequestParser& parser = reader.parser();

    // The head. Responses wait in `out` while a further pipelined request is already buffered.
    bool head_failed = false;
    while (!parser.is_header_done()) {
      if (out.size() >= flush_threshold && !co_await flush()) co_return;
      error_code ec = reader.parse(buffer);
      if (parser.is_header_done()) break;
      if (ec != http::error::need_more) {
        append_bare(out, reader.failure().status);
        head_failed = true;
        break;
      }
      if (!co_await flush()) co_return;
      if (error_code read_ec = co_await read_more(*state, buffer)) {
        co_return;  // a clean end, a reset, or the idle watch closed it
      }
    }
    if (!head_failed) {
      if (auto refusal = reader.check_head()) {
        append_bare(out, refusal->status);
        head_failed = true;
      }
    }
    if (head_failed) {
      if (co_await flush()) co_await linger(state);
      co_return;
    }

    Request& request = parser.get();
    bool keep_alive = request.keep_alive() && !reader.must_close();
    const unsigned version = request.version();
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target_path(target);

    if (is_websocket_upgrade(request)) {
      if (auto refusal = refuse_websocket_upgrade(request, path, *run->settings.route_table)) {
        if (!parser.is_done()) keep_alive = false;  // a body we did not read
        append_response(out, *refusal, keep_alive, version);
        if (!keep_alive) break;
        continue;
      }
      if (!co_await flush()) co_return;
      state->done = true;
      state->timer.cancel();
      std::string owned_path(path);
      // Frames the client sent with its handshake are the session's first input.
      std::string early = beast::buffers_to_string(buffer.data());
      // The session owns the socket from here; the guard finds it moved out.
      co_await websocket_session(std::move(state->socket), std::move(early), parser.release(), std::move(owned_path),
                                 run);
      co_return;
    }

    const std::string_view token(request.method_string().data(), request.method_string().size());
    auto method = parse_http_method(token);
    if (!method) {
      HttpResponse r = build_http_response(
          error_response(ApiError(ApiErrorKind::method_not_allowed, "Invalid method: " + std::string(token))),
          HttpMethod::get);
      if (!parser.is_done()) keep_alive = false;
      append_response(out, r, keep_alive, version);
      if (!keep_alive) break;
      continue;
    }

    // The body, refused before it is read when its declared length is too large.
    if (auto length = parser.content_length(); length && *length > max_body) {
      append_response(out, too_large(*length, max_body), false, version);
      if (co_await flush()) co_await linger(state);
      co_return;
    }
    if (!parser.is_done() && asks_continue(request)) out += "HTTP/1.1 100 Continue\r\n\r\n";
    bool body_failed = false;
    while (!parser.is_done()) {
      error_code ec = reader.parse(buffer);
      if (parser.is_done()) break;
      if (ec != http::error::need_more) {
        append_response(out, bad_request_response(reader.failure().text), false, version);
        body_failed = true;
        break;
      }
      if (!co_await flush()) co_return;
      if (error_code read_ec = co_await read_more(*state, buffer)) {
        co_return;  // the client went away mid-body: nobody to answer
      }
    }
    if (body_failed) {
      if (co_await flush()) co_await linger(state);
      co_return;
    }

    HandlerResponse answer = co_await dispatch_request(run, request, path, *method);
    HttpResponse response = build_http_response(std::move(answer), *method);
    append_response(out, response, keep_alive, version);
    open = keep_alive;
  }
  if (co_await flush()) {
    state->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorka::api::server
