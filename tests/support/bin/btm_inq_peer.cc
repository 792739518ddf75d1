// A small daemon for the inquiry system tests: the real kernel, protocol task
// and HCI transport on the serial line of HVPD_ROOT (the node's pty), with
// the device manager driven by a script, since no host bridge exists yet.
//
//   btm_inq_peer scan NAME [HASH]
//                               reset, then name, class, EIR services (and,
//                               with HASH, a maker record announcing that
//                               application hash, as the peer finder does) and
//                               general discoverability and connectability
//                               with the default scan settings; "peer ready"
//   btm_inq_peer inquire SECS   reset, one inquiry of SECS x 1.28 s, the name
//                               of every device found, then a second inquiry
//                               limited to one response; "inquirer done"
//
// Both keep a btsnoop capture in HVPD_ROOT/mnt/sdcard and run until SIGTERM
// (inquire also ends by itself). Results go to stdout, one line each.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "decoders/disp.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/dm/bta_dm_link.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kJobClass = 0x7D00;
const DEV_CLASS kPeerClass = {0x5A, 0x02, 0x0C};  // phone, smartphone
constexpr uint16_t kPeerServices[] = {0x1105, 0x1108, 0x111F};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_done{false};
std::string g_role;
std::string g_name;
long long g_hash = -1;  // the maker record's application hash, none when negative
uint8_t g_duration = 4;
int g_round = 0;
BD_ADDR g_found[8];
int g_num_found = 0;
int g_next_name = 0;

using hvp::test::print_line;

std::string addr_str(const uint8_t* a) {
  char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// ---- scan side ----

void write_eir() {
  uint8_t* cursor = nullptr;
  uint8_t num = 0;
  bool complete = false;
  BT_HDR* p = hvp::test::eir_with_services(kPeerServices, &cursor, &num, &complete);
  if (p == nullptr) return print_line("no buffer for EIR");
  const size_t name_len = g_name.size() > 30 ? 30 : g_name.size();
  cursor[0] = static_cast<uint8_t>(1 + name_len);
  cursor[1] = BTM_EIR_COMPLETE_LOCAL_NAME_TYPE;
  std::memcpy(cursor + 2, g_name.data(), name_len);
  if (g_hash >= 0) {
    uint8_t* m = cursor + 2 + name_len;
    const uint32_t h = static_cast<uint32_t>(g_hash);
    const uint8_t rec[] = {9, 0xFF, static_cast<uint8_t>(bta_dm_eir_company_id),
                           static_cast<uint8_t>(bta_dm_eir_company_id >> 8), 0, 4, static_cast<uint8_t>(h),
                           static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)};
    std::memcpy(m, rec, sizeof rec);
  }
  print_line("write eir: %d", BTM_WriteEIR(p));
}

void scan_up() {
  print_line("set name: %d", BTM_SetLocalDeviceName(g_name.c_str()));
  print_line("set class: %d", BTM_SetDeviceClass(kPeerClass));
  write_eir();
  print_line("set connectability: %d", BTM_SetConnectability(BTM_CONNECTABLE, 0, 0));
  print_line("set discoverability: %d", BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0));
  print_line("peer ready");
}

// ---- inquiry side ----

void start_round();

void name_cb(void* p) {
  auto* n = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
  const char* s = reinterpret_cast<const char*>(n->remote_bd_name);
  print_line("name %s status %d [%.*s]", addr_str(g_found[g_next_name]).c_str(), n->status,
      static_cast<int>(strnlen(s, BD_NAME_LEN)), s);
  ++g_next_name;
  if (g_next_name < g_num_found) {
    print_line("name request: %d", BTM_ReadRemoteDeviceName(g_found[g_next_name], name_cb));
  } else {
    start_round();
  }
}

void results_cb(tBTM_INQ_RESULTS* r, uint8_t* eir) {
  print_line("found %d %s class %02x%02x%02x rssi %d services %08x %08x complete %d eir %d", g_round,
      addr_str(r->remote_bd_addr).c_str(), r->dev_class[0], r->dev_class[1], r->dev_class[2], r->rssi,
      r->eir_uuid[1], r->eir_uuid[0], r->eir_complete_list, eir != nullptr);
  if (g_round == 1 && g_num_found < 8) std::memcpy(g_found[g_num_found++], r->remote_bd_addr, BD_ADDR_LEN);
}

void cmpl_cb(tBTM_INQ_CMPL* c) {
  print_line("inquiry %d complete status %d num %d", g_round, c->status, c->num_resp);
  if (g_round == 1 && g_num_found > 0) {
    print_line("name request: %d", BTM_ReadRemoteDeviceName(g_found[0], name_cb));
  } else if (g_round == 1) {
    start_round();
  } else {
    print_line("inquirer done");
    g_done = true;
  }
}

void start_round() {
  ++g_round;
  tBTM_INQ_PARAMS p{};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = g_duration;
  p.max_resps = g_round == 1 ? 0 : 1;
  print_line("start inquiry %d: %d", g_round, BTM_StartInquiry(&p, results_cb, cmpl_cb));
}

void status_cb(tBTM_DEV_STATUS s) {
  print_line("device status %d", s);
  if (s != BTM_DEV_STATUS_UP) return;
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  print_line("local address %s", addr_str(a).c_str());
  if (g_role == "scan") {
    scan_up();
  } else {
    start_round();
  }
}

void start_job(BT_HDR* p) {
  GKI_freebuf(p);
  DispBtSnoopOpen();
  BTM_RegisterForDeviceStatusNotif(status_cb);
  BTM_DeviceReset(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool scan_hash = argc == 4 && std::string(argv[1]) == "scan";
  if ((argc != 3 && !scan_hash) || (std::string(argv[1]) != "scan" && std::string(argv[1]) != "inquire")) {
    std::fprintf(stderr, "usage: %s scan NAME [HASH] | inquire SECS\n", argv[0]);
    return 2;
  }
  g_role = argv[1];
  if (g_role == "scan") {
    g_name = argv[2];
    if (scan_hash) g_hash = std::strtoll(argv[3], nullptr, 0);
  } else {
    g_duration = static_cast<uint8_t>(std::atoi(argv[2]));
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGPIPE, SIG_IGN);

  GKI_init();
  KSN_Init();
  btu_register_event_range(kJobClass, start_job);
  btm_register_post_reset_init(nullptr);
  if (GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr, 0) != 0) return 1;
  p_hcisu_if = &hcisu_h4;
  p_hcisu_cfg = &ksn_hcisu_h4_cfg;
  if (GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0) != 0) return 1;
  std::thread tick([] { GKI_run(nullptr); });
  for (int i = 0; i < 500 && !USERIAL_IsOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!USERIAL_IsOpen()) {
    print_line("serial line did not open");
    g_stop = true;
  } else {
    auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    *m = BT_HDR{};
    m->event = kJobClass;
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
  }
  // Bounded: a test that forgets us cannot keep us for long.
  for (int i = 0; i < 12000 && !g_stop && !g_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  DispBtSnoopClose();
  GKI_shutdown();
  tick.join();
  print_line("exit");
  return 0;
}
