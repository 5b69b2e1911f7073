// api/mcp/server.cpp: method dispatch and the standard-input loop.
#include "api/mcp/server.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/memory_reserve.hpp"
#include "core/redact.hpp"

namespace vorka::api::mcp {
namespace {

using json::JsonKind;
using json::JsonObject;
using json::JsonValue;

// How long one wait for input lasts before the loop looks at its cancel flag again.
constexpr int poll_interval_ms = 50;
// Bytes asked of one read(2): a burst of requests arrives in few system calls.
constexpr std::size_t read_chunk = 64 * 1024;

// The answer to a request that failed for want of memory, around its id (or null): fixed texts,
// so that it is written when nothing at all can be allocated.
constexpr std::string_view out_of_memory_head = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view out_of_memory_tail =
    R"(,"error":{"code":-32603,"message":"Internal error: out of memory"}})"
    "\n";

JsonRpcResponse success(JsonValue id, JsonValue result) { return {std::move(id), std::move(result), std::nullopt}; }
// Every error text leaves the process: redacted like a tool's (core/py/exception_text.hpp).
JsonRpcResponse failure(JsonValue id, std::int32_t code, std::string_view message) {
  return {std::move(id), std::nullopt, JsonRpcError{code, redact_error_message(message), std::nullopt}};
}

const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (v.kind() != JsonKind::object) return nullptr;
  for (const auto& [k, value] : v.as_object())
    if (k == key) return &value;
  return nullptr;
}

JsonValue initialize_result(const McpServerState& state) {
  JsonObject info;
  info.emplace_back("name", state.name);
  info.emplace_back("version", state.version);
  JsonObject o;
  o.emplace_back("protocolVersion", state.protocol_version);
  o.emplace_back("capabilities", to_json(state.capabilities));
  o.emplace_back("serverInfo", std::move(info));
  return o;
}

JsonValue tools_list_result(const McpServerState& state) {
  json::JsonArray tools;
  for (const auto& t : mcp_list_tool_records(*state.tools)) tools.push_back(to_json(t));
  JsonObject o;
  o.emplace_back("tools", std::move(tools));
  return o;
}

JsonRpcResponse tools_call(const McpServerState& state, JsonValue id, const std::optional<JsonValue>& params) {
  if (!params) return failure(std::move(id), invalid_params_code, "Missing params");
  const JsonValue* name = member(*params, "name");
  if (!name || name->kind() != JsonKind::string) return failure(std::move(id), invalid_params_code, "Missing tool name");
  const JsonValue* given = member(*params, "arguments");
  JsonValue arguments = given ? *given : JsonValue();
  auto handler = state.tools->find(name->as_string());  // the lock is released here
  if (!handler) return success(std::move(id), to_json(mcp_tool_result_error(redact_error_message("Unknown tool: " + name->as_string()))));
  return success(std::move(id), to_json(handler->call(arguments)));
}

JsonValue resources_list_result(const McpServerState& state) {
  json::JsonArray resources;
  for (const auto& r : state.resources->list()) resources.push_back(to_json(r));
  JsonObject o;
  o.emplace_back("resources", std::move(resources));
  o.emplace_back("resourceTemplates", mcp_templates_to_json(mcp_list_resource_templates(*state.resources)));
  return o;
}

JsonRpcResponse resources_read(const McpServerState& state, JsonValue id, const std::optional<JsonValue>& params) {
  if (!params) return failure(std::move(id), invalid_params_code, "Missing params");
  const JsonValue* uri = member(*params, "uri");
  if (!uri || uri->kind() != JsonKind::string) return failure(std::move(id), invalid_params_code, "Missing resource URI");
  auto read = state.resources->read(uri->as_string());
  if (!read) return failure(std::move(id), invalid_params_code, "Resource not found: " + uri->as_string());
  if (auto* error = std::get_if<std::string>(&*read)) return failure(std::move(id), invalid_params_code, *error);
  JsonObject o;
  o.emplace_back("contents", json::JsonArray{to_json(std::get<McpResourceContents>(*read))});
  return success(std::move(id), std::move(o));
}

std::string io_error_text(int err) { return std::system_category().message(err); }

// Writes all of the pieces (at most 3), one after the other, in one system call when it can; the
// error text on failure. Allocates nothing else: an answer and its LF go out as they are.
std::optional<std::string> write_all(int fd, std::initializer_list<std::string_view> pieces) {
  iovec iov[3];
  std::size_t count = 0;
  for (std::string_view p : pieces) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  std::size_t first = 0;
  for (;;) {
    while (first < count && iov[first].iov_len == 0) ++first;
    if (first == count) return std::nullopt;
    ssize_t n = ::writev(fd, iov + first, static_cast<int>(count - first));
    if (n > 0) {
      auto done = static_cast<std::size_t>(n);
      while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
      continue;
    }
    if (n == 0) return std::string("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait until it drains
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, poll_interval_ms);
      continue;
    }
    return io_error_text(errno);
  }
}

}  // namespace

std::optional<JsonRpcResponse> mcp_dispatch(const McpServerState& state, JsonRpcRequest request) {
  if (!request.id) return std::nullopt;  // a notification: nothing runs, nothing is answered
  JsonValue id = std::move(*request.id);
  const std::string& m = request.method;
  if (m == "initialize") return success(std::move(id), initialize_result(state));
  if (m == "ping") return success(std::move(id), JsonObject{});
  if (m == "tools/list") return success(std::move(id), tools_list_result(state));
  if (m == "tools/call") return tools_call(state, std::move(id), request.params);
  if (m == "resources/list") return success(std::move(id), resources_list_result(state));
  if (m == "resources/read") return resources_read(state, std::move(id), request.params);
  if (m == "resources/templates/list") {
    JsonObject o;
    o.emplace_back("resourceTemplates", mcp_templates_to_json(mcp_list_resource_templates(*state.resources)));
    return success(std::move(id), std::move(o));
  }
  return failure(std::move(id), method_not_found_code, "Unknown method: " + m);
}

namespace {

// A line that is not UTF-8 is malformed like any other: a parse error with the reader's
// position, under its id when the rest of it reads as a request (a bad byte inside a string).
LineOutcome not_utf8_answer(std::string_view line) {
  std::string description = std::get<std::string>(parse_request(line));
  std::string repaired;
  json::append_utf8_lossy(repaired, line);
  JsonValue id;
  if (RequestId found = find_request_id(repaired); !found.id.empty())
    id = json::parse_json(found.id, json::ReadOptions{.big_integers = true});
  return {.answer = serialize_response(failure(std::move(id), parse_error_code, "Parse error: " + description))};
}

}  // namespace

LineOutcome mcp_handle_line(const McpServerState& state, std::string_view line, std::string& id_json) {
  id_json.clear();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  try {
    if (!json::is_valid_utf8(line)) return not_utf8_answer(line);
    line = trim_white_space(line);
    if (line.empty()) return {};
    auto parsed = parse_request(line);
    if (auto* description = std::get_if<std::string>(&parsed))
      return {.answer = serialize_response(failure(JsonValue(), parse_error_code, "Parse error: " + *description))};
    auto& request = std::get<JsonRpcRequest>(parsed);
    if (!request.id) return {};  // a notification: nothing runs, nothing is answered
    json::write_json(id_json, *request.id);  // before the request runs, for its answer without memory
    try {
      auto response = mcp_dispatch(state, std::move(request));
      return {.answer = serialize_response(*response)};
    } catch (const std::bad_alloc&) {
      give_up_memory_reserve();
      return {.out_of_memory = true, .id = id_json};
    }
  } catch (const std::bad_alloc&) {
    give_up_memory_reserve();
  }
  // Nothing of the request has run: its id is found in the line again, outside the handler, so
  // that the failure's own object is gone first.
  try {
    RequestId found = find_request_id(line);
    if (found.request && found.id.empty()) return {};  // a notification is never answered
    return {.out_of_memory = true, .id = found.id};
  } catch (const std::bad_alloc&) {
    give_up_memory_reserve();
    return {.again = true};
  }
}

std::optional<std::string> mcp_stdio_loop(const McpServerState& state, int in_fd, int out_fd,
                                          const std::atomic<bool>& cancelled) {
  std::string buffer;
  std::string id_json;      // see mcp_handle_line
  std::size_t scanned = 0;  // bytes of buffer known to hold no LF
  bool at_end = false;
  bool again = false;  // the first line is to be handled again after a pause
  while (!cancelled.load(std::memory_order_relaxed)) {
    // Serve every complete line in the buffer, then (at the end of input) the last one.
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = buffer.find('\n', std::max(start, scanned));
      std::string_view line;
      if (lf != std::string::npos) {
        line = std::string_view(buffer).substr(start, lf - start);
      } else if (at_end && start < buffer.size()) {
        line = std::string_view(buffer).substr(start);
        lf = buffer.size() - 1;
      } else {
        break;
      }
      LineOutcome outcome = mcp_handle_line(state, line, id_json);
      if (outcome.again) {
        again = true;
        break;
      }
      start = lf + 1;
      if (cancelled.load(std::memory_order_relaxed)) return std::nullopt;
      std::optional<std::string> error;
      if (outcome.answer)
        error = write_all(out_fd, {*outcome.answer, "\n"});
      else if (outcome.out_of_memory)
        error = write_all(out_fd, {out_of_memory_head, outcome.id.empty() ? std::string_view("null") : outcome.id,
                                   out_of_memory_tail});
      if (error) return error;
    }
    buffer.erase(0, start);
    if (std::exchange(again, false)) {  // the line waits at the buffer's start until there is room for it
      scanned = 0;
      ::poll(nullptr, 0, poll_interval_ms);
      continue;
    }
    scanned = buffer.size();
    if (at_end) return std::nullopt;

    pollfd p{in_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_interval_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return io_error_text(errno);
    }
    if (ready == 0) continue;
    std::size_t old = buffer.size();
    try {
      buffer.resize(old + read_chunk);
    } catch (const std::bad_alloc&) {
      give_up_memory_reserve();
      ::poll(nullptr, 0, poll_interval_ms);  // the input waits where it is until there is room for it
      continue;
    }
    ssize_t n = ::read(in_fd, buffer.data() + old, read_chunk);
    int err = errno;
    buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) at_end = true;
    if (n < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return io_error_text(err);
  }
  return std::nullopt;
}

}  // namespace vorka::api::mcp
