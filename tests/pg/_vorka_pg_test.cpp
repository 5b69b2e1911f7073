// tests/pg/_vorka_pg_test.cpp: the test-only module of the PostgreSQL value layer: a blocking
// libpq connection that binds every argument and decodes every column through pg/, and the
// native pieces (debug text, binding, decoders, array literals, column type text, Decimal96)
// that the package reaches only through the pool, and the pool's waiters in an order of the
// test's making.
#include <libpq-fe.h>

#include "tests/test_module.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/awaitable.hpp"
#include "core/decimal.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "pg/bind.hpp"
#include "pg/connection.hpp"
#include "pg/decode.hpp"
#include "pg/python/value.hpp"

using namespace vorka;

namespace {

const py::Signature debug_sig{"debug(value)", "fmt_pg_value_debug of the converted value."};
PyObject* debug(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = debug_sig.parse(args, n, kw);
    return py::str(pg::fmt_pg_value_debug(pg::pg_value_from_py(a.get("value"))));
  });
}

const py::Signature round_trip_sig{"round_trip(value)", "The converted value converted back to Python."};
// Converts to the value layer and straight back, with no binding or decoding between, so a value
// that comes out different was changed by one of the two conversions.
PyObject* round_trip(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = round_trip_sig.parse(args, n, kw);
    return pg::pg_value_to_py(pg::pg_value_from_py(a.get("value")));
  });
}

// A null parameter gives None whatever its data holds, while an empty one that is not null gives
// b"". The O codes take references of their own, so data may drop its reference on return.
py::Ref param_tuple(const pg::BoundParam& p) {
  py::Ref data = p.is_null ? py::none() : py::bytes(p.data);
  return py::Ref::check(Py_BuildValue("(IOO)", p.type, p.binary ? Py_True : Py_False, data.get()));
}

const py::Signature bind_sig{"bind(value)", "(type oid, binary, bytes or None) of the converted value."};
PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = bind_sig.parse(args, n, kw);
    pg::BoundStatement st;
    pg::pg_bind_value(st, pg::pg_value_from_py(a.get("value")));
    // The statement is fresh for each call, so the value's parameter is the first one; at(0)
    // throws if binding added none.
    return param_tuple(st.params.at(0));
  });
}

const py::Signature decode_sig{"decode(type, binary, data, name='c', type_name='')",
                               "Decode one column value; RuntimeError with the Query error text."};
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = decode_sig.parse(args, n, kw);
    pg::ColumnData c;
    c.type = a.extract<std::uint32_t>("type");
    c.binary = a.extract<bool>("binary");
    // Declared outside the if so that the bytes live until the decode is done, even where c only
    // refers to them. None leaves c.data unset, which is how SQL NULL reaches the decoder; b""
    // sets it to an empty value instead.
    std::string data;
    if (a.get("data") != Py_None) {
      data = a.extract<py::Bytes>("data").data;
      c.data = data;
    }
    std::string name = a.extract_or<std::string>("name", "c");
    std::string type_name = a.extract_or<std::string>("type_name", "");
    c.name = name;
    c.type_name = type_name;
    pg::PgValue v;
    // The decoder returns its failure instead of throwing, so it is turned into an exception here,
    // before v is read.
    if (auto err = pg::pg_decode_column(c, v)) throw db::to_error(*err);
    return pg::pg_value_to_py(std::move(v));
  });
}

const py::Signature decode_debug_sig{"decode_debug(type, binary, data)", "The debug text of a decoded column."};
// Gives the debug text of the decoder's own value, so the conversion to Python has no part in the
// result. Unlike decode, it takes data only as bytes and has no way to pass SQL NULL.
PyObject* decode_debug(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = decode_debug_sig.parse(args, n, kw);
    pg::ColumnData c;
    c.name = "c";
    c.type = a.extract<std::uint32_t>("type");
    c.binary = a.extract<bool>("binary");
    std::string data = a.extract<py::Bytes>("data").data;
    c.data = data;
    pg::PgValue v;
    if (auto err = pg::pg_decode_column(c, v)) throw db::to_error(*err);
    return py::str(pg::fmt_pg_value_debug(v));
  });
}

// Builds the type from a tuple, calling itself for an array's element: ("array", ("numeric", 10,
// 2)) gives an array whose element is numeric with precision 10 and scale 2. Items beyond those a
// kind reads are ignored.
pg::ColumnType column_type_of(PyObject* spec) {
  if (!PyTuple_Check(spec) || PyTuple_Size(spec) < 1) throw Error(ErrorKind::type, "spec is a tuple (kind, ...)");
  static const std::pair<const char*, pg::ColumnKind> kinds[] = {
      {"smallint", pg::ColumnKind::small_int}, {"integer", pg::ColumnKind::integer},
      {"bigint", pg::ColumnKind::big_int}, {"real", pg::ColumnKind::real},
      {"double", pg::ColumnKind::double_precision}, {"numeric", pg::ColumnKind::numeric},
      {"varchar", pg::ColumnKind::varchar}, {"text", pg::ColumnKind::text}, {"boolean", pg::ColumnKind::boolean},
      {"bytea", pg::ColumnKind::bytea}, {"uuid", pg::ColumnKind::uuid}, {"date", pg::ColumnKind::date},
      {"time", pg::ColumnKind::time}, {"timestamp", pg::ColumnKind::timestamp},
      {"timestamptz", pg::ColumnKind::timestamptz}, {"json", pg::ColumnKind::json},
      {"jsonb", pg::ColumnKind::jsonb}, {"array", pg::ColumnKind::array}, {"custom", pg::ColumnKind::custom}};
  auto kind = py::extract<std::string>(PyTuple_GetItem(spec, 0));
  pg::ColumnType t;
  // A separate flag, because t.kind holds some kind even when no name matched and so cannot show
  // the failure itself.
  bool found = false;
  for (auto& [name, k] : kinds)
    if (kind == name) t.kind = k, found = true;
  if (!found) throw Error(ErrorKind::value, "unknown kind " + kind);
  // A missing item reads as None. ("varchar",) therefore has no length, while ("array",) passes
  // None to the recursive call and fails its tuple check. The pointer is borrowed from spec, so it
  // must not be released here.
  auto item = [&](Py_ssize_t i) -> PyObject* { return i < PyTuple_Size(spec) ? PyTuple_GetItem(spec, i) : Py_None; };
  switch (t.kind) {
    case pg::ColumnKind::numeric:
      t.precision = py::extract<std::optional<std::int32_t>>(item(1));
      t.scale = py::extract<std::optional<std::int32_t>>(item(2));
      break;
    case pg::ColumnKind::varchar: t.length = py::extract<std::optional<std::int32_t>>(item(1)); break;
    case pg::ColumnKind::array: t.element = std::make_shared<pg::ColumnType>(column_type_of(item(1))); break;
    case pg::ColumnKind::custom: t.name = py::extract<std::string>(item(1)); break;
    default: break;
  }
  return t;
}

const py::Signature column_type_sql_sig{"column_type_sql(spec)", "SQL text of a column type given as a tuple."};
PyObject* column_type_sql(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = column_type_sql_sig.parse(args, n, kw);
    return py::str(pg::pg_column_type_sql(column_type_of(a.get("spec"))));
  });
}

const py::Signature decimal96_sig{"decimal96(text)", "(negative, coefficient, scale, text); ValueError with the reason."};
PyObject* decimal96(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = decimal96_sig.parse(args, n, kw);
    auto parsed = Decimal96::parse(a.extract<std::string>("text"));
    if (!parsed) throw Error(ErrorKind::value, parsed.error());
    // Goes through decimal text because Py_BuildValue has no code for an integer wider than 64
    // bits.
    py::Ref coefficient = py::Ref::check(PyLong_FromString(u128_text(parsed->coefficient()).c_str(), nullptr, 10));
    py::Ref text = py::str(parsed->text());
    return py::Ref::check(Py_BuildValue("(OOIO)", parsed->negative() ? Py_True : Py_False, coefficient.get(),
                                        parsed->scale(), text.get()));
  });
}

// ---- a blocking connection ----

struct Connection {
  // The deleter closes the connection on every way out: when the Python object goes, or when
  // connecting fails and the local Connection is unwound.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn{nullptr, &PQfinish};
};

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Prefers the result's message and falls back to the connection's when there is no result. The
// text is copied before the throw, since unwinding may free the PGresult or PGconn it came from.
// libpq ends its messages with a newline, which is cut off.
[[noreturn]] void server_error(PGconn* c, PGresult* r) {
  std::string text = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw Error(ErrorKind::runtime, text);
}

const py::Signature connection_new_sig{"Connection(conninfo)", "", "Connection"};
PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = connection_new_sig.parse_tuple(args, kwargs);
    auto info = a.extract<std::string>("conninfo");
    Connection c;
    {
      // Connecting blocks on the network, so other Python threads may run meanwhile. Only the
      // copied conninfo and the libpq handle are used in this block, no Python object.
      py::NoGil unlocked;
      c.conn.reset(PQconnectdb(info.c_str()));
    }
    // PQconnectdb hands back a handle for a failed attempt too, so success shows only in the
    // status, and the reason is read from that same handle.
    if (PQstatus(c.conn.get()) != CONNECTION_OK) server_error(c.conn.get(), nullptr);
    return py::make_instance<Connection>(type, std::move(c));
  });
}

const py::Signature query_sig{
    "query($self, sql, params=(), result_format=None)",
    "Run sql with params bound through the value layer; a list of dicts decoded by it. result_format "
    "'binary' or 'text' forces the transfer format; None picks binary when every column has a binary "
    "decoder.",
    "Connection"};
PyObject* connection_query(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = query_sig.parse(args, n, kw);
    auto sql = a.extract<std::string>("sql");
    // Holds a reference to each argument until the call ends, whatever happens to the sequence it
    // came from.
    std::vector<py::Ref> items;
    if (PyObject* params = a.get("params")) {
      py::Ref seq = py::sequence_fast(params);
      Py_ssize_t count = PySequence_Size(seq.get());
      for (Py_ssize_t i = 0; i < count; ++i) items.push_back(py::Ref::check(PySequence_GetItem(seq.get(), i)));
    }
    auto format = a.extract_optional<std::string>("result_format");
    pg::BoundStatement st;
    for (auto& item : items) pg::pg_bind_value(st, pg::pg_value_from_py(item.get()));
    // Binding notes a failure in the statement instead of throwing, so one check after the loop
    // covers all the arguments, and nothing is sent when one of them failed.
    if (st.failure) throw Error(ErrorKind::runtime, *st.failure);
    PGconn* c = py::unwrap<Connection>(self).conn.get();
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    // Fills the four parallel arrays libpq takes, where index i describes parameter $i+1. The
    // values point into st.params, so st must stay alive and unchanged until PQexecPrepared
    // returns.
    for (auto& p : st.params) {
      types.push_back(p.type);
      // A null pointer is libpq's mark for SQL NULL; an empty value that is not null has to keep a
      // real pointer and a length of 0.
      values.push_back(p.is_null ? nullptr : p.data.data());
      lengths.push_back(static_cast<int>(p.data.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    auto nparams = static_cast<int>(st.params.size());
    Result res{nullptr, &PQclear};
    std::string error;
    {
      // Both round trips run without the GIL. Nothing in this block touches Python or raises: a
      // failure is carried out in res and reported after the GIL is held again.
      py::NoGil unlocked;
      Result prepared{PQprepare(c, "", sql.c_str(), nparams, types.data()), &PQclear};
      if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        // The failed prepare becomes the result, so the status check below reports it just as it
        // does a failed execution.
        res = std::move(prepared);
      } else {
        int binary = 1;
        if (!format) {
          // PQexecPrepared takes one format for the whole result, so the columns are looked up
          // first and a single one without a binary decoder turns them all to text. A statement
          // without columns keeps binary, which then affects nothing.
          Result described{PQdescribePrepared(c, ""), &PQclear};
          for (int i = 0; i < PQnfields(described.get()); ++i)
            if (!pg::pg_has_binary_decoder(PQftype(described.get(), i))) binary = 0;
        } else {
          // Any text other than "binary" asks for the text format.
          binary = *format == "binary" ? 1 : 0;
        }
        res.reset(PQexecPrepared(c, "", nparams, values.data(), lengths.data(), formats.data(), binary));
      }
    }
    auto status = PQresultStatus(res.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) server_error(c, res.get());
    int rows = PQntuples(res.get()), cols = PQnfields(res.get());
    // Stays empty for a command that returns no rows, since PQntuples is then 0.
    py::Ref out = py::Ref::check(PyList_New(0));
    for (int r = 0; r < rows; ++r) {
      std::vector<pg::ColumnData> columns(static_cast<std::size_t>(cols));
      for (int i = 0; i < cols; ++i) {
        auto& col = columns[static_cast<std::size_t>(i)];
        col.name = PQfname(res.get(), i);
        col.type = PQftype(res.get(), i);
        col.binary = PQfformat(res.get(), i) == 1;
        // PQgetvalue gives an empty string for NULL as well, so NULL has to be asked for
        // separately and leaves data unset. The length comes from libpq because a binary value may
        // contain zero bytes. The bytes belong to res, which outlives the decoding.
        if (!PQgetisnull(res.get(), r, i))
          col.data = std::string_view(PQgetvalue(res.get(), r, i), static_cast<std::size_t>(PQgetlength(res.get(), r, i)));
      }
      pg::DecodedRow row;
      if (auto err = pg::pg_decode_row(columns, row)) throw db::to_error(*err);
      py::Ref dict = py::Ref::check(PyDict_New());
      // The dict is keyed by column name, so two columns of the same name leave one entry.
      // SetItemString takes its own reference and v drops its one at the end of each turn.
      for (auto& [name, value] : row) {
        py::Ref v = pg::pg_value_to_py(std::move(value));
        if (PyDict_SetItemString(dict.get(), name.c_str(), v.get()) < 0) throw py::PythonError{};
      }
      if (PyList_Append(out.get(), dict.get()) < 0) throw py::PythonError{};
    }
    return out;
  });
}

const py::ClassSpec<Connection> connection_spec{{
    .name = "_vorka_pg_test.Connection",
    .doc = "Connection(conninfo)\n--\n\nA blocking libpq connection for tests.",
    .new_ = connection_new,
    .methods = {{"query", connection_query, &query_sig}},
}};

// ---- the pool's waiters at their deadline ----

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How an acquire ended: "ok", or its failure's text.
using Ended = std::shared_ptr<std::optional<std::string>>;
auto note_end(Ended out) {
  // Captures the shared slot by value, so it outlives the coroutine that made it. The lease of a
  // successful acquire is a nameless parameter, so it is given back as soon as the handler ends,
  // which lets the next waiter have the place.
  return [out](std::exception_ptr e, pg::Lease) {
    try {
      if (e) std::rethrow_exception(e);
      *out = "ok";
    } catch (const std::exception& x) {
      *out = x.what();
    }
  };
}

// A full pool of one connection, two acquires waiting for it (the second 300 ms after the
// first); the connection is closed, which frees its place and offers it to the first waiter,
// while the waiters' thread (this one) is held up past the first one's deadline. How each ended.
asio::awaitable<std::pair<std::string, std::string>> offered_at_deadline(std::string dsn, pg::Clock::duration timeout) {
  pg::PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = timeout;
  // Each awaitable is kept in a local and awaited from there (see Lease::run).
  auto connecting = pg::Pool::connect(std::move(dsn), settings);
  auto pool = co_await std::move(connecting);
  auto acquiring = pool->acquire();
  pg::Lease held = co_await std::move(acquiring);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto first = std::make_shared<std::optional<std::string>>(), second = std::make_shared<std::optional<std::string>>();
  // Taken just before the first acquire is started, so it is no later than that acquire's own
  // deadline; the 50 ms added to the sleep below cover the difference.
  const auto first_deadline = pg::Clock::now() + timeout;
  asio::co_spawn(pause.get_executor(), pool->acquire(), note_end(first));
  pause.expires_after(300ms);
  co_await pause.async_wait(asio::use_awaitable);
  asio::co_spawn(pause.get_executor(), pool->acquire(), note_end(second));
  // The second acquire can only run once this coroutine yields; the short pause lets it join the
  // queue behind the first. With the 300 ms before, timeout has to be above some 310 ms, or the
  // first waiter expires before the connection is closed.
  pause.expires_after(10ms);
  co_await pause.async_wait(asio::use_awaitable);
  // Closed on its own thread, then given back there: broken, its place is freed.
  auto conn = held.shared();
  // The lambda holds its own pointer, so the connection lives until it is closed although the
  // lease is dropped next. The close is posted before that, so that the pool gets back a broken
  // connection and not one it could hand on.
  asio::post(conn->context(), [conn] { conn->close(); });
  held = pg::Lease();
  // Blocks the thread on purpose instead of awaiting: neither the offer nor the first waiter's
  // timer can be handled until it wakes, and then both are due. The second waiter's deadline is
  // some 250 ms further on.
  std::this_thread::sleep_until(first_deadline + 50ms);
  // Awaiting the timer is what lets the waiters run on this thread; a plain sleep here would never
  // end the loop. Once it ends both slots are set, as the co_return needs.
  while (!*first || !*second) {
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto closing = pool->close();
  co_await std::move(closing);
  co_return std::pair{**first, **second};
}

const py::Signature pool_offered_at_deadline_sig{
    "pool_offered_at_deadline(dsn, timeout)",
    "(first, second): how two waiters of a full pool ended when a place came free for the first "
    "while its thread was held up past its deadline (timeout seconds)."};
PyObject* pool_offered_at_deadline(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pool_offered_at_deadline_sig.parse(args, n, kw);
    auto dsn = a.extract<std::string>("dsn");
    // Seconds as a double, cut to the clock's ticks: 0.5 becomes 500 ms.
    auto timeout = std::chrono::duration_cast<pg::Clock::duration>(std::chrono::duration<double>(a.extract<double>("timeout")));
    std::pair<std::string, std::string> ended;
    std::exception_ptr failed;
    {
      py::NoGil unlocked;
      asio::io_context waiters;
      // Capturing the locals by reference is sound because run() returns only when no work is
      // left, before they go out of scope.
      asio::co_spawn(waiters, offered_at_deadline(std::move(dsn), timeout), [&](std::exception_ptr e, auto r) {
        failed = e;
        ended = std::move(r);
      });
      waiters.run();
    }
    // Rethrown only here, where the GIL is held again, since turning it into a Python exception
    // needs it.
    if (failed) std::rethrow_exception(failed);
    return py::Ref::check(Py_BuildValue("(ss)", ended.first.c_str(), ended.second.c_str()));
  });
}

const py::FunctionDef defs[] = {
    {"debug", debug, &debug_sig},
    {"round_trip", round_trip, &round_trip_sig},
    {"bind", bind, &bind_sig},
    {"decode", decode, &decode_sig},
    {"decode_debug", decode_debug, &decode_debug_sig},
    {"column_type_sql", column_type_sql, &column_type_sql_sig},
    {"decimal96", decimal96, &decimal96_sig},
    {"pool_offered_at_deadline", pool_offered_at_deadline, &pool_offered_at_deadline_sig},
};

// Static and not const because Python keeps a pointer to it and writes to it. Its method table is
// null: the functions are added from defs when the module is initialised.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_pg_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_pg_test) {
  return py::entry([&] {
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& def : defs) py::module_add(m.get(), def.name, py::function(m.get(), def));
    py::module_add(m.get(), "Connection", py::type_object<Connection>());
    return m;
  });
}
