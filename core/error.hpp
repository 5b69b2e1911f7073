// core/error.hpp: the native error every component throws, and its message tables.
//
// Native code knows nothing of Python: it throws vorka::Error with a kind, and py::entry
// (core/py/entry.hpp) turns the kind into the matching Python exception at the boundary.
// Each component declares its messages once, in a table of ErrorEntry rows:
//
//   enum class Errc : std::uint8_t { empty_key, reply_too_large, count_ };
//   inline constexpr ErrorEntry<Errc> kv_errors[] = {
//       {Errc::empty_key,       ErrorKind::value, "key must not be empty"},
//       {Errc::reply_too_large, ErrorKind::value, "reply exceeds {} bytes"},
//   };
//   static_assert(table_in_order(kv_errors, Errc::count_));
//   throw make_error(kv_errors, Errc::reply_too_large, limit);
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorka {

// The Python exception a failure becomes; `internal` is the binding layer's internal-error class.
enum class ErrorKind : std::uint8_t {
  runtime,
  value,
  type,
  key,
  index,
  attribute,
  overflow,
  connection,
  timeout,
  os,
  not_implemented,
  stop_iteration,
  import,
  system,
  internal,
};

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
};

// Text of one argument of fill(): strings as they are, numbers in their shortest exact form.
inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, const char* s) { out.append(s); }
inline void append_piece(std::string& out, const std::string& s) { out.append(s); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
inline void append_piece(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class N>
  requires(std::is_arithmetic_v<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
void append_piece(std::string& out, N n) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, ec == std::errc{} ? end : buf);
}

// fill("HTTP status {}: {}", 404, "x"): each "{}" takes the next argument; surplus "{}" stay as written.
template <class... A>
std::string fill(std::string_view pattern, const A&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(A));
  std::size_t pos = 0;
  if constexpr (sizeof...(A) > 0) {
    auto next = [&](const auto& arg) {
      auto at = pattern.find("{}", pos);
      if (at == std::string_view::npos) return;
      out.append(pattern.substr(pos, at - pos));
      append_piece(out, arg);
      pos = at + 2;
    };
    (next(args), ...);
  }
  out.append(pattern.substr(pos));
  return out;
}

template <class E>
struct ErrorEntry {
  E code;
  ErrorKind kind;
  std::string_view text;
};

template <class E, std::size_t N>
constexpr bool table_in_order(const ErrorEntry<E> (&table)[N], E count) {
  if (N != static_cast<std::size_t>(count)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].code) != i) return false;
  return true;
}

template <class E, std::size_t N, class... A>
Error make_error(const ErrorEntry<E> (&table)[N], E code, const A&... args) {
  const auto& row = table[static_cast<std::size_t>(code)];
  return Error(row.kind, fill(row.text, args...));
}

}  // namespace vorka
