// core/reserved_post.hpp: a post whose handler memory is taken up front.
//
//   ReservedPost wake;                          // made where an allocation may still fail
//   wake.post(ctx.get_executor(), [self] {});   // later, in a function that must not fail
//
// Asio allocates every handler it queues. A post from a destructor or another noexcept function
// (giving a connection back, waking a paused reading or a waiter) takes this block instead, so
// it cannot fail for want of memory: under an address-space limit that allocation failed and
// ended the process. One post at a time: a post while the last one is still queued allocates as
// any post does (and may throw). io_context executors only (an any_io_executor is unwrapped to
// one); another kind of executor allocates regardless.
// Threads: post from any thread; the block is free again once its handler starts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace vorka {

class ReservedPost {
  // The handlers posted here take 80 to 96 bytes queued (a larger one allocates as usual).
  static constexpr std::size_t block_bytes = 128;
  struct Block {
    alignas(std::max_align_t) unsigned char bytes[block_bytes];
    std::atomic<bool> taken{false};
  };

 public:
  // Holds the block while a handler lives in it, so the block outlives whoever posted.
  template <class T>
  struct Allocator {
    using value_type = T;
    std::shared_ptr<Block> block;
    explicit Allocator(std::shared_ptr<Block> b) noexcept : block(std::move(b)) {}
    template <class U>
    Allocator(const Allocator<U>& o) noexcept : block(o.block) {}
    T* allocate(std::size_t n) {
      if (n * sizeof(T) <= block_bytes && alignof(T) <= alignof(std::max_align_t) && !block->taken.exchange(true))
        return reinterpret_cast<T*>(block->bytes);
      return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
      if (reinterpret_cast<unsigned char*>(p) == block->bytes)
        block->taken.store(false);
      else
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const Allocator<U>& o) const noexcept {
      return block == o.block;
    }
  };

  template <class F>
  void post(const boost::asio::io_context::executor_type& ex, F f) {
    boost::asio::post(ex, boost::asio::bind_allocator(Allocator<void>(block_), std::move(f)));
  }
  template <class F>
  void post(const boost::asio::any_io_executor& ex, F f) {
    if (auto* io = ex.target<boost::asio::io_context::executor_type>())
      post(*io, std::move(f));
    else
      boost::asio::post(ex, std::move(f));
  }

 private:
  std::shared_ptr<Block> block_ = std::make_shared<Block>();
};

}  // namespace vorka
