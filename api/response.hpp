// api/response.hpp: handler responses, error responses, and the HTTP response the server writes.
//
// build_http_response never fails. Status: 100 to 999 as given, anything else 500. Headers: the
// handler's, names lower-cased, in the map's order; a name that is not an HTTP token or a value
// with a control byte (other than tab) or DEL turns the whole answer into the fallback: 500,
// body "Internal Server Error". Framing is the server's own: a handler's content-length or
// transfer-encoding (any letter case) is dropped and the true content-length appended; a
// response to HEAD keeps that length but sends no body; 1xx, 204 and 304 carry neither body
// nor content-length.
// JSON text (api_value_to_json_text): compact; floats as core/json/writer.hpp writes them,
// NaN and infinities as null; bytes as a standard Base64 string with padding; an object's
// repeated key keeps its first position and takes its last value.
// Threads: any thread, no Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.hpp"
#include "api/records.hpp"

namespace vorka::api {

// What the connection library writes: HTTP/1.1, status, header fields in order (a name may
// repeat), the whole body. The library adds only its Date header.
struct HttpResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Status 200, headers exactly {"content-type": "application/json"}, the value as body.
HandlerResponse json_response_new(ApiValue value);
// {"detail": display text} with the status of the error's kind; the payload is not shown.
HandlerResponse error_response(const ApiError& error);

HttpResponse build_http_response(HandlerResponse response, HttpMethod request_method);
// error_response of RouteNotFound / BadRequest carrying text, built for a GET request.
HttpResponse not_found_response(std::string_view text);
HttpResponse bad_request_response(std::string_view text);

std::string api_value_to_json_text(const ApiValue& value);

}  // namespace vorka::api
