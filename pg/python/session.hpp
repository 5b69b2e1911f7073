// pg/python/session.hpp: what the pool, statement, transaction and schema bindings share.
//
//   auto pool = pg_pool_get();                        // in the task: RuntimeError when no pool
//   BoundStatement st = params_arg(a.get("params"));  // at the call, lock held
//   return rows_deliver(std::move(result));           // Deliver: a list of row dicts
//
// The process-wide pool slot is one shared_ptr behind a reader-writer lock, held only to copy,
// swap or take the pointer.
#pragma once

#include <deque>
#include <memory>

#include "core/bridge/bridge.hpp"
#include "core/py/module.hpp"
#include "pg/connection.hpp"

namespace vorka::pg {

std::shared_ptr<Pool> pg_pool_get();  // throws "Database not initialized. Call init() first."
void pg_pool_install(std::shared_ptr<Pool> pool);
std::shared_ptr<Pool> pg_pool_take();
bool pg_pool_installed();

// The optional `params` argument, converted and bound in order (TypeError naming `params`).
BoundStatement params_arg(PyObject* params);

// Python results of a statement; decoding failures raise "Query error: ...".
py::Ref pg_first_row(const PGresult* r);  // the first row's dict, or None
std::uint64_t pg_affected_rows(const PGresult* r);

// The rows of `query` read on the io threads, where no Python object may be made: each row's
// column bytes are copied out of libpq's one-row result (freed at once) into blocks, and the
// loop's thread makes the dicts from them, freeing each block once its rows are made. The
// result so exists once, plus its bytes, never libpq's whole result beside the dicts.
class ArrivedRows {
 public:
  ArrivedRows();
  ~ArrivedRows();
  // The sink that keeps each row in `rows` (run on the io thread driving the statement).
  static RowSink sink(std::shared_ptr<ArrivedRows> rows);
  // Every row's dict, in order; `last` is the statement's final result (its columns). Lock held.
  py::Ref to_list(const PGresult* last);

 private:
  struct Block;
  void add(const PGresult* row);
  std::deque<std::unique_ptr<Block>> blocks_;
  std::size_t count_ = 0;
};

// What a statement hands back: every row as a dict, the affected-row count, or the first row.
enum class Returns : unsigned char { rows, count, first };

// Keeps a connection lent while a statement runs on the caller's loop; dropping it gives the
// connection back (a pool lease, a transaction's turn).
struct ConnectionHold {
  virtual ~ConnectionHold() = default;
};

// A pool lease as a hold: given back from the loop's thread when dropped.
struct LeaseHold final : ConnectionHold {
  Lease lease;
  explicit LeaseHold(Lease l) : lease(std::move(l)) {}
  ~LeaseHold() override { lease.give_back_here(); }
};

// The pool, or null before init (the statement then fails when awaited, on the io-thread path).
std::shared_ptr<Pool> pg_pool_peek();

// An idle connection of the pool when this thread's running loop can drive it (`loop` is set to
// that loop); empty otherwise: no such loop, no pool, none idle. Lock held.
Lease lease_for_loop(py::Ref& loop);

// Runs the statement on the running loop's thread (`loop`, from bridge::descriptor_loop) over
// conn, which is idle and owes no drain; `hold` keeps it lent until the statement is over.
// Rows are built as they arrive. Returns the future; failures come through it, with the same
// texts as the io-thread path.
py::Ref statement_on_loop(const py::Ref& loop, Connection& conn, std::unique_ptr<ConnectionHold> hold,
                          std::string sql, BoundStatement params, Returns returns);

// Our own fixed text on the caller's loop, like statement_on_loop: `done` builds the Python
// result from every result of the text (lock held, the connection still held; it may take the
// hold's connection over), `failure` makes the call's error of a driver failure.
using SimpleDone = std::function<py::Ref(std::vector<ResultPtr>& results, std::unique_ptr<ConnectionHold>& hold)>;
using FailureError = std::function<Error(const DriverFailure&)>;
py::Ref simple_on_loop(const py::Ref& loop, Connection& conn, std::unique_ptr<ConnectionHold> hold, std::string text,
                       SimpleDone done, FailureError failure);

using SharedResult = std::shared_ptr<PGresult>;
inline SharedResult share(ResultPtr r) { return SharedResult(r.release(), ResultDeleter{}); }

// Module functions in module order: init ... query_one; begin_transaction; list_tables ...
// inspect_table.
const std::vector<py::FunctionDef>& session_functions();
const py::FunctionDef& begin_transaction_function();
const std::vector<py::FunctionDef>& schema_functions();
PyTypeObject* pool_config_type();
PyTypeObject* transaction_type();

}  // namespace vorka::pg
