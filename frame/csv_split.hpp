// frame/csv_split.hpp: the reader's records and fields: trimming, the byte searches, and the walk
// of a text's lines through a RecordSplitter (frame/csv.hpp).
//
// The searches and the walk are inline: they run for every field or line of a file.
// Threads: any; each piece of a text has its own splitter; nothing is shared.
// Limits: the walk looks at the bytes it is given and keeps nothing but the splitter's record.
// Errors: none here; the splitter names an unclosed quote (RecordSplitter::check_closed).
#pragma once

#include "core/interrupt.hpp"
#include "core/text/unicode.hpp"
#include "frame/csv.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorka::frame::csv_detail {

// The UTF-8 bytes of one character.
std::string utf8_of(char32_t c);

// A field that starts or ends with a character other than visible ASCII, trimmed of White_Space.
[[gnu::noinline]] std::string_view trimmed_beyond_ascii(std::string_view t);

// Nearly every field starts and ends with visible ASCII: nothing to trim, no call.
inline std::string_view trimmed(std::string_view t) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!t.empty() && visible(t.front()) && visible(t.back())) return t;
  return trimmed_beyond_ascii(t);
}

// Eight bytes at a time: the high bit of each byte of w that is zero (exactly: no carry between
// bytes).
constexpr std::uint64_t byte_ones = 0x0101010101010101ull, byte_highs = 0x8080808080808080ull;
inline std::uint64_t zero_bytes(std::uint64_t w) {
  constexpr std::uint64_t lows = ~byte_highs;
  return ~(((w & lows) + lows) | w) & byte_highs;
}

// The first i at or after `from` where s[i] is a, b or c, or n: sixteen bytes at a time (SSE2
// is in every x86-64), eight at a time after that.
inline std::size_t find_any(const char* s, std::size_t from, std::size_t n, char a, char b, char c) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; n - i >= 16; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)), _mm_cmpeq_epi8(w, vc));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
#endif
  const std::uint64_t wa = byte_ones * static_cast<unsigned char>(a), wb = byte_ones * static_cast<unsigned char>(b),
                      wc = byte_ones * static_cast<unsigned char>(c);
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    const std::uint64_t hit = zero_bytes(w ^ wa) | zero_bytes(w ^ wb) | zero_bytes(w ^ wc);
    if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
  }
  while (i < n && s[i] != a && s[i] != b && s[i] != c) ++i;
  return i;
}

// The first i at or after `from` where s[i] is a or b, or n.
inline std::size_t find_either(const char* s, std::size_t from, std::size_t n, char a, char b) {
  return find_any(s, from, n, a, b, b);
}

// The places of three bytes a, b and c in a text, as find_any finds them, from an index of 64
// bytes at a time: one mask a block, so a run of short fields costs a shift and a bit count each
// rather than a search (and a mispredicted loop exit) each. The searches must go forward.
class ByteIndex {
 public:
  ByteIndex(const char* s, std::size_t n, char a, char b, char c) : s_(s), n_(n), a_(a), b_(b), c_(c) {}

  // The first i at or after `from` where s[i] is a, b or c, or n.
  std::size_t find(std::size_t from) {
    if (!(held_ && from >= base_ && from - base_ < 64)) {
      if (n_ - from < 64) return find_any(s_, from, n_, a_, b_, c_);
      index(from);
    }
    if (const std::uint64_t m = bits_ >> (from - base_)) return from + static_cast<std::size_t>(std::countr_zero(m));
    for (;;) {
      const std::size_t next = base_ + 64;
      if (n_ - next < 64) {
        held_ = false;
        return find_any(s_, next, n_, a_, b_, c_);
      }
      index(next);
      if (bits_) return base_ + static_cast<std::size_t>(std::countr_zero(bits_));
    }
  }

 private:
  // The mask of the 64 bytes from `at` (all within the text).
  void index(std::size_t at) {
    base_ = at;
    held_ = true;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a_), vb = _mm_set1_epi8(b_), vc = _mm_set1_epi8(c_);
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + at + 16 * k));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)), _mm_cmpeq_epi8(w, vc));
      m |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << (16 * k);
    }
    bits_ = m;
#else
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 64; ++k) {
      const char x = s_[at + k];
      m |= std::uint64_t{x == a_ || x == b_ || x == c_} << k;
    }
    bits_ = m;
#endif
  }

  const char* s_;
  std::size_t n_;
  char a_, b_, c_;
  bool held_ = false;  // whether bits_ is the mask of the block at base_
  std::size_t base_ = 0;
  std::uint64_t bits_ = 0;
};

// The line feeds in text, eight bytes at a time.
std::size_t count_line_feeds(std::string_view text);

// Feeds the lines of text, which starts at a record start, to the splitter (lines counted from
// line_no + 1); `record` takes each complete record and returns false to stop. A line ends at a
// line feed (a carriage return before it is dropped, but for one inside a quoted field, which is
// the field's text); at the end of the input the text after
// the last line feed is a line too. Blank lines between records are no rows unless keep_blank.
// Returns where the unfinished record begins and the lines before it.
struct WalkEnd {
  std::size_t tail;
  std::uint64_t lines;
};
// `plain`, when given, takes the lines from a record start on while they are simple (see
// PieceColumns::add_plain_lines) and returns where it stopped and the lines it took; the
// splitter takes the line it stopped at.
struct NoPlainLines {
  WalkEnd operator()(std::size_t pos, bool) const { return {pos, 0}; }
};
template <class OnRecord, class Plain = NoPlainLines>
WalkEnd walk_records(RecordSplitter& s, std::string_view text, bool at_end, bool keep_blank, std::uint64_t line_no,
                     OnRecord&& record, Plain&& plain = {}) {
  WalkEnd done{0, line_no};
  std::size_t pos = 0;
  unsigned plain_after = 0;  // lines the splitter takes before plain is tried again
  while (pos < text.size()) {
    if (!s.open() && plain_after == 0) {
      const WalkEnd p = plain(pos, at_end);
      if (p.lines == 0) {
        plain_after = 8;  // a file of lines plain gives up on costs one scan more every few lines
      } else {
        pos = p.tail;
        line_no += p.lines;
        done = {pos, line_no};
        if (pos == text.size()) break;
      }
    } else if (plain_after) {
      --plain_after;
    }
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!hit && !at_end) break;
    const std::size_t nl = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    std::size_t stop = nl;
    const bool crlf = hit && stop > pos && text[stop - 1] == '\r';
    if (crlf) --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    pos = hit ? nl + 1 : text.size();
    interrupt_point(line.size());
    ++line_no;
    if (!s.open() && !keep_blank && trimmed(line).empty()) {
      done = {pos, line_no};
      continue;
    }
    if (!s.feed(line, true, line_no, crlf)) continue;  // a quoted field goes on over the line end
    const bool more = record(s);
    s.reset();
    done = {pos, line_no};
    if (!more) break;
  }
  return done;
}

}  // namespace vorka::frame::csv_detail
