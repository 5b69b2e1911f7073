// mongo/query/ordered_doc.hpp: a small editable document for the few places that build one key by
// key and may repeat a key (sort, projection, group stages): a repeated key keeps its first place
// and takes the later value.
#pragma once

#include "mongo/bson/writer.hpp"

#include <vector>

namespace vorka::mongo {

class OrderedDoc {
 public:
  void insert(std::string_view key, BsonValue value) {
    for (auto& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(std::string(key), std::move(value));
  }
  std::string bytes() const {
    BsonWriter w;
    for (const auto& [k, v] : entries_) w.value(k, v);
    return std::move(w).finish();
  }

 private:
  std::vector<std::pair<std::string, BsonValue>> entries_;
};

inline BsonValue int32_value(std::int32_t v) {
  BsonValue out{BsonType::int32, {}};
  put_i32(out.payload, v);
  return out;
}
inline BsonValue string_value(std::string_view s) {
  BsonValue out{BsonType::string, {}};
  put_i32(out.payload, static_cast<std::int32_t>(s.size() + 1));
  out.payload.append(s);
  out.payload.push_back('\0');
  return out;
}
inline BsonValue document_value(std::string doc) { return {BsonType::document, std::move(doc)}; }

}  // namespace vorka::mongo
