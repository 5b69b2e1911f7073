// fetch/body.hpp: Body, a response body buffer grown with realloc.
//
// glibc moves a large block with mremap, so growing a big body costs no second copy. The
// buffer has no limit of its own: a failed allocation is reported (append returns false) and
// the transfer fails with MemoryError; nothing is reserved from sizes a peer declares
// beyond `reserve_cap`.
// Threads: plain data; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/interrupt.hpp"

namespace vorka::fetch {

class Body {
 public:
  static constexpr std::size_t reserve_cap = 8u << 20;  // a Content-Length reserves at most 8 MiB
  static constexpr std::size_t drain_step = 4u << 20;   // 4 MiB: few reallocs, little overlap

  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Body(Body&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Body& operator=(Body&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~Body() { std::free(data_); }

  bool reserve(std::size_t n) {
    if (n <= cap_) return true;
    void* p = std::realloc(data_, n);
    if (!p) return false;
    data_ = static_cast<char*>(p);
    cap_ = n;
    return true;
  }
  bool append(const char* p, std::size_t n) {
    if (n > cap_ - size_) {
      std::size_t want = size_ + n;
      if (want < size_) return false;
      std::size_t grown = cap_ < 64 ? 64 : cap_ + cap_ / 2;
      if (!reserve(grown > want ? grown : want)) return false;
    }
    if (n) std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  void clear() noexcept { size_ = 0; }

  // Copies the bytes to out (size() bytes) and frees the buffer on the way, back to front, a
  // step at a time: realloc shrinks a large block in place and gives its tail pages back, so
  // the body and its copy never both hold the whole size at once. An interrupt point per step
  // (core/interrupt.hpp): a stopped drain leaves the body valid, holding what was not copied.
  void drain_into(char* out) {
    while (size_ > 0) {
      interrupt_point(drain_step);
      std::size_t step = size_ < drain_step ? size_ : drain_step;
      size_ -= step;
      std::memcpy(out + size_, data_ + size_, step);
      if (size_ == 0) break;
      if (void* p = std::realloc(data_, size_)) {
        data_ = static_cast<char*>(p);
        cap_ = size_;
      }
    }
    std::free(std::exchange(data_, nullptr));
    cap_ = 0;
  }

  std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  std::size_t size() const noexcept { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

}  // namespace vorka::fetch
