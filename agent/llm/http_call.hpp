// agent/llm/http_call.hpp: the one exchange every provider's complete makes, and its faults.
//
//   auto text = co_await send_for_text(client, std::move(req), "Claude", api_key);
//   // 2xx: the body as text; else Http (transport, or a body that is not UTF-8) or Api
//   // ("Claude API error (429): <body>")
//
// Http texts pass through core/redact and lose every copy of the key (raw or
// percent-encoded); Api texts keep the vendor's body as it came.
#pragma once

#include "core/awaitable.hpp"

#include <string>
#include <string_view>

#include "agent/llm/types.hpp"
#include "fetch/client.hpp"
#include "fetch/request.hpp"

namespace vorka::agent {

boost::asio::awaitable<AgentResult<std::string>> send_for_text(fetch::FetchClientRef client,
                                                               fetch::FetchRequestBuilder request,
                                                               const char* vendor, std::string_view secret);

// Http from a FetchError, with the key taken out of its text.
AgentError http_error(const fetch::FetchError& e, std::string_view secret);
// Removes every copy of `secret` (as written and percent-encoded) from `text`.
std::string scrub_secret(std::string text, std::string_view secret);
// RFC 3986 percent-encoding of everything outside the unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace vorka::agent
