// TCP hardware tunnel client and listener.
#include "runtime/hci/bthwtun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

uint16_t default_port() { return bthwtun_port; }
std::atomic<tBTHWTUN_PORT_CBACK> g_port_cback{default_port};
int g_listen_sock = -1;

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

// Writes all of buf; gives up on an error other than EINTR/EAGAIN or on no progress.
void write_n(int s, const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(s, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      printf("write::\n");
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

}  // namespace

void bthw_register_port_cback(tBTHWTUN_PORT_CBACK p_cback) {
  g_port_cback.store(p_cback != nullptr ? p_cback : default_port);
}

uint16_t bthw_get_port() { return g_port_cback.load()(); }

int wsock_connect(const char* host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    fprintf(stderr, "wsock_connect: bad address %s\n", host);
    return -1;
  }
  for (;;) {
    printf("Connecting to [%s:%d]\n", host, port);
    fflush(stdout);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      set_nodelay(s);
      printf("Connected (%d)\n", s);
      fflush(stdout);
      return s;
    }
    close(s);
    sleep(1);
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
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int c;
  do {
    c = accept4(g_listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    perror("accept");
    return -1;
  }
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
