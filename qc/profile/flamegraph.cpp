// qc/profile/flamegraph.cpp: folded lines -> sorted, merged stacks -> frames (one pass with an
// explicit stack of open frames) -> SVG text -> file.
#include "qc/profile/flamegraph.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "core/error.hpp"
#include "core/text/fixed_text.hpp"
#include "qc/report/escape.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc {

namespace {

// Turns folded stack lines into an SVG flame graph and writes it to a file. render_flamegraph
// parses the lines into samples, lay_out sorts them and sweeps once over the running sample total
// to turn them into frames, and the rest of the render scales those frames to pixels and appends
// the SVG text piece by piece. write_flamegraph renders first and then stores the text. Samples
// and frames hold views into the caller's lines, so those strings must stay unchanged until the
// SVG is built.
struct Sample {
  std::string_view stack;
  std::uint64_t count;
};

// The range [start, end) is measured in samples, not pixels, so the layout stays in exact integers
// until drawing.
struct Frame {
  std::string_view name;
  std::uint64_t start;
  std::uint64_t end;
  std::size_t depth;  // 0 is the "all" frame
};

// Enters the pixel scale in both lay_out and render_flamegraph; the two must agree, or the
// min_width test would not match the widths drawn.
constexpr double pad_x = 10;  // left and right margin of the frames, pixels

[[noreturn]] void render_failed(std::string_view why) {
  throw Error(ErrorKind::os, "Failed to generate flamegraph: " + std::string(why));
}

// The carriage return counts as blank so that lines ending in CRLF lose it in trim. A newline
// never gets this far, since split_lines cuts there.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "frames count": the count after the last blank; nothing for a line that has none, whose count
// is not all digits or does not fit 64 bits, or whose stack is empty.
bool parse_line(std::string_view line, Sample& out) {
  // Trailing blanks must go first, or the last blank would no longer be the one in front of the
  // count.
  line = trim(line);
  // Searching from the end lets frame names hold blanks: "a b;c 12" gives the stack "a b;c" and
  // the count 12.
  std::size_t cut = line.find_last_of(" \t");
  if (cut == std::string_view::npos) return false;
  std::string_view digits = line.substr(cut + 1);
  // Trimmed again because several blanks may stand between the stack and its count.
  std::string_view stack = trim(line.substr(0, cut));
  if (digits.empty() || stack.empty()) return false;
  std::uint64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars stops at the first non-digit without an error, so "12x" would pass as 12 if the end
  // pointer were not checked too.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  out = {stack, count};
  return true;
}

// The samples are views into the elements of lines, not copies. Zero counts are dropped here, so
// each sample kept widens the graph by at least one.
void split_lines(const std::vector<std::string>& lines, std::vector<Sample>& samples) {
  for (const std::string& element : lines) {
    std::string_view rest = element;
    for (;;) {
      std::size_t nl = rest.find('\n');
      Sample s;
      // Without a newline nl is npos and substr takes all that is left. An element that ends in a
      // newline yields one last empty piece, which parse_line rejects.
      if (parse_line(rest.substr(0, nl), s) && s.count > 0) samples.push_back(s);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
}

// Frame-by-frame order: ";" sorts before every other byte, so the stacks that share a prefix of
// frames stand together ("a", "a;b", "a!" in that order) and can share its frames.
bool frame_order(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  auto [pa, pb] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  // One text is a prefix of the other: the shorter goes first, so a caller's own samples come
  // before its callees. Equal texts give false, as std::sort requires.
  if (pa == a.begin() + static_cast<std::ptrdiff_t>(n)) return a.size() < b.size();
  // Every other byte moves up by one, which frees 0 for ";". In plain byte order "a!" would land
  // before "a;b" and separate it from "a".
  auto key = [](char c) { return c == ';' ? 0 : static_cast<unsigned char>(c) + 1; };
  return key(*pa) < key(*pb);
}

// Empty frames are kept: "a;;b" gives three names and "a;" gives two. The result holds at least
// one entry, and the vector's storage is reused from call to call.
void split_frames(std::string_view stack, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    std::size_t semi = stack.find(';');
    out.push_back(stack.substr(0, semi));
    if (semi == std::string_view::npos) return;
    stack.remove_prefix(semi + 1);
  }
}

struct Layout {
  std::vector<Frame> frames;  // callers close after their callees; "all" last
  std::uint64_t total = 0;
  // Depth of the deepest frame kept for drawing, so frames that are too narrow add no height.
  std::size_t max_depth = 0;
};

// Sorts the caller's samples in place. The sweep depends on that order: a frame stays open only
// while neighbouring stacks share it.
Layout lay_out(std::vector<Sample>& samples, const FlamegraphOptions& o) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return frame_order(a.stack, b.stack); });
  Layout out;
  // Summing everything with an overflow check up front also means that x, which adds up the same
  // counts below, cannot wrap.
  for (const Sample& s : samples)
    if (__builtin_add_overflow(out.total, s.count, &out.total)) render_failed("sample counts add up past 2^64 - 1");
  // With zero counts already dropped, a total of 0 means there are no samples; stopping here also
  // avoids the division by zero below.
  if (out.total == 0) render_failed("no line holds a stack with a sample count");

  // A frame narrower than this many samples is under min_width pixels and is not drawn.
  const double per_sample = (o.image_width - 2 * pad_x) / static_cast<double>(out.total);
  // With the default options 1180 pixels are usable. For 1,000,000 samples that is 0.00118 pixels
  // each, so a frame of 9 samples (0.0106) is drawn and one of 8 (0.0094) is not.
  auto visible = [&](std::uint64_t start, std::uint64_t end) {
    return static_cast<double>(end - start) * per_sample >= o.min_width;
  };
  // A caller's range contains those of its callees, so a frame dropped here has its callees
  // dropped as well.
  auto close = [&](std::string_view name, std::uint64_t start, std::uint64_t end, std::size_t depth) {
    if (!visible(start, end)) return;
    out.frames.push_back({name, start, end, depth});
    out.max_depth = std::max(out.max_depth, depth);
  };

  // open[i] is where frame i of the previous stack began; equal neighbours share every frame.
  std::vector<std::string_view> prev, cur;
  std::vector<std::uint64_t> open;
  // Left edge of the current stack: the sum of the counts before it.
  std::uint64_t x = 0;
  // For "main;parse 3" and "main;run;step 5" the first round opens main and parse at 0 and moves x
  // to 3. The second shares main, closes parse as [0, 3) and opens run and step at 3; x becomes 8.
  // After the loop step and run close as [3, 8) and main as [0, 8).
  for (const Sample& s : samples) {
    split_frames(s.stack, cur);
    std::size_t common = 0;
    while (common < prev.size() && common < cur.size() && prev[common] == cur[common]) ++common;
    // Closes innermost first, and before x moves on, since x is still the right edge of the
    // previous stack. Depth is i + 1 because 0 belongs to "all".
    for (std::size_t i = prev.size(); i-- > common;) close(prev[i], open[i], x, i + 1);
    // Resizing keeps the first entries, which hold the starts of the shared frames; only those
    // from common on are set anew.
    open.resize(cur.size());
    for (std::size_t i = common; i < cur.size(); ++i) open[i] = x;
    x += s.count;
    prev.swap(cur);
  }
  // No later stack is left to close the last one's frames, so they are closed here.
  for (std::size_t i = prev.size(); i-- > 0;) close(prev[i], open[i], x, i + 1);
  close("all", 0, x, 0);
  return out;
}

void append_num(std::string& out, double v, int decimals) { append_fixed_text(out, v, decimals); }

// The page's behaviour: the detail line names the frame under the pointer; "Search" asks for a
// regular expression and paints the matching frames. Names are read from the <title> elements.
constexpr std::string_view script = R"JS(
var details, searchbtn, matchedtxt, frames, searching = false;
function init(evt) {
  details = document.getElementById("details").firstChild;
  searchbtn = document.getElementById("search");
  matchedtxt = document.getElementById("matched").firstChild;
  frames = document.getElementById("frames");
  searchbtn.addEventListener("click", search_prompt);
  frames.addEventListener("mouseover", function (e) {
    var g = e.target.closest ? e.target.closest("#frames > g") : null;
    if (g) details.nodeValue = "Function: " + g.firstChild.textContent;
  });
  frames.addEventListener("mouseout", function () { details.nodeValue = " "; });
}
function frame_name(g) {
  var t = g.firstChild.textContent, cut = t.lastIndexOf(" (");
  return cut < 0 ? t : t.substring(0, cut);
}
function reset_search() {
  var rects = frames.getElementsByTagName("rect");
  for (var i = 0; i < rects.length; i++) {
    var r = rects[i];
    if (r.hasAttribute("data-fill")) { r.setAttribute("fill", r.getAttribute("data-fill")); r.removeAttribute("data-fill"); }
  }
  matchedtxt.nodeValue = " ";
  searchbtn.firstChild.nodeValue = "Search";
  searchbtn.classList.remove("show");
  searching = false;
}
function search_prompt() {
  if (searching) { reset_search(); return; }
  var term = prompt("Enter a search term (regexp allowed, eg: ^main)", "");
  if (term) search(term);
}
function search(term) {
  var re;
  try { re = new RegExp(term); } catch (e) { return; }
  var groups = frames.children, spans = [], full = 0;
  for (var i = 0; i < groups.length; i++) {
    var g = groups[i], r = g.getElementsByTagName("rect")[0];
    var x = parseFloat(r.getAttribute("x")), w = parseFloat(r.getAttribute("width"));
    if (g.getAttribute("class") === "root") full = w;
    if (!re.test(frame_name(g))) continue;
    r.setAttribute("data-fill", r.getAttribute("fill"));
    r.setAttribute("fill", "rgb(230,0,230)");
    spans.push([x, x + w]);
  }
  spans.sort(function (a, b) { return a[0] - b[0]; });
  var covered = 0, end = -Infinity;
  for (var k = 0; k < spans.length; k++) {
    var s = Math.max(spans[k][0], end);
    if (spans[k][1] > s) covered += spans[k][1] - s;
    end = Math.max(end, spans[k][1]);
  }
  searching = true;
  searchbtn.firstChild.nodeValue = "Reset Search";
  searchbtn.classList.add("show");
  matchedtxt.nodeValue = "Matched: " + (full > 0 ? (100 * covered / full).toFixed(1) : "0.0") + "%";
}
)JS";

// A fast generator for the frame colours: drawn anew for every frame and every rendering.
struct Xorshift {
  // Must not be 0: shifts and xors of zero give zero, and every draw would be the same.
  std::uint64_t s;
  double next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Dropping 11 bits leaves 53, as many as a double holds exactly, so rounding can never push
    // the result up to 1.
    return static_cast<double>(s >> 11) * 0x1.0p-53;  // [0, 1)
  }
};

}  // namespace

std::string render_flamegraph(const std::vector<std::string>& lines, const FlamegraphOptions& o) {
  std::vector<Sample> samples;
  samples.reserve(lines.size());
  split_lines(lines, samples);
  Layout layout = lay_out(samples, o);

  const double pad_top = o.font_size * 3;
  const double pad_bottom = o.font_size * 2 + 10;
  // One row for each depth, including "all". With the default options and a deepest frame at 3
  // this is 4 * 16 + 36 + 34 = 134.
  const double height = static_cast<double>(layout.max_depth + 1) * o.frame_height + pad_top + pad_bottom;
  const double per_sample = (o.image_width - 2 * pad_x) / static_cast<double>(layout.total);
  const double char_width = o.font_size * o.font_width;

  std::string svg;
  svg.reserve(4096 + layout.frames.size() * 200);
  svg += "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg version=\"1.1\" width=\"";
  append_num(svg, o.image_width, 0);
  svg += "\" height=\"";
  append_num(svg, height, 0);
  svg += "\" onload=\"init(evt)\" viewBox=\"0 0 ";
  append_num(svg, o.image_width, 0);
  svg += ' ';
  append_num(svg, height, 0);
  svg += "\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";
  svg += "<defs><linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\">"
         "<stop stop-color=\"#eeeeee\" offset=\"5%\"/><stop stop-color=\"#eeeeb0\" offset=\"95%\"/>"
         "</linearGradient></defs>\n<style type=\"text/css\">\ntext { font-family: monospace; font-size: ";
  append_num(svg, o.font_size, 0);
  svg += "px; fill: rgb(0,0,0); }\n#title { text-anchor: middle; font-size: ";
  append_num(svg, o.font_size + 5, 0);
  svg += "px; }\n#search { opacity: 0.1; cursor: pointer; }\n#search:hover, #search.show { opacity: 1; }\n"
         "#frames > g:hover > rect { stroke: black; stroke-width: 0.5; }\n</style>\n"
         "<script type=\"text/ecmascript\"><![CDATA[";
  // The CDATA section lets the script use "<" and "&&" unescaped; it must therefore never contain
  // the sequence that ends such a section.
  svg += script;
  svg += "]]></script>\n<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"url(#background)\"/>\n";
  svg += "<text id=\"title\" x=\"";
  append_num(svg, o.image_width / 2, 2);
  svg += "\" y=\"";
  append_num(svg, o.font_size * 2, 0);
  svg += "\">";
  append_xml_text(svg, o.title);
  svg += "</text>\n<text id=\"details\" x=\"";
  append_num(svg, pad_x, 0);
  svg += "\" y=\"";
  append_num(svg, height - pad_bottom / 2 + 4, 2);
  // The single space matters: it gives the element a text node, which init() fetches as firstChild
  // and rewrites later. The "matched" element below needs its space for the same reason.
  svg += "\"> </text>\n<text id=\"search\" x=\"";
  append_num(svg, o.image_width - pad_x - 100, 0);
  svg += "\" y=\"";
  append_num(svg, o.font_size * 2, 0);
  svg += "\">Search</text>\n<text id=\"matched\" x=\"";
  append_num(svg, o.image_width - pad_x - 100, 0);
  svg += "\" y=\"";
  append_num(svg, height - pad_bottom / 2 + 4, 2);
  svg += "\"> </text>\n<g id=\"frames\">\n";

  std::random_device seed_source;
  // Two draws fill the upper and lower half of the state; setting the lowest bit keeps it from
  // being 0.
  Xorshift rng{(static_cast<std::uint64_t>(seed_source()) << 32 | seed_source()) | 1};
  const double total = static_cast<double>(layout.total);
  // Callers first (the reverse of the closing order), so a callee is painted over its caller.
  for (auto it = layout.frames.rbegin(); it != layout.frames.rend(); ++it) {
    const Frame& f = *it;
    const std::uint64_t count = f.end - f.start;
    const double x = pad_x + static_cast<double>(f.start) * per_sample;
    const double w = static_cast<double>(count) * per_sample;
    // Rows grow upwards from the bottom margin. At a height of 134 with default options, "all"
    // sits at 85 and depth 3 at 37. The added pixel and the height less one leave a gap between
    // rows.
    const double y = height - pad_bottom - static_cast<double>(f.depth + 1) * o.frame_height + 1;
    // The script depends on this shape: the title must be the group's first child, and the width
    // of the "root" group is the 100% of a search.
    svg += f.depth == 0 ? "<g class=\"root\"><title>" : "<g><title>";
    append_xml_text(svg, f.name);
    // frame_name() in the script cuts the title at its last " (" to get the name back, so this
    // separator has to change in both places.
    svg += " (";
    // The largest 64-bit count has 20 digits, so to_chars cannot run out of room. It writes no
    // NUL, hence the append by pointer range.
    char digits[24];
    svg.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
    svg += ' ';
    append_xml_text(svg, o.count_name);
    svg += ", ";
    append_num(svg, static_cast<double>(count) / total * 100, 2);
    svg += "%)</title><rect x=\"";
    append_num(svg, x, 2);
    svg += "\" y=\"";
    append_num(svg, y, 1);
    svg += "\" width=\"";
    append_num(svg, w, 2);
    svg += "\" height=\"";
    append_num(svg, o.frame_height - 1, 1);
    // One draw drives all three channels, so frames differ in brightness within one hue: from
    // rgb(50,165,165) up to rgb(109,219,219).
    const double v = rng.next();
    svg += "\" fill=\"rgb(";
    svg += std::to_string(50 + static_cast<int>(60 * v));
    svg += ',';
    svg += std::to_string(165 + static_cast<int>(55 * v));
    svg += ',';
    svg += std::to_string(165 + static_cast<int>(55 * v));
    svg += ")\" rx=\"2\" ry=\"2\"/>";
    // A label only where three characters fit; a longer name ends in "..".
    const auto fit = static_cast<std::size_t>(std::max(0.0, (w - 3) / char_width));
    // With default options a character is 7.08 pixels wide, so a label needs a frame of at least
    // 24.24 pixels.
    if (fit >= 3) {
      bool cut = false;
      std::string_view label = first_chars(f.name, fit);
      cut = label.size() < f.name.size();
      // Gives up two characters for the dots; fit is at least 3, so one character of the name
      // remains. With room for 5, "parse_line" becomes "par..".
      if (cut) label = first_chars(f.name, fit - 2);
      svg += "<text x=\"";
      append_num(svg, x + 3, 2);
      svg += "\" y=\"";
      append_num(svg, y + o.frame_height / 2 + o.font_size * 0.35, 2);
      svg += "\">";
      // Escaping comes after the cut, so an entity is never split and does not count towards the
      // width.
      append_xml_text(svg, label);
      if (cut) svg += "..";
      svg += "</text>";
    }
    svg += "</g>\n";
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

namespace {

std::string os_error_text(int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the message and may leave buf unused, so the
  // returned pointer is the one to read.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

void write_flamegraph(const std::vector<std::string>& lines, std::string title, const std::string& output_path) {
  // Catches only an empty list; lines that hold no usable sample fail later, inside the render.
  if (lines.empty()) throw Error(ErrorKind::os, "No stacks to generate flamegraph from");
  // open() would stop at the NUL and write to another path.
  if (output_path.find('\0') != std::string::npos) throw Error(ErrorKind::value, "embedded null byte");
  FlamegraphOptions options;
  options.title = std::move(title);
  // Rendered whole before the file is opened: a failed rendering leaves the old graph in place.
  std::string svg = render_flamegraph(lines, options);

  int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error(ErrorKind::os, "Failed to create output file: " + os_error_text(errno));
  std::string_view rest = svg;
  int err = 0;
  // write() may take only part of the data, so the loop goes on with the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno; it is reported as EIO, which also keeps the loop from
    // spinning.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some write errors only show up at close, so its result counts, but an earlier error is kept.
  // EINTR is ignored because the data was already handed over and a retry could hit a reused
  // descriptor.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) throw Error(ErrorKind::os, "Failed to flush output: " + os_error_text(err));
}

}  // namespace vorka::qc
