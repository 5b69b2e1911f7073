// media/pdf/reader.cpp: header check, page spans, stream texts and information entries.
//
// Every marker is ASCII, so the raw bytes are scanned and only the finished texts are decoded
// (invalid UTF-8 becomes U+FFFD): the same texts as scanning a decoded copy, without the copy.
#include "media/pdf/reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "core/json/utf8.hpp"
#include "core/text/unicode.hpp"
#include "media/pdf/encodings.hpp"
#include "media/pdf/errors.hpp"
#include "media/pdf/filters.hpp"
#include "media/pdf/glyph_list.hpp"
#include "media/pdf/scan.hpp"
#include "media/pdf/text_string.hpp"

namespace vorka::media::pdf {

namespace {

using Pos = std::uint64_t;
constexpr Pos npos = ~Pos{0};


// The first position >= from, or npos.
Pos first_at_or_after(const std::vector<Pos>& index, Pos from) {
  auto it = std::lower_bound(index.begin(), index.end(), from);
  return it == index.end() ? npos : *it;
}

// The last position p with p <= limit, or npos.
Pos last_at_or_before(const std::vector<Pos>& index, Pos limit) {
  auto it = std::upper_bound(index.begin(), index.end(), limit);
  return it == index.begin() ? npos : *(it - 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal string whose digits start at `at` (just after its "<"): its bytes, white space
// skipped, an odd last digit read as followed by 0. `at` moves past the closing ">", or to the end
// of s when none closes it (`closed` false). Nullopt when any other byte comes first: that "<" opens
// no string.
std::optional<std::string> hex_string(std::string_view s, std::size_t& at, bool& closed) {
  std::string bytes;
  int high = -1;
  std::size_t i = at;
  for (; i < s.size() && s[i] != '>'; ++i) {
    int v = hex_digit(s[i]);
    if (v < 0) {
      if (pdf_space(s[i])) continue;
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  if (high >= 0) bytes += static_cast<char>(high << 4);
  closed = i < s.size();
  at = closed ? i + 1 : i;
  return bytes;
}

// The literal string whose bytes start at `at` (just after its "("), appended to `out` with its
// nested parentheses; `at` moves past the closing ")", or to the end of s when none closes it
// (false). \n, \r, \t, \(, \) and \\ are decoded; page text keeps the backslash of any other
// escape, as it always has, while `all_escapes` reads the rest as PDF defines them too: \b, \f,
// one to three octal digits, a backslash before a line end continues the line, a backslash
// before anything else is dropped, and a line end inside the string is a line feed.
bool literal_string(std::string_view s, std::size_t& at, std::string& out, bool all_escapes) {
  // The bytes that end a run of plain text: a run is appended at once.
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    t['\\'] = t['('] = t[')'] = t['\r'] = true;
    return t;
  }();
  std::size_t i = at;  // a local position: the appends below could otherwise alias `at`
  int depth = 1;
  bool closed = false;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && !special[static_cast<unsigned char>(s[run])]) ++run;
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        if (!all_escapes) out += '\\';
        ++i;
        break;
      }
      char e = s[i + 1];
      switch (e) {
        case '(': out += '('; i += 2; continue;
        case ')': out += ')'; i += 2; continue;
        case '\\': out += '\\'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        default: break;
      }
      ++i;  // past the backslash
      if (!all_escapes) {
        out += '\\';
      } else if (e == 'b' || e == 'f') {
        out += e == 'b' ? '\b' : '\f';
        ++i;
      } else if (e >= '0' && e <= '7') {
        unsigned v = 0;
        for (int k = 0; k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i) v = v * 8 + (s[i] - '0');
        out += static_cast<char>(v);  // the bits above the byte are dropped
      } else if (e == '\r' || e == '\n') {
        ++i;
        if (e == '\r' && i < s.size() && s[i] == '\n') ++i;
      }
      continue;
    }
    ++i;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        closed = true;
        break;
      }
    } else if (c == '\r' && all_escapes) {
      if (i < s.size() && s[i] == '\n') ++i;
      c = '\n';
    }
    out += c;
  }
  at = i;
  return closed;
}


// The unsigned number whose last digit stands just before `end`: its value, and `end` moved to its
// first digit. Nullopt when no digit stands there or it does not fit.
std::optional<std::uint64_t> number_before(std::string_view s, std::size_t& end) {
  std::uint64_t value = 0, scale = 1;
  std::size_t i = end;
  for (; i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9'; --i) {
    if (end - i == 19) return std::nullopt;  // past what a u64 surely holds
    value += static_cast<std::uint64_t>(s[i - 1] - '0') * scale;
    scale *= 10;
  }
  if (i == end) return std::nullopt;
  end = i;
  return value;
}

// The name whose last character stands just before `end` (PDF white space in between skipped),
// without its "/"; nullopt when no name stands there.
std::optional<std::string_view> name_before(std::string_view s, std::size_t end) {
  while (end > 0 && pdf_space(s[end - 1])) --end;
  std::size_t i = end;
  while (i > 0 && pdf_regular(s[i - 1])) --i;
  if (i == 0 || i == end || s[i - 1] != '/') return std::nullopt;
  return s.substr(i, end - i);
}

// The object number and generation whose digits end just before `end` ("n g" of "n g obj" and
// "n g R"), `end` moved to the number's first digit; nullopt when they do not stand there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> object_id_before(std::string_view s, std::size_t& end) {
  std::size_t at = end;
  std::optional<std::uint64_t> generation = number_before(s, at);
  if (!generation || at == 0 || !pdf_space(s[at - 1])) return std::nullopt;
  while (at > 0 && pdf_space(s[at - 1])) --at;
  std::optional<std::uint64_t> number = number_before(s, at);
  if (!number) return std::nullopt;
  end = at;
  return std::make_pair(*number, *generation);
}

// The object number and generation of each object around the given positions (`obj`: where the
// " obj" of every object header stands), sorted.
std::vector<std::pair<std::uint64_t, std::uint64_t>> objects_around(std::string_view data, const std::vector<Pos>& obj,
                                                                    const std::vector<Pos>& at) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
  for (Pos p : at) {
    auto it = std::upper_bound(obj.begin(), obj.end(), p);
    if (it == obj.begin()) continue;
    std::size_t end = *(it - 1);
    if (auto id = object_id_before(data, end)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Calls fn(name, position of " R") for each "/Name n g R" that refers to one of `ids` (sorted).
template <class F>
void each_name_referring(std::string_view data, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ids, F&& fn) {
  if (ids.empty()) return;
  each_occurrence(data, " R", [&](Pos r) {
    if (r + 2 < data.size() && pdf_regular(data[r + 2])) return;
    std::size_t at = r;
    auto id = object_id_before(data, at);
    if (!id || !std::binary_search(ids.begin(), ids.end(), *id) || at == 0 || !pdf_space(data[at - 1])) return;
    if (std::optional<std::string_view> name = name_before(data, at)) fn(*name, r);
  });
}

// The resource names of the fonts whose objects are `fonts` (sorted ids). The scanner reads no
// page's resources, so a name counts wherever in the document it refers to such a font.
FontNames names_of(std::string_view data, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& fonts) {
  FontNames names;
  each_name_referring(data, fonts, [&](std::string_view name, Pos) {
    if (!names.contains(name)) names.emplace(name);
  });
  return names;
}

// Follows the font a content stream selects ("/Name size Tf") up to each string it shows: the
// page's own font of that name, else what the document-wide names say.
class FontTracker {
 public:
  FontTracker(std::string_view s, const PageFonts& page, const FontCodes& fonts) : s_(s), page_(page), fonts_(fonts) {
    composite_.codes = Codes::composite;
    mac_roman_.codes = Codes::mac_roman;
  }

  // The font the string at `at` is shown in; `at` ascends from call to call.
  const FontInfo& font_at(std::size_t at) {
    if (page_.empty() && fonts_.composite.empty() && fonts_.mac_roman.empty()) return win_ansi_;
    while (next_ < at) {
      std::size_t tf = s_.find("Tf", next_);
      if (tf == std::string_view::npos || tf >= at) {
        next_ = std::min(tf, s_.size());
        break;
      }
      next_ = tf + 2;
      if (std::optional<std::string_view> name = selected(tf)) current_ = lookup(*name);
    }
    return *current_;
  }

 private:
  const FontInfo* lookup(std::string_view name) const {
    if (auto it = page_.find(name); it != page_.end()) return &it->second;
    if (fonts_.composite.contains(name)) return &composite_;
    if (fonts_.mac_roman.contains(name)) return &mac_roman_;
    return &win_ansi_;
  }

  // The font name of the "Tf" operator at `tf`, if "/Name size" stands before it.
  std::optional<std::string_view> selected(std::size_t tf) const {
    if ((tf > 0 && pdf_regular(s_[tf - 1])) || (tf + 2 < s_.size() && pdf_regular(s_[tf + 2]))) return std::nullopt;
    std::size_t i = tf;
    while (i > 0 && pdf_space(s_[i - 1])) --i;
    const std::size_t size_end = i;
    auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; };
    while (i > 0 && numeric(s_[i - 1])) --i;
    if (i == size_end) return std::nullopt;
    return name_before(s_, i);
  }

  std::string_view s_;
  const PageFonts& page_;
  const FontCodes& fonts_;
  FontInfo win_ansi_, mac_roman_, composite_;
  const FontInfo* current_ = &win_ansi_;
  std::size_t next_ = 0;  // where to look for the next "Tf"
};

// The part of the font's space width a TJ displacement must reach to stand for a word gap; less
// is kerning, which joins. About half a space: pypdf draws the line at 0.475 too.
constexpr double word_gap = 0.475;

// Where a string stands relative to the one before it, from the bytes between them: whether it
// is inside a TJ array, and the sum of the displacements between (in thousandths of the font
// size; negative moves right).
struct Between {
  bool in_array;
  double displacement = 0;
};

Between between_strings(std::string_view gap, bool in_array) {
  // The last bracket decides: "[" opens the array this string is the first of, "]" closed it.
  for (std::size_t k = gap.size(); k > 0; --k) {
    if (gap[k - 1] == '[') return {true, std::nan("")};
    if (gap[k - 1] == ']') return {false};
  }
  Between b{in_array};
  if (!in_array) return b;
  for (std::size_t i = 0; i < gap.size();) {
    if (pdf_space(gap[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < gap.size() && pdf_regular(gap[end])) ++end;
    if (end == i) ++end;
    double v = 0;
    const char* first = gap.data() + i + (gap[i] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, gap.data() + end, v);
    if (ec == std::errc{} && ptr == gap.data() + end) b.displacement += v;
    i = end;
  }
  return b;
}

// The page text past `limit` bytes: refused as the texts handed out are ("text to lay out
// exceeds {} bytes"), before one code's long mapping repeated (a /ToUnicode target, a glyph name
// of many "uni" groups) makes gigabytes of a small file.
void check_size(const std::string& page, std::uint64_t limit) {
  if (page.size() > limit) fail(Errc::parse, fill(text_out_message, limit));
}

// The text a simple font's string bytes stand for. `decode` false: bytes of a font without a
// map of its own are kept as they are (the caller checks the page's UTF-8 once).
void append_string(std::string& page, std::string_view bytes, const FontInfo& font, bool decode, std::uint64_t limit) {
  auto through_encoding = [&page, &font, decode](std::string_view part) {
    switch (font.codes) {
      case Codes::symbol: append_decoded(page, part, SimpleEncoding::symbol); return;
      case Codes::dingbats: append_decoded(page, part, SimpleEncoding::dingbats); return;
      case Codes::standard: append_decoded(page, part, SimpleEncoding::standard); return;
      default: break;
    }
    if (!decode || json::is_valid_utf8(part)) {
      page += part;
      return;
    }
    // What is UTF-8 stays as it is; each other byte is a code of the font's encoding.
    const SimpleEncoding encoding = font.codes == Codes::mac_roman ? SimpleEncoding::mac_roman : SimpleEncoding::win_ansi;
    while (!part.empty()) {
      std::optional<json::Utf8Fault> fault = json::first_utf8_fault(part);
      if (!fault) {
        page += part;
        break;
      }
      page.append(part.substr(0, fault->index));
      append_decoded(page, part.substr(fault->index, 1), encoding);
      part.remove_prefix(fault->index + 1);
    }
  };
  if (!font.to_unicode) {
    through_encoding(bytes);
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto& mapped = (*font.to_unicode)[static_cast<unsigned char>(bytes[i])];
    if (mapped) page += *mapped;
    else through_encoding(bytes.substr(i, 1));
    check_size(page, limit);
  }
}

// The strings of a content stream, literal and hexadecimal, joined by single spaces, then trimmed;
// inside a TJ array a displacement of less than a word gap joins the strings on its two sides.
// A string's bytes are read through its font (append_string); a string shown in a composite font
// adds nothing: its codes are CIDs this reader cannot map.
// `decode`: read each string's bytes that are not UTF-8 through its font's encoding; without it
// the bytes are joined as they are (a page whose strings are all UTF-8 is UTF-8 as a whole, and
// the other way round, since strings are joined by ASCII: one check of the page does).
std::string strings_of(std::string_view s, const PageFonts& page_fonts, const FontCodes& font_codes, std::uint64_t limit,
                       bool decode) {
  std::string page;
  std::string collected;
  auto add = [&page, decode, limit](std::string_view bytes, const FontInfo& font, const Between& where) {
    if (font.codes == Codes::composite) return;
    const bool kerned = where.in_array && !std::isnan(where.displacement) && -where.displacement < word_gap * font.space_width;
    if (!kerned && !page.empty() && page.back() != '\n' && page.back() != ' ') page += ' ';
    append_string(page, bytes, font, decode, limit);
    check_size(page, limit);
  };
  // The bytes between strings (operators, numbers, names) are passed over by memchr for the next
  // "(" and the next "<", each looked for again only once the scan has passed it.
  const char* base = s.data();
  auto next = [&](char c, std::size_t from) -> std::size_t {
    const void* hit = from < s.size() ? std::memchr(base + from, c, s.size() - from) : nullptr;
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : s.size();
  };
  std::size_t next_paren = next('(', 0), next_angle = next('<', 0);
  std::size_t i = 0, after_string = 0;
  bool in_array = false;
  FontTracker fonts(s, page_fonts, font_codes);  // looks at nothing in a document whose fonts are all WinAnsi
  auto where = [&](std::size_t at) {
    Between b = between_strings(s.substr(after_string, at - after_string), in_array);
    in_array = b.in_array;
    return b;
  };
  while (i < s.size()) {
    if (next_paren < i) next_paren = next('(', i);
    if (next_angle < i) next_angle = next('<', i);
    i = std::min(next_paren, next_angle);
    if (i >= s.size()) break;
    if (s[i] == '<') {
      ++i;
      if (i < s.size() && s[i] == '<') {  // a dictionary opens
        ++i;
        continue;
      }
      const std::size_t at = i;
      bool closed;
      if (auto bytes = hex_string(s, i, closed)) {
        Between b = where(at - 1);
        add(*bytes, fonts.font_at(at), b);
        after_string = i;
      }
      continue;
    }
    const std::size_t at = i++;  // past the "(" of a literal string
    collected.clear();
    literal_string(s, i, collected, true);
    Between b = where(at);
    add(collected, fonts.font_at(at), b);
    after_string = i;
  }
  if (!decode && !json::is_valid_utf8(page)) return strings_of(s, page_fonts, font_codes, limit, true);
  std::string_view trimmed = trim_white_space(page);
  if (trimmed.size() == page.size()) return page;
  return std::string(trimmed);
}

std::string strings_of(std::string_view s, const PageFonts& page_fonts, const FontCodes& font_codes, std::uint64_t limit) {
  return strings_of(s, page_fonts, font_codes, limit, false);
}

enum class Filter : std::uint8_t { hex, a85, flate };

// The filter chain named after a "/Filter" key: a name or an array of at most 8 names. False for
// anything else (an unknown filter, a reference), which makes the stream's text empty.
bool parse_filters(std::string_view data, Pos at, Pos limit, std::vector<Filter>& out) {
  constexpr std::size_t max_filters = 8, max_name = 127;
  // Several streams may stand after one /Filter: a bounded look keeps each parse short.
  constexpr std::size_t max_value = 1024;
  limit = std::min<Pos>(limit, at + max_value);
  std::size_t i = at;
  auto skip = [&] {
    while (i < limit && pdf_space(data[i])) ++i;
  };
  auto name = [&]() -> bool {
    if (i >= limit || data[i] != '/') return false;
    std::size_t start = ++i;
    while (i < limit && i - start <= max_name && !pdf_space(data[i]) && !std::strchr("/[]<>()%{}", data[i])) ++i;
    std::string_view n = data.substr(start, i - start);
    if (n == "FlateDecode" || n == "Fl") out.push_back(Filter::flate);
    else if (n == "ASCII85Decode" || n == "A85") out.push_back(Filter::a85);
    else if (n == "ASCIIHexDecode" || n == "AHx") out.push_back(Filter::hex);
    else return false;
    return out.size() <= max_filters;
  };
  skip();
  if (i < limit && data[i] == '[') {
    ++i;
    for (;;) {
      skip();
      if (i < limit && data[i] == ']') return true;
      if (!name()) return false;
    }
  }
  return name();
}


// The filter chain a stream's /Filter names: a name or an array of at most 8 names. False for
// anything else (an unknown filter), which makes the stream's text empty.
bool filters_of(const Value& v, std::vector<Filter>& out) {
  constexpr std::size_t max_filters = 8;
  auto one = [&out](const Value& name) {
    if (name.is_name("FlateDecode") || name.is_name("Fl")) out.push_back(Filter::flate);
    else if (name.is_name("ASCII85Decode") || name.is_name("A85")) out.push_back(Filter::a85);
    else if (name.is_name("ASCIIHexDecode") || name.is_name("AHx")) out.push_back(Filter::hex);
    else return false;
    return out.size() <= max_filters;
  };
  if (v.kind != Value::Kind::array) return one(v);
  for (const Value& item : v.items)
    if (!one(item)) return false;
  return true;
}

// The space width of a standard font by its base name, in thousandths of the font size: what a
// font without /Widths is measured by. 250 for any other font.
double standard_space_width(std::string_view base) {
  if (base.starts_with("Courier")) return 600;
  if (base.starts_with("Helvetica") || base == "ZapfDingbats" || base.starts_with("Arial")) return 278;
  return 250;  // Times, Symbol
}

// The UTF-16BE bytes as UTF-8; a lone surrogate or an odd last byte is U+FFFD.
std::string utf16_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    if (i + 1 == bytes.size()) {
      json::append_code_point(out, 0xFFFD);
      break;
    }
    char32_t u = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        json::append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    json::append_code_point(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

// The one-byte codes a /ToUnicode CMap maps (bfchar and bfrange sections); codes of other
// lengths are passed over: a simple font shows one byte a glyph.
ByteMap byte_map_of(std::string_view s) {
  ByteMap map;
  enum class Section : std::uint8_t { none, chars, ranges } section = Section::none;
  std::vector<std::string> pending;  // the hexadecimal operands of the entry being read
  std::size_t i = 0;
  auto code = [](const std::string& c) { return c.size() == 1 ? static_cast<int>(static_cast<unsigned char>(c[0])) : -1; };
  while (i < s.size()) {
    char c = s[i];
    if (c == '<') {
      ++i;
      bool closed;
      std::optional<std::string> bytes = hex_string(s, i, closed);
      if (!bytes) continue;
      pending.push_back(std::move(*bytes));
      if (section == Section::chars && pending.size() == 2) {
        if (int k = code(pending[0]); k >= 0) map[static_cast<std::size_t>(k)] = utf16_text(pending[1]);
        pending.clear();
      } else if (section == Section::ranges && pending.size() == 3) {
        int lo = code(pending[0]), hi = code(pending[1]);
        std::string target = pending[2];
        for (int k = lo; lo >= 0 && k <= hi && !target.empty(); ++k) {
          map[static_cast<std::size_t>(k)] = utf16_text(target);
          for (std::size_t b = target.size(); b-- > 0;)  // the next code: the last unit counts up
            if (++target[b] != 0) break;
        }
        pending.clear();
      }
      continue;
    }
    if (c == '[' && section == Section::ranges && pending.size() == 2) {
      // <lo> <hi> [<u1> <u2> ...]: one target each
      int k = code(pending[0]), hi = code(pending[1]);
      ++i;
      while (i < s.size() && s[i] != ']') {
        if (s[i] != '<') {
          ++i;
          continue;
        }
        ++i;
        bool closed;
        std::optional<std::string> bytes = hex_string(s, i, closed);
        if (bytes && k >= 0 && k <= hi) map[static_cast<std::size_t>(k)] = utf16_text(*bytes);
        ++k;
      }
      pending.clear();
      continue;
    }
    if (pdf_regular(c)) {
      std::size_t end = i;
      while (end < s.size() && pdf_regular(s[end])) ++end;
      std::string_view word = s.substr(i, end - i);
      if (word == "beginbfchar") section = Section::chars;
      else if (word == "beginbfrange") section = Section::ranges;
      else if (word == "endbfchar" || word == "endbfrange") section = Section::none;
      if (word.starts_with("begin") || word.starts_with("end")) pending.clear();
      i = end;
      continue;
    }
    ++i;
  }
  return map;
}

// The characters a /Differences array gives its codes, into `codes`: each number is the code of
// the glyph name after it, the next name the next code. A name is read by the glyph list's rules
// (glyph_name_text, the Zapf Dingbats list first in that font); one that stands for nothing is
// U+FFFD. False when the array names no code.
bool differences(const Value& array, ByteMap& codes, bool zapf_dingbats) {
  if (array.kind != Value::Kind::array) return false;
  bool any = false;
  long code = -1;
  for (const Value& item : array.items) {
    if (item.kind != Value::Kind::token || item.token.empty()) continue;
    if (item.token[0] != '/') {
      long v = -1;
      auto [ptr, ec] = std::from_chars(item.token.data(), item.token.data() + item.token.size(), v);
      code = ec == std::errc{} && ptr == item.token.data() + item.token.size() && v >= 0 && v <= 255 ? v : -1;
      continue;
    }
    if (code < 0 || code > 255) continue;
    // A name's #xx escapes stand for the byte xx.
    std::string name;
    std::string_view written = item.token.substr(1);
    for (std::size_t i = 0; i < written.size(); ++i) {
      int hi = i + 2 < written.size() && written[i] == '#' ? hex_digit(written[i + 1]) : -1;
      int lo = hi >= 0 ? hex_digit(written[i + 2]) : -1;
      if (lo >= 0) {
        name += static_cast<char>(hi << 4 | lo);
        i += 2;
      } else {
        name += written[i];
      }
    }
    std::string text = glyph_name_text(name, zapf_dingbats);
    codes[static_cast<std::size_t>(code++)] = text.empty() ? std::string("\xEF\xBF\xBD") : std::move(text);
    any = true;
  }
  return any;
}

const PageFonts no_fonts;

// The bytes with the filters undone in order, every byte made charged to `budget`.
std::string undo_filters(std::string_view raw, const std::vector<Filter>& filters, Budget& budget) {
  std::string current(raw), next;
  for (Filter filter : filters) {
    next.clear();
    switch (filter) {
      case Filter::hex: decode_ascii_hex(current, next, budget); break;
      case Filter::a85: decode_ascii85(current, next, budget); break;
      case Filter::flate: decode_flate(current, next, budget); break;
    }
    current.swap(next);
  }
  return current;
}

}  // namespace

std::string check_header(std::string_view data) {
  if (data.size() <= 8) fail(Errc::invalid_pdf, "data too short");
  if (data.substr(0, 5) != "%PDF-") fail(Errc::invalid_pdf, "missing %PDF- header");
  std::string_view rest = data.substr(5);
  std::size_t eol = rest.find_first_of("\n\r");
  std::string_view version = eol == std::string_view::npos ? rest.substr(0, 3) : rest.substr(0, eol);
  if (!json::is_valid_utf8(version)) fail(Errc::invalid_pdf, "invalid version bytes");
  return std::string(version);
}

Reader::Reader(std::string_view data)
    : data_(data), version_(check_header(data)), objects_(data), decoded_(data.size(), "stream contents exceed {} bytes"),
      empty_(std::make_shared<const std::string>()) {
  const std::vector<Pos>& obj = objects_.header_positions();
  // A file whose last object is not followed by %%EOF was cut short (or had its end damaged).
  const std::size_t eof = data.rfind("%%EOF");
  cut_short_ = eof == std::string_view::npos || (!obj.empty() && eof < obj.back());

  trailer_ = objects_.trailer();
  // Without a readable trailer the file's own words are all there is to go by.
  if (trailer_.found ? trailer_.encrypted : objects_.names_encryption()) fail(Errc::parse, "the file is encrypted");
  if (trailer_.root) {
    // The catalog and the root of its page tree; where either cannot be read the pages are scanned.
    std::optional<ObjectId> tree;
    try {
      const Value* pages = objects_.get(*trailer_.root).value.get("Pages");
      if (pages && pages->kind == Value::Kind::ref && objects_.get(pages->ref).value.kind == Value::Kind::dict)
        tree = pages->ref;
    } catch (const ObjectError&) {
    }
    if (tree) {
      find_tree_pages(*tree);
      return;
    }
  }
  scan_pages();
  if (spans_.empty() && objects_.has_object_streams()) fail(Errc::parse, "pages inside object streams are not read");
  // A file cut short before its first page object would read as a document without pages; one
  // that also lacks its end (the trailer's startxref and %%EOF) is called what it is.
  if (spans_.empty() && data.find("startxref") == std::string_view::npos && eof == std::string_view::npos)
    fail(Errc::parse, "the file is truncated: no page object, startxref or %%EOF");
}

void Reader::scan_pages() {
  const std::vector<Pos>& obj = objects_.header_positions();
  // The start of each header's line (just after the last line feed before it, looked for back
  // to the header before): a scanned page's span starts there.
  std::vector<Pos> obj_line;
  obj_line.reserve(obj.size());
  std::size_t line = 0, scanned = 0;
  for (Pos at : obj) {
    const void* lf = at > scanned ? memrchr(data_.data() + scanned, '\n', at - scanned) : nullptr;
    if (lf) line = static_cast<const char*>(lf) - data_.data() + 1;
    scanned = at;
    obj_line.push_back(line);
  }
  const std::vector<Pos> endobj = positions(data_, "endobj");
  std::size_t from = 0;
  for (std::size_t b = data_.find("/Type"); b != std::string_view::npos; b = data_.find("/Type", from)) {
    std::size_t i = b + 5;
    from = i;
    while (i < data_.size() && pdf_space(data_[i])) ++i;
    if (data_.compare(i, 5, "/Page") != 0) continue;
    std::size_t e = i + 5;
    from = e;
    if (e < data_.size() && (static_cast<unsigned char>(data_[e]) & ~0x20u) == 'S') continue;  // a page tree node
    if (b < 4 || objects_.in_stream_data(b)) continue;  // a stream's bytes are no page
    auto it = std::upper_bound(obj.begin(), obj.end(), Pos{b - 4});  // " obj" wholly before b
    if (it == obj.begin()) continue;
    Pos start = obj_line[static_cast<std::size_t>(it - obj.begin()) - 1];
    Pos end = first_at_or_after(endobj, b);
    if (end == npos) continue;
    spans_.push_back({start, end + 6, *(it - 1)});
  }
}

void Reader::find_tree_pages(const ObjectId& root) {
  tree_ = true;
  // Depth first through /Kids in order, without recursion; each node and page is met once, so a
  // loop (or any node reached twice) is refused instead of walked for ever.
  std::set<ObjectId> seen{root};
  struct Level {
    const Value* kids;
    std::size_t next;
  };
  std::vector<Level> stack;
  auto kids_of = [this](const Value& node) -> const Value* {
    const Value* kids = node.get("Kids");
    if (!kids) return nullptr;
    const Value& k = objects_.resolve(*kids);
    return k.kind == Value::Kind::array ? &k : nullptr;
  };
  try {
    stack.push_back({kids_of(objects_.get(root).value), 0});
    while (!stack.empty()) {
      Level& top = stack.back();
      if (!top.kids || top.next >= top.kids->items.size()) {
        stack.pop_back();
        continue;
      }
      const Value& kid = top.kids->items[top.next++];
      if (kid.kind != Value::Kind::ref) continue;
      if (!seen.insert(kid.ref).second)
        fail(Errc::parse, fill("the page tree reaches object {} {} R twice", kid.ref.first, kid.ref.second));
      const IndirectObject& o = objects_.get(kid.ref);
      if (o.value.kind != Value::Kind::dict) continue;
      const Value* type = o.value.get("Type");
      if (o.value.get("Kids") && !(type && type->is_name("Page"))) {
        const Value* kids = kids_of(o.value);  // may read another object: push only after
        stack.push_back({kids, 0});
        continue;
      }
      spans_.push_back({0, 0, o.header, kid.ref});
    }
  } catch (const ObjectError& e) {
    if (objects_.has_object_streams()) fail(Errc::parse, "pages inside object streams are not read");
    if (cut_short_) truncated(fill("the page tree is not whole: {}", e.what()));
    fail(Errc::parse, fill("the page tree cannot be read: {}", e.what()));
  }
}

void Reader::truncated(std::string_view what) const { fail(Errc::parse, fill("the file is truncated: {}", what)); }

Reader::~Reader() = default;

namespace {

// The text string whose "(" or "<" stands at s[v]: `is_string` false when none stands there, an
// empty result when one stands there but is never closed.
std::optional<std::string> text_string_at(std::string_view s, std::size_t v, bool& is_string) {
  is_string = false;
  if (v >= s.size()) return std::nullopt;
  if (s[v] == '(') {
    is_string = true;
    std::string bytes;
    std::size_t i = v + 1;
    if (!literal_string(s, i, bytes, true)) return std::nullopt;
    return decode_text_string(bytes);
  }
  if (s[v] != '<' || (v + 1 < s.size() && s[v + 1] == '<')) return std::nullopt;
  std::size_t digits = v + 1;
  bool closed;
  std::optional<std::string> bytes = hex_string(s, digits, closed);
  if (!bytes) return std::nullopt;
  is_string = true;
  if (!closed) return std::nullopt;
  return decode_text_string(*bytes);
}

}  // namespace

std::optional<std::string> Reader::scanned_info_value(std::string_view key) const {
  std::string lead = "/";
  lead += key;
  lead += ' ';
  // The first entry whose value is a string, literal or hexadecimal (how the writer spells a value
  // that holds one of the markers), read as a text string. One never closed is no value.
  for (std::size_t at = data_.find(lead); at != std::string_view::npos; at = data_.find(lead, at + 1)) {
    bool is_string;
    std::optional<std::string> text = text_string_at(data_, at + lead.size(), is_string);
    if (is_string) return text;
  }
  return std::nullopt;
}

InfoData Reader::info() {
  InfoData out{version_, std::nullopt, std::nullopt, std::nullopt, page_count()};
  if (!trailer_.found) {
    // No trailer to name the information dictionary: the file's first entries.
    out.title = scanned_info_value("Title");
    out.author = scanned_info_value("Author");
    out.producer = scanned_info_value("Producer");
    return out;
  }
  // The dictionary the newest trailer names, each object from its last definition: an update that
  // sets a new title is read, not the title it replaced.
  if (!trailer_.info) return out;
  try {
    const Value& dict = objects_.get(*trailer_.info).value;
    auto entry = [&](std::string_view key) -> std::optional<std::string> {
      const Value* v = dict.get(key);
      if (!v) return std::nullopt;
      const Value& value = objects_.resolve(*v);
      if (value.kind != Value::Kind::token) return std::nullopt;
      bool is_string;
      return text_string_at(value.token, 0, is_string);
    };
    out.title = entry("Title");
    out.author = entry("Author");
    out.producer = entry("Producer");
  } catch (const ObjectError&) {
    // An information dictionary that cannot be read (missing, inside an object stream) gives none.
  }
  return out;
}

bool spells_marker(std::string_view text) {
  bool found = false;
  each_occurrence(text, "obj", [&found](Pos) { found = true; });
  each_occurrence(text, "stream", [&found](Pos) { found = true; });
  if (found) return true;
  // One look for "/" serves every name.
  static constexpr std::string_view names[] = {"Type", "Contents", "Filter", "Title", "Author", "Producer"};
  for (std::size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    std::string_view rest = text.substr(i + 1);
    for (std::string_view name : names)
      if (rest.starts_with(name)) return true;
  }
  return false;
}

void Reader::build_text_index() {
  if (text_index_ready_) return;
  const std::vector<Pos>& obj = objects_.header_positions();
  // Composite fonts: the objects that hold "/Subtype /Type0".
  std::vector<std::pair<std::uint64_t, std::uint64_t>> composite;
  for (Pos at : rare_positions(data_, "/Type0")) {
    if ((at + 6 < data_.size() && pdf_regular(data_[at + 6])) || name_before(data_, at) != "Subtype") continue;
    auto it = std::upper_bound(obj.begin(), obj.end(), at);
    if (it == obj.begin()) continue;
    std::size_t end = *(it - 1);
    if (auto id = object_id_before(data_, end)) composite.push_back(*id);
  }
  std::sort(composite.begin(), composite.end());
  composite.erase(std::unique(composite.begin(), composite.end()), composite.end());
  font_codes_.composite = names_of(data_, composite);
  // Fonts that name MacRomanEncoding, directly or through an encoding dictionary's
  // /BaseEncoding ("/Encoding n g R" to an object that names it).
  std::vector<Pos> mac = rare_positions(data_, "/MacRomanEncoding");
  if (!mac.empty()) {
    auto fonts = objects_around(data_, obj, mac);
    std::vector<Pos> via;
    each_name_referring(data_, fonts, [&](std::string_view name, Pos r) {
      if (name == "Encoding") via.push_back(r);
    });
    auto more = objects_around(data_, obj, via);
    fonts.insert(fonts.end(), more.begin(), more.end());
    std::sort(fonts.begin(), fonts.end());
    font_codes_.mac_roman = names_of(data_, fonts);
  }
  text_index_ready_ = true;
}

SharedText Reader::stream_text(std::uint64_t dict_start, std::uint64_t object_end) {
  if (stream_.empty() && filter_.empty()) {  // made for the first page that needs them
    stream_ = positions(data_, "stream");
    filter_ = positions(data_, "/Filter");
  }
  Pos kw = first_at_or_after(stream_, dict_start);
  if (kw == npos || kw + 6 > object_end) return nullptr;
  Pos d = kw + 6;
  while (d < object_end && (data_[d] == '\r' || data_[d] == '\n')) ++d;
  if (d >= object_end) return nullptr;
  Pos es = first_at_or_after(objects_.endstreams(), d);
  if (es == npos || es + 9 > object_end) return nullptr;
  // The text depends only on the keyword and the /Filter entry in front of it: cache by both.
  Pos f = kw == 0 ? npos : last_at_or_before(filter_, kw - 1);
  if (f != npos && (f < dict_start || f + 7 > kw)) f = npos;
  auto key = std::make_pair(kw, f);
  auto& cache = stream_texts_;
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::string_view raw = data_.substr(d, es - d);
  decoded_.charge(raw.size());
  SharedText text;
  std::vector<Filter> filters;
  if (f == npos) {
    text = std::make_shared<const std::string>(strings_of(raw, no_fonts, font_codes_, text_budget(data_.size())));
  } else if (!parse_filters(data_, f + 7, kw, filters)) {
    text = empty_;
  } else {
    std::string current = undo_filters(raw, filters, decoded_);
    decoded_.charge(current.size());
    text = std::make_shared<const std::string>(strings_of(current, no_fonts, font_codes_, text_budget(data_.size())));
  }
  cache.emplace(key, text);
  return text;
}

std::optional<std::string> Reader::decoded_stream(const IndirectObject& stream) {
  std::vector<Filter> filters;
  try {
    if (const Value* f = stream.value.get("Filter"); f && !filters_of(objects_.resolve(*f), filters)) return std::nullopt;
  } catch (const ObjectStreamError&) {
    throw;  // the page cannot be read whole: refused by page_text
  } catch (const ObjectError&) {
    return std::nullopt;
  }
  decoded_.charge(stream.stream->size());
  std::string current = undo_filters(*stream.stream, filters, decoded_);
  if (!filters.empty()) decoded_.charge(current.size());
  return current;
}

FontInfo Reader::font_info(const Value& font) {
  FontInfo info;
  if (const Value* subtype = font.get("Subtype"); subtype && subtype->is_name("Type0")) {
    info.codes = Codes::composite;
    return info;
  }
  std::string_view base;
  if (const Value* b = font.get("BaseFont"); b && b->kind == Value::Kind::token && b->token.starts_with('/')) {
    base = b->token.substr(1);
    if (std::size_t plus = base.find('+'); plus == 6) base.remove_prefix(7);  // a subset's tag
  }
  const Value* encoding = nullptr;
  try {
    if (const Value* e = font.get("Encoding")) encoding = &objects_.resolve(*e);
  } catch (const ObjectStreamError&) {
    throw;  // the page cannot be read whole: refused by page_text
  } catch (const ObjectError&) {
  }
  // The base encoding: the one the font names (directly or as its encoding dictionary's
  // /BaseEncoding), else the font's built-in one: Symbol's and ZapfDingbats' own, and
  // StandardEncoding for every other font with an encoding dictionary. A font with no /Encoding
  // at all reads WinAnsi (and UTF-8 where its bytes are UTF-8).
  const bool dictionary = encoding && encoding->kind == Value::Kind::dict;
  const Value* named = dictionary ? encoding->get("BaseEncoding") : encoding;
  if (named && named->is_name("MacRomanEncoding")) {
    info.codes = Codes::mac_roman;
  } else if (named && named->is_name("StandardEncoding")) {
    info.codes = Codes::standard;
  } else if (!named && base == "Symbol") {
    info.codes = Codes::symbol;
  } else if (!named && base == "ZapfDingbats") {
    info.codes = Codes::dingbats;
  } else if (!named && dictionary) {
    info.codes = Codes::standard;
  }
  info.space_width = standard_space_width(base);
  try {
    const Value* first = font.get("FirstChar");
    const Value* widths = font.get("Widths");
    if (first && widths && first->kind == Value::Kind::token) {
      const Value& w = objects_.resolve(*widths);
      double f = -1;
      std::from_chars(first->token.data(), first->token.data() + first->token.size(), f);
      if (w.kind == Value::Kind::array && f >= 0 && f <= 32 && 32 - f < static_cast<double>(w.items.size())) {
        const Value& space = w.items[static_cast<std::size_t>(32 - f)];
        double v = 0;
        if (space.kind == Value::Kind::token &&
            std::from_chars(space.token.data(), space.token.data() + space.token.size(), v).ec == std::errc{} && v > 0)
          info.space_width = v;
      }
    }
    // The codes /Differences names glyphs for, over the base encoding; a /ToUnicode map has the
    // last word on each code it maps.
    ByteMap codes;
    bool mapped = false;
    if (encoding && encoding->kind == Value::Kind::dict)
      if (const Value* d = encoding->get("Differences"))
        mapped = differences(objects_.resolve(*d), codes, base == "ZapfDingbats");
    if (const Value* map = font.get("ToUnicode"); map && map->kind == Value::Kind::ref) {
      const IndirectObject& cmap = objects_.get(map->ref);
      if (cmap.stream)
        if (std::optional<std::string> text = decoded_stream(cmap)) {
          ByteMap to_unicode = byte_map_of(*text);
          for (std::size_t k = 0; k < codes.size(); ++k)
            if (to_unicode[k]) codes[k] = std::move(to_unicode[k]);
          mapped = true;
        }
    }
    if (mapped) info.to_unicode = std::make_shared<const ByteMap>(std::move(codes));
  } catch (const ObjectStreamError&) {
    throw;  // the page cannot be read whole: refused by page_text
  } catch (const ObjectError&) {
  }
  return info;
}

std::shared_ptr<const PageFonts> Reader::fonts_of(const IndirectObject& page, const ObjectId* self, std::uint64_t i,
                                                  std::uint64_t& key) {
  key = 0;
  // The page's own /Resources, else its nearest ancestor's.
  const Value* resources = page.value.get("Resources");
  if (!resources && self) {
    try {
      each_ancestor(objects_, page.value, *self, [&resources](const Value& node) {
        resources = node.get("Resources");
        return resources == nullptr;
      });
    } catch (const ObjectStreamError&) {
      throw;  // the page cannot be read whole: refused by page_text
    } catch (const ObjectError& e) {
      if (std::string_view(e.what()) == "its page tree loops") fail(Errc::parse, fill("page {} cannot be read: {}", i + 1, e.what()));
    }
  }
  const Value* fonts = nullptr;
  try {
    if (resources) {
      const Value& r = objects_.resolve(*resources);
      if (const Value* f = r.get("Font")) {
        fonts = &objects_.resolve(*f);
      }
    }
  } catch (const ObjectStreamError&) {
    throw;  // the page cannot be read whole: refused by page_text
  } catch (const ObjectError&) {
  }
  if (!fonts || fonts->kind != Value::Kind::dict || fonts->items.empty()) return nullptr;
  // Every object read is kept (by the object file, or the reader for a scanned page): a font
  // dictionary is read once for all the pages that name it.
  key = reinterpret_cast<std::uintptr_t>(fonts);
  if (auto it = fonts_by_dict_.find(fonts); it != fonts_by_dict_.end()) return it->second;
  auto out = std::make_shared<PageFonts>();
  for (std::size_t k = 0; k + 1 < fonts->items.size(); k += 2) {
    const Value& v = fonts->items[k + 1];
    FontInfo info;
    try {
      if (v.kind == Value::Kind::ref) {
        auto it = font_info_.find(v.ref);
        if (it == font_info_.end()) it = font_info_.emplace(v.ref, font_info(objects_.get(v.ref).value)).first;
        info = it->second;
      } else {
        info = font_info(v);
      }
    } catch (const ObjectStreamError&) {
      throw;  // the page cannot be read whole: refused by page_text
    } catch (const ObjectError&) {
      continue;  // a font that is not there: the document-wide names decide
    }
    out->emplace(std::string(fonts->items[k].token.substr(1)), std::move(info));
  }
  fonts_by_dict_.emplace(fonts, out);
  return out;
}

SharedText Reader::parsed_page_text(std::uint64_t i, const IndirectObject& page, const ObjectId* self) {
  // The page's content streams in order: its /Contents, one stream or an array of them (directly
  // or by reference). A stream inside the page object itself is read too.
  std::vector<const IndirectObject*> streams;
  std::vector<std::uint64_t> key;
  auto stream_of = [&](const Value& ref) -> const IndirectObject* {
    if (ref.kind != Value::Kind::ref) return nullptr;
    try {
      return &objects_.get(ref.ref);
    } catch (const ObjectStreamError&) {
      throw;  // the page cannot be read whole: refused by page_text
    } catch (const ObjectError& e) {
      if (cut_short_) truncated(fill("the contents of page {} are not in it", i + 1));
      return nullptr;
    }
  };
  auto add = [&](const IndirectObject* o, const Value& ref) {
    if (!o || !o->stream) return;
    streams.push_back(o);
    key.push_back(ref.ref.first);
    key.push_back(ref.ref.second);
  };
  if (page.stream) {
    streams.push_back(&page);
    key = {npos, page.header};
  } else if (const Value* contents = page.value.get("Contents")) {
    const Value* list = contents->kind == Value::Kind::array ? contents : nullptr;
    if (const IndirectObject* o = stream_of(*contents)) {
      if (o->stream) add(o, *contents);
      else if (o->value.kind == Value::Kind::array) list = &o->value;
    }
    if (list)
      for (const Value& item : list->items) add(stream_of(item), item);
  }
  if (streams.empty()) return empty_;
  std::uint64_t font_key = 0;
  std::shared_ptr<const PageFonts> fonts = fonts_of(page, self, i, font_key);
  key.push_back(font_key);
  if (auto it = content_texts_.find(key); it != content_texts_.end()) return it->second;
  // The streams of one page are one content stream cut in pieces: joined by a line feed.
  std::string joined;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    std::optional<std::string> bytes = decoded_stream(*streams[k]);
    if (!bytes) continue;
    if (joined.empty()) joined = std::move(*bytes);
    else (joined += '\n') += *bytes;
  }
  static const PageFonts none;
  SharedText text =
      std::make_shared<const std::string>(strings_of(joined, fonts ? *fonts : none, font_codes_, text_budget(data_.size())));
  content_texts_.emplace(std::move(key), text);
  return text;
}

const IndirectObject& Reader::page_object(std::uint64_t i) {
  const Span& span = spans_[i];
  if (tree_) return objects_.get(span.id);
  // A scanned page, parsed once however many pages its object holds ("/Type /Page" may stand in
  // it many times) and however often it is asked for.
  auto it = scanned_.find(span.obj);
  if (it == scanned_.end()) {
    std::unique_ptr<IndirectObject> page;
    std::string error;
    try {
      page = std::make_unique<IndirectObject>(objects_.parse_at(span.obj));
    } catch (const ObjectError& e) {
      error = e.what();
    }
    it = scanned_.emplace(span.obj, std::make_pair(std::move(page), std::move(error))).first;
  }
  if (!it->second.first) throw ObjectError(it->second.second);
  return *it->second.first;
}

std::optional<ObjectId> Reader::page_id(std::uint64_t i) const {
  return tree_ ? std::optional<ObjectId>(spans_[i].id) : objects_.id_at(spans_[i].obj);
}

SharedText Reader::page_text(std::uint64_t i) {
  const IndirectObject* page = nullptr;
  try {
    page = &page_object(i);
  } catch (const ObjectError&) {
  }
  if (page && page->value.kind == Value::Kind::dict) {
    // One text for each page object: one that "/Type /Page" names many times is looked at once.
    if (auto it = object_texts_.find(page); it != object_texts_.end()) return it->second;
    std::optional<ObjectId> self = page_id(i);
    SharedText text;
    try {
      text = parsed_page_text(i, *page, self ? &*self : nullptr);
    } catch (const ObjectStreamError& e) {
      // A font or contents this reader cannot reach: no text rather than bytes read without their font.
      fail(Errc::parse, fill("page {} cannot be read: {}", i + 1, e.what()));
    }
    object_texts_.emplace(page, text);
    return text;
  }
  if (tree_) return empty_;
  // A scanned page whose object does not parse: the stream its text holds.
  const Span& span = spans_[i];
  auto key = std::make_pair(span.start, span.end);
  auto it = span_texts_.find(key);
  if (it == span_texts_.end()) {
    SharedText t = stream_text(span.start, span.end);
    it = span_texts_.emplace(key, t ? t : empty_).first;
  }
  return it->second;
}

std::vector<SharedText> Reader::texts(const std::vector<std::uint64_t>& positions_wanted) {
  build_text_index();
  std::vector<SharedText> out;
  out.reserve(positions_wanted.size());
  for (std::uint64_t p : positions_wanted) out.push_back(page_text(p));
  return out;
}

std::vector<PageText> Reader::pages() {
  std::vector<std::uint64_t> all(spans_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<SharedText> t = texts(all);
  std::vector<PageText> out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out.push_back({std::move(t[i]), i + 1});
  return out;
}

InfoData read_info(std::string_view data) { return Reader(data).info(); }

std::vector<PageText> extract_pages(std::string_view data) {
  std::vector<PageText> pages = Reader(data).pages();
  // Pages that share one text share it here, but each is handed out whole.
  Budget handed_out(data.size(), text_out_message);
  for (const PageText& p : pages) handed_out.charge(p.text->size());
  return pages;
}

}  // namespace vorka::media::pdf
