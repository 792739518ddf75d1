// L2CAP's channel interface for the SDP fuzz targets: writes are checked
// and kept, nothing is delivered.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/gki/gki.h"
#include "sdp/sdp_int.h"

namespace sdpfuzz {
inline std::vector<std::vector<uint8_t>> written;
inline bool disconnect_asked = false;

// Leaves 8 bytes free ahead of the payload. The total is cut to 16 bits, so n must stay small; the
// one-byte lengths in the SDP targets keep it at 255 or less. Null means no buffer was to be had.
inline BT_HDR* make_buf(const uint8_t* p, size_t n) {
  auto* b = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + n)));
  if (b == nullptr) return nullptr;
  b->offset = 8;
  b->len = static_cast<uint16_t>(n);
  b->event = 0;
  b->layer_specific = 0;
  if (n != 0) std::memcpy(reinterpret_cast<uint8_t*>(b + 1) + b->offset, p, n);
  return b;
}
}  // namespace sdpfuzz

// These definitions are not inline, so only one source file of a program may include this header.
uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APPL_INFO*) { return psm; }
uint16_t L2CA_ConnectReq(uint16_t, const BD_ADDR) { return 0x40; }
BOOLEAN L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return TRUE; }
BOOLEAN L2CA_ConfigReq(uint16_t, tL2CAP_CFG_INFO*) { return TRUE; }
BOOLEAN L2CA_ConfigRsp(uint16_t, tL2CAP_CFG_INFO*) { return TRUE; }
BOOLEAN L2CA_DisconnectReq(uint16_t) {
  sdpfuzz::disconnect_asked = true;
  return TRUE;
}
BOOLEAN L2CA_DisconnectRsp(uint16_t) { return TRUE; }
// Takes over p_data: the payload is copied into written before the buffer is freed, so a target
// can look at it after the stack call returns.
uint8_t L2CA_DataWrite(uint16_t, BT_HDR* p_data) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(p_data + 1) + p_data->offset;
  sdpfuzz::written.emplace_back(p, p + p_data->len);
  GKI_freebuf(p_data);
  return 1;
}
uint16_t L2CA_FlushChannel(uint16_t, uint16_t) { return 0; }
