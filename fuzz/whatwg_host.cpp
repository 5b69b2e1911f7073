// fuzz/whatwg_host.cpp: libFuzzer target for the URL reader of `presto`: text to scheme, host
// and port, or a reason.
//
// Properties: no crash or hang; a refusal is one of the fixed reasons; a URL of a special
// scheme (other than file) that reads rebuilt from its own scheme, host and port reads back the
// same.
#include <cstdint>
#include <string>
#include <string_view>

#include "hive/whatwg_url.hpp"

using namespace vorka::hive;

namespace {

constexpr std::string_view reasons[] = {
    "empty host", "invalid international domain name", "invalid port number", "invalid IPv4 address",
    "invalid IPv6 address", "invalid domain character", "relative URL without a base",
    "URLs more than 4 GB are not supported",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_url_authority(text);
  if (auto* reason = std::get_if<std::string_view>(&parsed)) {
    bool known = false;
    for (auto r : reasons) known = known || r == *reason;
    if (!known) __builtin_trap();
    return 0;
  }
  const auto& u = std::get<UrlAuthority>(parsed);
  bool special = u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" || u.scheme == "ftp";
  if (!special || !u.host) return 0;
  std::string again = u.scheme + "://" + *u.host;
  if (u.port) again += ":" + std::to_string(*u.port);
  again += "/";
  auto reparsed = parse_url_authority(again);
  auto* back = std::get_if<UrlAuthority>(&reparsed);
  if (!back || back->scheme != u.scheme || back->host != u.host || back->port != u.port) __builtin_trap();
  return 0;
}
