// mongo/python/bson_to_py.cpp: the walk.
#include "mongo/python/bson_to_py.hpp"

#include "core/error.hpp"
#include "core/py/convert.hpp"
#include "mongo/bson/object_id.hpp"
#include "mongo/bson/reader.hpp"
#include "mongo/python/object_id_class.hpp"

#include <bson/bson.h>

#include <string>
#include <unordered_map>

namespace vorka::mongo {

namespace {

// Keys longer than this are made afresh each time; the cache holds at most max_cached_keys.
constexpr std::size_t max_cached_key_bytes = 64;
constexpr std::size_t max_cached_keys = 1024;

py::Ref text(std::string_view s) {
  return py::Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting BSON to Python")) throw py::PythonError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

[[noreturn]] void corrupt(std::size_t offset) {
  throw Error(ErrorKind::runtime, fill("Invalid BSON document: corrupt data at byte {}", offset));
}

}  // namespace

namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Key strings by their bytes, for the whole process: documents read one by one (a Document's
// to_dict, a page of results) repeat the same few keys. Only touched with the interpreter lock
// held; leaked, so nothing is released after the interpreter is gone. Cleared when full, so
// a stream of one-off keys cannot pin memory or stop it from adapting.
std::unordered_map<std::string, py::Ref, KeyHash, std::equal_to<>>& key_cache() {
  static auto& cache = *new std::unordered_map<std::string, py::Ref, KeyHash, std::equal_to<>>;
  return cache;
}

// datetime.datetime and datetime.timezone.utc, looked up once (leaked like the key cache).
PyObject* datetime_cls = nullptr;
PyObject* utc = nullptr;

}  // namespace

py::Ref BsonToPy::key(std::string_view k) {
  if (k.size() > max_cached_key_bytes) return text(k);
  auto& cache = key_cache();
  if (auto it = cache.find(k); it != cache.end()) return it->second;
  py::Ref made = text(k);
  if (cache.size() >= max_cached_keys) cache.clear();
  cache.emplace(std::string(k), made);
  return made;
}

py::Ref BsonToPy::document(std::string_view doc) { return container(doc, false); }

py::Ref BsonToPy::container(std::string_view doc, bool array) {
  RecursionGuard guard;
  BsonIter it(doc);
  if (it.corrupt()) corrupt(0);
  py::Ref out = py::Ref::check(array ? PyList_New(0) : PyDict_New());
  BsonElement e;
  while (it.next(e)) {
    py::Ref v = value(e.type, e.payload);
    if (array) {
      if (PyList_Append(out.get(), v.get()) < 0) throw py::PythonError{};
    } else {
      py::Ref k = key(e.key);
      if (PyDict_SetItem(out.get(), k.get(), v.get()) < 0) throw py::PythonError{};
    }
  }
  if (it.corrupt()) corrupt(it.offset());
  return out;
}

namespace {

// The calendar date of a day count from 1970-01-01 (proleptic Gregorian; H. Hinnant's
// civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

// The aware UTC datetime of the instant: built from its fields, exact to the millisecond at any
// distance from the epoch (a float timestamp loses microseconds near the year 9999). Outside
// datetime's years the constructor raises its own ValueError.
py::Ref BsonToPy::date_time(std::int64_t ms) {
  if (!datetime_cls) {
    py::Ref module = py::Ref::check(PyImport_ImportModule("datetime"));
    py::Ref cls = module.attr("datetime"), tz = module.attr("timezone").attr("utc");
    datetime_cls = cls.release();
    utc = tz.release();
  }
  constexpr std::int64_t ms_per_day = 86'400'000;
  std::int64_t days = ms / ms_per_day, rem = ms % ms_per_day;
  if (rem < 0) {
    rem += ms_per_day;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  py::Ref fields[] = {py::integer(year),
                      py::integer(month),
                      py::integer(day),
                      py::integer(rem / 3'600'000),
                      py::integer(rem / 60'000 % 60),
                      py::integer(rem / 1000 % 60),
                      py::integer(rem % 1000 * 1000)};
  PyObject* argv[] = {fields[0].get(), fields[1].get(), fields[2].get(), fields[3].get(),
                      fields[4].get(), fields[5].get(), fields[6].get(), utc};
  return py::Ref::check(PyObject_Vectorcall(datetime_cls, argv, 8, nullptr));
}

py::Ref BsonToPy::decimal(std::string_view p) {
  if (!decimal_cls_) decimal_cls_ = py::Ref::check(PyImport_ImportModule("decimal")).attr("Decimal");
  bson_decimal128_t d;
  std::memcpy(&d.low, p.data(), 8);
  std::memcpy(&d.high, p.data() + 8, 8);
  char rendered[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, rendered);
  py::Ref t = py::str(rendered);
  return decimal_cls_.call(t.get());
}

py::Ref BsonToPy::value(BsonType type, std::string_view p) {
  switch (type) {
    case BsonType::double_: return py::floating(read_f64(p.data()));
    case BsonType::string: return text(string_payload(p));
    case BsonType::document: return container(p, false);
    case BsonType::array: return container(p, true);
    case BsonType::binary: {
      auto b = binary_payload(p);
      std::string_view data = b.data;
      // The old binary subtype repeats the length inside (the reader checked that it agrees).
      if (b.subtype == 2) data.remove_prefix(4);
      return py::bytes(data);
    }
    case BsonType::undefined: return py::str("undefined");
    case BsonType::object_id: return object_id_object(ObjectId::from_bytes(p));
    case BsonType::boolean: return py::boolean(p[0] != 0);
    case BsonType::date_time: return date_time(read_i64(p.data()));
    case BsonType::null: return py::none();
    case BsonType::regex: {
      auto r = regex_payload(p);
      py::Ref d = py::Ref::check(PyDict_New());
      py::Ref pattern = text(r.pattern), options = text(r.options);
      if (PyDict_SetItemString(d.get(), "$regex", pattern.get()) < 0 ||
          PyDict_SetItemString(d.get(), "$options", options.get()) < 0)
        throw py::PythonError{};
      return d;
    }
    case BsonType::db_pointer: {
      auto d = db_pointer_payload(p);
      std::string out = "DbPointer(";
      out.append(d.ns);
      out.append(", ");
      out.append(ObjectId::from_bytes(d.oid).hex());
      out.push_back(')');
      return text(out);
    }
    case BsonType::code: return text(string_payload(p));
    case BsonType::symbol: {
      std::string out = "Symbol(\"";
      out.append(string_payload(p));
      out.append("\")");
      return text(out);
    }
    case BsonType::code_with_scope: return text(code_with_scope_payload(p).code);
    case BsonType::int32: return py::integer(read_i32(p.data()));
    case BsonType::timestamp: {
      py::Ref d = py::Ref::check(PyDict_New());
      py::Ref t = py::unsigned_integer(read_u32(p.data() + 4)), i = py::unsigned_integer(read_u32(p.data()));
      if (PyDict_SetItemString(d.get(), "t", t.get()) < 0 || PyDict_SetItemString(d.get(), "i", i.get()) < 0)
        throw py::PythonError{};
      return d;
    }
    case BsonType::int64: return py::integer(read_i64(p.data()));
    case BsonType::decimal128: return decimal(p);
    case BsonType::min_key: return py::str("MinKey");
    case BsonType::max_key: return py::str("MaxKey");
  }
  throw Error(ErrorKind::runtime, "Invalid BSON document: unknown element type");
}

}  // namespace vorka::mongo
