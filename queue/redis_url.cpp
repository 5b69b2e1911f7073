// queue/redis_url.cpp: Redis URLs through Boost.URL.
#include "queue/redis_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL has no compiled library in this distribution

#include <charconv>

#include "core/error.hpp"

namespace vorka::queue {

RedisAddress parse_redis_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error(ErrorKind::value, "Redis URL is not a valid URL");
  const auto& u = *parsed;
  if (u.scheme() == "rediss") throw Error(ErrorKind::value, "rediss:// is not supported: this build has no TLS for Redis");
  if (u.scheme() != "redis") throw Error(ErrorKind::value, "Redis URL must start with redis://");
  RedisAddress a;
  a.host = u.host_address();
  if (a.host.empty()) throw Error(ErrorKind::value, "Redis URL has no host");
  if (u.has_port()) {
    auto p = u.port_number();
    if (p == 0) throw Error(ErrorKind::value, "Redis URL has an invalid port");
    a.port = p;
  }
  if (u.has_userinfo()) {
    a.user = u.user();
    a.password = u.password();
  }
  std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), a.db);
    if (ec != std::errc{} || end != path.data() + path.size() || a.db < 0)
      throw Error(ErrorKind::value, "Redis URL database must be a non-negative number");
  }
  return a;
}

}  // namespace vorka::queue
