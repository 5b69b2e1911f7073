// core/rfc3339.cpp: RFC 3339 reading and writing on the <chrono> calendar types.
#include "core/rfc3339.hpp"

#include <cstdint>
#include <cstdio>

namespace vorka {
namespace {

// Each of these texts becomes the whole of Rfc3339Parse::error, so none may be empty: ok() takes
// an empty error for success.
constexpr const char* out_of_range = "input is out of range";
constexpr const char* impossible = "no possible date and time matching input";
constexpr const char* invalid = "input contains invalid characters";
constexpr const char* too_short = "premature end of input";
constexpr const char* trailing = "trailing input";

// A read position that moves forward over the text and keeps the first error it meets. A failed
// read leaves i on the offending character.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  const char* error = nullptr;

  bool at_end() const { return i >= s.size(); }
  // Exactly n digits; sets the error and returns -1 otherwise.
  int digits(int n) {
    // A sign or blank is refused like any other non-digit, so the result is never negative and -1
    // can only mean failure. The callers ask for at most 4 digits, far from overflowing an int.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return fail(too_short);
      char c = s[i];
      if (c < '0' || c > '9') return fail(invalid);
      v = v * 10 + (c - '0');
      ++i;
    }
    return v;
  }
  bool expect(char c) {
    if (at_end()) return fail(too_short), false;
    if (s[i] != c) return fail(invalid), false;
    ++i;
    return true;
  }
  // Returns -1 so that digits() can pass it straight on; expect() drops it and returns false.
  int fail(const char* e) {
    if (!error) error = e;
    return -1;
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

Rfc3339Parse parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Rfc3339Parse r;
  Cursor c{text};
  // Copies r out with the error set. r.value is still zero for every failure but the last range
  // check, so callers must test ok() before using it.
  auto done = [&](const char* e) {
    r.error = e;
    return r;
  };
  int year = c.digits(4);
  if (year < 0 || !c.expect('-')) return done(c.error);
  int month = c.digits(2);
  if (month < 0 || !c.expect('-')) return done(c.error);
  int day = c.digits(2);
  if (day < 0) return done(c.error);
  if (c.at_end()) return done(too_short);
  if (char sep = c.s[c.i]; sep == 'T' || sep == 't' || sep == ' ')
    ++c.i;
  else
    return done(invalid);
  int hour = c.digits(2);
  if (hour < 0 || !c.expect(':')) return done(c.error);
  int minute = c.digits(2);
  if (minute < 0 || !c.expect(':')) return done(c.error);
  int second = c.digits(2);
  if (second < 0) return done(c.error);
  std::int64_t nanos = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    std::size_t first = c.i;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0, which keeps a fraction of any length at or below 999,999,999.
    std::int64_t scale = 100'000'000;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      nanos += (c.s[c.i] - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
      ++c.i;
    }
    // A point needs at least one digit: "10:00:00." ends too early, "10:00:00.Z" is invalid.
    if (c.i == first) return done(c.at_end() ? too_short : invalid);
  }
  while (!c.at_end() && c.s[c.i] == ' ') ++c.i;
  if (c.at_end()) return done(too_short);
  int offset_minutes = 0;
  char o = c.s[c.i];
  if (o == 'Z' || o == 'z') {
    ++c.i;
  } else if (lower(o) == 'u') {
    if (c.s.size() - c.i < 3) return done(too_short);
    if (lower(c.s[c.i + 1]) != 't' || lower(c.s[c.i + 2]) != 'c') return done(invalid);
    c.i += 3;
  } else if (o == '+' || o == '-') {
    ++c.i;
    int oh = c.digits(2);
    if (oh < 0 || !c.expect(':')) return done(c.error);
    int om = c.digits(2);
    if (om < 0) return done(c.error);
    if (oh > 23 || om > 59) return done(out_of_range);
    // The sign comes from the character, not from the hour, so "-00:30" still gives -30.
    offset_minutes = (o == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return done(invalid);
  }
  if (!c.at_end()) return done(trailing);
  // Ranges wait until the whole text has been read, so a malformed tail is reported before a month
  // of 13.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return done(out_of_range);
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month lacks, such as 30 February, which pass the check above.
  if (!ymd.ok()) return done(impossible);
  r.value.seconds = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes};
  // The offset may carry the instant past a four-digit year, which no RFC 3339 text can hold.
  constexpr sys_seconds earliest = sys_days{std::chrono::year{0} / 1 / 1};
  // Whole seconds suffice for the limit, since the fraction only adds within the last second.
  constexpr sys_seconds latest = sys_days{std::chrono::year{10000} / 1 / 1} - seconds{1};
  if (r.value.seconds < earliest || r.value.seconds > latest) return done(out_of_range);
  r.value.nanos = static_cast<std::uint32_t>(nanos);
  return r;
}

UtcTime UtcTime::from(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // Floor, not truncation, keeps nanos non-negative before 1970: -0.5 s becomes second -1 plus
  // 500,000,000 ns.
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  return {s, static_cast<std::uint32_t>((t - s).count())};
}

std::string format_rfc3339(UtcTime t) {
  using namespace std::chrono;
  // Floor here too: second -1 falls on 1969-12-31 and leaves 23:59:59 as the time of day.
  auto day = floor<days>(t.seconds);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{t.seconds - day};
  std::uint32_t ns = t.nanos;
  char buf[48];
  int y = static_cast<int>(ymd.year());
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                        static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    // The coarsest unit is tried first: 500,000,000 gives ".500", 1,000 gives ".000001" and 1,500
    // gives ".000001500".
    if (ns % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", ns);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace vorka
