// hive/presto.cpp: the Presto statement exchange over the native HTTP client.
#include "hive/presto.hpp"
#include "core/text/charset.hpp"

#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include "core/async_mutex.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cxxabi.h>
#include <functional>
#include <random>

#include "core/bridge/spawn.hpp"
#include "core/process_local.hpp"
#include "fetch/exchange.hpp"
#include "hive/errors.hpp"
#include "hive/presto_page.hpp"
#include "core/whatwg_url.hpp"

namespace vorka::hive {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto request_timeout = 10s;   // each request, POST or poll, on its own
constexpr int poll_retries = 3;         // for 502, 503 and 504 on a poll
constexpr auto first_quiet_wait = 10ms; // after the second reply in a row that brought nothing
constexpr auto longest_quiet_wait = 1s;

constexpr std::uint16_t default_port = 8080;  // the coordinator's usual port, where the URL names none

// "host:port": no "//", a colon, and no http or https scheme before it ("http:h" is a URL).
bool is_host_and_port(std::string_view url) {
  if (url.find("//") != std::string_view::npos) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char ch : url.substr(0, colon)) scheme.push_back(ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch);
  return scheme != "http" && scheme != "https";
}

// Whether the authority of an absolute URL ends in ":digits".
bool has_written_port(std::string_view url) {
  auto start = url.find("//") + 2;
  auto authority = url.substr(start, url.find_first_of("/?#\\", start) - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto bracket = authority.rfind(']'); bracket != std::string_view::npos) authority.remove_prefix(bracket + 1);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  return authority.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

PrestoClient::~PrestoClient() = default;

std::shared_ptr<PrestoClient> PrestoClient::open(std::string_view url, std::string catalog, std::string schema,
                                                 std::optional<std::string> user, std::optional<std::string> password) {
  // "host:port" names a server, not a URL of scheme "host".
  std::string full(url);
  if (is_host_and_port(url)) full.insert(0, "http://");
  auto parsed = parse_url(full);
  if (auto* reason = std::get_if<std::string_view>(&parsed))
    throw Error(ErrorKind::value, fill("Invalid URL: {}", *reason));
  auto& parts = std::get<Url>(parsed);
  if (parts.scheme != "http" && parts.scheme != "https")
    throw Error(ErrorKind::value, fill("Invalid URL: scheme {} is not http or https", parts.scheme));
  // Statements go to /v1/statement at the root; a path (a proxy prefix) would be dropped unseen.
  if (parts.path.size() > 1 || (parts.path.size() == 1 && !parts.path[0].empty())) {
    std::string path;
    for (const auto& segment : parts.path) path += "/" + segment;
    throw Error(ErrorKind::value, fill("Invalid URL: path {} is not empty or /", path));
  }
  std::shared_ptr<PrestoClient> c(new PrestoClient());
  c->host_ = parts.host && !parts.host->empty() ? std::move(*parts.host) : std::string(loopback_host);
  // The parser drops a port equal to the scheme's default; one written out is still meant.
  c->port_ = parts.port ? *parts.port
             : has_written_port(full) ? (parts.scheme == "https" ? 443 : 80)
                                      : default_port;
  c->use_https_ = parts.scheme == "https";
  c->catalog_ = std::move(catalog);
  c->schema_ = std::move(schema);
  c->user_ = std::move(user);
  c->password_ = std::move(password);
  fetch::FetchClientConfig config;
  config.timeout = request_timeout;
  auto made = fetch::fetch_client_new(std::move(config));
  if (auto* e = std::get_if<fetch::FetchError>(&made)) throw hive_error(HiveErrc::client_error, fetch::fmt_fetch_error(*e));
  c->client_ = std::get<fetch::FetchClientRef>(std::move(made));
  c->lock_ = AsyncMutex::make();
  return c;
}

std::string PrestoClient::statement_url() const {
  return fill("{}://{}:{}/v1/statement", use_https_ ? "https" : "http", host_, port_);
}

namespace {

std::string charset_of(std::string_view content_type) {
  std::string lower;
  for (char ch : content_type) lower.push_back(ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string reply_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark, else the content type's charset, else UTF-8; bad bytes become U+FFFD.
  return decode_text(body, charset_of(content_type));
}

namespace {

fetch::FetchRequest statement_request(const std::string& catalog, const std::string& schema,
                                      const std::optional<std::string>& user, HttpMethod method, std::string url) {
  fetch::FetchRequest r;
  r.method = method;
  r.url = std::move(url);
  r.headers.emplace_back("X-Presto-Catalog", catalog);
  r.headers.emplace_back("X-Presto-Schema", schema);
  if (user) r.headers.emplace_back("X-Presto-User", *user);
  return r;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::chrono::milliseconds retry_pause() {
  thread_local std::minstd_rand rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 100)(rng));
}

asio::awaitable<void> send_delete(fetch::FetchClientRef client, fetch::FetchRequest request) {
  try {
    co_await fetch::fetch_execute(std::move(client), std::move(request));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // best effort: the coordinator drops an abandoned statement on its own in the end
  }
}

// Sends DELETE for the statement's pending URI when the exchange ends before the last page.
struct PendingStatement {
  fetch::FetchClientRef client;
  std::function<fetch::FetchRequest(std::string)> make_delete;
  std::optional<std::string> uri;
  ~PendingStatement() {
    if (!uri) return;
    try {
      asio::co_spawn(bridge::io_executor(), send_delete(client, make_delete(std::move(*uri))), asio::detached);
    } catch (...) {
    }
  }
};

[[noreturn]] void client_failure(const fetch::FetchError& e) {
  throw hive_error(HiveErrc::client_error, fetch::fmt_fetch_error(e));
}

[[noreturn]] void status_failure(const fetch::FetchResponse& r) {
  std::string_view content_type;
  for (const auto& [name, value] : r.headers)
    if (name == "content-type") content_type = value;
  throw hive_error(HiveErrc::presto_rest, r.status, reply_text(r.body.view(), content_type));
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

asio::awaitable<QueryResult> presto_execute(std::shared_ptr<PrestoClient> c, std::string query) {
  // Before the lock: a statement the parent had in flight at the fork holds it for good here.
  if (c->client_->from_parent()) throw Error(ErrorKind::runtime, made_before_fork("this PrestoConnection"));
  // Unlocking hands the lock on without allocating: the channel used before posted the next
  // waiter's handler from a noexcept unlock, and a post that found no memory ended the process.
  AsyncMutex::Held held = co_await c->lock_->take().wait();

  auto request = [&c](HttpMethod method, std::string url) {
    return statement_request(c->catalog_, c->schema_, c->user_, method, std::move(url));
  };
  auto post = request(HttpMethod::post, c->statement_url());
  post.body = fetch::TextBody{std::move(query)};
  auto first = co_await fetch::fetch_execute(c->client_, std::move(post));
  if (auto* e = std::get_if<fetch::FetchError>(&first)) client_failure(*e);
  auto& reply = std::get<fetch::FetchResponse>(first);
  if (!success(reply.status)) status_failure(reply);

  PendingStatement pending{c->client_,
                           [settings = c](std::string uri) {
                             return statement_request(settings->catalog_, settings->schema_, settings->user_,
                                                      HttpMethod::delete_, std::move(uri));
                           },
                           std::nullopt};
  StatementPages pages;
  read_presto_page(reply.body.view(), pages);
  pending.uri = pages.next_uri;
  int quiet = 0;  // replies in a row that brought nothing
  while (pages.next_uri) {
    if (pages.brought_data) {
      quiet = 0;
    } else if (quiet++ > 0) {
      auto wait = std::min<std::chrono::milliseconds>(first_quiet_wait * (1 << std::min(quiet - 2, 10)), longest_quiet_wait);
      co_await sleep_for(wait);
    }
    for (int retries = 0;; ++retries) {
      auto got = co_await fetch::fetch_execute(c->client_, request(HttpMethod::get, *pages.next_uri));
      if (auto* e = std::get_if<fetch::FetchError>(&got)) client_failure(*e);
      auto& r = std::get<fetch::FetchResponse>(got);
      if ((r.status == 502 || r.status == 503 || r.status == 504) && retries < poll_retries) {
        co_await sleep_for(retry_pause());
        continue;
      }
      if (!success(r.status)) status_failure(r);
      read_presto_page(r.body.view(), pages);
      break;
    }
    pending.uri = pages.next_uri;
  }
  QueryResult out;
  if (pages.columns) out.columns = std::move(*pages.columns);
  out.rows = std::move(pages.rows);
  co_return out;
}

}  // namespace vorka::hive
