// hive/result.hpp: QueryResult, what a statement produced, and the batch it becomes.
//
//   ResultBatchData batch = query_result_to_batch(std::move(result));
//
// A QueryResult cell keeps the width the coordinator's column type gives it; a batch cell is
// one of six kinds. Plain data: any thread, no Python.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorka::hive {

struct ColumnDesc {
  std::string name;
  std::string type_name;
};

// The two byte-payload kinds: the first becomes a byte string in the batch, the second text.
struct BytePayload {
  std::string bytes;
};
struct TextPayload {
  std::string bytes;
};

using Cell = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                          std::string, BytePayload, TextPayload>;

struct QueryResult {
  std::vector<ColumnDesc> columns;
  std::vector<std::vector<Cell>> rows;
  bool has_more = false;
};

// Batch cells: null, boolean, 64-bit integer, 64-bit float, text, byte string.
struct BatchBytes {
  std::string bytes;
};
using BatchCell = std::variant<std::monostate, bool, std::int64_t, double, std::string, BatchBytes>;

struct ResultBatchData {
  std::vector<std::pair<std::string, std::string>> columns;  // (name, type name)
  std::vector<std::vector<BatchCell>> rows;
  bool has_more = false;
};

ResultBatchData query_result_to_batch(QueryResult result);

}  // namespace vorka::hive
