// fuzz/http_connection.cpp: libFuzzer target for the server's connection reading: the HTTP/1.x
// parser with the server's limits and framing checks, over a stream held in memory.
//
// Input: byte 0 picks how the stream hands its bytes out (read sizes of 1, 7, 64 bytes, or
// everything at once), the rest is what a client sends on one connection. The harness reads it
// the way a connection does (api/server/http_connection.cpp): head, framing checks, declared
// length, body, request extraction, and on to the next pipelined request until the stream
// ends or a refusal closes the connection.
// Properties: no crash, no exception out of the reader; the read buffer never exceeds its
// bound; a refusal is 400 or 431; a body never exceeds the maximum; every answer has a body
// that is valid JSON where it has one.
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <cstring>
#include <vector>
#include <string>
#include <string_view>

#include "api/request.hpp"
#include "api/response.hpp"
#include "api/server/http_reader.hpp"
#include "fuzz/request_stream.hpp"
#include "core/json/reader.hpp"

using namespace vorka;
using namespace vorka::api::server;

using fuzz_request::fill;
using fuzz_request::MemoryStream;
using fuzz_request::require;

namespace {

constexpr std::uint64_t max_body = 4096;

void check_refusal(const ReadFailure& failure) { require(failure.status == 400 || failure.status == 431); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t steps[] = {1, 7, 64, 1u << 20};
  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), steps[data[0] % 4]);
  beast::flat_buffer buffer(read_buffer_limit);
  for (int requests = 0; requests < 64; ++requests) {
    RequestReader reader(max_body);
    auto& parser = reader.parser();
    boost::system::error_code ec;
    if (!fill(reader, stream, buffer, ec, true)) return 0;
    if (!parser.is_header_done()) {
      check_refusal(reader.failure());
      return 0;
    }
    if (auto refusal = reader.check_head()) {
      check_refusal(*refusal);
      return 0;
    }
    if (auto length = parser.content_length(); length && *length > max_body) return 0;
    if (!fill(reader, stream, buffer, ec, false)) return 0;
    if (!parser.is_done()) {
      check_refusal(reader.failure());
      auto answer = api::bad_request_response(reader.failure().text);
      json::parse_json(answer.body);
      return 0;
    }
    const Request& request = parser.get();
    require(request.body().size() <= max_body);
    std::vector<api::RawHeader> headers;
    for (const auto& field : request) {
      auto name = field.name_string();
      auto value = field.value();
      headers.push_back({std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size())});
    }
    const std::string_view target(request.target().data(), request.target().size());
    auto extracted = api::extract_request(headers, target_path(target), target, api::HttpMethod::post, request.body());
    if (auto* error = std::get_if<api::ApiError>(&extracted)) {
      auto answer = api::build_http_response(api::error_response(*error), api::HttpMethod::post);
      json::parse_json(answer.body);
    }
    if (!request.keep_alive() || reader.must_close()) return 0;
  }
  return 0;
}
