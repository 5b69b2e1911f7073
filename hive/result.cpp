// hive/result.cpp: query_result_to_batch.
#include "hive/result.hpp"

namespace vorka::hive {

ResultBatchData query_result_to_batch(QueryResult result) {
  ResultBatchData out;
  out.columns.reserve(result.columns.size());
  for (auto& c : result.columns) out.columns.emplace_back(std::move(c.name), std::move(c.type_name));
  // The slots change kind in place: integers are stored sign-extended and float32 widened
  // already, so only the kinds narrow to the batch's six.
  for (std::size_t i = 0; i < result.rows.cells(); ++i) {
    CellSlot& s = result.rows.slot(i);
    switch (s.kind) {
      case CellKind::int8: case CellKind::int16: case CellKind::int32: s.kind = CellKind::int64; break;
      case CellKind::float32: s.kind = CellKind::float64; break;
      case CellKind::text_payload: s.kind = CellKind::text; break;
      default: break;
    }
  }
  out.rows = std::move(result.rows);
  out.has_more = result.has_more;
  return out;
}

}  // namespace vorka::hive
