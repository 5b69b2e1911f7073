// api/python/app_state.hpp: ApiAppState, what an ApiApp object holds, and its state lock.
//
// Every ApiApp method takes the state lock: readers (match_route, openapi_json, and
// include_router on the application it copies from) share it, writers (the registration
// methods) exclude everyone. It is held only for native work on the state: Python values are
// converted before it is taken, and under it Python is touched only to take or drop
// references. Every holder also holds the interpreter lock, so the two never wait on each
// other in opposite orders.
// Poisoning: an operation that ends abnormally (not with an error result) while it holds the
// lock for writing marks the state poisoned for good; every later attempt to take the lock
// raises RuntimeError "Lock error: poisoned lock: another task failed inside".
#pragma once

#include <atomic>
#include <cstdint>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/errors.hpp"
#include "api/route_table.hpp"
#include "core/py/entry.hpp"

namespace vorka::api {

// One HTTP route registration, as the caller wrote it; include_router copies from these, the
// validator and metadata included.
struct RegisteredRoute {
  std::string method;
  std::string path;
  py::Ref handler;
  std::shared_ptr<const RouteValidator> validator;  // shared with the route table's entry
  RouteMetadata metadata;
};

// One WebSocket route registration that the route table took; include_router copies these.
struct RegisteredWebSocketRoute {
  std::string path;
  py::Ref handler;
};

// The Python callable of a WebSocket route.
struct PythonWebSocketHandler final : WebSocketHandler {
  explicit PythonWebSocketHandler(py::Ref c) : callable(std::move(c)) {}
  py::Ref callable;
};

struct ApiAppState {
  mutable std::shared_mutex lock;
  std::atomic<bool> poisoned{false};

  std::unique_ptr<RouteTable> router;                 // present until the first serve()
  std::shared_ptr<const RouteTable> served_router;    // the table serve() took
  std::string title = "API";
  std::string version = "1.0.0";
  std::vector<py::Ref> middleware;                    // registration order
  std::vector<RegisteredRoute> routes;                // successful registrations, in order
  std::vector<std::shared_ptr<PythonWebSocketHandler>> websocket_handlers;  // also in the table
  std::vector<RegisteredWebSocketRoute> websocket_routes;  // successful registrations, in order
  std::uint64_t route_counter = 0;
};

[[noreturn]] inline void raise_poisoned() {
  throw error(Errc::lock_error, text(Errc::poisoned_lock));
}

// Runs fn with the lock shared.
template <class F>
auto with_read_lock(const ApiAppState& s, F&& fn) {
  std::shared_lock guard(s.lock);
  if (s.poisoned) raise_poisoned();
  return fn();
}

// Runs fn with the lock exclusive; a fault other than an error result poisons the state.
template <class F>
auto with_write_lock(ApiAppState& s, F&& fn) {
  std::unique_lock guard(s.lock);
  if (s.poisoned) raise_poisoned();
  try {
    return fn();
  } catch (const Error&) {
    throw;
  } catch (const py::PythonError&) {
    throw;
  } catch (const py::Raise&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    s.poisoned = true;
    throw;
  }
}

}  // namespace vorka::api
