// The HID host's receive path from a device: byte 0 picks the set-up (bits
// 0-2: the remote MTU, 48 + 84 * n; bits 3-5: the module's pending
// transaction; bit 6: boot protocol mode; bit 7: echo each report back as a
// SET_REPORT); the rest is a chain of frames, each a byte (bit 7: control
// channel, bits 0-6: length) then that many bytes. Frames go to the HID host
// protocol's data callback of a connected device; its events run through the
// module's actions of a connected block and every report through the
// boot-report parser.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/l2c_fuzz_sink.h"
#include "hid/hidh_int.h"
#include "profiles/hh/bta_hh_int.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kCtrl = 0x0040, kIntr = 0x0041;
bool g_echo = false;

void AppSink(uint8_t, tBTA_HH* p) {
  volatile uint8_t sink = p->status;
  (void)sink;
}

void HidCb(uint8_t h, uint8_t event, uint32_t data, BT_HDR* p) {
  tBTA_HH_DATA m{};
  uint16_t ev = 0;
  switch (event) {
    case HID_HDEV_EVT_INTR_DATA:
      ev = BTA_HH_INT_DATA_EVT;
      break;
    case HID_HDEV_EVT_CTRL_DATA:
      ev = BTA_HH_INT_CTRL_DATA;
      break;
    case HID_HDEV_EVT_HANDSHAKE:
      ev = BTA_HH_INT_HANDSK_EVT;
      break;
    case HID_HDEV_EVT_CLOSE:
      ev = BTA_HH_INT_CLOSE_EVT;
      break;
    default:
      if (p != nullptr) GKI_freebuf(p);
      return;
  }
  if (p != nullptr) {
    tBTA_HH_BOOT_RPT rpt;
    BTA_HhParseBootRpt(&rpt, bt_hdr_data(p), p->len);
    if (g_echo && p->len > 0) {
      auto* e = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 16 + p->len)));
      if (e != nullptr) {
        *e = BT_HDR{};
        e->offset = 16;
        e->len = p->len;
        std::memcpy(bt_hdr_data(e), bt_hdr_data(p), p->len);
        HID_HostWriteDev(h, HID_TRANS_SET_REPORT, 2, 0, 0, e);
      }
    }
  }
  m.hdr.event = ev;
  m.hdr.layer_specific = h;
  m.hid_cback.data = data;
  m.hid_cback.p_data = p;
  bta_hh_sm_execute(&bta_hh_cb.kdev[0], ev, &m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    l2cfuzz::init_lower();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  l2cfuzz::reset_l2cap();
  const uint8_t mode = data[0];
  g_echo = (mode & 0x80) != 0;

  HID_HostInit();
  HID_SetTraceLevel(0);
  HID_HostRegister(HidCb);
  uint8_t h = 0;
  HID_HostAddDev(kPeer, HID_VIRTUAL_CABLE, &h);
  tHID_HOST_DEV_CTB& d = hh_cb.devices[h];
  d.state = HID_DEV_CONNECTED;
  d.conn.conn_state = HID_CONN_STATE_CONNECTED;
  d.conn.ctrl_cid = kCtrl;
  d.conn.intr_cid = kIntr;
  d.conn.rem_mtu_size = static_cast<uint16_t>(48 + 84 * (mode & 0x07));

  std::memset(&bta_hh_cb, 0, sizeof bta_hh_cb);
  bta_hh_cb.p_cback = AppSink;
  for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i) {
    bta_hh_cb.kdev[i].index = i;
    bta_hh_cb.kdev[i].state = BTA_HH_IDLE_ST;
    bta_hh_cb.kdev[i].hid_handle = BTA_HH_INVALID_HANDLE;
    bta_hh_cb.cb_index[i] = BTA_HH_IDX_INVALID;
  }
  tBTA_HH_DEV_CB& b = bta_hh_cb.kdev[0];
  b.state = BTA_HH_CONN_ST;
  b.in_use = TRUE;
  b.hid_handle = h;
  b.app_id = 2;
  b.sub_class = 0x40;
  b.mode = (mode & 0x40) ? BTA_HH_PROTO_BOOT_MODE : BTA_HH_PROTO_RPT_MODE;
  std::memcpy(b.addr, kPeer, BD_ADDR_LEN);
  constexpr uint16_t kPending[] = {0, BTA_HH_OPEN_EVT, 4, 5, 6, 7, 8, 9};
  b.w4_evt = kPending[(mode >> 3) & 0x07];
  bta_hh_cb.cb_index[h] = 0;
  bta_hh_cb.cnt_num = 1;

  size_t pos = 1;
  while (pos < size) {
    const uint8_t f = data[pos++];
    const size_t n = f & 0x7F;
    const size_t take = n < size - pos ? n : size - pos;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p == nullptr) break;
    *p = BT_HDR{};
    p->offset = L2CAP_MIN_OFFSET;
    p->len = static_cast<uint16_t>(take);
    std::memcpy(bt_hdr_data(p), data + pos, take);
    pos += take;
    hst_reg_info.pL2CA_DataInd_Cb((f & 0x80) ? kCtrl : kIntr, p);
  }
  for (tBTA_HH_DEV_CB& k : bta_hh_cb.kdev) {
    if (k.dscp_info.descriptor != nullptr) GKI_freebuf(k.dscp_info.descriptor);
  }
  std::memset(&bta_hh_cb, 0, sizeof bta_hh_cb);
  HID_HostDeregister();
  return 0;
}
