// The daemon with AVRCP on the project's own AVCTP, for the AVRCP system
// test. AVRC_PEER_MODE "target": AVCTP through the arbiter with a control
// MTU of 48 (so the controller cuts long messages), the target record, a
// waiting target connection; pass-through PLAY, PAUSE, STOP, FORWARD and
// BACKWARD are ACCEPTED, any other operation NOT IMPLEMENTED; vendor-dependent
// commands are checked and echoed ACCEPTED. "control": connects to
// AVRC_PEER_ADDR and runs UNIT INFO, SUBUNIT INFO, the five operations, an
// unknown operation, a 200-byte vendor-dependent command, then opens the
// browsing channel and sends two browsing commands on it (SetBrowsedPlayer,
// and PDU 0x33 that no version defines), noting each browsing frame it gets
// ("browse rx cr%u HEX") and "done" after the second. AVRC_PEER_PAIR=yes answers pairing with display and
// yes/no, saying yes. "hostile" (pairing as above) opens a raw L2CAP channel
// on AVCTP's PSM to AVRC_PEER_ADDR and sends a command for an unknown PID, a
// start packet claiming no packets, a continue and an end with no start, a
// start claiming 200 packets cut short, 300 unknown-PID commands at once and,
// 3 s later, a UNIT INFO command; every frame it receives is noted ("rx HEX").
// "keys" (a controller like "control") presses and releases each operation
// of AVRC_PEER_KEYS (hex ids, blank-separated; an id ending in '+' is pressed
// and never released), one after the other, as a headset's buttons do, once
// the file AVRC_PEER_KEYS_GO names exists (at once when unset; looked for
// every second): "key %02x pressed rsp R" and
// "key %02x released rsp R" for the answers, then "keys done".
// Progress lines go to AVRC_PEER_OUT.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "avctp/avct_api.h"
#include "avctp/avct_int.h"
#include "avctp/avrc_api.h"
#include "devmgr/btm_int.h"
#include "profiles/sys/bta_ar.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/peer_daemon.h"

namespace {

bool g_control = false;
bool g_pair = false;  // answers pairing (a daemon's target asks for an authenticated link)
BD_ADDR g_peer{};
const char* g_out = nullptr;
tGKI_TIMER_LIST_ENTRY g_tle;
uint8_t g_handle = 0xFF;
int g_step = 0;
constexpr uint8_t kOps[] = {0x44, 0x46, 0x45, 0x4B, 0x4C, 0x20};
constexpr uint16_t kVendorLen = 200;

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

uint8_t VendorByte(uint16_t i) { return static_cast<uint8_t>(i * 13 + 7); }

// The keys mode's operations, and the step within them (press, release).
// Each step is {operation, key state}.
std::vector<std::pair<uint8_t, uint8_t>> g_keys;
bool g_keys_mode = false;

void NextKey() {
  const size_t s = static_cast<size_t>(g_step++);
  if (s >= g_keys.size()) {
    Note("keys done");
    return;
  }
  tAVRC_MSG_PASS m{};
  m.op_id = g_keys[s].first;
  m.state = g_keys[s].second;
  AVRC_PassCmd(g_handle, static_cast<uint8_t>(s % 16), &m);
}

tGKI_TIMER_LIST_ENTRY g_keys_tle;
void KeysLater(tGKI_TIMER_LIST_ENTRY*) {
  if (access(std::getenv("AVRC_PEER_KEYS_GO"), F_OK) == 0) {
    NextKey();
    return;
  }
  g_keys_tle.param = reinterpret_cast<uintptr_t>(&KeysLater);
  btu_start_timer(&g_keys_tle, BTU_TTYPE_USER_FUNC, 1);
}

void Next() {
  if (g_keys_mode) {
    NextKey();
    return;
  }
  const int s = g_step++;
  if (s == 0) {
    Note("unit cmd %u", AVRC_UnitCmd(g_handle, 1));
  } else if (s == 1) {
    Note("subunit cmd %u", AVRC_SubCmd(g_handle, 2, 0));
  } else if (s < 2 + static_cast<int>(sizeof kOps)) {
    tAVRC_MSG_PASS m{};
    m.op_id = kOps[s - 2];
    Note("pass cmd %02x %u", m.op_id, AVRC_PassCmd(g_handle, static_cast<uint8_t>(3 + s - 2), &m));
  } else if (s == 2 + static_cast<int>(sizeof kOps)) {
    static uint8_t data[kVendorLen];
    for (uint16_t i = 0; i < kVendorLen; ++i) data[i] = VendorByte(i);
    tAVRC_MSG_VENDOR v{};
    v.hdr.ctype = AVRC_CMD_CTRL;
    v.hdr.subunit_type = AVRC_SUB_PANEL;
    v.company_id = 0x001958;
    v.p_vendor_data = data;
    v.vendor_len = kVendorLen;
    Note("vendor cmd %u", AVRC_VendorCmd(g_handle, 12, &v));
  } else {
    Note("browse %u", AVCT_CreateBrowse(g_handle, AVCT_INT));
  }
}

std::string HexOf(const BT_HDR* p) {
  std::string hex;
  char b[4];
  for (uint16_t i = 0; i < p->len && i < 32; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i == 0 ? "" : " ", bt_hdr_data(p)[i]);
    hex += b;
  }
  return hex;
}

// Browsing frames are noted here; AV/C frames go on to AVRCP.
int g_browse_rx = 0;
void BrowseTap(uint8_t h, uint8_t label, uint8_t cr, BT_HDR* p) {
  if (p == nullptr || p->layer_specific != AVCT_DATA_BROWSE) {
    avrc_msg_cback(h, label, cr, p);
    return;
  }
  Note("browse rx cr%u %s", cr, HexOf(p).c_str());
  GKI_freebuf(p);
  if (++g_browse_rx == 2) Note("done");
}

void BrowseCmd(uint8_t h, uint8_t label, const std::vector<uint8_t>& pdu) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->offset = AVRC_MSG_OFFSET;
  p->len = static_cast<uint16_t>(pdu.size());
  p->layer_specific = AVCT_DATA_BROWSE;
  std::memcpy(bt_hdr_data(p), pdu.data(), pdu.size());
  Note("browse cmd %u", AVCT_MsgReq(h, label, AVCT_CMD, p));
}

void Ctrl(uint8_t h, uint8_t event, uint16_t result, const BD_ADDR) {
  Note("event h%u %u r%u", h, event, result);
  if (event == AVRC_BROWSE_OPEN_IND_EVT) {
    Note("browse open mtu %u", AVCT_GetBrowseMtu(h));
    if (g_control) {
      BrowseCmd(h, 1, {0x70, 0x00, 0x02, 0x00, 0x01});  // SetBrowsedPlayer, player 1
      BrowseCmd(h, 2, {0x33, 0x00, 0x00});
    }
  }
  if (g_control && event == AVRC_OPEN_IND_EVT && result == 0) {
    if (g_keys_mode && std::getenv("AVRC_PEER_KEYS_GO") != nullptr) {
      Note("keys waiting");
      KeysLater(nullptr);
      return;
    }
    Next();
  }
}

void Msg(uint8_t h, uint8_t label, uint8_t opcode, tAVRC_MSG* m) {
  if (!g_control) {
    if (opcode == AVRC_OP_PASS_THRU) {
      bool known = false;
      for (int i = 0; i < 5; ++i) known = known || kOps[i] == m->pass.op_id;
      m->pass.hdr.ctype = known ? AVRC_RSP_ACCEPT : AVRC_RSP_NOT_IMPL;
      Note("pass %02x st%u", m->pass.op_id, m->pass.state);
      AVRC_PassRsp(h, label, &m->pass);
    } else if (opcode == AVRC_OP_VENDOR) {
      bool ok = m->vendor.vendor_len == kVendorLen;
      for (uint16_t i = 0; ok && i < kVendorLen; ++i) ok = m->vendor.p_vendor_data[i] == VendorByte(i);
      Note("vendor len %u %s", m->vendor.vendor_len, ok ? "ok" : "BAD");
      m->vendor.hdr.ctype = AVRC_RSP_ACCEPT;
      m->vendor.vendor_len = 4;
      AVRC_VendorRsp(h, label, &m->vendor);
    }
    return;
  }
  if (opcode == AVRC_OP_UNIT_INFO) {
    Note("unit rsp %u type %u unit %u company %06x", m->hdr.ctype, m->unit.unit_type, m->unit.unit, m->unit.company_id);
  } else if (opcode == AVRC_OP_SUB_INFO) {
    Note("subunit rsp %u page %u panel %u type %u", m->hdr.ctype, m->sub.page, m->sub.panel, m->sub.subunit_type[0]);
  } else if (opcode == AVRC_OP_PASS_THRU && g_keys_mode) {
    Note("key %02x %s rsp %u", m->pass.op_id, m->pass.state != 0 ? "released" : "pressed", m->hdr.ctype);
  } else if (opcode == AVRC_OP_PASS_THRU) {
    Note("pass rsp %02x %u", m->pass.op_id, m->hdr.ctype);
  } else if (opcode == AVRC_OP_VENDOR) {
    Note("vendor rsp %u len %u", m->hdr.ctype, m->vendor.vendor_len);
  }
  Next();
}

// The hostile mode: AVCTP frames written by hand on a raw channel.
bool g_hostile = false;
uint16_t g_cid = 0;
int g_cfg = 0;

void RawSend(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + bytes.size())));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->offset = L2CAP_MIN_OFFSET;
  p->len = static_cast<uint16_t>(bytes.size());
  std::memcpy(bt_hdr_data(p), bytes.data(), bytes.size());
  L2CA_DataWrite(g_cid, p);
}

tGKI_TIMER_LIST_ENTRY g_later;
void UnitInfoLater(tGKI_TIMER_LIST_ENTRY*) {
  RawSend({0x60, 0x11, 0x0E, 0x01, 0xFF, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // UNIT INFO, label 6
  Note("unit info sent");
}

void Hostile() {
  const std::vector<uint8_t> avc = {0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x10};
  std::vector<uint8_t> f = {0x10, 0x12, 0x34};  // label 1, single command, PID 0x1234
  f.insert(f.end(), avc.begin(), avc.end());
  RawSend(f);
  RawSend({0x24, 0x00, 0x11, 0x0E, 0x01, 0x48, 0x00});  // start claiming no packets
  RawSend({0x38, 0x01, 0x02});                          // continue, no start
  RawSend({0x4C, 0x01, 0x02});                          // end, no start
  RawSend({0x54, 200, 0x11, 0x0E, 0x01, 0x48, 0x00});   // start claiming 200 packets
  RawSend({0x5C, 0x03});                                // ...ended after one
  for (int i = 0; i < 300; ++i) RawSend({static_cast<uint8_t>((i & 0x0F) << 4), 0x12, 0x34, 0x01, 0x48, 0x00});
  Note("hostile sent");
  // A while later, once the flood is through: does the target still answer?
  g_later.param = reinterpret_cast<uintptr_t>(&UnitInfoLater);
  btu_start_timer(&g_later, BTU_TTYPE_USER_FUNC, 3);
}

void RawConfigured() {
  if (++g_cfg == 2) Hostile();
}
void RawConnCfm(uint16_t lcid, uint16_t result) {
  Note("raw conn r%u", result);
  if (result != L2CAP_CONN_OK) return;
  g_cid = lcid;
  tL2CAP_CFG_INFO cfg{};
  L2CA_ConfigReq(lcid, &cfg);
}
void RawCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  RawConfigured();
}
void RawCfgCfm(uint16_t, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result == L2CAP_CFG_OK) RawConfigured();
}
void RawDiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  Note("raw closed");
}
void RawData(uint16_t, BT_HDR* p) {
  std::string hex;
  char b[3];
  for (uint16_t i = 0; i < p->len && i < 32; ++i) {
    std::snprintf(b, sizeof b, "%02x", bt_hdr_data(p)[i]);
    hex += b;
  }
  Note("rx %s", hex.c_str());
  GKI_freebuf(p);
}
const tL2CAP_APPL_INFO kRaw = {nullptr, RawConnCfm, nullptr, RawCfgInd, RawCfgCfm, RawDiscInd, nullptr, nullptr, RawData, nullptr, nullptr};

void OnUpHostile() {
  btm_cb.security_mode = 2;
  hvp::test::pair_as_display_yes_no();
  BTM_SetSecurityLevel(TRUE, "avrc_raw", AVCT_SEC_SERVICE, BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT | BTM_SEC_OUT_MITM,
                       AVCT_PSM, 0, 0);
  if (!L2CA_Register(AVCT_PSM, &kRaw)) Note("register failed");
  Note("raw open %u", L2CA_ConnectReq(AVCT_PSM, g_peer) != 0 ? 1 : 0);
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  if (g_hostile) {
    OnUpHostile();
    return;
  }
  btm_cb.security_mode = 2;  // service level: AVCTP's services ask for nothing here
  if (g_pair) hvp::test::pair_as_display_yes_no();
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  bta_ar_reg_avct(g_control ? 672 : 48, 672, 0, BTA_ID_AV);
  // The controller pairing brings an authenticated, encrypted link: a target
  // in security mode 4 waits for the connecting side to start that.
  if (g_pair && g_control)
    BTM_SetSecurityLevel(TRUE, "", AVCT_SEC_SERVICE,
                         BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT | BTM_SEC_OUT_MITM, AVCT_PSM, 0, 0);
  const tAVRC_CONN_CB cc = {Ctrl, Msg, 0x001958, g_control ? AVCT_INT : AVCT_ACP,
                            g_control ? AVRC_CT_CONTROL : AVRC_CT_TARGET};
  if (!g_control) {
    bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AV Remote Control Target", "hvpd", 0x0002, BTA_ID_AV);
    Note("open %u", AVRC_Open(&g_handle, &cc, nullptr));
    btsnd_hcic_write_scan_enable(0x02);
  }
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (g_control) {
    Note("open %u", AVRC_Open(&g_handle, &cc, g_peer));
    if (g_handle < AVCT_NUM_CONN) avct_cb.ccb[g_handle].cc.p_msg_cback = BrowseTap;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("AVRC_PEER_MODE");
  g_out = std::getenv("AVRC_PEER_OUT");
  if (mode == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "avrc_peer: AVRC_PEER_MODE and AVRC_PEER_OUT are needed\n");
    return 2;
  }
  g_hostile = std::strcmp(mode, "hostile") == 0;
  g_keys_mode = std::strcmp(mode, "keys") == 0;
  g_control = g_hostile || g_keys_mode || std::strcmp(mode, "control") == 0;
  if (const char* k = std::getenv("AVRC_PEER_KEYS")) {
    for (char* end = nullptr;; k = end) {
      const unsigned long v = std::strtoul(k, &end, 16);
      if (end == k) break;
      g_keys.emplace_back(static_cast<uint8_t>(v), 0);
      if (*end == '+') {
        ++end;  // held: never released
      } else {
        g_keys.emplace_back(static_cast<uint8_t>(v), 1);
      }
    }
  }
  if (const char* p = std::getenv("AVRC_PEER_PAIR")) g_pair = std::strcmp(p, "yes") == 0;
  if (g_control && !hvp::test::parse_peer_addr(std::getenv("AVRC_PEER_ADDR"), g_peer)) return 2;
  hvp::test::start_when_up(&g_tle, &OnUp);
  return hvpd_main(argc, argv);
}
