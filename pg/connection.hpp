// pg/connection.hpp: our libpq driver: pooled connections on the io threads.
//
//   auto pool = co_await Pool::connect(uri, settings);                 // throws ConnectFailure
//   Lease lease = co_await pool->acquire();                            // throws DriverFailure
//   auto op = lease.run([&](Connection& c) { return c.execute(sql, bound); });
//   ResultPtr r = co_await std::move(op);
//
// Every connection lives on one io_context (io_threads().next()): its statements, draining and
// closing run there; callers reach it through Lease::run, which runs the work on that context
// and forwards cancellation (run_on). A statement cancelled while on the wire is cancelled on
// the server (PQcancel on the blocking pool) and the connection drained before its next use;
// it is lent again only once that PQcancel has returned, or closed.
// Only idle connections go back to the idle list: one left inside a transaction is rolled
// back first, one that cannot be drained or rolled back is closed.
// Statements go through the extended protocol with a per-connection LRU cache of prepared
// statements keyed on the SQL text and parameter types; results come in binary when every
// column has a binary decoder, else in text. A statement run with a RowSink hands its rows over
// one at a time (libpq's single-row mode), so a caller that keeps few rows never holds them all.
// With a DataRowSink, a described statement's Bind/Execute/Sync and its reply are written and
// read by the connection itself where libpq is idle on a plain socket (Exchange::send_own): the
// rows go on as the server's DataRow bodies, with no result made per row.
//
// The protocol itself is an Exchange: a non-blocking step function that sends, flushes and
// parses what the socket has. Connection::execute and simple drive it from the connection's
// io_context (co_await on its socket); the Python binding drives the same Exchange from the
// awaiting asyncio loop's thread (bridge::spawn_on_loop) when it leased an idle connection
// there. Only one driver touches a connection at a time: whoever holds its lease.
#pragma once

#include <cxxabi.h>
#include <libpq-fe.h>

#include "core/awaitable.hpp"
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db_error.hpp"
#include "core/reserved_post.hpp"
#include "pg/bind.hpp"

namespace vorka::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A driver failure. `error` is what db_error_from_driver_error classifies (for server errors
// its description is the server's message); `display` is the driver's text that the statement
// functions show ("error returned from database: ...").
struct DriverFailure : std::exception {
  db::DriverError error;
  std::string display;
  DriverFailure(db::DriverErrorCase c, std::string description, std::string display_text,
                std::optional<std::string> sqlstate = std::nullopt)
      : error{c, std::move(description), std::move(sqlstate)}, display(std::move(display_text)) {}
  const char* what() const noexcept override { return display.c_str(); }
  db::DbError classify() const { return db::db_error_from_driver_error(error); }
};

// A failure of init that is already a DbError (bad URI, failed verification).
struct ConnectFailure : std::exception {
  db::DbError error;
  explicit ConnectFailure(db::DbError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.text().c_str(); }
};

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;
using SharedResult = std::shared_ptr<PGresult>;
inline SharedResult share(ResultPtr r) { return SharedResult(r.release(), ResultDeleter{}); }

// Takes each row of a statement as it arrives (a result of one row; on the thread driving the
// connection) and says whether it wants more. Once it says no, the rest of the rows are dropped
// as they arrive. An autocommit statement that only reads (SELECT, VALUES, TABLE) ends for its
// caller then: the rest is read by the pool before the connection is lent again (never
// cancelled, so whatever the statement does runs to its end). A sink that throws gets no more
// rows; the exchange reads to the end and throws that (a server error first).
using RowSink = std::function<bool(ResultPtr row)>;
// Takes each row as the body of the protocol's DataRow message (a 16-bit column count, then per
// column a 32-bit length, -1 for NULL, and the bytes; big-endian, already checked against the
// columns) with the statement's columns (a result of no rows, formats set). A statement whose
// caller gives one is read by the connection itself instead of libpq where it can (see
// Exchange); else its rows go to the RowSink. Its answers and throws are the RowSink's.
using DataRowSink = std::function<bool(const SharedResult& columns, std::string_view body)>;
// A big-endian 32-bit field of a message (a DataRow length: UINT32_MAX for NULL).
inline std::uint32_t pg_be32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
// Appends v as a big-endian field of `bytes` bytes (2 or 4), as the protocol's messages hold them.
inline void pg_append_be(std::string& out, std::uint32_t v, int bytes) {
  for (int k = bytes; k-- > 0;) out.push_back(static_cast<char>(v >> (8 * k) & 0xff));
}
// The sink of a caller that wants only the command status (an affected-row count).
inline bool drop_row(ResultPtr) { return true; }
// Awaited on the connection's context between the turns of a statement's reading: a caller that
// hands its rows on (to a loop that makes Python objects of them) holds the reading back while
// that side is behind. A cancel of the statement must end the wait (operation_aborted). True
// once the rows come in bulk: the driver then waits for more of them a read (Connection::drive).
using Pace = std::function<asio::awaitable<bool>()>;

struct PoolSettings {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::optional<Clock::duration> acquire_timeout = std::chrono::seconds(30);  // none: wait forever
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  std::size_t statement_cache_capacity = 100;
};

// Connection options from PQconninfoParse, plus the secrets an error text must never show.
struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> secrets;
};

// Every spelling of the password a URI or key-value string holds (raw, percent-decoded).
std::vector<std::string> connection_secrets(const std::string& uri);
// text with every secret replaced by "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

class Pool;
class Connection;

// What the driver of an exchange waits for next.
enum class Wait : unsigned char { read, write, done };

// One exchange with the server, advanced without blocking by whoever holds the connection's
// lease: a statement through the extended protocol and the statement cache, or our own fixed
// text through the simple protocol. Made when the connection is idle (no drain owed); marks the
// connection busy for its life. advance() sends and reads what it can and says what it waits
// for; it throws DriverFailure (the connection is left idle after a server error, broken after
// an io failure). Dropping an exchange before it is done leaves the connection to be drained.
class Exchange {
 public:
  Exchange(Connection& c, std::string sql, BoundStatement params, RowSink sink, DataRowSink data_rows = {});
  explicit Exchange(Connection& c, std::string text);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Wait advance();
  // A statement's final result (see Connection::execute); null when the sink ended it early.
  ResultPtr take_result() noexcept { return std::move(last_); }
  // Every result of a simple exchange.
  std::vector<ResultPtr> take_results() noexcept { return std::move(results_); }
  bool done() const noexcept { return done_; }

 private:
  enum class Step : unsigned char { simple, deallocate, prepare, describe, run };
  enum class Io : unsigned char { send, flush, flush_wait, read, copy_out, own_flush, own_read };
  void begin_statement();
  void send();
  void take(ResultPtr r);
  void step_ended();
  void run_ended(std::optional<DriverFailure> error, ResultPtr last);
  DriverFailure result_failure(const PGresult* r);
  bool send_own();
  void own_message(char type, std::string_view body);

  Connection& c_;
  PGconn* pg_ = nullptr;
  Step step_;
  Io io_ = Io::send;
  std::string sql_, key_;
  BoundStatement params_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  RowSink sink_;
  DataRowSink data_rows_;
  std::string name_;
  int binary_ = 0;
  SharedResult columns_;  // of a described statement taking binary results
  std::optional<DriverFailure> own_error_;
  bool bound_ = false;  // the reply read by the connection itself: its BindComplete came
  // A close_marker went before the step's messages and its CloseComplete has not come yet
  // (wire_exchange.hpp); a step libpq sends has it looked for before libpq reads.
  bool marked_ = false;
  ResultPtr last_, error_;
  std::vector<ResultPtr> results_;
  std::exception_ptr sink_error_;
  int attempt_ = 0;
  bool delivered_ = false, wanted_ = true, may_stop_ = false, done_ = false;
  bool advanced_ = false;  // advance() ran: something may be on the wire
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& ctx, std::size_t cache_capacity);
  ~Connection();

  asio::io_context& context() noexcept { return *ctx_; }

  // All of the following run on context().
  asio::awaitable<void> open(ConnectOptions options, std::optional<Clock::time_point> deadline);
  // One statement through the extended protocol and the statement cache; the final result
  // (rows or command status). With a sink, the rows go to it and the final result holds none,
  // only the columns and the command status; it is null when the sink ended the statement early
  // (see RowSink); `pace`, when set, is awaited between the turns of its reading. Throws
  // DriverFailure.
  // `data_rows`, when set, takes the rows instead of `sink` where the connection reads them itself.
  asio::awaitable<ResultPtr> execute(std::string sql, BoundStatement params, RowSink sink = {}, Pace pace = {},
                                     DataRowSink data_rows = {});
  // Our own fixed text through the simple protocol; every result, the first error thrown.
  asio::awaitable<std::vector<ResultPtr>> simple(std::string sql);
  // Reads what a cancelled or early-ended statement left on the wire and waits until every
  // server-side cancel sent for it has landed; false when the connection is unusable.
  asio::awaitable<bool> drain();
  void close() noexcept;
  // The statement on the wire is not wanted any more: cancelled on the server (PQcancel on the
  // blocking pool) and drained before the next use. Any thread that holds the lease.
  void cancel_on_server() noexcept;
  // Drives an exchange on context() until it is done.
  asio::awaitable<void> drive(Exchange& exchange, const Pace& pace = {});

  bool broken() const noexcept {
    return broken_ || !conn_ || PQstatus(conn_) != CONNECTION_OK || session_changed();
  }
  // True once the session no longer reads and writes text as this driver assumes (client_encoding
  // UTF8, standard_conforming_strings on): a SET or set_config through libpq, which libpq follows
  // and the decoders do not, or a report of either setting our own reading saw. The call whose
  // reply reported it fails (its text was sent as the new setting has it); the connection is
  // given no other statement.
  bool session_changed() const noexcept;
  // What changed, as "client_encoding to LATIN1"; empty when nothing did.
  std::string session_change() const;
  bool busy() const noexcept { return busy_.load(); }
  // Closes now, or after the exchange on the wire when one is (any thread).
  void close_when_idle() noexcept;
  bool needs_drain() const noexcept { return needs_drain_; }
  // The socket, for a driver that watches it itself; that driver first takes it out of the
  // io_context's reactor (it is put back by the next wait there). Only inside an exchange.
  int socket() const noexcept { return conn_ ? PQsocket(conn_) : -1; }
  void leave_reactor() noexcept;
  // Unique in the process, never reused: names the connection's socket to a loop that keeps
  // watching it between calls.
  std::uint64_t serial() const noexcept { return serial_; }
  // libpq's, unless the last statement was read by the connection itself (libpq did not see its
  // ReadyForQuery): then that one's.
  PGTransactionStatusType transaction_status() const noexcept {
    if (!conn_) return PQTRANS_UNKNOWN;
    return own_status_ ? *own_status_ : PQtransactionStatus(conn_);
  }
  // True when the server closed the socket, or sent something other than a notice, a
  // notification or a setting's report while the connection sat idle (take_idle_input), or when
  // that could not be read for want of memory. Only while nobody holds the connection.
  bool dead_while_idle() noexcept { return idle_check() != IdleCheck::alive; }
  enum class IdleCheck { alive, dead, no_memory };
  IdleCheck idle_check() noexcept;

  Clock::time_point created() const noexcept { return created_; }
  Clock::time_point last_used() const noexcept { return last_used_; }
  void touch() noexcept { last_used_ = Clock::now(); }

 private:
  friend class Exchange;
  friend class Lease;
  struct Cancels;
  struct CachedStatement {
    std::string key, name;
    int binary = 0;
    SharedResult columns;
  };
  // A statement's Bind, Execute and Sync written, and its reply read, by the connection itself
  // (libpq is idle meanwhile and never sees them; wire_exchange.hpp): what is left to send, what
  // was read and not parsed yet.
  struct Wire {
    std::string out;
    std::size_t sent = 0;
    std::vector<char> in;
    std::size_t begin = 0, end = 0;
    bool pending = false;  // sent (or sending); its ReadyForQuery not read yet
  };
  struct Message {
    char type;
    std::string_view body;
  };
  bool wire_flush();                     // true once all is sent; throws DriverFailure
  std::size_t wire_fill();               // bytes read, 0 when none wait; throws DriverFailure
  std::optional<Message> wire_next();    // the next whole message read; throws DriverFailure
  void wire_status(std::string_view ready_body);  // a ReadyForQuery read
  // What arrived while no statement ran, before the next one is sent: the rest of our own
  // reading after its ReadyForQuery, and with `socket` what waits in the socket. Notices,
  // notifications and settings' reports (asynchronous()) are taken (a setting the decoders do
  // not follow by the rule of reported_change_); anything else, a message cut short or the
  // socket's end leaves the connection broken and throws DriverFailure.
  void take_idle_input(bool socket);
  void libpq_idle_input();  // the same of a socket only libpq can read (TLS)
  // close_marker sent ahead of a step libpq sends; false when the socket had no room (the step
  // then goes unchecked). Throws DriverFailure.
  bool send_marker();
  // Looks (MSG_PEEK) at the reply before libpq reads it: true once its CloseComplete came, past
  // any asynchronous() message (libpq takes those); false while it has not; throws
  // DriverFailure (broken) when another message came first.
  bool peek_marker();
  bool plain() const noexcept { return !PQsslInUse(conn_) && !PQgssEncInUse(conn_); }
  // libpq's notices: a server's notice is dropped; an error libpq read while idle (it reports
  // those as notices) or its own report of a message that came while idle leaves the stream out
  // of step (broken). Applies to the connection whose input this thread parses (Reading).
  static void notice_received(void*, const PGresult* notice);
  struct Reading;

  asio::awaitable<void> wait(bool write, std::optional<Clock::time_point> deadline = std::nullopt);
  asio::awaitable<void> wait_for_bulk();
  void forget(const std::string& key);
  void claim();  // busy for an exchange, or throws DriverFailure
  void unclaim() noexcept;  // the exchange is over (or never began): closed now if the pool's close came
  DriverFailure io_error();
  [[noreturn]] void io_failure();

  asio::io_context* ctx_;
  PGconn* conn_ = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> socket_;
  std::size_t cache_capacity_;
  std::list<CachedStatement> lru_;  // most recent first
  std::unordered_map<std::string, std::list<CachedStatement>::iterator> cache_;
  std::vector<std::string> to_deallocate_;
  std::uint64_t next_name_ = 0;
  const std::uint64_t serial_;
  Clock::time_point created_ = Clock::now(), last_used_ = Clock::now();
  // needs_drain_ with drain_unbounded_: the rest of a statement nobody cancelled is read to its
  // end however long it takes; after a cancel the server stops soon, so draining is bounded.
  bool broken_ = false, needs_drain_ = false, drain_unbounded_ = false;
  std::string reported_change_;  // reported to our own reading (libpq never saw it)
  // busy_ (an exchange is on the connection) and close_pending_ are set from different threads
  // when the pool closes: each side stores its own flag, then reads the other's (claim()).
  std::atomic<bool> busy_{false}, close_pending_{false}, closed_{false};
  std::shared_ptr<Cancels> cancels_;  // shared with the PQcancel calls on their way
  Wire wire_;
  std::optional<PGTransactionStatusType> own_status_;  // until libpq sends again
  ReservedPost give_back_;  // Lease::give_back's post: one lease at a time
};

namespace detail {
// The cancel of a caller on another context, on its way to work on ctx. Both fields are touched
// only on ctx: a cancel that arrives once the work has ended does nothing.
struct ForwardedCancel {
  asio::cancellation_signal signal;
  bool ended = false;
  ReservedPost post;  // the forward runs in a handler on an io thread, where a throw ends the process
};

template <class F>
auto run_marked(std::shared_ptr<ForwardedCancel> forward, F f) -> decltype(f()) {
  struct Ended {
    ForwardedCancel& forward;
    ~Ended() { forward.ended = true; }
  } ended{*forward};
  auto op = f();
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs f() -> awaitable<T> on ctx for a coroutine on another context, and forwards that
// coroutine's cancellation to it. Not Asio's own forwarding (co_spawn with use_awaitable): it
// posts a pointer to a signal that lives in the caller's cancellation slot, which is freed when
// the caller resumes, so a cancel that reaches ctx after the work ended writes to freed memory.
template <class F>
auto run_on(asio::io_context& ctx, F f) -> decltype(f()) {
  auto forward = std::make_shared<detail::ForwardedCancel>();
  auto state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) {
    // Cleared by the completion of the co_await below, on the caller's thread.
    slot.assign([forward, ctx = &ctx](asio::cancellation_type type) {
      try {
        forward->post.post(ctx->get_executor(), [forward, type] {
          if (!forward->ended) forward->signal.emit(type);
        });
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {  // a second cancel while the first is queued, and no memory: the first one stands
      }
    });
  }
  auto op = asio::co_spawn(ctx, detail::run_marked(forward, std::move(f)),
                           asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(op);
}

// A borrowed connection; dropping it gives the connection back to its pool.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      give_back();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~Lease() { give_back(); }

  explicit operator bool() const noexcept { return conn_ != nullptr; }
  Connection& connection() const noexcept { return *conn_; }
  const std::shared_ptr<Connection>& shared() const noexcept { return conn_; }
  const std::shared_ptr<Pool>& pool() const noexcept { return pool_; }
  // Posts the connection to its pool on its own context, with memory the connection keeps for
  // that; should even that fail, the connection is closed and its place freed here.
  void give_back() noexcept;
  // Gives the connection back from the thread that drove it last (no hop to its context).
  void give_back_here() noexcept;
  // Takes the connection out of the lease without giving it back (the pool's own use).
  std::shared_ptr<Connection> detach() noexcept {
    pool_.reset();
    return std::move(conn_);
  }

  // Runs fn(connection) -> awaitable<T> on the connection's own context (run_on). Callers keep
  // the returned awaitable in a local and co_await that (no temporaries inside a co_await
  // expression; the compiler mishandles their lifetimes).
  template <class F>
  auto run(F fn) -> decltype(fn(std::declval<Connection&>())) {
    auto conn = conn_;
    return run_on(conn->context(), [conn, fn = std::move(fn)]() mutable { return fn(*conn); });
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnectOptions options, PoolSettings settings);
  ~Pool();

  // Parses the URI, opens the first connections (four attempts, pauses 100/200/400 ms) and runs
  // "SELECT 1". Throws ConnectFailure.
  static asio::awaitable<std::shared_ptr<Pool>> connect(std::string uri, PoolSettings settings);

  // A connection within the acquire time-out (opening one included). Throws DriverFailure
  // (pool_timed_out, pool_closed, or the failure of opening one).
  asio::awaitable<Lease> acquire();
  // An idle connection at once, or an empty lease (none idle, or the pool is closed): for a
  // caller that will not wait. Any thread.
  Lease try_acquire();
  // Marks the pool closed, lets statements in flight finish, then closes every connection.
  asio::awaitable<void> close();

  const std::vector<std::string>& secrets() const noexcept { return options_.secrets; }

 private:
  friend class Lease;
  struct Waiter;

  // On the connection's context: idle list, a waiter, or closed. They never throw: a connection
  // that cannot be kept for want of memory is closed and its place freed (they run where a
  // lease ends, in destructors).
  void give_back(std::shared_ptr<Connection> conn) noexcept;
  void recycle(std::shared_ptr<Connection> conn) noexcept;
  void discard(const std::shared_ptr<Connection>& conn) noexcept;  // closes it and frees its place
  void wake_one_locked() noexcept;
  // A waiter that stops waiting without taking what it was handed: out of the queue; a connection
  // handed to it goes back, a place that came free to the next waiter.
  void leave_queue(const std::shared_ptr<Waiter>& w) noexcept;
  static void wake(const std::shared_ptr<Waiter>& w) noexcept;
  bool usable(Connection& c, Clock::time_point now) const noexcept;  // takes what came while it sat idle
  // usable's judgement, telling a check that found no memory (the connection may be sound) apart.
  Connection::IdleCheck judge(Connection& c, Clock::time_point now) const noexcept;
  // discard for a connection of another context: closed there (close_later), its place freed now.
  void discard_later(const std::shared_ptr<Connection>& conn) noexcept;
  // An idle usable connection (counted as borrowed) or null; the stale ones go to `stale`.
  std::shared_ptr<Connection> take_idle_locked(std::vector<std::shared_ptr<Connection>>& stale);
  // Never throws: the lease taken beside them must reach its caller.
  static void close_stale(std::vector<std::shared_ptr<Connection>>& stale) noexcept;
  static void close_later(const std::shared_ptr<Connection>& c) noexcept;  // on its own context
  asio::awaitable<std::shared_ptr<Connection>> open_one(std::optional<Clock::time_point> deadline);
  std::optional<Clock::time_point> deadline_from_now() const;
  struct Returning;
  static asio::awaitable<void> recover(Returning back);
  static asio::awaitable<void> close_on_context(std::shared_ptr<Connection> c, bool when_idle);

  ConnectOptions options_;
  PoolSettings settings_;
  std::mutex m_;
  bool closed_ = false;
  std::size_t total_ = 0;  // open or opening
  std::size_t borrowed_ = 0;
  std::deque<std::shared_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::weak_ptr<Connection>> live_;
};

}  // namespace vorka::pg
