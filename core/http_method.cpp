// core/http_method.cpp: HTTP method names, both ways.
#include "core/http_method.hpp"

#include <unicode/ustring.h>

#include <array>
#include <string>

namespace vorka {
namespace {

constexpr std::array<std::string_view, 7> method_names{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

std::optional<HttpMethod> find_method(std::string_view upper) {
  for (std::size_t i = 0; i < method_names.size(); ++i)
    if (method_names[i] == upper) return static_cast<HttpMethod>(i);
  return std::nullopt;
}

// Full Unicode upper-casing: a few non-ASCII letters upper-case into ASCII ("ſ" is "S", the
// ligature "ﬆ" is "ST"), so "poﬆ" names POST just as "post" does.
std::optional<std::string> unicode_upper(std::string_view text) {
  if (text.size() > 64) return std::nullopt;  // no method name is anywhere near this long
  UErrorCode status = U_ZERO_ERROR;
  UChar wide[64], upper[256];
  int32_t wide_len = 0;
  u_strFromUTF8(wide, 64, &wide_len, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t upper_len = u_strToUpper(upper, 256, wide, wide_len, "", &status);
  if (U_FAILURE(status)) return std::nullopt;
  char out[512];
  int32_t out_len = 0;
  u_strToUTF8(out, 512, &out_len, upper, upper_len, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::string(out, static_cast<std::size_t>(out_len));
}

}  // namespace

std::string_view method_name(HttpMethod method) noexcept { return method_names[static_cast<std::size_t>(method)]; }

std::optional<HttpMethod> parse_http_method(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    auto upper = unicode_upper(text);
    return upper ? find_method(*upper) : std::nullopt;
  }
  if (text.size() > 7) return std::nullopt;
  char upper[7];
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return find_method(std::string_view(upper, text.size()));
}

}  // namespace vorka
