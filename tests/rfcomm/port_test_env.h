// The port layer's test fixture: a fresh kernel and RFCOMM control block,
// recording callbacks, and helpers that bring a client or server port up
// through the indications RFCOMM gives (the fake of port_fake_rfc.h plays the
// RFCOMM side). Include port_fake_rfc.h in the test source before this.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rfcomm/port_api.h"
#include "rfcomm/port_ext.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "runtime/gki/gki.h"

namespace porttest {

struct Ev {
  uint32_t bits;
  uint16_t handle;
  bool operator==(const Ev&) const = default;
};

inline std::vector<Ev> g_events;
inline std::vector<Ev> g_mgmt;  // code, handle
inline std::vector<Bytes> g_data_cb;

inline void EvCb(uint32_t ev, uint16_t h) { g_events.push_back({ev, h}); }
inline void MgmtCb(uint32_t code, uint16_t h) { g_mgmt.push_back({code, h}); }
inline int DataCb(uint16_t, void* p, uint16_t len) {
  const auto* b = static_cast<const uint8_t*>(p);
  g_data_cb.emplace_back(b, b + len);
  return 0;
}

inline constexpr BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0F, 0x10, 0x01};
inline constexpr BD_ADDR kPeer2 = {0x00, 0x1B, 0xDC, 0x0F, 0x10, 0x02};
inline constexpr uint32_t kAllEvents = 0x3FFFF;

// A received data buffer as RFCOMM hands it up.
inline BT_HDR* RxBuf(const Bytes& b) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = 12;
  p->len = static_cast<uint16_t>(b.size());
  p->event = 0;
  p->layer_specific = 0;
  if (!b.empty()) std::memcpy(bt_hdr_data(p), b.data(), b.size());
  return p;
}
inline BT_HDR* TxBuf(uint16_t n, uint8_t fill = 0x5A) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = PORT_DATA_OFFSET;
  p->len = n;
  p->event = 0;
  p->layer_specific = 0;
  std::memset(bt_hdr_data(p), fill, n);
  return p;
}
inline Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    std::memset(static_cast<void*>(&rfc_cb), 0, sizeof(rfc_cb));
    rfc_cb.trace_level = BT_TRACE_LEVEL_WARNING;
    rfc_cb.last_mux = MAX_BD_CONNECTIONS;
    g_rfc.Reset();
    g_events.clear();
    g_mgmt.clear();
    g_data_cb.clear();
    pool3_free_ = GKI_poolfreecount(GKI_POOL_ID_3);
  }
  // Every buffer the tests gave the port layer comes back once the ports are gone.
  void ExpectNoBufferHeld() {
    for (tPORT& p : rfc_cb.port) {
      if (p.in_use) port_release_port(&p);
    }
    EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), pool3_free_);
  }

  tRFC_MCB* McbOf(uint16_t h) { return PortOf(h)->rfc.p_mcb; }
  uint8_t Dlci(uint16_t h) { return PortOf(h)->dlci; }

  // A client port on scn through multiplexer start, PN (cl, k, n1), DLC
  // establishment and, unless told otherwise, both MSCs.
  uint16_t Client(uint8_t scn, uint8_t cl = RFCOMM_PN_CONV_LAYER_CBFC_R, uint8_t k = 7, uint16_t n1 = 1000,
                  bool msc = true, uint16_t uuid = 0x1101, const uint8_t* peer = kPeer) {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(uuid, scn, FALSE, 0, peer, &h, MgmtCb), PORT_SUCCESS);
    EXPECT_NE(h, 0);
    PORT_SetEventCallback(h, EvCb);
    PORT_SetEventMask(h, kAllEvents);
    tRFC_MCB* m = McbOf(h);
    const uint8_t dlci = Dlci(h);
    if (m->state != RFC_MX_STATE_CONNECTED) {
      m->state = RFC_MX_STATE_CONNECTED;
      m->peer_ready = TRUE;
      PORT_StartCnf(m, 0);
    }
    PORT_ParNegCnf(m, dlci, n1, cl, k);
    PortOf(h)->rfc.state = RFC_DLC_STATE_OPENED;
    PORT_DlcEstablishCnf(m, dlci, RFCOMM_DEFAULT_MTU, 0);
    if (msc) ExchangeMsc(h);
    g_rfc.Take();
    g_events.clear();
    g_mgmt.clear();
    return h;
  }
  void ExchangeMsc(uint16_t h) {
    tPORT_CTRL peer{PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON, 0, 0, 1, 0};
    PORT_ControlCnf(McbOf(h), Dlci(h), &peer);
    PORT_ControlInd(McbOf(h), Dlci(h), &peer);
  }
  uint16_t Server(uint8_t scn, uint16_t mtu = 0) {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1101, scn, TRUE, mtu, bd_addr_any, &h, MgmtCb), PORT_SUCCESS);
    PORT_SetEventCallback(h, EvCb);
    PORT_SetEventMask(h, kAllEvents);
    return h;
  }
  // A connected multiplexer from the peer (we are the responder).
  tRFC_MCB* PeerMux(const uint8_t* peer = kPeer) {
    tRFC_MCB* m = rfc_alloc_multiplexer_channel(peer, FALSE);
    m->state = RFC_MX_STATE_CONNECTED;
    m->peer_ready = TRUE;
    g_rfc.Take();
    return m;
  }
  // The peer opens `dlci` on the server: PN, SABM and security done, MSCs.
  void Accept(tRFC_MCB* m, uint8_t dlci, uint8_t cl = RFCOMM_PN_CONV_LAYER_CBFC_I, uint8_t k = 7, uint16_t n1 = 1000,
              bool msc = true) {
    PORT_ParNegInd(m, dlci, n1, cl, k);
    PORT_DlcEstablishInd(m, dlci, RFCOMM_DEFAULT_MTU);
    if (msc) {
      tPORT_CTRL peer{PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON, 0, 0, 1, 0};
      PORT_ControlInd(m, dlci, &peer);
      PORT_ControlCnf(m, dlci, &peer);
    }
  }
  std::vector<uint32_t> EventsOf(uint16_t h) {
    std::vector<uint32_t> out;
    for (const Ev& e : g_events) {
      if (e.handle == h) out.push_back(e.bits);
    }
    return out;
  }
  uint32_t AllEventsOf(uint16_t h) {
    uint32_t all = 0;
    for (uint32_t e : EventsOf(h)) all |= e;
    return all;
  }

  uint16_t pool3_free_ = 0;
};

}  // namespace porttest
