// What the OBEX profile modules (object push, file transfer, imaging,
// printing) share: their buffer hand-off and messages, and the
// power-management reports of their connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "obex/obx_api.h"
#include "profiles/sys/bta_sys.h"
#include "sdp/sdp_api.h"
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

// An OBEX client event as the client modules post it to themselves.
struct tBTA_OBX_CL_EVT_MSG {
  BT_HDR hdr;
  tOBX_HANDLE handle;
  tOBX_EVT_PARAM param;
  BT_HDR* p_pkt;
  tOBX_EVT obx_event;
  uint8_t rsp_code;
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];  // the session record of a session event
};
// Posts it (the packet is freed when no buffer is free). A session event's
// record lives in the OBEX client, which a lost link frees before the
// message is read: the message carries a copy.
inline void bta_obx_post_cl_evt(uint16_t event, tOBX_HANDLE handle, tOBX_EVT obx_event, uint8_t rsp_code,
                                const tOBX_EVT_PARAM& param, BT_HDR* p_pkt) {
  auto* p = static_cast<tBTA_OBX_CL_EVT_MSG*>(GKI_getbuf(sizeof(tBTA_OBX_CL_EVT_MSG)));
  if (p == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  p->hdr = BT_HDR{};
  p->hdr.event = event;
  p->handle = handle;
  p->param = param;
  p->p_pkt = p_pkt;
  p->obx_event = obx_event;
  p->rsp_code = rsp_code;
  std::memset(p->sess_info, 0, sizeof p->sess_info);
  if ((obx_event == OBX_SESSION_RSP_EVT || obx_event == OBX_SUSPENDED_EVT) && param.sess.p_sess_info != nullptr) {
    std::memcpy(p->sess_info, param.sess.p_sess_info, OBX_SESSION_INFO_SIZE);
    p->param.sess.p_sess_info = p->sess_info;
  }
  bta_sys_sendmsg(p);
}

// Where a peer's OBEX service was found: its RFCOMM channel, or its L2CAP
// PSM (channel 0), and its profile version.
struct tBTA_OBX_SDP_RESULT {
  BT_HDR hdr;
  uint8_t scn;
  uint16_t psm;
  uint16_t version;
};
// The first record of `uuid` in the database that serves: over L2CAP when
// its GOEP PSM is usable (a version 1.0 record with one is taken as 1.2),
// else over RFCOMM; `accept` (may be null) can turn a record down.
inline bool bta_obx_find_service(tSDP_DISCOVERY_DB* p_db, uint16_t uuid, tBTA_OBX_SDP_RESULT* p_out,
                                 bool (*accept)(tSDP_DISC_REC*) = nullptr) {
  constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
  for (tSDP_DISC_REC* rec = SDP_FindServiceInDb(p_db, uuid, nullptr); rec != nullptr;
       rec = SDP_FindServiceInDb(p_db, uuid, rec)) {
    uint16_t version = 0x0100;
    SDP_FindProfileVersionInRec(rec, uuid, &version);
    uint16_t psm = 0;
    if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0200);
        a != nullptr && SDP_DISC_ATTR_LEN(a->attr_len_type) == 2) {
      psm = a->attr_value.v.u16;
    }
    if ((psm & 0x0101) == 0x0001) {
      if (version == 0x0100) {
        LogMsg(kError, "Lacking mandatory attribute/version");
        version = 0x0102;
      }
      p_out->scn = 0;
      p_out->psm = psm;
      p_out->version = version;
      return true;
    }
    tSDP_PROTOCOL_ELEM pe{};
    if (!SDP_FindProtocolListElemInRec(rec, 0x0003, &pe) || pe.num_params == 0) continue;
    if (accept != nullptr && !accept(rec)) continue;
    p_out->scn = static_cast<uint8_t>(pe.params[0]);
    p_out->psm = 0;
    p_out->version = version;
    return true;
  }
  return false;
}

// The AMP switching mode of a client connection: 0 automatic, 1 prefer AMP, 2 never.
inline void bta_obx_apply_switch_mode(tOBX_HANDLE handle, uint8_t mode) {
  constexpr tAMP_CONN_CRITERIA kCriteriaAmp = 5;
  constexpr tAMP_CONN_CRITERIA kAutoSwitch = 0x80000000u;
  if (handle == OBX_HANDLE_NULL) return;
  switch (mode) {
    case 0: OBX_ChangeCriteria(handle, kCriteriaAmp | kAutoSwitch); break;
    case 1: OBX_ChangeCriteria(handle, kCriteriaAmp); break;
    case 2: OBX_ChangeCriteria(handle, 0); break;
    default: break;
  }
}

// A zeroed message of the module with `extra` bytes after it, its event set;
// null when it would not fit a buffer or none is free.
template <class T>
T* bta_obx_new_msg(uint16_t event, size_t extra = 0) {
  const size_t n = sizeof(T) + extra;
  if (n > GKI_MAX_BUF_SIZE) return nullptr;
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(n)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, n);
  p->hdr.event = event;
  return p;
}
