// fetch/field_syntax.hpp: which bytes a header line may hold; the one check for every text a
// request puts into one (header names and values, the user agent, media types, multipart part
// headers) and for the names of the header lines a response brings.
//
//   valid_header_name("x-id")       // true: a token
//   valid_header_value("a\r\nb")    // false: the CR LF would end the line and start another
//
// Names are tokens (RFC 9110 tchar). A value may hold any byte but the control characters (tab
// excepted) and DEL: no caller's text can end a header line, start a new one or cut it short.
// Threads: pure functions; any thread.
#pragma once

#include <string_view>

namespace vorka::fetch {

inline bool token_char(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

inline bool control_char(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

inline bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!token_char(c)) return false;
  return true;
}

inline bool valid_header_value(std::string_view value) {
  for (char c : value)
    if (control_char(c)) return false;
  return true;
}

}  // namespace vorka::fetch
