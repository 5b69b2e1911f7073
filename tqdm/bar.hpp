// tqdm/bar.hpp: a terminal progress bar drawn on standard error: a counted bar or a spinner.
//
// No thread and no Python. Every operation locks the bar's mutex; one that makes a redraw due
// returns the bytes to write and the caller writes them (bar_write) after unlocking, so a
// caller that holds a bigger lock (the interpreter's) can let it go only around the write.
// Limits: bookkeeping (step count, rate) at most about once a millisecond (bursts of 10); redraws
// at most 20 a second (bursts of 20) while running, every change once finished. A disabled bar
// never draws. Nothing is drawn unless fd 2 is a terminal. A line never exceeds the terminal's
// width (TIOCGWINSZ; 80 when it reports 0 columns).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorka::tqdm {

using Clock = std::chrono::steady_clock;

// Token bucket over a coarse clock: `rate` tokens a second, at most `burst` saved up.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool take(Clock::time_point now) noexcept;

 private:
  double rate_, burst_, tokens_;
  Clock::time_point last_{};
};

struct Drawn {
  std::string bytes;  // empty: nothing to write
};

class Bar {
 public:
  explicit Bar(std::optional<std::uint64_t> length);  // absent: a spinner
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  Drawn advance(std::uint64_t n);  // the position saturates at 2^64 - 1
  Drawn set_description(std::string text);
  Drawn set_postfix(std::string text);
  Drawn finish();  // where the work left it: a bar let go or closed early is not shown as done
  void disable();  // finishes without drawing; the bar never draws again (its count goes on)

  std::uint64_t position() const;
  std::optional<std::uint64_t> length() const;
  double elapsed_seconds() const;  // since the start; 0 if the clock reads earlier
  double rate() const;             // position / elapsed; 0 when elapsed is not above 0
  bool finished() const;

  // The line as drawn now for a terminal of `columns` (tests and the fuzzer use this).
  std::string render(std::size_t columns) const;

 private:
  std::string render_locked(std::size_t columns, Clock::time_point now) const;
  Drawn offer_locked(Clock::time_point now, bool force);
  double shown_rate_locked(Clock::time_point now) const;

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> length_;
  std::uint64_t position_ = 0;
  std::string description_, postfix_;
  bool finished_ = false, disabled_ = false, on_screen_ = false, line_ended_ = false;
  Clock::time_point start_;
  std::uint64_t steps_ = 0;
  // Rate estimate: exponentially weighted, a measurement's weight falls to a tenth in 15 s. The
  // sum of the weights divides it, so the first measurements are the estimate rather than pulled
  // toward a seed. Measuring starts at the first advance: what came before it (the iterator's
  // first step comes microseconds after the bar is made) is no step.
  double rate_sum_ = 0, rate_weight_ = 0;
  bool rate_started_ = false;
  std::uint64_t rate_position_ = 0;
  Clock::time_point rate_at_;
  TokenBucket ticks_{1000, 10}, draws_{20, 20};
};

// Writes drawn bytes to fd 2 whole (one write when the kernel allows); errors are dropped.
void bar_write(const Drawn& drawn) noexcept;

// Terminal columns of fd 2 (80 when unknown or 0); 0 when fd 2 is not a terminal.
std::size_t terminal_columns() noexcept;

}  // namespace vorka::tqdm
