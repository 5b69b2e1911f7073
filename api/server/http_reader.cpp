// api/server/http_reader.cpp: one request's parser steps, buffer bounds and framing checks.
#include "api/server/http_reader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <arpa/inet.h>

#include <stdexcept>

#include "core/error.hpp"

namespace vorka::api::server {
namespace {

using boost::system::error_code;

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986's unreserved and sub-delims characters: what a reg-name holds besides %XX.
bool is_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// RFC 9110's Host value: uri-host [":" port], uri-host an IP literal in brackets (IPv6, or
// IPvFuture "v" HEX "." ...) or a reg-name (which an IPv4 address is too), possibly empty.
bool valid_host(std::string_view host) {
  std::size_t i = 0;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
      const std::size_t dot = literal.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      for (std::size_t k = 1; k < dot; ++k)
        if (!is_hex(literal[k])) return false;
      for (char c : literal.substr(dot + 1))
        if (!is_name_char(c) && c != ':') return false;
    } else {
      char text[INET6_ADDRSTRLEN];
      in6_addr address;
      if (literal.size() >= sizeof text) return false;
      literal.copy(text, literal.size());
      text[literal.size()] = '\0';
      if (inet_pton(AF_INET6, text, &address) != 1) return false;
    }
    i = close + 1;
  } else {
    for (; i < host.size() && host[i] != ':'; ++i) {
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
        i += 2;
      } else if (!is_name_char(host[i])) {
        return false;
      }
    }
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  for (++i; i < host.size(); ++i)
    if (host[i] < '0' || host[i] > '9') return false;
  return true;
}

}  // namespace

RequestReader::RequestReader(std::uint64_t max_body) : max_body_(max_body) {
  parser_.header_limit(header_limit);
  parser_.body_limit(boost::none);  // the limit is ours: the declared length, or the chunks' sizes
}

std::size_t RequestReader::read_room(const beast::flat_buffer& buffer) {
  std::size_t size = buffer.size();
  if (size >= read_buffer_limit) return 0;
  return std::min<std::size_t>(read_buffer_limit - size, 64u << 10);
}

error_code RequestReader::parse(beast::flat_buffer& buffer) {
  for (;;) {
    if (parser_.is_done()) return {};
    if (buffer.size() == 0) return http::error::need_more;
    const bool in_head = !parser_.is_header_done();
    error_code ec;
    std::size_t used = 0;
    try {
      used = parser_.put(buffer.data(), ec);
    } catch (const std::length_error& e) {
      // A single field longer than the header container holds (64 KiB).
      failure_ = in_head ? ReadFailure{431, {}} : ReadFailure{400, e.what()};
      return http::error::header_limit;
    }
    buffer.consume(used);
    if (!ec && used == 0 && !parser_.is_done()) ec = http::error::need_more;  // no progress without more
    if (ec == http::error::need_more) {
      if (!in_head && parser_.chunked() && buffer.size() >= chunk_line_limit) {
        // An endless chunk extension or trailer section: the parser needs all of it at once.
        failure_ = {400, "chunk header or trailer section too large"};
        return http::error::bad_chunk;
      }
      if (read_room(buffer) == 0) {
        failure_ = in_head ? ReadFailure{431, {}} : ReadFailure{400, "request too large"};
        return http::error::buffer_overflow;
      }
      return ec;
    }
    if (ec) {
      if (in_head) failure_ = {ec == http::error::header_limit ? 431u : 400u, {}};
      else if (chunk_over_)
        failure_ = {400, fill("Request body too large: {} bytes (max: {})", declared_, max_body_), true};
      else failure_ = {400, ec.message()};
      return ec;
    }
    if (in_head && parser_.is_header_done()) {
      // The body is parsed greedily from here: every buffered byte that belongs to it.
      parser_.eager(true);
      on_chunk_ = [this](std::uint64_t size, boost::beast::string_view, error_code& e) {
        declared_ += size;
        if (declared_ > max_body_) {
          chunk_over_ = true;
          e = http::error::body_limit;
        }
      };
      parser_.on_chunk_header(on_chunk_);
      return {};
    }
  }
}

error_code RequestReader::parse_eof() {
  error_code ec;
  parser_.put_eof(ec);
  return ec;
}

std::optional<ReadFailure> RequestReader::check_head() {
  const Request& request = parser_.get();
  std::size_t codings = 0;
  bool chunked_only = true;
  auto range = request.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    ++codings;
    auto value = it->value();
    chunked_only = chunked_only && beast::iequals(trim({value.data(), value.size()}), "chunked");
  }
  // A body framed any other way than by one final "chunked" (or by both that and a length) is
  // read differently by different parties: the bytes after it could pass as another request.
  if (codings > 1 || (codings == 1 && (!chunked_only || request.count(http::field::content_length) > 0)))
    return ReadFailure{400, {}};
  if (codings == 1 && request.version() < 11) must_close_ = true;
  // A front end routes by one Host, the application would see another.
  std::size_t hosts = request.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return ReadFailure{400, {}};
  if (auto host = request.find(http::field::host);
      host != request.end() && !valid_host({host->value().data(), host->value().size()}))
    return ReadFailure{400, {}};
  return std::nullopt;
}

std::string_view target_path(std::string_view target) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    // absolute form: scheme "://" authority path
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      auto slash = rest.find_first_of("/?#");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::string_view target_scheme(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) return target.substr(0, scheme_end);
  }
  return "http";
}

}  // namespace vorka::api::server
