// agent/llm/http_call.hpp: the one exchange every provider's complete makes, and its faults.
//
//   ReplyReader read = [](std::string_view body) { return claude_read_response(body, false); };
//   co_return co_await complete_exchange(client, std::move(req), "Claude", api_key, std::move(read));
//   // 2xx: what the reader makes of the body; else Http (transport, or a body that is not
//   // UTF-8) or Api ("Claude API error (429): <body>"). The caller keeps the key alive until
//   // the call ends.
//
// Every error text that comes out has lost every copy of the key (raw or percent-encoded):
// a vendor may echo it anywhere in a reply, and the Api text and the reader's faults quote
// the reply. Http texts also pass through core/redact; Api texts keep the rest of the body.
#pragma once

#include "core/awaitable.hpp"

#include <functional>
#include <string>
#include <string_view>

#include "agent/llm/types.hpp"
#include "fetch/client.hpp"
#include "fetch/request.hpp"

namespace vorka::agent {

using ReplyReader = std::function<AgentResult<CompletionResponse>(std::string_view body)>;
boost::asio::awaitable<AgentResult<CompletionResponse>> complete_exchange(fetch::FetchClientRef client,
                                                                          fetch::FetchRequestBuilder request,
                                                                          const char* vendor, std::string_view secret,
                                                                          ReplyReader read);

// Http from a FetchError, with the key taken out of its text.
AgentError http_error(const fetch::FetchError& e, std::string_view secret);
// Removes every copy of `secret` (as written and percent-encoded) from `text`.
std::string scrub_secret(std::string text, std::string_view secret);
// RFC 3986 percent-encoding of everything outside the unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace vorka::agent
