/*
 * Reaches the Wi-Fi driver through a table of three calls that can be swapped at run time. The
 * public functions load the table pointer on each call and forward their arguments unchanged. The
 * Linux versions each open a short-lived socket for their request and return errno values instead
 * of setting a global state. A private request takes one of two routes, chosen anew each time by
 * the type of the node.
 */
#include "platform/wifi_drv.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/root.h"

namespace {

// Closes the socket on every return path. It cannot be copied, as two owners would close the same
// descriptor twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Refuses an empty name and one that leaves no room for the NUL: 15 characters pass, 16 fail.
// Cutting a long name could address a different interface.
bool fill_ifr(ifreq* ifr, const char* ifname) {
  std::memset(ifr, 0, sizeof *ifr);
  const size_t n = strnlen(ifname, WIFI_DRV_IFNAMSIZ);
  if (n == 0 || n >= WIFI_DRV_IFNAMSIZ) return false;
  std::memcpy(ifr->ifr_name, ifname, n);
  return true;
}

tWIFI_DRV_NAME_RESULT linux_driver_name(const char* ifname, char* name, size_t n) {
  tWIFI_DRV_NAME_RESULT r;
  // The name is emptied before the first step that can fail, so after an error the caller finds an
  // empty string. With n of 0 nothing is written.
  if (n > 0) name[0] = '\0';
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) {
    r.err = errno;
    r.socket_failed = true;
    return r;
  }
  ifreq ifr;
  if (!fill_ifr(&ifr, ifname)) {
    r.err = EINVAL;
    return r;
  }
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(s.fd, SIOCETHTOOL, &ifr) != 0) {
    r.err = errno;
    return r;
  }
  if (n > 0) {
    const size_t len = strnlen(info.driver, sizeof info.driver);
    // Leaves room for the NUL: a 10-character driver name with n = 8 gives 7 characters and the
    // terminator.
    const size_t k = len < n - 1 ? len : n - 1;
    std::memcpy(name, info.driver, k);
    name[k] = '\0';
  }
  return r;
}

// The driver's control record of the private request.
struct __attribute__((packed)) wl_ioctl_rec {
  uint32_t cmd;
  void* buf;
  uint32_t len;
  uint8_t set;
  uint32_t used;
  uint32_t needed;
  uint32_t driver;
};

// How long a request waits for room at the stand-in node.
constexpr int kNodeWaitMs = 2000;

int node_request(const std::string& node, const char* ifname, const uint8_t* buf, uint32_t len) {
  Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return errno;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed rest of the array terminates it.
  if (node.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  std::memcpy(sa.sun_path, node.c_str(), node.size());
  // The name field has a fixed width: wlan0 takes 5 bytes and 11 NULs follow, so a 10-byte buffer
  // makes a datagram of 26 bytes.
  std::string dgram(WIFI_DRV_IFNAMSIZ, '\0');
  std::memcpy(dgram.data(), ifname, strnlen(ifname, WIFI_DRV_IFNAMSIZ - 1));
  dgram.append(reinterpret_cast<const char*>(buf), len);
  // The driver's request returns once the driver took the frame, so a node
  // that is only slow to read is waited for: its queue of datagrams is
  // shorter than the data blocks a controller grants. A node that stops
  // reading fails the request after a bounded wait instead of holding the
  // protocol task.
  const timeval bound{kNodeWaitMs / 1000, (kNodeWaitMs % 1000) * 1000};
  // 2000 ms become 2 seconds and 0 microseconds. When the time runs out, sendto fails with EAGAIN,
  // which the caller gets as the result.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return errno;
  ssize_t w;
  do {
    w = ::sendto(s.fd, dgram.data(), dgram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return errno;
  return static_cast<size_t>(w) == dgram.size() ? 0 : EIO;
}

int linux_priv_request(const char* ifname, uint8_t* buf, uint32_t len) {
  const std::string node = hvp::root_path(WIFI_DRV_NODE);
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a socket takes the ioctl route.
  if (::lstat(node.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return node_request(node, ifname, buf, len);
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return errno;
  ifreq ifr;
  if (!fill_ifr(&ifr, ifname)) return EINVAL;
  // The record holds a pointer to buf and not its bytes, so buf must stay valid until the ioctl
  // returns.
  wl_ioctl_rec rec{WIFI_DRV_PRIV_CMD, buf, len, 1, 0, 0, WIFI_DRV_PRIV_TAG};
  ifr.ifr_data = reinterpret_cast<char*>(&rec);
  return ::ioctl(s.fd, WIFI_DRV_PRIV_IOCTL, &ifr) == 0 ? 0 : errno;
}

int linux_iface_up(const char* ifname) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return errno;
  ifreq ifr;
  if (!fill_ifr(&ifr, ifname)) return EINVAL;
  if (::ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) return errno;
  // An interface that is already up needs no change, and setting flags takes a privilege that
  // reading them does not. Otherwise IFF_UP is added to the flags just read, so the others are
  // kept.
  if ((ifr.ifr_flags & IFF_UP) != 0) return 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.fd, SIOCSIFFLAGS, &ifr) == 0 ? 0 : errno;
}

std::atomic<const tWIFI_DRV_OPS*> g_ops{&wifi_drv_linux_ops};

}  // namespace

const tWIFI_DRV_OPS wifi_drv_linux_ops = {linux_driver_name, linux_priv_request, linux_iface_up};

// Only the pointer is stored, so the caller's table must outlive its use. A call already running
// finishes in the table it loaded.
void wifi_drv_set_ops(const tWIFI_DRV_OPS* p_ops) { g_ops.store(p_ops != nullptr ? p_ops : &wifi_drv_linux_ops); }

tWIFI_DRV_NAME_RESULT wifi_drv_get_driver_name(const char* ifname, char* name, size_t n) {
  return g_ops.load()->get_driver_name(ifname, name, n);
}
int wifi_drv_priv_request(const char* ifname, uint8_t* buf, uint32_t len) {
  return g_ops.load()->priv_request(ifname, buf, len);
}
int wifi_drv_iface_up(const char* ifname) { return g_ops.load()->iface_up(ifname); }
