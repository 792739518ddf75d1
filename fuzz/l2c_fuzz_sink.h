// A channel user for the L2CAP fuzz targets that accepts everything and
// drops what arrives.
#pragma once

#include <cstdint>

#include "l2cap/l2c_api.h"
#include "runtime/gki/gki.h"

namespace l2cfuzz {

inline tL2CAP_APPL_INFO sink_info() {
  tL2CAP_APPL_INFO info{};
  info.pL2CA_ConnectInd_Cb = [](const BD_ADDR, uint16_t, uint16_t, uint8_t) {};
  info.pL2CA_ConfigInd_Cb = [](uint16_t, tL2CAP_CFG_INFO*) {};
  info.pL2CA_ConfigCfm_Cb = [](uint16_t, tL2CAP_CFG_INFO*) {};
  info.pL2CA_DisconnectInd_Cb = [](uint16_t, BOOLEAN) {};
  info.pL2CA_DataInd_Cb = [](uint16_t, BT_HDR* p) { GKI_freebuf(p); };
  return info;
}

}  // namespace l2cfuzz
