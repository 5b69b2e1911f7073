// kv/python/pool.cpp: _PoolConfig, _PoolStats and _KvPool.
//
// Threads: arguments are checked on the caller's thread. A command that finds the pool at rest
// (no connection out), on a loop that can watch descriptors, runs on that loop's thread; the
// others borrow a connection from the pool core on an io thread. Either hands it back before
// its result is delivered.
#include "core/py/cls.hpp"
#include "core/awaitable.hpp"
#include "kv/python/classes.hpp"
#include "kv/python/requests.hpp"
#include "core/text/number_text.hpp"

namespace vorka::kv {

namespace {

// ---- _PoolConfig ----

const py::Signature config_sig{
    "_PoolConfig(addr, min_size=2, max_size=10, idle_timeout=300.0, acquire_timeout=5.0)", "", "_PoolConfig"};

// Arguments are read in signature order, so when several are bad the first one is reported. Both
// timeouts are extracted before either sign is tested: idle_timeout=-1 together with an
// acquire_timeout that is not a number reports the second, not the first.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = config_sig.parse_tuple(args, kwargs);
    KvPoolSettings s;
    s.addr = a.extract<std::string>("addr");
    // The default values are written in config_sig, here and in the class doc text; a change has
    // to be made in all of them.
    s.min_size = a.extract_or<std::uint64_t>("min_size", 2);
    s.max_size = a.extract_or<std::uint64_t>("max_size", 10);
    double idle = a.extract_or<double>("idle_timeout", 300.0);
    double acquire = a.extract_or<double>("acquire_timeout", 5.0);
    // Tested here so that the message can name the argument, since ttl_duration gets nothing but
    // the number. Zero is accepted: 0.0 < 0.0 is false.
    if (idle < 0.0) throw Error(ErrorKind::value, "idle_timeout cannot be negative");
    if (acquire < 0.0) throw Error(ErrorKind::value, "acquire_timeout cannot be negative");
    s.idle_timeout = ttl_duration(idle);
    s.acquire_timeout = ttl_duration(acquire);
    return py::make_instance<PyPoolConfig>(type, PyPoolConfig{std::move(s)});
  });
}

const py::ClassSpec<PyPoolConfig> config_spec{{
    .name = "_PoolConfig",
    .doc = "_PoolConfig(addr, min_size=2, max_size=10, idle_timeout=300.0, acquire_timeout=5.0)\n--\n\n"
           "Python pool configuration",
    .new_ = config_new,
}};

// ---- _PoolStats ----

template <std::uint64_t KvPoolStats::*Field>
PyObject* stat_get(PyObject* self, void*) {
  // The field is a template argument, so one body serves every row of the getset table and the
  // closure pointer stays unused.
  return py::entry([&] { return py::unsigned_integer(py::unwrap<PyPoolStats>(self).stats.*Field); });
}

const py::ClassSpec<PyPoolStats> stats_spec{{
    .name = "_PoolStats",
    .doc = "Python pool stats",
    .getset =
        {
            {"idle", stat_get<&KvPoolStats::idle>},
            {"active", stat_get<&KvPoolStats::active>},
            {"max_size", stat_get<&KvPoolStats::max_size>},
        },
}};

// ---- _KvPool ----

const char* const cls = "_KvPool";
const py::Signature connect_sig{"connect(config)", "Connect to a KV server with pooling", cls};
const py::Signature stats_sig{"stats($self)", "Get pool statistics", cls};
// From here on each signature is a reference template argument of command<>, which the language
// allows only for objects with static storage. They have to stay at namespace scope or otherwise
// static.
const py::Signature ping_sig{"ping($self)", "Ping the server", cls};
const py::Signature get_sig{"get($self, key)", "Get a value by key", cls};
const py::Signature set_sig{"set($self, key, value, ttl=None)", "Set a value", cls};
const py::Signature delete_sig{"delete($self, key)", "Delete a key", cls};
const py::Signature exists_sig{"exists($self, key)", "Check if a key exists", cls};
const py::Signature incr_sig{"incr($self, key, delta=1)", "Atomically increment an integer value", cls};
const py::Signature decr_sig{"decr($self, key, delta=1)", "Atomically decrement an integer value", cls};
const py::Signature info_sig{"info($self)", "Get server info", cls};
const py::Signature setnx_sig{"setnx($self, key, value, ttl=None)", "Set if not exists (atomic)", cls};
const py::Signature lock_sig{"lock($self, key, owner, ttl=30.0)", "Acquire a distributed lock", cls};
const py::Signature unlock_sig{"unlock($self, key, owner)", "Release a distributed lock", cls};
const py::Signature extend_sig{"extend_lock($self, key, owner, ttl=30.0)", "Extend lock TTL", cls};

// The settings and the namespace are taken by value, so they live in the coroutine's frame and
// outlast connect_fn, which returns before the pool is ready. The coroutine creates no Python
// object itself: the _KvPool is built when the returned closure is called.
asio::awaitable<Deliver> connect_task(KvPoolSettings s, std::optional<std::string> ns) {
  KvPool pool = co_await kv_pool_new(std::move(s));
  co_return [pool, ns] { return py::new_object<PyKvPool>(PyKvPool{ns, pool}); };
}

PyObject* connect_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = connect_sig.parse(args, n, kw);
    auto* config = a.extract<PyPoolConfig*>("config");
    // A copy, because the task below moves the settings away while the caller's _PoolConfig can
    // serve for further connects.
    KvPoolSettings s = config->settings;
    // Has to come before s is moved into the task. The namespace is kept beside the pool, and
    // method() hands it to each request maker.
    auto ns = kv_split_address(s.addr).ns;
    return bridge::spawn_awaitable(connect_task(std::move(s), std::move(ns)));
  });
}

// The numbers are read when the coroutine runs, not when stats() is called. The closure carries
// its own copy of them, so the resulting _PoolStats does not follow later changes in the pool.
asio::awaitable<Deliver> stats_task(KvPool pool) {
  KvPoolStats s = kv_pool_stats(pool);
  co_return [s] { return py::new_object<PyPoolStats>(PyPoolStats{s}); };
}

PyObject* stats_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    stats_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(stats_task(py::unwrap_checked<PyKvPool>(self).pool));
  });
}

// The common path of the commands: parse the arguments, turn them into a request, then choose
// where the exchange runs. The request is complete before a connection is asked for, so a bad
// argument raises straight from the call, not through the awaitable, and leaves the pool
// untouched.
template <class Parse>
PyObject* method(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                 Parse parse) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto& p = py::unwrap_checked<PyKvPool>(self);
    p.made_in.check("this _KvPool");
    auto cmd = parse(a, p.ns);
    // A pool at rest and a loop that can watch the socket: the loop drives the exchange, no
    // thread hand-off. Concurrent commands take the io threads, which run their exchanges in
    // parallel and hand results back in batches: the loop's thread does less per command there.
    if (py::Ref loop = bridge::descriptor_loop()) {
      // A connection obtained here moves into the PoolHold, which travels with the loop command.
      // When none is given, control falls through to the io path; cmd is still intact there,
      // because only that last return moves it.
      if (auto conn = kv_pool_try_acquire(p.pool))
        return spawn_loop_command(loop, PoolHold{std::move(*conn)}, cmd, NoResult::empty_tuple);
    }
    return bridge::spawn_awaitable(pool_task(p.pool, std::move(cmd)));
  });
}

// One method per command: the request maker and its signature are the template's arguments.
template <const py::Signature& Sig, auto Parse>
PyObject* command(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // With Sig and Parse fixed at compile time, this has exactly the parameters a method table entry
  // needs. method() takes two more and could not be stored in the table itself.
  return method(Sig, self, args, n, kw, Parse);
}

// The optional is tested, not the text: a namespace that is present but empty would give an empty
// str, and only a missing one gives None.
PyObject* namespace_get(PyObject* self, void*) {
  return py::entry([&] {
    auto& p = py::unwrap<PyKvPool>(self);
    return p.ns ? py::str(*p.ns) : py::none();
  });
}

PyObject* pool_repr(PyObject* self) {
  return py::entry([&] {
    auto& p = py::unwrap<PyKvPool>(self);
    if (!p.ns) return py::str("KvPool(namespace=None)");
    // quoted_text supplies the double quotes, so a pool with the namespace app prints as
    // KvPool(namespace=Some("app")).
    return py::str("KvPool(namespace=Some(" + quoted_text(*p.ns) + "))");
  });
}

// There is no .new_ here; in this file, instances come from the static connect. Each command row
// names its signature twice, once for parsing and once for the table, and the two must match. The
// bool in store<> and counter<> tells set from setnx and incr from decr.
const py::ClassSpec<PyKvPool> pool_spec{{
    .name = "_KvPool",
    .doc = "Python KV pool",
    .methods =
        {
            {"connect", connect_fn, &connect_sig, METH_STATIC},
            {"stats", stats_fn, &stats_sig},
            {"ping", command<ping_sig, requests::ping>, &ping_sig},
            {"get", command<get_sig, requests::get>, &get_sig},
            {"set", command<set_sig, requests::store<false>>, &set_sig},
            {"delete", command<delete_sig, requests::del>, &delete_sig},
            {"exists", command<exists_sig, requests::exists>, &exists_sig},
            {"incr", command<incr_sig, requests::counter<true>>, &incr_sig},
            {"decr", command<decr_sig, requests::counter<false>>, &decr_sig},
            {"info", command<info_sig, requests::info>, &info_sig},
            {"setnx", command<setnx_sig, requests::store<true>>, &setnx_sig},
            {"lock", command<lock_sig, requests::lock>, &lock_sig},
            {"unlock", command<unlock_sig, requests::unlock>, &unlock_sig},
            {"extend_lock", command<extend_sig, requests::extend>, &extend_sig},
        },
    .getset = {{"namespace", namespace_get, nullptr, "Get the namespace for this pool"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(pool_repr)}},
}};

}  // namespace

// The class specs stay private to this file, and callers reach the types through these functions
// by C++ type alone.
PyTypeObject* pool_config_type() { return py::type_object<PyPoolConfig>(); }
PyTypeObject* pool_stats_type() { return py::type_object<PyPoolStats>(); }
PyTypeObject* kv_pool_type() { return py::type_object<PyKvPool>(); }

}  // namespace vorka::kv
