// kv/python/common.cpp: argument checks and result builders shared by KvClient and _KvPool.
#include "kv/python/common.hpp"

#include "core/py/entry.hpp"

namespace vorka::kv {

void check_ttl_sign(double secs) {
  if (secs < 0.0) throw Error(ErrorKind::value, "TTL cannot be negative");
}

SecondsSpan ttl_duration(double secs) {
  // The sign is checked first, with the caller's own text; any other fault is too big or NaN.
  SecondsSpan d;
  if (seconds_to_span(secs, d, TieRounding::to_even) != SecondsFault::none)
    throw Error(ErrorKind::value, std::string(seconds_fault_text(SecondsFault::too_big_or_nan)));
  // A TTL above zero that rounds to no nanosecond (1e-10, 5e-324) is still a TTL: a nanosecond,
  // which the wire's milliseconds round up to 1 ms. Zero on the wire would mean no expiry.
  if (secs > 0.0 && d == SecondsSpan{}) d.nsec = 1;
  return d;
}

void check_short_key(const std::optional<std::string>& ns, std::string_view key) {
  std::size_t n = key.size() + (ns ? ns->size() + 1 : 0);
  if (n > max_short) throw Error(ErrorKind::value, "key is longer than 65535 bytes (with its namespace)");
}

void check_short_owner(std::string_view owner) {
  if (owner.size() > max_short) throw Error(ErrorKind::value, "owner is longer than 65535 bytes");
}

Deliver to_deliver(bool v) {
  return [v] { return py::boolean(v); };
}
Deliver to_deliver(std::int64_t v) {
  return [v] { return py::integer(v); };
}
Deliver to_deliver(std::uint32_t v) {
  return [v] { return py::unsigned_integer(v); };
}
Deliver to_deliver(std::string v) {
  return [v = std::move(v)] { return py::str(v); };
}
Deliver to_deliver(std::optional<KvValue> v) {
  if (!v) return [] { return py::none(); };
  auto p = std::make_shared<KvValue>(std::move(*v));
  return [p] { return kv_value_to_py(std::move(*p)); };
}
Deliver to_deliver(std::vector<KvValue> v) {
  auto p = std::make_shared<std::vector<KvValue>>(std::move(v));
  return [p] {
    py::Ref out = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(p->size())));
    for (std::size_t i = 0; i < p->size(); ++i) {
      py::Ref item = kv_value_to_py(std::move((*p)[i]));
      if (PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) throw py::PythonError{};
    }
    return out;
  };
}
Deliver to_deliver(Unit) {
  return [] { return py::Ref::check(PyTuple_New(0)); };
}

std::string parse_key(const py::Args& a) { return a.extract<std::string>("key"); }

std::int64_t parse_delta(const py::Args& a) { return a.extract_or<std::int64_t>("delta", 1); }

KeyValueTtl parse_key_value_ttl(const py::Args& a, const std::optional<std::string>& ns) {
  KeyValueTtl r;
  r.key = a.extract<std::string>("key");
  auto secs = a.extract_optional<double>("ttl");
  PyObject* value = a.get("value");
  if (!value) a.extract<py::Ref>("value");  // the binding layer's missing-argument error
  r.value = py_to_kv_value(value);
  if (secs) {
    check_ttl_sign(*secs);
    r.ttl = ttl_duration(*secs);
  }
  check_short_key(ns, r.key);
  return r;
}

KeyOwnerTtl parse_key_owner(const py::Args& a, const std::optional<std::string>& ns, bool with_ttl) {
  KeyOwnerTtl r;
  r.key = a.extract<std::string>("key");
  r.owner = a.extract<std::string>("owner");
  if (with_ttl) {
    double secs = a.extract_or<double>("ttl", 30.0);
    check_ttl_sign(secs);
    r.ttl = ttl_duration(secs);
  }
  check_short_key(ns, r.key);
  check_short_owner(r.owner);
  return r;
}

}  // namespace vorka::kv
