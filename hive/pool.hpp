// hive/pool.hpp: Hive connection settings (HiveConfig), the URL and auth rules of `connect`,
// and HivePool, the pool of connection settings.
//
//   HiveConfig cfg = hive_config_from("hive://db1:10000", "PLAIN", "ann", std::nullopt, std::nullopt);
//   auto pool = std::make_shared<HivePool>(cfg, 10);
//   PooledConnection c = pool->acquire();   // throws "Connection pool exhausted (max: 10)"
//   pool->release(std::move(c));
//
// No I/O anywhere: a pooled connection is a copy of the settings. Locks: the idle queue and
// the active count each have a short std::mutex; acquire takes the count's lock while it
// holds the queue's, nothing takes them the other way round, and neither is held across a
// suspension. Any thread; no Python.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorka::hive {

struct AuthNoSasl {};
struct AuthPlain {
  std::string user, password;
};
struct AuthGssapi {
  std::string user;
};
using HiveAuth = std::variant<AuthNoSasl, AuthPlain, AuthGssapi>;

struct HiveConfig {
  std::string host;
  std::uint16_t port = 10000;
  std::optional<std::string> database;
  HiveAuth auth;
};

struct HostPort {
  std::string host;
  std::uint16_t port;
};

// Host and port of a "hive://host:port" text; throws ValueError "Invalid port: {}".
HostPort hive_host_port(std::string_view url);
// The reason an unsigned 16-bit decimal does not parse, or nullopt with the value in `out`.
std::optional<std::string_view> parse_u16_decimal(std::string_view text, std::uint16_t& out);
// The mode named by `auth` after full Unicode upper-casing; unknown names give NoSasl.
HiveAuth hive_auth_from(std::string_view auth, const std::optional<std::string>& user,
                        const std::optional<std::string>& password);

struct PooledConnection {
  HiveConfig config;
};

class HivePool {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();
  static constexpr std::chrono::seconds idle_reuse_limit{300};

  HivePool(HiveConfig config, std::uint64_t max_size, NowFn now = &Clock::now)
      : config_(std::move(config)), max_size_(max_size), now_(now) {}

  PooledConnection acquire();  // throws "Connection pool exhausted (max: {})"
  void release(PooledConnection connection);

  std::size_t idle_count() const;
  std::uint64_t active_count() const;
  std::uint64_t max_size() const noexcept { return max_size_; }
  const HiveConfig& config() const noexcept { return config_; }

 private:
  struct IdleEntry {
    PooledConnection connection;
    Clock::time_point since;
  };

  const HiveConfig config_;
  const std::uint64_t max_size_;
  const NowFn now_;
  mutable std::mutex idle_mutex_;  // taken before active_mutex_ when both are held
  std::deque<IdleEntry> idle_;
  mutable std::mutex active_mutex_;
  std::uint64_t active_ = 0;
};

}  // namespace vorka::hive
