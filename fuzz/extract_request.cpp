// fuzz/extract_request.cpp: libFuzzer target for request extraction: the multipart parser,
// url-encoded forms, query strings and charset decoding.
//
// Input: byte 0 picks the body's type (multipart, form, JSON, raw), byte 1 the length of the
// multipart boundary (or of the query for the others), then that many bytes, then the body.
// Properties: no crash; every refusal becomes a 400 whose body is valid JSON; uploaded files
// never hold more bytes than the body; every text in the record is valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/request.hpp"
#include "api/response.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"

using namespace vorka;

namespace {

void check_utf8(std::string_view s) {
  if (!json::is_valid_utf8(s)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const unsigned kind = static_cast<unsigned char>(in[0]) % 4;
  std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
  std::string_view param = in.substr(2, n), body = in.substr(2 + n);

  std::string content_type, url = "/p";
  switch (kind) {
    case 0: content_type = "multipart/form-data; boundary=" + std::string(param); break;
    case 1: content_type = "application/x-www-form-urlencoded"; url += "?" + std::string(param); break;
    case 2: content_type = "application/json"; break;
    default: content_type = "text/plain"; url += "?" + std::string(param); break;
  }
  api::RawHeader headers[] = {{"Content-Type", content_type}, {"X-Echo", param}};
  auto out = api::extract_request(headers, "/p", url, api::HttpMethod::post, body);
  if (auto* error = std::get_if<api::ApiError>(&out)) {
    auto response = api::build_http_response(api::error_response(*error), api::HttpMethod::post);
    if (response.status != 400) __builtin_trap();
    json::parse_json(response.body);
    return 0;
  }
  const auto& record = std::get<api::RequestRecord>(out);
  for (const auto& [k, v] : record.query_params) {
    check_utf8(k);
    check_utf8(v.as_string());
  }
  if (record.form_data) {
    std::size_t total = 0;
    for (const auto& [k, v] : record.form_data->fields) {
      check_utf8(k);
      check_utf8(v);
    }
    for (const auto& f : record.form_data->files) {
      total += f.data.size();
      check_utf8(f.field_name);
      check_utf8(f.filename);
    }
    if (total > body.size()) __builtin_trap();
  }
  return 0;
}
