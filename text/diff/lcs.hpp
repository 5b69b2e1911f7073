// text/diff/lcs.hpp: the edit script of two id sequences through the longest common subsequence.
//
// The script is the one a full (m + 1) x (n + 1) table of LCS lengths gives when walked back
// from the end with "equal, else delete when the upper cell is at least the left one, else
// insert", then reversed: in every changed stretch the insertions come before the deletions.
// The table is never built whole. The common suffix is matched by that walk first anyway, so it
// is trimmed; inside the common prefix every cell is min(i, j), so the prefix stays out of the
// table. Two engines give the same walk for the rest:
// - edits (text/diff/edit_walk.hpp): O((m + n) D) time for D differing items, linear memory;
//   tried first, within a work budget that is about what the rows would cost;
// - rows: the table as one bit per cell (row differences, bit-parallel). Rows are computed
// sparsely (a row changes only the words holding its matches and where a carry stops) and
// logged as changed words, which the walk back undoes row by row; when that log grows past
// max_log_entries (many repeated items), every K-th full row is stored instead and the rows
// between are recomputed block by block during the walk back.
//
// Limits: when the edits engine passes its budget and the rows would pass max_table_bytes or
// max_table_cells, TableTooLarge is thrown; the edits engine alone may do max_edit_work steps.
// Both engines have interrupt points (core/interrupt.hpp). Pure functions; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace vorka::text {

enum class StepKind : std::uint8_t { equal, insert, del };

struct Step {
  StepKind kind;
  std::uint32_t index;  // into the old sequence for equal and del, into the new one for insert
};

inline constexpr std::size_t max_table_bytes = std::size_t{1} << 30;
// Changed words logged by the sparse pass (16 bytes each) before it gives way to checkpoints.
inline constexpr std::size_t max_log_entries = std::size_t{1} << 22;
// Past about 2^37 cells the bit-parallel passes take minutes; refuse instead of hanging.
inline constexpr std::uint64_t max_table_cells = std::uint64_t{1} << 37;

// Steps of the edits engine (diagonals visited and items compared) when the rows cannot be used:
// 1M lines with 1% of them changed take about 2^28.
inline constexpr std::uint64_t max_edit_work = std::uint64_t{1} << 34;

enum class LcsEngine : std::uint8_t { automatic, edits, rows };

struct TableTooLarge : std::exception {
  std::size_t old_count, new_count;
  TableTooLarge(std::size_t m, std::size_t n) : old_count(m), new_count(n) {}
  const char* what() const noexcept override { return "diff table too large"; }
};

// a and b hold equal ids for equal items. Sequences longer than 2^32 - 1 items throw TableTooLarge.
// max_log: the sparse pass's log budget (0 forces the checkpointed rows); engine: tests force one.
std::vector<Step> lcs_script(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                             std::size_t max_log = max_log_entries, LcsEngine engine = LcsEngine::automatic);

// The same script from the plain full table of 64-bit counters; for tests only.
std::vector<Step> lcs_script_plain(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

}  // namespace vorka::text
