// core/error.hpp: the native error every component throws, and its message tables.
//
// Native code knows nothing of Python: it throws vorka::Error with a kind, and py::entry
// (core/py/entry.hpp) turns the kind into the matching Python exception at the boundary.
// Each component declares its messages once, in an ErrorTable: one row per code, in code order
// (checked when it compiles), each with the Python kind and the fixed text:
//
//   enum class Errc : std::uint8_t { empty_key, reply_too_large, count_ };
//   inline constexpr ErrorTable<Errc> kv_errors{
//       {Errc::empty_key,       ErrorKind::value, "key must not be empty"},
//       {Errc::reply_too_large, ErrorKind::value, "reply exceeds {} bytes"},
//   };
//   throw kv_errors.error(Errc::reply_too_large, limit);  // vorka::Error, ValueError in Python
//   std::string t = kv_errors.text(Errc::reply_too_large, limit);  // the filled text alone
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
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

// A component's errors: codes 0 .. E::count_ - 1, one row each, given in code order.
template <class E>
class ErrorTable {
 public:
  static constexpr std::size_t size = static_cast<std::size_t>(E::count_);

  // consteval: a missing, surplus or misplaced row stops the build.
  consteval ErrorTable(std::initializer_list<ErrorEntry<E>> rows) {
    if (rows.size() != size) throw "an error table needs one row per code";
    std::size_t i = 0;
    for (const ErrorEntry<E>& row : rows) {
      if (static_cast<std::size_t>(row.code) != i) throw "error table rows must follow the code order";
      rows_[i++] = row;
    }
  }

  constexpr const ErrorEntry<E>& operator[](E code) const { return rows_[static_cast<std::size_t>(code)]; }
  // The row's text with each "{}" filled by the next argument.
  template <class... A>
  std::string text(E code, const A&... args) const {
    return vorka::fill((*this)[code].text, args...);
  }
  // The row as the error to throw.
  template <class... A>
  Error error(E code, const A&... args) const {
    return Error((*this)[code].kind, text(code, args...));
  }

 private:
  ErrorEntry<E> rows_[size]{};
};

}  // namespace vorka
