// hive/python/classes.hpp: the native values behind HiveConnection, PrestoConnection and
// ResultBatch (hive/python/types.cpp declares the classes, methods.cpp the functions).
#pragma once

#include <memory>

#include "hive/pool.hpp"
#include "hive/presto.hpp"
#include "hive/result.hpp"

namespace vorka::hive {

struct ResultBatchValue {
  ResultBatchData data;
};

struct HiveConnectionValue {
  std::shared_ptr<HivePool> pool;  // shared with every execute task running on it
};

struct PrestoConnectionValue {
  std::shared_ptr<PrestoClient> client;  // shared with every execute task running on it
};

}  // namespace vorka::hive
