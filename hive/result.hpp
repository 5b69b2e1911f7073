// hive/result.hpp: QueryResult, what a statement produced, and the batch it becomes.
//
//   CellTable t(2);                        // two columns
//   t.push_int(CellKind::int32, 7);
//   t.push_text(CellKind::text, "x");      // one row
//   ResultBatchData batch = query_result_to_batch(std::move(result));
//
// Cells are 16-byte slots in one flat array, their texts and bytes in one arena: a page of
// 10,000 rows costs two allocations' growth, not one per row and one per long text. A
// QueryResult cell keeps the width its column type gives it (eleven kinds); a batch cell is one
// of six. Plain data: any thread, no Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::hive {

struct ColumnDesc {
  std::string name;
  std::string type_name;
};

// The eleven kinds of a QueryResult cell; a batch uses null, boolean, int64, float64, text and
// byte_payload (its byte string) only. text_payload is the byte-payload kind read as text.
enum class CellKind : std::uint8_t {
  null,
  boolean,
  int8,
  int16,
  int32,
  int64,
  float32,
  float64,
  text,
  byte_payload,
  text_payload,
};

struct CellSlot {
  CellKind kind = CellKind::null;
  std::uint32_t size = 0;  // text and payloads: their length in the arena
  union {
    std::int64_t i;      // the integer kinds, sign-extended; boolean as 0 or 1
    double d;            // float64, and float32 widened exactly
    std::uint64_t offset;  // text and payloads: where they start in the arena
  };
  CellSlot() : i(0) {}
};
static_assert(sizeof(CellSlot) == 16);

class CellTable {
 public:
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cells() const noexcept { return slots_.size(); }

  void push_null() { slots_.emplace_back(); }
  void push_bool(bool b) { push_number(CellKind::boolean).i = b; }
  void push_int(CellKind kind, std::int64_t v) { push_number(kind).i = v; }
  void push_float(CellKind kind, double v) { push_number(kind).d = v; }
  // Texts over 4 GiB cannot come from a reply (the reader refuses such input).
  void push_text(CellKind kind, std::string_view bytes) {
    CellSlot& s = push_number(kind);
    s.offset = arena_.size();
    s.size = static_cast<std::uint32_t>(bytes.size());
    arena_.append(bytes);
  }
  void end_row() { ++rows_; }

  const CellSlot& slot(std::size_t i) const { return slots_[i]; }
  CellSlot& slot(std::size_t i) { return slots_[i]; }
  std::string_view bytes(const CellSlot& s) const { return std::string_view(arena_).substr(s.offset, s.size); }

 private:
  CellSlot& push_number(CellKind kind) {
    CellSlot& s = slots_.emplace_back();
    s.kind = kind;
    return s;
  }
  std::vector<CellSlot> slots_;
  std::string arena_;
  std::size_t rows_ = 0;
};

struct QueryResult {
  std::vector<ColumnDesc> columns;
  CellTable rows;  // rows() rows of columns.size() cells each
  bool has_more = false;
};

struct ResultBatchData {
  std::vector<std::pair<std::string, std::string>> columns;  // (name, type name)
  CellTable rows;  // batch kinds only
  bool has_more = false;
};

ResultBatchData query_result_to_batch(QueryResult result);

}  // namespace vorka::hive
