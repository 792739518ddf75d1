// The dial-up modem emulator and the PPP helper of the DUN ports.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/hvp_cfg_props.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr const char* kTag = "BTAPP_DG:";
using Lock = std::lock_guard<std::recursive_mutex>;

#define MODEM_EVENT(...)                                                                                  \
  do {                                                                                                    \
    if (appl_trace_level.load(std::memory_order_relaxed) > TRACE_TYPE_EVENT)                              \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT), __VA_ARGS__);            \
  } while (0)

// Only the received bytes are folded to upper case, so word must be given in capitals: "atdt"
// matches "ATD", but a word "atd" would match nothing. The length test comes first because the
// data need not end in a zero byte.
bool starts_with_ci(const uint8_t* p, int len, const char* word) {
  const int n = static_cast<int>(std::strlen(word));
  if (len < n) return false;
  for (int i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(word[i])) return false;
  }
  return true;
}

// The helper may start only while the port's data socket is ours: when its
// listen failed (another user holds the name), the call is refused.
bool data_path_ready(int port) {
  if (port < 0 || port >= BTAPP_DUN_NUM_PORTS) return false;
  bool ready;
  {
    Lock lock(gkibuf_mutex);
    const tBTAPP_DG_PORT& d = btui_dg_cb.dport[port];
    ready = d.listening || d.data_handle != -1;
  }
  if (!ready) MODEM_EVENT("DUN port %d has no data socket: the call is refused", port);
  return ready;
}

void reply(int port, const char* text) { tx_data_copy(port, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text))); }

// The first bytes of a PPP frame, control escapes undone: at most `room`
// bytes, never read past the data.
int unescape(const uint8_t* p, int len, uint8_t* out, int room) {
  // 7D is the escape and the byte after it is XORed with 20 (hex): FF 7D 23 C0 21 01 becomes FF 03
  // C0 21 01. An escape that is the last byte yields nothing.
  int n = 0;
  for (int i = 0; i < len && n < room; ++i) {
    if (p[i] == 0x7E) break;  // the frame's end
    if (p[i] == 0x7D) {
      if (++i >= len) break;
      out[n++] = static_cast<uint8_t>(p[i] ^ 0x20);
    } else {
      out[n++] = p[i];
    }
  }
  return n;
}

}  // namespace

// Decides from one block of received data whether the port's helper should start: 1 for yes, 0 to
// stay in modem emulation. A block with a PPP flag is judged as a frame, one without as modem
// text, which gets a reply.
int fake_modem(int port, const uint8_t* p, int len) {
  if (len <= 0 || p == nullptr) return 0;
  int at = -1;
  // A flag counts only with at least six bytes behind it; in an 8-byte block that means offset 0
  // or 1. A flag nearer the end leaves the block to be read as text.
  for (int i = 0; i + 7 <= len; ++i) {
    if (p[i] == 0x7E) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    if (starts_with_ci(p, len, "ATD")) {
      MODEM_EVENT("Got ATD");
      if (hvp_cfg_get_call_active_status() == 1) {
        MODEM_EVENT("Call currently active - do not allow DUN connection");
        reply(port, "\r\nBUSY\r\n");
        return 0;
      }
      if (!data_path_ready(port)) {
        reply(port, "\r\nNO CARRIER\r\n");
        return 0;
      }
      uint16_t ph = 0;
      {
        Lock lock(gkibuf_mutex);
        ph = btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP].port_handle;
      }
      if (ph != 0) bta_dg_ci_control(ph, BTA_DG_DCD, BTA_DG_DCD);
      reply(port, "\r\nCONNECT\r\n");
      MODEM_EVENT("Modem connected!");
      return 1;
    }
    if (starts_with_ci(p, len, "CLIENT")) {
      MODEM_EVENT("Got CLIENT");
      if (!data_path_ready(port)) {
        reply(port, "\r\nNO CARRIER\r\n");
        return 0;
      }
      reply(port, "CLIENTSERVER\r");
      MODEM_EVENT("Nullmodem connected!");
      return 1;
    }
    MODEM_EVENT("Modem emulator replies OK");
    reply(port, "\r\nOK\r\n");
    return 0;
  }
  // The frame after its flag: address, control, protocol (2), code.
  uint8_t f[5];
  // Six raw bytes may hold fewer than five real ones: 7D 23 7D 23 7D 23 decodes to three, so the
  // count is tested again after unescaping.
  if (unescape(p + at + 1, len - at - 1, f, sizeof f) < static_cast<int>(sizeof f)) {
    MODEM_EVENT("Unknown PPP prot type [%d]", 0);
    return 0;
  }
  if (p[at + 2] == 0x7D) MODEM_EVENT("Found ctrl esc");
  const uint16_t prot = static_cast<uint16_t>(f[2] << 8 | f[3]);
  MODEM_EVENT("prot : %x", prot);
  MODEM_EVENT("ppp packet : ");
  // C021 is LCP, the PPP protocol that opens and closes a link; its code 1 is Configure-Request
  // and 5 is Terminate-Request. Frames of other protocols start nothing.
  if (prot != 0xC021) {
    MODEM_EVENT("Unknown PPP prot type [%d]", prot);
    return 0;
  }
  const uint8_t code = f[4];
  if (code == 5) {
    MODEM_EVENT("Found PPP Terminate, restart modem emulator");
    return 0;
  }
  if (code == 1) {
    MODEM_EVENT("Found PPP Connect, start pppd");
    return data_path_ready(port) ? 1 : 0;
  }
  MODEM_EVENT("Unknown PPP LCP type [%d]", code);
  return data_path_ready(port) ? 1 : 0;
}

// argv points into store, so store must live until the exec. At most five arguments and the
// closing null fill the six slots; the return value leaves the null out. Port 1 gives a peer
// address ending in 11 and a socket name ending in 9044, the latter left out under redirection.
int pppd_build_args(int port, bool redirection, char (*store)[48], const char* argv[6]) {
  int n = 0;
  argv[n++] = "qlmr_bt_helper";
  argv[n++] = "pppd";
  std::snprintf(store[0], 48, "172.16.0.1:172.16.0.%d", 10 + port);
  argv[n++] = store[0];
  if (!redirection) {
    std::snprintf(store[1], 48, "qlmr.bt.hvpif.%d", 9043 + port);
    argv[n++] = store[1];
  }
  argv[n] = nullptr;
  return n;
}

pid_t start_pppd(int port) {
  hvp_log_print(HVP_LOG_INFO, kTag, "### start_pppd : dun port %d ###", port);
  if (port < 0 || port >= BTAPP_DUN_NUM_PORTS) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "invalid dun port %d", port);
    return -1;
  }
  bool redirection;
  {
    Lock lock(gkibuf_mutex);
    if (btui_dg_cb.dport[port].pppd_pid > 0) {
      hvp_log_print(HVP_LOG_INFO, kTag, "warning : pppd already started (pid %d)", btui_dg_cb.dport[port].pppd_pid);
      return -1;
    }
    redirection = btui_dg_cb.redirection;
  }
  // Built and logged before the fork: the child only execs.
  char store[2][48];
  const char* argv[6];
  const int argc = pppd_build_args(port, redirection, store, argv);
  hvp_log_print(HVP_LOG_INFO, kTag, "Starting pppd on dun port %d (%s)", port, argv[2]);
  for (int i = 0; i < argc; ++i) hvp_log_print(HVP_LOG_DEBUG, kTag, "pppd arg[%d] %s", i, argv[i]);
  // The fork copies just the calling thread, so a lock held by another thread stays locked in the
  // child; formatting or logging there could hang.
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("from fork()");
    return -1;
  }
  if (pid == 0) {
    // Nothing of the daemon's but the standard streams goes with the helper.
    close_range(3, ~0U, 0);
    execvp(argv[0], const_cast<char* const*>(argv));
    // Reached when the exec fails. _exit skips the exit handlers and stdio flushing that belong to
    // the daemon.
    _exit(127);
  }
  {
    Lock lock(gkibuf_mutex);
    btui_dg_cb.dport[port].pppd_pid = pid;
  }
  MODEM_EVENT("pppd pid %d", pid);
  return pid;
}

void stop_pppd(int port) {
  if (port < 0 || port >= BTAPP_DUN_NUM_PORTS) return;
  pid_t pid;
  {
    Lock lock(gkibuf_mutex);
    pid = btui_dg_cb.dport[port].pppd_pid;
    if (pid <= 0) return;
    // Taking the pid out under the lock lets just one caller signal and reap it, and frees the
    // slot for a new start at once.
    btui_dg_cb.dport[port].pppd_pid = -1;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "### stop_pppd : dun port %d (pid %d) ###", port, pid);
  if (kill(pid, SIGTERM) != 0) hvp_log_print(HVP_LOG_INFO, kTag, "kill failed with reason %s", std::strerror(errno));
  // Reaped off the calling task: a bounded wait, then the helper is killed.
  std::thread([port, pid] {
    int status = 0;
    pid_t r = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BTAPP_PPPD_STOP_MS);
    // waitpid gives 0 while the helper still runs, its pid once reaped and -1 on error, so a
    // non-zero value ends the polling.
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
      kill(pid, SIGKILL);
      r = waitpid(pid, &status, 0);  // a killed child ends at once
    }
    if (r < 0) std::fprintf(stderr, "##### ERROR : %s:  waitpid pppd %s #####\n", "stop_pppd", std::strerror(errno));
    // status is the raw wait word, not an exit code: an exit with 1 prints as 256, an end by
    // SIGTERM as 15.
    hvp_log_print(HVP_LOG_INFO, kTag, "terminated pppd on dun port %d... exit status %d", port, status);
  }).detach();
}
