// fetch/python/classes.hpp: the native values behind HttpClient and HttpResponse.
#pragma once

#include <cstdint>
#include <string>

#include "core/py/ref.hpp"
#include "fetch/client.hpp"
#include "fetch/exchange.hpp"

namespace vorka::fetch {

struct PyHttpClient {
  FetchClientRef client;
};

struct PyHttpResponse {
  std::string url;
  py::Ref body;  // a bytes object, built once and handed out by bytes()
  HeaderList headers;
  std::uint64_t latency_ms = 0;
  std::uint16_t status = 0;
};

// A new HttpResponse holding the response (lock held); the body moves into a bytes object.
py::Ref new_http_response(FetchResponse&& response);

}  // namespace vorka::fetch
