// tests/runtime/native/test_loop_error.cpp: LoopError messages, debug forms and exception kinds.
#include "runtime/loop_error.hpp"

#include <gtest/gtest.h>

using namespace vorka;
using namespace vorka::runtime;

TEST(LoopError, NestedMessagesAndKinds) {
  auto e = LoopError::shutdown(ShutdownErrc::timeout, {}, 5);
  EXPECT_EQ(e.message(), "Shutdown error: Shutdown timed out after 5s");
  // The Python kind follows the nested code, not the family: a shutdown that timed out is a
  // timeout, while `not_running` in the same family is a runtime error.
  EXPECT_EQ(e.python_kind(), ErrorKind::timeout);

  auto t = LoopError::network(NetworkErrc::timeout, "x");
  EXPECT_EQ(t.message(), "Network error: Connection timed out: x");
  EXPECT_EQ(t.python_kind(), ErrorKind::timeout);
  // The message has the same shape as the timeout above, but the kind differs. Across the network
  // codes tested here four kinds occur: timeout, runtime, connection and os.
  auto h = LoopError::network(NetworkErrc::host_unreachable, "x");
  EXPECT_EQ(h.message(), "Network error: Host unreachable: x");
  EXPECT_EQ(h.python_kind(), ErrorKind::runtime);
  EXPECT_EQ(LoopError::network(NetworkErrc::transport_closed, "x").python_kind(), ErrorKind::connection);
  // The text is left empty here; the code and message pair carries the cause, and the kind becomes
  // os just as for a plain I/O error.
  EXPECT_EQ(LoopError::network(NetworkErrc::io, {}, {5, "boom"}).python_kind(), ErrorKind::os);
}

TEST(LoopError, PlainKinds) {
  EXPECT_EQ(LoopError::cancelled().message(), "Task cancelled");
  EXPECT_EQ(LoopError::cancelled().python_kind(), ErrorKind::runtime);
  EXPECT_EQ(LoopError::timeout().python_kind(), ErrorKind::timeout);
  auto io = LoopError::io({2, "No such file or directory"});
  EXPECT_EQ(io.message(), "I/O error: No such file or directory");
  EXPECT_EQ(io.python_kind(), ErrorKind::os);
  auto state = LoopError::with_text(LoopErrorKind::invalid_state, "Event loop is closed");
  // Converting to the general error must keep both halves: the full text with its family prefix,
  // and the kind that selects the Python exception.
  EXPECT_EQ(state.to_error().message(), "Invalid event loop state: Event loop is closed");
  EXPECT_EQ(state.to_error().kind(), ErrorKind::runtime);
}

TEST(LoopError, FamiliesWithFields) {
  // The number is printed as given, sign included, so -9 stays -9 in the message and in the debug
  // form.
  EXPECT_EQ(LoopError::subprocess(SubprocessErrc::killed, {}, {}, -9).message(),
            "Subprocess error: Process killed by signal: -9");
  EXPECT_EQ(LoopError::subprocess(SubprocessErrc::timeout, {}, {}, 3).python_kind(), ErrorKind::timeout);
  EXPECT_EQ(LoopError::subprocess(SubprocessErrc::spawn_failed, "ls", "denied").message(),
            "Subprocess error: Failed to spawn process 'ls': denied");
  EXPECT_EQ(LoopError::dns(DnsErrc::resolution_failed, "h", "r").message(),
            "DNS error: DNS resolution failed for 'h': r");
  // The reason is omitted, because only the code decides the kind; `no_addresses_found` with the
  // same host gives runtime instead.
  EXPECT_EQ(LoopError::dns(DnsErrc::timeout, "h").python_kind(), ErrorKind::timeout);
  EXPECT_EQ(LoopError::dns(DnsErrc::no_addresses_found, "h").python_kind(), ErrorKind::runtime);
  EXPECT_EQ(LoopError::timer(TimerErrc::shutting_down).message(), "Timer error: Timer wheel is shutting down");
  EXPECT_EQ(LoopError::shutdown(ShutdownErrc::not_running).python_kind(), ErrorKind::runtime);
}

TEST(LoopError, DebugForms) {
  EXPECT_EQ(LoopError::cancelled().debug(), "Cancelled");
  // Quotes inside the text come out escaped in the debug form, so the quoted string still has a
  // clear end.
  EXPECT_EQ(LoopError::with_text(LoopErrorKind::runtime_init, "no \"threads\"").debug(),
            "RuntimeInit(\"no \\\"threads\\\"\")");
  EXPECT_EQ(LoopError::network(NetworkErrc::connection_refused, "x").debug(), "Network(ConnectionRefused(\"x\"))");
  // A variant with named fields prints them in braces, while one holding a single text prints it
  // in parentheses, as `ConnectionRefused` does above.
  EXPECT_EQ(LoopError::dns(DnsErrc::resolution_failed, "h", "r").debug(),
            "Dns(ResolutionFailed { hostname: \"h\", reason: \"r\" })");
  EXPECT_EQ(LoopError::subprocess(SubprocessErrc::killed, {}, {}, -9).debug(), "Subprocess(Killed { signal: -9 })");
  // Passing true selects the multi-line form: each nesting level indents by four more spaces, each
  // value ends with a comma, and the closing parentheses step back out.
  EXPECT_EQ(LoopError::network(NetworkErrc::connection_refused, "x").debug(true),
            "Network(\n    ConnectionRefused(\n        \"x\",\n    ),\n)");
}
