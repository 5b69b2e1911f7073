// fetch/client.hpp: FetchClientConfig and FetchClient, the shared pooled client.
//
//   auto made = fetch_client_new(FetchClientConfig{.base_url = "https://api.example"});
//   if (auto* e = std::get_if<FetchError>(&made)) ...;                  // "builder error"
//   FetchClientRef client = std::get<FetchClientRef>(std::move(made));
//
// One client is one libcurl multi handle (its connection pool) bound to one io thread of
// core/io_threads for its whole life: every curl call of the client and of its transfers runs
// there. Nothing in the client changes after construction; any number of requests may use it
// at once. It is shared by reference counting: each request in flight holds a reference, so
// the pool outlives the object that made it while requests run. The multi handle is closed on
// its io thread once the last reference is gone.
// Construction makes no network traffic and needs neither the interpreter lock nor a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fetch/errors.hpp"
#include "fetch/url.hpp"

namespace vorka::fetch {

using namespace std::chrono_literals;

inline constexpr const char* default_user_agent = "vorka-fetch/0.3.47";

struct FetchClientConfig {
  std::string user_agent = default_user_agent;
  std::optional<std::string> base_url;
  std::chrono::nanoseconds timeout = 30s;          // whole request, or up to the head for streams
  std::chrono::nanoseconds connect_timeout = 10s;
  std::optional<std::chrono::nanoseconds> pool_idle_timeout = 90s;
  std::optional<std::chrono::nanoseconds> tcp_keepalive;  // carried for the providers; unused
  std::uint64_t pool_max_idle_per_host = 10;
  std::uint64_t max_redirects = 10;
  bool follow_redirects = true;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool https_only = false;  // carried for the providers; unused
  bool tcp_nodelay = true;
  bool http2 = true;        // off: HTTP/1.1 only
  TextPairs default_headers;  // sent with every request unless the request names the header
  // Trust roots; when absent, fetch_client_new reads SSL_CERT_FILE and SSL_CERT_DIR, which
  // libcurl itself ignores (read once, on the caller's thread, not by every transfer).
  std::optional<std::string> ca_file, ca_dir;
};

class Engine;  // the multi handle on its io thread (fetch/engine.cpp)

class FetchClient {
 public:
  FetchClient(FetchClientConfig config, std::shared_ptr<Engine> engine)
      : config_(std::move(config)), engine_(std::move(engine)) {}
  ~FetchClient();
  FetchClient(const FetchClient&) = delete;
  FetchClient& operator=(const FetchClient&) = delete;

  const FetchClientConfig& config() const noexcept { return config_; }
  const std::optional<std::string>& base_url() const noexcept { return config_.base_url; }
  const std::shared_ptr<Engine>& engine() const noexcept { return engine_; }
  // Made before os.fork() (core/process_local.hpp): in the child every request on it fails at
  // once ("... was made before os.fork() ..."); the engine is kept, never closed, there.
  bool from_parent() const noexcept;

 private:
  FetchClientConfig config_;
  std::shared_ptr<Engine> engine_;
};

using FetchClientRef = std::shared_ptr<const FetchClient>;

std::variant<FetchClientRef, FetchError> fetch_client_new(FetchClientConfig config);

}  // namespace vorka::fetch
