// text/diff/line_diff.hpp: line diff, hunk records and the range part of a hunk header.
//
// Lines: split at "\n"; a "\r" right before it goes with it; a final "\n" opens no line.
// Lines compare as exact bytes. compute_line_diff and diff_tokens throw TableTooLarge
// (text/diff/lcs.hpp) for inputs whose table would pass the limits. No Python here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/diff/lcs.hpp"

namespace vorka::text {

struct LineDiffOp {
  enum class Kind : std::uint8_t { equal, insert, del, replace } kind;
  std::string text;      // the line; the old line for replace
  std::string new_text;  // replace only
};

struct DiffHunk {
  std::vector<LineDiffOp> lines;
  std::uint64_t old_start = 1, old_count = 0, new_start = 1, new_count = 0;
};

std::vector<std::string_view> split_lines(std::string_view text);

// The edit script of two token lists (equal tokens compare by bytes).
std::vector<Step> diff_tokens(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

std::vector<LineDiffOp> compute_line_diff(std::string_view old_text, std::string_view new_text);

// ops[start, end): the caller guarantees start <= end <= ops.size().
DiffHunk build_hunk(const std::vector<LineDiffOp>& ops, std::size_t start, std::size_t end);

struct HunkRange {
  std::uint64_t start, count;
};
// The pair, or the message ("Invalid range start: ..." and so on).
std::variant<HunkRange, std::string> parse_hunk_range(std::string_view text);

}  // namespace vorka::text
