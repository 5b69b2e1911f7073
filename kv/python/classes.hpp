// kv/python/classes.hpp: the native values behind the module's Python classes.
#pragma once

#include "core/process_local.hpp"
#include "kv/python/common.hpp"

namespace vorka::kv {

// Each holds its connections' process: in a forked child a command fails at once (the socket
// is the parent's too, its replies the parent's).
struct PyKvClient {
  std::optional<std::string> ns;
  std::shared_ptr<ClientConn> conn;
  ForkStamp made_in;
};

struct PyPoolConfig {
  KvPoolSettings settings;
};

struct PyPoolStats {
  KvPoolStats stats;
};

struct PyKvPool {
  std::optional<std::string> ns;
  KvPool pool;
  ForkStamp made_in;
};

PyTypeObject* kv_client_type();
PyTypeObject* pool_config_type();
PyTypeObject* pool_stats_type();
PyTypeObject* kv_pool_type();

}  // namespace vorka::kv
