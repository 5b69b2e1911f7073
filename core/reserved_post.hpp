// core/reserved_post.hpp: a post whose handler memory is taken up front.
//
//   ReservedPost wake;                          // made where an allocation may still fail
//   wake.post(ctx.get_executor(), [self] {});   // later, in a function that must not fail
//
//   PostRoom<256> room;                         // inside an object the handler keeps alive
//   post_in(ex, &room, [keeper] {});            // the same, without a block of its own
//
// Asio allocates every handler it queues. A post from a destructor or another noexcept function
// (giving a connection back, waking a paused reading or a waiter, handing a failure to its
// waiter) places the handler in a room taken beforehand instead, so it cannot fail for want of
// memory: under an address-space limit that allocation failed and ended the process. One post
// at a time per room: a post while the last one is still queued allocates as any post does (and
// may throw); so does a handler larger than the room. io_context executors only (an
// any_io_executor is unwrapped to one); another kind of executor allocates regardless.
// ReservedPost holds its room in a block of its own that the queued handler keeps alive, so the
// poster may go; post_in takes a room that outlives the handler by other means (the handler
// holds the object the room is in).
// Threads: post from any thread; the room is free again once its handler starts.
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

template <std::size_t Bytes>
struct PostRoom {
  alignas(std::max_align_t) unsigned char bytes[Bytes];
  std::atomic<bool> taken{false};
};

// Places the queued operation in the room `Ptr` points at (a raw or a shared pointer).
template <class T, class Ptr>
struct RoomAllocator {
  using value_type = T;
  Ptr room;
  explicit RoomAllocator(Ptr r) noexcept : room(std::move(r)) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U, Ptr>& o) noexcept : room(o.room) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= sizeof room->bytes && alignof(T) <= alignof(std::max_align_t) && !room->taken.exchange(true))
      return reinterpret_cast<T*>(room->bytes);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == room->bytes)
      room->taken.store(false);
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const RoomAllocator<U, Ptr>& o) const noexcept {
    return room == o.room;
  }
};

template <class Ptr, class F>
void post_in(const boost::asio::io_context::executor_type& ex, Ptr room, F f) {
  boost::asio::post(ex, boost::asio::bind_allocator(RoomAllocator<void, Ptr>(std::move(room)), std::move(f)));
}
template <class Ptr, class F>
void post_in(const boost::asio::any_io_executor& ex, Ptr room, F f) {
  if (auto* io = ex.target<boost::asio::io_context::executor_type>())
    post_in(*io, std::move(room), std::move(f));
  else
    boost::asio::post(ex, std::move(f));
}

class ReservedPost {
  // The handlers posted here take 80 to 96 bytes queued.
  using Room = PostRoom<128>;

 public:
  template <class Executor, class F>
  void post(const Executor& ex, F f) {
    post_in(ex, room_, std::move(f));
  }

 private:
  std::shared_ptr<Room> room_ = std::make_shared<Room>();
};

}  // namespace vorka
