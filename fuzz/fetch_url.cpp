// fuzz/fetch_url.cpp: libFuzzer target for URL joining, masking, redirect resolution and the
// origin check of the HTTP client.
//
// Input: two texts separated by the first '\n': a base (or the URL that answered) and a path
// (or a Location).
// Properties: no crash or hang; a masked URL has no userinfo left in its authority and no
// query value but [REDACTED]; a resolved redirect is http or https; the origin check is
// symmetric and reflexive for URLs that parse.
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/url.hpp"

namespace {

void check_masked(std::string_view url) {
  std::string m = vorka::fetch::mask_url(url);
  auto scheme = m.find("://");
  if (scheme != std::string::npos && m.substr(0, scheme).find_first_of("/?#") == std::string::npos) {
    auto end = m.find_first_of("/?#", scheme + 3);
    if (m.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3).find('@') != std::string::npos)
      __builtin_trap();
  }
  auto q = m.find('?');
  if (q == std::string::npos) return;
  auto frag = m.find('#', q);
  std::string_view query = std::string_view(m).substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  for (std::size_t pos = 0; pos <= query.size();) {
    auto amp = query.find('&', pos);
    auto item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(eq + 1) != "[REDACTED]") __builtin_trap();
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view a = in.substr(0, nl), b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::string joined = vorka::fetch::join_url(std::string(a), b);
  check_masked(a);
  check_masked(joined);
  bool host_less = false;
  if (auto t = vorka::fetch::parse_target(joined, host_less)) {
    if (t->url.rfind("http://", 0) != 0 && t->url.rfind("https://", 0) != 0) __builtin_trap();
    if (!vorka::fetch::same_origin(t->url, t->url)) __builtin_trap();
    if (auto next = vorka::fetch::resolve_redirect(t->url, b)) {
      if (next->rfind("http://", 0) != 0 && next->rfind("https://", 0) != 0) __builtin_trap();
      if (vorka::fetch::same_origin(t->url, *next) != vorka::fetch::same_origin(*next, t->url)) __builtin_trap();
    }
  }
  std::string query = vorka::fetch::append_query(std::string(a), {{std::string(b), std::string(a)}});
  (void)query;
  return 0;
}
