// TCP hardware tunnel client and listener.
#include "runtime/hci/bthwtun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/gki/byte_io.h"

char bthwtun_addr[BTHWTUN_ADDR_MAX + 1] = "10.0.2.2";
char bthwtun_listen_addr[BTHWTUN_ADDR_MAX + 1] = "127.0.0.1";
uint16_t bthwtun_port = 10000;

namespace {

// Every wait of the tunnel is cut into slices so that a stop request (the
// daemon's shutdown) ends it within one slice.
constexpr int kSliceMs = 100;
constexpr int kRetryMs = 1000;

uint16_t default_port() { return bthwtun_port; }
std::atomic<tBTHWTUN_PORT_CBACK> g_port_cback{default_port};
bool default_stop() { return false; }
std::atomic<tBTHWTUN_STOP_CBACK> g_stop_cback{default_stop};
int g_listen_sock = -1;

bool stop_requested() { return g_stop_cback.load()(); }

// Sleeps ms, false when a stop was asked for meanwhile.
bool pause_ms(int ms) {
  for (int waited = 0; waited < ms; waited += kSliceMs) {
    if (stop_requested()) return false;
    usleep(kSliceMs * 1000);
  }
  return !stop_requested();
}

// Waits for `events` on s in slices; 1 ready, 0 stopped, -1 poll failure.
int wait_fd(int s, short events) {
  for (;;) {
    if (stop_requested()) return 0;
    pollfd p{s, events, 0};
    const int r = poll(&p, 1, kSliceMs);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Small H4 packets go out at once.
void set_nodelay(int s) {
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_buf(int s, int opt, const char* name, int size) {
  int old = 0;
  socklen_t n = sizeof old;
  int res = getsockopt(s, SOL_SOCKET, opt, &old, &n);
  printf("listen sock %d: %s: %d, res: %d, size_n: %d\n", s, name, old, res, static_cast<int>(n));
  if (setsockopt(s, SOL_SOCKET, opt, &size, sizeof size) == 0) {
    printf("setsockopt(SOL_SOCKET,%s): %d\n", name, size);
  }
}

// Writes all of buf; gives up on an error other than EINTR/EAGAIN, on no
// progress or on a stop request.
void write_n(int s, const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(s, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      printf("write::\n");
      if (errno == EAGAIN && wait_fd(s, POLLOUT) != 1) return;
      continue;
    }
    if (n == 0) {
      fprintf(stderr, "write_n: wrote 0 bytes, giving up\n");
      return;
    }
    if (n < 0) {
      perror("write_n");
      return;
    }
    done += static_cast<size_t>(n);
    if (done < len) printf("write_n segmentation \n");
  }
}

// One connection attempt: the socket, -1 when it failed, -2 when stopped.
int connect_once(const sockaddr_in& sa) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  int r = connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno == EINPROGRESS) {
    // An address that never answers must not hold the daemon: wait in slices.
    const int w = wait_fd(s, POLLOUT);
    int err = 0;
    socklen_t n = sizeof err;
    if (w == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0) {
      r = 0;
    } else if (w == 0) {
      close(s);
      return -2;
    }
  }
  if (r != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

void bthw_register_port_cback(tBTHWTUN_PORT_CBACK p_cback) {
  g_port_cback.store(p_cback != nullptr ? p_cback : default_port);
}

uint16_t bthw_get_port() { return g_port_cback.load()(); }

void bthw_register_stop_cback(tBTHWTUN_STOP_CBACK p_cback) {
  g_stop_cback.store(p_cback != nullptr ? p_cback : default_stop);
}

bool bthw_valid_host(const char* host) {
  in_addr a{};
  return host != nullptr && inet_pton(AF_INET, host, &a) == 1;
}

int wsock_connect(const char* host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    fprintf(stderr, "wsock_connect: bad address %s\n", host);
    return BTHWTUN_BAD_ADDR;
  }
  for (;;) {
    printf("Connecting to [%s:%d]\n", host, port);
    fflush(stdout);
    const int s = connect_once(sa);
    if (s >= 0) {
      set_nodelay(s);
      printf("Connected (%d)\n", s);
      fflush(stdout);
      return s;
    }
    if (s == -2 || !pause_ms(kRetryMs)) return -1;
  }
}

int wsock_listen(uint16_t port) {
  printf("Starting listener\n");
  if (g_listen_sock >= 0) {
    printf("Listener already created\n");
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Never all addresses: the tunnel carries the controller unauthenticated.
    const char* bind_addr = bthwtun_listen_addr[0] != '\0' ? bthwtun_listen_addr : "127.0.0.1";
    if (inet_pton(AF_INET, bind_addr, &sa.sin_addr) != 1) {
      fprintf(stderr, "wsock_listen: bad listen address %s\n", bind_addr);
      return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    set_buf(s, SO_RCVBUF, "SO_RCVBUF", 16384);
    set_buf(s, SO_SNDBUF, "SO_SNDBUF", 2048);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0) {
      perror("listen");
      close(s);
      return -1;
    }
    g_listen_sock = s;
  }
  fflush(stdout);
  int c = -1;
  while (c < 0) {
    const int w = wait_fd(g_listen_sock, POLLIN);
    if (w != 1) {
      if (w < 0) perror("accept");
      return -1;
    }
    c = accept4(g_listen_sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      perror("accept");
      return -1;
    }
  }
  // One peer at a time: while it is connected nothing listens, so a second
  // client is refused at once instead of waiting in the backlog; the next
  // open listens again.
  wsock_close_listener();
  set_nodelay(c);
  printf("Connected (%d)\n", c);
  fflush(stdout);
  return c;
}

void wsock_close_listener() {
  if (g_listen_sock >= 0) close(g_listen_sock);
  g_listen_sock = -1;
}

int bthw_client_open(const char* host, uint16_t port, uint32_t rate) {
  printf("bthw_client_open :: (%s:%d) @ %d baud\n", host, port, static_cast<int>(rate));
  fflush(stdout);
  const int s = std::strcmp(host, "0.0.0.0") == 0 ? wsock_listen(port) : wsock_connect(host, port);
  if (s < 0) return s;
  uint8_t word[4];
  hvp::ByteWriter w(word, sizeof word);
  w.u32le(rate);
  write_n(s, word, sizeof word);
  return s;
}
