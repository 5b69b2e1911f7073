// hive/python/methods.cpp: connect, presto, the execute methods and init_hive_module.
//
// Arguments are converted on the caller's thread; each execute copies its query and holds a
// reference to the pool or client, then runs as a coroutine on the bridge's io threads and
// builds its ResultBatch on the caller's loop thread.
#include "core/awaitable.hpp"

#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "hive/errors.hpp"
#include "hive/python/classes.hpp"

namespace vorka {

namespace hive {

namespace asio = boost::asio;

namespace {

// Works in two steps: the conversion to a batch happens during this call, and the returned closure
// only wraps the finished batch in a Python object. The shared_ptr makes copying the closure cheap
// and lets its const call operator move the data out. Call the closure once; a second call would
// wrap a batch already moved from.
bridge::Deliver deliver_batch(QueryResult result) {
  auto data = std::make_shared<ResultBatchData>(query_result_to_batch(std::move(result)));
  return [data] { return py::new_object<ResultBatchValue>(ResultBatchValue{std::move(*data)}); };
}

// ---- HiveConnection ----

asio::awaitable<bridge::Deliver> hive_execute(std::shared_ptr<HivePool> pool, std::string query) {
  // Taking a connection first means an exhausted pool is reported ahead of the error below. It
  // goes back before the throw, which would skip any release placed after it.
  PooledConnection connection = pool->acquire();  // "Connection pool exhausted (max: {})"
  pool->release(std::move(connection));
  // No HiveServer2 wire is spoken: saying so beats an empty batch for a statement that never ran.
  (void)query;
  throw hive_error(HiveErrc::query_failed, "HiveServer2 wire protocol not implemented");
  // The co_return makes this function a coroutine, so the throw above surfaces when the task is
  // awaited. Without it the body would be an ordinary call, throwing straight into
  // hive_execute_method.
  co_return deliver_batch(QueryResult{});
}

const py::Signature hive_execute_sig{"execute($self, query)", "Execute a query and return results.", "HiveConnection"};
// The pool and the query are passed by value into the coroutine's frame. The coroutine can still
// be running after this function has returned and the Python connection is gone, so a reference to
// either would dangle.
PyObject* hive_execute_method(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = hive_execute_sig.parse(args, n, kw);
    auto query = a.extract<std::string>("query");
    return bridge::spawn_awaitable(hive_execute(py::unwrap<HiveConnectionValue>(self).pool, std::move(query)));
  });
}

const py::Signature idle_count_sig{"idle_count($self)", "Get the number of idle connections in the pool.",
                                   "HiveConnection"};
PyObject* hive_idle_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // Nothing is read from the result; the call is there to hold the arguments against the
    // signature.
    idle_count_sig.parse(args, n, kw);
    return py::unsigned_integer(py::unwrap<HiveConnectionValue>(self).pool->idle_count());
  });
}

const py::Signature active_count_sig{"active_count($self)", "Get the number of active connections.", "HiveConnection"};
PyObject* hive_active_count(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    active_count_sig.parse(args, n, kw);
    return py::unsigned_integer(py::unwrap<HiveConnectionValue>(self).pool->active_count());
  });
}

// Each entry must pair a function with the signature that function parses with, and the name here
// should agree with the one in the signature text. The template argument is the value type the
// methods unwrap from self.
const py::MethodBlock<HiveConnectionValue> hive_methods{{
    .methods = {{"execute", hive_execute_method, &hive_execute_sig},
                {"idle_count", hive_idle_count, &idle_count_sig},
                {"active_count", hive_active_count, &active_count_sig}},
}};

// ---- PrestoConnection ----

asio::awaitable<bridge::Deliver> presto_execute_task(std::shared_ptr<PrestoClient> client, std::string query) {
  // A failed statement throws through here, so no batch is built from partial rows.
  QueryResult result = co_await presto_execute(std::move(client), std::move(query));
  // By now presto_execute has finished and its locals are gone, the client's lock among them. The
  // next statement on this connection can therefore start while this result is still being
  // converted.
  co_return deliver_batch(std::move(result));
}

const py::Signature presto_execute_sig{"execute($self, query)", "Execute a query and return results.",
                                       "PrestoConnection"};
// Calls may overlap on one connection: each gets its own coroutine, and they queue at the client's
// lock inside presto_execute. The client is copied into the task, so dropping the Python object
// does not end a running statement.
PyObject* presto_execute_method(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = presto_execute_sig.parse(args, n, kw);
    auto query = a.extract<std::string>("query");
    return bridge::spawn_awaitable(presto_execute_task(py::unwrap<PrestoConnectionValue>(self).client, std::move(query)));
  });
}

const py::MethodBlock<PrestoConnectionValue> presto_methods{{
    .methods = {{"execute", presto_execute_method, &presto_execute_sig}},
}};

// ---- module functions ----

const py::Signature connect_sig{
    "connect(url, auth=\"NOSASL\", user=None, password=None, database=None, pool_size=10)",
    "Connect to a HiveServer2 instance.\n"
    "\n"
    "Args:\n"
    "    url: Connection URL (e.g., \"hive://localhost:10000\")\n"
    "    auth: Authentication method (\"PLAIN\", \"KERBEROS\", \"NOSASL\")\n"
    "    user: Username for authentication\n"
    "    password: Password for authentication\n"
    "    database: Default database\n"
    "    pool_size: Maximum connection pool size (default: 10)"};

// The defaults are written twice, in the text of connect_sig and in the extract_or calls; a change
// to one needs the same change to the other.
PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = connect_sig.parse(args, n, kw);
    auto url = a.extract<std::string>("url");
    auto auth = a.extract_or<std::string>("auth", "NOSASL");
    auto user = a.extract_optional<std::string>("user");
    auto password = a.extract_optional<std::string>("password");
    auto database = a.extract_optional<std::string>("database");
    auto pool_size = a.extract_or<std::uint64_t>("pool_size", 10);
    HostPort hp = hive_host_port(url);  // the URL first: a bad port wins over any auth
    // Braces evaluate their items from left to right, and moving hp.host leaves hp.port readable.
    // An unusable auth throws here, before any pool exists.
    HiveConfig config{std::move(hp.host), hp.port, std::move(database), hive_auth_from(auth, user, password)};
    return py::new_object<HiveConnectionValue>(
        HiveConnectionValue{std::make_shared<HivePool>(std::move(config), pool_size)});
  });
}

const py::Signature presto_sig{
    "presto(url, catalog=\"hive\", schema=\"default\", user=None, password=None)",
    "Connect to a Presto/Trino coordinator.\n"
    "\n"
    "Args:\n"
    "    url: Connection URL (e.g., \"http://localhost:8080\")\n"
    "    catalog: Catalog name (default: \"hive\")\n"
    "    schema: Schema name (default: \"default\")\n"
    "    user: Username\n"
    "    password: Password"};

PyObject* presto(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = presto_sig.parse(args, n, kw);
    auto url = a.extract<std::string>("url");
    auto catalog = a.extract_or<std::string>("catalog", "hive");
    auto schema = a.extract_or<std::string>("schema", "default");
    auto user = a.extract_optional<std::string>("user");
    auto password = a.extract_optional<std::string>("password");
    // open runs before new_object, so a bad URL throws without leaving a Python object that holds
    // no client.
    return py::new_object<PrestoConnectionValue>(PrestoConnectionValue{
        PrestoClient::open(url, std::move(catalog), std::move(schema), std::move(user), std::move(password))});
  });
}

const py::FunctionDef connect_def{"connect", connect, &connect_sig};
const py::FunctionDef presto_def{"presto", presto, &presto_sig};

}  // namespace

}  // namespace hive

// Gives back an int status, not an object, hence entry_status where the methods use entry. It sits
// outside the hive namespace, but being in the same source file it can still name connect_def and
// presto_def from the unnamed namespace there.
int init_hive_module(PyObject* m) {
  return py::entry_status([&] {
    // The value types are the link to the class specs in types.cpp; the names given here are the
    // module attributes and should agree with the .name of each spec.
    py::module_add(m, "HiveConnection", py::type_object<hive::HiveConnectionValue>());
    py::module_add(m, "PrestoConnection", py::type_object<hive::PrestoConnectionValue>());
    py::module_add(m, "ResultBatch", py::type_object<hive::ResultBatchValue>());
    py::module_add(m, "connect", py::function(m, hive::connect_def));
    py::module_add(m, "presto", py::function(m, hive::presto_def));
    py::module_add(m, "__doc__", py::str("Hive/Presto client with connection pooling"));
  });
}

}  // namespace vorka
