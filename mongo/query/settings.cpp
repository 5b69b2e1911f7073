// mongo/query/settings.cpp: the switches behind their reader-writer lock.
#include "mongo/query/settings.hpp"

#include <shared_mutex>

namespace vorka::mongo {

namespace {
std::shared_mutex settings_lock;
constinit SecuritySettings settings{};
}  // namespace

SecuritySettings security_settings() noexcept {
  std::shared_lock lock(settings_lock);
  return settings;
}

}  // namespace vorka::mongo
