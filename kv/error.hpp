// kv/error.hpp: the client's failures, as native errors the binding layer maps to Python.
//
//   throw kv_protocol(KvProtocolError::UnexpectedEof);      // RuntimeError "Protocol error: ..."
//   throw kv_io("early eof");                                // ConnectionError "early eof"
//
// A KvError is a vorka::Error whose ErrorKind is the Python class of its kind, so a failure
// thrown on an io thread reaches the awaiting code through the bridge unchanged.
// Threads: plain values.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::kv {

enum class KvErrorKind : std::uint8_t { Io, Protocol, Server, KeyNotFound, PoolTimeout };

enum class KvProtocolError : std::uint8_t {
  Io, InvalidCommand, InvalidValueType, PayloadTooLarge, InvalidUtf8, UnexpectedEof,
  UnexpectedData,  // bytes waiting on a connection before its command was sent
};

// The largest payload sent or accepted; a declared length above it fails before allocating.
inline constexpr std::uint32_t max_payload = 64u << 20;
// Nesting of lists and maps in a value, in both directions.
inline constexpr unsigned max_depth = 128;
// Fields written as unsigned 16-bit lengths and counts.
inline constexpr std::size_t max_short = 65535;

class KvError : public Error {
 public:
  KvError(KvErrorKind kind, ErrorKind py, std::string message)
      : Error(py, std::move(message)), kind_(kind) {}
  KvErrorKind kv_kind() const noexcept { return kind_; }

 private:
  KvErrorKind kind_;
};

// The protocol error's own text ("Unexpected end of data"); `value` is the carried number.
std::string protocol_text(KvProtocolError e, std::uint64_t value = 0);

KvError kv_io(std::string text);
KvError kv_protocol(KvProtocolError e, std::uint64_t value = 0);
KvError kv_server(std::string_view payload);  // invalid UTF-8 replaced by U+FFFD
KvError kv_value_count(std::size_t keys, std::size_t values);  // an MGET reply that does not pair with its keys
KvError kv_pool_timeout();

// A protocol error raised while decoding, before it becomes a KvError.
struct DecodeError {
  KvProtocolError kind;
  std::uint64_t value = 0;
};

}  // namespace vorka::kv
