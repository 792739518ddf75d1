// Until the L2CAP layer defines its channel interface, these weak stand-ins
// refuse every request, so the daemon links and SDP stays silent. L2CAP's own
// definitions take their place.
#include "runtime/gki/gki.h"
#include "sdp/sdp_l2c_if.h"

#ifndef HVPD_HAVE_L2CAP_API
__attribute__((weak)) uint16_t L2CA_Register(uint16_t, const tL2CAP_APPL_INFO*) { return 0; }
__attribute__((weak)) uint16_t L2CA_ConnectReq(uint16_t, const BD_ADDR) { return 0; }
__attribute__((weak)) BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_ConfigReq(uint16_t, tL2CAP_CFG_INFO*) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_ConfigRsp(uint16_t, tL2CAP_CFG_INFO*) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_DisconnectReq(uint16_t) { return FALSE; }
__attribute__((weak)) BOOLEAN L2CA_DisconnectRsp(uint16_t) { return FALSE; }
__attribute__((weak)) uint8_t L2CA_DataWrite(uint16_t, BT_HDR* p_data) {
  if (p_data != nullptr) GKI_freebuf(p_data);
  return 0;
}
#endif
