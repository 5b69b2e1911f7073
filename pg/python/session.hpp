// pg/python/session.hpp: what the pool, statement, transaction and schema bindings share.
//
//   auto pool = pg_pool_get();                        // in the task: RuntimeError when no pool
//   BoundStatement st = params_arg(a.get("params"));  // at the call, lock held
//   return rows_deliver(std::move(result));           // Deliver: a list of row dicts
//
// The process-wide pool slot is one shared_ptr behind a reader-writer lock, held only to copy,
// swap or take the pointer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bridge/bridge.hpp"
#include "core/awaitable.hpp"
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

// The rows of `query` read on the io threads, where no Python object may be made. Each row goes
// into a batch as a DataRow body: as the connection read it, or written from libpq's one-row
// result (freed at once); a full batch goes to the loop's thread (bridge::Progress), which makes
// its dicts while the io thread reads the next. The reading pauses (pace) while the loop has
// several batches still to make, so the result exists once plus a few batches of bytes, never
// libpq's whole result beside it.
class ArrivedRows : public std::enable_shared_from_this<ArrivedRows> {
 public:
  explicit ArrivedRows(bridge::Progress progress);
  ~ArrivedRows();
  // The sink and the pace of the statement (run on the io thread driving it).
  static RowSink sink(std::shared_ptr<ArrivedRows> rows);
  static DataRowSink data_sink(std::shared_ptr<ArrivedRows> rows);
  static Pace pace(std::shared_ptr<ArrivedRows> rows);
  // Every row's dict, in order: those the loop made as batches came, then the rest; `last` is the
  // statement's final result (its columns). Lock held.
  py::Ref to_list(const PGresult* last);
  // The rows come after those of `list` (made on the loop's path before the rest moved here).
  void continue_list(py::Ref list);

 private:
  struct Batch;
  struct Made;
  void add(const PGresult* row);
  void add(std::string_view body);  // a checked DataRow body
  void hand_over();
  void give_back(std::string bytes) noexcept;
  asio::awaitable<bool> keep_up();  // the pace: true once the rows come in bulk
  void make(std::string_view bytes, const PGresult* columns);  // the loop's thread

  bridge::Progress progress_;
  // The io thread's: the batch being filled, and the first row (its columns, for the loop).
  std::string filling_;
  SharedResult first_;
  bool handing_ = true;  // false once the loop will take no more (cancelled, closed)
  std::size_t handed_ = 0;  // batches handed over
  // Between the threads, under m_: batches on their way, spare buffers, the paused reading.
  std::mutex m_;
  std::size_t on_their_way_ = 0;
  std::vector<std::string> spare_;
  std::optional<asio::any_io_executor> paused_on_;
  asio::steady_timer* paused_ = nullptr;  // touched on paused_on_ only
  ReservedPost resume_;  // give_back's post: one at a time (the reading pauses again only after it)
  std::unique_ptr<Made> made_;            // the loop's thread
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

// Module functions in module order: init ... query_one; begin_transaction; list_tables ...
// inspect_table.
const std::vector<py::FunctionDef>& session_functions();
const py::FunctionDef& begin_transaction_function();
const std::vector<py::FunctionDef>& schema_functions();
PyTypeObject* pool_config_type();
PyTypeObject* transaction_type();

}  // namespace vorka::pg
