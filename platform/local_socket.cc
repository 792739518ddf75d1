#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace {

// Fills an abstract-namespace address: a leading NUL, then the name unterminated.
bool make_addr(const char* name, sockaddr_un& addr, socklen_t& len) {
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n == 0 || n + 1 > sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name, n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return true;
}

}  // namespace

int hvp_socket_local_server(const char* name, int backlog) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(name, addr, len)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int hvp_socket_local_client(const char* name) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(name, addr, len)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int hvp_socket_local_client_bounded(const char* name, int timeout_ms) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_addr(name, addr, len)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    if (errno == EINTR) continue;
    // A local stream socket says EAGAIN while the listener's queue is full.
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= end) break;
    poll(nullptr, 0, 5);
  }
  const int e = errno == EAGAIN ? ETIMEDOUT : errno;
  close(fd);
  errno = e;
  return -1;
}
