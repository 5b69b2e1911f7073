// pg/python/columns.hpp: result columns read straight into Python objects.
//
//   ColumnReader reader(PQftype(r, i), PQfformat(r, i) == 1);  // once per column of a result
//   if (PyObject* o = reader.read(bytes, scratch)) ...         // a new reference
//   else ...  // not read here: pg_decode_column gives the value, or the column's message
//
// Every value comes out as pg_value_to_py would make it from pg_decode_column's PgValue, without
// the PgValue between: text is decoded (and its UTF-8 checked) once, by Python; numbers, dates
// and times, UUIDs, NUMERIC and arrays are built from the bytes in one step. Binary columns of
// the types pg_binary_type knows, and text-like columns in either format, are read here; a
// value this refuses (malformed bytes, a value Python cannot hold) is left to pg_decode_column,
// whose message the caller raises, except for want of memory (MemoryError). Interpreter lock
// held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/py/ref.hpp"
#include "pg/decode.hpp"

namespace vorka::pg {

class ColumnReader {
 public:
  ColumnReader(std::uint32_t type, bool binary);
  // The value's object (a new reference), or null with no Python error pending when this
  // column or this value is not read here. Throws py::PythonError (MemoryError pending) when
  // Python has no memory for it. `scratch` holds text built on the way (NUMERIC,
  // JSON ...); any string kept by the caller across calls.
  PyObject* read(std::string_view data, std::string& scratch) const;

 private:
  std::optional<PgBinaryType> type_;  // empty: never read here
};

}  // namespace vorka::pg
