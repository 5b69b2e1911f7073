// fetch/url.cpp: URL joining, parsing, masking and form encoding.
#include "fetch/url.hpp"

#include "core/whatwg_url.hpp"

namespace vorka::fetch {
namespace {

// Joins, checks, masks and encodes URLs. The functions that decide where a request may go,
// parse_target, same_origin and resolve_redirect, hand the text to parse_url and judge the Url it
// yields. join_url, mask_url and append_query work on the characters alone and parse nothing.
// Query parameters and form bodies share form_urlencode, so both are escaped alike.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_http(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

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

std::optional<Target> parse_target(std::string_view text, bool& host_less, std::string* why) {
  host_less = false;
  auto parsed = parse_url(text);
  auto* url = std::get_if<Url>(&parsed);
  if (!url) {
    if (why) *why = std::get<std::string_view>(parsed);
    return std::nullopt;
  }
  if (!is_http(*url)) {  // an http(s) URL always has a host; any other scheme is refused as host-less
    host_less = true;
    // The parser writes a scheme in lower case from [a-z0-9+.-]: nothing to escape.
    if (why) *why = "unsupported URL scheme '" + url->scheme + "'";
    return std::nullopt;
  }
  Target t;
  // Must be read before the two fields are cleared below. A bare "@" with nothing before it does
  // not count as userinfo.
  t.has_userinfo = !url->username.empty() || !url->password.empty();
  t.user = percent_decode(url->username);
  // An empty password is left absent; basic_value writes the same "user:" for both.
  if (!url->password.empty()) t.password = percent_decode(url->password);
  // Cleared before href() writes the URL, or the credentials would stay in t.url.
  url->username.clear();
  url->password.clear();
  t.url = url->href();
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
  // Goes item by item: "a=1&b&c=" becomes "a=[REDACTED]&b&c=[REDACTED]". After a trailing "&", pos
  // equals q.size(), where substr still yields an empty item.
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

// A URL that does not parse has no origin, so the result is false even for two identical texts.
bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_url(a), pb = parse_url(b);
  auto *ua = std::get_if<Url>(&pa), *ub = std::get_if<Url>(&pb);
  // Default ports are dropped when a URL is read, so equal ports compare equal here.
  return ua && ub && ua->scheme == ub->scheme && ua->host == ub->host && ua->port == ub->port;
}

std::optional<std::string> resolve_redirect(std::string_view current, std::string_view location) {
  auto base = parse_url(current);
  auto* b = std::get_if<Url>(&base);
  if (!b) return std::nullopt;
  auto next = parse_url(location, b);
  auto* url = std::get_if<Url>(&next);
  if (!url || !is_http(*url)) return std::nullopt;
  return url->href();
}

// As httpx (urllib's quote_plus) writes a query and a form: letters, digits and "-._~" as they
// are, a space as "+", every other byte as %XX.
void append_form_urlencoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so that a byte from 0x80 up gives a valid index into hex: 0xE9 is written as
    // "%E9". A negative char would index before the table.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '~' || c == '-' ||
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
    // The "=" of the first pair makes out non-empty even when its name and value are empty, so a
    // later pair still gets its "&".
    if (!out.empty()) out += '&';
    append_form_urlencoded(out, name);
    out += '=';
    append_form_urlencoded(out, value);
  }
  return out;
}

std::string append_query(std::string url, const TextPairs& pairs) {
  // Without pairs no bare "?" is added.
  if (pairs.empty()) return url;
  auto fragment = url.find('#');
  std::string tail;
  if (fragment != std::string::npos) {
    tail = url.substr(fragment);
    url.resize(fragment);
  }
  auto query = url.find('?');
  // The fragment is off by now, so the end of url is the end of its query. "/a?x=1#f" with y=2
  // gives "/a?x=1&y=2#f"; "/a?" gives "/a?y=2", as an empty query needs no "&".
  if (query == std::string::npos) url += '?';
  else if (query + 1 != url.size() && url.back() != '&') url += '&';
  url += form_urlencode(pairs);
  return url + tail;
}

}  // namespace vorka::fetch
