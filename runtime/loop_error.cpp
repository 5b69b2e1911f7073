// runtime/loop_error.cpp: messages, debug forms and exception kinds of LoopError.
#include "runtime/loop_error.hpp"

#include <span>
#include <vector>

namespace vorka::runtime {
namespace {

// What a kind or variant carries, which decides both its message filling and its debug form.
enum class Shape : std::uint8_t { none, text, os, one_field, two_fields, signed_field, unsigned_field };

// A row is found by position, never by name: LoopErrorKind or a variant enum is cast to an index,
// so each table must list its rows in the enum's order. NetworkErrc::timeout is 2, for instance,
// and network_rows[2] is the Timeout row. Adding, removing or moving an enumerator means the same
// change here, since the lookups have no bounds check.
struct Row {
  const char* name;   // debug name
  ErrorKind kind;     // exception class
  // The number of {} must agree with `shape`: two for two_fields, none for a plain row, one
  // otherwise. The outer rows of the nested families are the exception: they pair Shape::none with
  // a {} that takes the variant's whole message.
  const char* text;   // message template
  Shape shape;
  // Field names appear only in the debug form; they stay null for shapes that print no named
  // fields of their own.
  const char* field1 = nullptr;
  const char* field2 = nullptr;
};

// Outer kinds; nested families carry their own rows and override the exception class.
constexpr Row kinds[] = {
    {"RuntimeInit", ErrorKind::runtime, "Asynchronous runtime initialization failed: {}", Shape::text},
    {"TaskSpawn", ErrorKind::runtime, "Failed to spawn task: {}", Shape::text},
    {"FutureExecution", ErrorKind::runtime, "Failed to execute future: {}", Shape::text},
    {"InvalidState", ErrorKind::runtime, "Invalid event loop state: {}", Shape::text},
    {"PythonException", ErrorKind::runtime, "Python exception: {}", Shape::text},
    {"Network", ErrorKind::runtime, "Network error: {}", Shape::none},
    {"Dns", ErrorKind::runtime, "DNS error: {}", Shape::none},
    {"Subprocess", ErrorKind::runtime, "Subprocess error: {}", Shape::none},
    {"Timer", ErrorKind::runtime, "Timer error: {}", Shape::none},
    {"Shutdown", ErrorKind::runtime, "Shutdown error: {}", Shape::none},
    {"Io", ErrorKind::os, "I/O error: {}", Shape::os},
    {"Cancelled", ErrorKind::runtime, "Task cancelled", Shape::none},
    {"Timeout", ErrorKind::timeout, "Operation timed out", Shape::none},
};

constexpr Row network_rows[] = {
    {"ConnectionRefused", ErrorKind::connection, "Connection refused: {}", Shape::text},
    {"ConnectionReset", ErrorKind::connection, "Connection reset: {}", Shape::text},
    {"Timeout", ErrorKind::timeout, "Connection timed out: {}", Shape::text},
    {"AddressInUse", ErrorKind::runtime, "Address already in use: {}", Shape::text},
    {"AddressNotAvailable", ErrorKind::runtime, "Address not available: {}", Shape::text},
    {"NetworkUnreachable", ErrorKind::runtime, "Network unreachable: {}", Shape::text},
    {"HostUnreachable", ErrorKind::runtime, "Host unreachable: {}", Shape::text},
    {"TransportClosed", ErrorKind::connection, "Transport closed: {}", Shape::text},
    {"Tls", ErrorKind::runtime, "TLS error: {}", Shape::text},
    {"Io", ErrorKind::os, "Network I/O error: {}", Shape::os},
};
// The hostname travels in the first string and the reason in the second. InvalidHostname has the
// text shape, so its debug form is InvalidHostname("h"), while NoAddressesFound gives
// NoAddressesFound { hostname: "h" }.
constexpr Row dns_rows[] = {
    {"ResolutionFailed", ErrorKind::runtime, "DNS resolution failed for '{}': {}", Shape::two_fields, "hostname",
     "reason"},
    {"Timeout", ErrorKind::timeout, "DNS query timed out for '{}'", Shape::one_field, "hostname"},
    {"NoAddressesFound", ErrorKind::runtime, "No addresses found for '{}'", Shape::one_field, "hostname"},
    {"InvalidHostname", ErrorKind::runtime, "Invalid hostname: {}", Shape::text},
    {"Io", ErrorKind::os, "DNS I/O error: {}", Shape::os},
};
constexpr Row subprocess_rows[] = {
    {"ProcessNotFound", ErrorKind::runtime, "Process not found: {}", Shape::one_field, "command"},
    {"SpawnFailed", ErrorKind::runtime, "Failed to spawn process '{}': {}", Shape::two_fields, "command", "reason"},
    {"Killed", ErrorKind::runtime, "Process killed by signal: {}", Shape::signed_field, "signal"},
    {"NonZeroExit", ErrorKind::runtime, "Process exited with code {}", Shape::signed_field, "code"},
    {"Timeout", ErrorKind::timeout, "Process timed out after {}s", Shape::unsigned_field, "timeout_secs"},
    {"Io", ErrorKind::os, "Subprocess I/O error: {}", Shape::os},
};
// python_kind() answers for the whole Timer family before it reads a row, so changing the kind
// column here does not change the exception raised.
constexpr Row timer_rows[] = {
    {"Cancelled", ErrorKind::runtime, "Timer cancelled", Shape::none},
    {"InvalidDelay", ErrorKind::runtime, "Invalid delay: {}", Shape::text},
    {"ShuttingDown", ErrorKind::runtime, "Timer wheel is shutting down", Shape::none},
    {"Internal", ErrorKind::runtime, "Timer internal error: {}", Shape::text},
};
constexpr Row shutdown_rows[] = {
    {"Timeout", ErrorKind::timeout, "Shutdown timed out after {}s", Shape::unsigned_field, "timeout_secs"},
    {"AlreadyInProgress", ErrorKind::runtime, "Shutdown already in progress", Shape::none},
    {"JoinFailed", ErrorKind::runtime, "Failed to join tasks: {}", Shape::text},
    {"NotRunning", ErrorKind::runtime, "Loop was not running", Shape::none},
};

// An empty span means the kind has no variants, and callers test for that to decide whether the
// outer row is the complete description or only a wrapper around a variant's row.
std::span<const Row> family(LoopErrorKind k) {
  switch (k) {
    case LoopErrorKind::network: return network_rows;
    case LoopErrorKind::dns: return dns_rows;
    case LoopErrorKind::subprocess: return subprocess_rows;
    case LoopErrorKind::timer: return timer_rows;
    case LoopErrorKind::shutdown: return shutdown_rows;
    default: return {};
  }
}

// A value in debug form: a string, a number, or a named tuple or struct of values.
struct Node {
  enum class Type : std::uint8_t { atom, tuple, fields } type = Type::atom;
  std::string text;  // the atom's rendering, or the name
  // The key is null for a tuple's item and a field name otherwise. Keys are not owned, so they
  // must outlive the node; the ones used here are string literals.
  std::vector<std::pair<const char*, Node>> items;
};

// Iterating as unsigned char matters: where char is signed, bytes from 0x80 up would be negative
// and pass the control-character test below. As it is they are copied unchanged, so UTF-8 text
// stays readable.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Node atom(std::string text) { return {Node::Type::atom, std::move(text), {}}; }
Node tuple(const char* name, Node inner) {
  Node n{Node::Type::tuple, name, {}};
  n.items.emplace_back(nullptr, std::move(inner));
  return n;
}

// Shifts every line but the first, which the caller indents itself. Newlines inside quoted text
// are already escaped by quoted(), so only layout breaks are affected and never a value's content.
std::string indent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Compact output looks like Io(Os { code: 2, message: "x" }). The pretty form puts each item on
// its own line with a trailing comma.
std::string render(const Node& n, bool pretty) {
  if (n.type == Node::Type::atom || n.items.empty()) return n.text;
  bool fields = n.type == Node::Type::fields;
  std::string out = n.text + (fields ? " {" : "(");
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const auto& [key, value] = n.items[i];
    std::string item = key ? std::string(key) + ": " + render(value, pretty) : render(value, pretty);
    if (pretty) {
      // Each level renders from column zero and its parent then shifts the whole result, so depth
      // adds up without being passed down. In Network(ConnectionRefused("x")), the inner call puts
      // "x" at 4 spaces and the outer one moves it to 8.
      out += "\n    " + indent(item) + ",";
    } else {
      // The first field follows a space, as in "Os { code", while a tuple's first item sits
      // directly against the parenthesis.
      out += i == 0 ? (fields ? " " : "") : ", ";
      out += item;
    }
  }
  if (pretty) out += "\n";
  else if (fields) out += " ";
  return out + (fields ? "}" : ")");
}

Node os_node(const OsError& e) {
  Node n{Node::Type::fields, "Os", {}};
  n.items.emplace_back("code", atom(std::to_string(e.code)));
  n.items.emplace_back("message", atom(quoted(e.message)));
  return n;
}

}  // namespace

// The kind is not checked. It should be one without variants, because a family kind passed here
// would be formatted as that family's variant 0.
LoopError LoopError::with_text(LoopErrorKind kind, std::string text) {
  LoopError e(kind);
  e.text_ = std::move(text);
  return e;
}
LoopError LoopError::io(OsError os) {
  LoopError e(LoopErrorKind::io);
  e.os_ = std::move(os);
  return e;
}
// The family factories store whatever they are given; the variant's row shape later decides which
// of the stored values are read. An argument that does not suit the variant is ignored, not
// reported.
LoopError LoopError::network(NetworkErrc v, std::string text, OsError os) {
  LoopError e(LoopErrorKind::network, static_cast<std::uint8_t>(v));
  e.text_ = std::move(text);
  e.os_ = std::move(os);
  return e;
}
LoopError LoopError::dns(DnsErrc v, std::string hostname, std::string reason, OsError os) {
  LoopError e(LoopErrorKind::dns, static_cast<std::uint8_t>(v));
  e.text_ = std::move(hostname);
  e.text2_ = std::move(reason);
  e.os_ = std::move(os);
  return e;
}
// `number` is the signal for Killed, the exit code for NonZeroExit and the seconds for Timeout.
LoopError LoopError::subprocess(SubprocessErrc v, std::string command, std::string reason, std::int64_t number,
                                OsError os) {
  LoopError e(LoopErrorKind::subprocess, static_cast<std::uint8_t>(v));
  e.text_ = std::move(command);
  e.text2_ = std::move(reason);
  e.number_ = number;
  e.os_ = std::move(os);
  return e;
}
LoopError LoopError::timer(TimerErrc v, std::string text) {
  LoopError e(LoopErrorKind::timer, static_cast<std::uint8_t>(v));
  e.text_ = std::move(text);
  return e;
}
LoopError LoopError::shutdown(ShutdownErrc v, std::string text, std::uint64_t timeout_secs) {
  LoopError e(LoopErrorKind::shutdown, static_cast<std::uint8_t>(v));
  e.text_ = std::move(text);
  // Seconds share the signed member with signal and exit numbers. number_text() casts them back
  // for unsigned_field rows, so a value of 2^63 or more survives: 2^64 - 1 is held as -1 and still
  // prints as 18446744073709551615.
  e.number_ = static_cast<std::int64_t>(timeout_secs);
  return e;
}

namespace {

std::string number_text(Shape shape, std::int64_t n) {
  return shape == Shape::unsigned_field ? std::to_string(static_cast<std::uint64_t>(n)) : std::to_string(n);
}

std::string fill_row(const Row& row, const std::string& text, const std::string& text2, std::int64_t number,
                     const OsError& os) {
  switch (row.shape) {
    case Shape::none: return row.text;
    case Shape::text:
    case Shape::one_field: return fill(row.text, text);
    case Shape::two_fields: return fill(row.text, text, text2);
    // Only the system's description enters the message; the error number shows in the debug form
    // alone.
    case Shape::os: return fill(row.text, os.message);
    case Shape::signed_field:
    case Shape::unsigned_field: return fill(row.text, number_text(row.shape, number));
  }
  // The cases above cover every Shape and each returns; this gives the function a result should a
  // new shape lack a case.
  return row.text;
}

// Mirrors fill_row() for the debug form: the same shape picks the same stored values, so a new
// Shape needs a case in both.
Node row_node(const Row& row, const std::string& text, const std::string& text2, std::int64_t number,
              const OsError& os) {
  switch (row.shape) {
    case Shape::none: return atom(row.name);
    case Shape::text: return tuple(row.name, atom(quoted(text)));
    case Shape::os: return tuple(row.name, os_node(os));
    case Shape::one_field:
    case Shape::two_fields:
    case Shape::signed_field:
    case Shape::unsigned_field: {
      Node n{Node::Type::fields, row.name, {}};
      if (row.shape == Shape::signed_field || row.shape == Shape::unsigned_field) {
        n.items.emplace_back(row.field1, atom(number_text(row.shape, number)));
      } else {
        n.items.emplace_back(row.field1, atom(quoted(text)));
        if (row.shape == Shape::two_fields) n.items.emplace_back(row.field2, atom(quoted(text2)));
      }
      return n;
    }
  }
  return atom(row.name);
}

}  // namespace

// For a family kind the variant's text is built first and then placed in the outer template: a Dns
// Timeout for host h gives "DNS error: DNS query timed out for 'h'". Other kinds fill their own
// row directly.
std::string LoopError::message() const {
  const Row& outer = kinds[static_cast<std::size_t>(kind_)];
  auto rows = family(kind_);
  if (rows.empty()) return fill_row(outer, text_, text2_, number_, os_);
  return fill(outer.text, fill_row(rows[variant_], text_, text2_, number_, os_));
}

std::string LoopError::debug(bool pretty) const {
  const Row& outer = kinds[static_cast<std::size_t>(kind_)];
  auto rows = family(kind_);
  // A variant is wrapped in its family's name, so Subprocess with Killed and number 9 reads
  // Subprocess(Killed { signal: 9 }).
  Node n = rows.empty() ? row_node(outer, text_, text2_, number_, os_)
                        : tuple(outer.name, row_node(rows[variant_], text_, text2_, number_, os_));
  return render(n, pretty);
}

// For the other families the variant's row decides, not the outer one: a Dns Io error is
// ErrorKind::os although the Dns row in `kinds` says runtime.
ErrorKind LoopError::python_kind() const noexcept {
  auto rows = family(kind_);
  if (rows.empty()) return kinds[static_cast<std::size_t>(kind_)].kind;
  // Only these families' time-outs and I/O errors leave RuntimeError; Timer's never do.
  if (kind_ == LoopErrorKind::timer) return ErrorKind::runtime;
  ErrorKind k = rows[variant_].kind;
  // Only Network may surface as a connection error; a row of another family carrying that kind
  // would come out as RuntimeError.
  if (kind_ != LoopErrorKind::network && k == ErrorKind::connection) return ErrorKind::runtime;
  return k;
}

}  // namespace vorka::runtime
