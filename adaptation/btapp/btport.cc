// Kernel serial-port redirection and its change notification. The signal
// handler only writes the descriptor to a pipe; a thread does the work.
#include "adaptation/btapp/btport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/hvp_cfg_props.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/btport.h"
#include "platform/log.h"
#include "platform/root.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/bt_trace.h"

namespace {

// The comparison is strict, so a message of kind k needs a trace level of at least k + 1. The
// arguments are not evaluated when the level is too low, so they must have no side effects the
// code relies on. The do/while makes the macro one statement, usable after an if without braces.
#define BP_TRC(kind, ...)                                                                        \
  do {                                                                                           \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                               \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, (kind)), __VA_ARGS__);             \
  } while (0)
#define BP_EVENT(...) BP_TRC(TRACE_TYPE_EVENT, __VA_ARGS__)
#define BP_DEBUG(...) BP_TRC(TRACE_TYPE_DEBUG, __VA_ARGS__)
#define BP_ERROR(...) BP_TRC(TRACE_TYPE_ERROR, __VA_ARGS__)
#define BP_WARNING(...) BP_TRC(TRACE_TYPE_WARNING, __VA_ARGS__)

// Marks an empty field. It is 65535, not a negative number, so a test for fd < 0 does not detect
// it.
constexpr int kNone = 0xFFFF;
struct Redir {
  int handle = kNone;
  int fd = kNone;
  int app_id = kNone;
};
// [0] DUN, [1] serial port; read by the notification thread.
std::mutex redir_mu;
// Both records are read and written under redir_mu. A record in its default state means that kind
// is not redirected.
Redir dun, spp;
std::atomic<int> btport_redirection_enable{0};

// The handler writes to [1] and the thread reads from [0]. Both stay -1 until the first start
// creates the pipe.
int sig_pipe[2] = {-1, -1};
std::once_flag sig_once;

void sig_port_status_handler(int, siginfo_t* si, void*) {
  // Only what a signal handler may do: the descriptor goes to the thread.
  const int fd = si->si_code == SI_QUEUE ? si->si_value.sival_int : si->si_fd;
  // The signal can interrupt code that is about to read errno, and write() may change it.
  const int saved = errno;
  const ssize_t w = write(sig_pipe[1], &fd, sizeof fd);
  (void)w;
  errno = saved;
}

// Serves descriptors one by one in the order they were written. An interrupted read is tried
// again; another read error ends the thread, and with it the handling of modem line changes.
void notify_thread() {
  for (;;) {
    int fd;
    const ssize_t r = read(sig_pipe[0], &fd, sizeof fd);
    if (r == sizeof fd) {
      btport_port_status(fd);
    } else if (r < 0 && errno != EINTR) {
      return;
    }
  }
}

bool start_notifications() {
  bool ok = true;
  // The pipe and its thread are made once in the process and shared by both ports, while the
  // signal action is installed again at each start.
  std::call_once(sig_once, [&] {
    if (pipe2(sig_pipe, O_CLOEXEC) != 0) {
      ok = false;
      return;
    }
    std::thread(notify_thread).detach();
  });
  // A failed pipe is not tried again. On later calls the block above is skipped and ok is still
  // true, so this test is what reports the failure.
  if (sig_pipe[1] < 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = sig_port_status_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  return ok && sigaction(SIGUSR1, &sa, nullptr) == 0;
}

void create_dev_nodes() {
  BP_EVENT("Creating device nodes...");
  // One major number serves both nodes: minor 0 is BtPort0 (DUN) and minor 1 is BtPort1 (serial
  // port). With -1 neither node is made.
  const int major = get_major_number(hvp::root_path("/proc/devices").c_str());
  for (int minor = 0; minor < 2; ++minor) {
    const std::string path = hvp::root_path(minor == 0 ? "/dev/BtPort0" : "/dev/BtPort1");
    if (major < 0) {
      BP_EVENT("btport_create_node: invalid btport major %d", major);
      continue;
    }
    BP_EVENT("btport_create_node: found btport major %d", major);
    // mknod fails if the node already exists, and that node then keeps its owner and mode.
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) == 0) {
      BP_EVENT("Created device node %s", path.c_str());
      if (chown(path.c_str(), 0, 0) != 0) BP_EVENT("chown of %s failed", path.c_str());
    }
  }
}

}  // namespace

// Skips lines up to the "Character" heading, then looks for a number followed by exactly "BtPort".
// A line "240 BtPort" after the heading gives 240. Returns -1 if the file cannot be opened or has
// no such line.
int get_major_number(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char line[80];
  bool chars = false;
  int found = -1;
  while (found < 0 && std::fgets(line, 79, f) != nullptr) {
    if (!chars) {
      chars = std::strncmp(line, "Character", 9) == 0;
      continue;
    }
    int major = -1;
    char name[32] = {};
    // The width of 31 leaves room in name for the terminator.
    if (std::sscanf(line, "%d %31s", &major, name) == 2 && std::strcmp(name, "BtPort") == 0) found = major;
  }
  std::fclose(f);
  return found;
}

void BTPORT_Init() {
  btport_redirection_enable = hvp_cfg_get_btport_redirection_enable() != 0 ? 1 : 0;
  BP_EVENT("Port redirection enable %d", btport_redirection_enable.load());
  if (btport_redirection_enable) create_dev_nodes();
}

int BTPORT_IsEnabled() { return btport_redirection_enable.load(); }

// An unknown descriptor gives 0xFFFF, which callers must test for before using the handle.
uint16_t get_dg_handle(int fd) {
  std::lock_guard<std::mutex> lock(redir_mu);
  if (dun.fd == fd) return static_cast<uint16_t>(dun.handle);
  if (spp.fd == fd) return static_cast<uint16_t>(spp.handle);
  return kNone;
}
// Unknown gives 255, which is also what the empty mark 0xFFFF becomes when cast to a byte.
uint8_t get_dg_app_id(int fd) {
  std::lock_guard<std::mutex> lock(redir_mu);
  if (dun.fd == fd) return static_cast<uint8_t>(dun.app_id);
  if (spp.fd == fd) return static_cast<uint8_t>(spp.app_id);
  return 255;
}
// An empty record never matches, because a byte cannot equal 0xFFFF. Not found is returned as
// 65535, not as -1.
int get_btport_fd_by_app_id(uint8_t app_id) {
  std::lock_guard<std::mutex> lock(redir_mu);
  if (dun.app_id == app_id) return dun.fd;
  if (spp.app_id == app_id) return spp.fd;
  return kNone;
}

int btport_set_lines(int fd, uint8_t mask, uint8_t values) {
  tBTPORT_LINES l{mask, values};
  return hvp_btport_ioctl(fd, BTPORT_IOCTL_SET_LINES, &l);
}

int BTPORT_StartRedirection(int bridge_handle, int kind, uint8_t app_id, uint16_t port_handle, int sub_port) {
  if (kind != BTPORT_KIND_SPP && kind != BTPORT_KIND_DUN) {
    BP_ERROR("%s invalid service id", "BTPORT_StartRedirection");
    return -1;
  }
  const char* dev = kind == BTPORT_KIND_SPP ? "/dev/BtPort1" : "/dev/BtPort0";
  const std::string path = hvp::root_path(dev);
  BP_EVENT(kind == BTPORT_KIND_SPP ? "Opening SPP redirection port %s... app_id %d, dg handle %d"
                                   : "Opening DUN redirection port %s... app_id %d, dg handle %d",
           dev, app_id, port_handle);
  const int fd = hvp_btport_open(path.c_str());
  if (fd < 0) {
    BP_ERROR(kind == BTPORT_KIND_SPP ? "Failed to open SPP port\n" : "Failed to open DUN port\n");
    return -1;
  }
  {
    // The record is filled before notifications are switched on, so the thread can already match
    // the descriptor when the first one arrives. The lock ends with this block because
    // BTPORT_StopRedirection below takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(redir_mu);
    Redir& r = kind == BTPORT_KIND_SPP ? spp : dun;
    r = {port_handle, fd, app_id};
  }
  const int sub = kind == BTPORT_KIND_SPP ? SUB_SPP : SUB_DUN;
  if (HVP_IF_AttachExtFd(bridge_handle, fd, sub, sub_port) != 0) {
    // Passing -1 only clears the record. The descriptor was not attached, so it is forgotten and
    // closed here instead of through the bridge.
    BTPORT_StopRedirection(kind, -1);
    hvp_btport_forget(fd);
    close(fd);
    return -1;
  }
  // Without notifications the redirection still counts as started: the data path is attached, but
  // changes of the modem lines are not signalled.
  if (!start_notifications()) {
    BP_EVENT("sigaction error");
    return 0;
  }
  fcntl(fd, F_SETOWN, getpid());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  // Choosing a signal explicitly makes the kernel fill in si_fd, from which the handler learns
  // which port changed.
  fcntl(fd, F_SETSIG, SIGUSR1);
  return 0;
}

int BTPORT_StopRedirection(int kind, int fd) {
  BP_EVENT("BTPORT_StopRedirection fd %d", fd);
  if (kind != BTPORT_KIND_SPP && kind != BTPORT_KIND_DUN) {
    BP_ERROR("%s invalid service id", "BTPORT_StopRedirection");
    return 0;
  }
  if (fd >= 0) {
    // Done while the descriptor is still open; once it is closed, its number can be given to
    // another file.
    hvp_btport_forget(fd);
    HVP_IF_DisconnectDatapath(fd);  // closes it
  }
  std::lock_guard<std::mutex> lock(redir_mu);
  (kind == BTPORT_KIND_SPP ? spp : dun) = Redir{};
  return 0;
}

void btport_port_status(int fd) {
  const uint16_t port_handle = get_dg_handle(fd);
  const uint8_t app_id = get_dg_app_id(fd);
  // A notification can still be in the pipe after its port was stopped. The test on app_id also
  // keeps the index into btui_dg_cb.app within range.
  if (port_handle == kNone || app_id >= BTAPP_DG_NUM_APPS) return;  // not a redirected node (any more)
  BP_DEBUG("sig_port_status_handler -- signo %d errno %d code %d fd %d band %d\n", SIGUSR1, 0, 0, fd, 0);
  tBTPORT_MSG m{};
  if (hvp_btport_ioctl(fd, BTPORT_IOCTL_GET_MSG, &m) != 0) return;  // data arrived, no message
  if (m.type == BTPORT_MSG_MODEM_CONTROL) {
    const uint8_t v = static_cast<uint8_t>(m.value);
    BP_DEBUG("[KERNEL [DCE] --> USER[DTE] [HVPINUX_PORT_MODEM_CONTROL] control %x\n", v);
    BP_EVENT((v & 0x1) ? "[DCE] DSR SET" : "[DCE] DSR     CLR");
    BP_EVENT((v & 0x2) ? "[DCE] CTS SET" : "[DCE] CTS     CLR");
    BP_EVENT((v & 0x4) ? "[DCE] RING SET" : "[DCE] RING    CLR");
    BP_EVENT((v & 0x8) ? "[DCE] DCD SET" : "[DCE] DCD     CLR");
    // The mask 0x0F reports all four lines at once. A value of 0x0B means DSR, CTS and DCD on and
    // RING off.
    bta_dg_ci_control(port_handle, 0x0F, v & 0x0F);
    bool resume = false;
    if ((v & 0x2) != 0) {
      // rx_enabled changes under the lock, but bta_dg_ci_tx_ready is called after its release and
      // only when the flag went from 0 to 1, so a repeated CTS does not resume twice.
      std::lock_guard<std::recursive_mutex> lock(gkibuf_mutex);
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[app_id];
      if (a.rx_enabled == 0) {
        a.rx_enabled = 1;
        resume = true;
      }
    }
    if (resume) bta_dg_ci_tx_ready(port_handle);
    tBTPORT_ANSWER ans{1, 0};
    const int rc = hvp_btport_ioctl(fd, BTPORT_IOCTL_ANSWER, &ans);
    BP_DEBUG("Received kernel status ok (ioctl result %d)", rc);
  } else if (m.type == BTPORT_MSG_MODEM_STATUS) {
    uint8_t status = 0;
    // Stays {0, 0} if the status cannot be fetched. The driver is answered in both cases.
    tBTPORT_ANSWER ans{0, 0};
    if (PORT_GetModemStatus(port_handle, &status) == PORT_SUCCESS) {
      BP_DEBUG("KERNEL [DCE] <-- USER[DTE] [HVPINUX_PORT_MODEM_STATUS] fetched rfcomm status, notify driver [%x]\n",
               status);
      ans = {1, status};
    } else {
      BP_WARNING("sig_port_status_handler()::PORT_GetModemStatus() failed!");
    }
    const int rc = hvp_btport_ioctl(fd, BTPORT_IOCTL_ANSWER, &ans);
    if (rc != 0) BP_DEBUG("sig_port_status_handler():ioctl failed : result %d", rc);
  }
}
