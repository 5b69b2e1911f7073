// pg/wire_exchange.cpp: the statement the connection writes and reads itself (see
// wire_exchange.hpp): its buffers, its Bind/Execute/Sync and its reply.
#include "pg/wire_exchange.hpp"

#include <cxxabi.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/idle_socket.hpp"

namespace vorka::pg {

using db::DriverErrorCase;

DriverFailure server_failure(std::string state, std::string message) {
  return {DriverErrorCase::server, message, "error returned from database: " + message, std::move(state)};
}

std::string setting_change(std::string_view name, std::string_view value) {
  for (const auto& s : assumed_settings)
    if (name == s.name) return value == s.value ? std::string() : std::string(name) + " to " + std::string(value);
  return {};
}

std::string reported_change(char type, std::string_view body) {
  if (type != 'S') return {};  // ParameterStatus: the name, then the value, each ending in a NUL
  const std::size_t end = std::min(body.find('\0'), body.size());
  const std::string_view value = end < body.size() ? body.substr(end + 1) : std::string_view();
  return setting_change(body.substr(0, end), value.substr(0, std::min(value.find('\0'), value.size())));
}

namespace {

// The fields of an ErrorResponse read by the connection itself, as libpq's result would give them.
DriverFailure error_response(std::string_view body) {
  std::string state, message, severity;
  bool fields = false;
  for (std::size_t at = 0; at < body.size() && body[at] != '\0';) {
    fields = true;
    char code = body[at++];
    std::size_t end = body.find('\0', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view value = body.substr(at, end - at);
    if (code == 'C') state = value;
    else if (code == 'M') message = value;
    else if (code == 'S') severity = value;
    at = end + 1;
  }
  // Never an error that ends at its colon: say what the report lacked.
  if (message.empty())
    message = fields ? "the server's error report had no message" : "the server's error report had no fields";
  if (state.empty()) {
    std::string text = severity.empty() ? message : severity + ":  " + message;
    return {DriverErrorCase::protocol, text, "encountered unexpected or invalid data: " + text};
  }
  return server_failure(std::move(state), std::move(message));
}

// A message longer than this is taken for a stream out of step, not a value.
constexpr std::size_t max_message = std::size_t{1} << 30;
constexpr std::size_t wire_read = std::size_t{64} << 10;  // at most, a read
// The buffer a large row grew is let go once its statement ended.
constexpr std::size_t wire_keep = std::size_t{1} << 20;

// libpq's words for a connection the server closed.
constexpr const char* closed_unexpectedly =
    "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n\tbefore or "
    "while processing the request.";

DriverFailure lost(std::string text) {
  return DriverFailure(DriverErrorCase::io, text, "error communicating with database: " + text);
}
DriverFailure out_of_step(std::string text) {
  return DriverFailure(DriverErrorCase::protocol, text, "encountered unexpected or invalid data: " + text);
}
// A message before the CloseComplete that begins a statement's reply (close_marker).
DriverFailure before_reply(char type) {
  return out_of_step(std::string("server sent a \"") + type + "\" message before the statement's reply began");
}
}  // namespace

bool Connection::wire_flush() {
  while (wire_.sent < wire_.out.size()) {
    ssize_t n = ::send(PQsocket(conn_), wire_.out.data() + wire_.sent, wire_.out.size() - wire_.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      broken_ = true;
      if (errno == EPIPE || errno == ECONNRESET) throw lost(closed_unexpectedly);
      throw lost(std::string("could not send data to server: ") + std::strerror(errno));
    }
    wire_.sent += static_cast<std::size_t>(n);
  }
  wire_.out.clear();
  wire_.sent = 0;
  return true;
}

std::size_t Connection::wire_fill() {
  auto& w = wire_;
  if (w.begin == w.end) w.begin = w.end = 0;
  // Room for a read, or for more of a long message begun: as much again as came of it, so the
  // buffer grows with the bytes that arrive, never with the length a header declares (five bytes
  // declaring 1 GiB took 1 GiB of zeroed memory at once), and a long message still takes few
  // steps. A partial message moves to the front first.
  std::size_t want = wire_read;
  if (std::size_t have = w.end - w.begin; have >= 5) {
    std::size_t length = pg_be32(w.in.data() + w.begin + 1);
    if (length <= max_message && 1 + length > have) want = std::max(want, std::min(1 + length - have, have));
  }
  if (w.in.size() - w.end < want) {
    if (w.begin > 0) {
      std::memmove(w.in.data(), w.in.data() + w.begin, w.end - w.begin);
      w.end -= w.begin;
      w.begin = 0;
    }
    if (w.in.size() - w.end < want) w.in.resize(w.end + std::max(want, 4 * wire_read));
  }
  for (;;) {
    ssize_t n = ::recv(PQsocket(conn_), w.in.data() + w.end, std::min(w.in.size() - w.end, want), MSG_DONTWAIT);
    if (n > 0) {
      w.end += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    broken_ = true;
    if (n == 0 || errno == ECONNRESET) throw lost(closed_unexpectedly);
    throw lost(std::string("could not receive data from server: ") + std::strerror(errno));
  }
}

std::optional<Connection::Message> Connection::wire_next() {
  auto& w = wire_;
  if (w.end - w.begin < 5) return std::nullopt;
  const char* at = w.in.data() + w.begin;
  std::size_t length = pg_be32(at + 1);
  if (length < 4 || length > max_message) {
    broken_ = true;
    throw out_of_step("invalid message length " + std::to_string(length) + " of a message of type '" +
                      std::string(1, at[0]) + "' from the server");
  }
  if (w.end - w.begin < 1 + length) return std::nullopt;
  w.begin += 1 + length;
  return Message{at[0], std::string_view(at + 5, length - 4)};
}

void Connection::wire_status(std::string_view ready) {
  auto& w = wire_;
  if (ready.size() != 1) {
    broken_ = true;
    throw out_of_step("invalid ReadyForQuery message from the server");
  }
  switch (ready[0]) {
    case 'I': own_status_ = PQTRANS_IDLE; break;
    case 'T': own_status_ = PQTRANS_INTRANS; break;
    case 'E': own_status_ = PQTRANS_INERROR; break;
    default: own_status_ = PQTRANS_UNKNOWN; broken_ = true;
  }
  w.pending = false;
  // What came after it answers no statement: kept for take_idle_input at the next use (a notice
  // is taken there, anything else closes the connection), after this call has its answer.
  const std::size_t rest = w.end - w.begin;
  if (rest > 0) std::memmove(w.in.data(), w.in.data() + w.begin, rest);
  w.begin = 0;
  w.end = rest;
  if (w.in.size() > wire_keep && rest == 0) std::vector<char>().swap(w.in);
}

void Connection::take_idle_input(bool socket) {
  auto take = [&](const Message& m) {
    if (!asynchronous(m.type)) {
      broken_ = true;
      throw out_of_step(std::string("server sent a \"") + m.type + "\" message while no statement ran");
    }
    // A setting the decoders do not follow closes the connection (session_changed) before its
    // next statement.
    if (std::string change = reported_change(m.type, m.body); !change.empty()) reported_change_ = std::move(change);
  };
  while (auto m = wire_next()) take(*m);
  if (socket && !plain()) {
    libpq_idle_input();  // TLS: only libpq can read the socket
  } else if (socket && idle_socket_stale(PQsocket(conn_))) {
    // Read until no message is cut short, or nothing more waits.
    while (wire_fill() > 0) {
      while (auto m = wire_next()) take(*m);
      if (wire_.begin == wire_.end) break;
    }
  }
  if (wire_.begin != wire_.end) {
    broken_ = true;  // cut short: the next reader could not tell where the next message begins
    throw out_of_step("server sent part of a message while no statement ran");
  }
  wire_.begin = wire_.end = 0;
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);  // nothing here takes notifications
}

bool Connection::send_marker() {
  // MSG_MORE: it leaves with libpq's messages that follow at once, in one segment.
  for (;;) {
    ssize_t n = ::send(PQsocket(conn_), close_marker, sizeof close_marker, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    if (n == static_cast<ssize_t>(sizeof close_marker)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // no room: the reply goes unchecked
    broken_ = true;
    if (n >= 0) throw lost("could not send data to server: a message was cut short");
    if (errno == EPIPE || errno == ECONNRESET) throw lost(closed_unexpectedly);
    throw lost(std::string("could not send data to server: ") + std::strerror(errno));
  }
}

bool Connection::peek_marker() {
  // The look goes into the receive buffer, idle while libpq reads; it grows only when a look
  // filled it, so with bytes that came.
  auto& in = wire_.in;
  if (in.size() < 512) in.resize(512);
  for (;;) {
    ssize_t n = ::recv(PQsocket(conn_), in.data(), in.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      broken_ = true;
      if (n == 0 || errno == ECONNRESET) throw lost(closed_unexpectedly);
      throw lost(std::string("could not receive data from server: ") + std::strerror(errno));
    }
    const std::size_t got = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + 5 <= got;) {
      const char type = in[at];
      const std::size_t length = pg_be32(in.data() + at + 1);
      if (type == '3' && length == 4) return true;
      if (!asynchronous(type) || length < 4 || length > max_message) {
        broken_ = true;
        throw before_reply(type);
      }
      at += 1 + length;
    }
    if (got < in.size()) return false;  // the rest has not come
    in.resize(2 * in.size());
  }
}

// Bind (the unnamed portal), Execute and Sync of a described statement taking binary results,
// written by the connection itself when libpq is idle on a plain socket; its reply is then read
// here too (own_message). False: libpq sends it.
bool Exchange::send_own() {
  if (!data_rows_ || !columns_ || binary_ != 1 || c_.wire_.pending) return false;
  if (PQsslInUse(pg_) || PQgssEncInUse(pg_) || PQpipelineStatus(pg_) != PQ_PIPELINE_OFF || PQisBusy(pg_) ||
      PQtransactionStatus(pg_) == PQTRANS_ACTIVE)
    return false;
  std::size_t size = 1 + 4 + 1 + name_.size() + 1 + 2 + 2 * params_.params.size() + 2 + 2 + 2;
  for (auto& p : params_.params) size += 4 + (p.is_null ? 0 : p.data.size());
  if (size > static_cast<std::size_t>(INT32_MAX)) return false;
  std::string& out = c_.wire_.out;
  out.assign(close_marker, sizeof close_marker);
  out.reserve(sizeof close_marker + size + 10 + 5);
  auto int16 = [&](std::uint32_t v) { pg_append_be(out, v, 2); };
  auto int32 = [&](std::uint32_t v) { pg_append_be(out, v, 4); };
  out.push_back('B');
  int32(static_cast<std::uint32_t>(size - 1));
  out.push_back('\0');  // the unnamed portal
  out.append(name_.c_str(), name_.size() + 1);
  int16(static_cast<std::uint32_t>(params_.params.size()));
  for (auto& p : params_.params) int16(p.binary ? 1 : 0);
  int16(static_cast<std::uint32_t>(params_.params.size()));
  for (auto& p : params_.params) {
    if (p.is_null) {
      int32(UINT32_MAX);
      continue;
    }
    int32(static_cast<std::uint32_t>(p.data.size()));  // no NUL in a text value (binding refuses it)
    out += p.data;
  }
  int16(1);
  int16(1);  // every column binary
  out.push_back('E');
  int32(4 + 1 + 4);
  out.push_back('\0');
  int32(0);  // every row
  out.push_back('S');
  int32(4);
  c_.wire_.sent = 0;
  c_.wire_.pending = true;
  c_.own_status_ = PQTRANS_ACTIVE;
  own_error_.reset();
  bound_ = false;
  marked_ = true;
  io_ = Io::own_flush;
  return true;
}

void Exchange::own_message(char type, std::string_view body) {
  // First the CloseComplete of close_marker (see wire_exchange.hpp); before it only what the
  // server sends at any time.
  if (marked_ && !asynchronous(type)) {
    if (type != '3') {
      c_.broken_ = true;
      throw before_reply(type);
    }
    marked_ = false;
    return;
  }
  // The reply begins with its BindComplete, or an ErrorResponse when the bind failed. Rows or an
  // end before it are no part of it (say, rows sent after an earlier ReadyForQuery, while the
  // connection sat idle): taken, they would be this statement's rows.
  if (!bound_ && !own_error_ && (type == 'D' || type == 'C' || type == 'I' || type == 'Z')) {
    c_.broken_ = true;
    throw out_of_step(std::string("server sent a \"") + type + "\" message before BindComplete (\"2\" message)");
  }
  switch (type) {
    case 'D': {
      // Checked here once: the count, and every length within the body.
      std::size_t columns = static_cast<std::size_t>(PQnfields(columns_.get()));
      bool ok = body.size() >= 2 && (static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1])) ==
                                        static_cast<int>(columns);
      std::size_t at = 2;
      for (std::size_t i = 0; ok && i < columns; ++i) {
        if (body.size() - at < 4) {
          ok = false;
          break;
        }
        std::uint32_t n = pg_be32(body.data() + at);
        at += 4;
        if (n == UINT32_MAX) continue;
        if (n > body.size() - at) ok = false;
        else at += n;
      }
      if (!ok || at != body.size()) {
        c_.broken_ = true;
        throw out_of_step("unexpected field count in \"D\" message");  // libpq's words
      }
      delivered_ = true;
      if (!wanted_) return;
      try {
        wanted_ = data_rows_(columns_, body);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        sink_error_ = std::current_exception();
        wanted_ = false;
      }
      return;
    }
    case '2':  // BindComplete
      bound_ = true;
      return;
    case 'C':  // CommandComplete
    case 'I':  // EmptyQueryResponse
    case 'N':  // NoticeResponse: dropped, as libpq's notice processor does
      return;
    case 'E':
      if (!own_error_) own_error_ = error_response(body);
      return;
    case 'A':  // NotificationResponse: nothing here takes them (libpq would keep them unread)
      return;
    case 'S':  // ParameterStatus
      // A setting the decoders do not follow (libpq, which would act on it, never sees it now):
      // the statement fails at its end, then the connection goes.
      if (std::string change = reported_change(type, body); !change.empty()) c_.reported_change_ = std::move(change);
      return;
    case 'Z': {
      c_.wire_status(body);
      io_ = Io::send;
      done_ = true;
      ResultPtr last;
      if (!own_error_) {
        last.reset(PQcopyResult(columns_.get(), PG_COPYRES_ATTRS));
        if (!last) throw std::bad_alloc();
      }
      run_ended(std::exchange(own_error_, std::nullopt), std::move(last));
      return;
    }
    default:
      c_.broken_ = true;
      throw out_of_step(std::string("unexpected message type '") + type + "' from the server");
  }
}

}  // namespace vorka::pg
