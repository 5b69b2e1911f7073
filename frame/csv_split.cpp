// frame/csv_split.cpp: the record splitter (a line at a time, quotes going on over line feeds),
// the trimming of fields beyond ASCII, and the line count of a text.
#include "frame/csv_split.hpp"

namespace vorka::frame {

namespace csv_detail {

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// A field that starts or ends with a character other than visible ASCII: when that character
// cannot be White_Space either, nothing to trim (White_Space characters all start with an ASCII
// byte, C2, E1, E2 or E3).
[[gnu::noinline]] std::string_view trimmed_beyond_ascii(std::string_view t) {
  auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b > ' ' && b < 0x7F) || (b >= 0xC3 && b != 0xE1 && b != 0xE2 && b != 0xE3);
  };
  if (t.empty() || !plain(t.front())) return trim_white_space(t);
  std::size_t last = t.size() - 1;  // the last character's first byte
  while (last > 0 && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
  return plain(t[last]) ? t : trim_white_space(t);
}

std::size_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7Full, nl = 0x0A0A0A0A0A0A0A0Aull;
  std::size_t count = 0, i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t x = w ^ nl;
    // A byte's high bit stays clear exactly where x has a zero byte (no carry between bytes).
    const std::uint64_t hits = (~(((x & lows) + lows) | x) & ~lows) >> 7;  // 1 in each matching byte
    count += static_cast<std::size_t>((hits * 0x0101010101010101ull) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

}  // namespace csv_detail

using namespace csv_detail;

RecordSplitter::RecordSplitter(char32_t delimiter) : delim_(utf8_of(delimiter)) {}

bool RecordSplitter::feed(std::string_view line, bool may_continue, std::uint64_t line_no, bool crlf) {
  constexpr std::size_t copied = std::string_view::npos;
  const char d0 = delim_[0];
  const std::size_t dn = delim_.size();
  const std::size_t n = line.size();
  if (!in_quotes_) first_line_ = line_no;  // a record goes on over a line only inside quotes
  // A field that meets no quote (most do) stays a view of its line: where it began, or
  // `copied` once a quote has sent it to text_ (a field going on from the last line has).
  std::size_t direct = in_quotes_ ? copied : 0;
  std::size_t i = 0;
  while (i < n) {
    // The run up to the next quote or delimiter start goes in whole.
    std::size_t j;
    if (in_quotes_) {
      const void* q = std::memchr(line.data() + i, '"', n - i);
      j = q ? static_cast<std::size_t>(static_cast<const char*>(q) - line.data()) : n;
    } else {
      j = find_either(line.data(), i, n, '"', d0);
    }
    if (direct == copied) text_.append(line.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (line[i] == '"') {
      if (!in_quotes_) {
        if (direct != copied) {
          if (i > direct) text_.append(line.data() + direct, i - direct);
          direct = copied;
        }
        in_quotes_ = true;
        at_start_ = !quoted_in_field_ &&
                    (field_start_ == text_.size() || trimmed(std::string_view(text_).substr(field_start_)).empty());
        if (!quoted_in_field_) quoted_from_ = text_.size();
        quoted_in_field_ = true;
        quote_line_ = line_no;
        ++i;
      } else if (i + 1 < n && line[i + 1] == '"') {
        text_.push_back('"');
        i += 2;
      } else {
        in_quotes_ = false;
        at_start_ = false;
        quoted_to_ = text_.size();
        ++i;
      }
    } else if (line[i] == d0 && (dn == 1 || line.compare(i, dn, delim_) == 0)) {
      end_field(direct == copied ? std::string_view{} : line.substr(direct, i - direct), direct == copied);
      i += dn;
      direct = i;
    } else {
      if (direct == copied) text_.push_back(line[i]);
      ++i;
    }
  }
  if (in_quotes_ && at_start_ && may_continue) {
    if (crlf) text_.push_back('\r');
    text_.push_back('\n');
    return false;
  }
  end_field(direct == copied ? std::string_view{} : line.substr(direct), direct == copied);
  fields_.clear();
  for (const Span& f : spans_) fields_.emplace_back(f.direct ? f.direct : text_.data() + f.start, f.size);
  return true;
}

void RecordSplitter::reset() {
  text_.clear();
  field_start_ = 0;
  spans_.clear();
  fields_.clear();
  in_quotes_ = at_start_ = quoted_in_field_ = false;
}

void RecordSplitter::check_closed() const {
  if (open()) throw FrameError::io_error(vorka::fill("quote opened on line {} is never closed", quote_line_));
}

[[gnu::always_inline]] inline void RecordSplitter::end_field(std::string_view direct, bool copied) {
  if (copied) {
    const std::string_view all(text_);
    std::size_t begin = field_start_, end = text_.size();
    if (quoted_in_field_) {
      // Only the White_Space before the first quote and after the last is trimmed (a quote still
      // open holds the rest of the line).
      if (in_quotes_) quoted_to_ = end;
      const std::string_view head = all.substr(begin, quoted_from_ - begin), tail = all.substr(quoted_to_);
      const std::string_view h = trimmed(head), t = trimmed(tail);
      begin = h.empty() ? quoted_from_ : static_cast<std::size_t>(h.data() - all.data());
      end = t.empty() ? quoted_to_ : static_cast<std::size_t>(t.data() - all.data()) + t.size();
    } else {
      const std::string_view t = trimmed(all.substr(begin));
      begin = static_cast<std::size_t>(t.data() - all.data());
      end = begin + t.size();
    }
    spans_.emplace_back(nullptr, begin, end - begin);
    field_start_ = text_.size();
  } else {
    const std::string_view t = trimmed(direct);
    spans_.emplace_back(t.data(), 0, t.size());  // made in place: a copied temporary stalls
  }
  in_quotes_ = at_start_ = quoted_in_field_ = false;
}

std::vector<std::string> csv_split_line(std::string_view line, char32_t delimiter) {
  RecordSplitter s(delimiter);
  s.feed(line, false);
  return {s.fields().begin(), s.fields().end()};
}

}  // namespace vorka::frame
