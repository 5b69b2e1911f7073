// pg/connection.cpp: connections, the statement cache and the pool.
#include "pg/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/process_runtime.hpp"
#include "pg/decode.hpp"
#include "core/text/percent.hpp"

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

DriverFailure timed_out() {
  return {DriverErrorCase::pool_timed_out, "Connection pool timed out", "pool timed out while waiting for an open connection"};
}
DriverFailure pool_closed() {
  return {DriverErrorCase::pool_closed, "Connection pool closed", "attempted to acquire a connection on a closed pool"};
}

// Waits until fd is ready; the deadline's expiry is the pool's time-out.
asio::awaitable<void> wait_ready(asio::io_context& ctx, asio::posix::stream_descriptor& sd, bool write,
                                 std::optional<Clock::time_point> deadline) {
  auto type = write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  if (!deadline) {
    co_await sd.async_wait(type, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(ctx, *deadline);
  auto expired = std::make_shared<bool>(false);
  timer.async_wait([expired, s = &sd](const error_code& ec) {
    if (!ec) {
      *expired = true;
      s->cancel();
    }
  });
  error_code ec;
  co_await sd.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (*expired) throw timed_out();
  if (ec) throw boost::system::system_error(ec);
}

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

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
  std::string message = primary ? primary : trimmed(PQresultErrorMessage(r));
  return {DriverErrorCase::server, message, "error returned from database: " + message, std::string(state)};
}

bool failed(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
}

void ignore_notice(void*, const char*) {}

}  // namespace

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

struct BusyScope {
  Connection& c;
  explicit BusyScope(Connection& conn) : c(conn) { c.busy_.store(true); }
  ~BusyScope() {
    c.busy_.store(false);
    if (c.close_pending_) c.close();
  }
};

Connection::Connection(asio::io_context& ctx, std::size_t cache_capacity) : ctx_(&ctx), cache_capacity_(cache_capacity) {}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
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

void Connection::close_when_idle() noexcept {
  if (busy_.load())
    close_pending_ = true;
  else
    close();
}

bool Connection::dead_while_idle() const noexcept {
  if (!conn_) return true;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return true;
  int r = ::poll(&p, 1, 0);
  return r != 0;  // readable (EOF, an error or an unexpected message) or poll failed
}

void Connection::io_failure() {
  broken_ = true;
  std::string text = trimmed(conn_ ? PQerrorMessage(conn_) : "connection closed");
  if (text.empty()) text = "connection closed";
  throw DriverFailure(DriverErrorCase::io, text, "error communicating with database: " + text);
}

void Connection::cancel_on_server() noexcept {
  needs_drain_ = true;
  if (!conn_) return;
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  try {
    blocking_pool().post([cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    });
  } catch (...) {
    PQfreeCancel(cancel);
  }
}

asio::awaitable<void> Connection::open(ConnectOptions options, std::optional<Clock::time_point> deadline) {
  std::vector<std::pair<std::string, std::string>> opts = options.options;
  auto find = [&](const char* key) -> std::string* {
    for (auto& [k, v] : opts)
      if (k == key) return &v;
    return nullptr;
  };
  // libpq resolves host names with a blocking call: resolve here and hand it the address.
  std::string* host = find("host");
  if (host && !host->empty() && !find("hostaddr") && host->find(',') == std::string::npos && (*host)[0] != '/' &&
      (*host)[0] != '@') {
    asio::ip::tcp::resolver resolver(*ctx_);
    std::string port = find("port") ? *find("port") : "5432";
    asio::steady_timer timer(*ctx_);
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([r = &resolver](const error_code& ec) {
        if (!ec) r->cancel();
      });
    }
    error_code ec;
    auto results = co_await resolver.async_resolve(*host, port, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (ec == asio::error::operation_aborted) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      throw timed_out();
    }
    if (ec || results.empty()) {
      std::string text = "could not translate host name \"" + *host + "\" to address: " + ec.message();
      throw DriverFailure(DriverErrorCase::io, text, "error communicating with database: " + text);
    }
    opts.emplace_back("hostaddr", results.begin()->endpoint().address().to_string());
  }
  std::string session = "-c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3 -c bytea_output=hex";
  if (std::string* o = find("options"))
    *o += " " + session;
  else
    opts.emplace_back("options", session);
  if (std::string* e = find("client_encoding"))
    *e = "UTF8";
  else
    opts.emplace_back("client_encoding", "UTF8");
  std::vector<const char*> keys, values;
  for (auto& [k, v] : opts) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!conn_) throw std::bad_alloc();
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  auto fail = [&]() {
    std::string text = scrub(trimmed(PQerrorMessage(conn_)), options.secrets);
    close();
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
    } catch (...) {
      sd.release();
      close();
      throw;
    }
    sd.release();
    st = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) fail();
  socket_ = std::make_unique<asio::posix::stream_descriptor>(*ctx_, PQsocket(conn_));
  created_ = last_used_ = Clock::now();
}

asio::awaitable<void> Connection::wait(bool write, std::optional<Clock::time_point> deadline) {
  if (!socket_) io_failure();
  co_await wait_ready(*ctx_, *socket_, write, deadline);
}

asio::awaitable<void> Connection::flush() {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) co_return;
    if (r < 0) io_failure();
    co_await wait(true);
    if (!PQconsumeInput(conn_)) io_failure();
  }
}

asio::awaitable<ResultPtr> Connection::next_result() {
  for (;;) {
    while (PQisBusy(conn_)) {
      co_await wait(false);
      if (!PQconsumeInput(conn_)) io_failure();
    }
    ResultPtr r(PQgetResult(conn_));
    if (!r) co_return r;
    // No COPY data flows through these functions: COPY FROM STDIN is ended with an error (the
    // server then reports it), COPY TO STDOUT is read and dropped; the command's own result
    // follows. Left alone, libpq would report the COPY state forever.
    auto status = PQresultStatus(r.get());
    if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
      if (PQputCopyEnd(conn_, "COPY FROM STDIN is not supported") < 0) io_failure();
      co_await flush();
      continue;
    }
    if (status == PGRES_COPY_OUT) {
      for (;;) {
        char* buf = nullptr;
        int n = PQgetCopyData(conn_, &buf, 1);
        if (buf) PQfreemem(buf);
        if (n > 0) continue;
        if (n == -1) break;
        if (n < -1) io_failure();
        co_await wait(false);
        if (!PQconsumeInput(conn_)) io_failure();
      }
      continue;
    }
    co_return r;
  }
}

asio::awaitable<ResultPtr> Connection::collect() {
  ResultPtr last, error;
  for (;;) {
    ResultPtr r = co_await next_result();
    if (!r) break;
    if (failed(r.get())) {
      if (!error) error = std::move(r);
    } else {
      last = std::move(r);
    }
  }
  if (error) throw statement_failure(error.get(), conn_);
  if (!last) io_failure();
  co_return last;
}

// Rows the sink no longer wants are read and dropped, not cancelled: a cancel would roll back
// whatever the statement did (a function called per row, an INSERT ... RETURNING) after the caller
// had been given its row as a success.
asio::awaitable<ResultPtr> Connection::stream(RowSink& sink, bool& delivered) {
  ResultPtr last, error;
  bool wanted = true;
  for (;;) {
    ResultPtr r = co_await next_result();
    if (!r) break;
    if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
      delivered = true;
      if (wanted) wanted = sink(std::move(r));
    } else if (failed(r.get())) {
      if (!error) error = std::move(r);
    } else {
      last = std::move(r);
    }
  }
  if (error) throw statement_failure(error.get(), conn_);
  if (!last) io_failure();
  co_return last;
}

asio::awaitable<bool> Connection::drain() {
  if (!conn_ || broken_) co_return false;
  try {
    auto deadline = Clock::now() + drain_wait;
    for (;;) {
      int r = PQflush(conn_);
      if (r < 0) co_return false;
      if (r == 0) break;
      co_await wait(true, deadline);
    }
    for (;;) {
      while (PQisBusy(conn_)) {
        co_await wait(false, deadline);
        if (!PQconsumeInput(conn_)) co_return false;
      }
      ResultPtr r(PQgetResult(conn_));
      if (!r) break;
      auto s = PQresultStatus(r.get());
      if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) co_return false;
    }
  } catch (...) {
    co_return false;
  }
  needs_drain_ = false;
  co_return true;
}

void Connection::forget(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return;
  to_deallocate_.push_back(it->second->name);
  lru_.erase(it->second);
  cache_.erase(it);
}

asio::awaitable<Connection::CachedStatement> Connection::prepare(const std::string& key, const std::string& sql,
                                                                 const BoundStatement& params) {
  // libpq 15 has no close-prepared message: evicted statements go with a DEALLOCATE first.
  while (cache_capacity_ > 0 && cache_.size() >= cache_capacity_) {
    to_deallocate_.push_back(lru_.back().name);
    cache_.erase(lru_.back().key);
    lru_.pop_back();
  }
  if (!to_deallocate_.empty()) {
    std::string text;
    for (auto& n : to_deallocate_) text += "DEALLOCATE " + n + ";";
    to_deallocate_.clear();
    if (!PQsendQuery(conn_, text.c_str())) io_failure();
    co_await flush();
    try {
      co_await collect();
    } catch (const DriverFailure& f) {
      if (f.error.error_case != DriverErrorCase::server) throw;  // a missing name is no loss
    }
  }
  CachedStatement st;
  st.key = key;
  if (cache_capacity_ > 0) st.name = "vk_" + std::to_string(++next_name_);
  std::vector<Oid> types;
  types.reserve(params.params.size());
  for (auto& p : params.params) types.push_back(p.type);
  if (!PQsendPrepare(conn_, st.name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()))
    io_failure();
  co_await flush();
  co_await collect();
  // libpq refuses a parameter description longer than 30000 bytes (about 7500 parameters):
  // such statements take their results as text, which every column decodes.
  if (params.params.size() > max_described_params) {
    st.binary = 0;
    co_return st;
  }
  if (!PQsendDescribePrepared(conn_, st.name.c_str())) io_failure();
  co_await flush();
  ResultPtr described = co_await collect();
  st.binary = 1;
  for (int i = 0; i < PQnfields(described.get()); ++i)
    if (!pg_has_binary_decoder(PQftype(described.get(), i))) st.binary = 0;
  co_return st;
}

asio::awaitable<ResultPtr> Connection::execute(std::string sql, BoundStatement params, RowSink sink) {
  if (params.failure) {
    throw DriverFailure(DriverErrorCase::encode, *params.failure, "error occurred while encoding a value: " + *params.failure);
  }
  if (params.params.size() > static_cast<std::size_t>(max_params)) {
    std::string text = "too many arguments for query: " + std::to_string(params.params.size()) + " (at most 65535)";
    throw DriverFailure(DriverErrorCase::protocol, text, "encountered unexpected or invalid data: " + text);
  }
  if (needs_drain_ && !co_await drain()) broken_ = true;
  if (broken()) io_failure();
  BusyScope busy(*this);
  touch();
  std::string key = sql;
  key.push_back('\0');
  for (auto& p : params.params) key.append(reinterpret_cast<const char*>(&p.type), sizeof p.type);
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (auto& p : params.params) {
    values.push_back(p.is_null ? nullptr : p.data.data());
    lengths.push_back(static_cast<int>(p.data.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  bool delivered = false;
  try {
    for (int attempt = 0;; ++attempt) {
      CachedStatement st;
      if (auto it = cache_.find(key); it != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        st = *it->second;
      } else {
        st = co_await prepare(key, sql, params);
        if (cache_capacity_ > 0) {
          lru_.push_front(st);
          cache_[key] = lru_.begin();
        }
      }
      if (!PQsendQueryPrepared(conn_, st.name.c_str(), static_cast<int>(values.size()), values.data(), lengths.data(),
                               formats.data(), st.binary))
        io_failure();
      if (sink && !PQsetSingleRowMode(conn_)) io_failure();
      co_await flush();
      try {
        if (sink) co_return co_await stream(sink, delivered);
        co_return co_await collect();
      } catch (const DriverFailure& f) {
        // A cached plan whose result type changed, or a statement the server lost: prepare again
        // once, unless a transaction is open (it is aborted now anyway).
        const auto& state = f.error.sqlstate;
        bool stale = state && (*state == "0A000" || *state == "26000");
        if (!stale || delivered) throw;  // a failing statement keeps its prepared form
        if (cache_capacity_ > 0) forget(key);
        if (attempt > 0 || PQtransactionStatus(conn_) != PQTRANS_IDLE) throw;
      }
    }
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) cancel_on_server();
    throw;
  }
}

asio::awaitable<std::vector<ResultPtr>> Connection::simple(std::string sql) {
  if (needs_drain_ && !co_await drain()) broken_ = true;
  if (broken()) io_failure();
  BusyScope busy(*this);
  touch();
  std::vector<ResultPtr> out;
  try {
    if (!PQsendQuery(conn_, sql.c_str())) io_failure();
    co_await flush();
    ResultPtr error;
    for (;;) {
      ResultPtr r = co_await next_result();
      if (!r) break;
      if (failed(r.get())) {
        if (!error) error = std::move(r);
      } else {
        out.push_back(std::move(r));
      }
    }
    if (error) throw statement_failure(error.get(), conn_);
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) cancel_on_server();
    throw;
  }
  co_return out;
}

// ---- Lease ----

void Lease::give_back() noexcept {
  if (!conn_) return;
  auto pool = std::move(pool_);
  auto conn = std::move(conn_);
  try {
    asio::post(conn->context(), [pool, conn]() mutable { pool->give_back(std::move(conn)); });
  } catch (...) {
  }
}

// ---- Pool ----

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::shared_ptr<Connection> conn;  // handed over by give_back
  bool retry = false;                // a place came free: try opening one
};

Pool::Pool(ConnectOptions options, PoolSettings settings) : options_(std::move(options)), settings_(settings) {}

Pool::~Pool() {
  for (auto& c : idle_) asio::post(c->context(), [c] { c->close(); });
}

std::optional<Clock::time_point> Pool::deadline_from_now() const {
  if (!settings_.acquire_timeout) return std::nullopt;
  return Clock::now() + *settings_.acquire_timeout;
}

bool Pool::usable(const Connection& c, Clock::time_point now) const noexcept {
  if (c.broken()) return false;
  if (now - c.created() >= settings_.max_lifetime) return false;
  if (now - c.last_used() >= settings_.idle_timeout) return false;
  return !c.dead_while_idle();
}

void Pool::wake_one_locked() {
  if (waiters_.empty()) return;
  auto w = waiters_.front();
  waiters_.pop_front();
  w->retry = true;
  asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
}

void Pool::discard(const std::shared_ptr<Connection>& conn) {
  conn->close();
  std::lock_guard lock(m_);
  --total_;
  --borrowed_;
  wake_one_locked();
}

void Pool::give_back(std::shared_ptr<Connection> conn) {
  bool closed;
  {
    std::lock_guard lock(m_);
    closed = closed_;
  }
  if (closed || conn->broken()) return discard(conn);
  if (conn->needs_drain() || conn->transaction_status() != PQTRANS_IDLE) {
    // A cancelled statement or a transaction the user left open: drain and roll back on the
    // connection's own thread, then return it, or close it.
    asio::co_spawn(conn->context(), recover(shared_from_this(), conn), asio::detached);
    return;
  }
  recycle(std::move(conn));
}

asio::awaitable<void> Pool::recover(std::shared_ptr<Pool> self, std::shared_ptr<Connection> conn) {
  bool ok = true;
  if (conn->needs_drain()) {
    auto op = conn->drain();
    ok = co_await std::move(op);
  }
  if (ok && conn->transaction_status() != PQTRANS_IDLE) {
    try {
      auto op = conn->simple("ROLLBACK");
      co_await std::move(op);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok || conn->transaction_status() != PQTRANS_IDLE) conn->close();
  self->recycle(std::move(conn));
}

void Pool::recycle(std::shared_ptr<Connection> conn) {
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
    asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
    return;  // stays borrowed
  }
  --borrowed_;
  idle_.push_back(std::move(conn));
}

asio::awaitable<std::shared_ptr<Connection>> Pool::open_one(std::optional<Clock::time_point> deadline) {
  auto conn = std::make_shared<Connection>(io_threads().next(), settings_.statement_cache_capacity);
  auto op = asio::co_spawn(
      conn->context(), [conn, this, deadline]() { return conn->open(options_, deadline); }, asio::use_awaitable);
  co_await std::move(op);
  std::lock_guard lock(m_);
  std::erase_if(live_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  live_.push_back(conn);
  co_return conn;
}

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
      auto now = Clock::now();
      while (!idle_.empty()) {
        auto c = std::move(idle_.front());
        idle_.pop_front();
        if (usable(*c, now)) {
          conn = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
        --total_;
      }
      if (conn) {
        ++borrowed_;
      } else if (total_ < settings_.max_connections) {
        ++total_;
        ++borrowed_;
        open_new = true;
      } else {
        waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
      }
    }
    for (auto& c : stale) asio::post(c->context(), [c] { c->close(); });
    if (conn) co_return Lease(shared_from_this(), std::move(conn));
    if (open_new) {
      try {
        auto op = open_one(deadline);
        conn = co_await std::move(op);
      } catch (...) {
        std::lock_guard lock(m_);
        --total_;
        --borrowed_;
        wake_one_locked();
        throw;
      }
      co_return Lease(shared_from_this(), std::move(conn));
    }
    waiter->timer.expires_at(deadline ? *deadline : Clock::time_point::max());
    error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool retry;
    {
      std::lock_guard lock(m_);
      conn = std::move(waiter->conn);
      retry = waiter->retry;
      std::erase(waiters_, waiter);
    }
    Lease lease;
    if (conn) lease = Lease(shared_from_this(), std::move(conn));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (lease) co_return lease;
    if (!retry && deadline && Clock::now() >= *deadline) throw timed_out();
    if (deadline && Clock::now() >= *deadline) throw timed_out();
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
  for (auto& w : waiters)
    asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
  for (auto& c : idle) {
    auto op = asio::co_spawn(c->context(), close_on_context(c, false), asio::use_awaitable);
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
        auto op = asio::co_spawn(c->context(), close_on_context(c, true), asio::use_awaitable);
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
    std::string text = err ? trimmed(err) : "out of memory";
    if (err) PQfreemem(err);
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
