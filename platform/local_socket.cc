/*
 * Opens stream sockets on abstract names and judges the process at the other end by the uid the
 * kernel reports for it. Names become addresses in make_addr; the two checked variants, one
 * accepting and one connecting, then share one route, from hvp_socket_peer_cred to
 * hvp_uid_allowed, and close the descriptor when the answer is no. hvp_tcp_peer_cred finds the
 * owner of a TCP peer through sock_diag instead, and applies no uid rule itself. No state is kept
 * between calls.
 */
#include "platform/local_socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/properties.h"

namespace {

// Fills an abstract-namespace address: a leading NUL, then the name unterminated.
bool make_addr(const char* name, sockaddr_un& addr, socklen_t& len) {
  size_t n = name != nullptr ? std::strlen(name) : 0;
  // The leading NUL takes one byte of sun_path, so with its 108 bytes on Linux a name may have at
  // most 107. An empty name is refused too: binding it would not give the caller a name to be
  // found by.
  if (n == 0 || n + 1 > sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name, n);
  // The length is part of an abstract name, since trailing NULs would count as name bytes. For
  // "abc" it is 2 + 1 + 3 = 6, not sizeof addr; server and client must compute it alike or they do
  // not meet.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return true;
}

int client(const char* name, int extra_flags) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(name, addr, len)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // close may overwrite errno, so the cause of the failed connect is kept across it;
    // hvp_socket_describe_holder chooses its text by that value.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int hvp_socket_local_server(const char* name, int backlog) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(name, addr, len)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int hvp_socket_local_client(const char* name) { return client(name, 0); }

bool hvp_socket_peer_cred(int fd, hvp_peer_cred* out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // On failure *out is left untouched, so a caller's fresh hvp_peer_cred keeps its defaults of pid
  // 0 and uid -1.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out->pid = cred.pid;
  out->uid = cred.uid;
  out->gid = cred.gid;
  return true;
}

bool hvp_uid_allowed(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  char value[PROP_VALUE_MAX] = {};
  property_get(HVP_PROP_LOCAL_UIDS, value, HVP_DEFAULT_LOCAL_UIDS);
  // Walks the list entry by entry. For uid 1002 and "0,1000,1002" it reads 0, then 1000, each time
  // moving on to the next comma, and matches at the third entry.
  for (const char* p = value; *p != '\0';) {
    while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p < '0' || *p > '9') {
      // Not a number: skip the entry, never a match.
      while (*p != '\0' && *p != ',') ++p;
      continue;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    // The number must end where the entry or a blank does: "1000x" does not admit uid 1000. After
    // a blank the rest of the entry is ignored, so "10 20" admits 10 but not 20.
    const bool whole = *end == '\0' || *end == ',' || *end == ' ' || *end == '\n' || *end == '\r';
    if (whole && v == uid) return true;
    p = end;
    while (*p != '\0' && *p != ',') ++p;
  }
  return false;
}

bool hvp_socket_peer_allowed(int fd, hvp_peer_cred* out) {
  hvp_peer_cred cred;
  const bool known = hvp_socket_peer_cred(fd, &cred);
  if (out != nullptr) *out = cred;
  // The uid is looked up only if the kernel gave one; the default uid -1 is never compared with
  // the list.
  return known && hvp_uid_allowed(cred.uid);
}

int hvp_socket_accept_checked(int lfd, int flags, hvp_peer_cred* peer) {
  int fd;
  do {
    fd = accept4(lfd, nullptr, nullptr, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  hvp_peer_cred cred;
  if (!hvp_socket_peer_allowed(fd, &cred)) {
    close(fd);
    if (peer != nullptr) *peer = cred;
    // Set after close so that close cannot replace it. EACCES tells the caller that a peer was
    // refused and *peer is filled; when accept4 itself fails, *peer is not written.
    errno = EACCES;
    return -1;
  }
  if (peer != nullptr) *peer = cred;
  return fd;
}

int hvp_socket_local_client_checked(const char* name, hvp_peer_cred* peer) {
  const int fd = client(name, 0);
  if (fd < 0) return -1;
  hvp_peer_cred cred;
  // Checked before the descriptor is handed out, so the caller cannot send anything to a listener
  // made by a user outside the rule.
  const bool ok = hvp_socket_peer_allowed(fd, &cred);
  if (peer != nullptr) *peer = cred;
  if (!ok) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

void hvp_peer_describe(const hvp_peer_cred& peer, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return;
  // A process of another pid namespace shows as pid 0.
  if (peer.pid > 0)
    std::snprintf(out, cap, "uid %u (pid %d)", static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
  else
    std::snprintf(out, cap, "uid %u (pid unknown)", static_cast<unsigned>(peer.uid));
}

void hvp_socket_describe_holder(const char* name, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return;
  // Non-blocking: a holder whose backlog is full must not hold this caller.
  const int fd = client(name, SOCK_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    std::snprintf(out, cap, "%s", e == ECONNREFUSED ? "a socket that does not listen"
                                  : e == EAGAIN       ? "a listener that does not accept"
                                                      : "an unknown holder");
    return;
  }
  hvp_peer_cred cred;
  if (hvp_socket_peer_cred(fd, &cred))
    hvp_peer_describe(cred, out, cap);
  else
    std::snprintf(out, cap, "%s", "an unknown holder");
  close(fd);
}

int hvp_socket_local_client_bounded(const char* name, int timeout_ms) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(name, addr, len)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A steady clock keeps the limit unaffected by changes to the wall time. The first connect is
  // tried before the limit is looked at, so a timeout of 0 still gives one attempt.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    if (errno == EINTR) continue;
    // A local stream socket says EAGAIN while the listener's queue is full.
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= end) break;
    // With no descriptors poll is a plain 5 ms sleep between attempts. With a limit of 12 ms the
    // tries fall at about 0, 5, 10 and 15 ms, and the last one ends the wait.
    poll(nullptr, 0, 5);
  }
  const int e = errno == EAGAIN ? ETIMEDOUT : errno;
  close(fd);
  errno = e;
  return -1;
}

int hvp_fd_readable(int fd) {
  int n = 0;
  // An error also yields 0, so 0 does not tell an idle peer from a closed one.
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return n;
}

bool hvp_tcp_peer_cred(int fd, hvp_peer_cred* out) {
  sockaddr_in self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.sin_family != AF_INET ||
      peer.sin_family != AF_INET)
    return false;
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  const timeval limit{1, 0};  // the kernel answers at once; never wait on it long
  // When the limit passes, recv fails, n stays negative and the result is false.
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The peer's own socket: its local end is the peer address, its remote ours.
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  // The ends are swapped because the socket sought is the peer's. If a client on port 40000
  // reached our port 8080, the source is 40000 and the destination 8080. Ports and addresses are
  // copied unconverted, as both sides use network byte order.
  req.r.id.idiag_sport = peer.sin_port;
  req.r.id.idiag_dport = self.sin_port;
  req.r.id.idiag_src[0] = peer.sin_addr.s_addr;
  req.r.id.idiag_dst[0] = self.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so this value tells the kernel to match on the
  // address pair alone.
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    // Aligned because the bytes are read in place as an nlmsghdr.
    alignas(nlmsghdr) uint8_t buf[1024];
    ssize_t n;
    do {
      n = recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    // The lengths are checked before the payload is read. An error reply has another message type
    // and so ends as not found.
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket no process holds any more (time-wait, orphaned) shows uid 0:
      // it tells nothing about who connected.
      if (m->idiag_inode != 0 && m->idiag_state != TCP_TIME_WAIT && m->id.idiag_sport == peer.sin_port &&
          m->id.idiag_src[0] == peer.sin_addr.s_addr) {
        out->pid = 0;
        out->uid = m->idiag_uid;
        // The reply carries a uid but no gid, so the gid is marked unknown.
        out->gid = static_cast<gid_t>(-1);
        found = true;
      }
    }
  }
  close(nl);
  return found;
}
