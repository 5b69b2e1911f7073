// fetch/request.cpp: request records to prepared requests.
#include "fetch/request.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/json/writer.hpp"

namespace vorka::fetch {
namespace {

// Turns a request record into one ready to send, in two steps. The map-based builder is flattened
// into a FetchRequest, and fetch_build_request then works out the URL, headers and body of a
// PreparedRequest. Headers are gathered in a fixed order: credentials from the URL, the request's
// own, those the body calls for, and last the one for auth. The body step relies on that order,
// since it looks through the headers gathered so far before it adds a content type.
const FetchError builder_error = FetchError::http("builder error");

// Only the stored names are folded to lower case, so `lower` must already be in lower case or
// nothing matches.
bool has_header(const TextPairs& headers, std::string_view lower) {
  for (const auto& [name, value] : headers)
    if (ascii_lower(name) == lower) return true;
  return false;
}

std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes in give (4 + 2) / 3 * 4 = 8, so
  // the string does not grow again.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input of no or one byte.
  for (; i + 2 < in.size(); i += 3) {
    // The bytes pass through uint8_t first: where char is signed, one from 0x80 up would set the
    // higher bits of v as well.
    std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                      std::uint8_t(in[i + 2]);
    // "Man" is 0x4D616E, cut into the six-bit values 19, 22, 5 and 46, which gives "TWFu".
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes are left over. One fills two characters and two fill three, with "=" up to
  // four: "M" gives "TQ==", "Ma" gives "TWE=".
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_value(std::string_view user, const std::optional<std::string>& password) {
  std::string plain(user);
  // The colon is written even without a password: user "a" alone encodes "a:" and gives "Basic
  // YTo=".
  plain += ':';
  if (password) plain += *password;
  return "Basic " + base64(plain);
}

}  // namespace

FetchRequestBuilder fetch_request_header(FetchRequestBuilder request, std::string_view name, std::string_view value) {
  request.headers.insert_or_assign(std::string(name), std::string(value));
  return request;
}

FetchRequestBuilder fetch_request_json_body(FetchRequestBuilder request, json::JsonValue body) {
  request.body = std::move(body);
  request.headers.insert_or_assign("Content-Type", "application/json");
  return request;
}

FetchRequest to_fetch_request(FetchRequestBuilder b) {
  FetchRequest r;
  r.url = std::move(b.url);
  r.auth = std::move(b.auth);
  r.method = b.method;
  // The keys of a map are const, so names are copied while values can be moved out.
  for (auto& [k, v] : b.headers) r.headers.emplace_back(k, std::move(v));
  for (auto& [k, v] : b.params) r.params.emplace_back(k, std::move(v));
  // Rounds towards zero: 1'500'000 ns give 1 and 999'999 ns give 0. A negative duration is raised
  // to 0 before the cast, which would otherwise make it a huge unsigned number.
  if (b.timeout) r.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, b.timeout->count() / 1'000'000));
  // The numbers follow the order of the alternatives in the builder's body variant, so a change of
  // that order must be made here too. Index 0, no body, leaves r.body in its empty state.
  switch (b.body.index()) {
    case 1: r.body = std::move(std::get<1>(b.body)); break;
    case 2: {
      TextPairs form;
      for (auto& [k, v] : std::get<2>(b.body)) form.emplace_back(k, std::move(v));
      r.body = std::move(form);
      break;
    }
    case 3: r.body = std::move(std::get<3>(b.body)); break;
    case 4: r.body = std::move(std::get<4>(b.body)); break;
    case 5: r.body = std::move(std::get<5>(b.body)); break;
    default: break;
  }
  return r;
}

std::variant<PreparedRequest, FetchError> fetch_build_request(const FetchRequest& request,
                                                              const std::optional<std::string>& base_url) {
  // Media types first: their fault is the one reported even when the request has another.
  if (auto* fields = std::get_if<std::vector<MultipartField>>(&request.body)) {
    for (const auto& f : *fields)
      if (f.content_type && !is_media_type(*f.content_type))
        return FetchError::of(FetchErrorKind::invalid_request, "invalid MIME type: builder error");
  }

  PreparedRequest out;
  out.method = request.method;
  out.timeout_ms = request.timeout_ms;
  // The first fault wins. As the checks run in this order, a URL fault hides one in the headers,
  // and a header fault hides one in the body or the token.
  auto defer = [&](FetchError e) {
    if (!out.deferred) out.deferred = std::move(e);
  };

  std::string target = join_url(base_url, request.url);
  bool host_less = false;
  std::string why;
  auto parsed = parse_target(target, host_less, &why);
  if (!parsed) {
    out.url = target;
    // A URL that does not parse is not quoted: userinfo is dropped reliably only from a URL the
    // parser wrote. Either way the reason is said.
    FetchError e = host_less ? FetchError::http("builder error for url (" + mask_url(target) + ")") : builder_error;
    // e is a copy, so the reason does not end up in the shared builder_error.
    e.reason = std::move(why);
    defer(std::move(e));
  } else {
    // Only the url member is moved from; the user and password are still intact for the next line.
    out.url = append_query(std::move(parsed->url), request.params);
    if (parsed->has_userinfo) out.headers.emplace_back("authorization", basic_value(parsed->user, parsed->password));
  }

  for (const auto& [name, value] : request.headers) {
    // A bad header does not end the loop: it is stored like the others, and the deferred error
    // marks the request.
    if (!valid_header_name(name) || !valid_header_value(value)) defer(builder_error);
    out.headers.emplace_back(name, value);
  }

  // No branch takes the monostate, so has_body stays false for it, while an empty text or bytes
  // body sets it to true. That tells an empty body from none.
  std::visit(
      [&](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, json::JsonValue>) {
          out.body = RequestBody(json::write_json(body));
          out.has_body = true;
          if (!has_header(out.headers, "content-type")) out.headers.emplace_back("content-type", "application/json");
        } else if constexpr (std::is_same_v<B, TextPairs>) {
          out.body = RequestBody(form_urlencode(body));
          out.has_body = true;
          if (!has_header(out.headers, "content-type"))
            out.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        } else if constexpr (std::is_same_v<B, std::vector<MultipartField>>) {
          // One content-type field: the caller's, with its boundary when it names one (the body
          // is built with it), else with a fresh boundary added; multipart/form-data without one.
          auto given = std::find_if(out.headers.begin(), out.headers.end(),
                                    [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
          std::string boundary;
          if (given != out.headers.end()) {
            auto params = media_type_params(given->second);
            // This leaves only the visitor, not fetch_build_request: the auth step still runs,
            // with the body and has_body left at their defaults.
            if (!params) return defer(FetchError::of(FetchErrorKind::invalid_request, "invalid MIME type: builder error"));
            for (const auto& [name, value] : *params)
              if (ascii_lower(name) == "boundary") boundary = value;
            if (boundary.empty()) {
              boundary = new_boundary();
              // v refers into out.headers, so the edit changes the header itself. Trailing
              // separators go first, so that "multipart/mixed; " does not end up with two
              // semicolons before the boundary.
              std::string& v = given->second;
              while (!v.empty() && (v.back() == ';' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
              v += "; boundary=" + boundary;
            } else if (!valid_boundary(boundary)) {
              return defer(FetchError::of(FetchErrorKind::invalid_request, "invalid multipart boundary: builder error"));
            }
          } else {
            boundary = new_boundary();
            out.headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
          }
          out.body = encode_multipart(body, boundary);
          out.has_body = true;
          // The length is that of the encoded body, separators included, so this has to follow
          // encode_multipart.
          out.headers.emplace_back("content-length", std::to_string(out.body.size()));
        } else if constexpr (std::is_same_v<B, TextBody>) {
          // Text and bytes get no content type here; one is present only if the request's headers
          // give it.
          out.body = RequestBody(body.text);
          out.has_body = true;
        } else if constexpr (std::is_same_v<B, BytesBody>) {
          out.body = RequestBody(body.data);
          out.has_body = true;
        }
      },
      request.body);

  switch (request.auth.kind) {
    case FetchAuth::Kind::none: break;
    case FetchAuth::Kind::basic:
      out.headers.emplace_back("authorization", basic_value(request.auth.username, request.auth.password));
      break;
    case FetchAuth::Kind::bearer:
      // The token goes into the header as it is, so it needs the check that other values get.
      // Basic needs none, because base64 yields only letters, digits, "+", "/" and "=".
      if (!valid_header_value(request.auth.token)) defer(builder_error);
      out.headers.emplace_back("authorization", "Bearer " + request.auth.token);
      break;
  }
  return out;
}

}  // namespace vorka::fetch
