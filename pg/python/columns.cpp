// pg/python/columns.cpp: binary result values to Python objects, without a PgValue between.
#include "pg/python/columns.hpp"

#include <bit>
#include <charconv>

#include "pg/python/value.hpp"

namespace vorka::pg {

namespace {

// Reads a big-endian integer of exactly sizeof(I) bytes; any other length is refused and leaves
// `out` untouched. Bytes 01 02 give 258 as int16.
template <class I>
bool read_int(std::string_view d, I& out) {
  if (d.size() != sizeof(I)) return false;
  std::make_unsigned_t<I> u = 0;
  // The cast to unsigned char stops a byte such as FF from being sign-extended over the bits
  // already read. Collecting in the unsigned type keeps the shifts well defined: FF FE gives
  // 65534, which becomes -2 as int16.
  for (char c : d) u = static_cast<decltype(u)>(u << 8 | static_cast<unsigned char>(c));
  out = static_cast<I>(u);
  return true;
}

// Decoding is strict: bytes that are not UTF-8 give null with a UnicodeDecodeError pending, which
// ColumnReader::read clears.
PyObject* str_of(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// The value's object or null; a Python error is left pending for the caller to clear.
PyObject* read_scalar(PgScalar s, std::string_view d, std::string& scratch) {
  switch (s) {
    case PgScalar::bool_:
      // Only the single bytes 0 and 1 are accepted; anything else is left to the fallback.
      if (d.size() != 1 || static_cast<unsigned char>(d[0]) > 1) return nullptr;
      return Py_NewRef(d[0] ? Py_True : Py_False);
    case PgScalar::int2: {
      std::int16_t v;
      return read_int(d, v) ? PyLong_FromLong(v) : nullptr;
    }
    case PgScalar::int4: {
      std::int32_t v;
      return read_int(d, v) ? PyLong_FromLong(v) : nullptr;
    }
    case PgScalar::int8: {
      std::int64_t v;
      return read_int(d, v) ? PyLong_FromLongLong(v) : nullptr;
    }
    case PgScalar::float4: {
      std::uint32_t bits;
      // The bits are read as an integer to fix the byte order, then reinterpreted: 3F 80 00 00 is
      // 1.0. Widening to double is exact.
      return read_int(d, bits) ? PyFloat_FromDouble(static_cast<double>(std::bit_cast<float>(bits))) : nullptr;
    }
    case PgScalar::float8: {
      std::uint64_t bits;
      return read_int(d, bits) ? PyFloat_FromDouble(std::bit_cast<double>(bits)) : nullptr;
    }
    case PgScalar::text:
      return str_of(d);
    case PgScalar::bytea:
      return PyBytes_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
    case PgScalar::uuid:
      if (d.size() != 16) return nullptr;
      return py_uuid(reinterpret_cast<const unsigned char*>(d.data())).release();
    case PgScalar::date: {
      Date date;
      // The pg_read_ functions return true on failure, the opposite of read_int, hence the swapped
      // branches here and below.
      return pg_read_date(d, date) ? nullptr : py_date(date).release();
    }
    case PgScalar::time: {
      Time time;
      return pg_read_time(d, time) ? nullptr : py_time(time).release();
    }
    case PgScalar::timestamp:
    case PgScalar::timestamptz: {
      Date date;
      Time time;
      if (pg_read_timestamp(d, date, time)) return nullptr;
      return py_datetime(date, time, s == PgScalar::timestamptz).release();
    }
    case PgScalar::json:
    case PgScalar::jsonb:
      // `scratch` only carries the text until str_of copies it into a Python string, so one buffer
      // serves value after value. JSON is returned as text, not parsed.
      return pg_read_json(s, d, scratch) ? nullptr : str_of(scratch);
    case PgScalar::numeric:
      return pg_read_numeric(d, scratch) ? nullptr : py_decimal(scratch).release();
    case PgScalar::interval:
      return pg_read_interval(d, scratch) ? nullptr : str_of(scratch);
    case PgScalar::timetz:
      return pg_read_timetz(d, scratch) ? nullptr : str_of(scratch);
    case PgScalar::oid: {
      std::uint32_t v;
      if (!read_int(d, v)) return nullptr;
      char buf[16];
      // An oid becomes a str, not an int: 00 00 00 19 gives "25". The largest, 4294967295, has ten
      // digits, so the buffer is always big enough.
      return str_of(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
    }
  }
  return nullptr;
}

// Nested lists of an array's elements, dimension k outwards; pos walks the elements in order.
struct ArrayReader {
  const PgBinaryType& type;
  std::string_view d;
  const PgArrayShape& shape;
  std::string& scratch;
  // Byte offset into `d`, shared by all levels of the recursion; each element read moves it on.
  std::size_t pos;

  // Builds depth first, matching the stored order. With dimensions 2 and 3, level(0) makes two
  // lists and each level(1) call takes the next three elements.
  PyObject* level(std::int32_t k) {
    std::int32_t n = shape.dims[static_cast<std::size_t>(k)];
    py::Ref list = py::Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (std::int32_t i = 0; i < n; ++i) {
      PyObject* item = k + 1 < shape.ndim ? level(k + 1) : element();
      // PyList_SetItem takes over the item's reference even when it fails, so nothing is released
      // here. On an early return the Ref frees the partly filled list.
      if (!item || PyList_SetItem(list.get(), i, item) < 0) return nullptr;
    }
    return list.release();
  }

  PyObject* element() {
    std::optional<std::string_view> e;
    if (pg_next_element(d, pos, e)) return nullptr;
    // An element without a value is SQL NULL and becomes None, which keeps it distinct from the
    // null pointer that means failure.
    return e ? read_scalar(type.scalar, *e, scratch) : Py_NewRef(Py_None);
  }
};

PyObject* read_array(const PgBinaryType& t, std::string_view d, std::string& scratch) {
  PgArrayShape shape;
  if (pg_read_array_shape(t, d, shape)) return nullptr;
  // No elements: an empty list, whatever the dimensions say.
  if (shape.count == 0) return shape.offset == d.size() ? PyList_New(0) : nullptr;
  ArrayReader reader{t, d, shape, scratch, shape.offset};
  py::Ref list = py::Ref::steal(reader.level(0));
  // Bytes left over after the last element mean the shape and the data disagree, so the list is
  // dropped.
  if (!list || reader.pos != d.size()) return nullptr;
  return list.release();
}

}  // namespace

ColumnReader::ColumnReader(std::uint32_t type, bool binary) : type_(pg_binary_type(type)) {
  // In the text format only text is the same bytes; other types there take pg_decode_column.
  if (type_ && !binary && (type_->array || type_->scalar != PgScalar::text)) type_.reset();
}

// A null result with no Python error pending tells the caller to take pg_decode_column. An
// exception leaves here only when memory ran out.
PyObject* ColumnReader::read(std::string_view data, std::string& scratch) const {
  if (!type_) return nullptr;
  PyObject* o = nullptr;
  try {
    // The helpers may throw PythonError or return null; catching the throw lets both kinds of
    // failure meet in the checks below.
    o = type_->array ? read_array(*type_, data, scratch) : read_scalar(type_->scalar, data, scratch);
  } catch (const py::PythonError&) {
  }
  if (o) return o;
  // No memory for it is the call's error; whatever else failed here, pg_decode_column reads the
  // value again and says why.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::PythonError{};
  // An error left pending would surface in some later, unrelated Python call.
  PyErr_Clear();
  return nullptr;
}

}  // namespace vorka::pg
