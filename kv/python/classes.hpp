// kv/python/classes.hpp: the native values behind the module's Python classes.
#pragma once

#include "kv/python/common.hpp"

namespace vorka::kv {

struct PyKvClient {
  std::optional<std::string> ns;
  std::shared_ptr<ClientConn> conn;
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
};

PyTypeObject* kv_client_type();
PyTypeObject* pool_config_type();
PyTypeObject* pool_stats_type();
PyTypeObject* kv_pool_type();

}  // namespace vorka::kv
