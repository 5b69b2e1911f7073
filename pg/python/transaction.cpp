// pg/python/transaction.cpp: Transaction, its savepoints, and begin_transaction.
//
// A transaction's state holds its connection lease behind a first-come-first-served async
// lock; commit or rollback empties it. Dropping the last reference to an open state gives the
// lease back, and the pool rolls the transaction back on the connection's own thread before
// the connection is lent again.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <tuple>

#include "core/bridge/loop_driven.hpp"
#include "core/awaitable.hpp"
#include "core/bridge/spawn.hpp"
#include "core/process_local.hpp"
#include "pg/identifier.hpp"
#include "pg/python/enums.hpp"
#include "pg/python/session.hpp"

namespace vorka::pg {

namespace {

// A transaction's operations take a ticket when they are called and hold the connection in
// ticket order, so awaitables of one transaction run in the order the program made them. A
// ticket dropped before its turn (a cancelled or abandoned task) is skipped. A ticket's entry
// and a waiter's wake are allocated when the ticket is taken and when it starts waiting:
// releasing one (in a destructor) allocates nothing.
class TicketLock {
 public:
  std::uint64_t reserve() {
    std::lock_guard g(m_);
    turns_.try_emplace(next_);
    return next_++;
  }

  // Resumes when every earlier ticket has been released or abandoned.
  asio::awaitable<void> lock(std::uint64_t ticket) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    {
      std::lock_guard g(m_);
      if (serving_ == ticket) co_return;
      turns_.at(ticket).waiter = waiter;
    }
    for (;;) {
      boost::system::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      std::lock_guard g(m_);
      if (cs.cancelled() != asio::cancellation_type::none) {
        turns_.at(ticket).waiter.reset();
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (serving_ == ticket) {
        turns_.at(ticket).waiter.reset();
        co_return;
      }
      waiter->timer.expires_at(Clock::time_point::max());
    }
  }

  bool serving(std::uint64_t ticket) {
    std::lock_guard g(m_);
    return serving_ == ticket;
  }

  // The ticket's turn is over (it held the lock, or gave up before or at its turn).
  void release(std::uint64_t ticket) noexcept {
    std::lock_guard g(m_);
    auto it = turns_.find(ticket);
    if (it == turns_.end()) return;
    if (ticket != serving_) {
      it->second.abandoned = true;
      return;
    }
    turns_.erase(it);
    for (++serving_; (it = turns_.find(serving_)) != turns_.end() && it->second.abandoned; ++serving_) turns_.erase(it);
    if (it == turns_.end() || !it->second.waiter) return;
    const auto& w = it->second.waiter;
    try {
      w->woken.post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
    } catch (...) {  // not reached: a waiter's turn comes once, and its memory was taken for that
    }
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    ReservedPost woken;
  };
  struct Turn {
    std::shared_ptr<Waiter> waiter;  // while its operation waits
    bool abandoned = false;          // released before its turn came
  };

  std::mutex m_;
  std::uint64_t next_ = 0, serving_ = 0;
  std::map<std::uint64_t, Turn> turns_;  // every ticket taken and not yet past
};

struct TxState {
  TicketLock lock;
  Lease lease;  // under lock; empty once committed or rolled back
  std::vector<std::string> secrets;
};

// One operation's place in line; released (or skipped) when the operation ends, however.
class Ticket {
 public:
  explicit Ticket(std::shared_ptr<TxState> state) : state_(std::move(state)), n_(state_->lock.reserve()) {}
  Ticket(Ticket&& o) noexcept : state_(std::move(o.state_)), n_(o.n_) {}
  Ticket(const Ticket&) = delete;
  ~Ticket() {
    if (state_) state_->lock.release(n_);
  }
  TxState& state() const noexcept { return *state_; }
  asio::awaitable<void> wait() { return state_->lock.lock(n_); }
  bool now() const { return state_->lock.serving(n_); }  // its turn has come

 private:
  std::shared_ptr<TxState> state_;
  std::uint64_t n_;
};

struct Transaction {
  std::shared_ptr<TxState> state;
  ForkStamp made_in;  // a forked child's call fails at once: the connection is the parent's
};

[[noreturn]] void completed() { throw Error(ErrorKind::runtime, "Transaction already completed"); }

bridge::Deliver none_deliver() {
  return [] { return py::none(); };
}

// ---- begin ----

std::string begin_text(IsolationLevel level) {
  return std::string("BEGIN; SET TRANSACTION ISOLATION LEVEL ") + keyword(level) + ", READ WRITE";
}

asio::awaitable<bridge::Deliver> begin_work(IsolationLevel level) {
  auto pool = pg_pool_get();
  auto state = std::make_shared<TxState>();
  state->secrets = pool->secrets();
  std::string text = begin_text(level);
  try {
    auto acquire = pool->acquire();
    Lease lease = co_await std::move(acquire);
    auto op = lease.run([text](Connection& c) { return c.simple(text); });
    co_await std::move(op);
    state->lease = std::move(lease);
  } catch (const DriverFailure& f) {
    throw Error(ErrorKind::runtime,
                "Begin transaction failed: " + scrub(db::fmt_db_error(f.classify()), state->secrets));
  }
  co_return [state] { return py::new_object<Transaction>(Transaction{state}); };
}

const py::Signature begin_sig{"begin_transaction(isolation_level=None)",
                              "Begin a new transaction.\n\n"
                              "Args:\n"
                              "    isolation_level: an IsolationLevel, or None for the server's default.\n\n"
                              "Returns:\n"
                              "    An awaitable of a Transaction."};
PyObject* begin_transaction(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = begin_sig.parse(args, n, kw);
    PyObject* l = a.get("isolation_level");
    IsolationLevel level = !l || l == Py_None ? IsolationLevel::read_committed : isolation_level_arg(l, "isolation_level");
    // An idle connection on a loop that watches sockets: BEGIN runs there.
    py::Ref loop;
    if (Lease lease = lease_for_loop(loop)) {
      auto state = std::make_shared<TxState>();
      state->secrets = lease.pool()->secrets();
      Connection& conn = lease.connection();
      auto done = [state](std::vector<ResultPtr>&, std::unique_ptr<ConnectionHold>& hold) {
        state->lease = std::move(static_cast<LeaseHold&>(*hold).lease);
        return py::new_object<Transaction>(Transaction{state});
      };
      auto failure = [secrets = state->secrets](const DriverFailure& f) {
        return Error(ErrorKind::runtime, "Begin transaction failed: " + scrub(db::fmt_db_error(f.classify()), secrets));
      };
      return simple_on_loop(loop, conn, std::make_unique<LeaseHold>(std::move(lease)), begin_text(level), done, failure);
    }
    return bridge::spawn_awaitable(begin_work(level));
  });
}

// ---- commit / rollback ----

const char* finish_prefix(bool commit) { return commit ? "Commit failed: " : "Rollback failed: "; }

Error finish_failure(bool commit, const DriverFailure& f, const std::vector<std::string>& secrets) {
  return Error(ErrorKind::runtime, finish_prefix(commit) + scrub(db::fmt_db_error(f.classify()), secrets));
}

// COMMIT of a transaction that failed earlier answers ROLLBACK without an error.
void check_committed(bool commit, const std::vector<ResultPtr>& results) {
  if (commit && !results.empty() && std::string_view(PQcmdStatus(results.back().get())) == "ROLLBACK") {
    throw Error(ErrorKind::runtime,
                finish_prefix(commit) + db::fmt_db_error(db::DbError(db::DbErrorKind::database,
                                                                     "the transaction was rolled back by the server")));
  }
}

// The connection stays the transaction's while its COMMIT or ROLLBACK is made and sent (the
// ticket keeps every other operation out meanwhile) and leaves it once the text has reached the
// server. One still standing idle inside the transaction when the call ends was never sent that
// text (no memory to make or send it): the transaction stays open for another try, where giving
// the connection back made the pool roll it back.
Lease finished_lease(TxState& state) noexcept {
  if (!state.lease) return {};
  Connection& c = state.lease.connection();
  const auto status = c.transaction_status();
  if (!c.broken() && !c.needs_drain() && (status == PQTRANS_INTRANS || status == PQTRANS_INERROR)) return {};
  return std::move(state.lease);
}

asio::awaitable<bridge::Deliver> finish_work(Ticket ticket, bool commit) {
  auto locking = ticket.wait();
  co_await std::move(locking);
  TxState* state = &ticket.state();
  if (!state->lease) completed();
  struct Finished {
    TxState& state;
    ~Finished() { finished_lease(state); }  // the lease it returns goes back to the pool as it is dropped
  } finished{*state};
  std::vector<ResultPtr> results;
  try {
    auto op = state->lease.run([commit](Connection& c) { return c.simple(commit ? "COMMIT" : "ROLLBACK"); });
    results = co_await std::move(op);
  } catch (const DriverFailure& f) {
    throw finish_failure(commit, f, state->secrets);
  }
  check_committed(commit, results);
  co_return none_deliver();
}

Transaction& receiver(PyObject* self) {
  auto& tx = py::unwrap_checked<Transaction>(self);
  tx.made_in.check("this Transaction");
  return tx;
}

// The running loop when it can drive the transaction's connection now: the ticket's turn has
// come and the connection owes no drain; null otherwise.
py::Ref loop_for_turn(const Ticket& ticket) {
  py::Ref loop = bridge::descriptor_loop();
  if (!loop || !ticket.now()) return {};
  const Lease& lease = ticket.state().lease;
  if (!lease || lease.connection().needs_drain()) return {};
  return loop;
}

// The transaction's turn while its COMMIT or ROLLBACK runs on the loop; the connection leaves
// the transaction when the turn ends, if the text reached it (finished_lease), and is given back.
struct FinishHold final : ConnectionHold {
  Ticket ticket;
  explicit FinishHold(Ticket t) : ticket(std::move(t)) {}
  ~FinishHold() override { finished_lease(ticket.state()).give_back_here(); }
};

py::Ref finish_call(PyObject* self, bool commit) {
  Ticket ticket(receiver(self).state);
  if (py::Ref loop = loop_for_turn(ticket)) {
    TxState& state = ticket.state();
    Connection& conn = state.lease.connection();
    auto done = [commit](std::vector<ResultPtr>& results, std::unique_ptr<ConnectionHold>&) {
      check_committed(commit, results);
      return py::none();
    };
    auto failure = [commit, secrets = state.secrets](const DriverFailure& f) { return finish_failure(commit, f, secrets); };
    return simple_on_loop(loop, conn, std::make_unique<FinishHold>(std::move(ticket)), commit ? "COMMIT" : "ROLLBACK",
                          done, failure);
  }
  return bridge::spawn_awaitable(finish_work(std::move(ticket), commit));
}

const py::Signature commit_sig{"commit($self)", "Commit the transaction.", "Transaction"};
PyObject* tx_commit(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    commit_sig.parse(args, n, kw);
    return finish_call(self, true);
  });
}
const py::Signature rollback_sig{"rollback($self)", "Rollback the transaction.", "Transaction"};
PyObject* tx_rollback(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    rollback_sig.parse(args, n, kw);
    return finish_call(self, false);
  });
}

// ---- savepoints ----

asio::awaitable<bridge::Deliver> savepoint_work(Ticket ticket, std::string name, const char* verb,
                                                const char* prefix) {
  auto locking = ticket.wait();
  co_await std::move(locking);
  TxState* state = &ticket.state();
  if (!state->lease) completed();
  if (auto err = pg_validate_identifier(name)) throw Error(ErrorKind::runtime, prefix + db::fmt_db_error(*err));
  std::string text = std::string(verb) + " " + name;
  try {
    auto op = state->lease.run([text](Connection& c) { return c.simple(text); });
    co_await std::move(op);
  } catch (const DriverFailure& f) {
    throw Error(ErrorKind::runtime, prefix + db::fmt_db_error(f.classify()));
  }
  co_return none_deliver();
}

PyObject* savepoint_call(const py::Signature& sig, const char* verb, const char* prefix, PyObject* self,
                         PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto& tx = receiver(self);
    auto name = a.extract<std::string>("name");
    return bridge::spawn_awaitable(savepoint_work(Ticket(tx.state), std::move(name), verb, prefix));
  });
}

const py::Signature savepoint_sig{"savepoint($self, name)",
                                  "Create a savepoint.\n\n"
                                  "Args:\n"
                                  "    name: the savepoint's name.\n\n"
                                  "Returns:\n"
                                  "    An awaitable of None.",
                                  "Transaction"};
PyObject* tx_savepoint(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return savepoint_call(savepoint_sig, "SAVEPOINT", "Savepoint failed: ", self, a, n, k);
}
const py::Signature rollback_to_sig{"rollback_to($self, name)",
                                    "Rollback to a savepoint.\n\n"
                                    "Args:\n"
                                    "    name: the savepoint's name.\n\n"
                                    "Returns:\n"
                                    "    An awaitable of None.",
                                    "Transaction"};
PyObject* tx_rollback_to(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return savepoint_call(rollback_to_sig, "ROLLBACK TO SAVEPOINT", "Rollback to savepoint failed: ", self, a, n, k);
}
const py::Signature release_sig{"release_savepoint($self, name)",
                                "Release a savepoint.\n\n"
                                "Args:\n"
                                "    name: the savepoint's name.\n\n"
                                "Returns:\n"
                                "    An awaitable of None.",
                                "Transaction"};
PyObject* tx_release(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return savepoint_call(release_sig, "RELEASE SAVEPOINT", "Release savepoint failed: ", self, a, n, k);
}

// ---- statements ----

asio::awaitable<bridge::Deliver> tx_statement_work(Ticket ticket, std::string sql, BoundStatement params, bool rows,
                                                   bridge::Progress progress) {
  auto locking = ticket.wait();
  co_await std::move(locking);
  TxState* state = &ticket.state();
  if (!state->lease) completed();
  SharedResult result;
  std::shared_ptr<ArrivedRows> kept;  // query's only
  try {
    // execute keeps no rows (they are dropped as they arrive); query hands batches of their
    // bytes to the loop, which makes the dicts while the next ones are read.
    RowSink sink = drop_row;
    DataRowSink data_rows;
    Pace pace;
    if (rows) {
      kept = std::make_shared<ArrivedRows>(std::move(progress));
      sink = ArrivedRows::sink(kept);
      data_rows = ArrivedRows::data_sink(kept);
      pace = ArrivedRows::pace(kept);
    }
    auto op = state->lease.run([sql = std::move(sql), params = std::move(params), sink = std::move(sink),
                                pace = std::move(pace), data_rows = std::move(data_rows)](Connection& c) mutable {
      return c.execute(std::move(sql), std::move(params), std::move(sink), std::move(pace), std::move(data_rows));
    });
    ResultPtr r = co_await std::move(op);
    result = share(std::move(r));
  } catch (const DriverFailure& f) {
    throw Error(ErrorKind::runtime, (rows ? "Query failed: " : "Execute failed: ") + f.display);
  }
  if (!rows) {
    std::uint64_t count = pg_affected_rows(result.get());
    co_return [count] { return py::unsigned_integer(count); };
  }
  co_return [kept, result] { return kept->to_list(result.get()); };
}

// A statement's turn on the transaction's connection, held while it runs on the caller's loop.
struct TurnHold final : ConnectionHold {
  Ticket ticket;
  explicit TurnHold(Ticket t) : ticket(std::move(t)) {}
};

PyObject* tx_statement(const py::Signature& sig, bool rows, PyObject* self, PyObject* const* args, Py_ssize_t n,
                       PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto& tx = receiver(self);
    auto sql = a.extract<std::string>("sql");
    BoundStatement params = params_arg(a.get("params"));
    Ticket ticket(tx.state);
    // Its turn now, on a connection that owes no drain: run it on the caller's loop.
    if (py::Ref loop = loop_for_turn(ticket)) {
      Connection& conn = ticket.state().lease.connection();
      return statement_on_loop(loop, conn, std::make_unique<TurnHold>(std::move(ticket)), std::move(sql),
                               std::move(params), rows ? Returns::rows : Returns::count);
    }
    auto work = std::make_shared<std::tuple<Ticket, std::string, BoundStatement>>(std::move(ticket), std::move(sql),
                                                                                  std::move(params));
    return bridge::spawn_awaitable([work, rows](bridge::Progress progress) {
      auto& [t, s, p] = *work;
      return tx_statement_work(std::move(t), std::move(s), std::move(p), rows, std::move(progress));
    });
  });
}

const py::Signature tx_execute_sig{"execute($self, sql, params=...)",
                                   "Execute a SQL statement within the transaction.\n\n"
                                   "Args:\n"
                                   "    sql: the statement, with $1, $2 ... for values.\n"
                                   "    params: the values bound to $1, $2 ... (a list), or none.\n\n"
                                   "Returns:\n"
                                   "    An awaitable of the number of rows affected.",
                                   "Transaction"};
PyObject* tx_execute(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return tx_statement(tx_execute_sig, false, self, a, n, k);
}
const py::Signature tx_query_sig{"query($self, sql, params=...)",
                                 "Query within the transaction.\n\n"
                                 "Args:\n"
                                 "    sql: the query, with $1, $2 ... for values.\n"
                                 "    params: the values bound to $1, $2 ... (a list), or none.\n\n"
                                 "Returns:\n"
                                 "    An awaitable of the rows, each a dict.",
                                 "Transaction"};
PyObject* tx_query(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return tx_statement(tx_query_sig, true, self, a, n, k);
}

PyObject* tx_repr(PyObject*) {
  return py::entry([&] { return py::str("Transaction(active=true)"); });
}

const py::ClassSpec<Transaction> transaction_spec{{
    .name = "Transaction",
    .doc = "Python wrapper for PostgreSQL transactions.\n\nSupports ACID transactions with savepoint support.",
    .methods = {{"commit", tx_commit, &commit_sig},
                {"rollback", tx_rollback, &rollback_sig},
                {"savepoint", tx_savepoint, &savepoint_sig},
                {"rollback_to", tx_rollback_to, &rollback_to_sig},
                {"release_savepoint", tx_release, &release_sig},
                {"execute", tx_execute, &tx_execute_sig},
                {"query", tx_query, &tx_query_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&tx_repr)}},
}};

}  // namespace

PyTypeObject* transaction_type() { return py::type_object<Transaction>(); }

const py::FunctionDef& begin_transaction_function() {
  static const py::FunctionDef def{"begin_transaction", begin_transaction, &begin_sig};
  return def;
}

}  // namespace vorka::pg
