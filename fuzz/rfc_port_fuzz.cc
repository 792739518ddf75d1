// Received RFCOMM frames through the multiplexer, the DLC machine and the
// port layer of one stack, with a listening server port on channel 3 whose
// user reads, writes and signals as the input says. The peer has opened and
// configured the L2CAP channel; then byte 0 picks the peer's L2CAP MTU and
// the server's user (bit 0: a data callback instead of reading the queue),
// and the rest is a list of operations:
//   op % 8 == 0, 1   a frame of (next byte) bytes from the peer
//   op % 8 == 2      a frame of (next two bytes, up to 2000) bytes
//   op % 8 == 3      L2CAP congestion on or off (next byte bit 0)
//   op % 8 == 4      a running timer expires (next byte picks which)
//   op % 8 == 5      a port API call on a port (next two bytes)
//   op % 8 == 6      a client port to the peer's channel (next byte)
//   op % 8 == 7      a port is closed by its user (next byte)
// The channel is lost at the end and every server removed. Every frame the
// stack writes must be a sound frame (address, length, FCS, size within the
// peer's MTU), and every buffer must be back in its pool.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// L2CAP is played by the target: its channel calls below RFCOMM write into
// sdpfuzz::written and deliver nothing.
#include "fuzz/sdp_fuzz_l2cap.h"

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "fuzz/decode_fuzz_util.h"
#include "rfcomm/port_api.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "tests/support/rfc_frames.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kLcid = 0x41;
uint16_t g_peer_mtu = 672;
bool g_read = true;

struct Cursor {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool more() const { return at < n; }
  uint8_t u8() { return at < n ? p[at++] : 0; }
};

void EventCb(uint32_t events, uint16_t h) {
  if (!g_read || !(events & PORT_EVT_RX_DATA)) return;
  uint8_t buf[512];
  for (int i = 0; i < 64; ++i) {
    uint16_t n = 0;
    if (PORT_ReadData(h, buf, sizeof buf, &n) != PORT_SUCCESS || n == 0) break;
  }
}
int DataCb(uint16_t, void*, uint16_t) { return 0; }
void MgmtCb(uint32_t, uint16_t) {}

void Arm(uint16_t h, bool data_cb) {
  PORT_SetEventCallback(h, EventCb);
  PORT_SetEventMask(h, 0x3FFFF);
  if (data_cb) PORT_SetDataCallback(h, DataCb);
}

// A frame the stack sent: one whole RFCOMM frame with a good FCS.
void Check(const std::vector<uint8_t>& f) {
  if (f.size() < 4 || f.size() > static_cast<size_t>(g_peer_mtu)) __builtin_trap();
  if (!(f[0] & 1)) __builtin_trap();
  const uint8_t type = f[1] & 0xEF;
  if (type != hvp::test::rfc::kSabm && type != hvp::test::rfc::kUa && type != hvp::test::rfc::kDm &&
      type != hvp::test::rfc::kDisc && type != hvp::test::rfc::kUih) {
    __builtin_trap();
  }
  size_t len = f[2] >> 1, hdr = 3;
  if (!(f[2] & 1)) {
    len += static_cast<size_t>(f[3]) << 7;
    hdr = 4;
  }
  const bool credit = type == hvp::test::rfc::kUih && (f[1] & 0x10) && (f[0] >> 2) != 0;
  const size_t body = f.size() - hdr - 1;
  if (len != body && !(credit && len + 1 == body)) __builtin_trap();
  const size_t covered = type == hvp::test::rfc::kUih ? 2 : 3;
  if (f.back() != hvp::test::rfc::Crc8(f.data(), covered)) __builtin_trap();
}

void Frame(Cursor& c, size_t n) {
  auto* b = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + 8 + n)));
  if (b == nullptr) return;
  *b = BT_HDR{};
  b->offset = L2CAP_MIN_OFFSET + 8;
  b->len = static_cast<uint16_t>(n);
  for (size_t i = 0; i < n; ++i) bt_hdr_data(b)[i] = c.u8();
  RFCOMM_BufDataInd(kLcid, b);
}

// Lets a running timer of the RFCOMM blocks expire, as the protocol task would.
void Expire(uint8_t which) {
  std::vector<tGKI_TIMER_LIST_ENTRY*> running;
  for (tRFC_MCB& m : rfc_cb.rfc_mcb) {
    if (m.tle.in_use) running.push_back(&m.tle);
  }
  for (tPORT& p : rfc_cb.port) {
    if (p.rfc.tle.in_use) running.push_back(&p.rfc.tle);
  }
  if (running.empty()) return;
  tGKI_TIMER_LIST_ENTRY* t = running[which % running.size()];
  btu_stop_timer(t);
  rfcomm_process_timeout(t);
}

void PortCall(uint8_t what, uint16_t h, Cursor& c) {
  uint8_t buf[2100];
  uint16_t n = 0;
  switch (what % 10) {
    case 0: {
      const uint16_t len = static_cast<uint16_t>(c.u8() * 8 + 1);
      std::memset(buf, what, len);
      PORT_WriteData(h, buf, len, &n);
      break;
    }
    case 1: PORT_ReadData(h, buf, static_cast<uint16_t>(c.u8() * 8), &n); break;
    case 2: PORT_FlowControl(h, c.u8() & 1); break;
    case 3: PORT_Control(h, c.u8() % 11); break;
    case 4: PORT_Purge(h, static_cast<uint8_t>(c.u8() & 3)); break;
    case 5: PORT_SendError(h, c.u8()); break;
    case 6: {
      tPORT_QUEUE_STATUS qs{};
      uint16_t errs = 0;
      PORT_ClearError(h, &errs, &qs);
      break;
    }
    case 7: {
      const uint16_t len = static_cast<uint16_t>(c.u8() * 4);
      std::memset(buf, what, len);
      PORT_Test(h, buf, len);
      break;
    }
    case 8: {
      tPORT_STATE st{};
      if (PORT_GetState(h, &st) == PORT_SUCCESS) {
        st.baud_rate = c.u8();
        PORT_SetState(h, &st);
      }
      break;
    }
    default: {
      BT_HDR* p = nullptr;
      PORT_Read(h, &p);
      if (p != nullptr) GKI_freebuf(p);
      break;
    }
  }
}

void DrainWritten() {
  for (const auto& f : sdpfuzz::written) Check(f);
  sdpfuzz::written.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t free_at_start[5];
  static const bool init = [] {
    decode_fuzz::quiet_log();
    GKI_init();
    btu_cb = tBTU_CB{};
    GKI_init_timer_list(&btu_cb.timer_queue);
    btu_set_acl_buf_size(1021, 4);
    btm_init();
    btm_cb.trace_level = 0;
    btm_cb.devcb.state = BTM_DEV_STATE_READY;
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    BTM_SetSecurityLevel(FALSE, "fz", 50, BTM_SEC_NONE, 3, BTM_SEC_PROTO_RFCOMM, 0);
    for (uint8_t scn = 1; scn <= 30; ++scn) {
      BTM_SetSecurityLevel(FALSE, "fz", static_cast<uint8_t>(50 + scn), BTM_SEC_NONE, 3, BTM_SEC_PROTO_RFCOMM, scn);
      BTM_SetSecurityLevel(TRUE, "fz", static_cast<uint8_t>(50 + scn), BTM_SEC_NONE, 3, BTM_SEC_PROTO_RFCOMM, scn);
    }
    for (uint8_t i = 0; i < 5; ++i) free_at_start[i] = GKI_poolfreecount(i);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  Cursor c{data, size};
  const uint8_t cfg = c.u8();
  g_peer_mtu = static_cast<uint16_t>(cfg & 0x80 ? 1691 : 23 + (cfg >> 1) * 8);
  g_read = !(cfg & 1);

  GKI_init_timer_list(&btu_cb.timer_queue);
  RFCOMM_Init();
  rfc_cb.trace_level = 0;
  BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t server = 0;
  RFCOMM_CreateConnection(0x1101, 3, TRUE, static_cast<uint16_t>((cfg & 0x6) * 200), any, &server, MgmtCb);
  Arm(server, cfg & 1);

  // The peer opens and configures the multiplexer's channel.
  RFCOMM_ConnectInd(kPeer, kLcid, 3, 1);
  tL2CAP_CFG_INFO peer{};
  peer.mtu_present = (cfg & 0x80) || (cfg >> 1) != 0;
  peer.mtu = g_peer_mtu;
  if (!peer.mtu_present) g_peer_mtu = 666 + 6;  // (the answer clears the option in the record)
  RFCOMM_ConfigInd(kLcid, &peer);
  tL2CAP_CFG_INFO ok{};
  RFCOMM_ConfigCnf(kLcid, &ok);
  DrainWritten();

  std::vector<uint16_t> ports = {server};
  while (c.more()) {
    const uint8_t op = c.u8();
    switch (op % 8) {
      case 0:
      case 1: Frame(c, c.u8()); break;
      case 2: {
        const size_t n = (static_cast<size_t>(c.u8()) << 8 | c.u8()) % 2001;
        Frame(c, n);
        break;
      }
      case 3: RFCOMM_CongestionStatusInd(kLcid, c.u8() & 1); break;
      case 4: Expire(c.u8()); break;
      case 5: {
        const uint8_t what = c.u8();
        PortCall(what, ports[c.u8() % ports.size()], c);
        break;
      }
      case 6: {
        uint16_t h = 0;
        if (RFCOMM_CreateConnection(0x1101, static_cast<uint8_t>(c.u8() % 32), FALSE, 0, kPeer, &h, MgmtCb) ==
            PORT_SUCCESS) {
          Arm(h, false);
          ports.push_back(h);
        }
        break;
      }
      default: RFCOMM_RemoveConnection(ports[c.u8() % ports.size()]); break;
    }
    DrainWritten();
  }

  // The channel goes; nothing may stay behind.
  RFCOMM_DisconnectInd(kLcid, FALSE);
  for (uint16_t h = 1; h <= 30; ++h) RFCOMM_RemoveServer(h);
  DrainWritten();
  for (int i = 0; i < 2; ++i) {
    if (rfc_cb.rfc_mcb[i].state != 0) rfc_release_multiplexer_channel(&rfc_cb.rfc_mcb[i]);
  }
  for (uint8_t i = 0; i < 5; ++i) {
    if (GKI_poolfreecount(i) != free_at_start[i]) __builtin_trap();  // a buffer was lost
  }
  return 0;
}
