// core/whatwg_url.hpp: URLs read and written as the WHATWG URL standard's basic parser and
// serialiser do: the one URL parser of the library (HTTP client requests and redirects, the
// Presto client).
//
//   auto parsed = parse_url("HTTP://Bücher.example:80/a/%2e%2e/b?q=\"x\"#f");
//   auto& url = std::get<Url>(parsed);   // or a reason such as "invalid port number"
//   url.href();                           // "http://xn--bcher-kva.example/b?q=%22x%22#f"
//
// Hosts of special schemes go through IDNA (ICU UTS #46, non-transitional, hyphen and DNS-length
// checks off), then the forbidden-code-point and IPv4 rules; other schemes keep an opaque host. A
// port equal to the scheme's default is dropped. Input is UTF-8; the result is ASCII for special
// schemes (everything else percent-encoded). Pure functions: any thread, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorka {

struct Url {
  std::string scheme;               // lower-case
  std::string username, password;   // percent-encoded
  std::optional<std::string> host;  // serialised: ASCII domain, dotted IPv4, [IPv6], opaque, or ""
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;    // segments, percent-encoded; one item holds an opaque path
  bool opaque_path = false;         // "mailto:x" and the like: no hierarchy
  std::optional<std::string> query, fragment;

  bool special() const noexcept;
  // The standard's serialisation ("href"), optionally without the fragment.
  std::string href(bool with_fragment = true) const;
};

// The URL, or the reason it does not parse (one of the fixed reason texts below). A relative
// input needs a base.
std::variant<Url, std::string_view> parse_url(std::string_view input, const Url* base = nullptr);

// Each "%XX" of two hex digits as its byte; anything else as it is.
std::string percent_decode(std::string_view in);

// The reasons parse_url gives.
namespace url_reason {
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view bad_idna = "invalid international domain name";
inline constexpr std::string_view bad_port = "invalid port number";
inline constexpr std::string_view bad_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view bad_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view bad_domain_char = "invalid domain character";
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view too_long = "URLs more than 4 GB are not supported";
}  // namespace url_reason

}  // namespace vorka
