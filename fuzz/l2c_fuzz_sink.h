// For the fuzz targets that run L2CAP: the start of the layers below it, a
// channel user that accepts everything and drops what arrives, and the reset
// between inputs.
#pragma once

#include <cstdint>

#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"

namespace l2cfuzz {

// The kernel, the protocol task's timers, a controller with four ACL buffers
// of 1021 bytes and a ready, quiet device manager.
inline void init_lower() {
  GKI_init();
  btu_cb = tBTU_CB{};
  GKI_init_timer_list(&btu_cb.timer_queue);
  btu_set_acl_buf_size(1021, 4);
  btm_init();
  btm_cb.trace_level = 0;
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
}

inline tL2CAP_APPL_INFO sink_info() {
  tL2CAP_APPL_INFO info{};
  info.pL2CA_ConnectInd_Cb = [](const BD_ADDR, uint16_t, uint16_t, uint8_t) {};
  info.pL2CA_ConfigInd_Cb = [](uint16_t, tL2CAP_CFG_INFO*) {};
  info.pL2CA_ConfigCfm_Cb = [](uint16_t, tL2CAP_CFG_INFO*) {};
  info.pL2CA_DisconnectInd_Cb = [](uint16_t, BOOLEAN) {};
  info.pL2CA_DataInd_Cb = [](uint16_t, BT_HDR* p) { GKI_freebuf(p); };
  return info;
}

// Frees every link, its channels and the held receive buffers, and starts
// L2CAP and the protocol timers afresh, quietly.
inline void reset_l2cap() {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use) l2cu_release_lcb(&l);
  }
  while (void* p = GKI_dequeue(&l2cb.rcv_hold_q)) GKI_freebuf(p);
  GKI_init_timer_list(&btu_cb.timer_queue);
  l2c_init();
  l2cb.l2cap_trace_level = 0;
}

}  // namespace l2cfuzz
