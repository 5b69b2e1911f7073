// qc/server/test_server.cpp: the route-table server (accept loop, the test server's Exchange,
// the stop signal) and the launch of an application (spawn, readiness polling, kill and reap).
#include "qc/server/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "api/server/accept_loop.hpp"
#include "api/server/http_connection.hpp"
#include "core/blocking_pool.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"
#include "core/process_local.hpp"
#include "core/process_runtime.hpp"
#include "core/py/threads.hpp"
#include "core/reserved_post.hpp"
#include "core/spawn_on.hpp"

extern char** environ;

namespace vorka::qc::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string os_error_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }
std::string os_error_text(const error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// ---- children ----

// Our children that nobody has reaped yet. Reaping goes through here, so a pid found here is
// still ours (at worst a zombie) and may be signalled.
class ChildRegistry {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(m_);
    live_.emplace(pid, true);
  }
  // Sets the wait status when the child has ended (it is reaped now); returns 0 or the errno of
  // the wait.
  int try_reap(pid_t pid, std::optional<int>& status) {
    std::lock_guard lock(m_);
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    const int err = r < 0 ? errno : 0;
    if (r == pid) {
      status = st;
      live_.erase(pid);
    } else if (err == ECHILD) {
      live_.erase(pid);  // someone else reaped it: it is not ours to signal any more
    }
    return err;
  }
  // By pid only while it is ours: once reaped, the number may belong to another process.
  void kill_if_live(pid_t pid) {
    std::lock_guard lock(m_);
    if (live_.count(pid)) ::kill(pid, SIGKILL);
  }
  void forget(pid_t pid) {
    std::lock_guard lock(m_);
    live_.erase(pid);
  }
  // Exit: every child still here gets SIGKILL and is reaped until the deadline.
  void kill_all(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    for (auto& [pid, alive] : live_) ::kill(pid, SIGKILL);
    while (!live_.empty() && Clock::now() < deadline) {
      for (auto it = live_.begin(); it != live_.end();) {
        int st = 0;
        pid_t r = ::waitpid(it->first, &st, WNOHANG);
        it = (r == it->first || (r < 0 && errno == ECHILD)) ? live_.erase(it) : std::next(it);
      }
      if (live_.empty()) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
  }

 private:
  std::mutex m_;
  std::unordered_map<pid_t, bool> live_;
};

ProcessLocal<ChildRegistry> children_local{[] { return new ChildRegistry; }};
ChildRegistry& children() { return children_local.get(); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  return -1;
}

void signal_kill(const ChildProcess& child) noexcept {
#ifdef SYS_pidfd_send_signal
  // The descriptor names this very process, reaped or not.
  if (child.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0);
    return;
  }
#endif
  try {
    children().kill_if_live(child.pid);
  } catch (...) {
  }
}

// Collects a killed child's status without holding a thread: the pidfd turns readable when the
// child ends. Without a pidfd a blocking-pool thread waits for it. Takes the descriptor over.
void reap_in_background(ChildProcess child) noexcept {
  const pid_t pid = child.pid;
  try {
    if (child.pidfd >= 0) {
      auto& context = io_threads().next();
      auto sd = std::make_shared<asio::posix::stream_descriptor>(context, child.pidfd);
      child.pidfd = -1;  // the descriptor object closes it
      sd->async_wait(asio::posix::stream_descriptor::wait_read, [sd, pid](const error_code&) {
        std::optional<int> status;
        children().try_reap(pid, status);
        error_code ignored;
        sd->close(ignored);
      });
      return;
    }
    children().forget(pid);  // signalled already; from here the waiting thread owns the pid
    blocking_pool().post([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (...) {
    // No thread or memory for the wait: the child stays a zombie until the exit step or the
    // end of the process collects it.
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
}

// Owns a child until it is handed to a RunningServer; a launch that fails or is cancelled kills it.
struct ChildGuard {
  std::optional<ChildProcess> child;
  ~ChildGuard() {
    if (!child) return;
    if (!child->status) {
      signal_kill(*child);
      reap_in_background(*child);
    } else if (child->pidfd >= 0) {
      ::close(child->pidfd);
    }
  }
};

// The statement the child runs: `from <module> import <name>; <name>.run(...)` without any text
// of the caller inside the program: the names arrive as arguments.
constexpr const char* launch_script =
    "import sys\n"
    "from importlib import import_module\n"
    "module, name, port = sys.argv[1:]\n"
    "owner = import_module(module)\n"
    "try:\n"
    "    app = getattr(owner, name)\n"
    "except AttributeError:\n"
    "    app = import_module(module + '.' + name)\n"
    "app.run(host=\"127.0.0.1\", port=int(port))\n";

ChildProcess spawn_app(const std::string& interpreter, const AppLaunchConfig& config) {
  std::string port = std::to_string(config.port);
  std::vector<std::string> args = {interpreter, "-c", launch_script, config.app_module, config.app_callable, port};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The io thread's blocked signals and the interpreter's ignored SIGPIPE are not the child's.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, interpreter.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw Error(ErrorKind::runtime, "Failed to spawn Python app: " + os_error_text(err));
  children().add(pid);
  return ChildProcess{pid, std::nullopt, open_pidfd(pid)};
}

// ---- readiness ----

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void append_target_char(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
                     c != '{' && c != '|' && c != '}';
  if (plain) {
    out += static_cast<char>(c);
  } else {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
}

// One attempt, bounded by `bound`: a TCP connection, or a GET whose answer is 2xx.
asio::awaitable<bool> readiness_attempt(std::uint16_t port, const std::optional<std::string>& endpoint,
                                        Clock::duration bound) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<HealthTarget> target;
  if (endpoint) {
    target = health_target(port, *endpoint);
    if (!target) co_return false;
  }
  beast::tcp_stream stream(executor);
  stream.expires_after(bound);
  const tcp::endpoint address(asio::ip::address_v4::loopback(), target ? target->port : port);
  auto [connect_ec] = co_await stream.async_connect(address, tuple_awaitable);
  if (connect_ec) co_return false;
  if (!target) co_return true;
  http::request<http::empty_body> request(http::verb::get, target->target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(target->port));
  request.set(http::field::connection, "close");
  auto [write_ec, written] = co_await http::async_write(stream, request, tuple_awaitable);
  if (write_ec) co_return false;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(false);
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
  if (read_ec) co_return false;
  const unsigned status = parser.get().result_int();
  co_return status >= 200 && status <= 299;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The time-out as a duration: huge values (a year and more) wait as good as forever.
Clock::duration timeout_of(double seconds) {
  constexpr double cap = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, cap)));
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<RunningServer> launch_test_app(AppLaunchConfig config, std::string interpreter) {
  // Readiness tests only the port: a server already there would pass for the app.
  if (co_await readiness_attempt(config.port, std::nullopt, readiness_pause))
    throw Error(ErrorKind::runtime, "port " + std::to_string(config.port) + " already in use");
  ChildGuard guard{spawn_app(interpreter, config)};
  std::string url = "http://127.0.0.1:" + std::to_string(config.port);
  const auto start = Clock::now();
  const auto timeout = timeout_of(config.startup_timeout);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto check_alive = [&guard] {
    if (int err = children().try_reap(guard.child->pid, guard.child->status))
      throw Error(ErrorKind::runtime, "Failed to check process status: " + os_error_text(err));
    if (guard.child->status)
      throw Error(ErrorKind::runtime,
                  "Python app exited prematurely with status: " + exit_status_text(*guard.child->status));
  };
  for (;;) {
    check_alive();
    const auto left = timeout - (Clock::now() - start);
    const auto bound = std::max<Clock::duration>(left, readiness_pause);
    if (co_await readiness_attempt(config.port, config.health_endpoint, bound)) {
      check_alive();  // an answer from something the app left behind is no app
      break;
    }
    co_await throw_if_cancelled();
    if (Clock::now() - start > timeout)
      throw Error(ErrorKind::runtime, "Server startup timeout after " + one_decimal(config.startup_timeout) + "s");
    pause.expires_after(readiness_pause);
    co_await pause.async_wait(tuple_awaitable);
    co_await throw_if_cancelled();
  }
  RunningServer running;
  running.url = std::move(url);
  running.process = std::move(guard.child);
  guard.child.reset();
  running.port = config.port;
  co_return running;
}

// ---- serving a route table ----

using api::HttpResponse;
using api::server::HeadStep;
using api::server::ReadFailure;
using api::server::Request;

std::optional<std::string_view> header_value(const Request& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

HttpResponse for_method(HttpResponse r, bool head) {
  if (head) r.body.clear();  // content-length stays: it is what a GET would get
  return r;
}

class RouteExchange final : public api::server::Exchange {
 public:
  explicit RouteExchange(std::shared_ptr<const RouteTable> table) : table_(std::move(table)) {}

  HeadStep on_head(const Request& request, std::string_view path) const override {
    const auto verb = request.method();
    if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post)
      return {HeadStep::Kind::answer, method_not_allowed()};
    const bool head = verb == http::verb::head;
    PathResult p = request_path(path);
    if (p.refusal) return {HeadStep::Kind::answer, for_method(std::move(*p.refusal), head)};
    switch (body_kind(header_value(request, http::field::content_type))) {
      case BodyKind::none:
        return {HeadStep::Kind::skip_body, {}};
      case BodyKind::refused:
        return {HeadStep::Kind::answer, for_method(unsupported_media_type(), head)};
      case BodyKind::json:
        break;
    }
    return {HeadStep::Kind::read_body, {}};
  }

  HttpResponse too_large(std::uint64_t, std::uint64_t) const override { return body_too_large(); }

  HttpResponse body_failed(const ReadFailure& failure) const override {
    return failure.body_limit ? body_too_large() : body_unreadable(failure.text);
  }

  asio::awaitable<HttpResponse> respond(const Request& request, std::string_view path) const override {
    const bool head = request.method() == http::verb::head;
    PathResult p = request_path(path);
    if (body_kind(header_value(request, http::field::content_type)) == BodyKind::json) {
      if (auto refusal = check_json_body(request.body())) co_return for_method(std::move(*refusal), head);
    }
    const std::string_view method(request.method_string().data(), request.method_string().size());
    co_return respond_from_routes(*table_, p.path, method);
  }

 private:
  std::shared_ptr<const RouteTable> table_;
};

struct ServeState {
  ServeState(asio::io_context& c, tcp::acceptor a) : context(c), acceptor(std::move(a)), backoff(c) {}
  asio::io_context& context;  // the acceptor's, where the accept loop runs
  PostRoom<256> restart_room;  // the wait of a restart_later (it outlives the timer)
  ReservedPost restart_post;   // a restart_later whose wait could not start
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // the accept loop's pauses
  std::shared_ptr<api::server::ConnectionSet> connections = std::make_shared<api::server::ConnectionSet>();
  std::shared_ptr<const api::server::Exchange> exchange;
  api::server::ConnectionLimits limits;
};

void start_accepting(std::shared_ptr<ServeState> state) noexcept;

// The accept loop could not even wait for its pause. Sleeping is no answer on a shared io
// thread (every connection and bridged call there would stall), so the loop has ended and is
// started again after the pause, by a wait whose memory is the state's own; where even that
// cannot start (no room for another timer), by a post into the room kept for it, after the
// thread's other handlers.
void restart_later(const std::shared_ptr<ServeState>& state, std::chrono::milliseconds pause) noexcept {
  try {
    state->backoff.expires_after(pause);
    state->backoff.async_wait(asio::bind_allocator(RoomAllocator<void, PostRoom<256>*>(&state->restart_room),
                                                   [state](const error_code&) { start_accepting(state); }));
  } catch (...) {
    state->restart_post.post(state->context.get_executor(), [state] { start_accepting(state); });
  }
}

// What the route-table server's accept loop does its own way: connections are counted by the
// connection set, and the error that ends serving is discarded.
struct RouteTableAccepting {
  std::shared_ptr<ServeState> state;

  bool at_cap() const { return state->connections->size() >= limits::server_connections; }
  asio::io_context& next_context() const { return io_threads().next(); }
  void start(asio::io_context& context, tcp::socket socket) const {
    // A connection that cannot start for want of memory is closed; its failure needs no word.
    spawn_on(context,
             api::server::serve_http_connection(std::move(socket), state->limits, state->exchange, state->connections),
             [](std::exception_ptr) {});
  }
  void fatal(const error_code&) const {}
  bool pause_unwaitable(std::chrono::milliseconds pause) const {
    restart_later(state, pause);
    return false;
  }
};

// Starts the accept loop on the acceptor's context, or, without the memory for it, again later.
void start_accepting(std::shared_ptr<ServeState> state) noexcept {
  if (!state->acceptor.is_open()) return;  // stopped meanwhile
  try {
    spawn_on(state->context, api::server::accept_loop(state->acceptor, state->backoff, RouteTableAccepting{state}),
             [state](std::exception_ptr failed) {
               if (failed) restart_later(state, api::server::retry_after_failure);
             });
  } catch (...) {
    restart_later(state, api::server::retry_after_failure);
  }
}

RunningServer serve_route_table(std::shared_ptr<const RouteTable> table, std::optional<std::uint16_t> port);

}  // namespace

// The sending end of a serving task's stop: closes the listener, then drains the connections.
class StopSignal {
 public:
  explicit StopSignal(std::shared_ptr<ServeState> state) : state_(std::move(state)) {}
  void send() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    try {
      asio::post(state->acceptor.get_executor(), [state] {
        error_code ignored;
        state->acceptor.close(ignored);
        state->connections->stop(std::chrono::duration_cast<std::chrono::milliseconds>(drain_limit));
      });
    } catch (...) {
      // Out of memory for the post: the server runs on until the process ends.
    }
  }

 private:
  std::shared_ptr<ServeState> state_;
};

namespace {

RunningServer serve_route_table(std::shared_ptr<const RouteTable> table, std::optional<std::uint16_t> port) {
  asio::io_context& context = io_threads().next();
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port.value_or(0));
  error_code ec;
  auto fail = [](const error_code& e) { return Error(ErrorKind::runtime, os_error_text(e)); };
  if (acceptor.open(endpoint.protocol(), ec); ec) throw fail(ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) throw fail(ec);
  if (acceptor.bind(endpoint, ec); ec) throw fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) throw fail(ec);
  if (acceptor.non_blocking(true, ec); ec) throw fail(ec);  // accept_one never waits
  auto bound = acceptor.local_endpoint(ec);
  if (ec) throw fail(ec);

  auto state = std::make_shared<ServeState>(context, std::move(acceptor));
  state->exchange = std::make_shared<const RouteExchange>(std::move(table));
  state->limits.max_body = max_request_body;
  RunningServer running;
  running.port = bound.port();
  running.url = "http://127.0.0.1:" + std::to_string(running.port);
  running.stop = std::make_shared<StopSignal>(state);
  start_accepting(std::move(state));
  return running;
}

}  // namespace

RunningServer::RunningServer(RunningServer&& other) noexcept
    : stop(std::move(other.stop)), url(std::move(other.url)), process(std::move(other.process)), port(other.port) {
  other.process.reset();
}

RunningServer& RunningServer::operator=(RunningServer&& other) noexcept {
  if (this != &other) {
    kill_app_process(*this);
    stop = std::move(other.stop);
    url = std::move(other.url);
    process = std::move(other.process);
    other.process.reset();
    port = other.port;
  }
  return *this;
}

RunningServer::~RunningServer() { kill_app_process(*this); }

void kill_app_process(RunningServer& server) noexcept {
  if (auto stop = std::move(server.stop)) stop->send();
  if (auto child = std::move(server.process)) {
    server.process.reset();
    if (!child->status) {
      signal_kill(*child);
      reap_in_background(*child);
    } else if (child->pidfd >= 0) {
      ::close(child->pidfd);
    }
  }
}

void stop_server(ControlSlot& slot) noexcept {
  std::optional<RunningServer> taken;
  {
    std::lock_guard lock(slot.m);
    taken = std::move(slot.server);
    slot.server.reset();
  }
  if (taken) kill_app_process(*taken);
}

asio::awaitable<RunningServer> start_test_server(StartSnapshot snapshot) {
  if (snapshot.app) co_return co_await launch_test_app(std::move(*snapshot.app), std::move(snapshot.interpreter));
  auto table = std::make_shared<const RouteTable>(build_route_table(snapshot.routes));
  co_return serve_route_table(std::move(table), snapshot.port);
}

std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(st);
}

std::optional<HealthTarget> health_target(std::uint16_t port, std::string_view endpoint) {
  // The url is the base and the endpoint run together, read as a URL would be: the endpoint may
  // continue the port's digits, or turn what precedes it into user information (another host).
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(endpoint);
  std::string_view rest = std::string_view(url).substr(7);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::string_view port_text = authority.substr(authority.find(':') + 1);
  HealthTarget result{80, {}};
  if (!port_text.empty()) {
    if (!is_digits(port_text) || port_text.size() > 5) return std::nullopt;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(port_text)));
    if (value > 65535) return std::nullopt;
    result.port = static_cast<std::uint16_t>(value);
  }
  std::string_view target = rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() == '?') result.target = "/";
  for (char c : target) append_target_char(result.target, static_cast<unsigned char>(c));
  return result;
}

namespace {
void kill_children_at_exit(Clock::time_point deadline) {
  if (auto* registry = children_local.peek()) registry->kill_all(deadline);
}
}  // namespace

void install_child_exit_step() { py::at_interpreter_exit(py::ExitStage::stop_servers, &kill_children_at_exit); }

}  // namespace vorka::qc::server
