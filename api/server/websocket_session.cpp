// api/server/websocket_session.cpp: one WebSocket connection after the 101: framing, the link
// to the Python side, pings, the idle time-out and the close codes.
//
// Two coroutines share the session on its worker's context (so no locks between them): the
// reader takes client messages and queues them for Python, waiting for room when the queue
// is full; the writer sends what Python queued, pings, and watches the idle and pong
// time-outs. The first to end the session sends the close frame (if the ending has one) and
// closes the socket, which ends the other. While the reader waits for room nothing is read:
// the pings still go out, since a client that has gone answers one with a reset (a FIN of
// its own may never arrive, queued behind the bytes we do not take), but neither the pong
// nor the idle time-out counts then, as nothing the client sends can be seen.
// A client gone (read error, end of stream, failed send or ping) ends the session at once, and
// what it sent that Python has not taken is dropped: the handler's next receive() gets the
// final close message.
// Close frames wait at most 5 s for the client's answer.
// Memory: a step that fails for want of memory ends the session (the client sees its socket
// closed, the handler its close); the wake-ups between the two sides and the session's end
// (~Session, when the reader and the writer have both let it go) allocate nothing.
#include "api/server/detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include "core/awaitable.hpp"
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "api/server/ws_frame_filter.hpp"
#include "api/server/ws_link.hpp"
#include "core/native_thread.hpp"
#include "core/reserved_post.hpp"

namespace vorka::api::server {
namespace {

namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr std::string_view message_too_large = "Message too large";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = 64u << 10;
constexpr auto client_check = std::chrono::milliseconds(500);

// Seconds from an unsigned setting; 100 years stands for anything longer, which no clock reaches.
std::chrono::seconds setting_seconds(std::uint64_t secs) {
  constexpr std::uint64_t cap = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, cap)));
}

// The client's bytes as the framing layer reads them: first those the HTTP reader took after
// the handshake, then the socket's, through the frame watch (api/server/ws_frame_filter.hpp).
class ClientStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  ClientStream(tcp::socket socket, const std::string& early) : socket_(std::move(socket)), filter_(early) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  // Bytes held by the watch go first; otherwise the socket's are read straight into the
  // caller's buffer and watched there.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer b = *it; b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, first, step = Step::start](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (step == Step::direct) {
            if (ec) return self.complete(ec, 0);
            std::size_t ready = filter_.filter_in_place(static_cast<unsigned char*>(first.data()), n);
            if (ready > 0) return self.complete(error_code{}, ready);
          } else if (step == Step::held) {
            if (ec) return self.complete(ec, 0);
            filter_.commit(n);
          }
          if (filter_.has_ready()) {
            if (step == Step::start) {
              step = Step::posted;  // never complete inside the initiating call
              return asio::post(socket_.get_executor(), std::move(self));
            }
            return self.complete(error_code{}, filter_.take(static_cast<unsigned char*>(first.data()), first.size()));
          }
          if (filter_.empty() && first.size() > 0) {
            step = Step::direct;
            return socket_.async_read_some(first, std::move(self));
          }
          // A few undecided bytes are held: the next ones join them there.
          step = Step::held;
          unsigned char* room = filter_.prepare(read_chunk);
          socket_.async_read_some(asio::buffer(room, filter_.room()), std::move(self));
        },
        token, socket_);
  }

  // Writes pass unchanged, except two kinds that the framing layer makes on its own: the heads
  // of its handshake answers, which name it in a Server field (dropped), and the close frame it
  // answers with (see close_answer()).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const std::size_t offered = asio::buffer_size(buffers);
    std::shared_ptr<const std::string> replaced;
    if (heads_) {
      replaced = std::make_shared<const std::string>(pass_heads(beast::buffers_to_string(buffers)));
    } else if (!continuing_ && !own_close_ && offered >= 2 && offered <= 127) {
      // A write that starts a frame; a close frame is short.
      std::string bytes = beast::buffers_to_string(buffers);
      if (static_cast<unsigned char>(bytes[0]) == 0x88) {
        if (auto frame = close_answer(bytes)) replaced = std::make_shared<const std::string>(std::move(*frame));
      }
    }
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, offered, replaced, started = false](auto& self, error_code ec = {},
                                                           std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (!replaced) return socket_.async_write_some(buffers, std::move(self));
            return asio::async_write(socket_, asio::buffer(*replaced), std::move(self));
          }
          if (replaced) n = ec ? 0 : offered;  // the framing layer's bytes count as written
          continuing_ = !ec && n < offered;     // the rest of the same write comes next
          self.complete(ec, n);
        },
        token, socket_);
  }

  const std::optional<ClientClose>& client_close() const noexcept { return filter_.client_close(); }
  // The session sends a close of its own: written as the framing layer makes it.
  void own_close() noexcept { own_close_ = true; }

 private:
  enum class Step : std::uint8_t { start, posted, direct, held };

  // Handshake answers: each head without its Server field; an interim (1xx other than 101)
  // head is followed by another; after the final one everything passes.
  std::string pass_heads(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!heads_) {
        out.append(bytes, i);
        break;
      }
      head_ += bytes[i];  // byte by byte: the framing layer's heads are a few hundred bytes
      if (!head_.ends_with("\r\n\r\n")) continue;
      const bool interim = head_.starts_with("HTTP/1.1 1") && !head_.starts_with("HTTP/1.1 101");
      std::size_t start = 0;
      while (start < head_.size()) {
        std::size_t end = head_.find("\r\n", start) + 2;
        std::string_view line(head_.data() + start, end - start);
        if (!(line.size() > 7 && beast::iequals(line.substr(0, 7), "server:"))) out += line;
        start = end;
      }
      head_.clear();
      heads_ = interim;
    }
    return out;
  }

  // The close frame the framing layer answers with: it echoes the client's code without its
  // reason, answers a reason that is not UTF-8 with 1002 and a message over the limit with a
  // bare 1009. Sent instead: the client's close unchanged (or no status when it had none), 1007,
  // and 1009 with the session's reason. Anything else goes as it is.
  std::optional<std::string> close_answer(const std::string& frame) const {
    std::uint16_t code = 0;
    std::string_view reason;
    const auto& client = filter_.client_close();
    if (client && client->valid) {
      if (!client->has_status) return std::string("\x88\x00", 2);
      code = client->code;
      reason = client->reason;
    } else if (client && client->bad_reason) {
      code = 1007;
    } else if (frame == std::string_view("\x88\x02\x03\xF1", 4)) {  // 1009, no reason
      code = 1009;
      reason = message_too_large;
    } else {
      return std::nullopt;
    }
    std::string out;
    out += static_cast<char>(0x88);
    out += static_cast<char>(2 + reason.size());  // a client's reason is at most 123 bytes
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
    out += reason;
    return out;
  }

  tcp::socket socket_;
  FrameFilter filter_;
  std::string head_;          // a handshake head being written
  bool heads_ = true;         // the handshake answer is still being written
  bool continuing_ = false;   // the last write took only part of what it was offered
  bool own_close_ = false;
};

// The closing handshake's end, found by the framing layer through this type.
template <class Handler>
void async_teardown(beast::role_type role, ClientStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

struct Session;

// Wakes one of a session's timers on its own context, through a post whose room was taken with
// the session: a wake comes from destructors and from the other side's every push and pop, and
// one lost to a failed allocation left the session asleep until its next deadline (none, with
// pings and the idle time-out off). One post is queued at a time; a wake meanwhile is that one.
class TimerWaker final : public WsWaker, public std::enable_shared_from_this<TimerWaker> {
 public:
  TimerWaker(std::weak_ptr<Session> session, asio::steady_timer Session::*timer, std::shared_ptr<ContextRef> ref)
      : session_(std::move(session)), timer_(timer), ref_(std::move(ref)) {}
  void wake() noexcept override;

 private:
  std::weak_ptr<Session> session_;
  asio::steady_timer Session::*timer_;
  std::shared_ptr<ContextRef> ref_;  // cut before the contexts are destroyed
  ReservedPost post_;
  std::atomic<bool> queued_{false};
};

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, const std::string& early, WebSocketSettings s)
      : ws(std::move(socket), early), wake(ws.get_executor()), room(ws.get_executor()), settings(s) {}
  // The session's last word to Python is a close, after what the client sent unless the client
  // is gone; a sender waiting for room learns that nobody will take its message.
  ~Session() {
    if (client_gone) link->incoming.drop_queued();
    link->release_session_side();
  }

  websocket::stream<ClientStream> ws;
  std::shared_ptr<WsLink> link = std::make_shared<WsLink>();
  asio::steady_timer wake;  // the writer's wait: its deadline, or cancelled when Python queued something
  asio::steady_timer room;  // the reader's wait for room in the incoming queue
  WsQueue::Waker wake_waker, room_waker;  // made with the session: waiting allocates nothing
  WebSocketSettings settings;
  Clock::time_point last_activity = Clock::now();
  bool awaiting_pong = false;
  std::optional<Clock::time_point> last_ping_sent;
  bool reader_blocked = false;
  bool ended = false;
  bool client_gone = false;  // ended without a closing handshake: the client is gone
};

void TimerWaker::wake() noexcept {
  if (queued_.exchange(true)) return;
  try {
    std::lock_guard lock(ref_->m);
    if (!ref_->context) return;  // the run is over: nothing waits any more
    post_.post(ref_->context->get_executor(), [self = shared_from_this()] {
      self->queued_ = false;  // the room is free again once the handler runs
      if (auto s = self->session_.lock()) (s.get()->*self->timer_).cancel();
    });
  } catch (...) {
    queued_ = false;
    report_escaped("waking a WebSocket session");
  }
}

// `gone`: the client is gone (no closing handshake); otherwise the framing layer refused what it
// sent and has already answered with a close frame.
void end_quietly(Session& s, bool gone = true) {
  s.ended = true;
  s.client_gone = gone;
  // What the gone client sent and Python has not taken goes now, before the socket closes: a
  // handler that reads once the client is seen gone gets the close, not a message queued before.
  // The session's destructor drops again what a reader still pushed on its way out.
  if (gone) s.link->incoming.drop_queued();
  s.wake.cancel();
  s.room.cancel();
  error_code ignored;
  s.ws.next_layer().next_layer().close(ignored);
}

// Held by the reader and the writer: one that ends without having ended the session (an
// exception, or its frames unwound unresumed after a step failed outside it, as a start inside
// the framing layer's own operation that threw) ends it, so that the other ends too instead of
// serving half a session. `closing`: held by the closing handshake, which closes the socket as
// it ends, however it ends.
struct SessionEnd {
  Session& s;
  bool closing = false;
  ~SessionEnd() {
    if (closing || !s.ended) end_quietly(s, !closing);
  }
};

// A read or write failed: the framing layer refused what the client sent (its own errors; it
// has answered with a close frame), or the connection failed (the client is gone).
void end_on_error(Session& s, const error_code& ec) {
  end_quietly(s, ec.category() != websocket::make_error_code(websocket::error::closed).category());
}

// The reason is cut to the 123 bytes a close frame holds, at a UTF-8 boundary.
websocket::close_reason close_reason_of(std::uint16_t code, std::string_view reason) {
  if (reason.size() > 123) {
    std::size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    reason = reason.substr(0, n);
  }
  return websocket::close_reason(static_cast<websocket::close_code>(code),
                                 boost::beast::string_view(reason.data(), reason.size()));
}

asio::awaitable<void> end_with_close(std::shared_ptr<Session> s, std::uint16_t code, std::string reason) {
  if (s->ended) co_return;
  s->ended = true;
  // The socket is closed once the closing handshake is over however it ended, a start that
  // failed for want of memory included: the reader waits on it.
  SessionEnd closes{*s, true};
  s->wake.cancel();
  s->room.cancel();
  auto cr = close_reason_of(code, reason);
  s->ws.next_layer().own_close();
  co_await s->ws.async_close(cr, tuple_awaitable);  // a failure is ignored
}

// Queues a message for Python, waiting for room; false when Python's side is gone or the
// session ended meanwhile (the client may leave while the reader waits: it is looked for
// every client_check). The last message of a session (`final`) never waits.
asio::awaitable<bool> deliver(std::shared_ptr<Session> s, WsMessage message, bool final) {
  for (;;) {
    WsPush pushed = s->link->incoming.try_push(message, final);
    if (pushed == WsPush::ok) co_return true;
    if (pushed == WsPush::closed) co_return false;
    s->reader_blocked = true;
    s->link->incoming.wait_writable(s->room_waker, message.data.size());
    s->room.expires_after(client_check);
    auto [ec] = co_await s->room.async_wait(tuple_awaitable);
    s->reader_blocked = false;
    // A pong that came meanwhile could not be seen: the wait for it starts again.
    if (s->last_ping_sent) s->last_ping_sent = Clock::now();
    s->wake.cancel();  // the writer's pong and idle watch go on
    if (s->ended) co_return false;
    if (!ec && peer_gone(s->ws.next_layer().next_layer())) {
      end_quietly(*s);
      co_return false;
    }
  }
}

asio::awaitable<void> reader(std::shared_ptr<Session> s) {
  SessionEnd end{*s};
  const std::uint64_t max = s->settings.max_message_size;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    do {
      auto [ec, n] = co_await s->ws.async_read_some(buffer, read_chunk, tuple_awaitable);
      if (s->ended) co_return;
      if (ec == websocket::error::closed) {
        // The client's close, already answered with the same status (ClientStream).
        WsMessage close;
        close.kind = WsMessage::Kind::close;
        if (const auto& client = s->ws.next_layer().client_close(); client && client->has_status) {
          close.code = client->code;
          close.reason = client->reason;
        }
        s->ended = true;
        s->wake.cancel();
        co_await deliver(s, std::move(close), true);
        co_return;
      }
      if (ec) {
        end_on_error(*s, ec);
        co_return;
      }
      s->last_activity = Clock::now();
      if (buffer.size() > max) {
        co_await end_with_close(s, 1009, std::string(message_too_large));
        co_return;
      }
    } while (!s->ws.is_message_done());
    WsMessage message;
    message.kind = s->ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
    message.data = beast::buffers_to_string(buffer.data());
    if (!co_await deliver(s, std::move(message), false)) {
      if (!s->ended) end_quietly(*s);
      co_return;
    }
  }
}

std::string ping_payload() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return {};
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  std::string out(16, '\0');  // an unsigned 128-bit count, little-endian
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((ms >> (8 * i)) & 0xFF);
  return out;
}

asio::awaitable<void> writer(std::shared_ptr<Session> s) {
  SessionEnd end{*s};
  const auto interval = setting_seconds(s->settings.ping_interval_secs);
  const bool pinging = s->settings.ping_enabled && s->settings.ping_interval_secs != 0;
  const auto pong_timeout = interval * 2;
  const std::optional<std::chrono::seconds> idle =
      s->settings.idle_timeout_secs ? std::optional(setting_seconds(s->settings.idle_timeout_secs)) : std::nullopt;
  auto next_ping = Clock::now() + interval;  // the first ping goes out one interval after the start

  for (;;) {
    if (s->ended) co_return;
    auto now = Clock::now();
    if (idle && !s->reader_blocked && now - s->last_activity >= *idle) {
      co_await end_with_close(s, 1001, "Idle timeout");
      co_return;
    }
    WsMessage message;
    WsPop popped = s->link->outgoing.try_pop(message);
    if (popped == WsPop::ok) {
      if (message.kind == WsMessage::Kind::close) {
        co_await end_with_close(s, message.code.value_or(1000), message.reason.value_or(std::string()));
        co_return;
      }
      s->ws.text(message.kind == WsMessage::Kind::text);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(message.data), tuple_awaitable);
      if (s->ended) co_return;
      if (ec) {
        end_on_error(*s, ec);
        co_return;
      }
      s->last_activity = Clock::now();
      continue;
    }
    if (popped == WsPop::ended) {
      // A handler that raised is an internal error to the client; its exception's text stays here.
      if (s->link->handler_failed.load()) co_await end_with_close(s, 1011, "Handler error");
      else co_await end_with_close(s, 1000, "Handler closed");
      co_return;
    }
    if (pinging && now >= next_ping) {
      // Timed by the ticks' own instants, not by when the session got to them: with ticks on
      // time the pong time-out falls on the third tick after the oldest unanswered ping.
      const auto tick = next_ping;
      next_ping += interval;  // ticks missed while busy follow one after another
      if (!s->reader_blocked && s->awaiting_pong && s->last_ping_sent && tick - *s->last_ping_sent > pong_timeout) {
        co_await end_with_close(s, 1001, "Pong timeout");
        co_return;
      }
      std::string payload = ping_payload();
      websocket::ping_data data(payload.data(), payload.size());
      auto [ec] = co_await s->ws.async_ping(data, tuple_awaitable);
      if (s->ended) co_return;
      if (ec) {
        end_quietly(*s);
        co_return;
      }
      s->awaiting_pong = true;
      if (!s->last_ping_sent) s->last_ping_sent = tick;
      continue;
    }
    auto deadline = pinging ? next_ping : Clock::time_point::max();
    if (idle && !s->reader_blocked) deadline = std::min(deadline, s->last_activity + *idle);
    s->link->outgoing.wait_readable(s->wake_waker);
    s->wake.expires_at(deadline);
    co_await s->wake.async_wait(tuple_awaitable);
  }
}

}  // namespace

asio::awaitable<void> websocket_session(tcp::socket socket, std::string early, Request request, std::string path,
                                        std::shared_ptr<const RunContext> run) {
  std::shared_ptr<ContextRef> ref;
  if (auto workers = run->workers.lock()) ref = workers->ref_of(socket.get_executor());
  if (!ref) co_return;
  auto s = std::make_shared<Session>(std::move(socket), std::move(early), run->settings.websocket_settings);
  s->wake_waker = std::make_shared<TimerWaker>(s, &Session::wake, ref);
  s->room_waker = std::make_shared<TimerWaker>(s, &Session::room, ref);
  // The 101 carries connection, upgrade and sec-websocket-accept, nothing else (ClientStream
  // drops the Server field the framing layer adds).
  s->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::connection, "upgrade");
  }));
  websocket::stream_base::timeout timeouts{std::chrono::seconds(5), websocket::stream_base::none(), false};
  s->ws.set_option(timeouts);
  // A frame announcing more than the limit is refused on its header (1009), before its payload
  // is buffered; 0 would mean no limit, so the least is 1 (an empty message still passes).
  const std::uint64_t max_message = s->settings.max_message_size;
  s->ws.read_message_max(static_cast<std::size_t>(std::clamp<std::uint64_t>(max_message, 1, websocket_frame_layer_limit)));
  s->ws.auto_fragment(false);
  Session* raw = s.get();  // the callback lives inside the session
  s->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    raw->last_activity = Clock::now();
    if (kind == websocket::frame_type::pong) {
      raw->awaiting_pong = false;
      raw->last_ping_sent.reset();
    }
  });
  auto [ec] = co_await s->ws.async_accept(request, tuple_awaitable);
  if (ec) co_return;

  const WebSocketRoute* route = run->settings.route_table->websocket_match(path);
  s->link->owed = run->owed;
  if (route && route->handler && run->settings.stage)
    run->settings.stage->start_websocket(route->handler, WsPythonClaim(s->link));
  else
    s->link->release_python_side();

  s->last_activity = Clock::now();
  // The writer runs beside the reader as a coroutine of its own. Both frames are made before
  // either runs, and the writer's start is the last step that may fail: one that fails (no
  // memory) throws here with nothing running yet. Started as a pair, a failed start of the second
  // left the first running alone, the reader taking messages that no writer would answer. Each
  // ends the other (SessionEnd); the last one out ends the session (~Session).
  auto reading = reader(s);
  asio::co_spawn(s->ws.get_executor(), writer(s), asio::detached);
  co_await std::move(reading);
}

}  // namespace vorka::api::server
