// api/server/http_connection.cpp: one HTTP/1.x connection: reading requests with their limits,
// answering them in order through the server's Exchange, the idle time-out, the linger after a
// refusal, and the stop of a server's connections.
//
// One coroutine per connection on its socket's executor. Requests are read one after another;
// pipelined requests already buffered are answered before anything is written, so their
// responses leave in one write. Nothing here blocks or takes the interpreter lock.
#include "api/server/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <poll.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace vorka::api::server {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What the idle watch, the coroutine and a stop share; all run on the connection's executor.
struct ConnState {
  explicit ConnState(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point last_activity = Clock::now();
  bool waiting = false;  // the server waits for the client's bytes
  bool between = false;  // ... and none of the next request has arrived
  bool stopping = false; // the server stops: no further request is read
  bool done = false;
  std::uint64_t answering = 0;  // odd while the Exchange works on an answer (see watch_departure)
  std::unique_ptr<asio::steady_timer> look_again;  // the departure watch's, made on first use
};

// Ends the watch, leaves the set and closes the socket however the coroutine ends (also when
// its frame is destroyed at shutdown).
struct ConnGuard {
  std::shared_ptr<ConnState> state;
  std::shared_ptr<ConnectionSet> set;
  ConnectionSet::Entry entry{};
  bool listed = false;
  ~ConnGuard() {
    if (listed) set->remove(entry);
    if (!state) return;
    state->done = true;
    state->timer.cancel();
    error_code ignored;
    state->socket.close(ignored);
  }
};

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Responses buffered from pipelined requests are written once they pass this size.
constexpr std::size_t flush_threshold = 64u << 10;
// After an answer that closes the connection: what is still read and dropped, and for how long.
// Enough for a client that sends a body somewhat past the limit (an 11 MiB upload refused at
// 10 MiB) to finish sending it and then read the answer, which a close with its bytes unread
// would destroy (the reset discards what the client has not read yet).
constexpr std::size_t linger_bytes = 32u << 20;
constexpr auto linger_time = std::chrono::milliseconds(5000);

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

// Nothing is read while the Exchange works on an answer, which may take long (a handler that
// awaits something): a client that leaves meanwhile would hold its socket until the answer
// came. This watch closes the socket at once on the client's end of stream or a reset; the
// answer is then dropped when it comes (the handler itself runs to its end). Bytes of a
// further request hold the readiness, so the watch then looks again every departure_look.
constexpr auto departure_look = std::chrono::milliseconds(250);

void watch_departure(const std::shared_ptr<ConnState>& state, std::uint64_t answering, bool bytes_waiting) {
  auto look = [state, answering](const error_code& ec) {
    if (ec || state->done || state->answering != answering) return;
    if (peer_gone(state->socket)) {
      error_code ignored;
      state->socket.close(ignored);
      return;
    }
    watch_departure(state, answering, true);
  };
  if (!bytes_waiting) return state->socket.async_wait(tcp::socket::wait_read, look);
  if (!state->look_again) state->look_again = std::make_unique<asio::steady_timer>(state->socket.get_executor());
  state->look_again->expires_after(departure_look);
  state->look_again->async_wait(look);
}

// On the connection's executor, when its server stops.
void stop_connection(const std::shared_ptr<ConnState>& state, std::chrono::milliseconds limit) {
  if (state->done) return;
  state->stopping = true;
  error_code ignored;
  if (state->waiting && state->between) {
    state->socket.close(ignored);
    return;
  }
  // The exchange in progress gets until the deadline; the timer keeps itself alive.
  auto deadline = std::make_shared<asio::steady_timer>(state->socket.get_executor());
  deadline->expires_after(limit);
  deadline->async_wait([state, deadline](const error_code& ec) {
    if (ec || state->done) return;
    error_code e;
    state->socket.close(e);
  });
}

std::string_view reason_phrase(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text == "<unknown-status>" ? std::string_view{} : std::string_view(text.data(), text.size());
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The connection library's own answer to a head it cannot read: no body, and the connection
// closes.
void append_bare(std::string& out, unsigned status) {
  HttpResponse r;
  r.status = static_cast<std::uint16_t>(status);
  r.headers.emplace_back("content-length", "0");
  append_response(out, r, false, 11);
}

// HTTP/1.0 has no interim answers: such a client gets only the final one.
bool asks_continue(const Request& request) {
  auto it = request.find(http::field::expect);
  return request.version() >= 11 && it != request.end() && beast::iequals(it->value(), "100-continue");
}

// Reads what the client sent next into the buffer.
asio::awaitable<error_code> read_more(ConnState& state, beast::flat_buffer& buffer, bool between) {
  state.waiting = true;
  state.between = between;
  auto [ec, n] =
      co_await state.socket.async_read_some(buffer.prepare(RequestReader::read_room(buffer)), tuple_awaitable);
  state.waiting = false;
  state.between = false;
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
  std::vector<char> sink(65536);
  while (dropped < linger_bytes) {
    auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (ec) break;
    dropped += n;
  }
  deadline.cancel();
}

}  // namespace

asio::awaitable<void> Exchange::take_over(tcp::socket, std::string, Request, std::string) const { co_return; }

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

std::string_view http_date() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // By hand: strftime's day and month names follow the locale.
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                          months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {text, length};
}

// ---- ConnectionSet ----

bool ConnectionSet::add(const std::shared_ptr<ConnState>& state, Entry& entry) {
  std::lock_guard lock(m_);
  if (stopping_) return false;
  entry = live_.insert(live_.end(), state);
  return true;
}

void ConnectionSet::remove(Entry entry) {
  std::lock_guard lock(m_);
  live_.erase(entry);
}

bool ConnectionSet::stopping() const {
  std::lock_guard lock(m_);
  return stopping_;
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(m_);
  return live_.size();
}

void ConnectionSet::stop(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<ConnState>> states;
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    stopping_ = true;
    limit_ = limit;
    for (auto& weak : live_)
      if (auto s = weak.lock()) states.push_back(std::move(s));
  }
  // Each connection's state belongs to its executor: the stop runs there.
  for (auto& s : states) asio::post(s->socket.get_executor(), [s, limit] { stop_connection(s, limit); });
}

// ---- the connection ----

asio::awaitable<void> serve_http_connection(tcp::socket socket, ConnectionLimits limits,
                                            std::shared_ptr<const Exchange> exchange,
                                            std::shared_ptr<ConnectionSet> set) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small answers go out at once
  auto state = std::make_shared<ConnState>(std::move(socket));
  ConnGuard guard{state, set};
  if (set) {
    if (!set->add(state, guard.entry)) co_return;
    guard.listed = true;
  }
  const std::uint64_t max_body = limits.max_body;
  watch_idle(state, limits.idle_timeout);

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
  // Sends what is pending, then reads and drops the client's rest for a moment.
  auto close_after = [&]() -> asio::awaitable<void> {
    if (co_await flush()) co_await linger(state);
  };
  while (open && !state->stopping) {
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
      const bool between = buffer.size() == 0 && !parser.got_some();
      if (between && state->stopping) co_return;
      if (error_code read_ec = co_await read_more(*state, buffer, between)) {
        co_return;  // a clean end, a reset, the idle watch or a stop closed it
      }
    }
    if (!head_failed) {
      if (auto refusal = reader.check_head()) {
        append_bare(out, refusal->status);
        head_failed = true;
      }
    }
    if (head_failed) {
      co_await close_after();
      co_return;
    }

    Request& request = parser.get();
    bool keep_alive = request.keep_alive() && !reader.must_close();
    const unsigned version = request.version();
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target_path(target);

    HeadStep step = exchange->on_head(request, path);
    if (step.kind == HeadStep::Kind::take_over) {
      if (!co_await flush()) co_return;
      state->done = true;
      state->timer.cancel();
      std::string owned_path(path);
      // Bytes the client sent with its head are the new protocol's first input.
      std::string early = beast::buffers_to_string(buffer.data());
      // The Exchange owns the socket from here; the guard finds it moved out.
      co_await exchange->take_over(std::move(state->socket), std::move(early), parser.release(),
                                   std::move(owned_path));
      co_return;
    }
    if (step.kind == HeadStep::Kind::answer) {
      if (!parser.is_done() || state->stopping) keep_alive = false;  // a body we did not read
      append_response(out, step.response, keep_alive, version);
      if (!keep_alive) break;
      continue;
    }

    // The body, refused before it is read when its declared length is too large.
    const bool needed = step.kind == HeadStep::Kind::read_body;
    bool body_whole = true;
    if (auto length = parser.content_length(); length && *length > max_body) {
      if (needed) {
        append_response(out, exchange->too_large(*length, max_body), false, version);
        co_await close_after();
        co_return;
      }
      body_whole = false;
    }
    if (body_whole && !parser.is_done() && asks_continue(request)) out += "HTTP/1.1 100 Continue\r\n\r\n";
    while (body_whole && !parser.is_done()) {
      error_code ec = reader.parse(buffer);
      if (parser.is_done()) break;
      if (ec != http::error::need_more) {
        if (needed) {
          append_response(out, exchange->body_failed(reader.failure()), false, version);
          co_await close_after();
          co_return;
        }
        body_whole = false;
        break;
      }
      if (!co_await flush()) co_return;
      if (error_code read_ec = co_await read_more(*state, buffer, false)) {
        co_return;  // the client went away mid-body: nobody to answer
      }
    }

    watch_departure(state, ++state->answering, false);
    HttpResponse response = co_await exchange->respond(request, path);
    ++state->answering;
    if (state->look_again) state->look_again->cancel();
    if (!state->socket.is_open()) co_return;  // the client left: the answer is dropped
    state->socket.cancel(ignored);            // the departure watch's wait
    if (!body_whole || state->stopping) keep_alive = false;
    append_response(out, response, keep_alive, version);
    if (!body_whole) {
      co_await close_after();
      co_return;
    }
    open = keep_alive;
  }
  if (co_await flush()) {
    state->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

bool peer_gone(tcp::socket& socket) {
  // POLLRDHUP: the client's FIN, seen even behind bytes not yet read.
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace vorka::api::server
