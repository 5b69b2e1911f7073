// api/server/ws_frame_filter.cpp: the watch over a WebSocket client's frame headers.
#include "api/server/ws_frame_filter.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/json/utf8.hpp"

namespace vorka::api::server {
namespace {

// The codes RFC 6455 lets an endpoint send in a close frame (1014 is registered since).
bool sendable_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

FrameFilter::FrameFilter(std::string_view early) {
  if (early.empty()) return;
  reserve(early.size());
  std::memcpy(data_.get(), early.data(), early.size());
  end_ = early.size();
  ready_ = scan(data_.get(), scanned_, end_, ready_);
}

std::size_t FrameFilter::take(unsigned char* out, std::size_t n) {
  std::size_t k = std::min(n, ready_ - begin_);
  if (k) std::memcpy(out, data_.get() + begin_, k);
  begin_ += k;
  if (begin_ == end_) release();  // all handed on
  return k;
}

unsigned char* FrameFilter::prepare(std::size_t more) {
  reserve(more);
  return data_.get() + end_;
}

void FrameFilter::commit(std::size_t n) {
  end_ += std::min(n, capacity_ - end_);
  ready_ = scan(data_.get(), scanned_, end_, ready_);
}

std::size_t FrameFilter::filter_in_place(unsigned char* d, std::size_t n) {
  // Only called with nothing held, so the watch's state is at d[0].
  std::size_t looked = 0;
  std::size_t ready = scan(d, looked, n, 0);
  if (ready < n) {
    for (std::size_t i = 0; i < code_seen_ && i < 2; ++i) code_at_[i] -= ready;  // into data_ from here
    reserve(n - ready);
    std::memcpy(data_.get() + end_, d + ready, n - ready);
    end_ += n - ready;
    scanned_ = end_;
  }
  return ready;
}

// Room for `more` bytes after end_, with the bytes held moved to the front.
void FrameFilter::reserve(std::size_t more) {
  if (data_ && capacity_ - end_ >= more) return;
  const std::size_t held = end_ - begin_;
  const std::size_t capacity = held + more;
  auto fresh = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  if (held) std::memcpy(fresh.get(), data_.get() + begin_, held);
  end_ -= begin_;
  ready_ -= begin_;
  scanned_ -= begin_;
  if (code_seen_ == 1) code_at_[0] -= begin_;
  begin_ = 0;
  data_ = std::move(fresh);
  capacity_ = capacity;
}

void FrameFilter::release() {
  data_.reset();
  capacity_ = begin_ = end_ = ready_ = scanned_ = 0;
}

std::size_t FrameFilter::scan(unsigned char* d, std::size_t& looked, std::size_t size, std::size_t ready) {
  while (looked < size) {
    if (refused_) return looked = size;
    if (payload_left_ > 0) {
      if (close_code_ && code_seen_ < 2) {
        code_at_[code_seen_++] = looked++;
        --payload_left_;
        if (code_seen_ == 2) {
          unsigned code = (static_cast<unsigned>(d[code_at_[0]] ^ key_[0]) << 8) | (d[code_at_[1]] ^ key_[1]);
          close_code_value_ = static_cast<std::uint16_t>(code);
          if (code >= 5000) {
            d[code_at_[0]] = key_[0];  // code 0, which the framing layer refuses
            d[code_at_[1]] = key_[1];
            refused_ = true;
          } else if (code == 1014) {
            d[code_at_[0]] = key_[0] ^ (1000 >> 8);  // 1000, which it takes
            d[code_at_[1]] = key_[1] ^ (1000 & 0xFF);
          }
          ready = looked;
          if (payload_left_ == 0 && !refused_) finish_close();
        }
        continue;
      }
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - looked));
      if (watching_close_) {
        // A control frame's payload is at most 125 bytes (longer ones the framing layer refuses).
        std::size_t at = static_cast<std::size_t>(length_ - payload_left_);
        for (std::size_t j = 0; j < k && close_payload_.size() < 125; ++j)
          close_payload_ += static_cast<char>(d[looked + j] ^ key_[(at + j) % 4]);
      }
      looked += k;
      payload_left_ -= k;
      ready = looked;
      if (payload_left_ == 0 && watching_close_) finish_close();
      continue;
    }
    unsigned char& b = d[looked];
    const std::size_t i = header_seen_;
    if (i == 0) {
      opcode_ = b & 0x0F;
      // A control frame is one whole frame, and no extension gives meaning to the reserved
      // bits: the framing layer refuses such a frame (1002) once its header is read.
      bad_control_ = (opcode_ & 0x8) && (!(b & 0x80) || (b & 0x70));
    } else if (i == 1) {
      masked_ = (b & 0x80) != 0;
      unsigned len7 = b & 0x7F;
      extra_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      header_size_ = 2 + extra_ + (masked_ ? 4 : 0);
      length_ = extra_ ? 0 : len7;
    } else if (i < 2 + extra_) {
      if (extra_ == 8 && i == 2 && (b & 0x80)) huge_ = true;
      if (huge_ && i < 8) b = 0;  // leaves a length under 65536 in 8 bytes: not canonical
      length_ = (length_ << 8) | b;
    } else {
      key_[i - 2 - extra_] = b;
    }
    ++header_seen_;
    ++looked;
    if (header_seen_ >= 2 && header_seen_ == header_size_) {
      payload_left_ = length_;
      // A refused control frame is not watched: the framing layer's 1002 goes out as it makes
      // it, never as the echo of a client close.
      watching_close_ = opcode_ == 0x8 && masked_ && length_ <= 125 && !bad_control_;
      close_code_ = watching_close_ && length_ >= 2;
      close_payload_.clear();
      code_seen_ = 0;
      header_seen_ = 0;
      ready = looked;
      if (huge_ || bad_control_) {
        refused_ = true;
      } else if (length_ > max_frame) {
        // The header is whole in d here (an incomplete one is held until it is): its 8 length
        // bytes become 2^63 - 1, which no message limit admits.
        unsigned char* length_bytes = d + looked - header_size_ + 2;
        length_bytes[0] = 0x7F;
        std::fill(length_bytes + 1, length_bytes + 8, static_cast<unsigned char>(0xFF));
        refused_ = true;
      }
      if (!masked_) std::fill(std::begin(key_), std::end(key_), static_cast<unsigned char>(0));
      if (watching_close_ && length_ == 0) finish_close();
    }
  }
  return ready;
}

void FrameFilter::finish_close() {
  watching_close_ = false;
  ClientClose c;
  c.has_status = length_ >= 2;
  if (c.has_status) {
    c.code = close_code_value_;
    c.reason = close_payload_;
    c.bad_reason = !json::is_valid_utf8(c.reason);
    c.valid = sendable_close_code(c.code) && !c.bad_reason;
  } else {
    c.valid = length_ == 0;
  }
  client_close_ = std::move(c);
}

}  // namespace vorka::api::server
