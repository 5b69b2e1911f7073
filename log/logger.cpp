// log/logger.cpp: the logger core.
#include "log/logger.hpp"

#include <mutex>

namespace vorka::log {

// Holds a list of sinks and passes each record to them in the order they were added, beginning
// with the constructor's console sink. add takes the lock exclusively, while sink_count and emit
// share it.
LoggerCore::LoggerCore() { sinks_.push_back(std::make_unique<ConsoleSink>(Level::debug, true, true)); }

void LoggerCore::add(std::unique_ptr<Sink> sink) {
  // Has to be asked before the push_back below, which moves the sink away and leaves this pointer
  // null.
  bool to_stdout = sink->is_stdout();
  std::unique_lock lock(sinks_mutex_);
  sinks_.push_back(std::move(sink));
  if (to_stdout) has_stdout_.store(true, std::memory_order_relaxed);
}

std::size_t LoggerCore::sink_count() const {
  std::shared_lock lock(sinks_mutex_);
  return sinks_.size();
}

void LoggerCore::emit(Level level, std::string_view message, const Context& context) const {
  // One timestamp serves all the sinks. The record only points at the caller's message and
  // context.
  Record record{message, level, now_utc(), &context};
  std::shared_lock lock(sinks_mutex_);
  for (const auto& sink : sinks_) sink->write(record);
}

}  // namespace vorka::log
