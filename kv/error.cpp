// kv/error.cpp: message texts of the client's errors.
#include "kv/error.hpp"

#include "core/json/utf8.hpp"

namespace vorka::kv {

// Only the first four cases print `value`; the others ignore it, so callers may leave it at its
// default of 0.
std::string protocol_text(KvProtocolError e, std::uint64_t value) {
  switch (e) {
    case KvProtocolError::Io: return fill("IO error: {}", value);
    case KvProtocolError::InvalidCommand: return fill("Invalid command: {}", value);
    case KvProtocolError::InvalidValueType: return fill("Invalid value type: {}", value);
    // The limit is spelled out in the text, so it must change together with max_payload (64 << 20
    // = 67108864); a declared length of 67108865 is the first to be refused.
    case KvProtocolError::PayloadTooLarge: return fill("Payload too large: {} bytes (max 64MB)", value);
    case KvProtocolError::InvalidUtf8: return "Invalid UTF-8 string";
    case KvProtocolError::UnexpectedEof: return "Unexpected end of data";
    case KvProtocolError::UnexpectedData: return "unexpected bytes on an idle connection";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "Unexpected end of data";
}

// Maps to ErrorKind::connection, unlike the runtime kinds below, and adds no prefix: the caller's
// text is the whole message.
KvError kv_io(std::string text) { return KvError(KvErrorKind::Io, ErrorKind::connection, std::move(text)); }

KvError kv_protocol(KvProtocolError e, std::uint64_t value) {
  return KvError(KvErrorKind::Protocol, ErrorKind::runtime, "Protocol error: " + protocol_text(e, value));
}

// The text names the values first, the reverse of the parameters: (3, 2) reads "2 values in the
// reply for 3 keys".
KvError kv_value_count(std::size_t keys, std::size_t values) {
  return KvError(KvErrorKind::Protocol, ErrorKind::runtime,
                 fill("Protocol error: {} values in the reply for {} keys", values, keys));
}

KvError kv_server(std::string_view payload) {
  std::string text = "Server error: ";
  json::append_utf8_lossy(text, payload);
  return KvError(KvErrorKind::Server, ErrorKind::runtime, std::move(text));
}

KvError kv_pool_timeout() {
  return KvError(KvErrorKind::PoolTimeout, ErrorKind::runtime, "Connection pool timeout");
}

}  // namespace vorka::kv
