// hive/result.cpp: query_result_to_batch.
#include "hive/result.hpp"

#include <type_traits>

namespace vorka::hive {

namespace {

BatchCell to_batch_cell(Cell&& cell) {
  return std::visit(
      [](auto&& v) -> BatchCell {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return std::monostate{};
        else if constexpr (std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_integral_v<T>) return static_cast<std::int64_t>(v);
        else if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
        else if constexpr (std::is_same_v<T, std::string>) return std::move(v);
        else if constexpr (std::is_same_v<T, BytePayload>) return BatchBytes{std::move(v.bytes)};
        else return std::move(v.bytes);  // TextPayload
      },
      std::move(cell));
}

}  // namespace

ResultBatchData query_result_to_batch(QueryResult result) {
  ResultBatchData out;
  out.columns.reserve(result.columns.size());
  for (auto& c : result.columns) out.columns.emplace_back(std::move(c.name), std::move(c.type_name));
  out.rows.reserve(result.rows.size());
  for (auto& row : result.rows) {
    std::vector<BatchCell> cells;
    cells.reserve(row.size());
    for (auto& cell : row) cells.push_back(to_batch_cell(std::move(cell)));
    out.rows.push_back(std::move(cells));
    row = {};  // the source row goes as soon as it is copied: a big page is never held twice
  }
  out.has_more = result.has_more;
  return out;
}

}  // namespace vorka::hive
