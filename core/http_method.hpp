// core/http_method.hpp: the seven request methods and their names, shared by the server and the client.
//
//   auto m = parse_http_method("get");      // HttpMethod::get; nullopt for TRACE, " GET", ""
//   method_name(HttpMethod::delete_)        // "DELETE"
//
// Names compare after full Unicode upper-casing (ICU), so "poﬆ" names POST as "post" does.
// Callers that report a refusal use their own text with the name as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorka {

enum class HttpMethod : std::uint8_t { get, post, put, patch, delete_, head, options };

// "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS".
std::string_view method_name(HttpMethod method) noexcept;
std::optional<HttpMethod> parse_http_method(std::string_view text);

}  // namespace vorka
