// A serial line to a btvirt controller that loses channel data: it makes a
// pty (linked at PTY_LINK, handed to the Bluetooth user) and relays H4 both
// ways to the controller's Unix socket. ACL data going up to the host whose
// L2CAP frame is for a dynamic channel (CID 0x0040 or more) is dropped with
// probability LOSS_PERMILLE/1000, the whole frame (its start fragment and
// every continuation after it), from a generator seeded with SEED. Frames
// going down are never touched, so the controller's buffer credits stay
// right. Each dropped frame is counted in STATUS_FILE ("ready", then "dropped N").
//
//   h4_loss_shim PTY_LINK UNIX_SOCKET LOSS_PERMILLE SEED STATUS_FILE
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void status(const char* path, const std::string& text) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: h4_loss_shim PTY_LINK UNIX_SOCKET LOSS_PERMILLE SEED STATUS_FILE\n");
    return 2;
  }
  const char* link_path = argv[1];
  const unsigned permille = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  std::mt19937 rng(static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  const char* status_path = argv[5];

  int sock = -1;
  for (int i = 0; i < 100 && sock < 0; ++i) {
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", argv[2]);
    if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(sock);
      sock = -1;
      usleep(50 * 1000);
    }
  }
  if (sock < 0) {
    std::perror("connect");
    return 1;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pty");
    return 1;
  }
  const char* slave_name = ptsname(master);
  // Our own hold on the slave: the master never reads EIO between the
  // daemon's opens.
  const int keep = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (keep >= 0 && tcgetattr(keep, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(keep, TCSANOW, &t);
  }
  if (geteuid() == 0) {
    if (chown(slave_name, 1002, 1002) != 0 || chmod(slave_name, 0660) != 0) std::perror("chown");
  }
  unlink(link_path);
  if (symlink(slave_name, link_path) != 0) {
    std::perror("symlink");
    return 1;
  }
  status(status_path, "ready\n");

  // Upward H4 parse state.
  std::vector<uint8_t> pkt;
  size_t need = 1;
  bool dropping[4096] = {};
  unsigned long dropped = 0;
  uint8_t buf[4096];
  pollfd fds[2] = {{master, POLLIN, 0}, {sock, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(master, buf, sizeof(buf));
      if (n > 0 && !write_all(sock, buf, static_cast<size_t>(n))) return 0;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(sock, buf, sizeof(buf));
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        pkt.push_back(buf[i]);
        if (pkt.size() < need) continue;
        const uint8_t type = pkt[0];
        size_t hdr = type == 0x04 ? 3 : type == 0x02 ? 5 : type == 0x03 ? 4 : 1;
        if (hdr == 1) {  // not H4: pass it on as it is
          write_all(master, pkt.data(), pkt.size());
          pkt.clear();
          need = 1;
          continue;
        }
        if (pkt.size() < hdr) {
          need = hdr;
          continue;
        }
        size_t plen = type == 0x04 ? pkt[2] : type == 0x02 ? (pkt[3] | (pkt[4] << 8)) : pkt[3];
        if (pkt.size() < hdr + plen) {
          need = hdr + plen;
          continue;
        }
        bool drop = false, new_drop = false;
        if (type == 0x02) {
          const uint16_t hw = static_cast<uint16_t>(pkt[1] | (pkt[2] << 8));
          const uint16_t handle = hw & 0x0FFF;
          const unsigned pbf = (hw >> 12) & 3;
          if (pbf == 1) {
            drop = dropping[handle];
          } else {
            dropping[handle] = false;
            if (plen >= 4) {
              const uint16_t cid = static_cast<uint16_t>(pkt[7] | (pkt[8] << 8));
              if (cid >= 0x0040 && rng() % 1000 < permille) {
                drop = new_drop = true;
                dropping[handle] = true;
              }
            }
          }
        }
        if (drop) {
          if (new_drop) status(status_path, "ready\ndropped " + std::to_string(++dropped) + "\n");
        } else if (!write_all(master, pkt.data(), pkt.size())) {
          return 0;
        }
        pkt.clear();
        need = 1;
      }
    }
  }
}
