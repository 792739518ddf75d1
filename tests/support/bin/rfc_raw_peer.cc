// A hostile RFCOMM peer for the system tests: hvpd's own start-up on its
// node, then PSM 3 taken over from the node's own RFCOMM, an L2CAP channel
// opened to RAW_PEER_ADDR and a script of crafted frames sent on it, one step
// a second or so: short buffers, bad FCS, lying lengths, bad control
// messages, frames for unknown DLCIs and for server channel 31, a SABM
// flood over every DLCI, a DLC on server channel RAW_PEER_SCN (credit-based)
// given credits that overflow a
// 16-bit count (step "recv": the test has the daemon send then), FCoff
// (the daemon must hold what it is given to send in step "recvoff") and FCon
// (which lets it go), more
// data than granted and frames beyond the negotiated size, a Test echo, a
// close in the middle of a DLC set-up, and at last a clean mux, DLC, data
// and close on a new channel.
//
// Lines go to the file RAW_PEER_OUT: "addr ..", "step NAME" when a step
// starts, "stats NAME ua=.. dm=.. ..." when it ends (what came back during
// it), "steps done" at the end. Frames received outside the flood are also
// listed one by one ("rx ...").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/cmd_fifo.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/rfc_frames.h"

namespace {

namespace rfc = hvp::test::rfc;

constexpr uint16_t kPsm = 3;
constexpr uint16_t kPumpClass = 0x7E00;
constexpr uint16_t kOurMtu = 1691;

const char* g_out = nullptr;
BD_ADDR g_peer{};
uint8_t g_scn = 3;
uint8_t g_dlci = 6;  // 2 x g_scn: we are the initiator
uint16_t g_cid = 0;
bool g_cfg_in = false, g_cfg_out = false, g_open = false, g_congested = false;
uint16_t g_peer_mtu = 672;
std::deque<std::vector<uint8_t>> g_q;
tGKI_TIMER_LIST_ENTRY g_up_tle, g_step_tle;

struct Counts {
  int ua = 0, dm = 0, sabm = 0, disc = 0, uih = 0, nsc = 0, pn = 0, msc = 0, rls = 0, test = 0, other = 0;
  long data = 0, credits = 0;
  std::string nsc_types, pn_last, test_echo, rls_status;
};
Counts g_c;
bool g_quiet = false;
std::vector<uint8_t> g_test_value;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

// ---- sending ----

void Queue(const std::vector<uint8_t>& f) { g_q.push_back(f); }
void Cmd(uint8_t dlci, uint8_t type, const std::vector<uint8_t>& info = {}, int credits = -1, uint8_t fcs_xor = 0) {
  Queue(rfc::Frame(rfc::Address(dlci, true), type, info, credits, fcs_xor));
}
void SendMcc(uint8_t type, bool command, const std::vector<uint8_t>& value) {
  Cmd(0, rfc::kUih, rfc::Mcc(type, command, value));
}
uint8_t DlciByte(uint8_t dlci) { return static_cast<uint8_t>(dlci << 2 | 3); }

void Pump() {
  while (g_open && !g_congested && !g_q.empty()) {
    const std::vector<uint8_t>& f = g_q.front();
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + 8 + f.size())));
    if (p == nullptr) return;  // the next tick tries again
    *p = BT_HDR{};
    p->offset = L2CAP_MIN_OFFSET + 8;
    p->len = static_cast<uint16_t>(f.size());
    if (!f.empty()) std::memcpy(bt_hdr_data(p), f.data(), f.size());
    g_q.pop_front();
    if (L2CA_DataWrite(g_cid, p) == L2CAP_DW_CONGESTED) g_congested = true;
  }
}

// ---- receiving ----

void Rx(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Rx(const char* fmt, ...) {
  if (g_quiet) return;
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

void OnMcc(const uint8_t* m, size_t n) {
  if (n < 2) return;
  const uint8_t type = m[0] & 0xFC;
  const bool command = m[0] & 2;
  size_t len = m[1] >> 1, at = 2;
  if (!(m[1] & 1)) {
    if (n < 3) return;
    len += static_cast<size_t>(m[2]) << 7;
    at = 3;
  }
  if (at + len > n) return;
  const uint8_t* v = m + at;
  switch (type) {
    case rfc::kNsc:
      ++g_c.nsc;
      if (len >= 1) {
        char b[8];
        std::snprintf(b, sizeof b, "%s%02x", g_c.nsc_types.empty() ? "" : ",", v[0]);
        g_c.nsc_types += b;
      }
      Rx("rx nsc %02x", len >= 1 ? v[0] : 0);
      break;
    case rfc::kPn:
      ++g_c.pn;
      if (len == 8) {
        char b[64];
        std::snprintf(b, sizeof b, "d%d/cl%02x/n1=%d/k%d", v[0] & 0x3F, v[1], v[4] | (v[5] << 8), v[7] & 7);
        g_c.pn_last = b;
      }
      Rx("rx pn %s %s", command ? "cmd" : "rsp", g_c.pn_last.c_str());
      break;
    case rfc::kMsc:
      ++g_c.msc;
      Rx("rx msc %s", command ? "cmd" : "rsp");
      if (command) SendMcc(rfc::kMsc, false, std::vector<uint8_t>(v, v + len));
      break;
    case rfc::kRls:
      ++g_c.rls;
      if (len >= 2) g_c.rls_status = std::to_string(v[1]);
      Rx("rx rls %s %d", command ? "cmd" : "rsp", len >= 2 ? v[1] : -1);
      if (command) SendMcc(rfc::kRls, false, std::vector<uint8_t>(v, v + len));
      break;
    case rfc::kTest:
      ++g_c.test;
      if (!command) {
        g_c.test_echo = len == g_test_value.size() && std::memcmp(v, g_test_value.data(), len) == 0 ? "same" : "differs";
      }
      Rx("rx test %s len=%zu", command ? "cmd" : "rsp", len);
      break;
    default:
      ++g_c.other;
      Rx("rx mcc %02x", m[0]);
      break;
  }
}

void Data(uint16_t, BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  const size_t n = p->len;
  if (n >= 4) {
    const uint8_t dlci = d[0] >> 2;
    const uint8_t ctl = d[1] & ~rfc::kPf;
    const bool pf = d[1] & rfc::kPf;
    size_t len = d[2] >> 1, at = 3;
    if (!(d[2] & 1)) {
      len += static_cast<size_t>(d[3]) << 7;
      at = 4;
    }
    switch (ctl) {
      case rfc::kUa: ++g_c.ua; Rx("rx ua d=%d", dlci); break;
      case rfc::kDm: ++g_c.dm; Rx("rx dm d=%d f=%d", dlci, pf); break;
      case rfc::kSabm: ++g_c.sabm; Rx("rx sabm d=%d", dlci); break;
      case rfc::kDisc:
        ++g_c.disc;
        Rx("rx disc d=%d", dlci);
        Queue(rfc::Frame(rfc::Address(dlci, false), rfc::kUa | rfc::kPf, {}));
        break;
      case rfc::kUih:
        ++g_c.uih;
        if (dlci == 0) {
          if (at + len <= n) OnMcc(d + at, len);
        } else {
          if (pf && at < n) {
            g_c.credits += d[at];
            ++at;
          }
          g_c.data += static_cast<long>(len);
        }
        break;
      default: ++g_c.other; Rx("rx ctl %02x d=%d", d[1], dlci); break;
    }
  }
  GKI_freebuf(p);
  Pump();
}

// ---- the L2CAP channel ----

void Opened() {
  if (g_open || !g_cfg_in || !g_cfg_out) return;
  g_open = true;
  Note("open %04x peer_mtu=%d", g_cid, g_peer_mtu);
  Pump();
}
void ConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  L2CA_ConnectRsp(bda, id, lcid, L2CAP_CONN_NO_RESOURCES, 0);  // nothing comes in here
}
void ConnCfm(uint16_t lcid, uint16_t result) {
  Note("conn_cfm %d", result);
  if (result != 0) return;
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = kOurMtu;
  L2CA_ConfigReq(lcid, &cfg);
}
void CfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->mtu_present) g_peer_mtu = p_cfg->mtu;
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  g_cfg_in = true;
  Opened();
}
void CfgCfm(uint16_t, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result != L2CAP_CFG_OK) {
    Note("cfg_cfm %d", p_cfg->result);
    return;
  }
  g_cfg_out = true;
  Opened();
}
void Closed(const char* how) {
  Note("%s %04x", how, g_cid);
  g_open = g_cfg_in = g_cfg_out = g_congested = false;
  g_q.clear();
}
void DiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  if (lcid == g_cid) Closed("disc_ind");
}
void DiscCfm(uint16_t lcid, uint16_t result) {
  Note("disc_cfm %d", result);
  if (lcid == g_cid && g_open) Closed("closed");
}
void Cong(uint16_t, BOOLEAN congested) {
  g_congested = congested;
  if (!congested) Pump();
}
const tL2CAP_APPL_INFO g_info = {ConnInd, ConnCfm, nullptr, CfgInd, CfgCfm, DiscInd, DiscCfm, nullptr, Data, Cong, nullptr};

void Connect() {
  g_open = g_cfg_in = g_cfg_out = g_congested = false;
  g_q.clear();
  g_cid = L2CA_ConnectReq(kPsm, g_peer);
  Note("connecting %04x", g_cid);
}

// ---- the script ----

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

struct Step {
  const char* name;
  void (*run)();
  int wait_s;  // after everything queued has gone out
  bool needs_open;
};

void StepShort() {
  Queue({});
  Queue({0x03});
  Queue({0x03, 0x3F});
  Queue({0x03, 0x3F, 0x01});
}
void StepBadFcs() {
  Cmd(0, rfc::kSabm | rfc::kPf, {}, -1, 0x55);                               // FCS spoilt
  Cmd(0, rfc::kSabm, {});                                                     // P = 0
  Queue(rfc::Frame(rfc::Address(0, false), rfc::kSabm | rfc::kPf, {}));      // C/R of a response
  Queue(rfc::Frame(0x02, rfc::kSabm | rfc::kPf, {}));                        // EA = 0
  Cmd(0, rfc::kSabm | rfc::kPf, {1, 2, 3});                                   // carries information
}
void StepSabm0() { Cmd(0, rfc::kSabm | rfc::kPf); }
void StepLies() {
  std::vector<uint8_t> f = rfc::Frame(rfc::Address(0, true), rfc::kUih, {1, 2, 3, 4, 5});
  f[2] = 100 << 1 | 1;  // says 100, carries 5
  Queue(f);
  f[2] = 2 << 1 | 1;  // says 2
  Queue(f);
  std::vector<uint8_t> g = rfc::Frame(rfc::Address(0, true), rfc::kUih, Bytes(200, 1));
  g[3] = 0xFF;  // a 2-byte length far beyond the buffer
  Queue(g);
  std::vector<uint8_t> pn = rfc::Mcc(rfc::kPn, true, rfc::PnValue(g_dlci, 0xF0, 127, 7));
  pn.resize(5);  // the message says 8 value bytes, 3 are there
  Cmd(0, rfc::kUih, pn);
  Cmd(0, rfc::kUih, {0x80 | 2, 0x01});                    // type byte with EA = 0
  Cmd(0, rfc::kUih, {});                                   // empty control message
  SendMcc(0x40, true, {});                                     // unknown type, command: NSC 0x43
  SendMcc(0x40, false, {});                                    // unknown type, response: dropped
  SendMcc(rfc::kMsc, true, {});                                // MSC without its DLCI byte
  SendMcc(rfc::kRpn, true, {DlciByte(g_dlci), 1, 2});          // RPN of a bad length
  SendMcc(rfc::kFcon, true, {1});                              // FCon with a value
}
void StepPn() {
  SendMcc(rfc::kPn, true, rfc::PnValue(g_dlci, 0xF0, 0, 7));
  SendMcc(rfc::kPn, true, rfc::PnValue(g_dlci, 0xF0, 65535, 7));
  SendMcc(rfc::kPn, true, rfc::PnValue(g_dlci, 0xF0, 22, 7));
  SendMcc(rfc::kPn, true, rfc::PnValue(1, 0xF0, 127, 7));
  SendMcc(rfc::kPn, true, rfc::PnValue(62, 0xF0, 127, 7));
  SendMcc(rfc::kPn, false, rfc::PnValue(g_dlci, 0xE0, 22, 7));  // a bad response: dropped
}
void StepUnknown() {
  Cmd(58, rfc::kSabm | rfc::kPf);                      // no server on channel 29: DM
  Cmd(40, rfc::kUih, {1, 2, 3});                        // data for no DLC: DM
  Cmd(42, rfc::kDisc | rfc::kPf);                       // DISC for no DLC: DM
  Queue(rfc::Frame(rfc::Address(44, false), rfc::kUa | rfc::kPf, {}));  // a stray response: dropped
  Queue(rfc::Frame(rfc::Address(46, false), rfc::kDm, {}));
}
void StepSabm31() {
  Cmd(62, rfc::kSabm | rfc::kPf);  // server channel 31, both directions: DM
  Cmd(63, rfc::kSabm | rfc::kPf);
}
void StepFlood() {
  g_quiet = true;
  for (int round = 0; round < 16; ++round) {
    for (uint8_t d = 1; d < 64; ++d) {
      if (d == g_dlci || d == g_dlci + 1) continue;
      Cmd(d, rfc::kSabm | rfc::kPf);
    }
  }
}
void StepFloodDisc() {
  for (uint8_t d = 2; d < 62; ++d) {
    if (d != g_dlci && d != g_dlci + 1) Cmd(d, rfc::kDisc | rfc::kPf);
  }
}
void StepDlc() {
  g_quiet = false;
  SendMcc(rfc::kPn, true, rfc::PnValue(g_dlci, 0xF0, 127, 7));
}
void StepDlcSabm() { Cmd(g_dlci, rfc::kSabm | rfc::kPf); }
void StepDlcMsc() { SendMcc(rfc::kMsc, true, {DlciByte(g_dlci), 0x8D}); }
void StepCredits() {
  // With the PN's 7, exactly 65536 credits: a 16-bit count that wrapped
  // would now be 0.
  for (int i = 0; i < 256; ++i) Cmd(g_dlci, rfc::kUih | rfc::kPf, {}, 255);
  Cmd(g_dlci, rfc::kUih | rfc::kPf, {}, 249);
}
// The test has the daemon send meanwhile; what arrives is counted.
void StepRecv() {}
// Aggregate flow off, then on again: the daemon holds its data meanwhile.
void StepFcoff() { SendMcc(rfc::kFcoff, true, {}); }
void StepFcon() { SendMcc(rfc::kFcon, true, {}); }
void StepOverrun() {
  // 200 frames where 7 credits were granted.
  g_quiet = true;
  for (int i = 0; i < 200; ++i) Cmd(g_dlci, rfc::kUih, Bytes(127, static_cast<uint8_t>(i)));
}
void StepBig() {
  g_quiet = false;
  Cmd(g_dlci, rfc::kUih, Bytes(1000, 7));  // beyond the negotiated 127
  Cmd(g_dlci, rfc::kUih, Bytes(1685, 8));  // the most the channel carries
  std::vector<uint8_t> f = rfc::Frame(rfc::Address(g_dlci, true), rfc::kUih, Bytes(1685, 9));
  f[2] = static_cast<uint8_t>((1000 << 1) & 0xFF);  // the length says 1000
  f[3] = static_cast<uint8_t>(1000 >> 7);
  Queue(f);
}
void StepTest() {
  g_test_value = Bytes(300, 3);
  SendMcc(rfc::kTest, true, g_test_value);
}
void StepCloseMid() {
  SendMcc(rfc::kPn, true, rfc::PnValue(static_cast<uint8_t>(g_dlci + 2), 0xF0, 127, 7));
  Cmd(static_cast<uint8_t>(g_dlci + 2), rfc::kSabm | rfc::kPf);
  Cmd(g_dlci, rfc::kUih, Bytes(100, 1));
  Cmd(g_dlci, rfc::kDisc | rfc::kPf);
  Pump();
  // Gone before any of it is answered.
  L2CA_DisconnectReq(g_cid);
  Closed("closed");
}
void StepOpen() { Connect(); }
void StepAgainPn() { SendMcc(rfc::kPn, true, rfc::PnValue(g_dlci, 0xF0, 500, 7)); }
void StepAgainData() {
  SendMcc(rfc::kMsc, true, {DlciByte(g_dlci), 0x8D});
  for (int i = 0; i < 5; ++i) Cmd(g_dlci, rfc::kUih | rfc::kPf, Bytes(200, static_cast<uint8_t>(i)), i == 0 ? 10 : 0);
}
void StepAgainDisc() { Cmd(g_dlci, rfc::kDisc | rfc::kPf); }
void StepAgainDisc0() { Cmd(0, rfc::kDisc | rfc::kPf); }
void StepEnd() {
  L2CA_DisconnectReq(g_cid);
  Closed("closed");
}

const Step kSteps[] = {
    {"open", StepOpen, 1, true},           {"short", StepShort, 1, true},
    {"badfcs", StepBadFcs, 1, true},       {"sabm0", StepSabm0, 1, true},
    {"lies", StepLies, 1, true},           {"pn", StepPn, 1, true},
    {"unknown", StepUnknown, 1, true},     {"sabm31", StepSabm31, 1, true},
    {"flood", StepFlood, 2, true},
    {"flooddisc", StepFloodDisc, 2, true}, {"dlc", StepDlc, 1, true},
    {"dlcsabm", StepDlcSabm, 1, true},     {"dlcmsc", StepDlcMsc, 1, true},
    {"credits", StepCredits, 1, true},     {"recv", StepRecv, 4, true},
    {"fcoff", StepFcoff, 1, true},         {"recvoff", StepRecv, 3, true},
    {"fcon", StepFcon, 2, true},
    {"overrun", StepOverrun, 2, true},
    {"big", StepBig, 1, true},             {"test", StepTest, 1, true},
    {"closemid", StepCloseMid, 3, false},  {"reopen", StepOpen, 1, true},
    {"againsabm0", StepSabm0, 1, true},    {"againpn", StepAgainPn, 1, true},
    {"againsabm", StepDlcSabm, 1, true},   {"againdata", StepAgainData, 2, true},
    {"againdisc", StepAgainDisc, 1, true}, {"againdisc0", StepAgainDisc0, 1, true},
    {"end", StepEnd, 1, false},
};
size_t g_step = 0;
bool g_waiting = false;  // the current step's frames are out; its timer is to start

void EndStep(tGKI_TIMER_LIST_ENTRY*);

void StartStep() {
  if (g_step >= std::size(kSteps)) {
    Note("steps done");
    return;
  }
  const Step& s = kSteps[g_step];
  g_c = Counts{};
  Note("step %s", s.name);
  s.run();
  Pump();
  g_waiting = true;
}

std::atomic<bool> g_tick_posted{false};

void Tick(BT_HDR* p) {
  GKI_freebuf(p);
  g_tick_posted = false;
  Pump();
  if (!g_waiting || g_step >= std::size(kSteps)) return;
  const Step& s = kSteps[g_step];
  if (!g_q.empty() || (s.needs_open && !g_open)) return;
  g_waiting = false;
  g_step_tle.param = reinterpret_cast<uintptr_t>(&EndStep);
  btu_start_timer(&g_step_tle, BTU_TTYPE_USER_FUNC, static_cast<uint32_t>(s.wait_s));
}

void EndStep(tGKI_TIMER_LIST_ENTRY*) {
  const Counts& c = g_c;
  Note("stats %s ua=%d dm=%d sabm=%d disc=%d uih=%d nsc=%d nsc_types=%s pn=%d pn_last=%s msc=%d rls=%d rls_status=%s "
       "test=%d test_echo=%s data=%ld credits=%ld other=%d open=%d",
       kSteps[g_step].name, c.ua, c.dm, c.sabm, c.disc, c.uih, c.nsc, c.nsc_types.c_str(), c.pn, c.pn_last.c_str(),
       c.msc, c.rls, c.rls_status.c_str(), c.test, c.test_echo.c_str(), c.data, c.credits, c.other, g_open);
  ++g_step;
  StartStep();
}

uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) {
    BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  }
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;
  btm_cb.devcb.loc_io_caps = 3;
  BTM_SecRegister(&kPairingUser);
  BTM_SetSecurityLevel(TRUE, "rfc_raw_peer", 39, BTM_SEC_NONE, kPsm, BTM_SEC_PROTO_RFCOMM, 0);
  Note("register %04x", L2CA_Register(kPsm, &g_info));  // the node's own RFCOMM steps aside
  btu_register_event_range(kPumpClass, Tick);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (g_tick_posted.exchange(true)) continue;  // one at a time: no pile of ticks in the pool
      auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
      if (m == nullptr) {
        g_tick_posted = false;
        continue;
      }
      *m = BT_HDR{};
      m->event = kPumpClass;
      GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
    }
  }).detach();
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  StartStep();
}

}  // namespace

int main(int argc, char** argv) {
  g_out = std::getenv("RAW_PEER_OUT");
  if (g_out == nullptr || !hvp::test::parse_peer_addr(std::getenv("RAW_PEER_ADDR"), g_peer)) {
    std::fprintf(stderr, "rfc_raw_peer: RAW_PEER_OUT and RAW_PEER_ADDR are needed\n");
    return 2;
  }
  if (const char* scn = std::getenv("RAW_PEER_SCN")) g_scn = static_cast<uint8_t>(std::atoi(scn));
  if (g_scn < 1 || g_scn > 29) return 2;
  g_dlci = static_cast<uint8_t>(2 * g_scn);
  hvp::test::start_when_up(&g_up_tle, &OnUp);
  return hvpd_main(argc, argv);
}
