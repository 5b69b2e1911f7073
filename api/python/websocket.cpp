// api/python/websocket.cpp: the WebSocket and CloseFrame classes, and the call of a WebSocket
// route's handler.
//
// A WebSocket object wraps the Python side of one session's WsLink (api/server/ws_link.hpp)
// and a closed flag. Its methods return futures of the calling thread's running loop.
// Threads and the lock:
// - On the server's own loop (the runner's thread, where handlers run) an operation that can
//   finish at once (a message is queued, there is room) returns a finished future; one that
//   must wait joins the object's queue of pending operations, which the runner serves when the
//   session wakes it (a wake-up queued without allocating: PyRunner::wake). Pending operations
//   of one kind finish in call order.
// - On any other loop the operation runs on the bridge's blocking pool (core/bridge), waiting
//   without the lock; a cancelled one stops waiting within 50 ms.
// The pending operations keep the link alive; when the object and all of them are gone the
// link's Python side is released, and the session closes with 1000 "Handler closed", or with
// 1011 "Handler error" when the handler raised (marked on the link before the object can go: a
// raising coroutine's frame, which holds it, is kept by the exception until its task is looked at).
// A handler that raised KeyboardInterrupt or SystemExit releases it at once: serve() keeps that
// exception until it raises it.
#include "api/python/serve.hpp"

#include <cxxabi.h>

#include <deque>

#include "api/python/hooks.hpp"
#include "api/server/ws_link.hpp"
#include "core/bridge/bridge.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"

namespace vorka::api {
namespace {

const py::Name k_type{"type"}, k_data{"data"}, k_code{"code"}, k_reason{"reason"}, k_text{"text"},
    k_bytes{"bytes"}, k_close{"close"}, k_create_future{"create_future"}, k_set_result{"set_result"},
    k_set_exception{"set_exception"}, k_done{"done"}, k_exception{"exception"};

constexpr auto blocking_slice = std::chrono::milliseconds(50);

void set_item(PyObject* d, const py::Name& k, const py::Ref& v) {
  if (PyDict_SetItem(d, k.get(), v.get()) < 0) throw py::PythonError{};
}

py::Ref text_object(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  return py::Ref::check(o);
}

// The dict receive() resolves to.
py::Ref message_dict(const WsMessage& m) {
  py::Ref d = py::Ref::check(PyDict_New());
  switch (m.kind) {
    case WsMessage::Kind::text:
      set_item(d.get(), k_type, py::Ref::borrow(k_text.get()));
      set_item(d.get(), k_data, text_object(m.data));
      break;
    case WsMessage::Kind::binary:
      set_item(d.get(), k_type, py::Ref::borrow(k_bytes.get()));
      set_item(d.get(), k_data, py::bytes(m.data));
      break;
    case WsMessage::Kind::close:
      set_item(d.get(), k_type, py::Ref::borrow(k_close.get()));
      set_item(d.get(), k_code, m.code ? py::integer(*m.code) : py::none());
      set_item(d.get(), k_reason, m.reason ? text_object(*m.reason) : py::none());
      break;
  }
  return d;
}

bool future_done(PyObject* future) { return PyObject_IsTrue(py::call_method(future, k_done).get()) == 1; }

void resolve(PyObject* future, PyObject* value) {
  if (!future_done(future)) py::call_method(future, k_set_result, value);
}

constexpr const char* channel_closed = "Failed to send message: channel closed";

py::Ref channel_closed_error() {
  return py::Ref::check(PyObject_CallFunction(PyExc_RuntimeError, "s", channel_closed));
}

py::Ref finished_future(PyObject* loop, PyObject* value) {
  py::Ref future = py::call_method(loop, k_create_future);
  py::call_method(future.get(), k_set_result, value);
  return future;
}

class WsSide;

// Wakes a side's pending operations: its service is queued to the runner without allocating.
class SideWaker final : public WsWaker, public RunnerWake, public std::enable_shared_from_this<SideWaker> {
 public:
  SideWaker(std::weak_ptr<WsSide> side, std::weak_ptr<PyRunner> runner)
      : side_(std::move(side)), runner_(std::move(runner)) {}
  void wake() noexcept override {
    if (auto r = runner_.lock()) r->wake(shared_from_this());
  }
  void run(PyRunner&) override;

 private:
  std::weak_ptr<WsSide> side_;
  std::weak_ptr<PyRunner> runner_;
};

// The Python side of one session, shared by the WebSocket object and its pending operations.
// An operation is committed (queued, kept) only after every step that may fail: one that fails
// leaves nothing behind, and its caller sees the error.
class WsSide : public std::enable_shared_from_this<WsSide> {
 public:
  WsSide(WsPythonClaim claim, std::weak_ptr<PyRunner> runner) : claim_(std::move(claim)), runner_(std::move(runner)) {}
  // The claim is released wherever this fails (by the caller's claim, or by ~WsSide).
  static std::shared_ptr<WsSide> open(WsPythonClaim claim, const std::weak_ptr<PyRunner>& runner) {
    auto side = std::make_shared<WsSide>(std::move(claim), runner);
    side->waker_ = std::make_shared<SideWaker>(side, runner);
    return side;
  }

  std::atomic<bool> closed{false};
  WsLink& link() { return claim_.link(); }
  void handler_failed() noexcept { link().handler_failed.store(true); }
  // The handler raised KeyboardInterrupt or SystemExit: serve() keeps that exception, and with
  // it the handler's frame and this side, until it is raised and beyond; the session closes now
  // (1011) instead, while the stopping server still lets its close go out.
  void interrupted() noexcept {
    handler_failed();
    closed = true;
    claim_.release();
  }
  std::mutex receive_lock;  // blocking receives from other loops take messages one at a time

  // Runner's thread, lock held: a future of the server's loop for the operation.
  py::Ref receive_here(PyRunner& runner);
  py::Ref send_here(PyRunner& runner, WsMessage message, bool is_close);
  bool served_by(const PyRunner* runner) const { return runner && runner_.lock().get() == runner; }
  void service();

 private:
  struct PendingSend {
    py::Ref future;
    WsMessage message;
    bool is_close;
  };
  void arm() noexcept;
  py::Ref take(WsPop result, WsMessage& message);

  WsPythonClaim claim_;
  std::weak_ptr<PyRunner> runner_;
  WsQueue::Waker waker_;             // made with the side: arming allocates nothing
  std::deque<py::Ref> receives_;     // futures, in call order
  std::deque<PendingSend> sends_;
  std::shared_ptr<WsSide> keep_;     // set while anything is pending
};

void SideWaker::run(PyRunner&) {
  if (auto s = side_.lock()) s->service();
}

// The value a popped message resolves a receive to; marks the object closed where it must.
py::Ref WsSide::take(WsPop result, WsMessage& message) {
  if (result == WsPop::ended) {
    closed = true;
    return py::none();
  }
  py::Ref value = message_dict(message);
  if (message.kind == WsMessage::Kind::close) closed = true;  // once the close is handed on
  return value;
}

py::Ref WsSide::receive_here(PyRunner& runner) {
  py::Ref future = py::call_method(runner.loop(), k_create_future);
  if (receives_.empty()) {
    WsMessage message;
    WsPop popped = link().incoming.try_pop(message);
    if (popped != WsPop::empty) {
      py::call_method(future.get(), k_set_result, take(popped, message).get());
      return future;
    }
  }
  receives_.push_back(future);
  keep_ = shared_from_this();
  arm();
  return future;
}

py::Ref WsSide::send_here(PyRunner& runner, WsMessage message, bool is_close) {
  py::Ref future = py::call_method(runner.loop(), k_create_future);
  if (sends_.empty()) {
    WsPush pushed = link().outgoing.try_push(message);
    if (pushed == WsPush::ok || (pushed == WsPush::closed && is_close)) {
      py::call_method(future.get(), k_set_result, Py_None);
      return future;
    }
    if (pushed == WsPush::closed) {
      py::call_method(future.get(), k_set_exception, channel_closed_error().get());
      return future;
    }
  }
  sends_.push_back({future, std::move(message), is_close});
  keep_ = shared_from_this();
  arm();
  return future;
}

// Asks the session's side of the link to wake the runner when a pending operation may go on.
void WsSide::arm() noexcept {
  if (!receives_.empty()) link().incoming.wait_readable(waker_);
  if (!sends_.empty()) link().outgoing.wait_writable(waker_, sends_.front().message.data.size());
}

// Resolves a pending operation's future with make()'s value, or with what making it or
// resolving raised: the operation ends either way.
template <class Make>
void settle(PyObject* future, Make make) {
  try {
    resolve(future, make().get());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_current_exception();
    py::Ref raised = py::Ref::steal(PyErr_GetRaisedException());
    if (!future_done(future)) py::call_method(future, k_set_exception, raised.get());
  }
}

void WsSide::service() {
  auto self = shared_from_this();
  // Whatever a step raised, what is still pending waits again (nothing may be left unarmed).
  struct Rearm {
    WsSide& side;
    ~Rearm() {
      if (side.receives_.empty() && side.sends_.empty()) side.keep_.reset();
      else side.arm();
    }
  } rearm{*this};
  while (!receives_.empty()) {
    if (future_done(receives_.front().get())) {  // cancelled: it gives up its turn and takes no message
      receives_.pop_front();
      continue;
    }
    WsMessage message;
    WsPop popped = link().incoming.try_pop(message);
    if (popped == WsPop::empty) break;
    py::Ref future = std::move(receives_.front());
    receives_.pop_front();
    settle(future.get(), [&] { return take(popped, message); });
  }
  while (!sends_.empty()) {
    PendingSend& op = sends_.front();
    if (future_done(op.future.get())) {
      sends_.pop_front();
      continue;
    }
    WsPush pushed = link().outgoing.try_push(op.message);
    if (pushed == WsPush::full) break;
    PendingSend done = std::move(op);
    sends_.pop_front();
    settle(done.future.get(), [&] {
      if (pushed == WsPush::closed && !done.is_close) throw Error(ErrorKind::runtime, channel_closed);
      return py::none();
    });
  }
}

// ---- the Python class ----

struct PyWebSocket {
  std::shared_ptr<WsSide> side;
};

WsSide& side_of(PyObject* self) { return *py::unwrap<PyWebSocket>(self).side; }

// An operation on another loop: waits on the bridge's blocking pool.
py::Ref receive_elsewhere(std::shared_ptr<WsSide> side) {
  return bridge::spawn_blocking([side](const std::atomic<bool>& cancelled) -> bridge::Deliver {
    std::lock_guard order(side->receive_lock);
    for (;;) {
      if (cancelled) return [] { return py::none(); };
      if (side->closed) return [] { return py::none(); };
      WsMessage message;
      WsPop popped = side->link().incoming.try_pop(message);
      if (popped == WsPop::ended) {
        side->closed = true;
        return [] { return py::none(); };
      }
      if (popped == WsPop::ok) {
        if (message.kind == WsMessage::Kind::close) side->closed = true;
        return [m = std::move(message)] { return message_dict(m); };
      }
      side->link().incoming.wait_readable_for(blocking_slice);
    }
  });
}

py::Ref send_elsewhere(std::shared_ptr<WsSide> side, WsMessage message, bool is_close) {
  return bridge::spawn_blocking([side, message = std::move(message), is_close](
                                    const std::atomic<bool>& cancelled) mutable -> bridge::Deliver {
    for (;;) {
      if (cancelled) return [] { return py::none(); };
      WsPush pushed = side->link().outgoing.try_push(message);
      if (pushed == WsPush::ok || (pushed == WsPush::closed && is_close)) return [] { return py::none(); };
      if (pushed == WsPush::closed) throw Error(ErrorKind::runtime, channel_closed);
      side->link().outgoing.wait_writable_for(blocking_slice, message.data.size());
    }
  });
}

py::Ref start_receive(PyObject* self) {
  WsSide& side = side_of(self);
  PyRunner* here = PyRunner::current();
  if (side.served_by(here)) {
    bridge::running_loop();  // the same refusal as elsewhere when no loop runs
    if (side.closed) return finished_future(here->loop(), Py_None);
    return side.receive_here(*here);
  }
  return receive_elsewhere(side.shared_from_this());
}

py::Ref start_send(PyObject* self, WsMessage message, bool is_close) {
  WsSide& side = side_of(self);
  PyRunner* here = PyRunner::current();
  if (side.served_by(here)) {
    bridge::running_loop();
    return side.send_here(*here, std::move(message), is_close);
  }
  return send_elsewhere(side.shared_from_this(), std::move(message), is_close);
}

std::uint16_t close_code(const py::Args& a, std::string_view name);

[[noreturn]] void raise_closed() { throw Error(ErrorKind::runtime, "WebSocket connection is closed"); }

const py::Signature send_text_sig{"send_text($self, text)",
                                  "Send a text message\n\n# Example\n```python\nawait ws.send_text(\"Hello, client!\")\n```",
                                  "WebSocket"};
PyObject* ws_send_text(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = send_text_sig.parse(args, n, kw);
    auto text = a.extract<std::string>("text");
    if (side_of(self).closed) raise_closed();
    WsMessage m;
    m.kind = WsMessage::Kind::text;
    m.data = std::move(text);
    return start_send(self, std::move(m), false);
  });
}

const py::Signature send_bytes_sig{
    "send_bytes($self, data)",
    "Send a binary message\n\n"
    "# Example\n"
    "```python\n"
    "await ws.send_bytes(b\"\\x00\\x01\\x02\")\n"
    "```\n\n"
    "Args:\n"
    "    data: the bytes sent.\n\n"
    "Returns:\n"
    "    An awaitable of None.",
    "WebSocket"};
PyObject* ws_send_bytes(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = send_bytes_sig.parse(args, n, kw);
    PyObject* data = a.get("data");
    std::string bytes;
    if (PyBytes_Check(data)) {
      bytes = py::extract<py::Bytes>(data).data;
    } else {
      auto items = a.extract<std::vector<std::uint8_t>>("data");
      bytes.assign(items.begin(), items.end());
    }
    if (side_of(self).closed) raise_closed();
    WsMessage m;
    m.kind = WsMessage::Kind::binary;
    m.data = std::move(bytes);
    return start_send(self, std::move(m), false);
  });
}

const py::Signature receive_sig{
    "receive($self)",
    "Receive the next message\n\nReturns a dict with 'type' and 'data' keys, or None if the connection is closed.\n\n"
    "# Example\n```python\nmsg = await ws.receive()\nif msg is None:\n    print(\"Connection closed\")\n"
    "elif msg[\"type\"] == \"text\":\n    print(f\"Text: {msg['data']}\")\nelif msg[\"type\"] == \"bytes\":\n"
    "    print(f\"Bytes: {msg['data']}\")\nelif msg[\"type\"] == \"close\":\n    print(f\"Close: {msg['code']}\")\n```",
    "WebSocket"};
PyObject* ws_receive(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    receive_sig.parse(args, n, kw);
    return start_receive(self);
  });
}

const py::Signature close_sig{
    "close($self, code, reason)",
    "Close the WebSocket connection\n\n# Arguments\n\n* `code` - Optional close code (default: 1000 = Normal Closure)\n"
    "* `reason` - Optional close reason string\n\n# Example\n```python\nawait ws.close(1000, \"Goodbye\")\n```",
    "WebSocket"};
PyObject* ws_close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = close_sig.parse(args, n, kw);
    PyObject* code_obj = a.get("code");
    std::optional<std::uint16_t> code;
    if (code_obj && code_obj != Py_None) code = close_code(a, "code");
    auto reason = a.extract<std::optional<std::string>>("reason");
    WsMessage m;
    m.kind = WsMessage::Kind::close;
    m.code = code;
    m.reason = std::move(reason);
    py::Ref sent = start_send(self, std::move(m), true);
    side_of(self).closed = true;  // once the close is on its way: a close that failed can be tried again
    return sent;
  });
}

PyObject* ws_is_closed(PyObject* self, void*) {
  return py::entry([&] { return py::boolean(side_of(self).closed.load()); });
}

const py::ClassSpec<PyWebSocket> websocket_spec{{
    .name = "WebSocket",
    .doc = "WebSocket connection wrapper for Python\n\nThis is exposed to Python handlers and provides async methods\n"
           "for sending/receiving messages. Communication with the WebSocket\nstream is done via channels, allowing "
           "GIL-free I/O.",
    .methods =
        {
            {"send_text", ws_send_text, &send_text_sig},
            {"send_bytes", ws_send_bytes, &send_bytes_sig},
            {"receive", ws_receive, &receive_sig},
            {"close", ws_close, &close_sig},
        },
    .getset = {{"is_closed", ws_is_closed, nullptr, "Check if the connection is closed"}},
}};

// ---- CloseFrame ----

struct PyCloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
};

// A close code: a signed integer index within 0..65535.
std::uint16_t close_code(const py::Args& a, std::string_view name) {
  PyObject* o = a.get(name);
  long long v = 0;
  try {
    v = py::extract_long_long(o);
  } catch (const py::PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::Args::rethrow_for(name);
    PyErr_Clear();
    v = -1;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
  if (v < 0 || v > 65535) throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
  return static_cast<std::uint16_t>(v);
}

py::Ref new_frame(std::uint16_t code, const py::Args& a) {
  return py::new_object<PyCloseFrame>(PyCloseFrame{code, a.extract_optional<std::string>("reason").value_or("")});
}

PyObject* frame_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(code, reason=None)", "", "CloseFrame"};
    auto a = sig.parse_tuple(args, kwargs);
    std::uint16_t code = close_code(a, "code");
    std::string reason = a.extract_optional<std::string>("reason").value_or("");
    return py::make_instance<PyCloseFrame>(type, PyCloseFrame{code, std::move(reason)});
  });
}

const py::Signature normal_sig{"normal()", "Create a normal closure frame (1000)", "CloseFrame"};
PyObject* frame_normal(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    normal_sig.parse(args, n, kw);
    return py::new_object<PyCloseFrame>(PyCloseFrame{1000, ""});
  });
}
const py::Signature going_away_sig{
    "going_away(reason=None)",
    "Create a \"going away\" frame (1001)\n\n"
    "Used when the endpoint is going away (e.g., server shutdown).\n\n"
    "Args:\n"
    "    reason: the close reason text, or None.\n\n"
    "Returns:\n"
    "    A new CloseFrame.",
    "CloseFrame"};
PyObject* frame_going_away(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return new_frame(1001, going_away_sig.parse(args, n, kw)); });
}
const py::Signature protocol_error_sig{"protocol_error(reason=None)",
                                       "Create a protocol error frame (1002)\n\n"
                                       "Args:\n"
                                       "    reason: the close reason text, or None.\n\n"
                                       "Returns:\n"
                                       "    A new CloseFrame.",
                                       "CloseFrame"};
PyObject* frame_protocol_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return new_frame(1002, protocol_error_sig.parse(args, n, kw)); });
}
const py::Signature internal_error_sig{"internal_error(reason=None)",
                                       "Create an internal error frame (1011)\n\n"
                                       "Args:\n"
                                       "    reason: the close reason text, or None.\n\n"
                                       "Returns:\n"
                                       "    A new CloseFrame.",
                                       "CloseFrame"};
PyObject* frame_internal_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] { return new_frame(1011, internal_error_sig.parse(args, n, kw)); });
}

PyObject* frame_code(PyObject* self, void*) {
  return py::entry([&] { return py::integer(py::unwrap<PyCloseFrame>(self).code); });
}
PyObject* frame_reason(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::unwrap<PyCloseFrame>(self).reason); });
}

// The reason as a quoted literal: \" \\ \t \r \n \0 escaped, other control characters as
// \u{hex}.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    std::uint32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xC2 && b <= 0xDF && i + 1 < text.size()) {  // C1 controls are two bytes
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
      i += len - 1;
      continue;
    }
    out.push_back(text[i]);
  }
  out += '"';
  return out;
}

PyObject* frame_repr(PyObject* self) {
  return py::entry([&] {
    const auto& f = py::unwrap<PyCloseFrame>(self);
    return py::str(fill("CloseFrame(code={}, reason={})", f.code, quoted(f.reason)));
  });
}

PyObject* frame_str(PyObject* self) {
  return py::entry([&] {
    const auto& f = py::unwrap<PyCloseFrame>(self);
    if (f.reason.empty()) return py::str(fill("CloseFrame({})", f.code));
    return py::str(fill("CloseFrame({}, {})", f.code, quoted(f.reason)));
  });
}

const py::ClassSpec<PyCloseFrame> close_frame_spec{{
    .name = "CloseFrame",
    .doc = "CloseFrame(code, reason=None)\n--\n\nWebSocket close frame for Python\n\nRepresents a WebSocket close frame "
           "with status code and reason.\nUse factory methods for common close codes.\n\n# Example\n```python\n"
           "from vorka import api\n\nframe = api.CloseFrame.normal()\n"
           "frame = api.CloseFrame.going_away(\"Server shutting down\")\nframe = api.CloseFrame(4000, \"Custom reason\")\n"
           "print(frame.code, frame.reason)\n```",
    .new_ = frame_new,
    .methods =
        {
            {"normal", frame_normal, &normal_sig, METH_STATIC},
            {"going_away", frame_going_away, &going_away_sig, METH_STATIC},
            {"protocol_error", frame_protocol_error, &protocol_error_sig, METH_STATIC},
            {"internal_error", frame_internal_error, &internal_error_sig, METH_STATIC},
        },
    .getset = {{"code", frame_code, nullptr, "Get the close status code"},
               {"reason", frame_reason, nullptr, "Get the close reason"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&frame_repr)}, {Py_tp_str, reinterpret_cast<void*>(&frame_str)}},
}};

bool is_interrupt(PyObject* exception) {
  return PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(exception, PyExc_SystemExit);
}

// The error indicator (set) is a KeyboardInterrupt or SystemExit.
bool interrupt_raised() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

// Retrieves a WebSocket handler task's outcome so that nothing is ever reported about it, and
// marks the session's side when the handler raised.
class QuietEnd final : public TaskThen {
 public:
  explicit QuietEnd(std::weak_ptr<WsSide> side) : side_(std::move(side)) {}
  void done(PyRunner&, PyObject* task) override {
    std::unique_ptr<QuietEnd> self(this);
    PyObject* r = PyObject_CallMethodObjArgs(task, k_exception.get(), nullptr);
    if (r && r != Py_None) {
      if (auto side = side_.lock()) {
        if (is_interrupt(r)) side->interrupted();
        else side->handler_failed();
      }
    }
    Py_XDECREF(r);
    PyErr_Clear();  // a cancelled task raises here
  }

 private:
  std::weak_ptr<WsSide> side_;
};

}  // namespace

void run_websocket_handler(PyRunner& runner, PyObject* handler, WsPythonClaim claim) {
  auto side = WsSide::open(std::move(claim), runner.weak_from_this());
  std::weak_ptr<WsSide> watched = side;
  py::Ref value;
  try {
    py::Ref ws = py::new_object<PyWebSocket>(PyWebSocket{side});
    PyObject* argv[] = {ws.get()};
    value = py::Ref::steal(PyObject_Vectorcall(handler, argv, 1, nullptr));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_current_exception();
  }
  if (!value) {  // while this still holds the side
    if (interrupt_raised()) side->interrupted();
    else side->handler_failed();
  }
  side.reset();  // a handler that kept no reference lets the session close now
  if (!value) {
    note_interrupt();
    PyErr_Clear();  // the call failed: nothing is reported
    return;
  }
  PyObject* await = PyObject_GetAttrString(value.get(), "__await__");
  if (!await) {
    PyErr_Clear();  // a plain handler: done already
    return;
  }
  Py_DECREF(await);
  try {
    std::unique_ptr<TaskThen> then = std::make_unique<QuietEnd>(watched);
    py::Ref task = runner.start_task(value.get(), then);
    if (task) {
      TaskThen* finished = then.release();  // done() takes ownership
      finished->done(runner, task.get());
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_current_exception();
    const bool interrupt = interrupt_raised();
    if (auto side = watched.lock()) {
      // Not started: the unawaited coroutine, which holds the object, goes after the mark.
      if (interrupt) side->interrupted();
      else side->handler_failed();
    }
    note_interrupt();
    PyErr_Clear();
  }
}

void add_websocket_classes(PyObject* module) {
  py::module_add(module, "WebSocket", py::type_object<PyWebSocket>());
  py::module_add(module, "CloseFrame", py::type_object<PyCloseFrame>());
}

}  // namespace vorka::api
