// What the OBEX profile modules (object push, file transfer) share: their
// buffer hand-off and the power-management reports of their connection.
#pragma once

#include <cstdint>

#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

inline void bta_obx_free_pkt(BT_HDR** pp) {
  if (*pp != nullptr) {
    GKI_freebuf(*pp);
    *pp = nullptr;
  }
}

// A small message of the module, posted (nothing without a buffer).
inline void bta_obx_post(uint16_t event, uint16_t layer_specific = 0) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  p->event = event;
  p->layer_specific = layer_specific;
  bta_sys_sendmsg(p);
}

// The connection's load as the device manager's power policy hears it:
// idle once no operation runs, busy while one does; `who` names the module
// ("OPS", "OPC"). *p_state: 0 busy or not reported, 1 idle reported, 2 on an
// AMP controller (nothing reported).
inline void bta_obx_pm_report(const char* who, uint8_t id, uint8_t app_id, const BD_ADDR peer, bool connected,
                             bool operating, uint8_t* p_state) {
  constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
  if (!connected) return;
  if (*p_state == 0 && !operating) {
    LogMsg(kDebug, "BTA %s informs DM/PM idle state", who);
    bta_sys_idle(id, app_id, peer);
    *p_state = 1;
  } else if (*p_state == 1 && operating) {
    LogMsg(kDebug, "BTA %s informs DM/PM busy state", who);
    bta_sys_busy(id, app_id, peer);
    *p_state = 0;
  }
}

// The connection moved to (amp) or from an AMP controller: reported to the
// power policy; the new report state is returned.
inline uint8_t bta_obx_pm_moved(const char* who, uint8_t id, uint8_t app_id, const BD_ADDR peer, bool amp) {
  constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
  LogMsg(kDebug, amp ? "BTA %s informs DM/PM it's over AMP" : "BTA %s informs DM/PM it's over BR/EDR", who);
  if (amp) {
    bta_sys_amp(id, app_id, peer);
    return 2;
  }
  bta_sys_idle(id, app_id, peer);
  return 1;
}
