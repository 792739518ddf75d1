// A daemon for the device-management system tests: the real kernel, protocol
// task and HCI transport on the node's serial line, started as hvpd starts
// them (core layers, the stack's own init, the profile framework), with the
// device-management module driven by commands instead of the adaptation.
//
// Commands come one a line from the FIFO named by DM_PEER_CMD and run in the
// protocol task:
//   enable | disable | visible | name TEXT | service UUID16 (announced
//   through the framework's EIR hook) | rfcomm_record UUID128 SCN NAME |
//   search SERVICES_HEX SECS | cancel | discover_uuid ADDR UUID128 |
//   ping ADDR (an ACL link made by an L2CAP echo) | bond ADDR |
//   switch_role ADDR ROLE | disconnect ADDR | hw
// Every callback event and command result is one line on stdout; keys are
// never printed, only their type. A btsnoop capture goes to
// HVPD_ROOT/mnt/sdcard. Runs until SIGTERM (bounded to 10 minutes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "decoders/disp.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_co.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "runtime/main/ksn_main.h"
#include "tests/support/peer_daemon.h"

namespace {

// Event value that ties the two ends of the command path together: post_cmd stamps each message
// with it, and init_stack registers cmd_msg under it. Both must use the same value or commands
// never reach run_cmd.
constexpr uint16_t kCmdClass = 0x7C00;
// Limit in bytes, newline not counted. It bounds a complete line in post_cmd and the unfinished
// tail kept by read_commands.
constexpr size_t kMaxCmd = 200;

// Set by the SIGTERM handler and by main, and read by the command reader thread, hence atomic.
std::atomic<bool> g_stop{false};
// Last hardware state printed. The start value differs from an ordinary state, so the first
// hw_check prints a line.
uint8_t g_last_hw = 0xFF;

using hvp::test::print_line;

// Twelve hex digits without separators, plus the terminating zero, make the 13 bytes. parse_hex
// takes the same form, so a printed address can be pasted into a command.
std::string addr_str(const uint8_t* a) {
  char b[13];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// Wants exactly two digits per byte, so an address needs 12 characters and a 128-bit UUID 32. On
// failure the bytes before the bad pair have already been written, so callers must not use the
// output then.
bool parse_hex(const std::string& s, uint8_t* out_bytes, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    char* end = nullptr;
    const std::string two = s.substr(2 * i, 2);
    out_bytes[i] = static_cast<uint8_t>(std::strtoul(two.c_str(), &end, 16));
    // strtoul stops at the first character that is no hex digit: for "1g" end points at the g, and
    // the text is refused.
    if (end == nullptr || *end != 0) return false;
  }
  return true;
}

// A name as printable text: what the peer sent is not trusted.
std::string name_str(const uint8_t* n) {
  std::string s;
  // Stops at the first zero byte or after BD_NAME_LEN bytes, so an unterminated name is not read
  // past its field. A newline from the peer would split an output line in two; it becomes '?' like
  // any byte outside 0x20 to 0x7E, one '?' per byte.
  for (size_t i = 0; i < BD_NAME_LEN && n[i] != 0; ++i) s += (n[i] >= 0x20 && n[i] < 0x7F) ? static_cast<char>(n[i]) : '?';
  return s;
}

// Prints only when the state differs from the last one printed, so it can be called after every
// event and command without repeating itself.
void hw_check() {
  const uint8_t s = bta_sys_hw_state();
  if (s != g_last_hw) {
    g_last_hw = s;
    print_line("hw %d", s);
  }
}

// The framework's mailbox, watched so that every hardware state is printed.
void sys_event(BT_HDR* p_msg) {
  // The framework handles the message first, so the state read afterwards is the one this event
  // led to. p_msg is not touched after the call.
  bta_sys_event(p_msg);
  hw_check();
}

// ---- callbacks (protocol task) ----

void sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p) {
  switch (event) {
    case BTA_DM_ENABLE_EVT:
      print_line("sec enable %s status %d", addr_str(p->enable.bd_addr).c_str(), p->enable.status);
      break;
    case BTA_DM_DISABLE_EVT:
      print_line("sec disable");
      break;
    case BTA_DM_PIN_REQ_EVT: {
      print_line("sec pin_req %s name [%s]", addr_str(p->pin_req.bd_addr).c_str(), name_str(p->pin_req.bd_name).c_str());
      // Four ASCII '0' characters, not zero bytes. The reply goes out from inside the callback, so
      // pairing needs no user.
      const uint8_t pin[4] = {'0', '0', '0', '0'};
      BTA_DmPinReply(p->pin_req.bd_addr, TRUE, 4, pin);
      break;
    }
    case BTA_DM_AUTH_CMPL_EVT:
      print_line("sec auth_cmpl %s success %d key_present %d key_type %d reason %d name [%s]",
          addr_str(p->auth_cmpl.bd_addr).c_str(), p->auth_cmpl.success, p->auth_cmpl.key_present,
          p->auth_cmpl.key_type, p->auth_cmpl.fail_reason, name_str(p->auth_cmpl.bd_name).c_str());
      break;
    case BTA_DM_AUTHORIZE_EVT:
      print_line("sec authorize %s service %d", addr_str(p->authorize.bd_addr).c_str(), p->authorize.service);
      BTA_DmAuthorizeReply(p->authorize.bd_addr, p->authorize.service, BTA_DM_AUTH_TEMP);
      break;
    case BTA_DM_LINK_UP_EVT:
      print_line("sec link_up %s", addr_str(p->link_up.bd_addr).c_str());
      break;
    case BTA_DM_LINK_DOWN_EVT:
      print_line("sec link_down %s reason %d", addr_str(p->link_down.bd_addr).c_str(), p->link_down.reason);
      break;
    case BTA_DM_SP_CFM_REQ_EVT:
      print_line("sec cfm_req %s num %06u just_works %d name [%s]", addr_str(p->cfm_req.bd_addr).c_str(),
          p->cfm_req.num_val, p->cfm_req.just_works, name_str(p->cfm_req.bd_name).c_str());
      // Accepts whatever number is shown. The line above prints it padded to six digits (42 as
      // 000042), so a test can compare the two sides itself.
      BTA_DmConfirm(p->cfm_req.bd_addr, TRUE);
      break;
    case BTA_DM_ROLE_CHG_EVT:
      print_line("sec role_chg %s role %d", addr_str(p->role_chg.bd_addr).c_str(), p->role_chg.new_role);
      break;
    case BTA_DM_BUSY_LEVEL_EVT:
      print_line("sec busy %d", p->busy_level.level);
      break;
    default:
      print_line("sec event %d", event);
      break;
  }
}

void search_cback(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p) {
  switch (event) {
    case BTA_DM_INQ_RES_EVT: {
      // Stays 0 when the result carries no EIR data, so the line then ends in 00000000.
      tBTA_SERVICE_MASK eir = 0;
      if (p->inq_res.p_eir != nullptr) BTA_GetEirService(p->inq_res.p_eir, &eir);
      const uint8_t* c = p->inq_res.dev_class;
      print_line("search inq_res %s class %02x%02x%02x eir_services %08x", addr_str(p->inq_res.bd_addr).c_str(), c[0], c[1],
          c[2], eir);
      break;
    }
    case BTA_DM_INQ_CMPL_EVT:
      print_line("search inq_cmpl %d", p->inq_cmpl.num_resps);
      break;
    case BTA_DM_DISC_RES_EVT:
      print_line("search disc_res %s name [%s] services %08x result %d raw %u", addr_str(p->disc_res.bd_addr).c_str(),
          name_str(p->disc_res.bd_name).c_str(), p->disc_res.services, p->disc_res.result,
          p->disc_res.raw_data_size);
      // Here the variable only has to exist, whatever its value, while stack_started wants it to
      // begin with '1'. The dump is cut at 80 bytes, or 160 digits.
      if (std::getenv("DM_PEER_TRACE") != nullptr && p->disc_res.p_raw_data != nullptr) {
        std::string hex;
        for (uint32_t i = 0; i < p->disc_res.raw_data_size && i < 80; ++i) {
          char b[4];
          std::snprintf(b, sizeof b, "%02x", p->disc_res.p_raw_data[i]);
          hex += b;
        }
        print_line("raw %s", hex.c_str());
      }
      // The raw data is this callback's to free, with or without tracing, and only after the dump
      // above has read it.
      if (p->disc_res.p_raw_data != nullptr) GKI_freebuf(p->disc_res.p_raw_data);
      break;
    case BTA_DM_DISC_CMPL_EVT:
      print_line("search disc_cmpl");
      break;
    case BTA_DM_DI_DISC_CMPL_EVT:
      print_line("search di_cmpl %s num %d result %d", addr_str(p->di_disc.bd_addr).c_str(), p->di_disc.num_record,
          p->di_disc.result);
      break;
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      print_line("search cancel_cmpl");
      break;
    default:
      print_line("search event %d", event);
      break;
  }
}

// Numeric comparison on both sides: display and yes/no, MITM with bonding.
void co_io_req(const BD_ADDR, uint8_t* p_io_cap, uint8_t* p_oob, uint8_t* p_auth_req, BOOLEAN) {
  *p_io_cap = BTM_IO_CAP_IO;
  *p_oob = 0;
  *p_auth_req = 0x03;
}
void co_io_rsp(const BD_ADDR, uint8_t, uint8_t, uint8_t) {}
void co_loc_oob(BOOLEAN, const BT_OCTET16, const BT_OCTET16) {}
// Answers the request at once with FALSE, in line with the 0 that co_io_req stores in *p_oob. The
// arrays only fill the arguments.
void co_rmt_oob(const BD_ADDR bd_addr) {
  BT_OCTET16 zero{};
  bta_dm_ci_rmt_oob(FALSE, bd_addr, zero, zero);
}
void co_lk_upgrade(const BD_ADDR, BOOLEAN*) {}
void co_amp_state(uint8_t, const BD_ADDR, uint8_t) {}
BOOLEAN co_compress(uint8_t, uint8_t**, uint32_t*) { return FALSE; }
// Filled by position, so the order must follow the members of tBTA_DM_CO_IF. init_stack installs
// it.
constexpr tBTA_DM_CO_IF kCo = {co_io_req, co_io_rsp, co_loc_oob, co_rmt_oob, co_lk_upgrade, co_amp_state, co_compress};

// ---- commands (protocol task) ----

void run_cmd(const std::string& line) {
  // The first word picks the command and each branch reads its own arguments from the same stream.
  // A branch that finds a bad argument returns early and skips the hw_check at the end.
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  BD_ADDR a{};
  std::string arg;
  if (cmd == "enable") {
    print_line("cmd enable %d", BTA_EnableBluetooth(sec_cback));
  } else if (cmd == "disable") {
    print_line("cmd disable %d", BTA_DisableBluetooth());
  } else if (cmd == "hw") {
    print_line("cmd hw %d", bta_sys_hw_state());
  } else if (cmd == "visible") {
    BTA_DmSetVisibility(BTM_GENERAL_DISCOVERABLE, BTM_CONNECTABLE);
    print_line("cmd visible");
  } else if (cmd == "name") {
    // Takes the rest of the line, so a name may contain spaces: "name My Phone" gives "My Phone".
    std::getline(in >> std::ws, arg);
    BTA_DmSetDeviceName(arg.c_str());
    print_line("cmd name");
  } else if (cmd == "service") {
    in >> arg;
    bta_sys_add_uuid(static_cast<uint16_t>(std::strtoul(arg.c_str(), nullptr, 16)));
    print_line("cmd service %s", arg.c_str());
  } else if (cmd == "rfcomm_record") {
    uint8_t uuid[16];
    int scn = 0;
    std::string name;
    in >> arg >> scn;
    std::getline(in >> std::ws, name);
    if (!parse_hex(arg, uuid, 16)) return print_line("cmd rfcomm_record bad");
    print_line("cmd rfcomm_record %d", BTM_AddSDPRecord(uuid, name.c_str(), static_cast<uint8_t>(scn)) > 0);
  } else if (cmd == "search") {
    int secs = 0;
    in >> arg >> secs;
    tBTA_DM_INQ inq{};
    inq.mode = BTM_GENERAL_INQUIRY;
    inq.duration = static_cast<uint8_t>(secs);
    // The first argument is a hex service mask, the second a decimal duration: "search 10 4" asks
    // for mask 0x10 and duration 4.
    BTA_DmSearch(&inq, static_cast<tBTA_SERVICE_MASK>(std::strtoul(arg.c_str(), nullptr, 16)), search_cback);
    print_line("cmd search");
  } else if (cmd == "cancel") {
    BTA_DmSearchCancel();
    print_line("cmd cancel");
  } else if (cmd == "discover_uuid") {
    std::string u;
    in >> arg >> u;
    tSDP_UUID uuid{};
    uuid.len = 16;
    if (!parse_hex(arg, a, 6) || !parse_hex(u, uuid.uu.uuid128, 16)) return print_line("cmd discover_uuid bad");
    BTA_DmDiscoverUUID(a, &uuid, search_cback, FALSE);
    print_line("cmd discover_uuid");
  } else if (cmd == "bond" || cmd == "switch_role" || cmd == "disconnect" || cmd == "ping") {
    in >> arg;
    if (!parse_hex(arg, a, 6)) return print_line("cmd %s bad", cmd.c_str());
    if (cmd == "bond") {
      BTA_DmBond(a);
      print_line("cmd bond");
    } else if (cmd == "switch_role") {
      // With nothing after the address the read below fails without storing, and the role stays
      // master. A word that is not a number stores 0.
      int role = BTM_ROLE_MASTER;
      in >> role;
      print_line("cmd switch_role %d", BTM_SwitchRole(a, static_cast<uint8_t>(role), nullptr));
    } else if (cmd == "ping") {
      // Gives two lines: "cmd ping" with the immediate return value, and "ping" with the result
      // the callback receives.
      print_line("cmd ping %d", L2CA_Ping(a, [](uint16_t result) { print_line("ping %d", result); }));
    } else {
      print_line("cmd disconnect %d", btm_remove_acl(a));
    }
  } else {
    print_line("cmd unknown [%s]", cmd.c_str());
  }
  // A command may change the hardware state itself, without a mailbox event that would get it
  // printed.
  hw_check();
}

void cmd_msg(BT_HDR* p) {
  // The text in the buffer has no terminating zero, so its length comes from p->len. It is copied
  // out before the buffer is freed.
  const std::string line(reinterpret_cast<const char*>(bt_hdr_data(p)), p->len);
  GKI_freebuf(p);
  run_cmd(line);
}

// Runs in the reader thread and only queues the text, so the stack's functions are called from the
// protocol task alone. Empty and overlong lines are dropped without output. Once sent, the buffer
// belongs to cmd_msg, which frees it.
void post_cmd(const std::string& line) {
  if (line.empty() || line.size() > kMaxCmd) return;
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + line.size())));
  if (p == nullptr) return print_line("no buffer for a command");
  *p = BT_HDR{};
  p->event = kCmdClass;
  p->len = static_cast<uint16_t>(line.size());
  std::memcpy(bt_hdr_data(p), line.data(), line.size());
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

// ---- start-up, as the daemon's ----

void init_stack() {
  KSN_InitStack();
  bta_dm_co_install(&kCo);
  btu_register_event_range(kCmdClass, cmd_msg);
  // Puts sys_event in the framework's place in the dispatch table; it passes each message on to
  // bta_sys_event.
  btu_dispatch.bta_sys_event = sys_event;
  DispBtSnoopOpen();
}

void stack_started() {
  // DM_PEER_TRACE=1: the module's and the device manager's debug lines too.
  if (const char* t = std::getenv("DM_PEER_TRACE"); t != nullptr && t[0] == '1') {
    bta_sys_set_trace_level(BT_TRACE_LEVEL_DEBUG);
    btm_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
  }
  hw_check();
  print_line("stack up");
}

constexpr tBTU_STARTUP kStartup = {init_stack, stack_started, nullptr};

void read_commands(int fd) {
  std::string pending;
  while (!g_stop) {
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms time-out lets the loop notice g_stop while no command arrives; main waits for
    // that in its join.
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    // One read may hold several lines or part of one: "hw\nvis" posts "hw" and keeps "vis" until
    // its newline comes.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      post_cmd(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxCmd) pending.clear();
  }
}

}  // namespace

int main() {
  const char* cmd_path = std::getenv("DM_PEER_CMD");
  if (cmd_path == nullptr) {
    std::fprintf(stderr, "dm_peer: DM_PEER_CMD names the command FIFO\n");
    return 2;
  }
  // Read-write: the FIFO stays open across the test's writers.
  const int fd = open(cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror("dm_peer: command FIFO");
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGPIPE, SIG_IGN);

  GKI_init();
  KSN_InitHW();
  KSN_Init();
  btm_register_post_reset_init(nullptr);
  // Registered before the task is created, since a task may start running at once. The transport
  // pointers are likewise set before the HCI task.
  btu_register_startup(&kStartup);
  if (GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr, 0) != 0) return 1;
  p_hcisu_if = &hcisu_h4;
  p_hcisu_cfg = &ksn_hcisu_h4_cfg;
  if (GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0) != 0) return 1;
  std::thread tick([] { GKI_run(nullptr); });
  std::thread reader(read_commands, fd);
  // 60000 waits of 10 ms make the ten-minute bound.
  for (int i = 0; i < 60000 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Needed when the loop ended by its bound rather than by SIGTERM: the reader leaves only on this
  // flag, and the join would hang.
  g_stop = true;
  // Joined before the kernel shuts down and the FIFO is closed, so no command is posted or read
  // after that.
  reader.join();
  DispBtSnoopClose();
  GKI_shutdown();
  tick.join();
  close(fd);
  print_line("exit");
  return 0;
}
