// api/server/server.cpp: the run of one server: workers, listener, accept loop, signals, and the
// order of the shutdown.
//
// Shutdown order, and why: the listener closes first; the workers stop (no request advances, no
// response goes out); the HandlerStage then ends its user code (its jobs may still post to the
// stopped contexts, which Workers keep alive); last the contexts are destroyed with every frame
// left on them, which closes the open connections.
#include "api/server/server.hpp"

#include "api/server/accept_loop.hpp"
#include "api/server/detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include "core/awaitable.hpp"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <chrono>
#include <ctime>
#include <thread>
#include <cxxabi.h>

#include "core/error.hpp"
#include "core/native_thread.hpp"
#include "core/spawn_on.hpp"

namespace vorka::api {
namespace server {

void run_guarded(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A completion handler threw: the operation and the coroutine frame it resumed are gone
      // with it (their guards close that connection); every other one goes on.
    }
  }
}

Workers::Workers(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    refs_.push_back(std::make_shared<ContextRef>(contexts_.back().get()));
  }
}

Workers::~Workers() {
  stop_and_join();
  for (auto& ref : refs_) {
    std::lock_guard lock(ref->m);
    ref->context = nullptr;
  }
  contexts_.clear();
}

void Workers::start() {
  threads_.reserve(contexts_.size());
  for (auto& ctx : contexts_) {
    threads_.push_back(start_native_thread("a server io thread", [c = ctx.get()] {
      auto work = asio::make_work_guard(*c);  // runs until stop(), idle or not
      run_guarded(*c);
    }));
  }
}

void Workers::stop_and_join() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

asio::io_context& Workers::next() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

std::shared_ptr<ContextRef> Workers::ref_of(const asio::any_io_executor& executor) const {
  auto& ctx = asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < contexts_.size(); ++i)
    if (static_cast<asio::execution_context*>(contexts_[i].get()) == &ctx) return refs_[i];
  return nullptr;
}

namespace {

using boost::system::error_code;

std::optional<tcp::endpoint> parse_listen_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  error_code bad;
  asio::ip::address address;
  if (text.front() == '[') address = asio::ip::make_address_v6(std::string(host), bad);
  else address = asio::ip::make_address_v4(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(value));
}

unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Remembers SIGINT's and SIGTERM's handlers while any run is active, and puts them back when
// the last one ends: Asio resets a signal it no longer watches to SIG_DFL, which would leave
// Python without its KeyboardInterrupt.
class SignalHandlersKept {
 public:
  SignalHandlersKept() {
    std::lock_guard lock(mutex());
    if (active()++ == 0) {
      sigaction(SIGINT, nullptr, &saved_int());
      sigaction(SIGTERM, nullptr, &saved_term());
    }
  }
  ~SignalHandlersKept() {
    std::lock_guard lock(mutex());
    if (--active() == 0) {
      sigaction(SIGINT, &saved_int(), nullptr);
      sigaction(SIGTERM, &saved_term(), nullptr);
    }
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& active() {
    static int n = 0;
    return n;
  }
  static struct sigaction& saved_int() {
    static struct sigaction s{};
    return s;
  }
  static struct sigaction& saved_term() {
    static struct sigaction s{};
    return s;
  }
};

// A connection's place among those served: taken once its coroutine is made, given back when
// that coroutine's completion handler goes, called or not (one Asio could not hand over for want
// of memory is destroyed uncalled, and a place kept for good would never come free).
class ServedPlace {
 public:
  explicit ServedPlace(std::shared_ptr<std::atomic<std::size_t>> served) : served_(std::move(served)) {
    served_->fetch_add(1, std::memory_order_acq_rel);
  }
  ServedPlace(ServedPlace&&) noexcept = default;
  ServedPlace& operator=(ServedPlace&&) = delete;
  ~ServedPlace() {
    if (served_) served_->fetch_sub(1, std::memory_order_acq_rel);
  }
  void operator()(std::exception_ptr) {}  // the place goes with the handler

 private:
  std::shared_ptr<std::atomic<std::size_t>> served_;
};

// What the API server's accept loop does its own way: connections are counted by their
// completion handlers, start on the workers, and a fatal accept error ends the run with its text.
// `stop` and `served` are made by the caller, where a failure to make them is serve()'s.
struct ApiAccepting {
  Workers& workers;
  std::shared_ptr<const RunContext> run;
  std::optional<std::string>& failure;
  std::function<void()> stop;
  std::shared_ptr<std::atomic<std::size_t>> served;

  bool at_cap() const { return served->load(std::memory_order_acquire) >= run->settings.max_connections; }
  asio::io_context& next_context() { return workers.next(); }
  void start(asio::io_context& worker, tcp::socket socket) {
    // Started on the worker's own thread (spawn_on): co_spawn from here handed it over inside
    // its first step, whose failure destroyed it there, posting again.
    auto connection = serve_connection(std::move(socket), run);
    spawn_on(worker, std::move(connection), ServedPlace(served));
  }
  void fatal(const error_code& ec) {
    failure = ec.message();
    stop();
  }
  // This thread runs only the loop and its signals: it may sleep.
  bool pause_unwaitable(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  }
};

}  // namespace
}  // namespace server

// How long a stop for user code waits for the answers under way: they are ready or nearly so
// (a WebSocket close waits for the client's reply), and serve() must not hang on one that is not.
constexpr auto owed_answers_limit = std::chrono::seconds(2);

struct Server::Impl {
  ServerSettings settings;
  std::mutex m;
  server::asio::io_context* accept_context = nullptr;  // while run() accepts
  std::function<void()> stop_run;
  bool stop_requested = false;
  bool answers_first = false;  // stop_after_answers()
};

Server::Server(ServerSettings settings) : impl_(std::make_shared<Impl>()) { impl_->settings = std::move(settings); }
Server::~Server() = default;

void Server::stop() {
  std::lock_guard lock(impl_->m);
  impl_->stop_requested = true;
  if (impl_->accept_context) server::asio::post(*impl_->accept_context, impl_->stop_run);
}

void Server::stop_after_answers() {
  {
    std::lock_guard lock(impl_->m);
    impl_->answers_first = true;
  }
  stop();
}

std::optional<std::string> Server::run() {
  using namespace server;
  auto endpoint = parse_listen_address(impl_->settings.listen_address);
  if (!endpoint) return std::string("invalid socket address syntax");

  asio::io_context accept_context(1);
  tcp::acceptor acceptor(accept_context);
  error_code ec;
  if (acceptor.open(endpoint->protocol(), ec); ec) return ec.message();
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return ec.message();
  if (acceptor.bind(*endpoint, ec); ec) return ec.message();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return ec.message();
  if (acceptor.non_blocking(true, ec); ec) return ec.message();  // accept_one never waits

  SignalHandlersKept kept;  // destroyed after `signals`, so it restores last
  asio::signal_set signals(accept_context);
  if (signals.add(SIGINT, ec); ec) throw Error(ErrorKind::internal, "Failed to install Ctrl+C handler: " + ec.message());
  if (signals.add(SIGTERM, ec); ec) throw Error(ErrorKind::internal, "Failed to install SIGTERM handler: " + ec.message());

  auto workers = std::make_shared<Workers>(worker_count());
  auto run = std::make_shared<RunContext>(RunContext{impl_->settings, workers});
  std::optional<std::string> failure;
  auto stop = [&acceptor, &signals] {
    error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
  };
  signals.async_wait([stop](const error_code& e, int) {
    if (!e) stop();
  });
  try {
    workers->start();  // every worker or none (its destructor joins those that started)
  } catch (const ThreadStartError& e) {
    // No thread to be had (EAGAIN near a memory or thread limit): the caller's error, told
    // as the runner's is.
    throw Error(ErrorKind::runtime, fill("Failed to create runtime: {}", e.reason()));
  }
  {
    std::lock_guard lock(impl_->m);
    impl_->accept_context = &accept_context;
    impl_->stop_run = stop;
    if (impl_->stop_requested) stop();
  }
  asio::steady_timer backoff(accept_context);
  auto served = std::make_shared<std::atomic<std::size_t>>(0);  // connections being served
  asio::co_spawn(accept_context,
                 accept_loop(acceptor, backoff, ApiAccepting{*workers, run, failure, stop, std::move(served)}),
                 asio::detached);
  run_guarded(accept_context);
  bool answers_first = false;
  {
    std::lock_guard lock(impl_->m);
    impl_->accept_context = nullptr;
    answers_first = impl_->answers_first;
  }
  // The workers still run: the answers under way reach their clients (no new connection comes).
  if (answers_first) run->owed->wait_for(owed_answers_limit);

  workers->stop_and_join();
  run.reset();
  if (impl_->settings.stage) impl_->settings.stage->shutdown();
  workers.reset();
  return failure;
}

}  // namespace vorka::api
