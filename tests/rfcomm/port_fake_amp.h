// The port layer's wire tests run the real RFCOMM layer and play what lies
// below it: a program whose source includes this header defines the AMP
// channel calls RFCOMM makes (every frame written is kept as bytes) and a
// security check that passes at once; its definitions, linked first, take the
// place of the real ones.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "rfcomm/port_api.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "rfcomm/rfcomm_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"
#include "tests/support/hci_bytes.h"

namespace portwire {

struct Ev {
  uint32_t bits;
  uint16_t handle;
  bool operator==(const Ev&) const = default;
};
inline std::vector<Ev> g_events;
inline std::vector<Ev> g_mgmt;
inline void EvCb(uint32_t ev, uint16_t h) { g_events.push_back({ev, h}); }
inline void MgmtCb(uint32_t code, uint16_t h) { g_mgmt.push_back({code, h}); }

inline constexpr BD_ADDR kPeerAddr = {0x00, 0x1B, 0xDC, 0x0F, 0x20, 0x01};

struct FakeAmp {
  std::vector<hvp::test::Bytes> written;
  std::vector<std::string> calls;
  void Reset() {
    written.clear();
    calls.clear();
  }
  std::vector<hvp::test::Bytes> TakeWritten() {
    std::vector<hvp::test::Bytes> out;
    out.swap(written);
    return out;
  }
};
inline FakeAmp g_amp;

}  // namespace portwire

namespace porttest {
inline hvp::test::Bytes Pattern(size_t n, uint8_t seed = 0) {
  hvp::test::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}
}  // namespace porttest

uint16_t AMP_Register(uint16_t psm, const tAMP_APPL_INFO*, tAMP_CONN_CRITERIA) { return psm; }
uint16_t AMP_ConnectReq(uint16_t, const BD_ADDR, const tL2CAP_ERTM_INFO*, const tSDP_UUID*) {
  portwire::g_amp.calls.push_back("ConnectReq");
  return 0x0041;
}
BOOLEAN AMP_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t, const tL2CAP_ERTM_INFO*,
                       const tSDP_UUID*) {
  portwire::g_amp.calls.push_back(hvp::test::Fmt("ConnectRsp %d 0x%04x %d", id, lcid, result));
  return TRUE;
}
BOOLEAN AMP_ConfigReq(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  portwire::g_amp.calls.push_back(hvp::test::Fmt("ConfigReq 0x%04x mtu:%d", lcid, p_cfg->mtu));
  return TRUE;
}
BOOLEAN AMP_ConfigRsp(uint16_t lcid, tL2CAP_CFG_INFO*) {
  portwire::g_amp.calls.push_back(hvp::test::Fmt("ConfigRsp 0x%04x", lcid));
  return TRUE;
}
uint8_t AMP_DataWrite(uint16_t, BT_HDR* p_buf) {
  portwire::g_amp.written.emplace_back(bt_hdr_data(p_buf), bt_hdr_data(p_buf) + p_buf->len);
  GKI_freebuf(p_buf);
  return 1;
}
BOOLEAN AMP_DisconnectReq(uint16_t lcid) {
  portwire::g_amp.calls.push_back(hvp::test::Fmt("DisconnectReq 0x%04x", lcid));
  return TRUE;
}
BOOLEAN AMP_DisconnectRsp(uint16_t) { return TRUE; }
tBTM_STATUS btm_sec_mx_access_request(const uint8_t* bd_addr, uint16_t, BOOLEAN, uint32_t, uint32_t,
                                      tBTM_SEC_CBACK* p_callback, void* p_ref_data) {
  // Nothing to do for this service: the answer comes before the return.
  if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
  return BTM_SUCCESS;
}
void btm_sec_abort_access_req(const uint8_t*) {}
