// kv/python/requests.hpp: each command's request, made from its parsed arguments on the
// caller's thread (lock held), for KvClient and _KvPool alike: only how a class reaches a
// connection differs. A request is called once, on an io thread, with the connection.
#pragma once

#include "kv/python/classes.hpp"

namespace vorka::kv::requests {

using Ns = std::optional<std::string>;

inline std::vector<std::string> parse_keys(const py::Args& a, const Ns& ns) {
  auto keys = a.extract<std::vector<std::string>>("keys");
  if (keys.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 keys");
  for (const auto& k : keys) check_short_key(ns, k);
  return keys;
}

[[noreturn]] inline void pairs_error(std::string text) { throw Error(ErrorKind::type, "argument 'pairs': " + text); }

inline auto ping(const py::Args&, const Ns&) {
  return [](KvConnection& c) { return kv_cmd_ping(c); };
}

inline auto info(const py::Args&, const Ns&) {
  return [](KvConnection& c) { return kv_cmd_info(c); };
}

inline auto get(const py::Args& a, const Ns&) {
  return [key = parse_key(a)](KvConnection& c) { return kv_cmd_get(c, key); };
}

inline auto del(const py::Args& a, const Ns&) {
  return [key = parse_key(a)](KvConnection& c) { return kv_cmd_delete(c, key); };
}

inline auto exists(const py::Args& a, const Ns&) {
  return [key = parse_key(a)](KvConnection& c) { return kv_cmd_exists(c, key); };
}

template <bool Incr>
auto counter(const py::Args& a, const Ns& ns) {
  auto key = parse_key(a);
  auto delta = parse_delta(a);
  check_short_key(ns, key);
  return [key = std::move(key), delta](KvConnection& c) {
    return Incr ? kv_cmd_incr(c, key, delta) : kv_cmd_decr(c, key, delta);
  };
}

// The parsed value is moved into the command once; the op object is called once.
template <bool Nx>
auto store(const py::Args& a, const Ns& ns) {
  auto p = std::make_shared<KeyValueTtl>(parse_key_value_ttl(a, ns));
  return [p](KvConnection& c) {
    if constexpr (Nx) return kv_cmd_setnx(c, std::move(p->key), std::move(p->value), p->ttl);
    else return kv_cmd_set(c, std::move(p->key), std::move(p->value), p->ttl);
  };
}

inline auto lock(const py::Args& a, const Ns& ns) {
  return [p = parse_key_owner(a, ns, true)](KvConnection& c) { return kv_cmd_lock(c, p.key, p.owner, p.ttl); };
}

inline auto extend(const py::Args& a, const Ns& ns) {
  return [p = parse_key_owner(a, ns, true)](KvConnection& c) {
    return kv_cmd_extend_lock(c, p.key, p.owner, p.ttl);
  };
}

inline auto unlock(const py::Args& a, const Ns& ns) {
  return [p = parse_key_owner(a, ns, false)](KvConnection& c) { return kv_cmd_unlock(c, p.key, p.owner); };
}

inline auto mget(const py::Args& a, const Ns& ns) {
  return [keys = parse_keys(a, ns)](KvConnection& c) { return kv_cmd_mget(c, keys); };
}

inline auto mdel(const py::Args& a, const Ns& ns) {
  return [keys = parse_keys(a, ns)](KvConnection& c) { return kv_cmd_mdel(c, keys); };
}

inline auto mset(const py::Args& a, const Ns& ns) {
  PyObject* pairs = a.get("pairs");
  py::Ref seq;
  try {
    seq = py::sequence_fast(pairs);
  } catch (...) {
    py::Args::rethrow_for("pairs");
  }
  Py_ssize_t count = PySequence_Size(seq.get());
  if (count < 0) throw py::PythonError{};
  std::vector<py::Ref> values;
  std::vector<std::pair<std::string, KvValue>> out;
  values.reserve(static_cast<std::size_t>(count));
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
    if (!PyTuple_Check(item.get())) {
      try {
        py::conversion_error(item.get(), "PyTuple");
      } catch (...) {
        py::Args::rethrow_for("pairs");
      }
    }
    Py_ssize_t len = PyTuple_Size(item.get());
    if (len != 2) pairs_error(fill("expected tuple of length {}, but got tuple of length {}", 2, len));
    PyObject* key = PyTuple_GetItem(item.get(), 0);
    std::string k;
    try {
      k = py::extract<std::string>(key);
    } catch (...) {
      py::Args::rethrow_for("pairs");
    }
    out.push_back({std::move(k), KvValue{}});
    values.push_back(py::Ref::borrow(PyTuple_GetItem(item.get(), 1)));
  }
  auto secs = a.extract_optional<double>("ttl");
  if (secs) check_ttl_sign(*secs);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].second = py_to_kv_value(values[i].get());
  std::optional<SecondsSpan> ttl;
  if (secs) ttl = ttl_duration(*secs);
  if (out.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 pairs");
  for (const auto& p : out) check_short_key(ns, p.first);
  auto shared = std::make_shared<std::vector<std::pair<std::string, KvValue>>>(std::move(out));
  return [shared, ttl](KvConnection& c) { return kv_cmd_mset(c, std::move(*shared), ttl); };
}

}  // namespace vorka::kv::requests
