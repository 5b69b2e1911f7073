// pg/wire_exchange.hpp: a statement's Bind, Execute and Sync written, and its reply read, by the
// connection itself instead of libpq (Exchange::send_own, Exchange::own_message and the
// Connection::wire_* buffers they use, in wire_exchange.cpp).
//
// When: a statement prepared and described already, taking binary results, with at least one
// column, on a plain socket (no TLS, no GSS encryption), with libpq idle; everything else is
// libpq's. Its rows go to the caller's DataRowSink as the server's DataRow bodies, straight from
// the receive buffer, with no result made per row.
// Lifetime: the buffers (Connection::Wire) live with the connection. A message read is a view
// into the receive buffer, valid until the next read. The buffer grows with a long message's
// bytes as they arrive (by as much as came of it), never to the length its header declares; one
// grown past 1 MiB is let go at the statement's ReadyForQuery. libpq sees none of the exchange: the transaction status
// of our ReadyForQuery stands until libpq sends again, and a statement left on the wire
// (cancelled, or its caller gone) is read to its ReadyForQuery by Connection::drain.
// Errors: DriverFailure. An ErrorResponse fails the statement as libpq's result would (SQLSTATE
// and primary message) once its ReadyForQuery came; a lost socket reads "error communicating
// with database: ..." in libpq's words. A stream that cannot be followed (an unknown message,
// one longer than 1 GiB, a DataRow not matching its columns, a row or an end before the
// BindComplete) fails the call and leaves the connection broken, and so does a change of a
// setting libpq acts on (at the ReadyForQuery). The pool closes a broken connection.
// Out of step: a reply must begin (after any message of asynchronous()) with the CloseComplete of
// the portal Close every statement sends first (close_marker): a message before it was sent
// before the server read the statement (an ErrorResponse and ReadyForQuery sent late, after an
// earlier reply), and the call fails instead of taking it for its answer; the connection goes.
// What comes after a ReadyForQuery is read at the next use (Connection::take_idle_input).
// Threads: only the lease holder drives it (an io thread, or the awaiting loop's thread); it
// never blocks (every send and receive is MSG_DONTWAIT) and never touches Python.
#pragma once

#include <string>
#include <string_view>

#include "pg/connection.hpp"

namespace vorka::pg {

// The server's error as the statement functions show it ("error returned from database: ...").
DriverFailure server_failure(std::string state, std::string message);

// The settings libpq acts on (how it escapes and encodes) with the values every session opens
// with, the only ones the decoders follow. Other reported settings libpq only records for
// PQparameterStatus, which nothing here asks.
struct AssumedSetting {
  const char* name;
  const char* value;
};
inline constexpr AssumedSetting assumed_settings[] = {{"client_encoding", "UTF8"},
                                                      {"standard_conforming_strings", "on"}};

// NoticeResponse, NotificationResponse and ParameterStatus: the server sends them at any time,
// also while no statement runs. Any other message answers a statement.
inline bool asynchronous(char type) noexcept { return type == 'N' || type == 'A' || type == 'S'; }

// Close of the unnamed portal (which the next Bind replaces anyway), sent before each statement:
// its CloseComplete ('3') is the first answer to the statement, and nothing else the server
// sends can be taken for it.
inline constexpr char close_marker[] = {'C', 0, 0, 0, 6, 'P', 0};

// "client_encoding to LATIN1" when `value` of the setting `name` is not the assumed one; empty
// for an assumed value or another setting.
std::string setting_change(std::string_view name, std::string_view value);
// The same of a message the connection read itself: a ParameterStatus, else empty.
std::string reported_change(char type, std::string_view body);

}  // namespace vorka::pg
