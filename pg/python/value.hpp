// pg/python/value.hpp: Python objects to PgValues and back (interpreter lock held).
//
//   pg::PgValue v = pg::pg_value_from_py(obj);     // throws PythonError / vorka::Error
//   py::Ref o = pg::pg_value_to_py(std::move(v));
//
// From Python: None NULL; bool (numpy bools too) Bool; ints (anything with __index__) BigInt,
// beyond 64 bits Decimal from their exact digits; decimal.Decimal Decimal; float (anything with
// __float__) Double; str String (a lone surrogate UnicodeEncodeError); bytes, bytearray and
// memoryview Bytes; datetime Timestamp (an aware one TimestampTz in UTC), date Date, naive time
// Time, uuid.UUID Uuid; a plain Enum member the untyped String of its name; timedelta the untyped
// String of its interval text; sets and other sequences Array (nested at most max_array_depth
// deep: RecursionError beyond); anything else (dict, complex, any other object) TypeError
// "cannot bind a value of type '<type>'": its str() text would be stored in its place.
// To Python: the reverse; NUMERIC gives decimal.Decimal, timestamptz an aware UTC datetime,
// JSON its compact text.
#pragma once

#include <string_view>

#include "core/py/ref.hpp"
#include "pg/value.hpp"

namespace vorka::pg {

inline constexpr int max_array_depth = 32;

PgValue pg_value_from_py(PyObject* o);
py::Ref pg_value_to_py(PgValue v);

// JSON text of a Python value (json.dumps, compact, non-ASCII kept), for the JSON operators.
PgValue pg_json_from_py(PyObject* o);

// The Python objects of decoded values, as pg_value_to_py makes them, without running the
// classes' Python constructors. Years are 1 to 9999 (the decoder refuses others).
py::Ref py_uuid(const unsigned char* bytes);  // 16 bytes
py::Ref py_date(const Date& d);
py::Ref py_time(const Time& t);
py::Ref py_datetime(const Date& d, const Time& t, bool utc);  // aware in UTC, or naive
py::Ref py_decimal(std::string_view text);                    // decimal.Decimal of the server's text

}  // namespace vorka::pg
