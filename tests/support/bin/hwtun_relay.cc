// Hardware-tunnel relay for tests: listens on 127.0.0.1:PORT, takes the
// tunnel client's 4-byte little-endian line rate, then relays the H4 stream
// to a controller's Unix socket (btvirt) both ways until either side ends.
//
//   hwtun_relay PORT UNIX_SOCKET_PATH STATUS_FILE
//
// STATUS_FILE gets "ready\n" once listening, then "rate N\n" when the client
// has sent its rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Appends and closes on each call, so a line is in the file before the relay goes on and earlier
// lines stay. A file that cannot be opened is skipped silently.
void status(const char* path, const char* text) {
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fputs(text, f);
  std::fclose(f);
}

// A stream read may return fewer bytes than asked, so it loops until n have come. End of stream or
// an error gives false, even after a partial read.
bool read_n(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process.
    ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT UNIX_SOCKET_PATH STATUS_FILE\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) {
    std::perror("listen");
    return 1;
  }
  // Written only after listen() succeeded: a client that connects from here on is queued even
  // before accept() runs.
  status(argv[3], "ready\n");
  int c = accept(ls, nullptr, nullptr);
  if (c < 0) {
    std::perror("accept");
    return 1;
  }
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char rate[4];
  if (!read_n(c, rate, 4)) {
    std::fprintf(stderr, "no rate from the tunnel client\n");
    return 1;
  }
  char line[64];
  // Bytes 00 C2 01 00 give 0x0001C200, "rate 115200". The top byte is made unsigned first, as 0x80
  // or more shifted by 24 does not fit an int.
  std::snprintf(line, sizeof line, "rate %u\n",
                static_cast<unsigned>(rate[0] | (rate[1] << 8) | (rate[2] << 16) | (static_cast<unsigned>(rate[3]) << 24)));
  status(argv[3], line);

  int u = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  // An equal length is refused too, since strcpy also writes the terminating NUL.
  if (std::strlen(argv[2]) >= sizeof ua.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 1;
  }
  std::strcpy(ua.sun_path, argv[2]);
  if (connect(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
    std::perror("connect");
    return 1;
  }
  pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
  unsigned char buf[4096];
  for (;;) {
    if (poll(fds, 2, -1) < 0) return 1;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also go to read(), whose 0 or -1 then ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // With two entries, 1 - i is the opposite side.
      if (r <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<size_t>(r))) return 0;
    }
  }
}
