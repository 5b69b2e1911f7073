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
// one longer than 1 GiB, a DataRow not matching its columns, bytes after the ReadyForQuery)
// leaves the connection broken, and so does a change of a setting libpq acts on: the call gets
// its answer (or fails for the stream out of step) and the pool closes the connection.
// Threads: only the lease holder drives it (an io thread, or the awaiting loop's thread); it
// never blocks (every send and receive is MSG_DONTWAIT) and never touches Python.
#pragma once

#include <string>
#include <string_view>

#include "pg/connection.hpp"

namespace vorka::pg {

// The server's error as the statement functions show it ("error returned from database: ...").
DriverFailure server_failure(std::string state, std::string message);

// Whether a message the connection read itself changes what libpq knows of the session: a
// reported setting libpq acts on (how it escapes and encodes). The others it only records for
// PQparameterStatus, which nothing here asks.
bool libpq_acts_on(char type, std::string_view body);

}  // namespace vorka::pg
