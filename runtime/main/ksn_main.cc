/*
 * Brings the Bluetooth daemon up, reacts to its signals and takes it down again. hvpd_main blocks
 * the signals, gives up root, refuses a second instance, stores the options in ksn_appl_cfg and
 * the port variables, and enters BootEntry, which sets up the kernel layer, the hardware and the
 * tasks and stays there. The protocol task then calls back into KSN_InitStack through kBtuStartup.
 * A separate signal thread handles soft on/off and shutdown: it sends events to the application
 * task and polls ksn_bta_disabled for the outcome. The status marks are set before the options are
 * parsed, so an exit after that point has to clear them.
 */
#include "runtime/main/ksn_main.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "adaptation/bta_co/bta_dm_co_tbl.h"
#include "adaptation/bta_co/bta_fs_co.h"
#include "adaptation/bta_co/bta_pbs_co.h"
#include "adaptation/btapp/hvp_cfg.h"
#include "adaptation/btapp/hvp_cfg_status.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "amp/amp_api.h"
#include "avctp/avrc_api.h"
#include "bip/bip_api.h"
#include "bnep/bnep_api.h"
#include "bpp/bpp_api.h"
#include "codec/sbc/a2d_api.h"
#include "decoders/disp.h"
#include "devmgr/btm_entry.h"
#include "gap/gap_api.h"
#include "hid/hidh_api.h"
#include "l2cap/l2c_api.h"
#include "obex/goep_api.h"
#include "obex/obx_api.h"
#include "pan/pan_api.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "platform/root.h"
#include "adaptation/btapp/btui_av_codec.h"
#include "profiles/bi/bta_bic_api.h"
#include "profiles/dg/dun_api.h"
#include "avdtp/avdt_api.h"
#include "rfcomm/rfcomm_api.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"
#include "runtime/hci/bthwtun.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_amp.h"
#include "runtime/hci/upio.h"
#include "runtime/hci/userial.h"
#include "runtime/main/ksn_appl.h"
#include "adaptation/btapp/bttrc.h"
#include "runtime/main/ksn_bringup.h"
#include "runtime/main/uipc.h"
#include "runtime/main/ksn_trc.h"
#include "sap/sap_api.h"
#include "sdp/sdp_api.h"

#ifndef KSN_VERSION_LABEL
#define KSN_VERSION_LABEL "KSN 1.0.0"
#endif
#ifndef HVPD_RELEASE_LABEL
#define HVPD_RELEASE_LABEL "hvpd 1.0.0"
#endif

tKSN_APPL_CB ksn_appl_cb;
// Claimed by compare-and-swap in ksn_main_terminate_handler, so that one caller alone runs the
// shutdown.
std::atomic<uint8_t> ksn_terminate_in_progress{0};
std::atomic<uint8_t> ksn_bta_disabled{0};

// Names are stored without the dash, since the lookup skips the first character of the argument.
// The size is written here and in the header, so a new row changes both.
const tKSN_CMDLINE_OPTION hvpd_cmdline_option_tbl[10] = {
    {"hp", KSN_OPT_HP},   {"hb", KSN_OPT_HB},       {"hclk", KSN_OPT_HCLK},       {"pf", KSN_OPT_PF},
    {"pa", KSN_OPT_PA},   {"snk", KSN_OPT_SNK},     {"hwtun", KSN_OPT_HWTUN},     {"hwtport", KSN_OPT_HWTPORT},
    {"lpm", KSN_OPT_LPM}, {"nice", KSN_OPT_NICE},
};

namespace {

constexpr const char* kTag = "HVP-SERVER";
constexpr uid_t AID_BLUETOOTH = 1002;
constexpr gid_t AID_BLUETOOTH_GID = 1002;
// Capabilities kept after the user switch: set-group-id, bind to privileged
// ports, network administration, raw network access, raw I/O, priority.
constexpr uint32_t KSN_CAPS = (1u << CAP_SETGID) | (1u << CAP_NET_BIND_SERVICE) | (1u << CAP_NET_ADMIN) |
                              (1u << CAP_NET_RAW) | (1u << CAP_SYS_RAWIO) | (1u << CAP_SYS_NICE);
// Pins the mask to its number: bits 6, 10, 12, 13, 17 and 23 give 0x40 + 0x400 + 0x1000 + 0x2000 +
// 0x20000 + 0x800000 = 0x823440.
static_assert(KSN_CAPS == 0x00823440);
// Replaces root's group list in set_aid_and_cap; the group of the contacts database is appended at
// run time.
constexpr gid_t kSupplementaryGroups[] = {3002, 3003, 3001, 1000, 9998, 1015, 3005};
constexpr int KSN_DEFAULT_NICE_INCR = -5;
// SIGINT ends the daemon like SIGTERM, so an interrupted run still clears
// its status properties.
constexpr int KSN_SIGNALS[] = {SIGUSR2, SIGTERM, SIGINT};

// One row per task id, 16 x 2 = 32 bytes each; ksn_create_tasks hands out the row whose index is
// the id.
uint16_t ksn_task_stack[GKI_MAX_TASKS][16];

// Strict decimal within [lo, hi].
bool parse_long(const char* text, long lo, long hi, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // errno catches a number too large for long, *end a trailing character: "12x" stops at the x and
  // is refused. *out is written only on success.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Copies at most keep characters, cut again to dst_size - 1, and always terminates; dst_size must
// be at least 1. With keep 5 and dst_size 4, "abcdef" becomes "abc".
void copy_text(char* dst, size_t dst_size, const char* src, size_t keep) {
  size_t n = std::strlen(src);
  if (n > keep) n = keep;
  if (n >= dst_size) n = dst_size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void report_parse_error(tKSN_CMDLINE_RESULT* p_res, const char* arg, int idx) {
  p_res->ok = false;
  // snprintf cuts the line to the size of err_text, so a very long argument loses the index and
  // the newline.
  std::snprintf(p_res->err_text, sizeof(p_res->err_text), "hvpd: error parsing command line option %s %d\n", arg,
                idx);
  KSN_TRC_ERROR("%s", p_res->err_text);
  std::fputs(p_res->err_text, stdout);
  std::fflush(stdout);
}

// Applies one option's value; false when the value is refused.
bool apply_option(uint8_t id, const char* value, tKSN_CMDLINE_RESULT* p_res) {
  long v = 0;
  // An accepted value takes effect at once in the global settings; an error in a later option does
  // not undo it.
  switch (id) {
    case KSN_OPT_HP:
      copy_text(userial_dev, sizeof(userial_dev), value, USERIAL_DEV_MAX);
      return true;
    case KSN_OPT_HB:
      // 0 is the "no change" setting of the bring-up chain.
      if (!parse_long(value, 0, UINT32_MAX, &v)) return false;
      ksn_appl_cfg.baudrate = static_cast<uint32_t>(v);
      KSN_TRC_DEBUG("Baud reconfig specified: %i", static_cast<int>(v));
      return true;
    case KSN_OPT_HCLK:
      if (!parse_long(value, 1, UINT32_MAX, &v)) return false;
      ksn_appl_cfg.clock_rate = static_cast<uint32_t>(v);
      KSN_TRC_DEBUG("Clock rate specified: %i", static_cast<int>(v));
      return true;
    case KSN_OPT_PF:
      copy_text(ksn_appl_cfg.patchfile, sizeof(ksn_appl_cfg.patchfile), value, KSN_PATCHFILE_LEN - 1);
      KSN_TRC_DEBUG("Patchram file specified: %s", ksn_appl_cfg.patchfile);
      return true;
    case KSN_OPT_SNK: {
      // Two hex digits per address byte, without separators. The digits are checked before the
      // conversion, and snk_addr is written last, so a refused value leaves the old address in
      // place.
      if (std::strlen(value) != 2 * BD_ADDR_LEN) return false;
      for (size_t i = 0; i < 2 * BD_ADDR_LEN; i++) {
        if (scru_hex_nibble(value[i]) < 0) return false;
      }
      BD_ADDR a;
      if (!scru_ascii_2_bdaddr(value, a)) return false;
      std::memcpy(ksn_appl_cfg.snk_addr, a, BD_ADDR_LEN);
      KSN_TRC_DEBUG("Remote SNK bd addr is : %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
      return true;
    }
    case KSN_OPT_HWTUN:
      // Retrying a host that is no address would only hang start-up.
      if (!bthw_valid_host(value)) return false;
      // The tunnel is chosen through the same variable that "-hp" fills, so the later of the two
      // options decides the port.
      copy_text(userial_dev, sizeof(userial_dev), "hwtun", USERIAL_DEV_MAX);
      copy_text(bthwtun_addr, sizeof(bthwtun_addr), value, BTHWTUN_ADDR_MAX);
      return true;
    case KSN_OPT_HWTPORT:
      if (!parse_long(value, 1, 65535, &v)) return false;
      bthwtun_port = static_cast<uint16_t>(v);
      std::printf("bthwtun_port : %d\n", static_cast<int>(v));
      std::fflush(stdout);
      return true;
    case KSN_OPT_LPM:
      if (!parse_long(value, 0, 255, &v)) return false;
      ksn_appl_cfg.lpm = static_cast<uint8_t>(v);
      return true;
    case KSN_OPT_NICE:
      if (!parse_long(value, INT_MIN, INT_MAX, &v)) return false;
      // A number outside -19..19 is not an error, it just leaves the increment as it was: "-nice
      // 25" alone keeps the -5.
      if (v >= -19 && v <= 19) p_res->nice_incr = static_cast<int>(v);
      KSN_TRC_DEBUG("nice increment specified: %i", static_cast<int>(v));
      return true;
    default:
      return false;
  }
}

void hvpd_set_nice_prio(int incr) {
  // -1 is a legal priority as well as the error result; only errno tells them apart, so it is
  // cleared first. On an error the increment counts from 0.
  errno = 0;
  int cur = getpriority(PRIO_PROCESS, 0);
  if (cur == -1 && errno != 0) cur = 0;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "hvpd_set_nice_prio(): PRIO_PROCESS: %d, nice increment:%d", cur, incr);
  // The increment is relative: from 0, -5 gives -5. CAP_SYS_NICE, kept by set_aid_and_cap, allows
  // the negative step once root is gone. A refusal is logged and start-up goes on.
  if (setpriority(PRIO_PROCESS, 0, cur + incr) != 0) {
    hvp_log_print(HVP_LOG_WARN, kTag, "hvpd_set_nice_prio(): setpriority(PRIO_PROCESS: to %d) FAILED with errno: %d",
                  cur + incr, errno);
  }
}

// Clears the single-instance marks: nothing of this run may block the next.
void ksn_clear_status() {
  hvp_cfg_set_hvpd_pid(0);
  hvp_cfg_set_hvpd_status(0);
}

// Takes the blocked signals one at a time with sigwait. The handlers therefore run in ordinary
// thread context and may sleep, log and allocate, which an asynchronous signal handler may not.
void* signal_handler_thread(void* arg) {
  auto* p_set = static_cast<sigset_t*>(arg);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "signal_handler_thread( sigset x%lx )",
                static_cast<unsigned long>(*reinterpret_cast<unsigned long*>(p_set)));
  int sig = 0;
  for (;;) {
    if (sigwait(p_set, &sig) != 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "bad result from sigwait");
      continue;
    }
    hvp_log_print(HVP_LOG_DEBUG, kTag, "signal_handler_thread(): rcvd_sig: %d", sig);
    if (sig == SIGUSR2) {
      ksn_main_soft_onoff_handler(sig);
    } else if (sig == SIGTERM || sig == SIGINT) {
      ksn_main_terminate_handler(sig);
      // Reached only when the handler returns because a shutdown was already claimed; otherwise it
      // ends the process itself.
      break;
    } else {
      hvp_log_print(HVP_LOG_WARN, kTag, "signal_handler_thread(): unhandled signal: %d", sig);
    }
  }
  hvp_log_print(HVP_LOG_WARN, kTag, "signal_handler_thread(): EXITING due to signal: %d", sig);
  return nullptr;
}

}  // namespace

// The first character is skipped without a check, as the parser passes only arguments that begin
// with a dash. The match is exact: "-hp" finds its row, while "-h" and a lone "-" give
// KSN_OPT_UNKNOWN.
uint8_t ksn_main_get_cmdline_option(const char* arg) {
  if (arg == nullptr || arg[0] == '\0') return KSN_OPT_UNKNOWN;
  for (const auto& row : hvpd_cmdline_option_tbl) {
    if (std::strcmp(row.name, arg + 1) == 0) return row.id;
  }
  return KSN_OPT_UNKNOWN;
}

// Walks option and value pairs up to the first argument without a dash, which may only be
// "onrestart". A refused or absent value ends the parse at once; an unknown option is only marked,
// so the options after it are still applied and the error follows at the end. No arguments at all
// is a success.
tKSN_CMDLINE_RESULT ksn_main_parse_cmdline(int argc, char** argv) {
  tKSN_CMDLINE_RESULT res{true, KSN_DEFAULT_NICE_INCR, ""};
  if (argc <= 1) return res;
  if (argv[1][0] != '-') {
    if (std::strcmp(argv[1], "onrestart") != 0) report_parse_error(&res, argv[1], 1);
    return res;
  }
  bool marked = false;
  const char* last = nullptr;
  int last_idx = 0;
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    last = argv[i];
    last_idx = i;
    const uint8_t id = ksn_main_get_cmdline_option(argv[i]);
    // Only the option itself is skipped, no value. In "-xx -lpm 1" the lpm value is still applied
    // and the final error names "-lpm" with index 2, the last option seen. In "-xx 5" the 5 ends
    // the loop and is itself reported.
    if (id == KSN_OPT_PA || id == KSN_OPT_UNKNOWN) {
      marked = true;
      i++;
      continue;
    }
    if (i + 1 >= argc) {
      report_parse_error(&res, argv[i], i);
      return res;
    }
    if (!apply_option(id, argv[i + 1], &res)) {
      report_parse_error(&res, argv[i], i);
      return res;
    }
    // The value is stepped over with its option, so it may begin with a dash, as in "-nice -10".
    i += 2;
  }
  if (i < argc) {
    if (std::strcmp(argv[i], "onrestart") != 0) {
      report_parse_error(&res, argv[i], i);
      return res;
    }
    last = argv[i];
    last_idx = i;
  }
  if (marked) report_parse_error(&res, last, last_idx);
  return res;
}

// Check and change go through one descriptor, so the file examined is the file changed even if the
// name is replaced in between. O_NONBLOCK keeps the open from waiting for a writer on a FIFO.
void ksn_hand_over_hid_node(const std::string& hid) {
  // The folder may belong to the Bluetooth user: whatever it planted there is
  // changed only when it is the node itself, never what a link points at.
  const int fd = open(hid.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // An absent node is passed over in silence; other failures, such as a link refused by
    // O_NOFOLLOW, are logged. Neither stops the start-up.
    if (errno != ENOENT)
      hvp_log_print(HVP_LOG_WARN, kTag, "set_aid_and_cap(): %s: not handed over: errno %d", hid.c_str(), errno);
    return;
  }
  struct stat st {};
  const bool node = fstat(fd, &st) == 0 && ((S_ISREG(st.st_mode) && st.st_nlink == 1) || S_ISFIFO(st.st_mode) ||
                                            S_ISCHR(st.st_mode));
  if (!node) {
    hvp_log_print(HVP_LOG_WARN, kTag, "set_aid_and_cap(): %s: not a device node: not handed over", hid.c_str());
  } else if (fchown(fd, AID_BLUETOOTH, AID_BLUETOOTH_GID) != 0 || fchmod(fd, 0660) != 0) {
    hvp_log_print(HVP_LOG_WARN, kTag, "set_aid_and_cap(): %s: cannot hand over: errno %d", hid.c_str(), errno);
  }
  close(fd);
}

bool ksn_contacts_db_group(const std::string& db, gid_t* gid) {
  // A link (symbolic or hard) could name any file's group, the shadow file's say.
  struct stat st {};
  // *gid is written only when the checks pass, so the caller may use it only on true.
  if (lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  *gid = st.st_gid;
  return true;
}

// The order of the steps is fixed. Setting the groups needs root's rights, so it comes before
// setuid. PR_SET_KEEPCAPS also comes before it, or setuid would clear the permitted capabilities.
// setuid clears the effective ones even so, which is why capset follows it.
int set_aid_and_cap() {
  if (geteuid() != 0) {
    hvp_log_print(HVP_LOG_INFO, kTag, "set_aid_and_cap(): not root (uid %d): staying as we are",
                  static_cast<int>(getuid()));
    return 0;
  }
  // Done while still root: the kept capabilities do not include changing a file's owner.
  ksn_hand_over_hid_node(hvp::root_path("/dev/bthid"));
  std::vector<gid_t> groups(std::begin(kSupplementaryGroups), std::end(kSupplementaryGroups));
  gid_t db_group;
  // Membership gives the Bluetooth user whatever access the file grants its group. Without a
  // suitable file the switch goes on with the fixed list.
  if (ksn_contacts_db_group(hvp::root_path(ksn_appl_cfg.contacts_db), &db_group)) groups.push_back(db_group);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "in set_aid_and_cap() pid:%d", static_cast<int>(getpid()));

  if (setgroups(groups.size(), groups.data()) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "set_aid_and_cap(): setgroups failed: errno %d", errno);
    return -1;
  }
  if (setgid(AID_BLUETOOTH_GID) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "set_aid_and_cap(): setgid(%d) failed: errno %d", AID_BLUETOOTH_GID, errno);
    return -1;
  }
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "set_aid_and_cap(): keep capabilities failed: errno %d", errno);
    return -1;
  }
  if (setuid(AID_BLUETOOTH) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "set_aid_and_cap(): setuid(%d) failed: errno %d", AID_BLUETOOTH, errno);
    return -1;
  }
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  // Version 3 splits each 64-bit set into two 32-bit words. The kept bits all lie below 32, so the
  // second word stays zero and every other capability is dropped.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = data[0].inheritable = KSN_CAPS;
  if (syscall(SYS_capset, &header, data) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "set_aid_and_cap(): capset failed: errno %d", errno);
    return -1;
  }
  return 0;
}

// Returns 1 when the user switch, the single-instance check or the marking fails, and 0 after a
// refused command line. Otherwise BootEntry keeps the main thread until the process exits.
int hvpd_main(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "hvpd";
  // A peer that closes a socket (tunnel, host bridge, GPS) must not end the
  // daemon: writes fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // Held from the first moment: a SIGTERM during start-up waits for the
  // signal thread, which clears the status marks, instead of killing a
  // daemon that already set them. Every thread inherits the mask.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : KSN_SIGNALS) sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  // The tasks hand their lines to a writer thread instead of waiting for the
  // file; everything is written on exit.
  hvp_log_set_buffered(true);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "%s:pid:%d, main(): calling set_aid_and_cap", prog, static_cast<int>(getpid()));
  if (set_aid_and_cap() != 0) {
    std::fprintf(stderr, "hvpd: cannot switch to the Bluetooth user, exit\n");
    return 1;
  }

  // Comes after the user switch, so the properties are read and written as the user the daemon
  // runs under.
  if (hvp_cfg_get_hvpd_status()) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "HVPD active already, exit\n");
    std::fprintf(stderr, "##### ERROR : %s:  %s :: HVPD active already, exit \n #####\n", "main", "main");
    return 1;
  }

  hvp_log_print(HVP_LOG_ERROR, kTag, "HVPD starting...\n");
  std::fprintf(stderr, "##### ERROR : %s:  %s :: HVPD starting \n #####\n", "main", "main");
  // Unmarked, a second daemon would not be refused and both would drive the
  // controller: a daemon that cannot mark itself does not run.
  if (hvp_cfg_set_hvpd_status(1) != 0 || hvp_cfg_set_hvpd_pid(getpid()) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "HVPD cannot record itself as active, exit\n");
    std::fprintf(stderr, "hvpd: cannot write the daemon status properties, exit\n");
    // The status may have been written before the pid failed; left standing, it would make the
    // next start be refused.
    hvp_cfg_set_hvpd_status(0);
    return 1;
  }

  hvp_log_print(HVP_LOG_INFO, kTag, "KSN version %s", KSN_VERSION_LABEL);
  hvp_log_print(HVP_LOG_INFO, kTag, "hvpd version %s starting...", HVPD_RELEASE_LABEL);
  hvp_log_print(HVP_LOG_INFO, kTag, "Build time: %s %s", __DATE__, __TIME__);

  const tKSN_CMDLINE_RESULT cmd = ksn_main_parse_cmdline(argc, argv);
  if (!cmd.ok) {
    // The marks are already set at this point, so leaving without clearing them would block the
    // next start.
    ksn_clear_status();
    hvp_log_print(HVP_LOG_DEBUG, kTag, "hvpd terminating.");
    return 0;
  }

  hvp_cfg_getproperties();
  // The tunnel port: a set property wins over the command line.
  bthw_register_port_cback(hvp_cfg_get_hwtun_port);
  // Linux changes the calling thread here, and threads created later inherit the value, so this
  // has to come before BootEntry creates the tasks.
  hvpd_set_nice_prio(cmd.nice_incr);
  hvp_cfg_set_boot_conf(&ksn_appl_cfg, 0);
  BootEntry();
  return 0;
}

// UPIO comes first because its power-switch result decides about the 200 ms wait, and that wait
// must be over before the serial layer is set up.
void KSN_InitHW() {
  UPIO_Init();
  // A controller just switched on needs the time; without a power switch
  // nothing was switched and the wait would only delay start-up.
  if (UPIO_PowerSwitched()) GKI_delay(200);
  UTIMER_Init();
  USERIAL_Init(0);
  UIPC_Init(nullptr);
}

// Nothing is loaded: the argument is handed straight back, and BootEntry ignores the result.
void* KSN_LoadStack(void* p_arg) { return p_arg; }
void KSN_UnloadStack() {}

// Runs in the protocol task through kBtuStartup. The call-outs and the database path are installed
// before the profile modules are initialised, so no module starts without them.
void KSN_InitStack() {
  // The profile modules reach the file system through these call-outs.
  bta_fs_co_install(&bta_fs_co_funcs);
  bta_dm_co_install(&bta_dm_co_funcs);
  bta_pbs_co_install(&bta_pbs_co_funcs);
  bta_pbs_co_set_db_path(ksn_appl_cfg.contacts_db);
  // RFCOMM may not reach the decoders itself: its frames pass this gate.
  RFCOMM_SetTraceGate(DispRFCOMMFrame);
  SDP_SetTraceGate(DispSdp, DispSdpFullList);
  AVDT_SetTraceGate(DispAvdtMsg);
  // Transports come before the profiles that run over them: RFCOMM before DUN and OBEX, OBEX
  // before BIP and BPP, BNEP before PAN. Keep that order when adding a module.
  RFCOMM_Init();
  DUN_Init();
  OBX_Init();
  // OBEX may not reach the decoders itself either.
  OBX_SetTraceGate(DispObxMsg);
  BIP_Init();
  BTA_BicInit();
  GOEP_Init();
  BPP_Init();
  BNEP_Init();
  BNEP_SetTraceGate(DispBnep);
  PAN_Init();
  A2D_Init();
  AVRC_Init();
  GAP_Init();
  SAP_Init();
  HID_SetTraceGate(DispHidFrame);
  // Nor may the AMP manager: its A2MP messages pass this gate.
  AMP_SetTraceGate(DispAMPFrame);
  HID_HostInit();
  // L2CAP accepts these devices as master: they must not be asked to switch later.
  L2CA_RegisterSlaveException(ksn_main_slave_exception);
}

namespace {

void ksn_stack_started() { GKI_send_event(APPL_TASK, KSN_APPL_STARTUP_EVT); }

// What the protocol task runs once its core layers are initialised.
constexpr tBTU_STARTUP kBtuStartup = {KSN_InitStack, ksn_stack_started, KSN_InitTraceLevels};

}  // namespace

// The kernel layer comes first because the later steps use its delays and events. The bring-up
// chain and the startup table are registered before the tasks exist, since the protocol task may
// need them as soon as it runs.
void BootEntry() {
  GKI_init();
  KSN_InitHW();
  KSN_LoadStack(nullptr);
  KSN_Init();
  // The device manager runs the bring-up chain after each controller reset.
  ksn_bringup_register();
  ksn_create_signal_handler();
  btu_register_startup(&kBtuStartup);

  // A stack without one of its tasks cannot work: stop here, marks cleared.
  if (const char* failed = ksn_create_tasks()) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "BootEntry(): task %s could not be started, start-up stopped", failed);
    std::fprintf(stderr, "hvpd: task %s could not be started\n", failed);
    // Tasks created before the failing one may already be running, so the kernel layer is shut
    // down before the marks are cleared.
    GKI_shutdown();
    ksn_clear_status();
    std::exit(1);
  }

  GKI_run(nullptr);
  // The tick loop ends only in the shutdown, whose thread exits the process.
  for (;;) pause();
}

// Does not undo anything on failure: tasks already created stay, and the caller has to shut them
// down.
const char* ksn_create_tasks() {
  struct Task {
    TASKPTR entry;
    uint8_t id;
    const char* name;
  };
  static constexpr Task kTasks[] = {
      {KSN_appl_task, APPL_TASK, "APPL"},   {btu_task, BTU_TASK, "BTU"},         {ksn_hcisu_task, HCI_TASK, "HCI"},
      {sbc_encode_task, SBC_TASK, "SBC"},   {av_src_read_task, AVR_TASK, "AVR"}, {pbs_sql_task, PBS_TASK, "PBS"},
  };
  for (const Task& t : kTasks) {
    // The interface and its configuration must be in place before the HCI task is created, as it
    // may run before GKI_create_task returns.
    if (t.id == HCI_TASK) {
      p_hcisu_if = &hcisu_h4;
      p_hcisu_cfg = &ksn_hcisu_h4_cfg;
      // The protocol task, started before, reads the line in its own wait.
      userial_set_rx_task(BTU_TASK);
    }
    if (GKI_create_task(t.entry, t.id, t.name, ksn_task_stack[t.id], sizeof(ksn_task_stack[0])) != 0) return t.name;
  }
  return nullptr;
}

int ksn_create_signal_handler() {
  // The set lives in the global control block because the signal thread keeps using the pointer
  // after this function has returned.
  sigset_t& set = ksn_appl_cb.sigset;
  sigemptyset(&set);
  for (int sig : KSN_SIGNALS) {
    sigaddset(&set, sig);
    hvp_log_print(HVP_LOG_DEBUG, kTag, "ksn_create_signal_handler() added signal: %d to signal set", sig);
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "ksn_create_signal_handler() sigset: x%lx",
                *reinterpret_cast<unsigned long*>(&set));
  // sigwait needs the signals blocked in the threads of the process, or one could be delivered
  // elsewhere with its default action. Repeating the mask covers a caller that did not come
  // through hvpd_main.
  int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (ret != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "ksn_create_signal_handler()::pthread_sigmask() failed with error status: %d",
                  ret);
    return -1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached because no thread joins it: its normal end is the exit of the whole process.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  ret = pthread_create(&thread, &attr, signal_handler_thread, &set);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    hvp_log_print(HVP_LOG_WARN, kTag, "pthread_create/get_schedparam failed for terminate_thread: ret=%d", ret);
    return -1;
  }
  sched_param param{};
  // Round-robin scheduling puts the signal thread ahead of ordinary threads, so a shutdown gets
  // the CPU on a busy system. A refusal is only logged, and the thread then runs at normal
  // priority.
  param.sched_priority = 19;
  ret = pthread_setschedparam(thread, SCHED_RR, &param);
  if (ret != 0) {
    hvp_log_print(HVP_LOG_WARN, kTag, "pthread_create/get_schedparam failed for terminate_thread: ret=%d", ret);
  }
  return 0;
}

// With soft on/off enabled, the signal means that the wanted state may have changed and has to be
// read again; otherwise it simply asks for the first enable.
void ksn_main_soft_onoff_handler(int sig) {
  KSN_TRC_EVENT("ksn_bta_mod_onoff_handler( sig: %d )", sig);
  if (hvp_cfg_is_soft_onoff_enabled() != 0) {
    ksn_appl_soft_shutdown_startup();
  } else {
    GKI_send_event(APPL_TASK, KSN_APPL_BTA_ENABLED_EVT);
  }
}

// The flag is tested before each one-second sleep, so a report already in, or a limit of 0,
// returns 0 at once. With a limit of 3 and a report during the second sleep the result is 2.
int ksn_wait_bta_disabled(int max_secs) {
  int slept = 0;
  while (slept < max_secs && ksn_bta_disabled.load() == 0) {
    GKI_delay(1000);
    slept++;
  }
  return slept;
}

void ksn_appl_soft_shutdown_startup() {
  int on = hvp_cfg_get_android_bt_status();
  hvp_log_print(HVP_LOG_ERROR, kTag, "hvp_cfg_get_android_bt_status:%d", on);
  GKI_delay(5);
  on = hvp_cfg_get_android_bt_status();
  hvp_log_print(HVP_LOG_ERROR, kTag, "hvp_cfg_get_android_bt_status:%d", on);
  GKI_delay(5);
  on = hvp_cfg_get_android_bt_status();
  // Only the third reading decides, about 10 ms after the first; the earlier two are just logged.
  // A status that settles within that time is still seen.
  if (on) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "ksn_main_soft_onoff_handler:Sending the bt_enable signal...\n");
    GKI_send_event(APPL_TASK, KSN_APPL_STARTUP_EVT);
    return;
  }
  hvp_log_print(HVP_LOG_DEBUG, kTag, "ksn_main_soft_onoff_handler:Sending the bt_disable signal...\n");
  KSN_TRC_EVENT("ksn_appl_shutdown(disable_lpm: %d)", 0);
  // Counted before the event is sent, as the links may go down once the application task handles
  // it. The count is also the limit in seconds: 3 links wait at most 3 s, none means no wait.
  const int links = BTM_GetNumAclLinks();
  // A report of an earlier switch-off must not cut this wait short.
  ksn_bta_disabled.store(0);
  GKI_send_event(APPL_TASK, KSN_APPL_SHUTDOWN_EVT);
  if (links > 0) ksn_wait_bta_disabled(links);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "ksn_main_soft_onoff_handler:BTA Disabled now");
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Automatically shall enter low power mode");
}

void ksn_main_terminate_handler(int sig) {
  KSN_TRC_EVENT("## Got signal %d ##\n", sig);
  uint8_t expected = 0;
  // A second signal during the shutdown returns here instead of running the steps twice.
  if (!ksn_terminate_in_progress.compare_exchange_strong(expected, 1)) return;
  if (sig != SIGTERM && sig != SIGINT) return;

  KSN_TRC_EVENT("ksn_appl_shutdown(disable_lpm: %d)", 1);
  const int links = BTM_GetNumAclLinks();
  ksn_hcisu_lp_disable(nullptr);
  GKI_send_event(APPL_TASK, KSN_APPL_SHUTDOWN_EVT);
  // One second more than the number of links, so even a shutdown without links gives the profile
  // layer up to 1 s to report. A report already in skips the wait.
  if (ksn_bta_disabled.load() == 0) ksn_wait_bta_disabled(links + 1);

  UIPC_Close(0);
  HVP_IF_ServerShutdown();
  if (ksn_appl_cb.amp_available.load() != 0) {
    HCISU_AmpShutdown(0);
    ksn_appl_cb.amp_available.store(0);
  }
  hvp_shutdown();
}

void hvp_shutdown() {
  // The tasks stop before the marks are cleared: while the marks stand a new daemon is refused, so
  // it cannot meet this one's tasks on the controller.
  GKI_shutdown();
  ksn_terminate_in_progress.store(0);
  ksn_bta_disabled.store(0);
  ksn_clear_status();
  property_set(HVP_PROP_SRV_ACTIVE, "0");
  hvp_log_print(HVP_LOG_INFO, kTag, "### shutdown done ###\n");
  hvp_log_flush();
  std::fflush(nullptr);
  // Exit at normal priority: an exit handler that waits for the other threads
  // (a leak check stops them all) would otherwise keep them off a busy CPU.
  sched_param normal{};
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  // Called from the signal thread, this also ends the main thread, which is still inside
  // BootEntry.
  std::exit(0);
}

// Acts only on the very first call, and only when its status is 0; with soft on/off it then waits
// for SIGUSR2 instead of starting. A first call with status 3 uses up the chance, so a second with
// status 0 is just logged. The counter has no lock, so calls must not overlap.
void ksn_main_reset_cmpt_notify(uint8_t status) {
  static int calls = 0;
  calls++;
  if (calls == 1 && status == 0) {
    if (hvp_cfg_is_soft_onoff_enabled() != 0) {
      hvp_log_print(HVP_LOG_DEBUG, kTag,
                    "ksn_main_reset_cmpt_notify: soft_onoff_enabled. Automatically shall enter low power mode.\n");
    } else {
      GKI_send_event(APPL_TASK, KSN_APPL_STARTUP_EVT);
    }
    tKSN_RESET_NOTIFY_CBACK* p_cb = ksn_appl_cfg.p_reset_notify;
    // Taken out before the call, so it runs once, and a callback that registers a new one does not
    // have it erased.
    ksn_appl_cfg.p_reset_notify = nullptr;
    if (p_cb != nullptr) p_cb(0);
    return;
  }
  hvp_log_print(HVP_LOG_ERROR, kTag, "################################");
  hvp_log_print(HVP_LOG_ERROR, kTag, "ksn_main_reset_cmpt_notify: status %d, call %d", status, calls);
  hvp_log_print(HVP_LOG_ERROR, kTag, "################################");
}

// signalled, guarded by mutex, remembers a signal sent before anyone waits. It holds one at most:
// two signals before a wait release a single wait.
struct tKSN_SEMAPHORE {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled;
};

tKSN_SEMAPHORE* ksn_create_semaphore() {
  // Raw memory, so each member is set up by hand below. The caller owns the result and returns it
  // through ksn_destroy_semaphore; null means no memory.
  auto* p = static_cast<tKSN_SEMAPHORE*>(GKI_os_malloc(sizeof(tKSN_SEMAPHORE)));
  if (p == nullptr) return nullptr;
  pthread_mutex_init(&p->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock that ksn_wait_semaphore reads for its deadline. Being monotonic, it keeps a
  // change of the system time from stretching or cutting a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->cond, &attr);
  pthread_condattr_destroy(&attr);
  p->signalled = false;
  return p;
}

int ksn_wait_semaphore(tKSN_SEMAPHORE* p, uint32_t timeout_ms) {
  if (p == nullptr) return 1;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  // tv_nsec must stay below one second. 1500 ms added to 10.7 s gives 11 s and 1200000000 ns,
  // carried over to 12 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&p->mutex);
  int rc = 0;
  // The loop absorbs spurious wake-ups. As the deadline is absolute, waiting again does not
  // lengthen the total time.
  while (!p->signalled && rc == 0) {
    rc = timeout_ms == 0 ? pthread_cond_wait(&p->cond, &p->mutex)
                         : pthread_cond_timedwait(&p->cond, &p->mutex, &deadline);
  }
  // The flag decides, not rc: a signal that arrives together with the timeout still counts.
  // Resetting it uses the signal up, so the next wait needs a new one.
  const bool got = p->signalled;
  p->signalled = false;
  pthread_mutex_unlock(&p->mutex);
  return got ? 0 : 1;
}

void ksn_signal_semaphore(tKSN_SEMAPHORE* p) {
  if (p == nullptr) return;
  pthread_mutex_lock(&p->mutex);
  // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
  p->signalled = true;
  pthread_cond_signal(&p->cond);
  pthread_mutex_unlock(&p->mutex);
}

// No thread may be waiting on it or use the pointer afterwards, as the memory is released here.
void ksn_destroy_semaphore(tKSN_SEMAPHORE* p) {
  if (p == nullptr) return;
  pthread_cond_destroy(&p->cond);
  pthread_mutex_destroy(&p->mutex);
  GKI_os_free(p);
}
