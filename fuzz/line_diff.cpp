// fuzz/line_diff.cpp: libFuzzer target for the line diff and the unified diff.
//
// Input: two texts split at the first NUL byte, lines over a small alphabet so they repeat.
// Properties: the steps rebuild both texts' lines; both engines' walks (rows, checkpointed rows,
// edits) equal the plain table's; applying our unified diff (any context) to the old text gives
// the new text byte for byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "text/diff/lcs.hpp"
#include "text/diff/line_diff.hpp"
#include "text/diff/patch.hpp"

using namespace vorka::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t context = data[0] % 5;
  std::string old_text, new_text;
  std::string* cur = &old_text;
  for (std::size_t k = 1; k < size; ++k) {
    std::uint8_t b = data[k];
    if (b == 0) { cur = &new_text; continue; }
    // A small alphabet of lines: letters, line feeds and a carriage return now and then.
    cur->push_back(b % 7 == 0 ? '\n' : b % 11 == 0 ? '\r' : static_cast<char>('a' + b % 4));
  }
  auto a = split_lines(old_text), b = split_lines(new_text);
  std::vector<std::uint32_t> ia, ib;
  for (auto s : a) ia.push_back(static_cast<std::uint32_t>(std::hash<std::string_view>{}(s) & 0xffff));
  for (auto s : b) ib.push_back(static_cast<std::uint32_t>(std::hash<std::string_view>{}(s) & 0xffff));
  if (ia.size() * ib.size() <= (std::size_t{1} << 22)) {  // the plain table's memory stays small
    auto plain = lcs_script_plain(ia, ib);
    for (auto [log, engine] : {std::pair{max_log_entries, LcsEngine::rows}, std::pair{std::size_t{0}, LcsEngine::rows},
                               std::pair{max_log_entries, LcsEngine::edits}}) {
      auto fast = lcs_script(ia, ib, log, engine);
      if (fast.size() != plain.size()) __builtin_trap();
      for (std::size_t k = 0; k < fast.size(); ++k)
        if (fast[k].kind != plain[k].kind || fast[k].index != plain[k].index) __builtin_trap();
    }
  }

  auto ops = compute_line_diff(old_text, new_text);
  std::vector<std::string_view> rebuilt_old, rebuilt_new;
  for (const auto& op : ops) {
    if (op.kind != LineDiffOp::Kind::insert) rebuilt_old.push_back(op.text);
    if (op.kind != LineDiffOp::Kind::del) rebuilt_new.push_back(op.text);
  }
  if (rebuilt_old != a || rebuilt_new != b) __builtin_trap();

  std::string patch = unified_diff(old_text, new_text, "a", "b", context);
  if (!patch.empty() && apply_patch(old_text, patch) != new_text) __builtin_trap();
  return 0;
}
