// pg/connection.cpp: connections, the statement cache and the pool.
#include "pg/connection.hpp"
#include "core/awaitable.hpp"

#include <cxxabi.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/idle_socket.hpp"
#include "core/pool_return.hpp"
#include "core/process_runtime.hpp"
#include "core/spawn_on.hpp"
#include "pg/decode.hpp"
#include "core/text/percent.hpp"
#include "pg/wire_exchange.hpp"

namespace vorka::pg {

namespace {

using db::DriverErrorCase;
using boost::system::error_code;

constexpr std::chrono::seconds drain_wait{5};
constexpr int max_params = 65535;
constexpr std::size_t max_described_params = 7000;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's own word when an allocation failed (its own, or OpenSSL's within SCRAM: "connection to
// server at ... failed: could not calculate client proof: malloc failure"): the caller's
// MemoryError then, which says what ran out, rather than a connection or URI error.
bool libpq_out_of_memory(std::string_view text) {
  return text == "out of memory" || text.ends_with(": out of memory") || text.ends_with(": malloc failure");
}

DriverFailure timed_out() {
  return {DriverErrorCase::pool_timed_out, "Connection pool timed out", "pool timed out while waiting for an open connection"};
}
DriverFailure pool_closed() {
  return {DriverErrorCase::pool_closed, "Connection pool closed", "attempted to acquire a connection on a closed pool"};
}
// A later statement of a transaction whose session changed under the decoders (Connection::session_changed).
DriverFailure session_left() {
  std::string text = "connection closed: its client_encoding or standard_conforming_strings changed";
  return {DriverErrorCase::io, text, "error communicating with database: " + text};
}
// The statement whose reply reported that change (`change` as Connection::session_change gives it).
DriverFailure session_changed_by(const std::string& change) {
  std::string text = "connection closed: the statement set " + change +
                     "; the client supports only UTF8 with standard_conforming_strings on";
  return {DriverErrorCase::io, text, "error communicating with database: " + text};
}

// Waits until fd is ready or the time is up; false when the time ran out first. The timer's
// handler may run after the wait ended (both were ready at once): it acts only while the wait
// lasts, so it never cancels a later wait on the socket, nor touches one gone since.
asio::awaitable<bool> wait_until(asio::io_context& ctx, asio::posix::stream_descriptor& sd,
                                 asio::posix::stream_descriptor::wait_type type, Clock::time_point until) {
  struct Waiting {
    bool on = true, expired = false;
  };
  auto waiting = std::make_shared<Waiting>();
  asio::steady_timer timer(ctx, until);
  timer.async_wait([waiting, s = &sd](const error_code& ec) {
    if (!ec && waiting->on) {
      waiting->expired = true;
      s->cancel();
    }
  });
  error_code ec;
  co_await sd.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  waiting->on = false;
  timer.cancel();
  if (ec && !waiting->expired) throw boost::system::system_error(ec);
  co_return !waiting->expired;
}

// Waits until fd is ready; the deadline's expiry is the pool's time-out.
asio::awaitable<void> wait_ready(asio::io_context& ctx, asio::posix::stream_descriptor& sd, bool write,
                                 std::optional<Clock::time_point> deadline) {
  auto type = write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  if (!deadline) {
    co_await sd.async_wait(type, asio::use_awaitable);
    co_return;
  }
  if (!co_await wait_until(ctx, sd, type, *deadline)) throw timed_out();
}

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The first address of a host name, from Asio's resolver, which resolves on a thread of its own
// started by the first resolve of a context. That resolve is started by a plain call, not inside
// a co_await: a thread that cannot start (no memory for its stack) then fails the connect here,
// where inside a co_await the throw would leave this coroutine's awaiter waiting forever. The
// answer is awaited until the deadline.
asio::awaitable<asio::ip::address> resolve(asio::io_context& ctx, const std::string& host, const std::string& port,
                                           std::optional<Clock::time_point> deadline) {
  struct Answer {
    explicit Answer(asio::io_context& ctx) : resolver(ctx), wake(ctx) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer wake;  // cancelled by the answer
    std::optional<error_code> ec;
    asio::ip::address address;
  };
  auto failure = [&](const std::string& why) {
    std::string text = "could not translate host name \"" + host + "\" to address: " + why;
    return DriverFailure(DriverErrorCase::io, text, "error communicating with database: " + text);
  };
  auto answer = std::make_shared<Answer>(ctx);
  try {
    // The handler keeps the answer (and its resolver) until it runs, which a cancel hastens.
    answer->resolver.async_resolve(host, port, [answer](const error_code& ec, asio::ip::tcp::resolver::results_type r) {
      answer->ec = !ec && r.empty() ? error_code(asio::error::host_not_found) : ec;
      if (!ec && !r.empty()) answer->address = r.begin()->endpoint().address();
      answer->wake.cancel();
    });
  } catch (const boost::system::system_error& e) {
    throw failure("its resolver could not start: " + e.code().message());
  }
  while (!answer->ec) {
    answer->wake.expires_at(deadline.value_or(Clock::time_point::max()));
    error_code ec;
    co_await answer->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (answer->ec) break;
    answer->resolver.cancel();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    if (!ec) throw timed_out();
  }
  if (*answer->ec) throw failure(answer->ec->message());
  co_return answer->address;
}

// A failed result: the server's error, or libpq's own (it has no SQLSTATE) about a lost
// connection or about a message from the server that it could not make sense of.
DriverFailure statement_failure(const PGresult* r, const PGconn* conn) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) {
    std::string text = trimmed(PQresultErrorMessage(r));
    if (PQstatus(conn) == CONNECTION_BAD)
      return {DriverErrorCase::io, text, "error communicating with database: " + text};
    return {DriverErrorCase::protocol, text, "encountered unexpected or invalid data: " + text};
  }
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return server_failure(state, primary ? primary : trimmed(PQresultErrorMessage(r)));
}


bool failed(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
}

// The connection whose libpq input this thread parses (Connection::Reading): results outlive
// their connection and keep its notice hooks, so the hook's own argument cannot name it.
[[gnu::tls_model("initial-exec")]] thread_local Connection* reading = nullptr;

}  // namespace

struct Connection::Reading {
  Connection* was;
  explicit Reading(Connection& c) noexcept : was(std::exchange(reading, &c)) {}
  ~Reading() { reading = was; }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

void Connection::notice_received(void*, const PGresult* notice) {
  Connection* c = reading;
  if (!c) return;
  // Every notice a server sends has its SQLSTATE and a severity below ERROR.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(notice, PG_DIAG_SEVERITY);
  if (!PQresultErrorField(notice, PG_DIAG_SQLSTATE) || !severity || std::strcmp(severity, "ERROR") == 0 ||
      std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)
    c->broken_ = true;
}

// ---- secrets ----

std::vector<std::string> connection_secrets(const std::string& uri) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (s.empty()) return;
    out.emplace_back(s);
    std::string d = percent_decoded(s);
    if (d != s && !d.empty()) out.push_back(std::move(d));
  };
  if (auto scheme = uri.find("://"); scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = uri.find_first_of("@/", start);
    if (end != std::string::npos && uri[end] == '@') {
      std::string_view info(uri.data() + start, end - start);
      if (auto colon = info.find(':'); colon != std::string_view::npos) add(info.substr(colon + 1));
    } else if (end == std::string::npos || uri[end] == '/') {
      // An '@' after the first '/' may still end a user part libpq refuses; take the stretch
      // up to the last '@' as a possible secret too.
      if (auto at = uri.rfind('@'); at != std::string::npos && at > start) {
        std::string_view info(uri.data() + start, at - start);
        if (auto colon = info.find(':'); colon != std::string_view::npos) add(info.substr(colon + 1));
      }
    }
  }
  for (std::size_t pos = 0; (pos = uri.find("password", pos)) != std::string::npos;) {
    std::size_t p = pos + 8;
    while (p < uri.size() && (uri[p] == ' ' || uri[p] == '\t')) ++p;
    if (p < uri.size() && uri[p] == '=') {
      ++p;
      while (p < uri.size() && (uri[p] == ' ' || uri[p] == '\t')) ++p;
      std::size_t begin = p;
      if (p < uri.size() && uri[p] == '\'') {
        std::string value;
        for (++p; p < uri.size() && uri[p] != '\''; ++p) {
          if (uri[p] == '\\' && p + 1 < uri.size()) ++p;
          value += uri[p];
        }
        add(value);
        add(std::string_view(uri).substr(begin + 1, p - begin - 1));
      } else {
        while (p < uri.size() && uri[p] != '&' && uri[p] != ' ' && uri[p] != '\t' && uri[p] != '\n') ++p;
        add(std::string_view(uri).substr(begin, p - begin));
      }
    }
    pos = p;
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos;) {
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

// ---- Connection ----

namespace {
std::atomic<std::uint64_t> connections_made{0};
}  // namespace

// Server-side cancels sent for a connection whose PQcancel has not returned yet. Until then a
// cancel may still stop whatever statement the backend runs when it lands; once PQcancel has
// returned it no longer can: libpq returns only after the server has closed the cancel
// connection, which it does once it has signalled the backend, and a backend signalled while
// it waits for a command ignores the signal. So the drain waits for in_flight to reach zero.
struct Connection::Cancels {
  std::atomic<unsigned> in_flight{0};  // counted up by the lease holder, down on context() (see cancel_on_server)
  asio::steady_timer* waiter = nullptr;  // on context(): the drain waiting for them
};

Connection::Connection(asio::io_context& ctx, std::size_t cache_capacity)
    : ctx_(&ctx), cache_capacity_(cache_capacity), serial_(++connections_made), cancels_(std::make_shared<Cancels>()) {}

Connection::~Connection() { close(); }

// Once only, whichever thread gets here first: the pool's close and the end of an exchange may
// both find the connection due for closing.
void Connection::close() noexcept {
  if (closed_.exchange(true)) return;
  if (socket_) {
    socket_->release();  // libpq owns the descriptor
    socket_.reset();
  }
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  broken_ = true;
}

void Connection::leave_reactor() noexcept {
  if (!socket_) return;
  socket_->release();
  socket_.reset();
}

void Connection::close_when_idle() noexcept {
  close_pending_.store(true);
  if (!busy_.load()) close();
}

bool Connection::session_changed() const noexcept {
  if (!reported_change_.empty()) return true;
  if (!conn_) return false;
  return std::any_of(std::begin(assumed_settings), std::end(assumed_settings), [&](const AssumedSetting& s) {
    const char* value = PQparameterStatus(conn_, s.name);
    return value && std::strcmp(value, s.value) != 0;
  });
}

std::string Connection::session_change() const {
  if (!reported_change_.empty() || !conn_) return reported_change_;
  for (const auto& s : assumed_settings)
    if (const char* value = PQparameterStatus(conn_, s.name))
      if (std::string change = setting_change(s.name, value); !change.empty()) return change;
  return {};
}

Connection::IdleCheck Connection::idle_check() noexcept {
  if (!conn_) return IdleCheck::dead;
  try {
    take_idle_input(true);
  } catch (const std::bad_alloc&) {
    return broken() ? IdleCheck::dead : IdleCheck::no_memory;
  } catch (...) {
    return IdleCheck::dead;
  }
  return broken() ? IdleCheck::dead : IdleCheck::alive;
}

void Connection::libpq_idle_input() {
  if (!idle_socket_stale(PQsocket(conn_))) return;
  Reading r(*this);
  if (!PQconsumeInput(conn_)) io_failure();
  PQisBusy(conn_);  // libpq parses what came as it does while idle: notices go to notice_received
  if (broken_) io_failure();
}

DriverFailure Connection::io_error() {
  broken_ = true;
  std::string text = trimmed(conn_ ? PQerrorMessage(conn_) : "connection closed");
  if (text.empty()) text = "connection closed";
  return DriverFailure(DriverErrorCase::io, text, "error communicating with database: " + text);
}

void Connection::io_failure() {
  DriverFailure failure = io_error();
  if (libpq_out_of_memory(failure.error.description)) throw std::bad_alloc();
  throw failure;
}

// The pool's close (any thread) stores close_pending_ then reads busy_; this stores busy_ then
// reads close_pending_: at least one of them sees the other, so a connection is never closed
// under an exchange. Nothing of the connection is read before that.
void Connection::claim() {
  busy_.store(true);
  if (close_pending_.load()) {
    busy_.store(false);
    close();
    throw DriverFailure(DriverErrorCase::io, "connection closed", "error communicating with database: connection closed");
  }
  try {
    std::optional<DriverFailure> f;
    try {
      // Our own reading's rest is taken where a step is sent; on TLS only libpq reads, so before.
      if (!broken() && !plain()) take_idle_input(true);
    } catch (const DriverFailure& e) {
      f = e;
    }
    if (!f && broken()) f = session_changed() ? session_left() : io_error();
    if (f) throw *f;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {  // the failure, or no memory to say it: no exchange holds the connection
    unclaim();
    throw;
  }
}

void Connection::unclaim() noexcept {
  busy_.store(false);
  if (close_pending_.load()) close();
}

void Connection::cancel_on_server() noexcept {
  needs_drain_ = true;
  drain_unbounded_ = false;
  if (!conn_) return;
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  cancels_->in_flight.fetch_add(1);
  try {
    PoolReturn back(ctx_->get_executor());  // the drain's wake-up, its memory taken now
    blocking_pool().post([cancel, cancels = cancels_, back] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);  // a failed one never reached the server
      PQfreeCancel(cancel);
      back.post([cancels] {
        cancels->in_flight.fetch_sub(1);
        if (cancels->waiter) cancels->waiter->cancel();
      });
    });
  } catch (...) {
    PQfreeCancel(cancel);
    cancels_->in_flight.fetch_sub(1);
  }
}

asio::awaitable<void> Connection::open(ConnectOptions options, std::optional<Clock::time_point> deadline) {
  std::vector<std::pair<std::string, std::string>> opts = options.options;
  auto find = [&](const char* key) -> std::string* {
    for (auto& [k, v] : opts)
      if (k == key) return &v;
    return nullptr;
  };
  // libpq resolves host names with a blocking call: resolve here and hand it the address. A
  // numeric address needs no resolver (Asio's runs on a thread of its own, which may not start).
  std::string* host = find("host");
  if (host && !host->empty() && !find("hostaddr") && host->find(',') == std::string::npos && (*host)[0] != '/' &&
      (*host)[0] != '@') {
    error_code numeric;
    auto address = asio::ip::make_address(*host, numeric);
    if (numeric) {
      std::string port = find("port") ? *find("port") : "5432";
      auto op = resolve(*ctx_, *host, port, deadline);
      address = co_await std::move(op);
    }
    opts.emplace_back("hostaddr", address.to_string());
  }
  // After any options of the URI, so these win over them and over database and role defaults: text
  // is read as UTF-8 with standard-conforming strings.
  std::string session =
      "-c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3 -c bytea_output=hex "
      "-c standard_conforming_strings=on";
  if (std::string* o = find("options"))
    *o += " " + session;
  else
    opts.emplace_back("options", session);
  if (std::string* e = find("client_encoding"))
    *e = "UTF8";
  else
    opts.emplace_back("client_encoding", "UTF8");
  // libpq's default (prefer) asks Kerberos for credentials on every TCP connect: a lookup per
  // connect, and the Kerberos library crashed there when memory ran out. GSS encryption only
  // when the URI (or PGGSSENCMODE) asks for it.
  if (!find("gssencmode") && !std::getenv("PGGSSENCMODE")) opts.emplace_back("gssencmode", "disable");
  std::vector<const char*> keys, values;
  for (auto& [k, v] : opts) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!conn_) throw std::bad_alloc();
  PQsetNoticeReceiver(conn_, notice_received, nullptr);
  auto fail = [&]() {
    std::string text = scrub(trimmed(PQerrorMessage(conn_)), options.secrets);
    close();
    if (libpq_out_of_memory(text)) throw std::bad_alloc();
    throw DriverFailure(DriverErrorCase::io, text, "error communicating with database: " + text);
  };
  if (PQstatus(conn_) == CONNECTION_BAD) fail();
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) fail();
    int fd = PQsocket(conn_);  // changes between attempts at several addresses
    if (fd < 0) fail();
    asio::posix::stream_descriptor sd(*ctx_, fd);
    try {
      co_await wait_ready(*ctx_, sd, st == PGRES_POLLING_WRITING, deadline);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      sd.release();
      close();
      throw;
    }
    sd.release();
    st = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) fail();
  created_ = last_used_ = Clock::now();
}

asio::awaitable<void> Connection::wait(bool write, std::optional<Clock::time_point> deadline) {
  // Registered with the reactor on the first wait here, not while a loop drives the connection:
  // the reactor would wake an io thread for every reply it never waits for.
  if (!socket_) {
    if (broken_ || !conn_ || PQsocket(conn_) < 0) io_failure();
    socket_ = std::make_unique<asio::posix::stream_descriptor>(*ctx_, PQsocket(conn_));
  }
  co_await wait_ready(*ctx_, *socket_, write, deadline);
}

asio::awaitable<bool> Connection::drain() {
  if (!conn_ || broken_) co_return false;
  try {
    std::optional<Clock::time_point> deadline;
    if (!drain_unbounded_) deadline = Clock::now() + drain_wait;
    // A statement the connection read itself: libpq knows nothing of it, so its reply is read
    // here to its ReadyForQuery, whatever came before that dropped.
    while (wire_.pending) {
      if (!wire_flush()) {
        co_await wait(true, deadline);
        continue;
      }
      while (wire_.pending) {
        auto m = wire_next();
        if (!m) break;
        if (m->type == 'Z') wire_status(m->body);
        // A setting the decoders would not follow, or a copy no one can follow: the connection goes.
        else if (!reported_change(m->type, m->body).empty() || m->type == 'G' || m->type == 'H' || m->type == 'W')
          co_return false;
      }
      if (wire_.pending && wire_fill() == 0) co_await wait(false, deadline);
    }
    if (broken_) co_return false;
    for (;;) {
      int r = PQflush(conn_);
      if (r < 0) co_return false;
      if (r == 0) break;
      co_await wait(true, deadline);
    }
    // libpq parses in PQisBusy and PQgetResult; Reading never spans a co_await, where other
    // connections' work runs on this thread.
    auto busy = [this] {
      Reading reading(*this);
      return PQisBusy(conn_) != 0;
    };
    for (;;) {
      while (busy()) {
        co_await wait(false, deadline);
        if (!PQconsumeInput(conn_)) co_return false;
      }
      ResultPtr r;
      {
        Reading reading(*this);
        r.reset(PQgetResult(conn_));
      }
      if (!r) break;
      auto s = PQresultStatus(r.get());
      if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) co_return false;
      // A server error ends the statement and keeps the session; libpq's own (no SQLSTATE: a
      // message it could not follow, which it skipped) leaves the stream out of step.
      if (failed(r.get()) && !PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) co_return false;
    }
    if (cancels_->in_flight.load() > 0) {
      // Bounded like a drain after a cancel: past it the connection goes instead.
      asio::steady_timer timer(*ctx_, deadline.value_or(Clock::now() + drain_wait));
      struct Waiting {
        Cancels& c;
        ~Waiting() { c.waiter = nullptr; }
      } waiting{*cancels_};
      cancels_->waiter = &timer;
      while (cancels_->in_flight.load() > 0) {
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return false;
      }
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    co_return false;
  }
  needs_drain_ = drain_unbounded_ = false;
  co_return true;
}


void Connection::forget(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return;
  to_deallocate_.push_back(it->second->name);
  lru_.erase(it->second);
  cache_.erase(it);
}

// Rows in bulk are read once the socket holds bulk_mark bytes, or bulk_wait has passed.
constexpr int bulk_mark = 64 << 10;
constexpr auto bulk_wait = std::chrono::microseconds(250);

asio::awaitable<void> Connection::wait_for_bulk() {
  if (!socket_) co_return co_await wait(false);  // joins the reactor
  co_await wait_until(*ctx_, *socket_, asio::posix::stream_descriptor::wait_read, Clock::now() + bulk_wait);
}

asio::awaitable<void> Connection::drive(Exchange& exchange, const Pace& pace) {
  // Rows in bulk wake the io thread per bulk_mark bytes, not per segment the server sends: the
  // server pays for every wake of a reader that waits (200k JSONB rows cost it 145 ms of CPU
  // read as each segment came, 120 ms read in bulk). The mark goes when the statement ends, so
  // the next driver (a loop's watch of the same socket) is woken by any byte again.
  struct Mark {
    Connection& c;
    int fd = -1;
    void set() {
      int bytes = bulk_mark;
      fd = PQsocket(c.conn_);
      if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) fd = -1;
    }
    ~Mark() {
      int one = 1;
      if (fd >= 0 && c.conn_ && PQsocket(c.conn_) == fd) setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
  } mark{*this};
  try {
    for (Wait w; (w = exchange.advance()) != Wait::done;) {
      bool bulk = pace && co_await pace();
      if (bulk && w == Wait::read) {
        if (mark.fd < 0 && socket_) mark.set();
        co_await wait_for_bulk();
      } else {
        co_await wait(w == Wait::write);
      }
    }
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) cancel_on_server();
    throw;
  }
}

asio::awaitable<ResultPtr> Connection::execute(std::string sql, BoundStatement params, RowSink sink, Pace pace,
                                               DataRowSink data_rows) {
  if (needs_drain_ && !co_await drain()) broken_ = true;
  Exchange exchange(*this, std::move(sql), std::move(params), std::move(sink), std::move(data_rows));
  co_await drive(exchange, pace);
  co_return exchange.take_result();
}

asio::awaitable<std::vector<ResultPtr>> Connection::simple(std::string sql) {
  if (needs_drain_ && !co_await drain()) broken_ = true;
  Exchange exchange(*this, std::move(sql));
  co_await drive(exchange);
  co_return exchange.take_results();
}

// ---- Exchange ----

namespace {

// True when the SQL text starts (after space, comments and opening parentheses) with SELECT,
// VALUES or TABLE: a statement whose caller may stop waiting once it has the row it wants.
// Data-changing forms (WITH ... DELETE, INSERT ... RETURNING) start otherwise and their caller
// waits for their end, and their errors.
bool reads_only(std::string_view sql) {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      int depth = 0;  // block comments nest
      do {
        if (sql.substr(i, 2) == "/*") {
          ++depth;
          i += 2;
        } else if (sql.substr(i, 2) == "*/") {
          --depth;
          i += 2;
        } else if (i < sql.size()) {
          ++i;
        } else {
          return false;
        }
      } while (depth > 0);
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(i, end - i));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "select" || word == "values" || word == "table";
}

constexpr int reads_per_turn = 16;

}  // namespace

Exchange::Exchange(Connection& c, std::string sql, BoundStatement params, RowSink sink, DataRowSink data_rows)
    : c_(c),
      step_(Step::run),
      sql_(std::move(sql)),
      params_(std::move(params)),
      sink_(std::move(sink)),
      data_rows_(std::move(data_rows)) {
  if (params_.failure) {
    throw DriverFailure(DriverErrorCase::encode, *params_.failure,
                        "error occurred while encoding a value: " + *params_.failure);
  }
  if (params_.params.size() > static_cast<std::size_t>(max_params)) {
    std::string text = "too many arguments for query: " + std::to_string(params_.params.size()) + " (at most 65535)";
    throw DriverFailure(DriverErrorCase::protocol, text, "encountered unexpected or invalid data: " + text);
  }
  c_.claim();
  // No destructor runs for a constructor that throws: a busy mark left behind by an allocation
  // that failed here kept the pool's close() waiting for the connection for ever.
  try {
    pg_ = c_.conn_;
    c_.touch();
    key_ = sql_;
    key_.push_back('\0');
    values_.reserve(params_.params.size());
    lengths_.reserve(params_.params.size());
    formats_.reserve(params_.params.size());
    for (auto& p : params_.params) {
      key_.append(reinterpret_cast<const char*>(&p.type), sizeof p.type);
      values_.push_back(p.is_null ? nullptr : p.data.data());
      lengths_.push_back(static_cast<int>(p.data.size()));
      formats_.push_back(p.binary ? 1 : 0);
    }
    may_stop_ = sink_ && c_.transaction_status() == PQTRANS_IDLE && reads_only(sql_);
    begin_statement();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    c_.unclaim();
    throw;
  }
}

Exchange::Exchange(Connection& c, std::string text) : c_(c), step_(Step::simple), sql_(std::move(text)) {
  c_.claim();
  pg_ = c_.conn_;
  c_.touch();
}

Exchange::~Exchange() {
  // One that never advanced (its driver found no memory to start) sent nothing: the connection
  // stays as it was, a transaction's still open in it.
  if (advanced_ && !done_ && !c_.broken()) c_.needs_drain_ = true;
  c_.unclaim();
}

// The cached statement, or the steps that prepare it (evicted statements go first: libpq 15 has
// no close-prepared message, so they go with a DEALLOCATE).
void Exchange::begin_statement() {
  io_ = Io::send;
  if (auto it = c_.cache_.find(key_); it != c_.cache_.end()) {
    c_.lru_.splice(c_.lru_.begin(), c_.lru_, it->second);
    name_ = it->second->name;
    binary_ = it->second->binary;
    columns_ = it->second->columns;
    step_ = Step::run;
    return;
  }
  while (c_.cache_capacity_ > 0 && c_.cache_.size() >= c_.cache_capacity_) {
    c_.to_deallocate_.push_back(c_.lru_.back().name);
    c_.cache_.erase(c_.lru_.back().key);
    c_.lru_.pop_back();
  }
  name_.clear();
  if (c_.cache_capacity_ > 0) name_ = "vk_" + std::to_string(++c_.next_name_);
  step_ = c_.to_deallocate_.empty() ? Step::prepare : Step::deallocate;
}

void Exchange::send() {
  if (step_ == Step::run && send_own()) return;
  c_.take_idle_input(false);  // libpq never sees what our own reading kept
  c_.own_status_.reset();  // libpq reads the next ReadyForQuery
  marked_ = c_.plain() && c_.send_marker();
  int ok = 0;
  switch (step_) {
    case Step::simple:
      ok = PQsendQuery(pg_, sql_.c_str());
      break;
    case Step::deallocate: {
      std::string text;
      for (auto& n : c_.to_deallocate_) text += "DEALLOCATE " + n + ";";
      c_.to_deallocate_.clear();
      ok = PQsendQuery(pg_, text.c_str());
      break;
    }
    case Step::prepare: {
      std::vector<Oid> types;
      types.reserve(params_.params.size());
      for (auto& p : params_.params) types.push_back(p.type);
      ok = PQsendPrepare(pg_, name_.c_str(), sql_.c_str(), static_cast<int>(types.size()), types.data());
      break;
    }
    case Step::describe:
      ok = PQsendDescribePrepared(pg_, name_.c_str());
      break;
    case Step::run:
      ok = PQsendQueryPrepared(pg_, name_.c_str(), static_cast<int>(values_.size()), values_.data(), lengths_.data(),
                               formats_.data(), binary_) &&
           (!sink_ || PQsetSingleRowMode(pg_));
      break;
  }
  if (!ok) c_.io_failure();
  io_ = Io::flush;
}

Wait Exchange::advance() {
  advanced_ = true;
  Connection::Reading reading(c_);
  while (!done_) {
    switch (io_) {
      case Io::send:
        send();
        if (io_ == Io::own_flush) break;
        [[fallthrough]];
      case Io::flush: {
        int r = PQflush(pg_);
        if (r < 0) c_.io_failure();
        if (r > 0) {
          // libpq reads whatever came while its send waits: the reply's start is no longer
          // there to look at.
          marked_ = false;
          io_ = Io::flush_wait;
          return Wait::write;
        }
        io_ = Io::read;
        return Wait::read;  // the reply is a round trip away
      }
      case Io::flush_wait:
        // libpq may need to read (the server talks while we send) before it can write more.
        if (!PQconsumeInput(pg_)) c_.io_failure();
        io_ = Io::flush;
        break;
      case Io::copy_out: {
        // COPY TO STDOUT is read and dropped; the command's own result follows.
        bool consumed = false;  // since the last row: nothing more until the socket is ready
        for (;;) {
          char* buf = nullptr;
          int n = PQgetCopyData(pg_, &buf, 1);
          if (buf) PQfreemem(buf);
          if (n == -1) break;
          if (n < -1) c_.io_failure();
          if (n > 0) {
            consumed = false;
            continue;
          }
          if (consumed) return Wait::read;
          if (!PQconsumeInput(pg_)) c_.io_failure();
          consumed = true;
        }
        io_ = Io::read;
        break;
      }
      case Io::own_flush:
        if (!c_.wire_flush()) return Wait::write;
        io_ = Io::own_read;
        return Wait::read;
      case Io::own_read:
        // Like libpq's reading below: the socket is read again while reads bring bytes, up to a
        // budget; every whole message read is taken before the driver waits again.
        for (int reads = 0; io_ == Io::own_read && !done_;) {
          if (auto m = c_.wire_next()) {
            own_message(m->type, m->body);
            continue;
          }
          if (reads == reads_per_turn / 4) return Wait::read;
          ++reads;
          try {
            if (c_.wire_fill() == 0) return Wait::read;
          } catch (const DriverFailure&) {
            if (own_error_) throw *own_error_;  // the server said why before it went
            throw;
          }
        }
        break;
      case Io::read:
        if (marked_) {
          if (!c_.peek_marker()) return Wait::read;
          marked_ = false;
        }
        if (!PQconsumeInput(pg_)) c_.io_failure();
        for (int reads = 1, taken = 0; io_ == Io::read && !done_;) {
          if (PQisBusy(pg_)) {
            if (!wanted_ && may_stop_ && !sink_error_ && !error_) {
              // The caller has its row: the rest is the pool's to read, not the caller's.
              c_.needs_drain_ = c_.drain_unbounded_ = true;
              done_ = true;
              last_.reset();
              return Wait::done;
            }
            // While reads bring results, the socket is read again in this turn (libpq takes
            // 16 kB a read), up to a budget that leaves the driver's loop its turns when rows
            // come faster than they are taken. A turn costs the loop a wake-up: 200k rows of
            // seven columns took 2,100 of them, now 150.
            if (taken > 0 && reads < reads_per_turn) {
              if (!PQconsumeInput(pg_)) c_.io_failure();
              ++reads;
              taken = 0;
              continue;
            }
            return Wait::read;
          }
          ++taken;
          ResultPtr r(PQgetResult(pg_));
          if (r)
            take(std::move(r));
          else
            step_ended();
        }
        break;
    }
  }
  return Wait::done;
}

void Exchange::take(ResultPtr r) {
  // No COPY data flows here: COPY FROM STDIN is ended with an error (the server then reports it),
  // COPY TO STDOUT is read and dropped. Left alone, libpq would report the COPY state forever.
  auto status = PQresultStatus(r.get());
  if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
    if (PQputCopyEnd(pg_, "COPY FROM STDIN is not supported") < 0) c_.io_failure();
    io_ = Io::flush;
    return;
  }
  if (status == PGRES_COPY_OUT) {
    io_ = Io::copy_out;
    return;
  }
  if (status == PGRES_SINGLE_TUPLE) {
    delivered_ = true;
    if (!wanted_) return;
    try {
      wanted_ = sink_(std::move(r));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      sink_error_ = std::current_exception();
      wanted_ = false;
    }
    return;
  }
  if (failed(r.get())) {
    if (!error_) error_ = std::move(r);
  } else if (step_ == Step::simple) {
    results_.push_back(std::move(r));
  } else {
    last_ = std::move(r);
  }
}

// Every result of the step is in: the next step, or the end.
void Exchange::step_ended() {
  ResultPtr error = std::move(error_), last = std::move(last_);
  io_ = Io::send;
  done_ = true;  // until a next step is chosen: a throw below leaves the connection idle
  switch (step_) {
    case Step::simple:
      if (error) throw result_failure(error.get());
      return;
    case Step::deallocate:
      if (error) {
        DriverFailure f = result_failure(error.get());
        if (f.error.error_case != DriverErrorCase::server) throw f;  // a missing name is no loss
      }
      step_ = Step::prepare;
      done_ = false;
      return;
    case Step::prepare:
      if (error) throw result_failure(error.get());
      // libpq refuses a parameter description longer than 30000 bytes (about 7500 parameters):
      // such statements take their results as text, which every column decodes.
      if (params_.params.size() > max_described_params) {
        binary_ = 0;
        break;
      }
      step_ = Step::describe;
      done_ = false;
      return;
    case Step::describe: {
      if (error) throw result_failure(error.get());
      if (!last) c_.io_failure();
      binary_ = 1;
      int n = PQnfields(last.get());
      for (int i = 0; i < n; ++i)
        if (!pg_has_binary_decoder(PQftype(last.get(), i))) binary_ = 0;
      // The columns of its binary rows, for rows the connection reads itself (no RowDescription
      // comes with them); a statement without columns (a command, COPY) is libpq's.
      if (binary_ && n > 0) {
        ResultPtr columns(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
        if (!columns) throw std::bad_alloc();
        std::vector<PGresAttDesc> attrs(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
          attrs[static_cast<std::size_t>(i)] = {PQfname(last.get(), i), PQftable(last.get(), i), PQftablecol(last.get(), i),
                                                1, PQftype(last.get(), i), PQfsize(last.get(), i), PQfmod(last.get(), i)};
        if (!PQsetResultAttrs(columns.get(), n, attrs.data())) throw std::bad_alloc();
        columns_ = share(std::move(columns));
      }
      break;
    }
    case Step::run:
      return run_ended(error ? std::optional(result_failure(error.get())) : std::nullopt, std::move(last));
  }
  done_ = false;
  // Prepared and described: cache it, then run it.
  if (c_.cache_capacity_ > 0) {
    c_.lru_.push_front({key_, name_, binary_, columns_});
    c_.cache_[key_] = c_.lru_.begin();
  }
  step_ = Step::run;
}

// The statement ran (done_ set, io_ send): its result, or the error; a stale statement is
// prepared again.
void Exchange::run_ended(std::optional<DriverFailure> error, ResultPtr last) {
  if (error) {
    // A cached plan whose result type changed, or a statement the server lost: prepare again
    // once, unless a transaction is open (it is aborted now anyway). A failing statement keeps
    // its prepared form.
    const auto& state = error->error.sqlstate;
    bool stale = state && (*state == "0A000" || *state == "26000");
    if (!stale || delivered_ || c_.session_changed()) throw *error;
    if (c_.cache_capacity_ > 0) c_.forget(key_);
    if (attempt_ > 0 || c_.transaction_status() != PQTRANS_IDLE) throw *error;
    ++attempt_;
    columns_.reset();
    begin_statement();
    done_ = false;
    return;
  }
  // The reply reported a setting the decoders do not follow, which its own text was sent under
  // already (the two characters 'Ã©' sent in LATIN1 read as UTF-8's 'é'): no answer rather than a
  // wrong one.
  if (c_.session_changed()) throw session_changed_by(c_.session_change());
  if (sink_error_) std::rethrow_exception(sink_error_);
  if (!last) c_.io_failure();
  last_ = std::move(last);
}

// A failed result of libpq's as the call's error. One without a SQLSTATE on a live connection is
// a message libpq could not make sense of (data before its row description, a row of the wrong
// field count): it skipped it, but whatever sent it is out of step, so the connection goes.
DriverFailure Exchange::result_failure(const PGresult* r) {
  DriverFailure f = statement_failure(r, pg_);
  if (f.error.error_case == DriverErrorCase::protocol) c_.broken_ = true;
  return f;
}


// A connection on its way back to its pool, in a handler or a coroutine not yet run: however
// that ends (run, or destroyed unrun, its frame dropped on the way), the connection reaches the
// pool or is closed with its place freed. A place kept by a connection nobody holds any more was
// lost for good: the pool then served one connection short, at last none.
struct Pool::Returning {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Connection> conn;

  Returning(std::shared_ptr<Pool> p, std::shared_ptr<Connection> c) : pool(std::move(p)), conn(std::move(c)) {}
  Returning(Returning&& o) noexcept = default;  // the moved-from one holds nothing
  Returning& operator=(Returning&&) = delete;
  ~Returning() {
    if (conn) pool->discard(conn);  // on the connection's context, or nobody drives it now
  }
  void operator()() noexcept { pool->give_back(std::move(conn)); }
};

// ---- Lease ----

void Lease::give_back() noexcept {
  if (!conn_) return;
  auto& ctx = conn_->context();
  auto& post = conn_->give_back_;
  try {
    post.post(ctx.get_executor(), Pool::Returning(std::move(pool_), std::move(conn_)));
  } catch (...) {  // the handler was destroyed unrun: it closed the connection and freed its place
  }
}

void Lease::give_back_here() noexcept {
  if (!conn_) return;
  auto pool = std::move(pool_);
  pool->give_back(std::move(conn_));
}

// ---- Pool ----

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::shared_ptr<Connection> conn;  // handed over by give_back
  bool retry = false;                // a place came free: try opening one
  ReservedPost woken;                // a waiter leaves the queue when woken: one wake each
};

Pool::Pool(ConnectOptions options, PoolSettings settings) : options_(std::move(options)), settings_(settings) {}

Pool::~Pool() {
  for (auto& c : idle_) close_later(c);
}

std::optional<Clock::time_point> Pool::deadline_from_now() const {
  if (!settings_.acquire_timeout) return std::nullopt;
  return Clock::now() + *settings_.acquire_timeout;
}

bool Pool::usable(Connection& c, Clock::time_point now) const noexcept {
  return judge(c, now) == Connection::IdleCheck::alive;
}

Connection::IdleCheck Pool::judge(Connection& c, Clock::time_point now) const noexcept {
  if (c.broken()) return Connection::IdleCheck::dead;
  if (now - c.created() >= settings_.max_lifetime) return Connection::IdleCheck::dead;
  if (now - c.last_used() >= settings_.idle_timeout) return Connection::IdleCheck::dead;
  return c.idle_check();
}

// Ends the waiter's wait on its own thread.
void Pool::wake(const std::shared_ptr<Waiter>& w) noexcept {
  try {
    w->woken.post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
  } catch (...) {  // not reached (the waiter's memory was taken for this one wake): it waits out its time
  }
}

void Pool::wake_one_locked() noexcept {
  if (waiters_.empty()) return;
  auto w = waiters_.front();
  waiters_.pop_front();
  w->retry = true;
  wake(w);
}

void Pool::leave_queue(const std::shared_ptr<Waiter>& w) noexcept {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(m_);
    std::erase(waiters_, w);
    conn = std::move(w->conn);
    if (!conn && w->retry) wake_one_locked();  // the place that came free goes to the next one
  }
  if (conn) Lease given_back(shared_from_this(), std::move(conn));  // on the connection's own thread
}

void Pool::discard(const std::shared_ptr<Connection>& conn) noexcept {
  conn->close();
  std::lock_guard lock(m_);
  --total_;
  --borrowed_;
  wake_one_locked();
}

void Pool::discard_later(const std::shared_ptr<Connection>& conn) noexcept {
  close_later(conn);
  std::lock_guard lock(m_);
  --total_;
  --borrowed_;
  wake_one_locked();
}

void Pool::give_back(std::shared_ptr<Connection> conn) noexcept {
  bool closed;
  {
    std::lock_guard lock(m_);
    closed = closed_;
  }
  if (closed || conn->broken()) return discard(conn);
  if (conn->needs_drain() || conn->transaction_status() != PQTRANS_IDLE) {
    // A cancelled statement or a transaction the user left open: drain and roll back on the
    // connection's own thread, then return it, or close it.
    // The coroutine holds the connection as a Returning from its start: dropped unrun, or
    // part way, it still closes the connection and frees its place.
    try {
      auto& ctx = conn->context();
      spawn_on(ctx, recover(Returning(shared_from_this(), std::move(conn))), asio::detached);
    } catch (...) {  // the coroutine, not made or not started, was destroyed: it freed the place
    }
    return;
  }
  recycle(std::move(conn));
}

asio::awaitable<void> Pool::recover(Returning back) {
  // Whatever fails here (a server error, no memory for the next step) closes the connection:
  // recycle then frees its place, which a throw past it would keep for good.
  auto& conn = back.conn;
  bool ok = true;
  try {
    if (conn->needs_drain()) {
      auto op = conn->drain();
      ok = co_await std::move(op);
    }
    if (ok && conn->transaction_status() != PQTRANS_IDLE) {
      auto op = conn->simple("ROLLBACK");
      co_await std::move(op);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ok = false;
  }
  if (!ok || conn->transaction_status() != PQTRANS_IDLE) conn->close();
  back.pool->recycle(std::move(conn));
}

void Pool::recycle(std::shared_ptr<Connection> conn) noexcept {
  if (conn->broken() || Clock::now() - conn->created() >= settings_.max_lifetime) return discard(conn);
  conn->touch();
  std::unique_lock lock(m_);
  if (closed_) {
    lock.unlock();
    return discard(conn);
  }
  while (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    wake(w);
    return;  // stays borrowed
  }
  try {
    idle_.push_back(conn);
  } catch (...) {
    lock.unlock();
    return discard(conn);
  }
  --borrowed_;
}

namespace {
// A connection's opening on its own context, as its opener awaits it (Pool::open_one).
struct Opening {
  explicit Opening(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;  // the opener's, as is everything here
  bool done = false;
  std::exception_ptr error;
  ReservedPost done_post;  // the completion's post, which must not fail
};

// The opening's completion, which tells the opener however it ends: run, or destroyed unrun
// (co_spawn's last step, which hands it over, found no memory). Then the opener learns that the
// opening was dropped, where it used to wait out its deadline and fail with the pool's time-out.
class OpeningDone {
 public:
  OpeningDone(std::shared_ptr<Opening> opening, std::shared_ptr<detail::ForwardedCancel> forward)
      : opening_(std::move(opening)), forward_(std::move(forward)) {}
  OpeningDone(OpeningDone&&) noexcept = default;  // leaves nothing to tell behind
  ~OpeningDone() {
    if (opening_) tell(dropped_on_io_thread);
  }
  void operator()(std::exception_ptr e) { tell(std::move(e)); }

 private:
  void tell(std::exception_ptr e) noexcept {
    auto opening = std::move(opening_);
    try {
      opening->done_post.post(opening->wake.get_executor(), [opening, e] {
        opening->done = true;
        opening->error = e;
        opening->wake.cancel();
      });
    } catch (...) {  // not reached (the post's memory is reserved): the deadline ends the wait
    }
  }

  std::shared_ptr<Opening> opening_;
  // Its signal holds the opening's cancellation state, which the opening's last steps touch
  // after its work ended: held only by the opener and the work, it was freed under those steps
  // once the opener had left at its deadline.
  std::shared_ptr<detail::ForwardedCancel> forward_;
};
}  // namespace

asio::awaitable<std::shared_ptr<Connection>> Pool::open_one(std::optional<Clock::time_point> deadline) {
  auto conn = std::make_shared<Connection>(io_threads().next(), settings_.statement_cache_capacity);
  // Awaited here until the deadline, not through run_on: an opening that never completes (a
  // handler that threw on its io thread, dropped there with the coroutine it would resume, which
  // through use_awaitable takes this one along) then ends as the time-out, never as a wait without
  // end. A cancel is forwarded as run_on does; the opening then ends on its own, unawaited.
  auto opening = std::make_shared<Opening>(co_await asio::this_coro::executor);
  auto forward = std::make_shared<detail::ForwardedCancel>();
  asio::co_spawn(conn->context(),
                 detail::run_marked(forward, [conn, options = options_, deadline] { return conn->open(options, deadline); }),
                 asio::bind_cancellation_slot(forward->signal.slot(), OpeningDone(opening, forward)));
  while (!opening->done) {
    opening->wake.expires_at(deadline.value_or(Clock::time_point::max()));
    error_code ec;
    co_await opening->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (opening->done) break;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      forward->post.post(conn->context().get_executor(), [forward] {
        if (!forward->ended) forward->signal.emit(asio::cancellation_type::terminal);
      });
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!ec) throw timed_out();
  }
  if (opening->error) std::rethrow_exception(opening->error);
  std::lock_guard lock(m_);
  std::erase_if(live_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  live_.push_back(conn);
  co_return conn;
}

std::shared_ptr<Connection> Pool::take_idle_locked(std::vector<std::shared_ptr<Connection>>& stale) {
  auto now = Clock::now();
  while (!idle_.empty()) {
    auto c = std::move(idle_.front());
    idle_.pop_front();
    if (usable(*c, now)) {
      ++borrowed_;
      return c;
    }
    stale.push_back(std::move(c));
    --total_;
  }
  return nullptr;
}

void Pool::close_stale(std::vector<std::shared_ptr<Connection>>& stale) noexcept {
  for (auto& c : stale) close_later(c);
}

void Pool::close_later(const std::shared_ptr<Connection>& c) noexcept {
  try {
    asio::post(c->context(), [c] { c->close(); });
  } catch (...) {  // closed where the last holder lets go of it (~Connection)
  }
}

Lease Pool::try_acquire() {
  std::shared_ptr<Connection> conn;
  std::vector<std::shared_ptr<Connection>> stale;
  {
    std::lock_guard lock(m_);
    if (closed_) return {};
    conn = take_idle_locked(stale);
  }
  close_stale(stale);
  if (!conn) return {};
  return Lease(shared_from_this(), std::move(conn));
}

namespace {
// Runs its action when destroyed, unless dismissed: what a step of acquire holds is given back
// however the step ends, its coroutine frame destroyed part way included (a catch block never
// runs then).
template <class F>
class Unless {
 public:
  explicit Unless(F f) : f_(std::move(f)) {}
  Unless(const Unless&) = delete;
  Unless& operator=(const Unless&) = delete;
  ~Unless() {
    if (armed_) f_();
  }
  void dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};
}  // namespace

asio::awaitable<Lease> Pool::acquire() {
  auto deadline = deadline_from_now();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Connection> conn;
    std::vector<std::shared_ptr<Connection>> stale;
    bool open_new = false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(m_);
      if (closed_) throw pool_closed();
      conn = take_idle_locked(stale);
      if (conn) {
        // lent as it is
      } else if (total_ < settings_.max_connections) {
        ++total_;
        ++borrowed_;
        open_new = true;
      } else {
        waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
      }
    }
    close_stale(stale);
    if (conn) co_return Lease(shared_from_this(), std::move(conn));
    if (open_new) {
      // The place taken for the opening is freed however it fails.
      Unless place([this]() noexcept {
        std::lock_guard lock(m_);
        --total_;
        --borrowed_;
        wake_one_locked();
      });
      auto op = open_one(deadline);
      conn = co_await std::move(op);
      place.dismiss();
      co_return Lease(shared_from_this(), std::move(conn));
    }
    {
      // Queued until it has taken what it was handed: leaving any other way (a wait that could
      // not start, a cancel, the frame dropped) hands a connection on and a place to the next.
      Unless queued([this, waiter]() noexcept { leave_queue(waiter); });
      waiter->timer.expires_at(deadline ? *deadline : Clock::time_point::max());
      error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
      Lease handed;  // gives the connection back however this step ends
      {
        std::lock_guard lock(m_);
        if (waiter->conn) handed = Lease(shared_from_this(), std::move(waiter->conn));
        std::erase(waiters_, waiter);
        queued.dismiss();
      }
      if (handed) {
        // A connection handed over as it came back is judged as one taken from the idle list is:
        // a message that reached it after its last statement (a changed client_encoding) ends it
        // here, and its place is opened anew on the next turn. A judgement that found no memory
        // says nothing against the connection: it goes back (to the next waiter, or the idle
        // list) and this call fails with MemoryError.
        switch (judge(handed.connection(), Clock::now())) {
          case Connection::IdleCheck::alive: co_return std::move(handed);
          case Connection::IdleCheck::no_memory: throw std::bad_alloc();
          case Connection::IdleCheck::dead: discard_later(handed.detach()); break;
        }
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      leave_queue(waiter);  // a place offered to it goes to the next waiter, not with it
      throw timed_out();
    }
  }
}

asio::awaitable<void> Pool::close() {
  std::deque<std::shared_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_);
    if (closed_) co_return;
    closed_ = true;
    idle.swap(idle_);
    waiters.swap(waiters_);
    total_ -= idle.size();
  }
  for (auto& w : waiters) wake(w);
  for (auto& c : idle) {
    auto op = run_on(c->context(), [c] { return close_on_context(c, false); });
    co_await std::move(op);
  }
  // Statements in flight finish; then every connection still borrowed (an idle transaction's
  // too) is closed, so close() never waits on a transaction the program keeps open.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(m_);
      for (auto& w : live_)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    bool busy = std::any_of(live.begin(), live.end(), [](const auto& c) { return c->busy(); });
    if (!busy) {
      for (auto& c : live) {
        auto op = run_on(c->context(), [c] { return close_on_context(c, true); });
        co_await std::move(op);
      }
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> Pool::close_on_context(std::shared_ptr<Connection> c, bool when_idle) {
  if (when_idle)
    c->close_when_idle();
  else
    c->close();
  co_return;
}

asio::awaitable<std::shared_ptr<Pool>> Pool::connect(std::string uri, PoolSettings settings) {
  if (uri.empty()) throw ConnectFailure(db::DbError(db::DbErrorKind::connection, "Connection URI cannot be empty"));
  ConnectOptions options;
  options.secrets = connection_secrets(uri);
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &err);
  if (!parsed) {
    if (!err) throw std::bad_alloc();  // libpq's way of saying it ran out
    std::string text = trimmed(err);
    PQfreemem(err);
    if (libpq_out_of_memory(text)) throw std::bad_alloc();
    throw ConnectFailure(
        db::DbError(db::DbErrorKind::connection, "Invalid connection URI: " + scrub(text, options.secrets)));
  }
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    options.options.emplace_back(o->keyword, o->val);
    if (std::strcmp(o->keyword, "password") == 0 && *o->val) options.secrets.emplace_back(o->val);
  }
  PQconninfoFree(parsed);
  std::sort(options.secrets.begin(), options.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto pool = std::make_shared<Pool>(std::move(options), settings);
  const auto& secrets = pool->options_.secrets;
  if (settings.max_connections == 0)
    throw ConnectFailure(db::DbError(db::DbErrorKind::connection, "max_connections must be at least 1"));

  // Four attempts; pauses of 100 ms times 2^n, capped at 5 s.
  constexpr std::uint32_t max_retries = 3;
  constexpr double initial_delay_ms = 100, max_delay_ms = 5000, backoff = 2.0;
  std::optional<DriverFailure> last;
  std::vector<Lease> opened;  // the first connections, verified before they join the idle list
  auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t n = 0; n <= max_retries; ++n) {
    try {
      auto deadline = pool->deadline_from_now();
      std::uint32_t want = std::max<std::uint32_t>(1, std::min(settings.min_connections, settings.max_connections));
      for (std::uint32_t i = 0; i < want; ++i) {
        {
          std::lock_guard lock(pool->m_);
          if (pool->total_ >= want) break;
          ++pool->total_;
          ++pool->borrowed_;
        }
        try {
          auto op = pool->open_one(deadline);
          auto conn = co_await std::move(op);
          opened.emplace_back(pool, std::move(conn));
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          std::lock_guard lock(pool->m_);
          --pool->total_;
          --pool->borrowed_;
          throw;
        }
      }
      last.reset();
      break;
    } catch (DriverFailure& f) {
      last = std::move(f);
    }
    if (n < max_retries) {
      double ms = n == 0 ? initial_delay_ms : initial_delay_ms * std::pow(backoff, static_cast<double>(n));
      if (!(ms > 0)) ms = 0;
      ms = std::min(ms, max_delay_ms);
      asio::steady_timer pause(ex, std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (last) {
    if (libpq_out_of_memory(last->error.description)) throw std::bad_alloc();
    db::DriverError e = last->error;
    e.description = scrub(std::move(e.description), secrets);
    throw ConnectFailure(db::db_error_from_driver_error(std::move(e)));
  }
  std::optional<std::string> verify_error;
  try {
    if (opened.empty()) {
      auto acquire = pool->acquire();
      Lease lease = co_await std::move(acquire);
      opened.push_back(std::move(lease));
    }
    auto op = opened.front().run([](Connection& c) { return c.execute("SELECT 1", BoundStatement{}); });
    co_await std::move(op);
  } catch (const DriverFailure& f) {
    verify_error = scrub(f.display, secrets);
  }
  // The first connections join the idle list before init returns, so the first statements
  // find them there.
  for (auto& lease : opened) {
    auto conn = lease.detach();
    if (conn->needs_drain() || conn->transaction_status() != PQTRANS_IDLE)
      pool->give_back(std::move(conn));
    else
      pool->recycle(std::move(conn));
  }
  opened.clear();
  if (verify_error) {
    auto op = pool->close();
    co_await std::move(op);
    throw ConnectFailure(db::DbError(db::DbErrorKind::connection, "Failed to verify connection: " + *verify_error));
  }
  co_return pool;
}

}  // namespace vorka::pg
