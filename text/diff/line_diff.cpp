// text/diff/line_diff.cpp: line splitting, the line diff over interned lines, hunks, ranges.
#include "text/diff/line_diff.hpp"

#include <unordered_map>

namespace vorka::text {

// The returned views point into text, so its buffer must outlive them. Empty text gives no lines,
// and a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // An unterminated last line is taken as it stands, so a '\r' at its end stays.
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = nl;
    // Drops a single '\r' before the newline; the end > pos test keeps an empty line from looking
    // back past its own start.
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<Step> diff_tokens(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Ids are 32-bit: past 2^32 - 1 tokens in all, two distinct lines could share one.
  if (a.size() + b.size() >= UINT32_MAX) throw TableTooLarge(a.size(), b.size());
  // One map serves both sequences, so equal tokens get equal ids on either side, which is what
  // lcs_script compares.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](const std::vector<std::string_view>& v) {
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    // The size is read before the insertion, so new tokens are numbered 0, 1, 2 and repeats keep
    // their first id: x y x gives 0 1 0.
    for (auto s : v) out.push_back(ids.try_emplace(s, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  auto ia = intern(a);
  auto ib = intern(b);
  return lcs_script(ia, ib);
}

std::vector<LineDiffOp> compute_line_diff(std::string_view old_text, std::string_view new_text) {
  auto a = split_lines(old_text);
  auto b = split_lines(new_text);
  auto steps = diff_tokens(a, b);
  std::vector<LineDiffOp> ops;
  ops.reserve(steps.size());
  for (const Step& s : steps) {
    switch (s.kind) {
      // Equal and del steps index the old lines, insert steps the new ones. The text is copied, so
      // the ops do not depend on the input buffers.
      case StepKind::equal: ops.push_back({LineDiffOp::Kind::equal, std::string(a[s.index]), {}}); break;
      case StepKind::del: ops.push_back({LineDiffOp::Kind::del, std::string(a[s.index]), {}}); break;
      case StepKind::insert: ops.push_back({LineDiffOp::Kind::insert, std::string(b[s.index]), {}}); break;
    }
  }
  return ops;
}

// Takes the half-open range [start, end), which must lie within ops. The ops before it move the
// start positions: equal, del, insert ahead of start 3 add 2 to each side.
DiffHunk build_hunk(const std::vector<LineDiffOp>& ops, std::size_t start, std::size_t end) {
  DiffHunk h;
  for (std::size_t k = 0; k < start; ++k) {
    h.old_start += ops[k].kind != LineDiffOp::Kind::insert;
    h.new_start += ops[k].kind != LineDiffOp::Kind::del;
  }
  h.lines.assign(ops.begin() + static_cast<std::ptrdiff_t>(start), ops.begin() + static_cast<std::ptrdiff_t>(end));
  for (const auto& op : h.lines) {
    h.old_count += op.kind != LineDiffOp::Kind::insert;
    h.new_count += op.kind != LineDiffOp::Kind::del;
  }
  return h;
}

namespace {

// An unsigned 64-bit decimal with an optional "+"; nullptr on success, else the reason.
const char* parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return "invalid digit found in string";
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: with v = 1844674407370955161 a next digit 5
    // still fits, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return "number too large to fit in target type";
    v = v * 10 + d;
  }
  out = v;
  return nullptr;
}

}  // namespace

std::variant<HunkRange, std::string> parse_hunk_range(std::string_view text) {
  // The count stays 1 without a comma: "7" gives 7 and 1, "7,0" gives 7 and 0.
  HunkRange r{0, 1};
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    if (const char* why = parse_u64(text, r.start)) return std::string("Invalid range: ") + why;
    return r;
  }
  if (const char* why = parse_u64(text.substr(0, comma), r.start)) return std::string("Invalid range start: ") + why;
  // Only the first comma splits, so "1,2,3" fails here on the second comma.
  if (const char* why = parse_u64(text.substr(comma + 1), r.count)) return std::string("Invalid range count: ") + why;
  return r;
}

}  // namespace vorka::text
