// api/server/server.hpp: Server, one run of the HTTP/WebSocket server over ServerSettings.
//
// run() blocks the calling thread: it binds the listen address, serves connections on worker
// threads of its own (one per CPU) until SIGINT or SIGTERM arrives or stop() is called, then
// stops the workers, lets the HandlerStage end its user code, and returns. Connections still
// open are closed without a further response (after stop_after_answers(), once the answers
// under way have gone out).
// Signals: while any run is active SIGINT and SIGTERM stop it; the handlers that were installed
// before the first active run started are restored when the last one ends.
// Accept errors: ECONNABORTED, EMFILE, ENFILE, ENOBUFS and ENOMEM are waited out (50 ms) and
// accepting goes on; any other ends the run with its text.
// Errors: run() returns the failure text ("invalid socket address syntax", the system's text of
// a bind or accept failure); a signal handler that cannot be installed throws vorka::Error of
// kind internal ("Failed to install Ctrl+C handler: {}" / "Failed to install SIGTERM handler: {}").
// Limits (api/server/http_reader.hpp, api/server/ws_link.hpp): a request head of 8 KiB plus
// 400 KiB and fields under 64 KiB (431); chunk-size lines and trailer sections of 8 KiB (400);
// a Transfer-Encoding other than one "chunked" without Content-Length, several Host fields, or
// none on HTTP/1.1 are 400. Every refusal closes the connection after reading on for a moment,
// so that the client sees the answer. A handler status outside 200-599 is answered 500.
// WebSocket queues hold 32 messages and 4 MiB per direction (one larger message passes alone).
// Threads: no Python; run() may be called with the interpreter lock released only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/server/settings.hpp"

namespace vorka::api {

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::optional<std::string> run();
  // Any thread; a run that has not started yet returns at once after binding.
  void stop();
  // The same for a stop that user code caused (an interrupt out of a handler): the answers
  // already under way (api/server/answers_owed.hpp), the failed handler's own among them, go
  // out first, for at most a moment.
  void stop_after_answers();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorka::api
