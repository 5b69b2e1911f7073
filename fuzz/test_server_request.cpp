// fuzz/test_server_request.cpp: libFuzzer target for the test HTTP server's request path: the
// shared reader with the test server's 2 MiB body limit, then the path decoding, the media-type
// check, the JSON body check and the lookup (qc/server/routes.hpp), over a stream held in memory.
//
// Input: byte 0 picks how the stream hands its bytes out (read sizes of 1, 7, 64 bytes, or
// everything at once), the rest is what a client sends on one connection; requests are read the
// way the connection layer reads them (api/server/http_connection.cpp) until the stream ends or
// a refusal closes the connection.
// Properties: no crash, no exception out of the reader or the answers; the buffer stays within
// its bound; every answer has a status the server gives and a content-length equal to its body
// (none for HEAD); JSON answers are valid JSON whose 404 "path" starts with "/"; a HEAD answer
// has no body.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "api/server/http_reader.hpp"
#include "fuzz/request_stream.hpp"
#include "core/json/reader.hpp"
#include "qc/server/routes.hpp"

using namespace vorka;
using namespace vorka::api::server;
namespace ts = vorka::qc::server;

using fuzz_request::fill;
using fuzz_request::MemoryStream;
using fuzz_request::require;

namespace {

const ts::RouteTable& table() {
  static const ts::RouteTable t = [] {
    ts::RegisteredRoutes routes;
    routes.emplace("/", json::JsonValue(json::JsonObject{{"root", json::JsonValue(true)}}));
    routes.emplace("/a b", json::JsonValue("x\"\\\n"));
    routes.emplace("/caf\xc3\xa9", json::JsonValue(json::JsonArray{json::JsonValue(1), json::JsonValue()}));
    return ts::build_route_table(routes);
  }();
  return t;
}

void check_answer(const api::HttpResponse& r, bool head) {
  require(r.status == 200 || r.status == 400 || r.status == 404 || r.status == 405 || r.status == 413 ||
          r.status == 415);
  std::string_view length;
  std::string_view type;
  for (const auto& [name, value] : r.headers) {
    if (name == "content-length") length = value;
    if (name == "content-type") type = value;
  }
  require(!length.empty());
  if (head) {
    require(r.body.empty());
    return;
  }
  require(length == std::to_string(r.body.size()));
  if (type == "application/json") {
    json::JsonValue v = json::parse_json(r.body);
    if (r.status == 404) {
      const auto& object = v.as_object();
      require(object.size() == 2 && object[1].second.as_string().starts_with("/"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t steps[] = {1, 7, 64, 1u << 20};
  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), steps[data[0] % 4]);
  beast::flat_buffer buffer(read_buffer_limit);
  for (int requests = 0; requests < 64; ++requests) {
    RequestReader reader(ts::max_request_body);
    auto& parser = reader.parser();
    boost::system::error_code ec;
    if (!fill(reader, stream, buffer, ec, true)) return 0;
    if (!parser.is_header_done() || reader.check_head()) return 0;
    const Request& request = parser.get();
    const auto verb = request.method();
    const bool head = verb == http::verb::head;
    if (verb != http::verb::get && verb != http::verb::post && !head) {
      check_answer(ts::method_not_allowed(), false);
      return 0;
    }
    const std::string_view target(request.target().data(), request.target().size());
    ts::PathResult path = ts::request_path(target_path(target));
    if (path.refusal) {
      check_answer(*path.refusal, false);
      require(path.refusal->status == 400);
      return 0;
    }
    std::optional<std::string_view> content_type;
    if (auto it = request.find(http::field::content_type); it != request.end())
      content_type = std::string_view(it->value().data(), it->value().size());
    const ts::BodyKind kind = ts::body_kind(content_type);
    if (kind == ts::BodyKind::refused) {
      check_answer(ts::unsupported_media_type(), false);
      return 0;
    }
    if (auto length = parser.content_length(); length && *length > ts::max_request_body) {
      check_answer(ts::body_too_large(), false);
      return 0;
    }
    if (!fill(reader, stream, buffer, ec, false)) return 0;
    if (!parser.is_done()) {
      const ReadFailure& failure = reader.failure();
      check_answer(failure.body_limit ? ts::body_too_large() : ts::body_unreadable(failure.text), false);
      return 0;
    }
    require(request.body().size() <= ts::max_request_body);
    if (kind == ts::BodyKind::json) {
      if (auto refusal = ts::check_json_body(request.body())) {
        check_answer(*refusal, false);
        continue;
      }
    }
    const std::string_view method(request.method_string().data(), request.method_string().size());
    check_answer(ts::respond_from_routes(table(), path.path, method), head);
    if (!request.keep_alive() || reader.must_close()) return 0;
  }
  return 0;
}
