// fuzz/whatwg_host.cpp: libFuzzer target for the URL parser (core/whatwg_url.hpp): text to a
// URL, or a reason.
//
// Input: two texts separated by the first '\n': a base and a URL read against it.
// Properties: no crash or hang; a refusal is one of the fixed reasons; a URL's serialisation
// reads back as the same serialisation.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/whatwg_url.hpp"

using namespace vorka;

namespace {

constexpr std::string_view reasons[] = {
    url_reason::empty_host, url_reason::bad_idna, url_reason::bad_port, url_reason::bad_ipv4,
    url_reason::bad_ipv6, url_reason::bad_domain_char, url_reason::relative_without_base, url_reason::too_long,
};

const Url* check(const std::variant<Url, std::string_view>& parsed) {
  if (auto* reason = std::get_if<std::string_view>(&parsed)) {
    bool known = false;
    for (auto r : reasons) known = known || r == *reason;
    if (!known) __builtin_trap();
    return nullptr;
  }
  const auto& u = std::get<Url>(parsed);
  std::string href = u.href();
  auto again = parse_url(href);
  auto* back = std::get_if<Url>(&again);
  if (!back || back->href() != href) __builtin_trap();
  return &u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  auto base = parse_url(in.substr(0, nl));
  const Url* b = check(base);
  if (nl != std::string_view::npos) check(parse_url(in.substr(nl + 1), b));
  return 0;
}
