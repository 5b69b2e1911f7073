// mongo/link.cpp: link-id extraction and id ordering.
#include "mongo/link.hpp"

#include "mongo/bson/reader.hpp"

#include <algorithm>

namespace vorka::mongo {

// Reads a reference out of one BSON value by its type, and orders the collected ids. An embedded
// document is walked to its end before a choice is made, since "$id" wins over "_id" wherever it
// stands.
std::optional<ObjectId> extract_link_id(BsonType type, std::string_view payload) noexcept {
  switch (type) {
    case BsonType::object_id: return ObjectId::from_bytes(payload);
    case BsonType::string: {
      ObjectId id;
      if (object_id_from_hex(string_payload(payload), id)) return id;
      return std::nullopt;
    }
    case BsonType::document: {
      std::optional<ObjectId> dollar_id, plain_id;
      BsonIter it(payload);
      BsonElement e;
      while (it.next(e)) {
        // A "$id" holding text, say, is passed over, so an ObjectId under "_id" still counts.
        if (e.type != BsonType::object_id) continue;
        if (e.key == "$id" && !dollar_id) dollar_id = ObjectId::from_bytes(e.payload);
        else if (e.key == "_id" && !plain_id) plain_id = ObjectId::from_bytes(e.payload);
      }
      return dollar_id ? dollar_id : plain_id;
    }
    default: return std::nullopt;
  }
}

void sort_object_ids(std::vector<ObjectId>& ids) { std::stable_sort(ids.begin(), ids.end()); }

}  // namespace vorka::mongo
