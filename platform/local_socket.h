// Local stream sockets in the abstract namespace (real Linux sockets).
// Abstract names carry no file permissions: any local user may connect to
// one, or bind it first. So every accept and every connect checks who is at
// the other end, with the one rule below, on the daemon's side and in the
// framework-side tools alike.
#pragma once

#include <sys/types.h>

#include <cstddef>

// A listening socket bound to the abstract name; -1 on failure (errno
// EADDRINUSE when the name is already held).
int hvp_socket_local_server(const char* name, int backlog);
// A connected client socket to the abstract name; -1 on failure.
int hvp_socket_local_client(const char* name);

// The other end of a connected local socket as the kernel recorded it (for
// a connecting socket: whoever made the listener it reached).
struct hvp_peer_cred {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Local users allowed at the other end besides root and this process's own
// user: the framework's users, a comma-separated list of uids.
inline constexpr const char* HVP_PROP_LOCAL_UIDS = "persist.service.bt.hvpif_uids";
inline constexpr const char* HVP_DEFAULT_LOCAL_UIDS = "0,1000,1002";

// Fills *out from the socket's peer credentials; false when it has none.
bool hvp_socket_peer_cred(int fd, hvp_peer_cred* out);
// Root, this process's effective user, or a user of the allowed list.
bool hvp_uid_allowed(uid_t uid);
// True when the other end of fd may talk to this process; *out (may be
// null) gets its credentials, refused or not.
bool hvp_socket_peer_allowed(int fd, hvp_peer_cred* out);

// accept4 on lfd (flags as accept4's), keeping only an allowed peer: a
// refused one is closed and -1 returned with errno EACCES and *peer filled.
int hvp_socket_accept_checked(int lfd, int flags, hvp_peer_cred* peer);
// hvp_socket_local_client, keeping only a listener made by an allowed user:
// otherwise -1 with errno EACCES and *peer filled.
int hvp_socket_local_client_checked(const char* name, hvp_peer_cred* peer);

// Who holds an abstract name that could not be bound: "uid U (pid P)" of the
// listener on it, or why that cannot be told. Never blocks.
void hvp_socket_describe_holder(const char* name, char* out, size_t cap);
// "uid U (pid P)", or "(pid unknown)" for a pid this process cannot see.
void hvp_peer_describe(const hvp_peer_cred& peer, char* out, size_t cap);
// A connected, non-blocking client socket to the abstract name, waiting at
// most timeout_ms for room in the listener's queue; -1 on failure or time-out
// (errno ETIMEDOUT), so that no caller waits on a peer that never accepts.
int hvp_socket_local_client_bounded(const char* name, int timeout_ms);
// Bytes waiting to be read on fd (a socket or pipe); 0 when none or on error.
int hvp_fd_readable(int fd);

// The user that owns the other end of a TCP connection on this host (a
// loopback client), asked of the kernel's socket table (sock_diag) by the
// exact address pair; false when it cannot be told (not IPv4, the peer
// already gone, no such socket here). pid stays 0: a TCP peer has none.
bool hvp_tcp_peer_cred(int fd, hvp_peer_cred* out);
