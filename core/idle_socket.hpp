// core/idle_socket.hpp: whether a pooled connection's socket went stale while it sat idle.
//
//   if (idle_socket_stale(fd)) discard(conn);  // before lending it
//
// Nothing is owed to an idle connection, so a socket that turned readable was closed by its
// server (a restart: EOF), failed, or got a message out of step; none of these can carry a
// request. One poll with no wait; a closed descriptor or a failed poll counts as stale. A
// protocol whose server may also talk to an idle client (PostgreSQL's notices) reads what came
// before it judges (pg's Connection::take_idle_input).
#pragma once

#include <poll.h>

namespace vorka {

inline bool idle_socket_stale(int fd) noexcept {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace vorka
