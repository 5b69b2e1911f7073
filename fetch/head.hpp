// fetch/head.hpp: collecting a response head from the header lines libcurl hands over.
//
//   HeadCollector head;
//   head.line("HTTP/1.1 200 OK\r\n"); head.line("Set-Cookie: a=1\r\n"); head.line("\r\n");
//   head.complete()  // true: a final (non-1xx) head ended
//
// libcurl reports every head of an exchange, 1xx interim ones included: a status line starts
// a new head. Names are lower-cased; every field line is one entry, in arrival order, so each
// value of a repeated name stays on its own (header_value joins them for one-text readers).
// A value is kept as UTF-8 when it is valid UTF-8,
// else read as Latin-1. Obsolete line folding continues the previous value; trailer lines after
// a complete head are ignored. The collected head
// is capped at max_head_bytes: an endless head fails instead of growing without end.
// Threads: one collector per transfer, used on its io thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::fetch {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // lower-case names, one per line

// The one text of a name (lower-case) in `headers`: its values joined with ", " in arrival
// order, or nullopt when absent. Set-Cookie values are never joined (a cookie's Expires holds a
// comma, RFC 6265): its one text is the first value.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view lower_name);

// Every name once, in order of first arrival, with its header_value.
HeaderList joined_headers(const HeaderList& headers);

class HeadCollector {
 public:
  static constexpr std::size_t max_head_bytes = 256 * 1024;

  // Feeds one line (with or without its CR LF). False when the head is malformed or too large.
  bool line(std::string_view text);
  void reset();

  bool complete() const noexcept { return complete_; }
  bool started() const noexcept { return status_ != 0; }
  std::uint16_t status() const noexcept { return status_; }
  const HeaderList& headers() const noexcept { return headers_; }
  HeaderList take_headers() { return std::move(headers_); }
  const std::string* find(std::string_view lower_name) const;  // the first value

 private:
  bool status_line(std::string_view text);
  void add(std::string_view name, std::string_view value);

  HeaderList headers_;
  std::uint16_t status_ = 0;
  std::size_t bytes_ = 0;
  bool complete_ = false;
};

// UTF-8 text as it is; any other bytes read as Latin-1 (each byte one code point).
std::string header_text(std::string_view raw);

}  // namespace vorka::fetch
