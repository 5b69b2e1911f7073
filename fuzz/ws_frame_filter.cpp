// fuzz/ws_frame_filter.cpp: libFuzzer target for the watch over a WebSocket client's frame
// headers (api/server/ws_frame_filter.hpp).
//
// Input: byte 0 sets the read sizes, byte 1 how many bytes came with the handshake, the rest
// is what the client sends. The bytes go through the filter twice: in one read, and in reads
// of the chosen sizes taken in pieces, alternating between the filter's own buffer and the
// caller's, as the session's stream does.
// Properties: no crash; however the reads fall, the same bytes come out; every byte comes out
// or is held, and at most an incomplete header and a close code's first byte are held.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/ws_frame_filter.hpp"

using vorka::api::server::FrameFilter;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Whole input at once; returns the bytes handed on, `held` the rest.
std::string at_once(std::string_view in, std::size_t& held) {
  FrameFilter f;
  std::string buffer(in);
  auto* d = reinterpret_cast<unsigned char*>(buffer.data());
  std::size_t ready = f.filter_in_place(d, buffer.size());
  held = buffer.size() - ready;
  require(!f.has_ready());
  return buffer.substr(0, ready);
}

std::string in_pieces(std::string_view early, std::string_view in, std::size_t step, std::size_t& held) {
  FrameFilter f(early);
  std::string out;
  std::vector<unsigned char> caller(step);
  std::size_t pos = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (f.has_ready()) {
      out.append(reinterpret_cast<const char*>(caller.data()), f.take(caller.data(), caller.size()));
      continue;
    }
    if (pos == in.size()) break;
    std::size_t n = std::min(step, in.size() - pos);
    if (f.empty()) {
      std::memcpy(caller.data(), in.data() + pos, n);
      std::size_t ready = f.filter_in_place(caller.data(), n);
      out.append(reinterpret_cast<const char*>(caller.data()), ready);
    } else {
      unsigned char* room = f.prepare(n);
      n = std::min(n, f.room());
      std::memcpy(room, in.data() + pos, n);
      f.commit(n);
    }
    pos += n;
  }
  held = early.size() + in.size() - out.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::size_t steps[] = {1, 2, 3, 5, 7, 13, 64, 4096};
  const std::size_t step = steps[data[0] % 8];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t early = std::min<std::size_t>(data[1], rest.size());
  std::size_t held_once = 0, held_pieces = 0;
  std::string once = at_once(rest, held_once);
  std::string pieces = in_pieces(rest.substr(0, early), rest.substr(early), step, held_pieces);
  require(once == pieces);
  require(held_once == held_pieces);
  require(once.size() + held_once == rest.size());
  require(held_once <= 14);
  return 0;
}
