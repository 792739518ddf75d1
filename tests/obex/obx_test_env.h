// The OBEX engine's test fixture: a fresh kernel and engine, packets as a
// transport hands them up, the bytes of built packets, and state-machine
// hooks that record what the processors deliver.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "tests/support/hci_bytes.h"

namespace obxtest {

using hvp::test::Bytes;
using hvp::test::Hex;
using hvp::test::ToHex;

// A received packet: the bytes behind the usual prepend area, its event set
// as the transport sets it, its receive header filled by the verifier.
inline BT_HDR* RxPkt(const Bytes& b, uint8_t event) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(b.size() + 64)));
  p->offset = OBX_HDR_OFFSET;
  p->len = static_cast<uint16_t>(b.size());
  p->event = event;
  p->layer_specific = 0;
  std::memset(obx_rx_hdr(p), 0, sizeof(tOBX_RX_HDR));
  if (!b.empty()) std::memcpy(bt_hdr_data(p), b.data(), b.size());
  p->layer_specific = obx_pkt_room(p);
  return p;
}

// One OBEX header with a two-byte length: id, length, value.
inline Bytes Hdr(uint8_t id, const std::string& v) {
  const size_t n = v.size() + 3;
  Bytes b;
  b.reserve(n);  // built in place: g++ -O2 misjudges an insert into a 3-byte vector
  b.push_back(id);
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A received packet of opcode or response code `code` (sent as is) and its
// headers, with the packet length filled in.
inline BT_HDR* CodePkt(uint8_t code, const Bytes& hdrs, uint8_t event) {
  Bytes b = {code, 0, 0};
  b.insert(b.end(), hdrs.begin(), hdrs.end());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  return RxPkt(b, event);
}
// A final response (the final bit set on the code).
inline BT_HDR* RspPkt(uint8_t code, const Bytes& hdrs, uint8_t event) {
  return CodePkt(static_cast<uint8_t>(code | 0x80), hdrs, event);
}

inline Bytes Data(const BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  return Bytes(d, d + p->len);
}

struct SmEvt {
  uint16_t handle;
  uint8_t event;
  uint8_t api_evt;
  Bytes pkt;
};
inline std::vector<SmEvt> g_cl_sm;
inline std::vector<SmEvt> g_sr_sm;

inline void RecCsm(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt) {
  g_cl_sm.push_back({p_cb->ll_cb.handle, event, p_cb->api_evt, p_pkt != nullptr ? Data(p_pkt) : Bytes{}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}
inline void RecSsm(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt) {
  g_sr_sm.push_back({p_scb->handle, event, p_scb->api_evt, p_pkt != nullptr ? Data(p_pkt) : Bytes{}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

class ObxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    OBX_Init();
    g_cl_sm.clear();
    g_sr_sm.clear();
    obx_set_sm_hooks({RecCsm, RecSsm});
  }
  void TearDown() override {
    // The protocol task's timer list outlives the engine's blocks.
    for (tOBX_CL_CB& cb : obx_cb.client) btu_stop_timer(&cb.ll_cb.tle);
    for (tOBX_SR_SESS_CB& scb : obx_cb.sr_sess) btu_stop_timer(&scb.ll_cb.tle);
    obx_set_sm_hooks({nullptr, nullptr});
  }
};

// A server with n sessions on an RFCOMM channel and no PSM, in use.
inline tOBX_HANDLE StartServer(uint8_t n, uint8_t srm = 0) {
  tOBX_SR_START start = {};
  start.scn = 5;
  start.num_sess = n;
  start.srm = srm;
  const tOBX_HANDLE h = obx_sr_alloc_cb(&start);
  if (h != 0) {
    obx_cb.server[h - 1].p_cback = [](tOBX_HANDLE, tOBX_EVT, tOBX_EVT_PARAM, BT_HDR*) {};
  }
  return h;
}

}  // namespace obxtest
