// kv/python/requests.hpp: each command, made from its parsed arguments on the caller's thread
// (lock held), for KvClient and _KvPool alike: only how a class reaches a connection differs.
#pragma once

#include "kv/python/classes.hpp"

#include <cxxabi.h>

namespace vorka::kv::requests {

using Ns = std::optional<std::string>;

// The size is tested before the keys are walked, so an oversized batch fails without a check of
// each key. An empty list passes.
inline std::vector<std::string> parse_keys(const py::Args& a, const Ns& ns) {
  auto keys = a.extract<std::vector<std::string>>("keys");
  if (keys.size() > max_short) throw Error(ErrorKind::value, "a batch holds at most 65535 keys");
  for (const auto& k : keys) check_short_key(ns, k);
  return keys;
}

[[noreturn]] inline void pairs_error(std::string text) { throw Error(ErrorKind::type, "argument 'pairs': " + text); }

inline auto ping(const py::Args&, const Ns&) { return kv_cmd_ping(); }

inline auto info(const py::Args&, const Ns&) { return kv_cmd_info(); }

inline auto get(const py::Args& a, const Ns& ns) { return kv_cmd_get(ns, parse_key(a)); }

inline auto del(const py::Args& a, const Ns& ns) { return kv_cmd_delete(ns, parse_key(a)); }

inline auto exists(const py::Args& a, const Ns& ns) { return kv_cmd_exists(ns, parse_key(a)); }

// Both arguments are converted before the key is checked, so a delta of the wrong type is reported
// ahead of a refused key.
template <bool Incr>
auto counter(const py::Args& a, const Ns& ns) {
  auto key = parse_key(a);
  auto delta = parse_delta(a);
  check_short_key(ns, key);
  // The conditional operator needs one common type from both makers; store() uses if constexpr
  // instead, where the two may differ.
  return Incr ? kv_cmd_incr(ns, key, delta) : kv_cmd_decr(ns, key, delta);
}

template <bool Nx>
auto store(const py::Args& a, const Ns& ns) {
  auto p = parse_key_value_ttl(a, ns);
  if constexpr (Nx) return kv_cmd_setnx(ns, p.key, p.value, p.ttl);
  else return kv_cmd_set(ns, p.key, p.value, p.ttl);
}

// The last argument of parse_key_owner is true where a ttl is used afterwards, and false in
// unlock, whose signature has none.
inline auto lock(const py::Args& a, const Ns& ns) {
  auto p = parse_key_owner(a, ns, true);
  return kv_cmd_lock(ns, p.key, p.owner, p.ttl);
}

inline auto extend(const py::Args& a, const Ns& ns) {
  auto p = parse_key_owner(a, ns, true);
  return kv_cmd_extend_lock(ns, p.key, p.owner, p.ttl);
}

inline auto unlock(const py::Args& a, const Ns& ns) {
  auto p = parse_key_owner(a, ns, false);
  return kv_cmd_unlock(ns, p.key, p.owner);
}

inline auto mget(const py::Args& a, const Ns& ns) { return kv_cmd_mget(ns, parse_keys(a, ns)); }

inline auto mdel(const py::Args& a, const Ns& ns) { return kv_cmd_mdel(ns, parse_keys(a, ns)); }

// Works in passes, and their order decides which error is seen. First each pair must be a 2-tuple
// with a text key, then the ttl is read and its sign tested, then the values are converted, and
// last come the ttl span, the pair count and the key checks.
inline auto mset(const py::Args& a, const Ns& ns) {
  PyObject* pairs = a.get("pairs");
  py::Ref seq;
  try {
    seq = py::sequence_fast(pairs);
  } catch (abi::__forced_unwind&) {
    // Under glibc, pthread_exit unwinds the stack with this exception, and a handler that ends
    // without rethrowing it aborts the process. It therefore needs its own clause ahead of catch
    // (...).
    throw;
  } catch (...) {
    py::Args::rethrow_for("pairs");
  }
  Py_ssize_t count = PySequence_Size(seq.get());
  if (count < 0) throw py::PythonError{};
  // Owned references: converting one value can run user code that changes the caller's list, and a
  // value still waiting its turn must survive that.
  std::vector<py::Ref> values;
  std::vector<std::pair<std::string, KvValue>> out;
  values.reserve(static_cast<std::size_t>(count));
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
    if (!PyTuple_Check(item.get())) {
      try {
        // Raised and caught on the spot, so that rethrow_for can tie the error to the argument
        // 'pairs'.
        py::conversion_error(item.get(), "PyTuple");
      } catch (abi::__forced_unwind&) {
        throw;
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
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("pairs");
    }
    // The empty KvValue holds the place, so that out[i] and values[i] belong to the same pair when
    // the values are converted below.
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
  return kv_cmd_mset(ns, out, ttl);
}

}  // namespace vorka::kv::requests
