// fetch/url.cpp: URL joining, parsing, masking and form encoding.
#include "fetch/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/ascii.hpp"

namespace vorka::fetch {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlText t;
  if (curl_url_get(u, part, &t.p, flags) != CURLUE_OK || !t.p) return std::nullopt;
  return std::string(t.p);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_http_scheme(const std::optional<std::string>& scheme) {
  return scheme && (*scheme == "http" || *scheme == "https");
}

UrlHandle parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return nullptr;
  return u;
}

}  // namespace

std::string join_url(const std::optional<std::string>& base, std::string_view url) {
  if (!base || starts_with(url, "http://") || starts_with(url, "https://")) return std::string(url);
  std::string_view b = *base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string out(b);
  if (!starts_with(url, "/")) out += '/';
  out += url;
  return out;
}

std::optional<Target> parse_target(std::string_view text, bool& host_less) {
  host_less = false;
  UrlHandle u = parse(text);
  if (!u) return std::nullopt;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!is_http_scheme(scheme) || !host || host->empty()) {
    host_less = true;
    return std::nullopt;
  }
  Target t;
  t.https = *scheme == "https";
  if (auto user = get_part(u.get(), CURLUPART_USER, CURLU_URLDECODE)) {
    t.has_userinfo = true;
    t.user = *user;
  }
  if (auto password = get_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
    t.has_userinfo = true;
    t.password = *password;
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  auto full = get_part(u.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  t.url = std::move(*full);
  return t;
}

std::string mask_url(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 16);
  std::size_t rest = 0;
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && url.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    std::size_t authority = scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto at = url.substr(authority, authority_end - authority).rfind('@');
    out.append(url.substr(0, authority));
    rest = at == std::string_view::npos ? authority : authority + at + 1;
  }
  auto query = url.find('?', rest);
  if (query == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  out.append(url.substr(rest, query + 1 - rest));
  auto fragment = url.find('#', query);
  std::string_view q = url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1);
  std::size_t pos = 0;
  while (pos <= q.size()) {
    auto amp = q.find('&', pos);
    std::string_view item = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.append(item);
    } else {
      out.append(item.substr(0, eq + 1));
      out.append("[REDACTED]");
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pos = amp + 1;
  }
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  UrlHandle ua = parse(a), ub = parse(b);
  if (!ua || !ub) return false;
  auto part = [](CURLU* u, CURLUPart p, unsigned flags) { return get_part(u, p, flags); };
  auto sa = part(ua.get(), CURLUPART_SCHEME, 0), sb = part(ub.get(), CURLUPART_SCHEME, 0);
  auto ha = part(ua.get(), CURLUPART_HOST, 0), hb = part(ub.get(), CURLUPART_HOST, 0);
  auto pa = part(ua.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), pb = part(ub.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!sa || !sb || !ha || !hb) return false;
  return ascii_lower(*sa) == ascii_lower(*sb) && ascii_lower(*ha) == ascii_lower(*hb) && pa == pb;
}

std::optional<std::string> resolve_redirect(std::string_view current, std::string_view location) {
  UrlHandle u = parse(current);
  if (!u || location.find('\0') != std::string_view::npos) return std::nullopt;
  std::string loc(location);
  if (curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!is_http_scheme(scheme) || !host || host->empty()) return std::nullopt;
  return get_part(u.get(), CURLUPART_URL);
}

void append_form_urlencoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::string form_urlencode(const TextPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_urlencoded(out, name);
    out += '=';
    append_form_urlencoded(out, value);
  }
  return out;
}

std::string append_query(std::string url, const TextPairs& pairs) {
  if (pairs.empty()) return url;
  auto fragment = url.find('#');
  std::string tail;
  if (fragment != std::string::npos) {
    tail = url.substr(fragment);
    url.resize(fragment);
  }
  auto query = url.find('?');
  if (query == std::string::npos) url += '?';
  else if (query + 1 != url.size() && url.back() != '&') url += '&';
  url += form_urlencode(pairs);
  return url + tail;
}

}  // namespace vorka::fetch
