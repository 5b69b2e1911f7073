// text/diff/patch.cpp: hunks grouped around changes, the unified format, and applying patches.
#include "text/diff/patch.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "core/text/unicode.hpp"
#include "text/diff/line_diff.hpp"

namespace vorka::text {

namespace {

void append_number(std::string& out, std::uint64_t v) { append_piece(out, v); }

void append_range(std::string& out, std::uint64_t start, std::uint64_t count, bool side_has_lines) {
  // A range of no lines names the line after which the change sits.
  append_number(out, count == 0 && side_has_lines && start > 0 ? start - 1 : start);
  out.push_back(',');
  append_number(out, count);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Lines with their line feed, so that a diff and its application keep every byte: "\r" stays in
// its line, and only a last line may lack the line feed.
std::vector<std::string_view> split_kept_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

bool has_line_feed(std::string_view line) { return !line.empty() && line.back() == '\n'; }

// GNU's marker after a line that ends its file without a line feed.
constexpr std::string_view no_newline_marker = "\\ No newline at end of file\n";

enum class LineKind : std::uint8_t { context, addition, removal };
struct PatchLine {
  LineKind kind;
  std::string_view text;  // without the kind character and the line feed ("\r" kept)
  bool line_feed = true;  // false when a "\" marker line follows
};
struct PatchHunk {
  std::uint64_t old_start, old_count, new_start, new_count;
  std::vector<PatchLine> lines;
};
struct FileSection {
  std::vector<PatchHunk> hunks;
};

[[noreturn]] void fail(std::string message) { throw Error(ErrorKind::runtime, std::move(message)); }

HunkRange read_range(std::string_view text) {
  auto r = parse_hunk_range(text);
  if (auto* msg = std::get_if<std::string>(&r)) fail(std::move(*msg));
  return std::get<HunkRange>(r);
}

// Splits at runs of White_Space.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t c = next_char(s, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) parts.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

// Patch lines without their line feed; "\r" stays (a patch of CRLF lines carries them).
std::vector<std::string_view> split_patch_lines(std::string_view patch) {
  auto lines = split_kept_lines(patch);
  for (auto& l : lines)
    if (has_line_feed(l)) l.remove_suffix(1);
  return lines;
}

PatchHunk read_header(std::string_view line) {
  std::string_view rest = line.substr(3);
  std::size_t close = rest.find(" @@");
  if (close == std::string_view::npos) fail("Invalid hunk header: missing closing @@");
  std::string_view ranges = rest.substr(0, close);
  auto parts = split_white(ranges);
  if (parts.size() != 2) fail("Invalid hunk header ranges: " + std::string(ranges));
  if (parts[0].empty() || parts[0][0] != '-') fail("Invalid old range");
  if (parts[1].empty() || parts[1][0] != '+') fail("Invalid new range");
  HunkRange o = read_range(parts[0].substr(1));
  HunkRange n = read_range(parts[1].substr(1));
  return PatchHunk{o.start, o.count, n.start, n.count, {}};
}

bool file_header_at(const std::vector<std::string_view>& lines, std::size_t i) {
  return starts_with(lines[i], "--- ") && i + 1 < lines.size() && starts_with(lines[i + 1], "+++ ");
}

bool git_file_at(const std::vector<std::string_view>& lines, std::size_t i) {
  return starts_with(lines[i], "diff --git ");
}

std::vector<FileSection> read_patch(const std::vector<std::string_view>& lines) {
  std::vector<FileSection> files;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (git_file_at(lines, i)) {
      // git's own header opens the file: its extended lines (a rename, a mode, "Binary files
      // ... differ") go up to the file's "---"/"+++" pair; a file without one has no hunks.
      ++i;
      while (i < lines.size() && !git_file_at(lines, i) && !file_header_at(lines, i) && !starts_with(lines[i], "@@ "))
        ++i;
      if (i < lines.size() && file_header_at(lines, i)) i += 2;
    } else if (file_header_at(lines, i)) {
      i += 2;
    } else {
      ++i;
      continue;
    }
    FileSection section;
    while (i < lines.size() && starts_with(lines[i], "@@ ")) {
      PatchHunk hunk = read_header(lines[i]);
      ++i;
      // The header's counts say where the hunk ends; a hunk cut short ends at the next "@@".
      std::uint64_t old_seen = 0, new_seen = 0;
      auto take_marker = [&](std::size_t k) {  // "\ No newline at end of file": about the line before
        if (k >= lines.size() || !starts_with(lines[k], "\\")) return false;
        if (!hunk.lines.empty()) hunk.lines.back().line_feed = false;
        return true;
      };
      while (i < lines.size() && (old_seen < hunk.old_count || new_seen < hunk.new_count)) {
        std::string_view l = lines[i];
        if (starts_with(l, "@@ ")) break;
        if (take_marker(i)) {
          ++i;
          continue;
        }
        // A removed line "-- x" is written "--- x": it ends the hunk only once the hunk holds
        // its header's old line count.
        if (starts_with(l, "--- ") && old_seen >= hunk.old_count) break;
        PatchLine pl{LineKind::context, l};  // a line without a kind character: context
        if (!l.empty()) {
          if (l[0] == ' ') pl = {LineKind::context, l.substr(1)};
          else if (l[0] == '-') pl = {LineKind::removal, l.substr(1)};
          else if (l[0] == '+') pl = {LineKind::addition, l.substr(1)};
        }
        old_seen += pl.kind != LineKind::addition;
        new_seen += pl.kind != LineKind::removal;
        hunk.lines.push_back(pl);
        ++i;
      }
      if (take_marker(i)) ++i;  // the marker after the hunk's last line is still the hunk's
      // What follows up to the next hunk or file belongs to no hunk: git's "diff --git" and
      // "index" lines, blank lines, a mail's "-- " signature.
      while (i < lines.size() && !starts_with(lines[i], "@@ ") && !file_header_at(lines, i) && !git_file_at(lines, i))
        ++i;
      section.hunks.push_back(std::move(hunk));
    }
    files.push_back(std::move(section));
  }
  return files;
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_label,
                         std::string_view new_label, std::uint64_t context_lines) {
  // Lines keep their "\r" and line feed: lines that differ only there differ, and the output
  // gives both texts back byte for byte (a last line without a line feed gets GNU's marker).
  const auto a = split_kept_lines(old_text), b = split_kept_lines(new_text);
  const auto ops = diff_tokens(a, b);
  auto text_of = [&](const Step& st) { return st.kind == StepKind::insert ? b[st.index] : a[st.index]; };
  const std::uint64_t n_ops = ops.size();
  std::vector<std::uint64_t> changes;
  const std::uint64_t old_lines = a.size(), new_lines = b.size();
  for (std::uint64_t k = 0; k < n_ops; ++k)
    if (ops[k].kind != StepKind::equal) changes.push_back(k);
  if (changes.empty()) return {};

  // c < n_ops, so the window reaches the end exactly when context_lines >= n_ops - c: no sum that
  // could wrap (context_lines may be 2^64 - 1, where c + context_lines + 1 is c again).
  auto window_end = [&](std::uint64_t c) { return context_lines >= n_ops - c ? n_ops : c + context_lines + 1; };
  auto window_start = [&](std::uint64_t c) { return c > context_lines ? c - context_lines : 0; };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t hs = window_start(changes[0]), he = window_end(changes[0]);
  for (std::size_t k = 1; k < changes.size(); ++k) {
    std::uint64_t ws = window_start(changes[k]);
    if (ws <= he) {
      he = window_end(changes[k]);
    } else {
      ranges.emplace_back(hs, he);
      hs = ws;
      he = window_end(changes[k]);
    }
  }
  ranges.emplace_back(hs, he);

  std::string out;
  out.append("--- ").append(old_label).append("\n+++ ").append(new_label).append("\n");
  // Starts by running counts rather than build_hunk's prefix scan: the same numbers in one pass.
  std::uint64_t pos = 0, old_start = 1, new_start = 1;
  for (auto [s, e] : ranges) {
    for (; pos < s; ++pos) {
      old_start += ops[pos].kind != StepKind::insert;
      new_start += ops[pos].kind != StepKind::del;
    }
    std::uint64_t old_count = 0, new_count = 0;
    for (std::uint64_t k = s; k < e; ++k) {
      old_count += ops[k].kind != StepKind::insert;
      new_count += ops[k].kind != StepKind::del;
    }
    out.append("@@ -");
    append_range(out, old_start, old_count, old_lines > 0);
    out.append(" +");
    append_range(out, new_start, new_count, new_lines > 0);
    out.append(" @@\n");
    for (std::uint64_t k = s; k < e; ++k) {
      out.push_back(ops[k].kind == StepKind::equal ? ' ' : ops[k].kind == StepKind::insert ? '+' : '-');
      std::string_view line = text_of(ops[k]);
      out.append(line);
      if (!has_line_feed(line)) out.append("\n").append(no_newline_marker);
    }
  }
  return out;
}

namespace {

// A zero-count old range names the line after which the hunk inserts.
std::uint64_t hunk_position(const PatchHunk& h) {
  return h.old_count == 0 ? h.old_start : (h.old_start == 0 ? 0 : h.old_start - 1);
}

std::uint64_t hunk_span(const PatchHunk& h) {
  std::uint64_t span = 0;
  for (const PatchLine& pl : h.lines) span += pl.kind != LineKind::addition;
  return span;
}

// The patch line as the text holds it: with its line feed unless a marker said otherwise (the
// line feed is the one byte after the view in the patch).
std::string_view full_line(const PatchLine& pl) {
  return pl.line_feed ? std::string_view(pl.text.data(), pl.text.size() + 1) : pl.text;
}

// A text line without its line end, as messages show it.
std::string_view line_body(std::string_view line) {
  if (has_line_feed(line)) line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Checks the hunk's context and removal lines against lines from p on and returns its
// replacement; throws the mismatch text.
std::vector<std::string_view> check_hunk(const PatchHunk& h, const std::vector<std::string_view>& lines,
                                         std::uint64_t p) {
  std::vector<std::string_view> replacement;
  std::uint64_t cursor = p;
  for (const PatchLine& pl : h.lines) {
    if (pl.kind == LineKind::addition) {
      replacement.push_back(full_line(pl));
      continue;
    }
    // Removed lines are checked like context: a stale patch must not delete another line. Line
    // ends (CRLF against LF, a missing final line feed) are white space to the second test.
    std::string_view have = cursor < lines.size() ? lines[cursor] : std::string_view{};
    bool ok = cursor < lines.size() &&
              (have == full_line(pl) || trim_white_space(have) == trim_white_space(pl.text));
    if (!ok) {
      std::string msg = "Context mismatch at line ";
      // A zero-count hunk at old start 2^64 - 1 puts the cursor there: its line is 2^64.
      if (cursor == UINT64_MAX) msg += "18446744073709551616";
      else append_number(msg, cursor + 1);
      msg.append(": expected '").append(line_body(pl.text)).append("', got '").append(line_body(have)).append("'");
      fail(std::move(msg));
    }
    // A context line matched after trimming keeps the text's own line.
    if (pl.kind == LineKind::context) replacement.push_back(have);
    ++cursor;
  }
  return replacement;
}

// Lines keep their own ends; a line without a line feed that is no longer last gets one.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  std::size_t total = 0;
  for (auto l : lines) total += l.size() + 1;
  out.reserve(total);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    out.append(lines[k]);
    if (k + 1 < lines.size() && !has_line_feed(lines[k])) out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string apply_patch(std::string_view text, std::string_view patch_text, bool always_splice) {
  // Every patch line is followed by a line feed in the buffer (full_line's view takes it).
  std::string ended;
  if (!patch_text.empty() && patch_text.back() != '\n') {
    ended.reserve(patch_text.size() + 1);
    ended.append(patch_text).push_back('\n');
    patch_text = ended;
  }
  auto files = read_patch(split_patch_lines(patch_text));
  if (files.empty()) {
    // An empty patch (what unified_diff gives for equal texts), or one of nothing but white
    // space, changes nothing; any other text without a file section is refused.
    if (patch_text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return std::string(text);
    fail("No file patches found");
  }
  std::vector<std::string_view> lines = split_kept_lines(text);
  std::vector<const PatchHunk*> order;
  for (const auto& h : files[0].hunks) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(),
                   [](const PatchHunk* x, const PatchHunk* y) { return x->old_start > y->old_start; });
  const std::uint64_t n = lines.size();

  // Hunks applied bottom up that stay inside the text and touch only lines above the previous
  // one see the text as it was: then one pass applies them all, whatever their number.
  // Otherwise (hunks that overlap, or reach past the end) they are spliced in one by one.
  bool disjoint = !always_splice;
  std::uint64_t limit = n;
  for (const PatchHunk* h : order) {
    std::uint64_t p = hunk_position(*h), span = hunk_span(*h);
    if (p > n || span > n - p) disjoint = false;  // past the end: earlier hunks may have grown the text
    std::uint64_t pc = std::min(p, n);
    if (pc + span > limit) disjoint = false;
    if (!disjoint) break;
    limit = pc;
  }

  if (disjoint) {
    struct Planned {
      std::uint64_t p, span;
      std::vector<std::string_view> replacement;
    };
    std::vector<Planned> plan;
    for (const PatchHunk* h : order) {
      std::uint64_t p = hunk_position(*h);
      auto replacement = check_hunk(*h, lines, p);
      plan.push_back({std::min(p, n), hunk_span(*h), std::move(replacement)});
    }
    std::vector<std::string_view> out;
    out.reserve(lines.size());
    std::uint64_t at = 0;
    for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(it->p));
      out.insert(out.end(), it->replacement.begin(), it->replacement.end());
      at = it->p + it->span;
    }
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
    return join_lines(out);
  }

  for (const PatchHunk* h : order) {
    std::uint64_t p = hunk_position(*h);
    auto replacement = check_hunk(*h, lines, p);
    std::uint64_t span = hunk_span(*h);
    if (p > lines.size()) p = lines.size();  // only additions: append
    std::uint64_t end = std::min<std::uint64_t>(p + span, lines.size());
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(p), lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(p), replacement.begin(), replacement.end());
  }
  return join_lines(lines);
}

}  // namespace vorka::text
