// Message access server module: API, dispatcher and the instance life cycle
// (enable, start with record and OBEX server, stop, disable).
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "obex/goep_api.h"
#include "profiles/mse/bta_ma_int.h"
#include "profiles/mse/bta_mse_int.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

// The one block of state both halves of the module share: scb holds the server instances, ccb the
// notification clients. The BTA_ functions never touch it. They post messages, and the handlers
// that bta_mse_hdl_event calls do the changing.
tBTA_MSE_CB bta_mse_cb;

namespace {

// Read through p_bta_mse_cfg: the notification client takes its response timeout and the longest
// folder name it accepts from here.
constexpr tBTA_MSE_CFG bta_mse_cfg = {2000, 256};
constexpr uint8_t kSecServiceMap = 44;
// ORed into the caller's mask by BTA_MseStart, so an application can add requirements but not drop
// these: 0x01 becomes 0x37.
constexpr uint8_t kSecMaskAdd = 0x36;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidMas = 0x1132;
constexpr uint16_t kUuidMap = 0x1134;
constexpr uint16_t kAttrMasInstanceId = 0x0315;
constexpr uint16_t kAttrSupportedMsgTypes = 0x0316;
constexpr uint16_t kServiceObjectTransfer = 0x1000;
constexpr uint16_t kObxMtu = 8065;
constexpr uint8_t kMasTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                    0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

const tBTA_SYS_REG bta_mse_reg = {bta_mse_hdl_event, BTA_MseDisable};

// The limit without the terminator, so buffers are made one byte larger. The start message and the
// instance's own copy both use it, which keeps the second copy from cutting the path.
uint16_t max_path() { return p_bta_fs_cfg->max_path_len; }


// Null when no instance has the id. Callers that need the index get it back by subtracting
// bta_mse_cb.scb from the result.
tBTA_MSE_MA_CB* find_inst_by_id(uint8_t id) {
  uint8_t idx = 0;
  return bta_mse_find_mas_inst_id_match_cb_idx(id, &idx) ? &bta_mse_cb.scb[idx] : nullptr;
}

// The UUID and the security entry are shared by all instances, so they go only when the last slot
// is free. With two instances running, stopping one leaves both in place.
void bta_mse_remove_uuid() {
  for (const tBTA_MSE_MA_CB& s : bta_mse_cb.scb) {
    if (s.in_use) return;
  }
  bta_sys_remove_uuid(kUuidMas);
  BTM_SecClrService(kSecServiceMap);
}

// Publishes the instance under the channel the OBEX server already listens on, so it runs after
// the server start. False comes from a refused GOEP_Register, and the caller then undoes the whole
// start.
bool bta_mse_ma_sdp_register(tBTA_MSE_MA_CB* p_scb) {
  if (GOEP_Register(p_scb->servicename, &p_scb->sdp_handle, p_scb->scn, 1, &kUuidMas, kUuidMap, 0x0100) !=
      GOEP_SUCCESS) {
    BTA_MA_TRACE_ERROR("bta_mse_ma_sdp_register FAILED");
    return false;
  }
  // Both values are single bytes, so the fields are passed as they lie, without byte order
  // conversion.
  SDP_AddAttribute(p_scb->sdp_handle, kAttrMasInstanceId, UINT_DESC_TYPE, 1, &p_scb->mas_inst_id);
  SDP_AddAttribute(p_scb->sdp_handle, kAttrSupportedMsgTypes, UINT_DESC_TYPE, 1, &p_scb->sup_msg_type);
  bta_sys_add_uuid(kUuidMas);
  BTA_MA_TRACE_EVENT("MAS:  SDP Registered (handle 0x%08x)", static_cast<unsigned>(p_scb->sdp_handle));
  return true;
}

// Takes a slot, then the path buffer, channel, security entry, OBEX server and service record, in
// that order. Whatever fails, exactly one start event is reported at the end, and the slot is
// cleared again.
void bta_mse_ma_api_start(const tBTA_MSE_API_START* p) {
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_start");
  tBTA_MSE evt{};
  evt.start.mas_inst_id = p->mas_inst_id;
  tBTA_MSE_MA_CB* p_scb = nullptr;
  uint8_t inst_idx = 0;
  if (!bta_mse_cb.enable || bta_mse_is_a_duplicate_id(p->mas_inst_id)) {
    evt.start.status = BTA_MA_STATUS_DUPLICATE_ID;
  } else {
    if (bta_mse_find_avail_mas_inst_cb_idx(&inst_idx)) p_scb = &bta_mse_cb.scb[inst_idx];
    // Preset for the failures that set no status of their own: no free slot, no path buffer, or an
    // OBEX server that did not start.
    evt.start.status = BTA_MA_STATUS_NO_RESOURCE;
  }
  if (p_scb != nullptr) {
    BTA_MA_TRACE_EVENT("bta_mse_ma_api_start inst_idx=%d", static_cast<int>(p_scb - bta_mse_cb.scb));
    // bta_mse_clean_mas_service releases whatever is not zero or null, so a slot must begin empty
    // or leftovers would be released as if they were its own.
    memset(p_scb, 0, sizeof *p_scb);
    p_scb->in_use = TRUE;
    snprintf(p_scb->servicename, sizeof p_scb->servicename, "%s", p->servicename);
    p_scb->mas_inst_id = p->mas_inst_id;
    p_scb->sec_mask = p->sec_mask;
    p_scb->sup_msg_type = p->sup_msg_type;
    p_scb->p_rootpath = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_path() + 1)));
    if (p_scb->p_rootpath == nullptr) {
      BTA_MA_TRACE_ERROR("Not enough Resources to run MSE Server");
      // Nothing but the slot has been taken yet, so clearing it is the whole undo.
      memset(p_scb, 0, sizeof *p_scb);
    } else {
      p_scb->scn = BTM_AllocateSCN();
      snprintf(p_scb->p_rootpath, max_path() + 1u, "%s", p->p_root_path);
      // Set before the server listens, so that the first connection on this channel already meets
      // the instance's security mask.
      BTM_SetSecurityLevel(FALSE, p_scb->servicename, kSecServiceMap, p_scb->sec_mask, kPsmRfcomm,
                           BTM_SEC_PROTO_RFCOMM, p_scb->scn);
      tOBX_TARGET target{};
      target.len = sizeof kMasTarget;
      memcpy(target.target, kMasTarget, sizeof kMasTarget);
      tOBX_START_PARAMS sp{};
      sp.p_target = &target;
      sp.p_cback = bta_mse_ma_obx_cback;
      sp.mtu = kObxMtu;
      sp.scn = p_scb->scn;
      sp.max_sessions = BTA_MSE_NUM_SESS;
      const tOBX_STATUS st = OBX_StartServer(&sp, &p_scb->obx_handle);
      if (st != OBX_SUCCESS) {
        BTA_MA_TRACE_ERROR("OBX_StartServer returns error (%d)", st);
        // No server runs, so the clean below must not try to stop one. The channel and the path
        // buffer are still given back there.
        p_scb->obx_handle = 0;
        bta_mse_clean_mas_service(p_scb);
      } else if (!bta_mse_ma_sdp_register(p_scb)) {
        // A server nobody can find is no start: nothing is left behind.
        evt.start.status = BTA_MA_STATUS_FAIL;
        bta_mse_clean_mas_service(p_scb);
      } else {
        BTA_MA_TRACE_EVENT("Obx start for MAS server: obx_hdl=%d", p_scb->obx_handle);
        // Stop, close and disable count every session not in this state as open, so all sessions
        // must be put in it before the instance is reported as started.
        for (tBTA_MSE_MA_SESS_CB& s : p_scb->sess_cb) s.state = BTA_MSE_MA_LISTEN_ST;
        tUTL_COD cod{};
        cod.service = kServiceObjectTransfer;
        utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
        evt.start.status = BTA_MA_STATUS_OK;
      }
    }
  }
  bta_mse_report(BTA_MSE_START_EVT, &evt);
}

// Stops at once when all sessions are listening. Otherwise it only starts their closes, and the
// stop event comes once the last of them is done. An unknown id is reported as failed.
void bta_mse_ma_api_stop(const tBTA_MSE_API_INST* p) {
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_stop");
  tBTA_MSE evt{};
  evt.stop.mas_inst_id = p->mas_inst_id;
  tBTA_MSE_MA_CB* p_scb = find_inst_by_id(p->mas_inst_id);
  if (p_scb == nullptr) {
    evt.stop.status = BTA_MA_STATUS_FAIL;
  } else {
    // Set before any close is started, since a close may complete inside the call and must then
    // find that the instance is going.
    p_scb->stopping = TRUE;
    // Notification clients registered for this instance alone are told to disconnect. The stop
    // does not wait for them.
    bta_mse_mn_inst_stop(p_scb->mas_inst_id);
    const uint8_t inst_idx = static_cast<uint8_t>(p_scb - bta_mse_cb.scb);
    bool closing = false;
    for (uint8_t i = 0; i < BTA_MSE_NUM_SESS; ++i) {
      if (p_scb->sess_cb[i].state == BTA_MSE_MA_LISTEN_ST) continue;
      BTA_MA_TRACE_EVENT("Send API CLOSE to SM for STOP sess ind=%d state=%d", i, p_scb->sess_cb[i].state);
      // Noted before the call: even if the close completes inside it, the clean and the report
      // below must not be done a second time.
      closing = true;
      bta_mse_ma_sm_execute(inst_idx, i, BTA_MSE_INT_CLOSE_EVT, nullptr);
    }
    if (closing) return;  // the last session's close completes the stop
    bta_mse_clean_mas_service(p_scb);
    evt.stop.status = BTA_MA_STATUS_OK;
  }
  bta_mse_report(BTA_MSE_STOP_EVT, &evt);
}

// Drops the sessions of an instance but leaves it started, ready for new connections. The direct
// report is for the case with nothing to close: OK for a known instance with idle sessions, a
// failure for an unknown id.
void bta_mse_ma_api_close(const tBTA_MSE_API_INST* p) {
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_close");
  tBTA_MSE evt{};
  evt.ma_close.mas_inst_id = p->mas_inst_id;
  tBTA_MSE_MA_CB* p_scb = find_inst_by_id(p->mas_inst_id);
  evt.ma_close.status = p_scb != nullptr ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL;
  bool closed = false;
  for (uint8_t i = 0; p_scb != nullptr && i < BTA_MSE_NUM_SESS; ++i) {
    tBTA_MSE_MA_SESS_CB& sess = p_scb->sess_cb[i];
    if (sess.state == BTA_MSE_MA_LISTEN_ST) continue;
    BTA_MA_TRACE_EVENT("Disconnect inst_id=%d, sess_id=%d, inst_idx=%d, sess_idx=%d", p_scb->mas_inst_id,
                       sess.obx_handle, static_cast<int>(p_scb - bta_mse_cb.scb), i);
    closed = true;
    bta_mse_ma_sm_execute(static_cast<uint8_t>(p_scb - bta_mse_cb.scb), i, BTA_MSE_INT_CLOSE_EVT, nullptr);
  }
  if (!closed) bta_mse_report(BTA_MSE_MA_CLOSE_EVT, &evt);
}

// Closes the session of one peer only, where bta_mse_ma_api_close takes all of the instance. The
// direct report is the failure path; a session that is found goes through the session machine.
void bta_mse_ma_api_ma_close(const tBTA_MSE_API_MA_CLOSE* p) {
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_ma_close");
  uint8_t inst_idx = 0, sess_idx = 0;
  if (bta_mse_find_mas_inst_id_match_cb_idx(p->mas_inst_id, &inst_idx) &&
      bta_mse_find_bd_addr_match_sess_cb_idx(p->bd_addr, &bta_mse_cb.scb[inst_idx], &sess_idx)) {
    bta_mse_ma_sm_execute(inst_idx, sess_idx, BTA_MSE_INT_CLOSE_EVT, nullptr);
    return;
  }
  tBTA_MSE evt{};
  evt.ma_close.status = BTA_MA_STATUS_FAIL;
  // No session matched, so this value takes the place of a session id in the failed report.
  evt.ma_close.mas_session_id = 0x00FF;
  evt.ma_close.mas_inst_id = p->mas_inst_id;
  bta_mse_report(BTA_MSE_MA_CLOSE_EVT, &evt);
}

void bta_mse_ma_api_enable(const tBTA_MSE_API_ENABLE* p) {
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_enable");
  tBTA_MSE evt{};
  evt.enable.app_id = p->app_id;
  if (bta_mse_cb.enable) {
    BTA_MA_TRACE_ERROR("MSE is already enabled");
    evt.enable.status = BTA_MA_STATUS_FAIL;
    // The caller's own callback is used, not the stored one, which belongs to whoever enabled the
    // module first.
    if (p->p_cback != nullptr) p->p_cback(BTA_MSE_ENABLE_EVT, &evt);
    return;
  }
  // Wipes instances and clients without releasing what they hold, which is why an enabled module
  // must be turned away above.
  memset(&bta_mse_cb, 0, sizeof bta_mse_cb);
  bta_mse_cb.p_cback = p->p_cback;
  bta_mse_cb.enable = TRUE;
  bta_mse_cb.app_id = p->app_id;
  evt.enable.status = BTA_MA_STATUS_OK;
  bta_mse_report(BTA_MSE_ENABLE_EVT, &evt);
}

// Clients are told to close first, then each instance is stopped. With one idle instance and one
// with an open session, the idle one reports its stop here, and the disable event waits for the
// other's session to close.
void bta_mse_ma_api_disable() {
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_disable");
  tBTA_MSE evt{};
  evt.disable.app_id = bta_mse_cb.app_id;
  if (!bta_mse_cb.enable) {
    evt.disable.status = BTA_MA_STATUS_FAIL;
    bta_mse_report(BTA_MSE_DISABLE_EVT, &evt);
    return;
  }
  bta_mse_mn_disable();
  bool waiting = false;
  for (tBTA_MSE_MA_CB& s : bta_mse_cb.scb) {
    if (!s.in_use) continue;
    // Raised before the closes, so that the one completing last can tell a disable from a plain
    // stop.
    bta_mse_cb.disabling = TRUE;
    s.stopping = TRUE;
    bool closing = false;
    for (uint8_t i = 0; i < BTA_MSE_NUM_SESS; ++i) {
      if (s.sess_cb[i].state == BTA_MSE_MA_LISTEN_ST) continue;
      closing = true;
      bta_mse_ma_sm_execute(static_cast<uint8_t>(&s - bta_mse_cb.scb), i, BTA_MSE_INT_CLOSE_EVT, nullptr);
    }
    if (closing) {
      waiting = true;
      continue;
    }
    tBTA_MSE stop{};
    // Copied now, because the clean zeroes the slot that holds the id.
    stop.stop.mas_inst_id = s.mas_inst_id;
    bta_mse_clean_mas_service(&s);
    bta_mse_report(BTA_MSE_STOP_EVT, &stop);
  }
  // A close that completed at once may have finished the disable already.
  if (waiting || !bta_mse_cb.enable) return;
  // Only the flag is dropped. The callback stays stored, so the disable event below still reaches
  // the application.
  bta_mse_cb.enable = FALSE;
  evt.disable.status = BTA_MA_STATUS_OK;
  bta_mse_report(BTA_MSE_DISABLE_EVT, &evt);
  BTA_MA_TRACE_EVENT("MSE Disabled location-1");
}

}  // namespace

const tBTA_MSE_CFG* p_bta_mse_cfg = &bta_mse_cfg;

// Calls the application directly. The event usually lives on the caller's stack, so it is valid
// only during the callback. Without a callback the event is dropped.
void bta_mse_report(tBTA_MSE_EVT evt, tBTA_MSE* p) {
  if (bta_mse_cb.p_cback != nullptr) bta_mse_cb.p_cback(evt, p);
}

// Everything the instance took, given back; the slot is free after.
void bta_mse_clean_mas_service(tBTA_MSE_MA_CB* p_scb) {
  BTA_MA_TRACE_EVENT("bta_mse_clean_mas_service");
  // Each item is tested before release, so this also works on a start that got only halfway. The
  // server goes first, so no new request arrives while the rest is taken apart.
  if (p_scb->obx_handle != 0) OBX_StopServer(p_scb->obx_handle);
  if (p_scb->scn != 0) BTM_FreeSCN(p_scb->scn);
  if (p_scb->sdp_handle != 0) SDP_DeleteRecord(p_scb->sdp_handle);
  if (p_scb->p_rootpath != nullptr) GKI_freebuf(p_scb->p_rootpath);
  for (tBTA_MSE_MA_SESS_CB& s : p_scb->sess_cb) {
    // The timer block lies inside the slot, so a running timer has to be stopped before the memset
    // below wipes it.
    if (s.close_tmr.in_use) bta_sys_stop_timer(&s.close_tmr);
    if (s.p_fentry != nullptr) GKI_freebuf(s.p_fentry);
    if (s.p_obx != nullptr) GKI_freebuf(s.p_obx);
    if (s.p_held != nullptr) GKI_freebuf(s.p_held);
    for (void* p : {static_cast<void*>(s.p_ml_folder), static_cast<void*>(s.p_ml_path),
                    static_cast<void*>(s.p_ml_entry), static_cast<void*>(s.p_ml_info),
                    static_cast<void*>(s.p_ml_frag)}) {
      if (p != nullptr) GKI_freebuf(p);
    }
    if (s.push.p_folder != nullptr) GKI_freebuf(s.push.p_folder);
    for (char* p : {s.p_path, s.p_newpath, s.p_name}) {
      if (p != nullptr) GKI_freebuf(p);
    }
  }
  // Must come before bta_mse_remove_uuid: with in_use still set, this instance would count as
  // running and the shared UUID would stay.
  memset(p_scb, 0, sizeof *p_scb);
  bta_mse_remove_uuid();
}

// A session event no session takes: its OBEX request is answered and its
// packet released, so the peer is never left waiting.
void bta_mse_ma_cleanup(BT_HDR* p_msg) {
  // Only events in this range come as tBTA_MSE_OBX_EVT. Any other message has a different layout,
  // and the cast below would read the wrong fields.
  if (p_msg->event < BTA_MSE_MA_OBX_CONN_EVT || p_msg->event > BTA_MSE_MA_OBX_SETPATH_EVT) return;
  auto* p = reinterpret_cast<tBTA_MSE_OBX_EVT*>(p_msg);
  switch (p->hdr.event) {
    case BTA_MSE_MA_OBX_CONN_EVT: OBX_ConnectRsp(p->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr); break;
    case BTA_MSE_MA_OBX_DISC_EVT: OBX_DisconnectRsp(p->handle, OBX_RSP_BAD_REQUEST, nullptr); break;
    case BTA_MSE_MA_OBX_ABORT_EVT: OBX_AbortRsp(p->handle, OBX_RSP_BAD_REQUEST, nullptr); break;
    case BTA_MSE_MA_OBX_PUT_EVT: OBX_PutRsp(p->handle, OBX_RSP_BAD_REQUEST, nullptr); break;
    case BTA_MSE_MA_OBX_GET_EVT: OBX_GetRsp(p->handle, OBX_RSP_BAD_REQUEST, nullptr); break;
    case BTA_MSE_MA_OBX_SETPATH_EVT: OBX_SetPathRsp(p->handle, OBX_RSP_BAD_REQUEST, nullptr); break;
    // A closed link lies inside the range too. Nobody is left to answer, so only its packet is
    // released.
    default: break;
  }
  if (p->p_pkt != nullptr) GKI_freebuf(p->p_pkt);
  p->p_pkt = nullptr;
}



// Names for the traces. The table is indexed by code minus 0x1C00, so it must keep the order of
// the event codes: 0x1C13 gives index 19, BTA_MSE_MN_INT_OPEN_EVT. Codes outside it go through the
// switch.
const char* bta_mse_evt_code(uint16_t evt_code) {
  static constexpr const char* kNames[] = {
      "BTA_MSE_INT_CLOSE_EVT", "BTA_MSE_API_ACCESSRSP_EVT", "BTA_MSE_API_UPD_IBX_RSP_EVT",
      "BTA_MSE_API_SET_NOTIF_REG_RSP_EVT", "BTA_MSE_INT_START_EVT", "BTA_MSE_CI_GET_FENTRY_EVT",
      "BTA_MSE_CI_GET_ML_INFO_EVT", "BTA_MSE_CI_GET_ML_ENTRY_EVT", "BTA_MSE_CI_GET_MSG_EVT",
      "BTA_MSE_CI_PUSH_MSG_EVT", "BTA_MSE_CI_DEL_MSG_EVT", "BTA_MSE_MA_OBX_CONN_EVT", "BTA_MSE_MA_OBX_DISC_EVT",
      "BTA_MSE_MA_OBX_ABORT_EVT", "BTA_MSE_MA_OBX_CLOSE_EVT", "BTA_MSE_MA_OBX_PUT_EVT", "BTA_MSE_MA_OBX_GET_EVT",
      "BTA_MSE_MA_OBX_SETPATH_EVT", "BTA_MSE_CLOSE_CMPL_EVT", "BTA_MSE_MN_INT_OPEN_EVT",
      "BTA_MSE_MN_INT_CLOSE_EVT", "BTA_MSE_MN_SDP_OK_EVT", "BTA_MSE_MN_SDP_FAIL_EVT",
      "BTA_MSE_MN_OBX_CONN_RSP_EVT", "BTA_MSE_MN_OBX_PUT_RSP_EVT", "BTA_MSE_MN_OBX_CLOSE_EVT",
      "BTA_MSE_MN_OBX_TOUT_EVT", "BTA_MSE_MN_CLOSE_CMPL_EVT", "BTA_MSE_API_SEND_NOTIF_EVT",
      "BTA_MSE_API_MN_ABORT_EVT", "BTA_MSE_MN_OBX_ABORT_RSP_EVT"};
  if (evt_code >= 0x1C00 && evt_code < 0x1C00 + sizeof kNames / sizeof kNames[0]) return kNames[evt_code - 0x1C00];
  switch (evt_code) {
    case BTA_MSE_API_ENABLE_EVT: return "BTA_MSE_API_ENABLE_EVT";
    case BTA_MSE_API_START_EVT: return "BTA_MSE_API_START_EVT";
    case BTA_MSE_API_STOP_EVT: return "BTA_MSE_API_STOP_EVT";
    case BTA_MSE_API_CLOSE_EVT: return "BTA_MSE_API_CLOSE_EVT";
    case BTA_MSE_API_MA_CLOSE_EVT: return "BTA_MSE_API_MA_CLOSE_EVT";
    case BTA_MSE_API_MN_CLOSE_EVT: return "BTA_MSE_API_MN_CLOSE_EVT";
    default: return "Unknown MSE event code";
  }
}

// Turns an OBEX server callback into a message and leaves the instances alone, so the work happens
// in bta_mse_hdl_event. The packet belongs to the message from then on, and whoever handles the
// event must release it.
void bta_mse_ma_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  uint16_t evt = BTA_MSE_MA_OBX_DISC_EVT;  // another request: answered as a disconnect
  switch (event) {
    case OBX_CONNECT_REQ_EVT: evt = BTA_MSE_MA_OBX_CONN_EVT; break;
    case OBX_DISCONNECT_REQ_EVT: evt = BTA_MSE_MA_OBX_DISC_EVT; break;
    case OBX_ABORT_REQ_EVT: evt = BTA_MSE_MA_OBX_ABORT_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_MSE_MA_OBX_CLOSE_EVT; break;
    case OBX_PUT_REQ_EVT: evt = BTA_MSE_MA_OBX_PUT_EVT; break;
    case OBX_GET_REQ_EVT: evt = BTA_MSE_MA_OBX_GET_EVT; break;
    case OBX_SETPATH_REQ_EVT: evt = BTA_MSE_MA_OBX_SETPATH_EVT; break;
    case OBX_TIMEOUT_EVT:
    case OBX_PASSWORD_EVT:
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
    default:
      // With no packet there is nothing to pass on. With one, the event goes on as the disconnect
      // preset above.
      if (p_pkt == nullptr) return;
      break;
  }
  auto* p = static_cast<tBTA_MSE_OBX_EVT*>(GKI_getbuf(sizeof(tBTA_MSE_OBX_EVT)));
  if (p == nullptr) {
    // Without a message nobody will take over the packet, so it is released here.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->hdr.layer_specific = 0xFFFF;
  p->handle = handle;
  p->obx_event = event;
  p->param = param;
  p->p_pkt = p_pkt;
  bta_sys_sendmsg(p);
}

// Dispatches by event code and returns TRUE for every message. The handlers release an attached
// OBEX packet but not the message itself.
BOOLEAN bta_mse_hdl_event(BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("MSE Event Handler: Event [%s]", bta_mse_evt_code(p_msg->event));
  switch (p_msg->event) {
    case BTA_MSE_API_ENABLE_EVT: bta_mse_ma_api_enable(reinterpret_cast<tBTA_MSE_API_ENABLE*>(p_msg)); break;
    case BTA_MSE_API_DISABLE_EVT: bta_mse_ma_api_disable(); break;
    case BTA_MSE_API_START_EVT: bta_mse_ma_api_start(reinterpret_cast<tBTA_MSE_API_START*>(p_msg)); break;
    case BTA_MSE_API_STOP_EVT: bta_mse_ma_api_stop(reinterpret_cast<tBTA_MSE_API_INST*>(p_msg)); break;
    case BTA_MSE_API_CLOSE_EVT: bta_mse_ma_api_close(reinterpret_cast<tBTA_MSE_API_INST*>(p_msg)); break;
    case BTA_MSE_API_MA_CLOSE_EVT: bta_mse_ma_api_ma_close(reinterpret_cast<tBTA_MSE_API_MA_CLOSE*>(p_msg)); break;
    default:
      // The notification side is asked first and returns FALSE for codes that are not its own.
      // What is left, up to the close completion code, belongs to a server session.
      if (bta_mse_mn_hdl_event(p_msg)) break;
      if (p_msg->event <= BTA_MSE_CLOSE_CMPL_EVT) {
        // Set by the lookup only when it succeeds, so they must not be read in the other branch.
        uint8_t inst_idx, sess_idx;
        if (bta_mse_find_ma_cb_indexes(p_msg, &inst_idx, &sess_idx)) {
          bta_mse_ma_sm_execute(inst_idx, sess_idx, p_msg->event, p_msg);
        } else {
          BTA_MA_TRACE_ERROR("unable to find inst_idx and sess_idx: event=%s", bta_mse_evt_code(p_msg->event));
          bta_mse_ma_cleanup(p_msg);
        }
      }
      break;
  }
  return TRUE;
}

void BTA_MseEnable(tBTA_MSE_CBACK* p_cback, uint8_t app_id) {
  GKI_sched_lock();
  // Registered before the message is sent, so that a handler exists when it is dispatched. The
  // lock keeps other tasks from running in between.
  bta_sys_register(BTA_ID_MSE, &bta_mse_reg);
  GKI_sched_unlock();
  auto* p = static_cast<tBTA_MSE_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_MSE_API_ENABLE)));
  // As in the other functions here that post a message, running out of buffers ends the call
  // quietly: no event reaches the application.
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_ENABLE_EVT;
  p->p_cback = p_cback;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

// Also serves as the disable entry in bta_mse_reg. The work is done by bta_mse_ma_api_disable when
// the message arrives.
void BTA_MseDisable() {
  bta_sys_deregister(BTA_ID_MSE);
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->event = BTA_MSE_API_DISABLE_EVT;
  bta_sys_sendmsg(p);
}

// Puts the structure and the root path into one buffer, so one release frees both. Longer names
// are cut to fit, and a null name is left empty by the memset.
void BTA_MseStart(uint8_t mas_inst_id, uint8_t sec_mask, const char* p_service_name, const char* p_root_path,
                  uint8_t sup_msg_type) {
  const uint16_t max = max_path();
  const uint16_t size = static_cast<uint16_t>(sizeof(tBTA_MSE_API_START) + max + 1);
  auto* p = static_cast<tBTA_MSE_API_START*>(GKI_getbuf(size));
  if (p == nullptr) return;
  memset(p, 0, size);
  p->hdr.event = BTA_MSE_API_START_EVT;
  p->mas_inst_id = mas_inst_id;
  if (p_service_name != nullptr) snprintf(p->servicename, sizeof p->servicename, "%s", p_service_name);
  p->sec_mask = static_cast<uint8_t>(sec_mask | kSecMaskAdd);
  p->sup_msg_type = sup_msg_type;
  // Points just behind the structure, into the same buffer. It dies with the message, so the start
  // handler copies the path into a buffer of the instance.
  p->p_root_path = reinterpret_cast<char*>(p + 1);
  if (p_root_path != nullptr) snprintf(p->p_root_path, max + 1u, "%s", p_root_path);
  bta_sys_sendmsg(p);
}

namespace {
// Stop and close carry nothing but the instance id, so they share one message type and differ in
// the event code.
void post_inst(uint16_t evt, uint8_t mas_inst_id) {
  auto* p = static_cast<tBTA_MSE_API_INST*>(GKI_getbuf(sizeof(tBTA_MSE_API_INST)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->mas_inst_id = mas_inst_id;
  bta_sys_sendmsg(p);
}
}  // namespace

void BTA_MseStop(uint8_t mas_inst_id) { post_inst(BTA_MSE_API_STOP_EVT, mas_inst_id); }
void BTA_MseClose(uint8_t mas_inst_id) { post_inst(BTA_MSE_API_CLOSE_EVT, mas_inst_id); }

void BTA_MseMaClose(const BD_ADDR bd_addr, uint8_t mas_inst_id) {
  auto* p = static_cast<tBTA_MSE_API_MA_CLOSE*>(GKI_getbuf(sizeof(tBTA_MSE_API_MA_CLOSE)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_MA_CLOSE_EVT;
  if (bd_addr != nullptr) memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->mas_inst_id = mas_inst_id;
  bta_sys_sendmsg(p);
}

// Goes through the default branch of the dispatcher to the session waiting for it. The unnamed
// last argument is not used.
void BTA_MseAccessRsp(uint16_t mas_session_id, tBTA_MSE_OPER oper, uint8_t access, const char*) {
  auto* p = static_cast<tBTA_MSE_API_ACCESSRSP*>(GKI_getbuf(sizeof(tBTA_MSE_API_ACCESSRSP)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_ACCESSRSP_EVT;
  p->mas_session_id = mas_session_id;
  p->oper = oper;
  p->rsp = access;
  bta_sys_sendmsg(p);
}

// Takes the same way to the session as BTA_MseAccessRsp, with the status as its answer.
void BTA_MseUpdateInboxRsp(uint16_t mas_session_id, uint8_t status) {
  auto* p = static_cast<tBTA_MSE_API_UPD_IBX_RSP*>(GKI_getbuf(sizeof(tBTA_MSE_API_UPD_IBX_RSP)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_UPD_IBX_RSP_EVT;
  p->mas_session_id = mas_session_id;
  p->rsp = status;
  bta_sys_sendmsg(p);
}
