// schema/regex.cpp: pattern translation and RE2 compilation.
#include "schema/regex.hpp"

#include <re2/re2.h>

namespace vorka::schema {

namespace {

// White_Space as a bracket-class body, and its complement over all code points.
constexpr std::string_view white_space_ranges =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
constexpr std::string_view non_white_space_ranges =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

void append_class(std::string& out, char escape, bool in_class) {
  switch (escape) {
    case 'd': out += "\\p{Nd}"; break;
    case 'D': out += "\\P{Nd}"; break;
    case 's':
      if (in_class) {
        out += white_space_ranges;
      } else {
        out += '[';
        out += white_space_ranges;
        out += ']';
      }
      break;
    case 'S':
      if (in_class) {
        // A negated class cannot nest inside another class: spell out the complement.
        out += non_white_space_ranges;
      } else {
        out += "[^";
        out += white_space_ranges;
        out += ']';
      }
      break;
  }
}

}  // namespace

std::string widen_perl_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t class_first = 0;  // where a ']' is still a literal member
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char d = p[i + 1];
      if (d == 'd' || d == 'D' || d == 's' || d == 'S') {
        append_class(out, d, in_class);
        i += 2;
        continue;
      }
      if (d == 'Q' && !in_class) {
        // Quoted literal text runs to \E or the end: nothing inside is a class.
        auto end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        auto end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']' && i != class_first) in_class = false;
      out += c;
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c == '[') {
      in_class = true;
      if (i < p.size() && p[i] == '^') out += p[i++];
      class_first = i;
    }
  }
  return out;
}

std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // a refused user pattern is a validation failure, not a log line
  auto widened = widen_perl_classes(pattern);
  auto re = std::make_shared<const RE2>(re2::StringPiece(widened.data(), widened.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace vorka::schema
