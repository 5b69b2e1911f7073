// kv/frame.hpp: reading one response frame from whatever bytes arrive (the socket, or a byte
// string in the fuzz target).
//
//   KvFrameReader r;
//   while (!r.arrived(recv(fd, r.space().data(), r.space().size(), 0))) {}
//   KvFrame f = r.take();
//
// Exact-size reads, no read-ahead: space() never reaches past the frame's end, so after a
// complete frame the stream stands at the next one. A declared length above max_payload fails
// before anything is allocated; below it, memory follows the bytes that actually arrive.
#pragma once

#include "kv/error.hpp"
#include "kv/value.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace vorka::kv {

struct KvFrame {
  std::uint8_t status = 0;
  std::string payload;
};

class KvFrameReader {
 public:
  // Where the next bytes go; never empty before the frame is complete.
  std::span<char> space() {
    if (head_got_ < sizeof head_) return {head_ + head_got_, sizeof head_ - head_got_};
    std::size_t have = got_;
    if (have == frame_.payload.size()) {
      // Small payloads get their final size at once; a large one grows with what has arrived
      // (at most doubling), so a declared length alone never costs memory.
      constexpr std::size_t first_chunk = 64 * 1024;
      frame_.payload.resize(have + std::min<std::size_t>(len_ - have, std::max(first_chunk, have)));
    }
    return {frame_.payload.data() + have, frame_.payload.size() - have};
  }

  // `n` bytes (n > 0) were written into space(); true once the frame is complete. Throws
  // KvError: a status above 2 or a declared length above the limit as soon as the head is in,
  // a status-2 frame (the server's error) once it has been read whole.
  bool arrived(std::size_t n) {
    if (head_got_ < sizeof head_) {
      head_got_ += n;
      if (head_got_ < sizeof head_) return false;
      frame_.status = static_cast<std::uint8_t>(head_[0]);
      if (frame_.status > 2) throw kv_protocol(KvProtocolError::InvalidCommand, frame_.status);
      len_ = static_cast<std::uint32_t>(get_be(head_ + 1, 4));
      if (len_ > max_payload) throw kv_protocol(KvProtocolError::PayloadTooLarge, len_);
    } else {
      got_ += n;
    }
    if (got_ < len_) return false;
    clean_ = true;
    if (frame_.status == 2) throw kv_server(frame_.payload);
    return true;
  }

  // True only when the frame was read in full and its status is 0 to 2: the stream is then in
  // step, whatever the status says.
  bool clean() const noexcept { return clean_; }

  KvFrame take() noexcept { return std::move(frame_); }

 private:
  char head_[5];
  std::size_t head_got_ = 0, got_ = 0;
  std::uint32_t len_ = 0;
  bool clean_ = false;
  KvFrame frame_;
};

}  // namespace vorka::kv
