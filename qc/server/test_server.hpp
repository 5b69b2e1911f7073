// qc/server/test_server.hpp: starting and ending a test HTTP server: the route-table server on
// 127.0.0.1 (served by the shared connection layer on the io threads) and the launch of a Python
// application in a child process, polled until it answers (refused when the port already answers
// before the child starts; the child must still run when the answer comes).
//
//   RunningServer s = co_await start_test_server(std::move(snapshot));   // Error(runtime) on failure
//   ControlSlot slot{std::move(s)};  ...  stop_server(slot);             // never waits
//
// Threads: start_test_server runs on the io threads (bridge_runtime) without the interpreter
// lock; request handlers are native and run there too. stop_server and kill_app_process may run
// on any thread, never block and never fail.
// Children: started with posix_spawnp (no shell) and watched through a pidfd where the kernel
// has one; a killed child is reaped in the background. Children still alive at interpreter exit
// are killed (install_child_exit_step, lock held).
// Limits: at most limits::server_connections connections per server; bodies of 2 MiB; after a
// stop, connections get drain_limit to finish their exchange. The accept loop is the API
// server's (api/server/accept_loop.hpp): a step that finds no memory is tried again 50 ms later.
#pragma once

#include <utility>  // before asio: g++ 12 misses std::exchange otherwise

#include "core/awaitable.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qc/server/routes.hpp"

namespace vorka::qc::server {

inline constexpr auto drain_limit = std::chrono::seconds(5);
// Pause between readiness attempts, and the least time one attempt gets.
inline constexpr auto readiness_pause = std::chrono::milliseconds(100);

struct AppLaunchConfig {
  std::string app_module;
  std::string app_callable;
  std::optional<std::string> health_endpoint;
  double startup_timeout = 10.0;  // finite, >= 0 (checked by the caller)
  std::uint16_t port = 18765;
};

struct ChildProcess {
  pid_t pid = 0;
  std::optional<int> status;  // the wait status once collected
  int pidfd = -1;
};

class StopSignal;

struct RunningServer {
  RunningServer() = default;
  RunningServer(RunningServer&& other) noexcept;  // the moved-from record owns nothing
  RunningServer& operator=(RunningServer&&) noexcept;
  ~RunningServer();  // kill_app_process

  std::shared_ptr<StopSignal> stop;  // null for a launched application
  std::string url;
  std::optional<ChildProcess> process;
  std::uint16_t port = 0;
};

// Sends the stop signal and SIGKILLs a launched process that has not been seen to exit; the
// process is reaped in the background. Idempotent.
void kill_app_process(RunningServer& server) noexcept;

struct StartSnapshot {
  std::optional<AppLaunchConfig> app;
  RegisteredRoutes routes;
  std::optional<std::uint16_t> port;
  std::string interpreter;  // the program that runs the application ("python3" through PATH)
};

// Throws vorka::Error of kind runtime with the failure's text.
boost::asio::awaitable<RunningServer> start_test_server(StartSnapshot snapshot);

struct ControlSlot {
  std::mutex m;
  std::optional<RunningServer> server;
};

// Takes the server out of the slot and ends it; a second call finds nothing.
void stop_server(ControlSlot& slot) noexcept;

// "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);

// The request target and port that the readiness url names, or nothing when the url does not
// parse or names another host than 127.0.0.1.
struct HealthTarget {
  std::uint16_t port;
  std::string target;
};
std::optional<HealthTarget> health_target(std::uint16_t port, std::string_view endpoint);

// Registers the exit step that kills children still running; the interpreter lock is held.
void install_child_exit_step();

}  // namespace vorka::qc::server
