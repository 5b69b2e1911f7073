// agent/llm/http_call.cpp: one exchange, its status and its text.
#include "agent/llm/http_call.hpp"
#include "core/awaitable.hpp"

#include "core/error.hpp"
#include "core/redact.hpp"
#include "fetch/exchange.hpp"

namespace vorka::agent {

namespace {
// The client's message, which says for a transport failure what lay under it (refused, timed
// out, TLS, DNS): without it every failure to reach the vendor reads the same.
std::string fetch_error_text(const fetch::FetchError& e) { return redact_error_message(fetch::fmt_fetch_error(e)); }
}  // namespace

AgentError AgentError::from_fetch(const fetch::FetchError& e) { return text(AgentErrorKind::http, fetch_error_text(e)); }

AgentError AgentError::stream_transport(const fetch::FetchError& e) {
  return text(AgentErrorKind::stream_transport, fetch_error_text(e));
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 10))
    text.replace(at, what.size(), "[REDACTED]");
}
}  // namespace

std::string scrub_secret(std::string text, std::string_view secret) {
  // A key of a few characters would take ordinary words with it; the URL masking of the
  // HTTP client and the redaction already hide query values and credentials.
  if (secret.size() < 6) return text;
  replace_all(text, secret);
  replace_all(text, percent_encode(secret));
  return text;
}

AgentError http_error(const fetch::FetchError& e, std::string_view secret) {
  AgentError out = AgentError::from_fetch(e);
  out.payload = scrub_secret(std::move(out.payload), secret);
  return out;
}

namespace {
// The reply's text, or its fault with the key still in it.
boost::asio::awaitable<AgentResult<std::string>> send_for_text(fetch::FetchClientRef client,
                                                               fetch::FetchRequestBuilder request, const char* vendor) {
  auto outcome = co_await fetch::fetch_send_json(std::move(client), std::move(request));
  if (auto* e = std::get_if<fetch::FetchError>(&outcome)) co_return AgentError::from_fetch(*e);
  auto& response = std::get<fetch::FetchResponse>(outcome);
  auto text = fetch::fetch_response_text(response.body.view());
  if (response.status < 200 || response.status > 299) {
    auto* body = std::get_if<std::string>(&text);
    co_return AgentError::text(AgentErrorKind::api, fill("{} API error ({}): {}", vendor, response.status,
                                                         body ? std::string_view(*body) : "Unknown error"));
  }
  if (auto* e = std::get_if<fetch::FetchError>(&text)) co_return AgentError::from_fetch(*e);
  co_return std::move(std::get<std::string>(text));
}
}  // namespace

boost::asio::awaitable<AgentResult<CompletionResponse>> complete_exchange(fetch::FetchClientRef client,
                                                                          fetch::FetchRequestBuilder request,
                                                                          const char* vendor, std::string_view secret,
                                                                          ReplyReader read) {
  auto text = co_await send_for_text(std::move(client), std::move(request), vendor);
  AgentResult<CompletionResponse> out = [&]() -> AgentResult<CompletionResponse> {
    if (auto* e = std::get_if<AgentError>(&text)) return std::move(*e);
    return read(std::get<std::string>(text));
  }();
  if (auto* e = std::get_if<AgentError>(&out)) e->payload = scrub_secret(std::move(e->payload), secret);
  co_return out;
}

}  // namespace vorka::agent
