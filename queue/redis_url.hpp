// queue/redis_url.hpp: where the result backend's connections go, read from a Redis URL.
//
//   RedisAddress a = parse_redis_url("redis://user:secret@127.0.0.1:6380/2");
//
// Form: redis://[user:password@]host[:port][/db]; port 6379 and database 0 by default. rediss://
// is refused (this build has no TLS for Redis). Errors never repeat the URL: it may hold a
// password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::queue {

struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  std::string user;      // empty: AUTH with the password alone (or no AUTH)
  std::string password;  // empty: no AUTH
  std::int64_t db = 0;   // SELECT when not 0
};

RedisAddress parse_redis_url(std::string_view url);  // throws vorka::Error (ValueError)

}  // namespace vorka::queue
