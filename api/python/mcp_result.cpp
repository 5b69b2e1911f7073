// api/python/mcp_result.cpp: the ToolCallResult class, and the adapter that turns a Python
// tool callback's outcome into a result.
#include "core/py/exception_text.hpp"
#include "core/json/writer.hpp"
#include "core/py_json.hpp"
#include "api/python/mcp.hpp"
#include "core/py/threads.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/by_annotation.hpp"
#include "core/py/lazy.hpp"
#include "core/redact.hpp"

#include <cxxabi.h>

namespace vorka::api {
namespace {

// Turns what a Python tool callback does into a ToolCallResult, and defines that class for Python.
// The function from python_tool_function takes the interpreter lock, converts the JSON arguments,
// calls the callback, and maps its return value or exception to a result. While a ServingScope is
// alive on the thread, this pointer names the event loop and cancel flag, and a returned awaitable
// is run on that loop while the thread polls for its outcome. It is thread-local, so the scope
// must be opened on the same thread that runs the tool calls.
thread_local ServingContext* serving = nullptr;

// How long the serving thread waits, without the lock, before it looks at its cancel flag again
// while a tool's awaitable runs on the event loop.
constexpr double awaitable_poll_seconds = 0.05;

// run_coroutine_threadsafe accepts only coroutines, so _drive wraps other awaitables, such as
// futures, in one. wait reports a timeout as False instead of raising, so the caller can tell "not
// yet" from a failure of the tool.
constexpr const char* helper_source = R"(
import asyncio
import concurrent.futures
import inspect

isawaitable = inspect.isawaitable

async def _drive(awaitable):
    return await awaitable

def start(awaitable, loop):
    return asyncio.run_coroutine_threadsafe(_drive(awaitable), loop)

def wait(future, timeout):
    concurrent.futures.wait((future,), timeout)
    return future.done()
)";

struct Helpers {
  py::Ref isawaitable, start, wait;
};

// Built on first use and kept, so asyncio is not imported through here until a serving thread has
// a return value to test. Needs the interpreter lock.
const Helpers& helpers() {
  static constinit py::Lazy<Helpers> made;
  return made.get([] {
    py::Ref m = py::source_module("<vorka.api.mcp>", helper_source);
    return Helpers{m.attr("isawaitable"), m.attr("start"), m.attr("wait")};
  });
}

// Call it only with a Python exception set: it takes that exception, so none is left pending for
// the next Python call.
mcp::ToolCallResult error_from_exception() { return mcp::mcp_tool_result_error("Python error: " + py::take_exception_text()); }

// A callback's return value, by the usual rules.
mcp::ToolCallResult from_value(PyObject* value) {
  if (py::is_instance<PyToolCallResult>(value)) return py::borrow<PyToolCallResult>(value)->result;
  if (py::is_str(value)) {
    Py_ssize_t size = 0;
    // Fails for a str with lone surrogates, which has no UTF-8 form. The buffer belongs to value,
    // so the text is copied out while value is alive.
    const char* s = PyUnicode_AsUTF8AndSize(value, &size);
    if (!s) return error_from_exception();
    return mcp::mcp_tool_result_text(std::string(s, static_cast<std::size_t>(size)));
  }
  // Any other value is its compact JSON text, by core's rule for a value on its way to JSON (a
  // set, a date, a number as they are written nested); a value that rule refuses fails the call
  // with its exception.
  try {
    return mcp::mcp_tool_result_text(json::write_json(py_json::to_json(value)));
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds as this exception. It has to be rethrown, because a catch (...)
    // that swallows it makes the C++ runtime abort the process.
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // A C++ exception is first made the current Python one, so both sorts of failure get their
    // text from the same place.
    py::set_current_exception();
    return error_from_exception();
  }
}

// Runs an awaitable a tool returned on the serving loop and waits here, mostly without the
// lock, for its outcome. A cancelled run_stdio cancels it.
mcp::ToolCallResult await_on_loop(PyObject* awaitable, const ServingContext& context) {
  const Helpers& h = helpers();
  PyObject* future = PyObject_CallFunctionObjArgs(h.start.get(), awaitable, context.loop, nullptr);
  if (!future) return error_from_exception();
  py::Ref fut = py::Ref::steal(future);
  py::Ref timeout = py::floating(awaitable_poll_seconds);
  for (;;) {
    PyObject* done = PyObject_CallFunctionObjArgs(h.wait.get(), fut.get(), timeout.get(), nullptr);
    if (!done) return error_from_exception();
    // The flag is read after this test, so an outcome that is already there is used even when the
    // server has just been cancelled. Otherwise cancellation is noticed after about one poll
    // interval, 0.05 s.
    bool finished = done == Py_True;
    Py_DECREF(done);
    if (finished) break;
    if (context.cancelled->load()) {
      // This only requests cancellation; the coroutine may still be unwinding on the loop when the
      // error result is returned. An exception from cancel itself is dropped.
      PyObject* r = PyObject_CallMethod(fut.get(), "cancel", nullptr);
      if (r) Py_DECREF(r);
      PyErr_Clear();
      return mcp::mcp_tool_result_error("Python error: CancelledError: the server was cancelled");
    }
  }
  // The future is done, so result() does not block; it returns the value or raises what the
  // awaitable raised.
  PyObject* result = PyObject_CallMethod(fut.get(), "result", nullptr);
  if (!result) return error_from_exception();
  py::Ref held = py::Ref::steal(result);
  // The value goes straight to from_value, so an awaitable that yields another awaitable does not
  // have the second one run.
  return from_value(result);
}

// Calls the callable with the arguments by name: a dict's items as keywords, None as no argument.
// Positional-only parameters cannot be named: they go by position, in order, up to the first
// one the client left out (its default applies).
PyObject* call_by_name(PyObject* callback, PyObject* arguments, const std::vector<std::string>& positional) {
  if (arguments == Py_None) return PyObject_CallNoArgs(callback);
  if (!PyDict_Check(arguments)) {
    PyErr_SetString(PyExc_TypeError, "the tool takes its arguments by name: they must be a JSON object");
    return nullptr;
  }
  py::Ref head = py::Ref::check(PyList_New(0));
  for (const auto& name : positional) {
    PyObject* value = PyDict_GetItemString(arguments, name.c_str());  // borrowed
    // Stopping at the first gap keeps later values from sliding into the wrong place. With
    // positional {a, b} and arguments {"b": 2}, nothing goes by position and b stays a keyword,
    // for the callable to accept or refuse.
    if (!value) break;
    // The append comes first because value is borrowed from the dict: the list must own a
    // reference before the deletion drops the dict's.
    if (PyList_Append(head.get(), value) < 0 || PyDict_DelItemString(arguments, name.c_str()) < 0) return nullptr;
  }
  py::Ref by_position = py::Ref::check(PyList_AsTuple(head.get()));
  return PyObject_Call(callback, by_position.get(), arguments);
}

mcp::ToolCallResult call_python_tool(PyObject* callback, const json::JsonValue& arguments, ToolArguments how,
                                     const std::vector<std::string>& positional, PyObject* readings) {
  py::Ref arg;
  try {
    // Conversion, optional reading by annotation, the call, then the mapping of the outcome; a
    // failure at any step after this one is returned as an error result and the later steps are
    // skipped.
    arg = py_json::to_python(arguments);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // without memory the call fails (an error result): the tool never runs without its arguments
  } catch (...) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return error_from_exception();  // the same
    PyErr_Clear();
    arg = py::none();
  }
  if (readings) {
    auto converted = py::arguments_from_json(readings, arg.get());
    // The string alternative is a refusal message. It is redacted before it goes into the result,
    // and the callback is not called.
    if (auto* refused = std::get_if<std::string>(&converted)) return mcp::mcp_tool_result_error(redact_error_message(*refused));
    arg = std::move(std::get<py::Ref>(converted));
  }
  PyObject* raw = how == ToolArguments::keywords ? call_by_name(callback, arg.get(), positional)
                                                 : PyObject_CallFunctionObjArgs(callback, arg.get(), nullptr);
  if (!raw) return error_from_exception();
  py::Ref result = py::Ref::steal(raw);
  // Strings and ready results skip the isawaitable call, as from_value handles them directly. With
  // no serving context there is no loop to run on, so an awaitable is treated like any other
  // value.
  if (serving && !py::is_str(result.get()) && !py::is_instance<PyToolCallResult>(result.get())) {
    PyObject* aw = PyObject_CallFunctionObjArgs(helpers().isawaitable.get(), result.get(), nullptr);
    if (!aw) return error_from_exception();
    bool awaitable = aw == Py_True;
    Py_DECREF(aw);
    if (awaitable) return await_on_loop(result.get(), *serving);
  }
  return from_value(result.get());
}

// ---- the class ----

const py::Signature text_sig{"text(text)", "Create a text result", "ToolCallResult"};
PyObject* result_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto text = text_sig.parse(args, n, kw).extract<std::string>("text");
    return py::new_object<PyToolCallResult>(PyToolCallResult{mcp::mcp_tool_result_text(std::move(text))});
  });
}

const py::Signature error_sig{"error(message)",
                              "Create an error result\n\n"
                              "Args:\n"
                              "    message: the error text.\n\n"
                              "Returns:\n"
                              "    A new ToolCallResult marked as an error.",
                              "ToolCallResult"};
PyObject* result_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto message = error_sig.parse(args, n, kw).extract<std::string>("message");
    return py::new_object<PyToolCallResult>(PyToolCallResult{mcp::mcp_tool_result_error(std::move(message))});
  });
}

PyObject* result_is_error(PyObject* self, void*) {
  // An unset is_error counts as success.
  return py::entry([&] { return py::boolean(py::borrow<PyToolCallResult>(self)->result.is_error.value_or(false)); });
}

PyObject* result_content_text(PyObject* self, void*) {
  return py::entry([&] {
    auto r = py::borrow<PyToolCallResult>(self);
    // Only the first block is looked at: None comes back when there is no block or the first one
    // carries no text, even if a later one does.
    if (r->result.content.empty() || !r->result.content.front().text) return py::none();
    return py::str(*r->result.content.front().text);
  });
}

// Gives, for example, ToolCallResult(error="boom"); a result whose first block has no text shows
// an empty pair of quotes.
PyObject* result_repr(PyObject* self) {
  return py::entry([&] {
    auto r = py::borrow<PyToolCallResult>(self);
    std::string text;
    if (!r->result.content.empty() && r->result.content.front().text) text = *r->result.content.front().text;
    const char* kind = r->result.is_error.value_or(false) ? "error" : "text";
    return py::str(vorka::fill("ToolCallResult({}={})", kind, debug_quote(text)));
  });
}

const py::ClassSpec<PyToolCallResult> result_spec{{
    .name = "ToolCallResult",
    .doc = "Result of a tool call\n\n"
           "# Example\n"
           "```python\n"
           "ok = ToolCallResult.text(\"Hello, world!\")\n"
           "failed = ToolCallResult.error(\"Something went wrong\")\n"
           "```",
    .methods =
        {
            {"text", result_text, &text_sig, METH_STATIC},
            {"error", result_error, &error_sig, METH_STATIC},
        },
    .getset = {{"is_error", result_is_error, nullptr, "Check if this is an error result"},
               {"content_text", result_content_text, nullptr, "Get the text content (first text block)"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(result_repr)}},
}};

}  // namespace

// The earlier pointer is saved and put back by the destructor, so scopes may nest but must end in
// reverse order, on the thread that opened them. The context is not copied and must outlive the
// scope.
ServingScope::ServingScope(ServingContext* context) noexcept : previous_(std::exchange(serving, context)) {}
ServingScope::~ServingScope() { serving = previous_; }

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls
      unsigned cp = static_cast<unsigned char>(text[i + 1]);
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u{";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
      out += '}';
      ++i;
    } else {
      // Bytes of other multi-byte characters pass through one at a time, which leaves their UTF-8
      // intact.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

mcp::McpFunctionTool::Function python_tool_function(py::Ref callback, ToolArguments how,
                                                    std::vector<std::string> positional, py::Ref readings) {
  auto held = std::make_shared<const py::RefCarrier>(std::move(callback));  // copies of the function share it
  // The carrier is made even when readings is null; call_python_tool then receives a null pointer
  // and skips the conversion.
  auto by_annotation = std::make_shared<const py::RefCarrier>(std::move(readings));
  return [held, by_annotation, how, positional = std::move(positional)](
             const json::JsonValue& arguments) -> mcp::ToolCallResult {
    // Prepared before the lock is asked for: if the interpreter is exiting the body does not run,
    // and this is the answer returned.
    auto result = mcp::mcp_tool_result_error("Python error: the interpreter is exiting");
    py::with_gil_unless_exiting([&] {
      try {
        result = call_python_tool(held->get(), arguments, how, positional, by_annotation->get());
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Last stop for C++ exceptions, including the bad_alloc rethrown further down, so they
        // become error results instead of leaving the function. It runs with the lock still held,
        // as reading the exception requires.
        py::set_current_exception();
        result = error_from_exception();
      }
    });
    return result;
  };
}

PyTypeObject* tool_call_result_type() { return py::type_object<PyToolCallResult>(); }

}  // namespace vorka::api
