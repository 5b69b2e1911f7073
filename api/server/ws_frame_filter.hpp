// api/server/ws_frame_filter.hpp: FrameFilter, the watch over a WebSocket client's bytes on
// their way to the framing layer. No I/O (api/server/websocket_session.cpp reads for it).
//
// Frame headers are followed, and what the framing layer would get wrong is turned into what it
// refuses or takes as meant:
// - a 64-bit length with its top bit set (it would answer 1009, message too big) becomes a
//   length under 65536 in 8 bytes (not canonical: 1002);
// - a frame longer than max_frame becomes a length past any message limit, so the framing layer
//   refuses it with 1009 on its header, before any payload is buffered;
// - a control frame with FIN clear or a reserved bit set passes unwatched, so the framing
//   layer's refusal (1002) is never taken for the client's close;
// - a close code of 5000 or more (it would echo it) becomes code 0 (1002); the registered code
//   1014, which it refuses, reaches it as 1000.
// The client's close frame is kept (client_close()): what the session hands to Python and
// echoes, with its reason, which the framing layer neither echoes nor checks by RFC 6455's codes.
// Bytes are handed on once the watch has decided on them: an incomplete header, or a close
// frame's incomplete code, is held until the rest arrives (16 bytes at most). After a refusal
// everything passes unwatched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorka::api::server {

// A close frame the client sent, unmasked.
struct ClientClose {
  bool has_status = false;  // false: an empty close frame
  std::uint16_t code = 0;
  std::string reason;
  // The close code is one RFC 6455 allows on the wire and the reason is UTF-8. When not, the
  // framing layer answers with its own close (1002), except for a reason that is not UTF-8:
  // that one is answered 1007.
  bool valid = true;
  bool bad_reason = false;
};

// Frames are at most this long (16 MiB), whatever the message limit.
inline constexpr std::uint64_t max_frame = 16u << 20;

class FrameFilter {
 public:
  FrameFilter() = default;
  explicit FrameFilter(std::string_view early);  // bytes that came before the first read

  // Nothing is held: the next read may go straight into the caller's buffer.
  bool empty() const noexcept { return end_ == 0; }
  // Held bytes that are decided on and wait to be handed on.
  bool has_ready() const noexcept { return ready_ > begin_; }
  // Copies up to n of them out; returns how many.
  std::size_t take(unsigned char* out, std::size_t n);

  // A read that joins the held bytes: where to put up to `more` bytes, then how many came.
  unsigned char* prepare(std::size_t more);
  std::size_t room() const noexcept { return capacity_ - end_; }
  void commit(std::size_t n);

  // A read straight into the caller's buffer d[0, n): watched there; returns how many bytes
  // may be handed on now (the rest is held).
  std::size_t filter_in_place(unsigned char* d, std::size_t n);

  // The client's close frame, once it has passed whole (not after a refusal).
  const std::optional<ClientClose>& client_close() const noexcept { return client_close_; }

 private:
  void reserve(std::size_t more);
  void release();
  void finish_close();
  std::size_t scan(unsigned char* d, std::size_t& looked, std::size_t size, std::size_t ready);

  // Held bytes: data_[begin_, end_) is read and not handed on yet; the watch looked at it up to
  // scanned_ and decided on it up to ready_. Only while something is held.
  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0, ready_ = 0, scanned_ = 0;
  // The frame being watched.
  std::size_t header_seen_ = 0, header_size_ = 0, extra_ = 0;
  std::uint64_t length_ = 0, payload_left_ = 0;
  unsigned opcode_ = 0;
  bool masked_ = false, huge_ = false, close_code_ = false, refused_ = false, bad_control_ = false;
  bool watching_close_ = false;  // a masked close frame: its payload is kept
  std::uint16_t close_code_value_ = 0;
  unsigned char key_[4] = {};
  std::size_t code_seen_ = 0;
  std::size_t code_at_[2] = {};  // where the close code's bytes are, in the buffer being scanned
  std::string close_payload_;    // of the close frame being watched, unmasked
  std::optional<ClientClose> client_close_;
};

}  // namespace vorka::api::server
