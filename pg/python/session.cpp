// pg/python/session.cpp: PoolConfig, the pool slot, init / close / ping / is_connected, the
// statement functions query / execute / query_one, and the machine that steps statements on the
// caller's loop.
#include "pg/python/session.hpp"
#include "core/awaitable.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cxxabi.h>
#include <shared_mutex>
#include <utility>

#include "core/bridge/loop_driven.hpp"
#include "core/bridge/spawn.hpp"
#include "core/process_local.hpp"
#include "pg/decode.hpp"
#include "pg/python/columns.hpp"
#include "pg/python/value.hpp"

namespace vorka::pg {

namespace {

// ---- the slot ----

// A forked child starts with an empty slot: the parent's connections are not its own.
struct Slot {
  std::shared_mutex m;
  std::shared_ptr<Pool> pool;
};
Slot& slot() {
  static ProcessLocal<Slot> s{[] { return new Slot; }};
  return s.get();
}

// ---- PoolConfig ----

constexpr std::uint64_t default_lifetime = 1800, default_idle = 600;

struct PoolConfig {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::uint64_t connect_timeout = 30;
  std::optional<std::uint64_t> max_lifetime = default_lifetime;
  std::optional<std::uint64_t> idle_timeout = default_idle;
  std::uint64_t statement_cache_capacity = 100;
};

template <class T>
T setter_value(PyObject* value, const char* name) {
  if (!value) throw Error(ErrorKind::attribute, "can't delete attribute");
  try {
    return py::extract<T>(value);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

const py::Signature config_sig{
    "PoolConfig(min_connections=1, max_connections=10, connect_timeout=30, max_lifetime=..., idle_timeout=..., "
    "statement_cache_capacity=100)",
    "", "PoolConfig"};

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = config_sig.parse_tuple(args, kwargs);
    PoolConfig c;
    c.min_connections = a.extract_or<std::uint32_t>("min_connections", 1);
    c.max_connections = a.extract_or<std::uint32_t>("max_connections", 10);
    c.connect_timeout = a.extract_or<std::uint64_t>("connect_timeout", 30);
    if (a.has("max_lifetime")) c.max_lifetime = a.extract<std::optional<std::uint64_t>>("max_lifetime");
    if (a.has("idle_timeout")) c.idle_timeout = a.extract<std::optional<std::uint64_t>>("idle_timeout");
    c.statement_cache_capacity = a.extract_or<std::uint64_t>("statement_cache_capacity", 100);
    return py::make_instance<PoolConfig>(type, c);
  });
}

const py::Signature default_config_sig{"default_config()", "Create default configuration.", "PoolConfig"};
PyObject* config_default(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    default_config_sig.parse(args, n, kw);
    return py::new_object<PoolConfig>(PoolConfig{});
  });
}

PyObject* config_repr(PyObject* self) {
  return py::entry([&] {
    auto c = py::borrow<PoolConfig>(self);
    return py::str("PoolConfig(min=" + std::to_string(c->min_connections) + ", max=" +
                   std::to_string(c->max_connections) + ", timeout=" + std::to_string(c->connect_timeout) + "s)");
  });
}

py::Ref optional_int(const std::optional<std::uint64_t>& v) { return v ? py::unsigned_integer(*v) : py::none(); }

#define VORKA_CONFIG_FIELD(field, type, getter_expr)                                    \
  PyObject* get_##field(PyObject* self, void*) {                                        \
    return py::entry([&] {                                                              \
      auto v = py::borrow<PoolConfig>(self)->field;                                     \
      return getter_expr;                                                               \
    });                                                                                 \
  }                                                                                     \
  int set_##field(PyObject* self, PyObject* value, void*) {                             \
    return py::entry_status([&] {                                                       \
      auto v = setter_value<type>(value, #field);                                       \
      py::borrow_mut<PoolConfig>(self)->field = v;                                      \
    });                                                                                 \
  }

VORKA_CONFIG_FIELD(min_connections, std::uint32_t, py::unsigned_integer(v))
VORKA_CONFIG_FIELD(max_connections, std::uint32_t, py::unsigned_integer(v))
VORKA_CONFIG_FIELD(connect_timeout, std::uint64_t, py::unsigned_integer(v))
VORKA_CONFIG_FIELD(max_lifetime, std::optional<std::uint64_t>, optional_int(v))
VORKA_CONFIG_FIELD(idle_timeout, std::optional<std::uint64_t>, optional_int(v))
VORKA_CONFIG_FIELD(statement_cache_capacity, std::uint64_t, py::unsigned_integer(v))
#undef VORKA_CONFIG_FIELD

const py::ClassSpec<PoolConfig> pool_config_spec{{
    .name = "PoolConfig",
    .doc = "PoolConfig(min_connections=1, max_connections=10, connect_timeout=30, max_lifetime=..., "
           "idle_timeout=..., statement_cache_capacity=100)\n--\n\nPool configuration for Python.\n\n"
           "Args:\n"
           "    min_connections: connections kept open.\n"
           "    max_connections: the most connections open at once.\n"
           "    connect_timeout: seconds to wait for a connection.\n"
           "    max_lifetime: seconds a connection lives, None for no limit (a default when not given).\n"
           "    idle_timeout: seconds an idle connection is kept, None for no limit (a default when not given).\n"
           "    statement_cache_capacity: prepared statements kept per connection.",
    .new_ = config_new,
    .methods = {{"default_config", config_default, &default_config_sig, METH_STATIC}},
    .getset = {{"min_connections", get_min_connections, set_min_connections, "Minimum connections"},
               {"max_connections", get_max_connections, set_max_connections, "Maximum connections"},
               {"connect_timeout", get_connect_timeout, set_connect_timeout, "Connection timeout in seconds"},
               {"max_lifetime", get_max_lifetime, set_max_lifetime, "Max lifetime in seconds (None = no limit)"},
               {"idle_timeout", get_idle_timeout, set_idle_timeout, "Idle timeout in seconds (None = no limit)"},
               {"statement_cache_capacity", get_statement_cache_capacity, set_statement_cache_capacity,
                "Statement cache capacity"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&config_repr)}},
}};

// Seconds too large for a deadline (past a century) mean no limit rather than an overflow.
constexpr std::uint64_t century = 100ull * 365 * 24 * 3600;

PoolSettings settings_of(const PoolConfig& c) {
  PoolSettings s;
  s.min_connections = c.min_connections;
  s.max_connections = c.max_connections;
  if (c.connect_timeout > century)
    s.acquire_timeout.reset();
  else
    s.acquire_timeout = std::chrono::seconds(c.connect_timeout);
  s.max_lifetime = std::chrono::seconds(std::min(c.max_lifetime.value_or(default_lifetime), century));
  s.idle_timeout = std::chrono::seconds(std::min(c.idle_timeout.value_or(default_idle), century));
  s.statement_cache_capacity = static_cast<std::size_t>(c.statement_cache_capacity);
  return s;
}

// ---- init / close / ping / is_connected ----

bridge::Deliver none_deliver() {
  return [] { return py::none(); };
}

asio::awaitable<bridge::Deliver> init_work(std::string uri, PoolSettings settings) {
  std::shared_ptr<Pool> pool;
  try {
    auto op = Pool::connect(std::move(uri), settings);
    pool = co_await std::move(op);
  } catch (const ConnectFailure& f) {
    throw Error(ErrorKind::runtime, "Connection failed: " + db::fmt_db_error(f.error));
  }
  pg_pool_install(std::move(pool));
  co_return none_deliver();
}

const py::Signature init_sig{"init(uri, config=None)",
                             "Initialize the PostgreSQL connection pool.\n\n"
                             "# Arguments\n\n"
                             "* `uri` - PostgreSQL connection string\n"
                             "* `config` - Optional pool configuration\n\n"
                             "# Example\n\n"
                             "```python\n"
                             "await init(\"postgresql://user:password@localhost:5432/app\")\n"
                             "```"};
PyObject* init(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = init_sig.parse(args, n, kw);
    auto uri = a.extract<std::string>("uri");
    PoolConfig config;
    PyObject* c = a.get("config");
    if (c && c != Py_None) config = *a.extract<PoolConfig*>("config");
    return bridge::spawn_awaitable(init_work(std::move(uri), settings_of(config)));
  });
}

asio::awaitable<bridge::Deliver> close_work() {
  auto pool = pg_pool_take();
  if (pool) {
    auto op = pool->close();
    co_await std::move(op);
  }
  co_return none_deliver();
}

const py::Signature close_sig{"close()", "Close the PostgreSQL connection pool."};
PyObject* close(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    close_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(close_work());
  });
}

const py::Signature is_connected_sig{"is_connected()", "Check if the database connection is initialized."};
PyObject* is_connected(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_connected_sig.parse(args, n, kw);
    return py::boolean(pg_pool_installed());
  });
}

asio::awaitable<bridge::Deliver> ping_work() {
  auto pool = pg_pool_get();
  try {
    auto acquire = pool->acquire();
    Lease lease = co_await std::move(acquire);
    auto op = lease.run([](Connection& c) { return c.execute("SELECT 1", BoundStatement{}); });
    co_await std::move(op);
  } catch (const DriverFailure& f) {
    throw Error(ErrorKind::runtime, "Ping failed: " + scrub(db::fmt_db_error(f.classify()), pool->secrets()));
  }
  co_return none_deliver();
}

const py::Signature ping_sig{"ping()", "Ping the database to verify connectivity."};
PyObject* ping(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    ping_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(ping_work());
  });
}

// ---- statements ----

std::string failure_text(Returns returns, const DriverFailure& f) {
  return (returns == Returns::count ? "Execute failed: " : "Query failed: ") + f.display;
}

// A statement on the io threads. Rows come one at a time: query_one keeps its first row and execute none
// (the rest are dropped as they arrive); query hands batches of their bytes to the loop, which
// makes their dicts while the next ones are read.
asio::awaitable<bridge::Deliver> statement_work(std::string sql, BoundStatement params, Returns want,
                                                bridge::Progress progress) {
  auto pool = pg_pool_get();
  SharedResult result;
  auto first = std::make_shared<ResultPtr>();
  std::shared_ptr<ArrivedRows> rows;  // query's only
  RowSink sink;
  DataRowSink data_rows;
  Pace pace;
  switch (want) {
    case Returns::first:
      sink = [first](ResultPtr row) {
        *first = std::move(row);
        return false;
      };
      break;
    case Returns::count:
      sink = drop_row;
      break;
    case Returns::rows:
      rows = std::make_shared<ArrivedRows>(std::move(progress));
      sink = ArrivedRows::sink(rows);
      data_rows = ArrivedRows::data_sink(rows);
      pace = ArrivedRows::pace(rows);
      break;
  }
  try {
    auto acquire = pool->acquire();
    Lease lease = co_await std::move(acquire);
    auto op = lease.run([sql = std::move(sql), params = std::move(params), sink = std::move(sink),
                         pace = std::move(pace), data_rows = std::move(data_rows)](Connection& c) mutable {
      return c.execute(std::move(sql), std::move(params), std::move(sink), std::move(pace), std::move(data_rows));
    });
    ResultPtr r = co_await std::move(op);
    result = share(*first ? std::move(*first) : std::move(r));
  } catch (const DriverFailure& f) {
    throw Error(ErrorKind::runtime, failure_text(want, f));
  }
  switch (want) {
    case Returns::count: {
      std::uint64_t count = pg_affected_rows(result.get());
      co_return [count] { return py::unsigned_integer(count); };
    }
    case Returns::first:
      co_return [result] { return pg_first_row(result.get()); };
    case Returns::rows:
      break;
  }
  co_return [rows, result] { return rows->to_list(result.get()); };
}

// The io-thread path of a statement; query's rows come to the loop in batches as they are read.
py::Ref spawn_statement(std::string sql, BoundStatement params, Returns want) {
  auto work = std::make_shared<std::pair<std::string, BoundStatement>>(std::move(sql), std::move(params));
  return bridge::spawn_awaitable([work, want](bridge::Progress progress) {
    return statement_work(std::move(work->first), std::move(work->second), want, std::move(progress));
  });
}

template <Returns R>
PyObject* statement(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto sql = a.extract<std::string>("sql");
    BoundStatement params = params_arg(a.get("params"));
    // An idle connection on a loop that watches sockets: no thread hand-off (a long result of
    // query moves to the io threads once it proves long). Otherwise (no idle connection, other
    // loops, no pool yet) the io threads run it.
    py::Ref loop;
    if (Lease lease = lease_for_loop(loop)) {
      Connection& conn = lease.connection();
      return statement_on_loop(loop, conn, std::make_unique<LeaseHold>(std::move(lease)), std::move(sql),
                               std::move(params), R);
    }
    return spawn_statement(std::move(sql), std::move(params), R);
  });
}

const py::Signature execute_sig{"execute(sql, params=...)",
                                "Execute a SQL statement (INSERT, UPDATE, DELETE).\n\n"
                                "Returns the number of rows affected.\n\n"
                                "Args:\n"
                                "    sql: the statement, with $1, $2 ... for values.\n"
                                "    params: the values bound to $1, $2 ... (a list), or none."};
PyObject* execute(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return statement<Returns::count>(execute_sig, a, n, k); }
const py::Signature query_sig{"query(sql, params=...)",
                              "Execute a query and return all rows.\n\n"
                              "Args:\n"
                              "    sql: the query, with $1, $2 ... for values.\n"
                              "    params: the values bound to $1, $2 ... (a list), or none.\n\n"
                              "Returns:\n"
                              "    An awaitable of the rows, each a dict."};
PyObject* query(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return statement<Returns::rows>(query_sig, a, n, k); }
const py::Signature query_one_sig{"query_one(sql, params=...)",
                                  "Execute a query and return the first row, or None.\n\n"
                                  "Args:\n"
                                  "    sql: the query, with $1, $2 ... for values.\n"
                                  "    params: the values bound to $1, $2 ... (a list), or none.\n\n"
                                  "Returns:\n"
                                  "    An awaitable of the first row as a dict, or None."};
PyObject* query_one(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return statement<Returns::first>(query_one_sig, a, n, k);
}

// ---- rows ----

// Kept apart from the result they were read from: rows that arrive one at a time share them.
struct ResultColumns {
  std::vector<py::Ref> keys;
  // Every key in column order, each holding None: each row's dict of more than 5 keys starts as
  // a copy of it, which takes the keys' table whole instead of growing one key at a time. Up to
  // 5 keys fit the smallest table: such dicts are made empty and filled, which costs less than
  // a copy (190 instructions fewer a row of one column).
  py::Ref shape;  // made only for more than 5 columns
  bool fresh = true;
  std::vector<ColumnData> columns;
  std::vector<ColumnReader> readers;
  std::vector<std::string> names, type_names;
  std::string scratch;        // text the readers build on the way
  bool unique_names = true;   // read with a shape: NULLs may keep its None (no later column takes the key)
  bool no_arrays = true;      // every value is a number, text, date, time, Decimal or UUID
};

ResultColumns columns_of(const PGresult* r) {
  ResultColumns out;
  int cols = PQnfields(r);
  out.keys.reserve(static_cast<std::size_t>(cols));
  out.columns.resize(static_cast<std::size_t>(cols));
  out.names.resize(static_cast<std::size_t>(cols));
  out.type_names.resize(static_cast<std::size_t>(cols));
  for (int i = 0; i < cols; ++i) {
    auto& c = out.columns[static_cast<std::size_t>(i)];
    const char* name = PQfname(r, i);
    out.keys.push_back(py::str(name));
    out.names[static_cast<std::size_t>(i)] = name;
    c.name = out.names[static_cast<std::size_t>(i)];
    c.type = PQftype(r, i);
    c.binary = PQfformat(r, i) == 1;
    out.type_names[static_cast<std::size_t>(i)] = pg_type_name(c.type, "OID " + std::to_string(c.type));
    c.type_name = out.type_names[static_cast<std::size_t>(i)];
    out.readers.emplace_back(c.type, c.binary);
    if (auto t = pg_binary_type(c.type); t && t->array) out.no_arrays = false;
  }
  if (cols > 5) {
    out.shape = py::Ref::check(PyDict_New());
    for (auto& k : out.keys)
      if (PyDict_SetItem(out.shape.get(), k.get(), Py_None) < 0) throw py::PythonError{};
    // Equal names are equal keys, so repeated names show as a smaller shape.
    const Py_ssize_t distinct = PyDict_Size(out.shape.get());
    out.fresh = distinct <= 5;
    out.unique_names = distinct == cols;
  }
  return out;
}

// One row's dict; value(i) gives column i's bytes (nullopt for NULL), called once per column in
// column order.
template <class Value>
py::Ref row_dict(ResultColumns& cols, Value value) {
  py::Ref dict = py::Ref::check(cols.fresh ? PyDict_New() : PyDict_Copy(cols.shape.get()));
  for (std::size_t i = 0; i < cols.columns.size(); ++i) {
    auto& c = cols.columns[i];
    c.data = value(i);
    py::Ref o;
    if (!c.data) {
      if (cols.unique_names && !cols.fresh) continue;  // the copy holds None there already
      o = py::none();
    } else if (PyObject* read = cols.readers[i].read(*c.data, cols.scratch)) {
      o = py::Ref::steal(read);
    } else {
      PgValue v;
      if (auto err = pg_decode_column(c, v)) throw db::to_error(*err);
      o = pg_value_to_py(std::move(v));
    }
    if (PyDict_SetItem(dict.get(), cols.keys[i].get(), o.get()) < 0) throw py::PythonError{};
  }
  // A UUID (untracked itself, see py_uuid) makes the dict tracked. Without lists a row's dict
  // holds only immutable values, so no cycle passes through it until a container is put in,
  // which tracks it again: 200k tracked rows cost their collections a third of the query.
  if (cols.no_arrays && PyObject_GC_IsTracked(dict.get())) PyObject_GC_UnTrack(dict.get());
  return dict;
}

// The dict of a row in the protocol's DataRow body format (a 16-bit column count, then per
// column a 32-bit length, -1 for NULL, and the bytes; big-endian): rows the connection read
// itself (checked there) and the rows of the io threads' batches. `p` ends past the row.
py::Ref body_dict(ResultColumns& cols, const char*& p) {
  p += 2;
  return row_dict(cols, [&](std::size_t) -> std::optional<std::string_view> {
    std::uint32_t n = pg_be32(p);
    p += 4;
    if (n == UINT32_MAX) return std::nullopt;
    std::string_view v(p, n);
    p += n;
    return v;
  });
}

py::Ref row_dict(const PGresult* r, int row, ResultColumns& cols) {
  return row_dict(cols, [&](std::size_t i) -> std::optional<std::string_view> {
    int col = static_cast<int>(i);
    if (PQgetisnull(r, row, col)) return std::nullopt;
    return std::string_view(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  });
}

// The exception that stopped the making of rows, kept to fail the call with; the rows made so far
// go now, not when the call is over (when memory ran out, the rest of the process wants it back).
// Python's own MemoryError says nothing: it becomes ours, which says what ran out (read once they
// went: with them held, not even the reading found room).
py::Ref rows_failure(py::Ref& rows) {
  py::Ref failure = py::Ref::steal(PyErr_GetRaisedException());
  rows.reset();
  if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_MemoryError)) return failure;
  py::set_memory_error();
  return py::Ref::steal(PyErr_GetRaisedException());
}

}  // namespace

// ---- rows kept on the io threads ----

namespace {
// A batch holds whole rows in the DataRow body format (see body_dict). It goes to the loop once
// it holds batch_bytes; the reading pauses while max_on_their_way batches wait for their dicts.
// 64 KiB is 8k rows of one int4 column, 400 of seven mixed ones: the loop wakes for a few
// hundred batches of 200k rows at most, and the first dicts are made soon after the first rows
// came.
constexpr std::size_t batch_bytes = std::size_t{64} << 10;
constexpr std::size_t max_on_their_way = 4;
// A result on the loop's path moves to the io threads once this much of it came and more is to
// come: a shorter one costs no thread hand-off.
constexpr std::size_t move_after_bytes = std::size_t{128} << 10;
// Past this many batches the rows come in bulk (the reading waits for fuller sockets): a result
// that ends sooner would wait for the last of its bytes.
constexpr std::size_t bulk_after = 4;
}  // namespace

// A batch on its way to the loop. Made or dropped (the future cancelled, the loop closed), its
// buffer goes back to the reading, which goes on if it paused for it.
struct ArrivedRows::Batch {
  std::shared_ptr<ArrivedRows> rows;
  std::string bytes;
  SharedResult columns;
  ~Batch() { rows->give_back(std::move(bytes)); }
};

// The loop thread's side: the dicts made so far and what stopped their making.
struct ArrivedRows::Made {
  std::optional<ResultColumns> columns;
  py::Ref list;
  py::Ref python_failure;
  std::exception_ptr failure;
};

ArrivedRows::ArrivedRows(bridge::Progress progress) : progress_(std::move(progress)), made_(std::make_unique<Made>()) {}
ArrivedRows::~ArrivedRows() = default;

RowSink ArrivedRows::sink(std::shared_ptr<ArrivedRows> rows) {
  return [rows = std::move(rows)](ResultPtr row) {
    const PGresult* r = row.get();
    if (!rows->first_) rows->first_ = share(std::move(row));  // the columns of every batch
    rows->add(r);
    return true;
  };
}

DataRowSink ArrivedRows::data_sink(std::shared_ptr<ArrivedRows> rows) {
  return [rows = std::move(rows)](const SharedResult& columns, std::string_view body) {
    if (!rows->first_) rows->first_ = columns;
    rows->add(body);
    return true;
  };
}

Pace ArrivedRows::pace(std::shared_ptr<ArrivedRows> rows) {
  return [rows = std::move(rows)] { return rows->keep_up(); };
}

void ArrivedRows::add(const PGresult* row) {
  if (!handing_) return;  // nobody will take the rows
  int cols = PQnfields(row);
  std::size_t need = 2;
  for (int i = 0; i < cols; ++i) need += 4 + static_cast<std::size_t>(PQgetlength(row, 0, i));
  filling_.reserve(filling_.size() + need);
  pg_append_be(filling_, static_cast<std::uint32_t>(cols), 2);
  for (int i = 0; i < cols; ++i) {
    if (PQgetisnull(row, 0, i)) {
      pg_append_be(filling_, UINT32_MAX, 4);
      continue;
    }
    pg_append_be(filling_, static_cast<std::uint32_t>(PQgetlength(row, 0, i)), 4);
    filling_.append(PQgetvalue(row, 0, i), static_cast<std::size_t>(PQgetlength(row, 0, i)));
  }
  if (filling_.size() >= batch_bytes) hand_over();
}

void ArrivedRows::add(std::string_view body) {
  if (!handing_) return;
  filling_.append(body);
  if (filling_.size() >= batch_bytes) hand_over();
}

void ArrivedRows::hand_over() {
  std::string next;
  {
    std::lock_guard lock(m_);
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  next.reserve(batch_bytes + batch_bytes / 4);
  auto batch = std::make_shared<Batch>(shared_from_this(), std::exchange(filling_, std::move(next)), first_);
  {
    // Counted once it exists: its destructor gives it back, posted or not.
    std::lock_guard lock(m_);
    ++on_their_way_;
  }
  bool taken = progress_.post([batch] { batch->rows->make(batch->bytes, batch->columns.get()); });
  ++handed_;
  if (!taken) {
    handing_ = false;
    filling_ = std::string();
  }
}

void ArrivedRows::give_back(std::string bytes) noexcept {
  std::lock_guard lock(m_);
  --on_their_way_;
  if (spare_.size() < max_on_their_way && bytes.capacity() <= 2 * batch_bytes) {  // not one huge row's
    bytes.clear();
    try {
      spare_.push_back(std::move(bytes));
    } catch (...) {
    }
  }
  if (paused_on_ && on_their_way_ < max_on_their_way) {
    // The paused reading goes on: its timer is cancelled on its own thread.
    try {
      resume_.post(*paused_on_, [self = shared_from_this()] {
        if (self->paused_) self->paused_->cancel();
      });
      paused_on_.reset();
    } catch (...) {  // not reached (resume_ is free while the reading is paused): the next batch made tries again
    }
  }
}

asio::awaitable<bool> ArrivedRows::keep_up() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (on_their_way_ < max_on_their_way) co_return handed_ >= bulk_after;
      paused_on_ = ex;
    }
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    paused_ = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    paused_ = nullptr;
    // Woken by give_back, or the statement was cancelled: the driver cancels it on the server.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void ArrivedRows::make(std::string_view bytes, const PGresult* columns) {
  Made& m = *made_;
  if (m.failure || m.python_failure) return;
  try {
    if (!m.columns) m.columns.emplace(columns_of(columns));
    if (!m.list) m.list = py::Ref::check(PyList_New(0));
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      py::Ref d = body_dict(*m.columns, p);
      if (PyList_Append(m.list.get(), d.get()) < 0) throw py::PythonError{};
    }
  } catch (const py::PythonError&) {
    m.python_failure = rows_failure(m.list);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    m.failure = std::current_exception();
  }
  if (m.failure) m.list.reset();  // as rows_failure does
}

void ArrivedRows::continue_list(py::Ref list) { made_->list = std::move(list); }

py::Ref ArrivedRows::to_list(const PGresult* last) {
  make(filling_, last);
  filling_ = std::string();
  Made& m = *made_;
  if (m.python_failure) {
    PyErr_SetRaisedException(m.python_failure.release());
    throw py::PythonError{};
  }
  if (m.failure) std::rethrow_exception(m.failure);
  return m.list ? std::move(m.list) : py::Ref::check(PyList_New(0));
}

namespace {

// ---- statements stepped on the caller's loop ----

// The Exchange driven by the loop's watch of the connection's socket. Rows of `query` become
// dicts as they arrive, so the result never exists twice; past move_after_bytes the rest is read
// on the io threads (elsewhere: ArrivedRows, the connection given back from there). `query_one`
// keeps its first row. Our own fixed texts (a transaction's BEGIN, COMMIT, ROLLBACK) hand every
// result to `done`.
class LoopStatement final : public bridge::LoopDriven, public std::enable_shared_from_this<LoopStatement> {
 public:
  LoopStatement(Connection& conn, std::unique_ptr<ConnectionHold> hold, std::string sql, BoundStatement params,
                Returns returns)
      : conn_(conn), hold_(std::move(hold)), sql_(std::move(sql)), params_(std::move(params)), returns_(returns) {}
  LoopStatement(Connection& conn, std::unique_ptr<ConnectionHold> hold, std::string text, SimpleDone done,
                FailureError failure)
      : conn_(conn), hold_(std::move(hold)), sql_(std::move(text)), done_(std::move(done)), failure_error_(std::move(failure)) {}

  Want step() override {
    try {
      if (!exchange_) {
        if (done_)
          exchange_.emplace(conn_, std::move(sql_));
        else
          exchange_.emplace(conn_, std::move(sql_), std::move(params_), sink(), data_sink());
        conn_.leave_reactor();
      }
      Wait wait = exchange_->advance();
      switch (wait) {
        case Wait::read:
          // A long result: the rest is read on the io threads while this loop makes dicts.
          if (returns_ == Returns::rows && !failure_ && bytes_ >= move_after_bytes) return Want::elsewhere;
          return Want::read;
        case Wait::write: return Want::write;
        case Wait::done: break;
      }
    } catch (const DriverFailure& f) {
      if (failure_error_) throw failure_error_(f);
      throw Error(ErrorKind::runtime, failure_text(returns_, f));
    }
    if (failure_) {
      PyErr_SetRaisedException(failure_.release());
      throw py::PythonError{};
    }
    return Want::done;
  }

  bridge::Deliver result() override {
    // The connection goes back once the loop no longer watches its socket: in the delivery.
    auto self = shared_from_this();
    if (done_) {
      results_ = exchange_->take_results();
      return [self] {
        self->exchange_.reset();
        py::Ref value = self->done_(self->results_, self->hold_);
        self->release();
        return value;
      };
    }
    ResultPtr last = exchange_->take_result();
    switch (returns_) {
      case Returns::count:
        return [self, count = pg_affected_rows(last.get())] {
          self->release();
          return py::unsigned_integer(count);
        };
      case Returns::first:
        return [self] {
          self->release();
          return self->first_ ? pg_first_row(self->first_.get()) : py::none();
        };
      case Returns::rows:
        if (!rows_) rows_ = py::Ref::check(PyList_New(0));  // no rows: the columns alone came
        return [self] {
          self->release();
          return std::move(self->rows_);
        };
    }
    return {};
  }

  std::function<asio::awaitable<bridge::Deliver>(bridge::Progress)> elsewhere() override {
    return [self = shared_from_this()](bridge::Progress progress) {
      self->arrived_ = std::make_shared<ArrivedRows>(std::move(progress));
      self->arrived_->continue_list(std::move(self->rows_));
      self->arrived_sink_ = ArrivedRows::sink(self->arrived_);
      self->arrived_data_ = ArrivedRows::data_sink(self->arrived_);
      return rest(self);
    };
  }

  void cancelled() noexcept override {
    // The server stops the statement; the pool drains the connection before lending it again.
    if (exchange_ && !exchange_->done()) conn_.cancel_on_server();
    release();
  }

 private:
  void release() noexcept {
    exchange_.reset();
    hold_.reset();
  }

  static asio::awaitable<bridge::Deliver> rest(std::shared_ptr<LoopStatement> self) {
    ResultPtr last;
    try {
      auto op = run_on(self->conn_.context(), [self] { return self->drive_rest(ArrivedRows::pace(self->arrived_)); });
      last = co_await std::move(op);
    } catch (const DriverFailure& f) {
      throw Error(ErrorKind::runtime, failure_text(self->returns_, f));
    }
    co_return [rows = self->arrived_, last = share(std::move(last))] { return rows->to_list(last.get()); };
  }

  // On the connection's context; the connection goes back from there, however the rest ends.
  asio::awaitable<ResultPtr> drive_rest(Pace pace) {
    struct Release {
      LoopStatement& s;
      ~Release() { s.release(); }
    } release{*this};
    co_await conn_.drive(*exchange_, pace);
    co_return exchange_->take_result();
  }

  RowSink sink() {
    switch (returns_) {
      case Returns::count:
        return drop_row;
      case Returns::first:
        return [this](ResultPtr row) {
          first_ = std::move(row);
          return false;
        };
      case Returns::rows:
        break;
    }
    return [this](ResultPtr row) {
      if (arrived_sink_) return arrived_sink_(std::move(row));  // on the io thread
      for (int i = 0, n = PQnfields(row.get()); i < n; ++i) bytes_ += static_cast<std::size_t>(PQgetlength(row.get(), 0, i));
      return made(row.get(), [&] { return row_dict(row.get(), 0, columns_); });
    };
  }

  // query's rows as the connection reads them itself: each dict made from the row's bytes where
  // they were read.
  DataRowSink data_sink() {
    if (returns_ != Returns::rows) return {};
    return [this](const SharedResult& columns, std::string_view body) {
      if (arrived_data_) return arrived_data_(columns, body);  // on the io thread
      bytes_ += body.size();
      return made(columns.get(), [&] {
        const char* p = body.data();
        return body_dict(columns_, p);
      });
    };
  }

  // One row's dict added to the list; the first row's result gives the columns. Python fails
  // only for want of memory: keep its exception, stop taking rows.
  template <class Dict>
  bool made(const PGresult* columns, Dict dict) {
    try {
      if (!rows_) {
        rows_ = py::Ref::check(PyList_New(0));
        columns_ = columns_of(columns);
      }
      py::Ref d = dict();
      if (PyList_Append(rows_.get(), d.get()) < 0) throw py::PythonError{};
    } catch (const py::PythonError&) {
      failure_ = rows_failure(rows_);
      return false;
    }
    return true;
  }

  Connection& conn_;
  std::unique_ptr<ConnectionHold> hold_;
  std::string sql_;
  BoundStatement params_;
  Returns returns_ = Returns::count;
  SimpleDone done_;
  FailureError failure_error_;
  std::vector<ResultPtr> results_;
  std::optional<Exchange> exchange_;
  ResultPtr first_;
  py::Ref rows_, failure_;
  ResultColumns columns_;
  std::size_t bytes_ = 0;  // of the rows made here
  // Once the rest moved to the io threads: its rows go there.
  std::shared_ptr<ArrivedRows> arrived_;
  RowSink arrived_sink_;
  DataRowSink arrived_data_;
};

}  // namespace

py::Ref statement_on_loop(const py::Ref& loop, Connection& conn, std::unique_ptr<ConnectionHold> hold,
                          std::string sql, BoundStatement params, Returns returns) {
  int fd = conn.socket();
  return bridge::spawn_on_loop(
      loop, conn.serial(), fd, std::make_shared<LoopStatement>(conn, std::move(hold), std::move(sql), std::move(params), returns));
}

py::Ref simple_on_loop(const py::Ref& loop, Connection& conn, std::unique_ptr<ConnectionHold> hold, std::string text,
                       SimpleDone done, FailureError failure) {
  int fd = conn.socket();
  return bridge::spawn_on_loop(loop, conn.serial(), fd,
                               std::make_shared<LoopStatement>(conn, std::move(hold), std::move(text), std::move(done),
                                                               std::move(failure)));
}

std::shared_ptr<Pool> pg_pool_peek() {
  Slot& s = slot();
  std::shared_lock lock(s.m);
  return s.pool;
}

Lease lease_for_loop(py::Ref& loop) {
  loop = bridge::descriptor_loop();
  if (!loop) return {};
  auto pool = pg_pool_peek();
  return pool ? pool->try_acquire() : Lease{};
}

PyTypeObject* pool_config_type() { return py::type_object<PoolConfig>(); }

std::shared_ptr<Pool> pg_pool_get() {
  Slot& s = slot();
  {
    std::shared_lock lock(s.m);
    if (s.pool) return s.pool;
  }
  throw Error(ErrorKind::runtime, "Database not initialized. Call init() first.");
}

void pg_pool_install(std::shared_ptr<Pool> pool) {
  Slot& s = slot();
  std::unique_lock lock(s.m);
  s.pool.swap(pool);
  lock.unlock();  // the earlier pool goes with its last user
}

std::shared_ptr<Pool> pg_pool_take() {
  Slot& s = slot();
  std::unique_lock lock(s.m);
  return std::exchange(s.pool, nullptr);
}

bool pg_pool_installed() {
  Slot& s = slot();
  std::shared_lock lock(s.m);
  return s.pool != nullptr;
}

BoundStatement params_arg(PyObject* params) {
  BoundStatement st;
  if (!params) return st;
  try {
    // A byte string is a sequence of ints: each byte would be bound as a parameter.
    if (PyBytes_Check(params) || PyByteArray_Check(params) || PyMemoryView_Check(params))
      throw Error(ErrorKind::type, fill("Can't extract `{}` to `Vec`", py::type_name(params)));
    py::sequence_fast(params);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for("params");
  }
  Py_ssize_t hint = PySequence_Size(params);
  if (hint < 0) PyErr_Clear();
  std::vector<PgValue> values;
  if (hint > 0) values.reserve(static_cast<std::size_t>(hint));
  py::Ref it = py::Ref::check(PyObject_GetIter(params));
  while (PyObject* item = PyIter_Next(it.get())) {
    py::Ref owned = py::Ref::steal(item);
    try {
      values.push_back(pg_value_from_py(owned.get()));
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::type) throw;
      throw Error(ErrorKind::type, fill("parameter ${}: {}", values.size() + 1, e.message()));
    }
  }
  if (PyErr_Occurred()) throw py::PythonError{};
  st.params.reserve(values.size());
  for (auto& v : values) pg_bind_value(st, std::move(v));
  return st;
}

py::Ref pg_first_row(const PGresult* r) {
  if (PQntuples(r) == 0) return py::none();
  ResultColumns cols = columns_of(r);
  return row_dict(r, 0, cols);
}

std::uint64_t pg_affected_rows(const PGresult* r) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (text && *text) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

const std::vector<py::FunctionDef>& session_functions() {
  static const std::vector<py::FunctionDef> defs = {
      {"init", init, &init_sig},          {"close", close, &close_sig},     {"is_connected", is_connected, &is_connected_sig},
      {"ping", ping, &ping_sig},          {"execute", execute, &execute_sig}, {"query", query, &query_sig},
      {"query_one", query_one, &query_one_sig},
  };
  return defs;
}

}  // namespace vorka::pg
