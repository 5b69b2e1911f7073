// api/response.cpp: JSON text of ApiValue trees and the conversion to HTTP responses.
#include "api/response.hpp"
#include "core/ascii.hpp"

#include <cstring>
#include <unordered_map>

#include "core/json/writer.hpp"

namespace vorka::api {
namespace {

// Renders ApiValue trees as JSON text and turns handler responses into what goes over the wire.
// write_value and write_object call each other down the tree, appending to one string in document
// order. build_http_response settles the status, renders the body, checks and lower-cases the
// headers, then hands the result to framed, which has to come last because it measures the
// finished body. Error answers are built as ordinary handler responses and take the same route. No
// state is shared between calls.
void append_base64(std::string& out, const std::string& data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Writing the bound as i + 3 keeps it right for data shorter than three bytes, where size() - 3
  // would wrap round. The bytes 4D 61 6E form 4D616E, whose 6-bit groups 19, 22, 5 and 46 give
  // TWFu.
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes are left; the missing ones count as zero and padding fills up the four
  // characters. 4D alone gives TQ==, 4D 61 gives TWE=.
  if (std::size_t rest = data.size() - i) {
    unsigned v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

void write_value(std::string& out, const ApiValue& value);

// Members in first-occurrence order, each with the value of its last occurrence.
void write_object(std::string& out, const ApiObject& object) {
  const std::size_t n = object.size();
  bool repeats = false;
  std::unordered_map<std::string_view, std::size_t> last;  // only filled for larger objects
  // Up to 16 members are compared pairwise, at most 120 comparisons, which spares small objects
  // the hash map.
  if (n <= 16) {
    for (std::size_t i = 0; i < n && !repeats; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (object[i].first == object[j].first) {
          repeats = true;
          break;
        }
  } else {
    last.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, fresh] = last.try_emplace(object[i].first, i);
      if (!fresh) {
        it->second = i;
        repeats = true;
      }
    }
  }
  out.push_back('{');
  bool first = true;
  if (!repeats) {
    for (const auto& [key, item] : object) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, key);
      out.push_back(':');
      write_value(out, item);
    }
  } else {
    // The map is still empty when the pairwise scan found the repeat, so it is filled here; later
    // indexes overwrite earlier ones. Members a:1, b:2, a:3 come out as {"a":3,"b":2}.
    if (last.empty())
      for (std::size_t i = 0; i < n; ++i) last[object[i].first] = i;
    std::unordered_map<std::string_view, bool> written;
    for (const auto& [key, item] : object) {
      if (!written.try_emplace(key, true).second) continue;
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, key);
      out.push_back(':');
      write_value(out, object[last[key]].second);
    }
  }
  out.push_back('}');
}

void write_value(std::string& out, const ApiValue& value) {
  switch (kind_of(value)) {
    case ApiKind::null: out += "null"; return;
    case ApiKind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case ApiKind::integer: json::append_int(out, value.as_int()); return;
    case ApiKind::big_integer: out += value.as_big_int(); return;
    case ApiKind::float_: json::append_float(out, value.as_float()); return;
    case ApiKind::string: json::append_string(out, value.as_string()); return;
    case ApiKind::bytes: append_base64(out, value.as_bytes()); return;
    case ApiKind::list: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case ApiKind::object: write_object(out, value.as_object()); return;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // strchr also finds the terminating zero of its search string, so a zero byte must be ruled
    // out first.
    bool ok = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
              (b != 0 && std::strchr("!#$%&'*+-.^_`|~", b) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// Refusing CR and LF keeps a value from ending its header line and starting another. Empty values
// and bytes from 0x80 pass; the unsigned cast keeps those bytes from comparing as negative.
bool valid_field_value(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// Finishes a response: the true content-length, and no body where none may go.
HttpResponse framed(HttpResponse r, HttpMethod method) {
  const bool bodiless_status = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (bodiless_status) {
    r.body.clear();
    return r;
  }
  // Measured before the HEAD case empties the body, so HEAD reports the length of the body it
  // leaves out.
  r.headers.emplace_back("content-length", std::to_string(r.body.size()));
  if (method == HttpMethod::head) r.body.clear();
  return r;
}

}  // namespace

std::string api_value_to_json_text(const ApiValue& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

HandlerResponse json_response_new(ApiValue value) {
  HandlerResponse r;
  r.headers.emplace("content-type", "application/json");
  r.body = std::move(value);
  r.status = 200;
  return r;
}

HandlerResponse error_response(const ApiError& error) {
  ApiObject detail;
  detail.emplace_back("detail", ApiValue::string(error.display()));
  HandlerResponse r = json_response_new(ApiValue::object(std::move(detail)));
  r.status = error.status();
  return r;
}

HttpResponse build_http_response(HandlerResponse response, HttpMethod request_method) {
  HttpResponse out;
  // An out-of-range status such as 99 or 1000 is replaced alone; body and headers are still
  // processed.
  out.status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  if (auto* json = std::get_if<ApiValue>(&response.body)) {
    out.body = api_value_to_json_text(*json);
  } else if (auto* text = std::get_if<std::string>(&response.body)) {
    out.body = std::move(*text);
  }
  out.headers.reserve(response.headers.size() + 1);
  for (auto& [name, value] : response.headers) {
    // Whatever out has gathered so far is dropped. The fallback still goes through framed, so it
    // carries content-length 21 and no body for HEAD.
    if (!is_token(name) || !valid_field_value(value)) {
      HttpResponse fallback;
      fallback.status = 500;
      fallback.body = "Internal Server Error";
      return framed(std::move(fallback), request_method);
    }
    std::string lower = ascii_lower(name);
    if (lower == "content-length" || lower == "transfer-encoding") continue;  // framing is ours
    out.headers.emplace_back(std::move(lower), std::move(value));
  }
  return framed(std::move(out), request_method);
}

HttpResponse not_found_response(std::string_view text) {
  return build_http_response(error_response(ApiError(ApiErrorKind::route_not_found, std::string(text))), HttpMethod::get);
}

HttpResponse bad_request_response(std::string_view text) {
  return build_http_response(error_response(ApiError(ApiErrorKind::bad_request, std::string(text))), HttpMethod::get);
}

}  // namespace vorka::api
