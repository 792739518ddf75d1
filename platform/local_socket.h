// Local stream sockets in the abstract namespace (real Linux sockets).
#pragma once

// A listening socket bound to the abstract name; -1 on failure.
int hvp_socket_local_server(const char* name, int backlog);
// A connected client socket to the abstract name; -1 on failure.
int hvp_socket_local_client(const char* name);
