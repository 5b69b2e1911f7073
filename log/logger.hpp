// log/logger.hpp: the state shared by a Logger and the bound loggers made from it.
//
// Threads: any; the level is an atomic (a filtered call is one load and a compare), the sink
// list a reader-writer lock held shared while records go out and exclusive only while add()
// appends. No Python here.
#pragma once

#include "log/sinks.hpp"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace vorka::log {

class LoggerCore {
 public:
  LoggerCore();  // one coloured stderr console sink at debug

  Level level() const noexcept { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set_level(Level level) noexcept { level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }
  bool enabled(Level level) const noexcept { return level >= this->level(); }

  void add(std::unique_ptr<Sink> sink);
  std::size_t sink_count() const;
  bool has_stdout_sink() const noexcept { return has_stdout_.load(std::memory_order_relaxed); }

  // Hands the record to every sink in order; each sink checks its own level.
  void emit(Level level, std::string_view message, const Context& context) const;

 private:
  std::atomic<std::uint8_t> level_{static_cast<std::uint8_t>(Level::debug)};
  mutable std::shared_mutex sinks_mutex_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::atomic<bool> has_stdout_{false};
};

}  // namespace vorka::log
