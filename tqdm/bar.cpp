// tqdm/bar.cpp: progress bar state, limits and the line it draws.
#include "tqdm/bar.hpp"

#include "core/text/unicode.hpp"
#include "util/human.hpp"
#include "util/terminal_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vorka::tqdm {
namespace {

constexpr std::array<std::string_view, 29> spinner_frames{
    "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
    "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
// Each is one column wide but three bytes in UTF-8, which the reserve in render_locked counts on.
constexpr std::string_view filled = "█", empty = "░";
constexpr std::string_view erase_line = "\r\x1b[K";  // erase first: a full-width line leaves the cursor pending a wrap
constexpr std::string_view line_up = "\x1b[A";

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Display columns: one per code point, none for SGR sequences.
std::size_t columns_of(std::string_view text) {
  std::size_t cols = 0, pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      // An escape sequence is taken to run through the next 'm'; one without an 'm' swallows the
      // rest of the text and counts no columns.
      auto m = text.find('m', pos);
      pos = m == std::string_view::npos ? text.size() : m + 1;
      continue;
    }
    next_char(text, pos);
    ++cols;
  }
  return cols;
}

// The longest prefix of at most `cols` columns, SGR sequences whole, colours reset after a cut.
void append_columns(std::string& out, std::string_view text, std::size_t cols) {
  std::size_t pos = 0, used = 0;
  bool coloured = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (text[pos] == '\x1b') {
      auto m = text.find('m', pos);
      pos = m == std::string_view::npos ? text.size() : m + 1;
      out.append(text.substr(at, pos - at));
      coloured = true;
      continue;
    }
    // Tested after the escape branch, so sequences that follow the last fitting character, such as
    // a closing colour reset, are still copied.
    if (used == cols) break;
    next_char(text, pos);
    out.append(text.substr(at, pos - at));
    ++used;
  }
  // The reset is added whenever a sequence was copied, cut or not. For "\x1b[31mabc" and 2 columns
  // the result is the colour, "ab" and the reset.
  if (coloured) out += "\x1b[0m";
}

// No terminal is wider than 65,535 columns (the window size is 16 bits): a longer text is cut
// when set, so a huge description costs nothing per draw.
constexpr std::size_t max_text_columns = 65535;

std::string safe(std::string text) {
  // The byte count is at least the column count, so a plain text within the limit in bytes needs
  // no column count. Other texts are escaped first and then cut, so the limit applies to what is
  // drawn.
  if (util::terminal_plain(text) && text.size() <= max_text_columns) return text;
  std::string escaped;
  util::append_terminal_safe(escaped, text);
  std::string out;
  append_columns(out, escaped, max_text_columns);
  return out;
}

}  // namespace

bool TokenBucket::take(Clock::time_point now) noexcept {
  // A default last_ means no earlier call, so the first call adds nothing and spends from the
  // tokens already there.
  if (last_ != Clock::time_point{}) {
    double gained = seconds_between(last_, now) * rate_;
    // Tokens are fractional and capped at burst_: at a rate of 10, a gap of 0.25 s adds 2.5.
    // Refused calls therefore lose no fraction when last_ moves on.
    if (gained > 0) tokens_ = std::min(burst_, tokens_ + gained);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Bar::Bar(std::optional<std::uint64_t> length) : length_(length), start_(Clock::now()) {}

Drawn Bar::advance(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // Saturates at the maximum instead of wrapping to a small position. It runs before the early
  // returns, so a disabled bar still counts.
  position_ = position_ > UINT64_MAX - n ? UINT64_MAX : position_ + n;
  if (disabled_) return {};
  auto now = Clock::now();
  // Limits how often the clock reading becomes a rate sample. Units from skipped calls are not
  // lost: position_ holds them, and the next sample measures them against rate_position_.
  if (!ticks_.take(now)) return {};
  ++steps_;
  double dt = seconds_between(rate_at_, now);
  if (rate_started_ && dt > 0) {
    double measured = static_cast<double>(position_ - std::min(position_, rate_position_)) / dt;
    // The weight a measurement of dt seconds gets: 1 - 0.1^(dt / 15), from expm1 so that steps of
    // microseconds keep their digits.
    double fresh = -std::expm1(dt / 15.0 * std::log(0.1));
    // The sum and its weight decay alike, so their quotient is a weighted average. From 0 and 0, a
    // sample of 100/s over 15 s has fresh = 0.9, giving 90 and 0.9, which shown_rate_locked turns
    // back into 100.
    rate_sum_ = (1 - fresh) * rate_sum_ + fresh * measured;
    rate_weight_ = (1 - fresh) * rate_weight_ + fresh;
  }
  // The first sample only sets the baseline. When dt is not positive the baseline stays, so the
  // units are measured by a later sample.
  if (!rate_started_ || dt > 0) {
    rate_started_ = true;
    rate_position_ = position_;
    rate_at_ = now;
  }
  return offer_locked(now, false);
}

Drawn Bar::set_description(std::string text) {
  std::lock_guard lock(mutex_);
  // Stored even when the redraw limit suppresses this draw; the next draw shows it.
  description_ = safe(std::move(text));
  return offer_locked(Clock::now(), false);
}

Drawn Bar::set_postfix(std::string text) {
  std::lock_guard lock(mutex_);
  postfix_ = safe(std::move(text));
  return offer_locked(Clock::now(), false);
}

Drawn Bar::finish() {
  std::lock_guard lock(mutex_);
  // Set before the draw, so that the last line shows the overall rate and ends with a newline. The
  // position is not moved to the length.
  finished_ = true;
  return offer_locked(Clock::now(), true);
}

void Bar::disable() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  disabled_ = true;
}

std::uint64_t Bar::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
std::optional<std::uint64_t> Bar::length() const {
  std::lock_guard lock(mutex_);
  return length_;
}
bool Bar::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

double Bar::elapsed_seconds() const { return std::max(0.0, seconds_between(start_, Clock::now())); }

double Bar::rate() const {
  double elapsed = elapsed_seconds();
  // position() locks mutex_ itself, so calling this with the mutex held would lock it twice.
  return elapsed > 0 ? static_cast<double>(position()) / elapsed : 0.0;
}

// A running bar shows the smoothed recent rate, a finished one its average over the whole run: 200
// units in 4 s give 50/s.
double Bar::shown_rate_locked(Clock::time_point now) const {
  if (!finished_) return rate_weight_ > 0 ? rate_sum_ / rate_weight_ : 0.0;
  double elapsed = seconds_between(start_, now);
  return elapsed > 0 ? static_cast<double>(position_) / elapsed : 0.0;
}

std::string Bar::render(std::size_t columns) const {
  std::lock_guard lock(mutex_);
  return render_locked(columns, Clock::now());
}

std::string Bar::render_locked(std::size_t columns, Clock::time_point now) const {
  std::string line;
  // Without a length there is no bar, and the description is not drawn; a blank replaces the
  // spinner once finished.
  if (!length_) {  // "{spinner} {msg}"
    std::string text(finished_ ? std::string_view(" ") : spinner_frames[steps_ % spinner_frames.size()]);
    text += ' ';
    text += postfix_;
    append_columns(line, text, columns);
    return line;
  }
  // "{desc}{wide_bar} {pos}/{len} [{elapsed}<{eta}, {per_sec}]"
  double rate = shown_rate_locked(now);
  double eta = 0;
  // The min keeps the unsigned subtraction from wrapping when the position has passed the length.
  // The estimate stays 0 while no rate is known.
  if (!finished_ && rate > 0) eta = static_cast<double>(*length_ - std::min(*length_, position_)) / rate;
  std::string tail = " " + std::to_string(position_) + "/" + std::to_string(*length_) + " [" +
                     util::compact_duration(std::max(0.0, seconds_between(start_, now))) + "<" +
                     util::compact_duration(eta) + ", " + util::rate_text(rate) + "]";
  std::size_t fixed = columns_of(description_) + columns_of(tail);
  // The bar gets what the texts leave: 80 columns less 10 of description and 30 of tail give 40
  // cells, and none when the texts already fill the line.
  std::size_t width = columns > fixed ? columns - fixed : 0;
  // A length of zero counts as complete, which avoids 0/0.
  double fraction = *length_ == 0 ? 1.0
                                  : std::clamp(static_cast<double>(position_) / static_cast<double>(*length_), 0.0, 1.0);
  // Rounding down keeps the last cell empty until the end: 99 of 100 over 40 cells is 39.6, drawn
  // as 39.
  auto full = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(width)));
  full = std::min(full, width);
  std::string text = description_;
  text.reserve(text.size() + width * 3 + tail.size());
  for (std::size_t i = 0; i < width; ++i) text += i < full ? filled : empty;
  text += tail;
  // Cuts the line when description and tail alone exceed the terminal, since a wrapped line could
  // not be erased as one.
  append_columns(line, text, columns);
  return line;
}

// Returns the bytes to write, or an empty Drawn for no draw. The caller holds mutex_. line_ended_
// assumes that returned bytes reach the terminal in order.
Drawn Bar::offer_locked(Clock::time_point now, bool force) {
  if (disabled_) return {};
  // Finished bars draw every change; running ones within the redraw limit.
  if (!force && !finished_ && !draws_.take(now)) return {};
  std::size_t columns = terminal_columns();
  if (columns == 0) return {};
  Drawn d;
  if (line_ended_) d.bytes += line_up;  // a finished bar redraws its own line
  d.bytes += erase_line;
  d.bytes += render_locked(columns, now);
  // After a finished line the cursor sits one line below, so a later set_postfix first moves up
  // and then redraws.
  line_ended_ = finished_;
  if (finished_) d.bytes += '\n';
  on_screen_ = true;
  return d;
}

void bar_write(const Drawn& drawn) noexcept {
  std::string_view data = drawn.bytes;
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried and a partial one continues with the remainder; on other
      // errors the rest of the line is dropped.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t terminal_columns() noexcept {
  // Zero means that standard error is not a terminal, and offer_locked then draws nothing. A
  // terminal that reports no width is treated as 80 columns.
  if (!::isatty(2)) return 0;
  winsize ws{};
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

}  // namespace vorka::tqdm
