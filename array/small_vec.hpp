// array/small_vec.hpp: a vector of trivially copyable values that keeps a few of them inline.
//
// Arrays of a handful of elements (and nearly every dims list) live inside the Python object
// with no heap allocation: the call overhead of small arrays is dominated by malloc otherwise.
// Growth never value-initialises: `resize_uninit` leaves new slots unwritten, so an 80 MB result
// is not zeroed before the kernel writes it. Allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace vorka::array {

// Memory for large buffers: aligned to 2 MiB and marked for transparent huge pages, so an 80 MB
// result takes a few dozen page faults instead of twenty thousand. Freed with std::free.
// Returns nullptr when the memory cannot be had.
void* alloc_large(std::size_t bytes) noexcept;
inline constexpr std::size_t large_bytes = std::size_t{4} << 20;

template <class T, std::size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVec() noexcept = default;
  SmallVec(std::initializer_list<T> init) { assign(init.begin(), init.size()); }
  SmallVec(const T* p, std::size_t n) { assign(p, n); }
  SmallVec(const SmallVec& o) { assign(o.data(), o.size()); }
  SmallVec(SmallVec&& o) noexcept { take(std::move(o)); }
  SmallVec& operator=(const SmallVec& o) {
    if (this != &o) {
      size_ = 0;
      assign(o.data(), o.size());
    }
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      release();
      take(std::move(o));
    }
    return *this;
  }
  ~SmallVec() { release(); }

  // n values with unspecified contents.
  static SmallVec uninit(std::size_t n) {
    SmallVec v;
    v.resize_uninit(n);
    return v;
  }

  T* data() noexcept { return heap_ ? heap_ : inline_; }
  const T* data() const noexcept { return heap_ ? heap_ : inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& back() noexcept { return data()[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(T);
    auto* p = static_cast<T*>(bytes >= large_bytes ? alloc_large(bytes) : std::malloc(bytes));
    if (!p) throw std::bad_alloc();
    if (size_) std::memcpy(p, data(), size_ * sizeof(T));
    if (heap_) std::free(heap_);
    heap_ = p;
    cap_ = n;
  }
  void resize_uninit(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(T v) {
    if (size_ == capacity()) reserve(size_ < 8 ? 16 : size_ * 2);
    data()[size_++] = v;
  }
  void pop_back() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }
  void erase_at(std::size_t i) noexcept {
    std::memmove(data() + i, data() + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
  }

  friend bool operator==(const SmallVec& a, const SmallVec& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_ * sizeof(T)) == 0);
  }

 private:
  std::size_t capacity() const noexcept { return heap_ ? cap_ : N; }
  void assign(const T* p, std::size_t n) {
    resize_uninit(n);
    if (n) std::memcpy(data(), p, n * sizeof(T));
  }
  void take(SmallVec&& o) noexcept {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = std::exchange(o.heap_, nullptr);
      cap_ = o.cap_;
    } else {
      std::memcpy(inline_, o.inline_, sizeof inline_);  // a fixed size: a few moves, no call
    }
    o.size_ = 0;
  }
  void release() noexcept {
    if (heap_) std::free(heap_);
    heap_ = nullptr;
    size_ = 0;
  }

  T* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  T inline_[N];
};

}  // namespace vorka::array
