// mongo/python/bson_to_py.hpp: BSON to Python in one walk.
//
//   BsonToPy convert;                           // one per call; caches key strings and modules
//   py::Ref d = convert.document(bytes);         // dict in field order
//
// ObjectIds become ObjectId objects (a str of their hex text), binary of every subtype bytes, dates aware UTC datetimes,
// decimal128 decimal.Decimal, the rare kinds display texts. Corrupt bytes raise RuntimeError
// (never a short result); invalid UTF-8 raises UnicodeDecodeError; nesting past the
// interpreter's recursion limit raises RecursionError.
// Threads: the caller holds the interpreter lock for the whole call.
#pragma once

#include "core/py/ref.hpp"
#include "mongo/bson/types.hpp"

#include <string_view>

namespace vorka::mongo {

class BsonToPy {
 public:
  py::Ref document(std::string_view doc);
  py::Ref value(BsonType type, std::string_view payload);

 private:
  py::Ref container(std::string_view doc, bool array);
  py::Ref key(std::string_view k);
  py::Ref date_time(std::int64_t ms);
  py::Ref decimal(std::string_view payload);

  py::Ref decimal_cls_;  // looked up once per converter
};

}  // namespace vorka::mongo
