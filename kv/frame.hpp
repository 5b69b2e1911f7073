// kv/frame.hpp: reading one response frame from any Asio stream (the socket, or an in-memory
// stream in the fuzz target).
//
// Exact-size reads, no read-ahead: after a complete frame the stream stands at the next one.
// A declared length above max_payload fails before anything is allocated; below it, memory
// follows the bytes that actually arrive.
#pragma once

#include "kv/error.hpp"
#include "kv/value.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>

namespace vorka::kv {

std::string io_text(const boost::system::error_code& ec);

struct KvFrame {
  std::uint8_t status = 0;
  std::string payload;
};

// Reads a frame; throws KvError. `clean` turns true only when the frame was read in full and
// its status is 0 to 2 (the stream is then in step, whatever the status says).
template <class Stream>
boost::asio::awaitable<KvFrame> read_frame(Stream& s, bool& clean) {
  namespace asio = boost::asio;
  clean = false;
  char head[5];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head, 5), asio::as_tuple(asio::use_awaitable));
  if (ec) throw kv_io(io_text(ec));
  KvFrame f;
  f.status = static_cast<std::uint8_t>(head[0]);
  if (f.status > 2) throw kv_protocol(KvProtocolError::InvalidCommand, f.status);
  auto len = static_cast<std::uint32_t>(get_be(head + 1, 4));
  if (len > max_payload) throw kv_protocol(KvProtocolError::PayloadTooLarge, len);
  // Small payloads get their final size at once; a large one grows with what has arrived (at
  // most doubling), so a declared length alone never costs memory.
  constexpr std::size_t first_chunk = 64 * 1024;
  while (f.payload.size() < len) {
    std::size_t have = f.payload.size();
    std::size_t chunk = std::min<std::size_t>(len - have, std::max(first_chunk, have));
    f.payload.resize(have + chunk);
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(f.payload.data() + have, chunk),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec2) throw kv_io(io_text(ec2));
  }
  clean = true;
  if (f.status == 2) throw kv_server(f.payload);
  co_return f;
}

}  // namespace vorka::kv
