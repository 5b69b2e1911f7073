// fetch/url.hpp: joining request paths to a base, parsing targets, masking URLs for error
// texts, origins for redirects, and the form encoding of query parameters and form bodies.
//
// Targets and redirects are read by the WHATWG URL parser (core/whatwg_url.hpp), and libcurl
// is given only its serialisation, so what we check is what is sent. Only http and https
// targets are accepted.
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::fetch {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// An absolute "http://" or "https://" url stands alone; otherwise the base without its trailing
// "/"s, then url, with exactly one "/" between them. Without a base, url unchanged.
std::string join_url(const std::optional<std::string>& base, std::string_view url);

struct Target {
  std::string url;       // the WHATWG serialisation, without userinfo
  std::string user;      // percent-decoded userinfo, moved into a Basic header
  std::optional<std::string> password;
  bool has_userinfo = false;
};
// The parsed target, or nullopt: with `host_less` set when it parsed with a scheme other than
// http and https (an http(s) URL always has a host), unset when it does not parse. `why`, when
// given, gets the refusal in words: "unsupported URL scheme 'ftp'", or the parser's reason
// ("empty host", "invalid port number", ...).
std::optional<Target> parse_target(std::string_view text, bool& host_less, std::string* why = nullptr);

// The URL as error texts show it: userinfo dropped, each query value written as [REDACTED].
// Works on any text, parsed or not.
std::string mask_url(std::string_view url);

// Scheme, host (any case) and port (the scheme's default when absent) all equal.
bool same_origin(std::string_view a, std::string_view b);
// The Location of a redirect resolved against the URL that answered; nullopt when it does not
// resolve to an http or https URL with a host.
std::optional<std::string> resolve_redirect(std::string_view current, std::string_view location);

// application/x-www-form-urlencoded as httpx writes it: space "+", alphanumerics and -._~ as they are, the rest %XX.
void append_form_urlencoded(std::string& out, std::string_view text);
std::string form_urlencode(const TextPairs& pairs);
// The pairs appended to url's query ("?" or "&" as needed), before any fragment.
std::string append_query(std::string url, const TextPairs& pairs);

}  // namespace vorka::fetch
