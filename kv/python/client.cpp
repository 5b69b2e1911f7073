// kv/python/client.cpp: KvClient, one connection whose commands run one at a time.
//
// Threads: arguments are checked and converted on the caller's thread (lock held). A command
// that finds the connection free, called on a loop that can watch descriptors, runs on that
// loop's thread; the others run on the bridge's io threads and wait for the client's AsyncMutex
// without blocking a thread.
#include "core/py/cls.hpp"
#include "core/awaitable.hpp"
#include "kv/python/classes.hpp"
#include "kv/python/requests.hpp"

namespace vorka::kv {

namespace {

// Gives Python the KvClient class, whose commands all pass through one shared frame. The frame
// parses the arguments, checks the object and the process it was made in, builds the request, and
// picks one of two paths: the caller's event loop drives the exchange, or a task on the io threads
// waits for its turn and does it there. Both paths use the same ClientConn, whose lock lets one
// command at a time have the connection. Connecting is separate: it opens that connection and
// wraps it in a new Python object.
const char* const cls = "KvClient";
const py::Signature connect_sig{"connect(addr)",
                                "Connect to a KV server\n\n"
                                "Args:\n"
                                "    addr: the server's \"host:port\".\n\n"
                                "Returns:\n"
                                "    An awaitable of a KvClient.", cls};
const py::Signature ping_sig{"ping($self)", "Ping the server", cls};
const py::Signature get_sig{"get($self, key)", "Get a value by key", cls};
const py::Signature set_sig{"set($self, key, value, ttl=None)",
                            "Set a value\n\n"
                            "Args:\n"
                            "    key: the key.\n"
                            "    value: the value.\n"
                            "    ttl: seconds until it expires, or None for never.", cls};
const py::Signature delete_sig{"delete($self, key)", "Delete a key", cls};
const py::Signature exists_sig{"exists($self, key)", "Check if a key exists", cls};
// The default of 1 shown here and in decr_sig is repeated as the fallback in parse_delta, so the
// two places have to change together.
const py::Signature incr_sig{"incr($self, key, delta=1)",
                             "Atomically increment an integer value\n\n"
                             "Args:\n"
                             "    key: the key.\n"
                             "    delta: the amount added.", cls};
const py::Signature decr_sig{"decr($self, key, delta=1)",
                             "Atomically decrement an integer value\n\n"
                             "Args:\n"
                             "    key: the key.\n"
                             "    delta: the amount subtracted.", cls};
const py::Signature info_sig{"info($self)", "Get server info", cls};
const py::Signature setnx_sig{"setnx($self, key, value, ttl=None)",
                              "Set if not exists (atomic)\n\n"
                              "Args:\n"
                              "    key: the key.\n"
                              "    value: the value.\n"
                              "    ttl: seconds until it expires, or None for never.", cls};
// The default of 30.0 seconds shown here and in extend_sig is repeated as the fallback in
// parse_key_owner; keep them equal.
const py::Signature lock_sig{"lock($self, key, owner, ttl=30.0)",
                             "Acquire a distributed lock\n\n"
                             "Args:\n"
                             "    key: the lock's key.\n"
                             "    owner: who holds it.\n"
                             "    ttl: seconds until the lock expires.", cls};
const py::Signature unlock_sig{"unlock($self, key, owner)",
                               "Release a distributed lock\n\n"
                               "Args:\n"
                               "    key: the lock's key.\n"
                               "    owner: who holds it (only the owner may release it).", cls};
const py::Signature extend_sig{"extend_lock($self, key, owner, ttl=30.0)",
                               "Extend lock TTL\n\n"
                               "Args:\n"
                               "    key: the lock's key.\n"
                               "    owner: who holds it.\n"
                               "    ttl: the new seconds until the lock expires.", cls};
const py::Signature mget_sig{"mget($self, keys)", "Get multiple values by keys (MGET)", cls};
const py::Signature mset_sig{"mset($self, pairs, ttl=None)",
                             "Set multiple key-value pairs (MSET)\n\n"
                             "Args:\n"
                             "    pairs: the (key, value) pairs.\n"
                             "    ttl: seconds until they expire, or None for never.", cls};
const py::Signature mdel_sig{"mdel($self, keys)", "Delete multiple keys (MDEL)", cls};

// The coroutine makes no Python object itself. It returns a function that does, which runs later
// on the caller's loop thread; the connection stays alive until then through the captured shared
// pointer.
asio::awaitable<Deliver> connect_task(std::string addr) {
  auto conn = co_await kv_connect(std::move(addr));
  auto h = std::make_shared<ClientConn>();
  // Copied before the next lines move conn away: after the move conn is null and its ns can no
  // longer be read through it.
  auto ns = conn->ns;
  h->conn = std::move(conn);
  co_return [h, ns] { return py::new_object<PyKvClient>(PyKvClient{ns, h}); };
}

// The address is copied into a string before the task exists, so the task needs nothing from the
// Python arguments, and a bad argument fails the call itself instead of the awaitable.
PyObject* connect_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = connect_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(connect_task(a.extract<std::string>("addr")));
  });
}

// The frame: check self, convert, then run `op` on the connection under the client's lock.
template <class Parse>
PyObject* method(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                 Parse parse) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto& c = py::unwrap_checked<PyKvClient>(self);
    // Comes before the request is built and the lock is touched. After a fork the child has a copy
    // of the lock as it stood, perhaps held by a command that goes on only in the parent.
    c.made_in.check("this KvClient");
    auto cmd = parse(a, c.ns);
    // A reference of the command's own: Python may drop the client object while the command is
    // still running, and the connection and its lock must outlive the exchange.
    auto h = c.conn;
    // Nothing in flight and a loop that can watch the socket: the loop drives the exchange, no
    // thread hand-off. Queued, pipelined or loop-less calls take the io-thread path.
    if (py::Ref loop = bridge::descriptor_loop()) {
      // Once the lock is held the function returns here, so it does not matter that
      // spawn_loop_command moves from cmd. When try_take yields nothing, cmd is still whole for
      // the path below. For example, if a second get is called while the first is unfinished, the
      // first has the lock and the second goes on to take a ticket.
      if (auto held = h->lock->try_take()) return spawn_loop_command(loop, ClientHold{h, std::move(*held)}, cmd, NoResult::none);
    }
    // Taken in its own statement because the order in which arguments are evaluated is not fixed:
    // inside the call below, h could already have been moved from when h->lock is read.
    auto ticket = h->lock->take();  // last: an argument error must not hold a place
    return bridge::spawn_awaitable(client_task(std::move(h), std::move(ticket), std::move(cmd)));
  });
}

// One method per command: the request maker and its signature are the template's arguments.
template <const py::Signature& Sig, auto Parse>
PyObject* command(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // Each pair of template arguments yields a separate plain function, which is what a Python
  // method table can hold. Sig is bound by reference at compile time, so the signatures have to be
  // objects with static storage, as those above are.
  return method(Sig, self, args, n, kw, Parse);
}

// Reads only the stored name and never the socket, so it needs neither the lock nor the process
// check, and also works in a forked child. A client without a namespace gives None.
PyObject* namespace_get(PyObject* self, void*) {
  return py::entry([&] {
    auto& c = py::unwrap<PyKvClient>(self);
    return c.ns ? py::str(*c.ns) : py::none();
  });
}

// The text is constant: no state is read, so no lock is taken and it tells nothing about the
// socket.
PyObject* repr(PyObject*) {
  return py::entry([&] { return py::str("KvClient(connected)"); });
}

// Each command's signature appears twice in its row, as the template argument that parses the call
// and as the pointer given to the table; both must name the same one. The rows for set and setnx,
// and for incr and decr, share a request maker and differ only in its bool. connect is static,
// which is why connect_fn ignores its first parameter. The null setter makes namespace read-only.
const py::ClassSpec<PyKvClient> spec{{
    .name = "KvClient",
    .doc = "KV Store client for connecting to velmor",
    .methods =
        {
            {"connect", connect_fn, &connect_sig, METH_STATIC},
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
            {"mget", command<mget_sig, requests::mget>, &mget_sig},
            {"mset", command<mset_sig, requests::mset>, &mset_sig},
            {"mdel", command<mdel_sig, requests::mdel>, &mdel_sig},
        },
    .getset = {{"namespace", namespace_get, nullptr, "Get the namespace for this client"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}},
}};

}  // namespace

PyTypeObject* kv_client_type() { return py::type_object<PyKvClient>(); }

}  // namespace vorka::kv
