// fuzz/kv_reply.cpp: libFuzzer target for reading the server side of an exchange.
//
// Input: one byte choosing the request's opcode, then the bytes the server sends. They go
// through the real frame reader on an in-memory stream and then through that opcode's reply
// interpretation. Properties: no crash, hang or allocation beyond the limit; every failure is a
// KvError.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kv/connection.hpp"
#include "kv/frame.hpp"

namespace {

namespace asio = boost::asio;

// An AsyncReadStream over a byte string: reads complete (posted) with what remains, then eof.
struct MemoryStream {
  using executor_type = asio::any_io_executor;
  executor_type ex;
  std::string_view data;
  executor_type get_executor() { return ex; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = asio::buffer_copy(b, asio::buffer(data.data(), data.size()));
          data.remove_prefix(n);
          boost::system::error_code ec;
          if (n == 0 && asio::buffer_size(b) > 0) ec = asio::error::eof;
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
};

asio::awaitable<void> exchange(MemoryStream& s, std::uint8_t op) {
  using namespace vorka::kv;
  try {
    bool clean = false;
    KvFrame f = co_await read_frame(s, clean);
    std::string_view p = f.payload;
    switch (op) {
      case op_get:
        if (f.status != 1) kv_decode_value(p);
        break;
      case op_incr: case op_decr: counter_reply(p); break;
      case op_mget: mget_reply(p); break;
      case op_mdel: mdel_reply(p); break;
      default: flag_reply(p); break;
    }
  } catch (const KvError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::uint8_t ops[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t op = ops[data[0] % sizeof ops];
  asio::io_context io;
  MemoryStream s{io.get_executor(), std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
  asio::co_spawn(io, exchange(s, op), [](std::exception_ptr e) {
    if (e) std::abort();  // anything but a KvError
  });
  io.run();
  return 0;
}
