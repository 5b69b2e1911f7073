// hive/whatwg_url.hpp: the scheme, host and port of a URL, read as the WHATWG URL standard's
// basic parser reads them (no base URL).
//
//   auto parsed = parse_url_authority("https://Bücher.example:8443/x");
//   // UrlAuthority{"https", "xn--bcher-kva.example", 8443}, or a reason such as "invalid port number"
//
// The user name, password, path, query and fragment are skipped, not kept. Hosts of special
// schemes go through IDNA (ICU UTS #46, non-transitional, hyphen and DNS-length checks off),
// then the forbidden-code-point and IPv4 rules; other schemes keep an opaque host. A port equal
// to the scheme's default is dropped. Pure function: any thread, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorka::hive {

struct UrlAuthority {
  std::string scheme;               // lower-case
  std::optional<std::string> host;  // serialised: ASCII domain, dotted IPv4, [IPv6], opaque
  std::optional<std::uint16_t> port;
};

// The URL's parts, or the reason it does not parse (one of the fixed reason texts).
std::variant<UrlAuthority, std::string_view> parse_url_authority(std::string_view input);

}  // namespace vorka::hive
