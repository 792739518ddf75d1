// A HID device (a keyboard) on hvpd's own stack, for the HID host system
// tests. It runs hvpd's start-up with the given arguments; once the device
// is up it offers a HID service record, serves PSMs 0x11 (control) and 0x13
// (interrupt), answers pairing as a user saying yes, and becomes
// connectable. Once both channels are open and configured it sends two
// keyboard input reports; it answers SET_IDLE, SET_PROTOCOL and SET_REPORT
// with a successful handshake and GET_REPORT with a feature report, and
// closes both channels on a virtual cable unplug. Every
// received message is noted ("rx ctrl HEX", "rx intr HEX"), as are "open",
// "sent reports" and "closed PSM". Lines go to HID_PEER_OUT.
// HID_PEER_FLOOD=N makes it hostile once open: N input reports written at
// once, then empty and one-byte frames on both channels, then (3 s later)
// the two reports as usual. HID_PEER_SDP=bad offers a record whose descriptor list
// is no sequence. HID_PEER_MTU=N asks for an MTU of N on both channels.
// HID_PEER_VUP=keep keeps both channels after an unplug ("unplug kept").
// HID_PEER_IO=none makes it a device without input and output (pairing by
// just works, an unauthenticated key) instead of one with a display and
// yes/no buttons.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "sdp/sdp_api.h"
#include "tests/support/peer_daemon.h"

namespace {

const char* g_out = nullptr;
int g_flood = 0;
bool g_bad_sdp = false;
int g_mtu = 0;  // 0: no MTU option
bool g_vup_keep = false;
bool g_no_io = false;
uint16_t g_ctrl = 0, g_intr = 0;
int g_cfg_done = 0;  // configurations finished, both ways on both channels
tGKI_TIMER_LIST_ENTRY g_tle, g_send_tle;

// A boot-protocol keyboard: modifiers, a reserved byte, six keys; LEDs out.
const uint8_t kDscp[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                         0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
                         0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75,
                         0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00,
                         0x29, 0x65, 0x81, 0x00, 0xC0};

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n && i < 64; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

void Send(uint16_t cid, const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + bytes.size())));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->offset = L2CAP_MIN_OFFSET;
  p->len = static_cast<uint16_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(bt_hdr_data(p), bytes.data(), bytes.size());
  L2CA_DataWrite(cid, p);
}

bool g_flooded = false;

void SendReports(tGKI_TIMER_LIST_ENTRY*) {
  if (g_flood > 0 && !g_flooded) {
    g_flooded = true;
    for (int i = 0; i < g_flood; ++i) Send(g_intr, {0xA1, 0x01, 0, 0, static_cast<uint8_t>(4 + i % 20), 0, 0, 0, 0, 0});
    for (uint16_t cid : {g_ctrl, g_intr}) {
      Send(cid, {});
      Send(cid, {0xA1});
      Send(cid, {0xB1});
      Send(cid, {0xF0, 0x01});
    }
    Note("flood sent %d", g_flood);
    // The usual reports a while later, once the host had time for the flood.
    btu_start_timer(&g_send_tle, BTU_TTYPE_USER_FUNC, 3);
    return;
  }
  Send(g_intr, {0xA1, 0x01, 0x02, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00});
  Send(g_intr, {0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  Note("sent reports");
}

void Configured() {
  if (++g_cfg_done < 4) return;
  Note("open");
  // A moment for the host's SET_IDLE and descriptor hand-over.
  g_send_tle.param = reinterpret_cast<uintptr_t>(&SendReports);
  btu_start_timer(&g_send_tle, BTU_TTYPE_USER_FUNC, 2);
}

void ConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t psm, uint8_t id) {
  (psm == 0x11 ? g_ctrl : g_intr) = lcid;
  if (psm == 0x11) g_cfg_done = 0;
  L2CA_ConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0);
  tL2CAP_CFG_INFO cfg{};
  if (g_mtu > 0) {
    cfg.mtu_present = TRUE;
    cfg.mtu = static_cast<uint16_t>(g_mtu);
  }
  L2CA_ConfigReq(lcid, &cfg);
  Note("conn psm %04x", psm);
}
void CfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  Configured();
}
void CfgCfm(uint16_t, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result != L2CAP_CFG_OK) {
    Note("cfg_cfm %d", p_cfg->result);
    return;
  }
  Configured();
}
void DiscInd(uint16_t lcid, BOOLEAN ack) {
  if (ack) L2CA_DisconnectRsp(lcid);
  Note("closed %s", lcid == g_ctrl ? "0011" : "0013");
}
void DiscCfm(uint16_t lcid, uint16_t) { Note("closed %s", lcid == g_ctrl ? "0011" : "0013"); }
void Data(uint16_t lcid, BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  const bool ctrl = lcid == g_ctrl;
  Note("rx %s %s len %u", ctrl ? "ctrl" : "intr", Hex(d, p->len).c_str(), p->len);
  if (ctrl && p->len > 0) {
    switch (d[0] >> 4) {
      case 4:  // GET_REPORT: a feature report
        Send(g_ctrl, {0xA3, 0x05, 0x06, 0x07});
        break;
      case 5:
      case 7:
      case 9:
        Send(g_ctrl, {0x00});
        break;
      case 1:  // virtual cable unplug: the device lets go of both channels
        if ((d[0] & 0x0F) == 5 && g_vup_keep) {
          Note("unplug kept");
        } else if ((d[0] & 0x0F) == 5) {
          L2CA_DisconnectReq(g_intr);
          L2CA_DisconnectReq(g_ctrl);
        }
        break;
      case 11:  // the end of a fragmented SET_REPORT
        if (p->len < 0x27F) Send(g_ctrl, {0x00});
        break;
      default:
        break;
    }
  }
  GKI_freebuf(p);
}
void Cong(uint16_t, BOOLEAN) {}

const tL2CAP_APPL_INFO kInfo = {ConnInd, nullptr, nullptr, CfgInd, CfgCfm, DiscInd, DiscCfm, nullptr, Data, Cong, nullptr};

void AddU8(uint32_t h, uint16_t id, uint8_t type, uint8_t v) { SDP_AddAttribute(h, id, type, 1, &v); }

void Record() {
  const uint32_t h = SDP_CreateRecord();
  const uint16_t cls = 0x1124;
  SDP_AddServiceClassIdList(h, 1, &cls);
  tSDP_PROTOCOL_ELEM pl[2] = {{UUID_PROTOCOL_L2CAP, 1, {0x11}}, {0x0011, 0, {}}};
  SDP_AddProtocolList(h, 2, pl);
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  const char name[] = "hvpd test keyboard";
  SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, sizeof name - 1, reinterpret_cast<const uint8_t*>(name));
  const uint8_t rel[2] = {0x01, 0x00}, ver[2] = {0x01, 0x11};
  SDP_AddAttribute(h, 0x0200, UINT_DESC_TYPE, 2, rel);
  SDP_AddAttribute(h, 0x0201, UINT_DESC_TYPE, 2, ver);
  AddU8(h, 0x0202, UINT_DESC_TYPE, 0x40);  // keyboard
  AddU8(h, 0x0203, UINT_DESC_TYPE, 0x00);
  AddU8(h, 0x0204, BOOLEAN_DESC_TYPE, 1);
  AddU8(h, 0x0205, BOOLEAN_DESC_TYPE, 1);
  AddU8(h, 0x020D, BOOLEAN_DESC_TYPE, 0);
  std::vector<uint8_t> list;
  if (g_bad_sdp) {
    list = {0x25, 0x03, 0x01, 0x02, 0x03};
    SDP_AddAttribute(h, 0x0206, TEXT_STR_DESC_TYPE, 3, list.data() + 2);
  } else {
    list = {0x35, static_cast<uint8_t>(4 + sizeof kDscp), 0x08, 0x22, 0x25, static_cast<uint8_t>(sizeof kDscp)};
    list.insert(list.end(), kDscp, kDscp + sizeof kDscp);
    SDP_AddAttribute(h, 0x0206, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(list.size()), list.data());
  }
}

void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;
  hvp::test::pair_as_display_yes_no();
  if (g_no_io) btm_cb.devcb.loc_io_caps = BTM_IO_CAP_NONE;
  for (uint16_t psm : {0x11, 0x13}) {
    BTM_SetSecurityLevel(FALSE, "hid_peer", static_cast<uint8_t>(psm == 0x11 ? 60 : 61), BTM_SEC_NONE, psm, 0, 0);
    BTM_SetSecurityLevel(TRUE, "hid_peer", static_cast<uint8_t>(psm == 0x11 ? 60 : 61), BTM_SEC_NONE, psm, 0, 0);
    if (!L2CA_Register(psm, &kInfo)) Note("register %04x failed", psm);
  }
  Record();
  btsnd_hcic_write_scan_enable(0x02);
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  Note("up");
}

}  // namespace

int main(int argc, char** argv) {
  g_out = std::getenv("HID_PEER_OUT");
  if (g_out == nullptr) {
    std::fprintf(stderr, "hid_peer: HID_PEER_OUT is needed\n");
    return 2;
  }
  if (const char* f = std::getenv("HID_PEER_FLOOD")) g_flood = std::atoi(f);
  if (g_flood < 0 || g_flood > 5000) g_flood = 5000;
  if (const char* s = std::getenv("HID_PEER_SDP")) g_bad_sdp = std::strcmp(s, "bad") == 0;
  if (const char* v = std::getenv("HID_PEER_VUP")) g_vup_keep = std::strcmp(v, "keep") == 0;
  if (const char* m = std::getenv("HID_PEER_MTU")) g_mtu = std::atoi(m) & 0xFFFF;
  if (const char* io = std::getenv("HID_PEER_IO")) g_no_io = std::strcmp(io, "none") == 0;
  hvp::test::start_when_up(&g_tle, &OnUp);
  return hvpd_main(argc, argv);
}
