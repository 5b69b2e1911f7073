// api/server/websocket_upgrade.cpp: recognising a WebSocket opening handshake and checking its
// key and endpoint before the 101.
#include "api/server/detail.hpp"
#include "core/ascii.hpp"

#include <array>

namespace vorka::api::server {
namespace {

// Header values count as text only when every byte is tab or 0x20-0x7E.
bool is_text(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// The result is a view into s, so it lives only as long as the header it was cut from; input of
// nothing but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Some value of the field, split at commas, trimmed and ASCII-lower-cased, equals the token.
bool field_has_token(const Request& request, http::field field, std::string_view lower_token) {
  // A field may be repeated on several header lines, so each one is searched, not just the first.
  auto range = request.equal_range(field);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = sv(it->value());
    // One bad byte discards this whole line, but another line of the same field can still match.
    if (!is_text(value)) continue;
    std::size_t start = 0;
    for (;;) {
      auto comma = value.find(',', start);
      // With no comma left, npos as the count takes the rest. For "keep-alive, Upgrade" the comma
      // is at 10, so the second piece starts at 11 and is trimmed to "Upgrade".
      std::string_view piece = trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (ascii_iequals(piece, lower_token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// Standard alphabet, padding required, no stray bits: the canonical encoding only.
std::optional<std::size_t> strict_base64_length(std::string_view text) {
  // Empty text passes here and yields length 0, which the caller's 16-byte check then refuses.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two trailing '=' count as padding; one anywhere earlier reaches the loop and is
  // refused there.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  unsigned last_value = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    unsigned v;
    if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0' + 52);
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    last_value = v;
  }
  // The unused low bits of the last character before the padding must be zero.
  if (pad == 1 && (last_value & 0x3) != 0) return std::nullopt;
  // With two pads the last character supplies only its top 2 bits: "AQ==" passes (Q is 16, low
  // four bits clear), "AR==" does not (R is 17).
  if (pad == 2 && (last_value & 0xF) != 0) return std::nullopt;
  // A 24-character key ending in "==" gives 24 / 4 * 3 - 2 = 16.
  return text.size() / 4 * 3 - pad;
}

}  // namespace

bool is_websocket_upgrade(const Request& request) {
  if (sv(request.method_string()) != "GET") return false;
  if (!field_has_token(request, http::field::upgrade, "websocket")) return false;
  if (!field_has_token(request, http::field::connection, "upgrade")) return false;
  // Only presence is checked; a malformed key still counts as an upgrade, so that
  // refuse_websocket_upgrade can answer it with a specific error.
  if (request.find(http::field::sec_websocket_key) == request.end()) return false;
  auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return false;
  std::string_view text = sv(version->value());
  return is_text(text) && text == "13";
}

// Returns nullopt when the handshake may go ahead. The key is checked before the route, so a bad
// key on an unknown path gets the bad-request answer.
std::optional<HttpResponse> refuse_websocket_upgrade(const Request& request, std::string_view path,
                                                     const RouteTable& table) {
  // The iterator is dereferenced unchecked: call this only after is_websocket_upgrade returned
  // true for the same request.
  std::string_view key = sv(request.find(http::field::sec_websocket_key)->value());
  if (!is_text(key)) return bad_request_response("Sec-WebSocket-Key contains invalid characters");
  auto length = strict_base64_length(key);
  if (!length) return bad_request_response("Invalid Sec-WebSocket-Key: not valid base64");
  if (*length != 16) return bad_request_response("Invalid Sec-WebSocket-Key: decoded key must be exactly 16 bytes");
  if (!table.websocket_route_exists(path)) return not_found_response(fill("WebSocket endpoint not found: {}", path));
  return std::nullopt;
}

}  // namespace vorka::api::server
