// The daemon as a PAN user bridged to a TAP device, for the PAN system tests
// (nothing in the daemon registers a PAN user). Before the daemon's start-up
// drops root it opens the TAP device PAN_PEER_TAP (default "pan0") in its
// network namespace; the test gives it its address and brings it up. Once
// the device is up it acts in the protocol task by PAN_PEER_ROLE:
//
//   nap      registers PAN as a network access point and becomes
//            connectable; frames go both ways between the TAP device and
//            its connections.
//   panu     registers PAN as a user, connects to the access point at
//            PAN_PEER_ADDR and bridges the same way.
//   hostile  takes the BNEP channel over and opens one to PAN_PEER_ADDR,
//            then sends what no peer should: set-up floods, control
//            messages with lying lengths, filter lists beyond their
//            bounds, extension headers that run past the frame; then
//            closes ("hostile done").
//
// Progress lines go to the file PAN_PEER_OUT: "tap NAME", "addr ...", "up",
// "connected HANDLE ..." and "hostile done". With PAN_PEER_CMD, commands are
// read from that FIFO: "connect" and "disconnect" (a user's connection to
// the access point), "links" (notes "links N", the ACL links up).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bnep/bnep_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "pan/pan_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"
#include "tests/support/peer_daemon.h"

namespace {

const char* g_out = nullptr;
std::string g_role;
BD_ADDR g_peer{};
int g_tap = -1;
std::string g_tap_name;
tGKI_TIMER_LIST_ENTRY g_start_tle;
std::atomic<uint16_t> g_handle{0};  // the connection frames from the TAP go to
std::atomic<bool> g_flow_off{false};
std::atomic<int> g_in_flight{0};  // TAP frames posted to the protocol task, not yet written
// One message class for both (the kernel has few): a TAP frame has
// layer_specific 1, a command line 0.
constexpr uint16_t kTapEvt = 0x5800;
constexpr int kMaxInFlight = 16;
constexpr uint16_t kEthHdr = 14;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

int OpenTap(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- frames from the TAP device to PAN (reader thread, then protocol task) ----

void TapFrame(BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  if (p->len > kEthHdr && g_handle != 0) {
    const uint16_t proto = static_cast<uint16_t>(d[12] << 8 | d[13]);
    PAN_Write(g_handle, d, d + 6, proto, d + kEthHdr, static_cast<uint16_t>(p->len - kEthHdr), FALSE);
  }
  GKI_freebuf(p);
  --g_in_flight;
}

void TapReader() {
  uint8_t frame[2048];
  for (;;) {
    const ssize_t n = read(g_tap, frame, sizeof frame);
    if (n <= 0) return;
    // A stopped link holds the TAP's queue back (the kernel drops, TCP resends).
    for (int i = 0; i < 2000 && (g_flow_off || g_in_flight >= kMaxInFlight); ++i) usleep(1000);
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n)));
    if (p == nullptr) continue;
    *p = BT_HDR{};
    p->event = kTapEvt;
    p->layer_specific = 1;
    p->len = static_cast<uint16_t>(n);
    std::memcpy(bt_hdr_data(p), frame, static_cast<size_t>(n));
    ++g_in_flight;
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
  }
}

// ---- PAN to the TAP device (protocol task) ----

void ConnState(uint16_t handle, const uint8_t* bda, tPAN_RESULT state, BOOLEAN rc, uint8_t src, uint8_t dst) {
  Note("state %u result %u role change %d src %u dst %u peer %02x%02x%02x%02x%02x%02x", handle, state, rc, src, dst,
       bda[0], bda[1], bda[2], bda[3], bda[4], bda[5]);
  if (state == 0) {
    if (g_handle == 0 || g_role == "panu") g_handle = handle;
    Note("connected %u", handle);
  } else if (g_handle == handle) {
    g_handle = 0;
  }
}

void DataBuf(uint16_t, const uint8_t* src, const uint8_t* dst, uint16_t proto, BT_HDR* p, BOOLEAN ext, BOOLEAN) {
  hvp::ByteReader r(bt_hdr_data(p), p->len);
  // Extension headers ahead of the payload are for BNEP, not the network.
  for (bool more = ext != 0; more && r.ok();) {
    more = (r.u8() & 0x80) != 0;
    r.skip(r.u8());
  }
  if (r.ok()) {
    uint8_t frame[kEthHdr + BNEP_MTU_SIZE];
    const size_t n = r.remaining();
    if (n <= BNEP_MTU_SIZE) {
      std::memcpy(frame, dst, 6);
      std::memcpy(frame + 6, src, 6);
      frame[12] = static_cast<uint8_t>(proto >> 8);
      frame[13] = static_cast<uint8_t>(proto);
      r.bytes(frame + kEthHdr, n);
      if (write(g_tap, frame, kEthHdr + n) < 0) {
      }
    }
  }
  GKI_freebuf(p);
}

void Flow(uint16_t, tPAN_RESULT event) {
  if (event == BNEP_TX_FLOW_OFF) g_flow_off = true;
  if (event == BNEP_TX_FLOW_ON) g_flow_off = false;
}

void FilterInd(uint16_t handle, BOOLEAN ind, tBNEP_RESULT result, uint16_t num, const uint8_t*) {
  Note("filter %u ind %d result %u num %u", handle, ind, result, num);
}

// ---- the hostile peer: BNEP's PSM taken over ----

uint16_t g_raw_cid = 0;
bool g_cfg_in = false, g_cfg_out = false;

void RawSend(const std::vector<uint8_t>& f) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + f.size())));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->offset = L2CAP_MIN_OFFSET;
  p->len = static_cast<uint16_t>(f.size());
  std::memcpy(bt_hdr_data(p), f.data(), f.size());
  L2CA_DataWrite(g_raw_cid, p);
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

tGKI_TIMER_LIST_ENTRY g_hostile_tle;
void HostileClose(tGKI_TIMER_LIST_ENTRY*) { L2CA_DisconnectReq(g_raw_cid); }

void HostileOpened() {
  const std::vector<uint8_t> setup = {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15};  // PANU to NAP
  // The set-up and an unknown control type first: what comes after fills the
  // access point's answer queue, whose overflow is dropped.
  std::vector<std::vector<uint8_t>> frames = {setup, {0x01, 0x7F, 0x00}};
  for (int i = 0; i < 60; ++i) frames.push_back(setup);                        // set-up flood
  frames.push_back({0x01, 0x01, 0xFF, 0x11, 0x16});                            // UUID size past the frame
  frames.push_back({0x01, 0x01, 0x10, 0x11, 0x16, 0x11, 0x15});                // UUIDs of 16 bytes, cut
  frames.push_back({0x01, 0x03, 0xFF, 0xFF, 0x08, 0x00, 0x08, 0x00});          // filter list length past the frame
  frames.push_back({0x01, 0x03, 0x00, 0x03, 0x08, 0x00, 0x08});                // not a whole range
  frames.push_back(Cat({0x01, 0x03, 0x00, 0xA0}, std::vector<uint8_t>(160, 0x08)));  // 40 ranges, 5 allowed
  frames.push_back({0x01, 0x05, 0x00, 0xF0, 0x01, 0x00, 0x5E, 0, 0, 0});        // multicast list past the frame
  frames.push_back(Cat({0x01, 0x05, 0x00, 0x78}, std::vector<uint8_t>(120, 0x01)));  // 10 ranges, 5 allowed
  frames.push_back({0x01});                                                    // control type missing
  const std::vector<uint8_t> addrs = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  frames.push_back(Cat(Cat({0x80}, addrs), {0x08, 0x00, 0x00, 0xFF, 0x01}));    // extension longer than the frame
  frames.push_back({0x82, 0x08, 0x00, 0x80, 0x02, 0x01, 0x02});                 // chain says more, nothing follows
  frames.push_back({0x81, 0x00, 0x00, 0x05, 0x01, 0x01});                      // control with a cut extension
  for (int i = 0; i < 40; ++i) frames.push_back({0x82, 0x86, 0xDD});           // tiny frames, no payload
  for (int i = 0; i < 30; ++i) frames.push_back({0x01, 0x03, 0x00, 0x04, 0x08, 0x00, 0x08, 0x06});  // filter flood
  for (const auto& f : frames) RawSend(f);
  Note("hostile sent %zu", frames.size());
  // The answers come back, then the channel goes.
  g_hostile_tle.param = reinterpret_cast<uintptr_t>(&HostileClose);
  btu_start_timer(&g_hostile_tle, BTU_TTYPE_USER_FUNC, 3);
}

void RawConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  L2CA_ConnectRsp(bda, id, lcid, L2CAP_CONN_NO_PSM, 0);
}
void RawConnCfm(uint16_t lcid, uint16_t result) {
  if (result != 0) {
    Note("hostile connect %u", result);
    Note("hostile done");
    return;
  }
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = BNEP_MTU_SIZE;
  L2CA_ConfigReq(lcid, &cfg);
}
void RawCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  g_cfg_in = true;
  if (g_cfg_out) HostileOpened();
}
void RawCfgCfm(uint16_t, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result != L2CAP_CFG_OK) return Note("hostile cfg %u", p_cfg->result);
  g_cfg_out = true;
  if (g_cfg_in) HostileOpened();
}
void RawDiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  Note("hostile done");
}
void RawDiscCfm(uint16_t, uint16_t) { Note("hostile done"); }
void RawData(uint16_t, BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  if (p->len >= 2 && d[0] == 0x01) Note("hostile got control %02x", d[1]);
  GKI_freebuf(p);
}
const tL2CAP_APPL_INFO kRawInfo = {RawConnInd, RawConnCfm, nullptr, RawCfgInd, RawCfgCfm, RawDiscInd, RawDiscCfm,
                                   nullptr,    RawData,    nullptr, nullptr};

// ---- start ----

const char* g_cmd = nullptr;

void Connect(tGKI_TIMER_LIST_ENTRY*) {
  uint16_t h = 0;
  const tPAN_RESULT r = PAN_Connect(g_peer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h);
  Note("connect %u handle %u", r, h);
}

void RunMsg(BT_HDR* p) {
  if (p->layer_specific == 1) return TapFrame(p);
  const std::string c = hvp::test::take_cmd_line(p);
  if (c == "connect") {
    Connect(nullptr);
  } else if (c == "disconnect") {
    Note("disconnect %u", PAN_Disconnect(g_handle));
  } else if (c == "links") {
    Note("links %u", BTM_GetNumAclLinks());
  } else {
    Note("unknown command");
  }
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btu_register_event_range(kTapEvt, RunMsg);
  btm_cb.security_mode = 2;  // PAN's services ask for no security; no pairing
  if (g_tap >= 0) Note("tap %s", g_tap_name.c_str());
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (g_role == "hostile") {
    BTM_SetSecurityLevel(TRUE, "hostile", 60, BTM_SEC_NONE, BNEP_PSM, 0, 0);
    L2CA_Register(BNEP_PSM, &kRawInfo);
    g_raw_cid = L2CA_ConnectReq(BNEP_PSM, g_peer);
    Note("hostile connecting %04x", g_raw_cid);
    if (g_raw_cid == 0) Note("hostile done");
    return;
  }
  const tPAN_REGISTER reg{ConnState, nullptr, nullptr, DataBuf, FilterInd, FilterInd, Flow};
  Note("register %u", PAN_Register(&reg));
  const bool nap = g_role == "nap";
  Note("role %u", PAN_SetRole(nap ? PAN_ROLE_NAP_SERVER : PAN_ROLE_CLIENT, nullptr, "panu", nullptr, "nap"));
  btsnd_hcic_write_scan_enable(0x02);
  std::thread(TapReader).detach();
  if (g_cmd != nullptr && !hvp::test::start_cmd_fifo(g_cmd, kTapEvt)) Note("no command fifo");
  Note("up");
  if (!nap) Connect(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("PAN_PEER_ROLE");
  g_out = std::getenv("PAN_PEER_OUT");
  if (role == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "pan_peer: PAN_PEER_ROLE and PAN_PEER_OUT are needed\n");
    return 2;
  }
  g_role = role;
  g_cmd = std::getenv("PAN_PEER_CMD");
  if (g_role != "nap" && !hvp::test::parse_peer_addr(std::getenv("PAN_PEER_ADDR"), g_peer)) return 2;
  if (g_role != "hostile") {
    const char* tap = std::getenv("PAN_PEER_TAP");
    if (tap == nullptr) tap = "pan0";
    g_tap = OpenTap(tap);
    if (g_tap < 0) {
      std::fprintf(stderr, "pan_peer: no TAP device %s\n", tap);
      return 2;
    }
    g_tap_name = tap;  // noted once up: the progress file is the dropped user's
  }
  hvp::test::start_when_up(&g_start_tle, &OnUp);
  return hvpd_main(argc, argv);
}
