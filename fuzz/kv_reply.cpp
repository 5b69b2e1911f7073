// fuzz/kv_reply.cpp: libFuzzer target for reading the server side of an exchange.
//
// Input: one byte choosing the request's opcode, then the bytes the server sends. They go
// through the real frame reader and then through that opcode's reply interpretation.
// Properties: no crash, hang or allocation beyond the limit; every failure is a KvError.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kv/connection.hpp"
#include "kv/frame.hpp"

namespace {

// The server's bytes as they would arrive: each read takes what the reader has room for, then
// an early end is the "early eof" failure.
void exchange(std::string_view data, std::uint8_t op) {
  using namespace vorka::kv;
  try {
    KvFrameReader reader;
    for (;;) {
      auto room = reader.space();
      std::size_t n = std::min(room.size(), data.size());
      if (n == 0) throw kv_io("early eof");
      std::memcpy(room.data(), data.data(), n);
      data.remove_prefix(n);
      if (reader.arrived(n)) break;
    }
    KvFrame f = reader.take();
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
  exchange(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), op);  // anything but a KvError aborts
  return 0;
}
