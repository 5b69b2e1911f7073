// core/spawn_on.hpp: starting a coroutine on an io context from a thread that does not run it.
//
//   spawn_on(conn->context(), recover(pool, conn), asio::detached);  // std::bad_alloc: nothing started
//
// co_spawn called off the context's thread moves the new coroutine over from inside its first
// step, with a post that allocates. When that allocation fails the coroutine is destroyed
// unfinished, and its destruction posts as well, inside the unwinding: a second failure there
// ends the process. spawn_on posts a plain handler that spawns the coroutine on the context's
// own thread, where it starts in place: a failed post throws from here with nothing started (the
// coroutine, never run, is destroyed here; so is the completion handler, never called).
//
// The first step still hands the coroutine over through a type-erased function that Asio
// allocates even where it runs it at once, with the same failure mode. So the posted handler
// leaves a block for it in the thread's cache of such blocks first, which that step takes without
// an allocation. Where not even that block can be had, the coroutine is not started and the
// completion handler is called with the std::bad_alloc.
// Threads: any; never touches Python.
#pragma once

#include <boost/asio/async_result.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>

namespace vorka {

namespace spawn_detail {
// The function that resumes a coroutine takes 24 bytes (its call's pointer, the frame's, an
// empty allocator); a block already kept that is at least this large serves.
constexpr std::size_t function_block_bytes = 32;

inline void keep_function_block() {
  namespace detail = boost::asio::detail;
  using Tag = detail::thread_info_base::executor_function_tag;
  detail::thread_info_base* here = detail::thread_context::top_of_thread_call_stack();
  void* block = detail::thread_info_base::allocate(Tag(), here, function_block_bytes);
  detail::thread_info_base::deallocate(Tag(), here, block, function_block_bytes);
}
}  // namespace spawn_detail

template <class T, class Handler>
void spawn_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> work, Handler handler) {
  boost::asio::post(ctx, [&ctx, work = std::move(work), handler = std::move(handler)]() mutable {
    try {
      spawn_detail::keep_function_block();
    } catch (const std::bad_alloc&) {
      // As co_spawn would complete it (a token, asio::detached say, made into its handler).
      auto complete = [e = std::current_exception()](auto done) {
        if constexpr (std::is_void_v<T>) std::move(done)(e);
        else std::move(done)(e, T());
      };
      if constexpr (std::is_void_v<T>)
        boost::asio::async_initiate<Handler, void(std::exception_ptr)>(complete, handler);
      else
        boost::asio::async_initiate<Handler, void(std::exception_ptr, T)>(complete, handler);
      return;
    }
    boost::asio::co_spawn(ctx, std::move(work), std::move(handler));
  });
}

}  // namespace vorka
