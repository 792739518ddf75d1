// Local stream sockets in the abstract namespace (real Linux sockets).
#pragma once

// A listening socket bound to the abstract name; -1 on failure.
int hvp_socket_local_server(const char* name, int backlog);
// A connected client socket to the abstract name; -1 on failure.
int hvp_socket_local_client(const char* name);
// A connected, non-blocking client socket to the abstract name, waiting at
// most timeout_ms for room in the listener's queue; -1 on failure or time-out
// (errno ETIMEDOUT), so that no caller waits on a peer that never accepts.
int hvp_socket_local_client_bounded(const char* name, int timeout_ms);
