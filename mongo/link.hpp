// mongo/link.hpp: what counts as a reference between documents, and how references are grouped
// and ordered before they are fetched in one query per target collection.
#pragma once

#include "mongo/bson/object_id.hpp"
#include "mongo/bson/types.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorka::mongo {

// An ObjectId; a text of exactly 24 hex digits (either case); an embedded document's "$id",
// else its "_id", when that holds an ObjectId. Anything else gives nothing. Never fails.
std::optional<ObjectId> extract_link_id(BsonType type, std::string_view payload) noexcept;

struct LinkRecord {
  std::optional<std::size_t> position;  // set for a list element
  std::string field;
  ObjectId target_id;
  std::size_t document = 0;  // the input document's position, where the target is written
};

using LinkGroups = std::unordered_map<std::string, std::vector<LinkRecord>>;

inline void string_list_map_push(LinkGroups& map, std::string_view key, LinkRecord record) {
  auto it = map.find(std::string(key));
  if (it == map.end()) it = map.emplace(std::string(key), std::vector<LinkRecord>{}).first;
  it->second.push_back(std::move(record));
}

// Ascending by bytes; stable.
void sort_object_ids(std::vector<ObjectId>& ids);

}  // namespace vorka::mongo
