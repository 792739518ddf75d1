// Message access sessions: the state machine, connect, SetPath, the folder
// and message listings, get message, push, message status, inbox update,
// notification registration, abort and close.
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/mse/bta_ma_int.h"
#include "profiles/mse/bta_mse_int.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/gki.h"

namespace {

// The no_ functions below are the default call-outs, used while no application table is installed.
// Those that are given an event code answer through the matching bta_mse_ci_ function, so a
// session that set cout_active still gets its call-in and can finish the request instead of
// waiting. This one and no_update_inbox have nothing to answer.
void no_set_folder(uint16_t, const char*, uint8_t) {}
// Reports the end of the list at once, so a folder listing succeeds with no folders in it rather
// than failing.
void no_folder_entry(uint16_t sess, const char*, BOOLEAN, tBTA_MSE_CO_FOLDER_ENTRY*, uint16_t evt, uint8_t) {
  bta_mse_ci_get_folder_entry(sess, BTA_MA_STATUS_EOL, evt);
}
void no_delete(uint16_t sess, const tBTA_MA_MSG_HANDLE, uint8_t, uint16_t evt, uint8_t) {
  bta_mse_ci_set_msg_delete_status(sess, BTA_MA_STATUS_FAIL, evt);
}
// Returns its result directly instead of posting a call-in, because put_msg_status turns the
// return value into the PUT response on the spot.
tBTA_MA_STATUS no_read_status(uint16_t, const tBTA_MA_MSG_HANDLE, uint8_t, uint8_t) { return BTA_MA_STATUS_FAIL; }
void no_push(uint16_t sess, const tBTA_MSE_PUSH_MSG_PARAM*, uint16_t, const uint8_t*, BOOLEAN, BOOLEAN last,
             uint16_t evt, uint8_t) {
  const tBTA_MA_MSG_HANDLE h = {};
  bta_mse_ci_push_msg(sess, BTA_MA_STATUS_FAIL, last, h, evt);
}
// The arguments after the status are 0 bytes filled, 1 for the last part and 0 for the fraction
// flag. ci_get_msg looks at the status first and ends the operation with not found.
void no_get_msg(uint16_t sess, const tBTA_MSE_GET_MSG_PARAM*, BOOLEAN, uint16_t, uint8_t*, uint16_t evt, uint8_t) {
  bta_mse_ci_get_msg(sess, BTA_MA_STATUS_FAIL, 0, 1, 0, evt);
}
void no_ml_info(uint16_t sess, const char*, const tBTA_MSE_MSG_LIST_FILTER_PARAM*, tBTA_MSE_MSG_LIST_INFO*,
                uint16_t evt, uint8_t) {
  bta_mse_ci_get_msg_list_info(sess, BTA_MA_STATUS_FAIL, evt);
}
void no_ml_entry(uint16_t sess, const char*, const tBTA_MSE_MSG_LIST_FILTER_PARAM*, BOOLEAN,
                 tBTA_MSE_MSG_LISTING_ENTRY*, uint16_t evt, uint8_t) {
  bta_mse_ci_get_msg_list_entry(sess, BTA_MA_STATUS_EOL, evt);
}
void no_update_inbox(uint16_t, uint8_t) {}
// Initialised by position, so the order here must follow the member order of tBTA_MSE_CO_IF.
constexpr tBTA_MSE_CO_IF kNoCallOuts = {no_set_folder, no_folder_entry, no_delete, no_read_status, no_ml_info,
                                        no_ml_entry, no_get_msg, no_update_inbox, no_push};
// Never null: it starts at the defaults, and bta_mse_co_install puts them back when given a null
// table. The callers below therefore use it without a check.
const tBTA_MSE_CO_IF* p_mse_co = &kNoCallOuts;

// Longest path in characters, without the terminator. Path buffers are allocated with max_path() +
// 1 bytes, and length checks compare against max_path() itself.
uint16_t max_path() { return p_bta_fs_cfg->max_path_len; }
uint16_t max_name() { return p_bta_mse_cfg->max_name_len; }
char sep() { return static_cast<char>(p_bta_fs_cfg->path_separator); }

// Indexed by the state value, so the order must match the BTA_MSE_MA_ state codes.
// bta_mse_ma_sm_execute checks the state before it indexes.
constexpr const char* kStateName[] = {"BTA_MSE_MA_IDLE_ST", "BTA_MSE_MA_LISTEN_ST", "BTA_MSE_MA_CONN_ST",
                                      "BTA_MSE_MA_CLOSING_ST"};

// ---- connection and power hooks, per peer ----

tBTA_MSE_PM_CB* find_pm(const BD_ADDR addr) {
  // Returns null when the peer has no entry. The busy, idle and close hooks treat that as nothing
  // to do, which also covers a peer that found no free entry in bta_mse_pm_conn_open.
  uint8_t idx = 0;
  return bta_mse_find_pm_cb_index(addr, &idx) ? &bta_mse_cb.pcb[idx] : nullptr;
}

// Sessions of the peer other than `except` that are connected (or running an operation).
bool peer_has_session(const BD_ADDR addr, const tBTA_MSE_MA_SESS_CB* except, bool running) {
  for (const tBTA_MSE_MA_CB& s : bta_mse_cb.scb) {
    if (!s.in_use) continue;
    for (const tBTA_MSE_MA_SESS_CB& c : s.sess_cb) {
      // Idle and listening sessions have no connection and do not count, while a closing one still
      // does. With running set, a session must also have an operation other than NONE to count.
      if (&c == except || c.state == BTA_MSE_MA_LISTEN_ST || c.state == BTA_MSE_MA_IDLE_ST) continue;
      if (memcmp(c.bd_addr, addr, BD_ADDR_LEN) != 0) continue;
      if (!running || c.oper != BTA_MSE_OPER_NONE) return true;
    }
  }
  return false;
}

// The peer's notification client other than `except` that is in use (or sending).
bool peer_has_mn(const BD_ADDR addr, const tBTA_MSE_MN_CB* except, bool sending) {
  for (const tBTA_MSE_MN_CB& c : bta_mse_cb.ccb) {
    if (&c == except || !c.in_use || memcmp(c.bd_addr, addr, BD_ADDR_LEN) != 0) continue;
    if (!sending || c.oper != BTA_MSE_MN_OP_NONE) return true;
  }
  return false;
}

// Reports busy on the change from idle to busy alone. The flag in the peer's entry is shared by
// its sessions and its notification client, so a second operation starting meanwhile sends
// nothing.
void peer_busy(const BD_ADDR addr) {
  tBTA_MSE_PM_CB* e = find_pm(addr);
  if (e == nullptr || e->busy) return;
  e->busy = TRUE;
  bta_sys_busy(BTA_ID_MSE, bta_mse_cb.app_id, addr);
}

// Clears the flag when the last operation of the peer ends. Example: with a push on one session
// and a notification being sent, the end of the push leaves the peer busy, because peer_has_mn
// still finds the client running. The idle report follows when the client's operation ends.
void peer_idle(const BD_ADDR addr, const tBTA_MSE_MA_SESS_CB* except_sess, const tBTA_MSE_MN_CB* except_mn) {
  tBTA_MSE_PM_CB* e = find_pm(addr);
  if (e == nullptr || !e->busy || peer_has_session(addr, except_sess, true) || peer_has_mn(addr, except_mn, true)) {
    return;
  }
  e->busy = FALSE;
  bta_sys_idle(BTA_ID_MSE, bta_mse_cb.app_id, addr);
}

void bta_mse_pm_conn_close(const tBTA_MSE_MA_SESS_CB* p_cb) { bta_mse_pm_conn_close_peer(p_cb->bd_addr, p_cb, nullptr); }

// The session's operation, and the peer busy while any of its sessions runs one.
void bta_mse_set_ma_oper(tBTA_MSE_MA_SESS_CB* p_cb, tBTA_MSE_OPER oper) {
  // Only a change from or to NONE reaches the power hooks. Going from one operation to another, as
  // obx_put does from SET_MSG_STATUS to DEL_MSG, keeps the peer busy without a new report.
  if (p_cb->oper == oper) return;
  BTA_MA_TRACE_EVENT("bta_mse_set_ma_oper old=%d new=%d", p_cb->oper, oper);
  const tBTA_MSE_OPER old = p_cb->oper;
  // Stored before the hooks run, so the record already shows the new operation when the peer's
  // other activity is examined.
  p_cb->oper = oper;
  if (old == BTA_MSE_OPER_NONE) {
    peer_busy(p_cb->bd_addr);
  } else if (oper == BTA_MSE_OPER_NONE) {
    peer_idle(p_cb->bd_addr, p_cb, nullptr);
  }
}

}  // namespace

void bta_mse_pm_conn_open(const BD_ADDR addr) {
  uint8_t idx = 0;
  // One entry serves the peer however many sessions it opens: a second connect finds the entry and
  // returns. With no free entry the connection goes on, but without power reports for this peer.
  if (find_pm(addr) != nullptr || !bta_mse_find_avail_pm_cb_idx(&idx)) return;
  tBTA_MSE_PM_CB& e = bta_mse_cb.pcb[idx];
  e.in_use = TRUE;
  memcpy(e.bd_addr, addr, BD_ADDR_LEN);
  e.opened = TRUE;
  e.busy = FALSE;
  bta_sys_conn_open(BTA_ID_MSE, bta_mse_cb.app_id, addr);
}

// Reports the peer closed once neither a session nor a notification client of it remains. The two
// except arguments name the party that is just ending, which may still look connected in its own
// record; either may be null.
void bta_mse_pm_conn_close_peer(const BD_ADDR addr, const tBTA_MSE_MA_SESS_CB* except_sess,
                                const tBTA_MSE_MN_CB* except_mn) {
  tBTA_MSE_PM_CB* e = find_pm(addr);
  if (e == nullptr || !e->opened || peer_has_session(addr, except_sess, false) || peer_has_mn(addr, except_mn, false)) {
    return;
  }
  // The address is copied out first because clearing the entry wipes e->bd_addr, and the close
  // report needs it afterwards.
  BD_ADDR peer;
  memcpy(peer, e->bd_addr, BD_ADDR_LEN);
  memset(e, 0, sizeof *e);
  bta_sys_conn_close(BTA_ID_MSE, bta_mse_cb.app_id, peer);
}

// Counterpart of bta_mse_set_ma_oper for the notification client. A change between two running
// operations calls peer_busy again, which does nothing while the flag is set.
void bta_mse_set_mn_oper(tBTA_MSE_MN_CB* p_ccb, uint8_t oper) {
  if (p_ccb->oper == oper) return;
  BTA_MA_TRACE_EVENT("dbg bta_mse_set_mn_oper old=%d new=%d", p_ccb->oper, oper);
  p_ccb->oper = oper;
  if (oper != BTA_MSE_MN_OP_NONE) {
    peer_busy(p_ccb->bd_addr);
  } else {
    peer_idle(p_ccb->bd_addr, nullptr, p_ccb);
  }
}

namespace {

tBTA_MSE_OBX_EVT* obx(BT_HDR* p_msg) { return reinterpret_cast<tBTA_MSE_OBX_EVT*>(p_msg); }

// Drops an event message through bta_mse_discard_data, which is given the event code to tell what
// kind it is. Accepts null.
void free_pkt(BT_HDR* p_msg) {
  if (p_msg != nullptr) bta_mse_discard_data(p_msg->event, p_msg);
}

// Takes the pointer by reference and leaves it null, so cleaning up twice frees the buffer once.
void free_buf(char*& p) {
  if (p != nullptr) GKI_freebuf(p);
  p = nullptr;
}

// Ends a SetPath and frees both of its buffers. It also sets the operation to NONE, so it must not
// be called while some other operation of the session is running.
void clean_setpath(tBTA_MSE_MA_SESS_CB* p_cb) {
  free_buf(p_cb->p_newpath);
  free_buf(p_cb->p_name);
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
}

// A peer's Name is one folder of the current one: never a way out of the root.
bool name_is_element(const char* p) {
  if (p[0] == '\0' || strcmp(p, ".") == 0 || strcmp(p, "..") == 0) return false;
  // Read as unsigned char on purpose: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and be refused. Both slash kinds are refused whichever separator is
  // configured, as are control characters and 0x7F.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(p); *c != 0; ++c) {
    if (*c == '/' || *c == '\\' || *c < 0x20 || *c == 0x7F) return false;
  }
  return true;
}

// Asks the application whether the operation may go on; the answer comes back to api_accessrsp,
// which compares its oper with the session's. The path is handed over as a pointer into a session
// buffer, not as a copy. For a push and a message listing the p_path argument is replaced by the
// session's own folder or path.
void req_app_access(tBTA_MSE_MA_CB* p_scb, tBTA_MSE_MA_SESS_CB* p_cb, tBTA_MSE_OPER oper, const char* p_path) {
  BTA_MA_TRACE_EVENT("MSE ACCESS REQ: Oper=%d", oper);
  (void)p_scb;
  tBTA_MSE evt{};
  evt.access.mas_session_id = p_cb->obx_handle;
  evt.access.oper = oper;
  evt.access.p_path = p_path;
  memcpy(evt.access.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  if (oper == BTA_MSE_OPER_PUSH_MSG) evt.access.p_path = p_cb->push.p_folder;
  if (oper == BTA_MSE_OPER_GET_MSG) memcpy(evt.access.handle, p_cb->gm.handle, BTA_MA_HANDLE_SIZE);
  if (oper == BTA_MSE_OPER_GET_MSG_LIST) evt.access.p_path = p_cb->p_ml_path;
  if (oper == BTA_MSE_OPER_DEL_MSG) {
    // The handle and value were collected by put_msg_status, possibly over several packets.
    memcpy(evt.access.handle, p_cb->ms_handle, BTA_MA_HANDLE_SIZE);
    evt.access.delete_sts = p_cb->ms_value;
  }
  // The device name may be unknown, in which case the zeroed field stays an empty string. A long
  // name is cut to the size of the field.
  if (const char* n = BTM_SecReadDevName(p_cb->bd_addr)) {
    snprintf(evt.access.dev_name, sizeof evt.access.dev_name, "%s", n);
  }
  bta_mse_report(BTA_MSE_ACCESS_EVT, &evt);
}

using tACTION = void (*)(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg);

void bta_mse_clean_getput(tBTA_MSE_MA_SESS_CB* p_cb, uint8_t status);
void bta_mse_clean_push_msg(tBTA_MSE_MA_SESS_CB* p_cb);
void bta_mse_pushmsg(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first);
void bta_mse_getmsg(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first);
void bta_mse_getmsglist(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first);
void bta_mse_clean_msg_list(tBTA_MSE_MA_SESS_CB* p_cb);
void bta_mse_clean_msg(tBTA_MSE_MA_SESS_CB* p_cb);
void bta_mse_clean_set_msg_sts(tBTA_MSE_MA_SESS_CB* p_cb);
void bta_mse_send_oper_cmpl_evt(tBTA_MSE_MA_SESS_CB* p_cb, tBTA_MSE_OPER oper, uint32_t size, tBTA_MA_STATUS status);

void close_complete(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg);

// Closes from this side. If OBX still reports a peer, the disconnect is sent and the session stays
// in CLOSING. Otherwise the close event is fed into the state machine directly, which works
// because the state was already set to CLOSING before this action ran.
void int_close(uint8_t inst_idx, uint8_t sess_idx, BT_HDR*) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  BD_ADDR addr;
  if (OBX_GetPeerAddr(p_cb->obx_handle, addr) != 0) {
    BTA_MA_TRACE_EVENT("Send Obx Discon rsp obx session id=%d", p_cb->obx_handle);
    OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
  } else {
    bta_mse_ma_sm_execute(inst_idx, sess_idx, BTA_MSE_MA_OBX_CLOSE_EVT, nullptr);
  }
}

// Continues the operation that req_app_access asked about. A refusal answers the peer with
// unauthorized and cleans the operation up; permission starts the first call-out, or for SetPath
// completes the change at once.
void api_accessrsp(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<tBTA_MSE_API_ACCESSRSP*>(p_msg);
  BTA_MA_TRACE_EVENT("bta_mse_ma_api_accessrsp inst idx=%d sess idx=%d access_rsp=%d", inst_idx, sess_idx, p->rsp);
  // The answer must name the operation now running. If the operation was aborted in the meantime,
  // the session's oper is NONE or something newer, and an answer that names another operation is
  // dropped here.
  if (p->oper != p_cb->oper) {
    BTA_MA_TRACE_ERROR("MSE MA ACCRSP: not match active:%d, rsp:%d", p_cb->oper, p->oper);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_GET_MSG_LIST) {
    if (p->rsp != BTA_MA_ACCESS_TYPE_ALLOW) {
      OBX_GetRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
      bta_mse_clean_msg_list(p_cb);
      return;
    }
    bta_mse_getmsglist(p_cb, TRUE);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_GET_MSG) {
    if (p->rsp != BTA_MA_ACCESS_TYPE_ALLOW) {
      OBX_GetRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
      bta_mse_clean_msg(p_cb);
      return;
    }
    bta_mse_getmsg(p_cb, TRUE);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_PUSH_MSG) {
    if (p->rsp != BTA_MA_ACCESS_TYPE_ALLOW) {
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
      bta_mse_clean_push_msg(p_cb);
      return;
    }
    // The first body packet was kept in p_held while the application decided. It is what the first
    // call-out delivers, and without it there is nothing to push.
    if (p_cb->p_held != nullptr) bta_mse_pushmsg(p_cb, TRUE);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_DEL_MSG) {
    if (p->rsp != BTA_MA_ACCESS_TYPE_ALLOW) {
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_UNAUTHORIZED, nullptr);
      bta_mse_clean_set_msg_sts(p_cb);
      return;
    }
    // The PUT is answered later, by ci_del_msg, when the store reports the result.
    p_cb->cout_active = TRUE;
    p_mse_co->set_msg_delete_status(p_cb->obx_handle, p_cb->ms_handle, p_cb->ms_value, BTA_MSE_CI_DEL_MSG_EVT,
                                    bta_mse_cb.app_id);
    return;
  }
  if (p_cb->oper != BTA_MSE_OPER_SETPATH) {
    BTA_MA_TRACE_ERROR("MSE ACCRSP: Unknown tBTA_MSE_OPER value (%d)", p->oper);
    return;
  }
  uint8_t rsp = OBX_RSP_UNAUTHORIZED;
  if (p->rsp == BTA_MA_ACCESS_TYPE_ALLOW) {
    // The application is told first, then the session's own path follows. p_newpath must still be
    // allocated at this point, so clean_setpath comes last.
    p_mse_co->set_folder(p_cb->obx_handle, p_cb->p_newpath, bta_mse_cb.app_id);
    snprintf(p_cb->p_path, max_path() + 1u, "%s", p_cb->p_newpath);
    rsp = OBX_RSP_OK;
  }
  OBX_SetPathRsp(p_cb->obx_handle, rsp, nullptr);
  clean_setpath(p_cb);
}

void bta_mse_clean_set_notif_reg(tBTA_MSE_MA_SESS_CB* p_cb);

// Finishes a registration that put_notif_reg handed to the application. Without a running
// registration for which a status was received, the answer is logged and dropped.
void api_set_notif_reg_rsp(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_API_SET_NOTIF_REG_RSP*>(p_msg);
  if (p_cb->oper != BTA_MSE_OPER_NOTIF_REG || !p_cb->notif_reg_req) {
    BTA_MA_TRACE_ERROR("MSE SETNOTIFREGRSP: Unknown tBTA_MSE_OPER value (%d)", p_cb->oper);
    return;
  }
  // Copied to a local because bta_mse_clean_set_notif_reg resets the stored status to 0.
  const uint8_t status = p_cb->notif_status;
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
  if (p->rsp != BTA_MA_ACCESS_TYPE_ALLOW) {
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    bta_mse_clean_set_notif_reg(p_cb);
    return;
  }
  bta_mse_proc_notif_reg_status(status, inst_idx, sess_idx);
  bta_mse_clean_set_notif_reg(p_cb);
}

void api_upd_ibx_rsp(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_API_UPD_IBX_RSP*>(p_msg);
  if (p_cb->oper != BTA_MSE_OPER_UPDATE_INBOX) {
    BTA_MA_TRACE_ERROR("MSE UPDIBXRSP: Unknown tBTA_MSE_OPER value (%d)", p_cb->oper);
    return;
  }
  // Ending the operation before answering means a repeated response from the application fails the
  // check above and sends no second PUT response.
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
  uint8_t rsp = OBX_RSP_UNAUTHORIZED;
  if (p->rsp == BTA_MA_ACCESS_TYPE_ALLOW) {
    p_mse_co->update_inbox(p_cb->obx_handle, bta_mse_cb.app_id);
    rsp = OBX_RSP_OK;
  }
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}


void obx_connect(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  const tBTA_MSE_OBX_EVT* p = obx(p_msg);
  p_cb->peer_mtu = p->param.conn.mtu;
  // From here on p->handle identifies the session. Later requests and call-ins are matched to the
  // session by this value, whereas the connect event itself was matched by param.conn.handle, the
  // server's handle.
  p_cb->obx_handle = p->handle;
  memcpy(p_cb->bd_addr, p->param.conn.peer_addr, BD_ADDR_LEN);
  OBX_ConnectRsp(p->handle, OBX_RSP_OK, nullptr);
  // A new connection starts in the instance's root folder, wherever the previous one ended.
  snprintf(p_cb->p_path, max_path() + 1u, "%s", p_scb->p_rootpath);
  bta_mse_pm_conn_open(p_cb->bd_addr);
  tBTA_MSE evt{};
  evt.ma_open.mas_inst_id = p_scb->mas_inst_id;
  evt.ma_open.mas_session_id = p_cb->obx_handle;
  memcpy(evt.ma_open.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  bta_mse_report(BTA_MSE_MA_OPEN_EVT, &evt);
  free_pkt(p_msg);
}

void obx_disc(uint8_t, uint8_t, BT_HDR* p_msg) {
  const tBTA_MSE_OBX_EVT* p = obx(p_msg);
  // A proper disconnect request gets OK; another event that arrives here gets bad request. The
  // session is in CLOSING by now and is torn down later by close_complete, not here.
  OBX_DisconnectRsp(p->handle, p->obx_event == OBX_DISCONNECT_REQ_EVT ? OBX_RSP_OK : OBX_RSP_BAD_REQUEST, nullptr);
  free_pkt(p_msg);
}

// Ten seconds: the longest a closing session waits for the application's outstanding answer.
constexpr int32_t kCloseBoundMs = 10000;

// The call-in did not come: the close completes without it, and the late
// answer finds no question.
void close_tout(void* p_arg) {
  auto* p_tle = static_cast<tGKI_TIMER_LIST_ENTRY*>(p_arg);
  // Undoes the packing done in obx_close, inst * BTA_MSE_NUM_SESS + sess. With 3 sessions per
  // instance, for example, instance 1 session 2 is stored as 5, and 5 / 3 = 1 and 5 % 3 = 2 give
  // it back.
  const uint8_t inst_idx = static_cast<uint8_t>(p_tle->param / BTA_MSE_NUM_SESS);
  const uint8_t sess_idx = static_cast<uint8_t>(p_tle->param % BTA_MSE_NUM_SESS);
  if (inst_idx >= BTA_MSE_NUM_INST) return;
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  // The timer may fire after the session has already left CLOSING; then there is nothing to
  // complete.
  if (p_cb->state != BTA_MSE_MA_CLOSING_ST) return;
  BTA_MA_TRACE_ERROR("MSE: no call-in within %d ms, session %d closed without it", kCloseBoundMs, p_cb->obx_handle);
  p_cb->cout_active = FALSE;
  bta_mse_ma_sm_execute(inst_idx, sess_idx, BTA_MSE_CLOSE_CMPL_EVT, nullptr);
}

void obx_close(uint8_t inst_idx, uint8_t sess_idx, BT_HDR*) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  // With no call-out outstanding the close can finish at once. Otherwise it waits, because the
  // application was given pointers into session buffers that close_complete frees. In CLOSING, a
  // call-in from the application runs close_complete straight from the state table.
  if (!p_cb->cout_active) {
    bta_mse_ma_sm_execute(inst_idx, sess_idx, BTA_MSE_CLOSE_CMPL_EVT, nullptr);
    return;
  }
  // A repeated close event must not restart the wait, so the time runs from the first one.
  if (!p_cb->close_tmr.in_use) {
    p_cb->close_tmr.p_cback = close_tout;
    p_cb->close_tmr.param = static_cast<uintptr_t>(inst_idx * BTA_MSE_NUM_SESS + sess_idx);
    bta_sys_start_timer(&p_cb->close_tmr, 0, kCloseBoundMs);
  }
}

// Answers an ABORT in one of three ways. With no operation or a SetPath running, there is nothing
// to abort and the peer gets bad request. While a call-out is outstanding, the abort is noted and
// left to the call-in. Otherwise, for example while the application is still deciding on access,
// the operation is ended and OK is sent at once.
void obx_abort(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  BTA_MA_TRACE_EVENT("bta_mse_ma_obx_abort inst idx=%d sess idx=%d oper=%d", inst_idx, sess_idx, p_cb->oper);
  free_pkt(p_msg);
  if (p_cb->oper == BTA_MSE_OPER_NONE || p_cb->oper == BTA_MSE_OPER_SETPATH) {
    OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
  } else if (p_cb->cout_active) {
    p_cb->aborting = TRUE;  // the call-in ends the operation and answers
  } else {
    bta_mse_clean_getput(p_cb, 2);
  }
}

bool type_is(const uint8_t* p_type, uint16_t len, const char* want);

// The message handle of a Name header: at most 16 hexadecimal digits.
bool read_handle(BT_HDR* p_pkt, tBTA_MA_MSG_HANDLE handle) {
  char txt[64];
  // One byte of the buffer is kept back so the terminator on the next line always has a place.
  if (!OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(txt), sizeof txt - 1)) return false;
  txt[sizeof txt - 1] = '\0';
  return bta_ma_convert_hex_str_to_64bit_handle(txt, handle);
}

// One packet of a message-status PUT.
uint8_t put_msg_status(tBTA_MSE_MA_SESS_CB* p_cb, BT_HDR* p_pkt) {
  // The handle, indicator and value may arrive in different packets, so each is recorded with its
  // own flag. Once a handle has been read, later Name headers are ignored, while a later indicator
  // or value replaces the earlier one.
  if (!p_cb->ms_rcv_handle && read_handle(p_pkt, p_cb->ms_handle)) p_cb->ms_rcv_handle = TRUE;
  uint16_t len = 0;
  if (const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_STS_INDCTR, &len); v != nullptr && len != 0) {
    p_cb->ms_indicator = v[0];
    p_cb->ms_rcv_indicator = TRUE;
  }
  if (const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_STS_VALUE, &len); v != nullptr && len != 0) {
    p_cb->ms_value = v[0];
    p_cb->ms_rcv_value = TRUE;
  }
  BOOLEAN end = FALSE;
  OBX_ReadBodyHdr(p_pkt, nullptr, nullptr, &end);
  // Nothing is judged until the end of the body arrives; up to then the peer is told to continue.
  if (!end) return OBX_RSP_CONTINUE;
  const bool all = p_cb->ms_rcv_handle && p_cb->ms_rcv_indicator && p_cb->ms_rcv_value;
  if (all && p_cb->ms_indicator == 1) return 0;  // the application is asked
  // The operation ends here, but the handle and value stay in the session, so the read-status call
  // below can still use them. Indicator 0 sets the read status at once, and a missing field or an
  // indicator above 1 is a bad request.
  bta_mse_clean_set_msg_sts(p_cb);
  if (!all || p_cb->ms_indicator != 0) return OBX_RSP_BAD_REQUEST;
  return p_mse_co->set_msg_read_status(p_cb->obx_handle, p_cb->ms_handle, p_cb->ms_value, bta_mse_cb.app_id) == 0
             ? OBX_RSP_OK
             : OBX_RSP_FORBIDDEN;
}

void release_held(tBTA_MSE_MA_SESS_CB* p_cb) {
  if (p_cb->p_held != nullptr) GKI_freebuf(p_cb->p_held);
  p_cb->p_held = nullptr;
}

// Ends a push: drops the packet held for the application, frees the folder buffer and returns the
// session to NONE. Works from any stage of the push, since either pointer may already be null.
void bta_mse_clean_push_msg(tBTA_MSE_MA_SESS_CB* p_cb) {
  release_held(p_cb);
  if (p_cb->push.p_folder != nullptr) GKI_freebuf(p_cb->push.p_folder);
  p_cb->push.p_folder = nullptr;
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
}

void bta_mse_send_oper_cmpl_evt(tBTA_MSE_MA_SESS_CB* p_cb, tBTA_MSE_OPER oper, uint32_t size, tBTA_MA_STATUS status) {
  BTA_MA_TRACE_EVENT("bta_mse_send_oper_cmpl_evt sess_id=%d status=%d", p_cb->obx_handle, status);
  tBTA_MSE evt{};
  evt.oper_cmpl.obj_size = size;
  evt.oper_cmpl.mas_session_id = p_cb->obx_handle;
  evt.oper_cmpl.operation = oper;
  evt.oper_cmpl.status = status;
  bta_mse_report(BTA_MSE_OPER_CMPL_EVT, &evt);
}

void bta_mse_send_push_msg_in_prog_evt(const tBTA_MSE_MA_SESS_CB* p_cb) {
  tBTA_MSE evt{};
  // obj_size carries the running total and bytes the size of the latest packet. After non-final
  // packets of 400 and 300 bytes, the second event says 700 and 300.
  evt.push_in_prog.obj_size = p_cb->push_bytes;
  evt.push_in_prog.mas_session_id = p_cb->obx_handle;
  evt.push_in_prog.bytes = p_cb->push_len;
  bta_mse_report(BTA_MSE_PUSH_MSG_IN_PROG_EVT, &evt);
}

void bta_mse_send_get_msg_in_prog_evt(const tBTA_MSE_MA_SESS_CB* p_cb, uint16_t bytes) {
  tBTA_MSE evt{};
  evt.get_in_prog.obj_size = p_cb->gm_bytes;
  evt.get_in_prog.mas_session_id = p_cb->obx_handle;
  evt.get_in_prog.bytes = bytes;
  bta_mse_report(BTA_MSE_GET_MSG_IN_PROG_EVT, &evt);
}

// Ready for a new push: 0x20, or 0x50 without room for the folder.
uint8_t bta_mse_init_push_msg(tBTA_MSE_MA_SESS_CB* p_cb) {
  p_cb->push.transparent = p_cb->push.retry = 0;
  p_cb->push.charset = 0;
  p_cb->rcv_folder = p_cb->rcv_charset = p_cb->rcv_transparent = p_cb->rcv_retry = FALSE;
  p_cb->push_bytes = 0;
  // Stays TRUE until the first packet with a body arrives. That packet triggers the access
  // question; later ones go straight to the application.
  p_cb->push_first = TRUE;
  if (p_cb->push.p_folder == nullptr) p_cb->push.p_folder = static_cast<char*>(bta_ma_bmsg_alloc(max_name() + 1u));
  return p_cb->push.p_folder != nullptr ? OBX_RSP_OK : OBX_RSP_INTERNAL_SERVER_ERROR;
}

// Ready for a new message status; the handle lives in the session itself.
uint8_t bta_mse_init_set_msg_sts(tBTA_MSE_MA_SESS_CB* p_cb) {
  // Clearing the flags is enough: the old handle, indicator and value are not used until they have
  // been received again.
  p_cb->ms_rcv_handle = p_cb->ms_rcv_indicator = p_cb->ms_rcv_value = FALSE;
  return OBX_RSP_OK;
}

void bta_mse_clean_set_msg_sts(tBTA_MSE_MA_SESS_CB* p_cb) { bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE); }

void bta_mse_clean_msg(tBTA_MSE_MA_SESS_CB* p_cb) { bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE); }

void bta_mse_pushmsg(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first) {
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  // p_body points into the held packet, so p_held must live until the call-in arrives. ci_push_msg
  // releases it then.
  OBX_ReadBodyHdr(p_cb->p_held, &p_body, &len, &end);
  p_cb->push_bytes += len;
  p_cb->push_len = len;
  p_cb->push_end = end;
  BTA_MA_TRACE_EVENT("bta_mse_pushmsg first=%d final=%d cnt=%d", first, end, static_cast<int>(p_cb->push_bytes));
  // Set before the call-out, as with the other call-outs that answer by call-in. A call-in that
  // finds it FALSE is ignored as an answer to no question.
  p_cb->cout_active = TRUE;
  p_mse_co->push_msg(p_cb->obx_handle, &p_cb->push, len, p_body, first, end, BTA_MSE_CI_PUSH_MSG_EVT,
                     bta_mse_cb.app_id);
}

// One packet of a push: 0 when it was taken (held for the call-out or the
// question), else the answer.
uint8_t put_push(tBTA_MSE_MA_CB* p_scb, tBTA_MSE_MA_SESS_CB* p_cb, tBTA_MSE_OBX_EVT* p) {
  BT_HDR* p_pkt = p->p_pkt;
  // The folder is taken from the first packet that has a Name, and the terminator is written by
  // hand at the last byte of the max_name() + 1 buffer. An empty name is accepted and means the
  // current folder.
  if (!p_cb->rcv_folder && OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(p_cb->push.p_folder), max_name())) {
    p_cb->push.p_folder[max_name()] = '\0';
    p_cb->rcv_folder = TRUE;
    BTA_MA_TRACE_EVENT("Rcv folder len=%d, name=%s ", static_cast<int>(strlen(p_cb->push.p_folder)),
                       p_cb->push.p_folder);
    // The folder is one of the current one (or the current one itself).
    if (p_cb->push.p_folder[0] != '\0' && !name_is_element(p_cb->push.p_folder)) return OBX_RSP_BAD_REQUEST;
  }
  uint16_t len = 0;
  if (const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_CHARSET, &len); v != nullptr && len != 0) {
    p_cb->push.charset = v[0];
    p_cb->rcv_charset = TRUE;
  }
  if (const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_TRANSPARENT, &len); v != nullptr && len != 0) {
    p_cb->push.transparent = v[0];
    p_cb->rcv_transparent = TRUE;
  }
  if (const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_RETRY, &len); v != nullptr && len != 0) {
    p_cb->push.retry = v[0];
    p_cb->rcv_retry = TRUE;
  }
  // A packet with headers but no body adds its parameters and asks for more. The folder and
  // charset therefore only need to be there by the time the first body arrives.
  if (OBX_ReadBodyHdr(p_pkt, nullptr, nullptr, nullptr) == 0) {
    BTA_MA_TRACE_EVENT("No Body or End of Body in this push msg pkt");
    return OBX_RSP_CONTINUE;
  }
  if (!p_cb->rcv_folder || !p_cb->rcv_charset) {
    BTA_MA_TRACE_ERROR("Not all Mandatory params are rcv before body/EndofBody: bad request");
    return OBX_RSP_BAD_REQUEST;
  }
  // Ownership moves from the event to the session. Clearing p->p_pkt keeps the packet out of the
  // caller's free_pkt, which discards just the event.
  p_cb->p_held = p_pkt;
  p->p_pkt = nullptr;
  // The flag is cleared before asking, so the next body packet is not taken for the first one
  // again.
  if (p_cb->push_first) {
    p_cb->push_first = FALSE;
    req_app_access(p_scb, p_cb, BTA_MSE_OPER_PUSH_MSG, nullptr);
  } else {
    bta_mse_pushmsg(p_cb, FALSE);
  }
  return 0;
}

void ci_push_msg(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_CI_PUSH_EVT*>(p_msg);
  BTA_MA_TRACE_EVENT(" status=%d ci_last_pkt=%d obx_final=%d oper=%d", p->status, p->last_packet, p_cb->push_end,
                     p_cb->oper);
  if (!p_cb->cout_active) return;  // an answer to no question
  p_cb->cout_active = FALSE;
  // The peer's ABORT was waiting for this answer. The application gets its completion event with
  // status 2 first, while push_bytes is still meaningful, and then bta_mse_clean_getput answers
  // the abort and ends the push.
  if (p_cb->aborting) {
    bta_mse_send_oper_cmpl_evt(p_cb, BTA_MSE_OPER_PUSH_MSG, p_cb->push_bytes, 2);
    bta_mse_clean_getput(p_cb, 2);
    return;
  }
  if (p_cb->oper != BTA_MSE_OPER_PUSH_MSG) {
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  // The application has finished with the body, so the packet can go. obx_put accepts the next
  // push packet only when p_held is null and no call-out is outstanding.
  release_held(p_cb);
  // The push goes on: the peer is told to send more, and the application gets a progress event.
  // Whether this was the last packet is decided by push_end, taken from the packet itself, not by
  // the call-in's last_packet.
  if (p->status == BTA_MA_STATUS_OK && !p_cb->push_end) {
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
    bta_mse_send_push_msg_in_prog_evt(p_cb);
    return;
  }
  uint8_t rsp = p->status == BTA_MA_STATUS_FAIL ? OBX_RSP_UNAUTHORIZED : OBX_RSP_INTERNAL_SERVER_ERROR;
  BT_HDR* p_rsp = nullptr;
  if (p->status == BTA_MA_STATUS_OK) {
    // The new message's handle goes back to the peer as hexadecimal text in a Name header, two
    // digits for each byte. The buffer starts zeroed and the stream is given one byte less, so the
    // text is always terminated.
    char txt[2 * BTA_MA_HANDLE_SIZE + 1] = {};
    tBTA_MA_STREAM st;
    BTA_MaInitMemStream(&st, reinterpret_cast<uint8_t*>(txt), sizeof txt - 1);
    bta_ma_stream_handle(&st, p->handle);
    p_rsp = OBX_HdrInit(p_cb->obx_handle, 660);
    // If the response packet cannot be built, it is freed here and the peer gets an internal error
    // without headers. Once it is passed to OBX_PutRsp, it is no longer this function's to free.
    if (p_rsp != nullptr && OBX_AddUtf8NameHdr(p_rsp, txt)) {
      rsp = OBX_RSP_OK;
    } else if (p_rsp != nullptr) {
      GKI_freebuf(p_rsp);
      p_rsp = nullptr;
    }
  }
  OBX_PutRsp(p_cb->obx_handle, rsp, p_rsp);
  bta_mse_send_oper_cmpl_evt(p_cb, BTA_MSE_OPER_PUSH_MSG, p_cb->push_bytes, rsp == OBX_RSP_OK ? 0 : p->status);
  bta_mse_clean_push_msg(p_cb);
}

// Forgets the received status and ends the operation. Since it always sets NONE, close_complete
// can also use it as a general reset.
void bta_mse_clean_set_notif_reg(tBTA_MSE_MA_SESS_CB* p_cb) {
  p_cb->notif_reg_req = FALSE;
  p_cb->notif_status = 0;
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
}

// One PUT of a registration: the status is taken from whichever packet holds
// it; the final one asks the application.
void put_notif_reg(uint8_t inst_idx, uint8_t sess_idx, tBTA_MSE_OBX_EVT* p) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  uint16_t len = 0;
  // The value must be exactly one byte long; any other length counts as not received.
  if (const uint8_t* v = bta_mse_read_app_params(p->p_pkt, BTA_MA_APH_NOTIF_STATUS, &len); v != nullptr && len == 1) {
    p_cb->notif_reg_req = TRUE;
    p_cb->notif_status = *v;
  }
  if (p->param.put.final == 0) {
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  BOOLEAN end = FALSE;
  OBX_ReadBodyHdr(p->p_pkt, nullptr, nullptr, &end);
  // A status other than on or off is no status.
  if (end && p_cb->notif_reg_req && p_cb->notif_status <= 1 &&
      bta_mse_send_set_notif_reg(p_cb->notif_status, inst_idx, sess_idx)) {
    // The operation stays NOTIF_REG until api_set_notif_reg_rsp runs. The failures below answer
    // the peer and end the operation here.
    return;  // BTA_MseSetNotifRegRsp answers
  }
  OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
  bta_mse_clean_set_notif_reg(p_cb);
}

// Handles one PUT packet. The first one selects the operation by its Type header; the operation
// then stays set, and the following packets are routed by it. Whatever fits no running operation,
// or comes while the application still has the previous push packet, is answered with bad request.
void obx_put(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  tBTA_MSE_OBX_EVT* p = obx(p_msg);
  BTA_MA_TRACE_EVENT("bta_mse_ma_obx_put inst idx=%d sess idx=%d", inst_idx, sess_idx);
  uint8_t* p_type = nullptr;
  uint16_t tlen = 0;
  // Evaluated once, with the operation as it was on entry. The comparisons below therefore hold
  // even after the first of them has set a new operation.
  const bool typed = p_cb->oper == BTA_MSE_OPER_NONE && OBX_ReadTypeHdr(p->p_pkt, &p_type, &tlen);
  if (typed && type_is(p_type, tlen, "x-bt/messageStatus")) {
    bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_SET_MSG_STATUS);
    bta_mse_init_set_msg_sts(p_cb);
  } else if (typed && type_is(p_type, tlen, "x-bt/message")) {
    bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_PUSH_MSG);
    if (bta_mse_init_push_msg(p_cb) != OBX_RSP_OK) {
      bta_mse_clean_push_msg(p_cb);
      OBX_PutRsp(p->handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
      free_pkt(p_msg);
      return;
    }
  }
  if (typed && type_is(p_type, tlen, "x-bt/MAP-messageUpdate")) bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_UPDATE_INBOX);
  if (typed && type_is(p_type, tlen, "x-bt/MAP-NotificationRegistration")) {
    bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NOTIF_REG);
    // Forgets a status left by an earlier registration, so the final packet cannot be accepted on
    // the strength of an old value.
    p_cb->notif_reg_req = FALSE;
  }
  if (p_cb->oper == BTA_MSE_OPER_NOTIF_REG && !p_cb->cout_active) {
    put_notif_reg(inst_idx, sess_idx, p);
    free_pkt(p_msg);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_UPDATE_INBOX) {
    BOOLEAN end = FALSE;
    OBX_ReadBodyHdr(p->p_pkt, nullptr, nullptr, &end);
    // Copied out because free_pkt on the next line releases the event that holds it.
    const bool final = p->param.put.final != 0;
    free_pkt(p_msg);
    if (!final) {
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
    } else if (end) {
      tBTA_MSE evt{};
      evt.upd_ibx.mas_session_id = p_cb->obx_handle;
      bta_mse_report(BTA_MSE_UPDATE_INBOX_EVT, &evt);
    } else {
      bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
    }
    return;
  }
  uint8_t rsp = OBX_RSP_BAD_REQUEST;
  // A push packet is accepted only when the previous one is finished with. While the access
  // question is open p_held is set, and while the application stores data cout_active is set.
  if (p_cb->oper == BTA_MSE_OPER_PUSH_MSG && !p_cb->cout_active && p_cb->p_held == nullptr) {
    // Read before put_push, which clears push_first when it asks the application. An application
    // that was already asked is owed a completion event if the push fails.
    const bool asked = !p_cb->push_first;
    rsp = put_push(p_scb, p_cb, p);
    if (rsp == 0) {
      free_pkt(p_msg);
      return;
    }
    if (rsp == OBX_RSP_BAD_REQUEST) {
      if (asked) bta_mse_send_oper_cmpl_evt(p_cb, BTA_MSE_OPER_PUSH_MSG, p_cb->push_bytes, BTA_MA_STATUS_FAIL);
      bta_mse_clean_push_msg(p_cb);
    }
    // Reached with continue as well as with errors. On continue the push stays open and waits for
    // the body.
    OBX_PutRsp(p->handle, rsp, nullptr);
    free_pkt(p_msg);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_SET_MSG_STATUS) {
    rsp = put_msg_status(p_cb, p->p_pkt);
    if (rsp == 0) {
      // The operation changes name so that the access answer must match DEL_MSG, and a further PUT
      // meanwhile gets bad request.
      bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_DEL_MSG);
      free_pkt(p_msg);
      req_app_access(p_scb, p_cb, BTA_MSE_OPER_DEL_MSG, nullptr);
      return;
    }
  }
  OBX_PutRsp(p->handle, rsp, nullptr);
  free_pkt(p_msg);
}

// Too late to abort: the change is made.
void bta_mse_abort_too_late(tBTA_MSE_MA_SESS_CB* p_cb) {
  BTA_MA_TRACE_EVENT("bta_mse_abort_too_late oper=%d  ", p_cb->oper);
  OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_FORBIDDEN, nullptr);
  p_cb->aborting = FALSE;
}

// Ends a delete with the store's result: OK, forbidden for a plain failure, or internal error for
// any other status.
void ci_del_msg(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_CI_EVT*>(p_msg);
  BTA_MA_TRACE_EVENT("bta_mse_ci_del_msg sess_id=%d, status=%d evt=%d", p->mas_session_id, p->status, p->hdr.event);
  if (!p_cb->cout_active) return;  // an answer to no question
  p_cb->cout_active = FALSE;
  if (p_cb->aborting) bta_mse_abort_too_late(p_cb);
  // Every failure is one: a store that could not delete says so.
  const uint8_t rsp = p->status == BTA_MA_STATUS_OK     ? OBX_RSP_OK
                      : p->status == BTA_MA_STATUS_FAIL ? OBX_RSP_FORBIDDEN
                                                        : OBX_RSP_INTERNAL_SERVER_ERROR;
  bta_mse_clean_set_msg_sts(p_cb);
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

// ---- folder listing ----

constexpr char kFlPrologue[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
    "<folder-listing version=\"1.0\">\n";
constexpr char kFlParent[] = " <parent-folder/>\n";
constexpr char kFlEnd[] = "</folder-listing>";
// Without the terminating NUL. This many bytes are held back from the room of each body packet, so
// the closing tag fits whenever the list ends.
constexpr uint16_t kFlEndLen = sizeof kFlEnd - 1;
// An internal result of the listing helpers: a call-out is under way and the packet must stay
// open. Callers compare with it before they end the packet.
constexpr uint8_t kWaitCallIn = 0x26;  // never sent

// Appends to the open body without a bounds check. The caller must make sure that n is at most
// p_cb->room, since room is unsigned and would wrap.
void body_add(tBTA_MSE_MA_SESS_CB* p_cb, const char* p, uint16_t n) {
  memcpy(p_cb->p_body + p_cb->body_len, p, n);
  p_cb->body_len = static_cast<uint16_t>(p_cb->body_len + n);
  p_cb->room = static_cast<uint16_t>(p_cb->room - n);
}

// Ends a folder listing. The entry's name lives in the same allocation as the entry, so one free
// releases both.
void bta_mse_clean_list(tBTA_MSE_MA_SESS_CB* p_cb) {
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
  if (p_cb->p_fentry != nullptr) GKI_freebuf(p_cb->p_fentry);
  p_cb->p_fentry = nullptr;
  p_cb->fentry_held = FALSE;
}

// Frees a response packet that was not sent. p_body points into that packet, so both are cleared
// together.
void release_obx(tBTA_MSE_MA_SESS_CB* p_cb) {
  if (p_cb->p_obx != nullptr) GKI_freebuf(p_cb->p_obx);
  p_cb->p_obx = nullptr;
  p_cb->p_body = nullptr;
  p_cb->body_len = 0;
}

// Ends the running operation; status 2 also answers the pending ABORT.
void bta_mse_clean_getput(tBTA_MSE_MA_SESS_CB* p_cb, uint8_t status) {
  BTA_MA_TRACE_EVENT("bta_mse_clean_getput oper=%d status=%d", p_cb->oper, status);
  if (status == 2) {
    OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    p_cb->aborting = FALSE;
  }
  // At most one of these branches acts, since each cleanup sets the operation to NONE. SetPath is
  // not among them; close_complete ends it through clean_setpath.
  if (p_cb->oper == BTA_MSE_OPER_GET_FOLDER_LIST) bta_mse_clean_list(p_cb);
  if (p_cb->oper == BTA_MSE_OPER_SET_MSG_STATUS || p_cb->oper == BTA_MSE_OPER_DEL_MSG) bta_mse_clean_set_msg_sts(p_cb);
  if (p_cb->oper == BTA_MSE_OPER_PUSH_MSG) bta_mse_clean_push_msg(p_cb);
  if (p_cb->oper == BTA_MSE_OPER_GET_MSG) bta_mse_clean_msg(p_cb);
  if (p_cb->oper == BTA_MSE_OPER_UPDATE_INBOX) bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
  if (p_cb->oper == BTA_MSE_OPER_GET_MSG_LIST) bta_mse_clean_msg_list(p_cb);
  if (p_cb->oper == BTA_MSE_OPER_NOTIF_REG) bta_mse_clean_set_notif_reg(p_cb);
  release_obx(p_cb);
}

void ask_next_entry(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first) {
  // Set before the call, so an answer given at once is already expected. It also keeps obx_get
  // from starting another packet and makes an ABORT wait for the call-in.
  p_cb->cout_active = TRUE;
  p_mse_co->get_folder_entry(p_cb->obx_handle, p_cb->p_path, first, p_cb->p_fentry, BTA_MSE_CI_GET_FENTRY_EVT,
                             bta_mse_cb.app_id);
}

// Puts the entry just fetched into the open packet. Files and the . and .. entries are skipped
// without being counted. The result is kWaitCallIn when the next entry was asked for, OK when the
// requested count is reached, or continue when the packet is full.
uint8_t bta_mse_add_list_entry(tBTA_MSE_MA_SESS_CB* p_cb) {
  const tBTA_MSE_CO_FOLDER_ENTRY* e = p_cb->p_fentry;
  // The buffer has one byte beyond max_name_len, so a name that fills it completely is still
  // terminated.
  e->p_name[p_bta_mse_cfg->max_name_len] = '\0';
  BTA_MA_TRACE_EVENT("bta_mse_add_list_entry");
  const bool folder =
      (e->mode & BTA_MA_A_DIR) != 0 && strcmp(e->p_name, ".") != 0 && strcmp(e->p_name, "..") != 0;
  const uint16_t m = p_cb->fl_max_list_cnt;
  const uint16_t k = p_cb->fl_start_offset;
  p_cb->fentry_held = FALSE;
  if (folder) {
    const uint16_t n = ++p_cb->fl_list_cnt;
    BTA_MA_TRACE_EVENT("list_cnt=%d", n);
    // With offset 1 and maximum 2, folder 1 is counted and skipped, folders 2 and 3 are written,
    // and at 3 == 1 + 2 the list ends without asking further. With maximum 0 nothing is written
    // and the whole folder is counted.
    if (m > 0 && n > k && n - k <= m) {
      // The line is built in a scratch buffer first, because escaping the name for XML makes its
      // length unknown until it is done.
      auto* p_scratch = static_cast<uint8_t*>(GKI_getbuf(4112));
      if (p_scratch == nullptr) return OBX_RSP_INTERNAL_SERVER_ERROR;
      tBTA_MA_STREAM st;
      BTA_MaInitMemStream(&st, p_scratch, 4112);
      bta_ma_stream_str(&st, " <folder name=\"");
      bta_ma_stream_xml_str(&st, e->p_name);
      bta_ma_stream_str(&st, "\"/>\n");
      const uint16_t len = bta_ma_stream_used_size(&st);
      if (len > p_cb->room) {
        GKI_freebuf(p_scratch);
        // The line did not fit and will be offered again in the next packet. Taking the count back
        // lets that second pass count the folder again to the same number.
        --p_cb->fl_list_cnt;
        // A line that no packet can hold would be sent for ever.
        if (p_cb->body_len == 0) return OBX_RSP_INTERNAL_SERVER_ERROR;
        // p_fentry keeps the entry; bta_mse_getfolderlist sees this flag on the next GET and adds
        // the entry before asking for another.
        p_cb->fentry_held = TRUE;
        return OBX_RSP_CONTINUE;
      }
      body_add(p_cb, reinterpret_cast<char*>(p_scratch), len);
      GKI_freebuf(p_scratch);
    }
    if (m > 0 && n == k + m) return OBX_RSP_OK;
  }
  ask_next_entry(p_cb, FALSE);
  return kWaitCallIn;
}

// Finishes the current packet. Continue sends it and keeps the operation open; OK adds the closing
// tag or the count and ends the operation. Any other code drops the packet and answers with that
// code alone, as do continue and OK when there is no packet to send.
void bta_mse_end_of_list(tBTA_MSE_MA_SESS_CB* p_cb, uint8_t code) {
  if (code == OBX_RSP_CONTINUE && p_cb->p_obx != nullptr && p_cb->p_body != nullptr) {
    OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_body, p_cb->body_len, FALSE);
    BT_HDR* p = p_cb->p_obx;
    // The pointers are cleared before the packet is handed to OBX, so a later cleanup cannot free
    // it a second time.
    p_cb->p_obx = nullptr;
    p_cb->p_body = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p);
    return;
  }
  if (code == OBX_RSP_OK && p_cb->p_obx != nullptr) {
    if (p_cb->fl_max_list_cnt > 0) {
      memcpy(p_cb->p_body + p_cb->body_len, kFlEnd, kFlEndLen);  // its room was kept
      p_cb->body_len = static_cast<uint16_t>(p_cb->body_len + kFlEndLen);
      OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_body, p_cb->body_len, TRUE);
    } else {
      // With a maximum of 0 the peer asked for the number of folders only, sent high byte first:
      // 300 goes out as 0x01 0x2C. No body was opened in this case.
      uint8_t cnt[2] = {static_cast<uint8_t>(p_cb->fl_list_cnt >> 8), static_cast<uint8_t>(p_cb->fl_list_cnt)};
      tOBX_TRIPLET t = {BTA_MA_APH_FOLDER_LST_SIZE, 2, cnt};
      OBX_AddAppParamHdr(p_cb->p_obx, &t, 1);
      BTA_MA_TRACE_EVENT("list_cnt=%d", p_cb->fl_list_cnt);
    }
    BT_HDR* p = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    p_cb->p_body = nullptr;
    // The session is back to NONE before the response goes out, so the next request starts on a
    // clean session.
    bta_mse_clean_list(p_cb);
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p);
    return;
  }
  if (code == OBX_RSP_CONTINUE || code == OBX_RSP_OK) code = OBX_RSP_INTERNAL_SERVER_ERROR;
  release_obx(p_cb);
  bta_mse_clean_list(p_cb);
  OBX_GetRsp(p_cb->obx_handle, code, nullptr);
}

// One folder-listing response packet.
void bta_mse_getfolderlist(tBTA_MSE_MA_CB* p_scb, tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first) {
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, 8106);
  if (p_cb->p_obx == nullptr) {
    bta_mse_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  // Allocated for the first packet and kept for the following ones, because a held entry must
  // survive from one packet to the next.
  if (p_cb->p_fentry == nullptr) {
    const uint32_t size = sizeof(tBTA_MSE_CO_FOLDER_ENTRY) + p_bta_mse_cfg->max_name_len + 1u;
    p_cb->p_fentry = static_cast<tBTA_MSE_CO_FOLDER_ENTRY*>(bta_ma_bmsg_alloc(size));
    if (p_cb->p_fentry == nullptr) {
      bta_mse_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
      return;
    }
    // The name buffer follows the structure in the same allocation: max_name_len characters plus
    // the terminator.
    p_cb->p_fentry->p_name = reinterpret_cast<char*>(p_cb->p_fentry + 1);
  }
  p_cb->body_len = 0;
  p_cb->p_body = nullptr;
  p_cb->room = 0;
  if (p_cb->fl_max_list_cnt > 0) {
    uint16_t room = 0;
    p_cb->p_body = OBX_AddBodyStart(p_cb->p_obx, &room);
    // Checked once here, so the prologue, the parent line and the closing tag can be added below
    // without further tests.
    if (p_cb->p_body == nullptr || room < sizeof kFlPrologue + sizeof kFlParent + kFlEndLen) {
      bta_mse_end_of_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
      return;
    }
    p_cb->room = static_cast<uint16_t>(room - kFlEndLen);
  }
  if (first) {
    BTA_MA_TRACE_EVENT("Folder List Directory:  [%s]", p_cb->p_path);
    p_cb->fl_list_cnt = 0;
    if (p_cb->fl_max_list_cnt > 0) {
      body_add(p_cb, kFlPrologue, sizeof kFlPrologue - 1);
      // The parent line is left out at the root, which matches bta_mse_chdir refusing to go up
      // from there.
      if (strcmp(p_cb->p_path, p_scb->p_rootpath) != 0) {
        BTA_MA_TRACE_EVENT("Add parent folder");
        body_add(p_cb, kFlParent, sizeof kFlParent - 1);
      }
    }
    ask_next_entry(p_cb, TRUE);
    return;
  }
  if (p_cb->fentry_held) {
    const uint8_t r = bta_mse_add_list_entry(p_cb);
    if (r != kWaitCallIn) bta_mse_end_of_list(p_cb, r);
    return;
  }
  ask_next_entry(p_cb, FALSE);
}

void ci_get_folder_entry(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_CI_EVT*>(p_msg);
  if (!p_cb->cout_active) return;  // an answer to no question
  p_cb->cout_active = FALSE;
  // Ends the listing and sends the delayed ABORT response. The entry that was just delivered is
  // dropped.
  if (p_cb->aborting) {
    bta_mse_clean_getput(p_cb, 2);
    return;
  }
  if (p_cb->oper != BTA_MSE_OPER_GET_FOLDER_LIST) {
    release_obx(p_cb);
    return;
  }
  uint8_t r;
  switch (p->status) {
    case BTA_MA_STATUS_OK: r = bta_mse_add_list_entry(p_cb); break;
    // The end of the entries is the normal way to finish: the packet gets its closing tag or count
    // and goes out with OK.
    case BTA_MA_STATUS_EOL: r = OBX_RSP_OK; break;
    case BTA_MA_STATUS_FAIL: r = OBX_RSP_NOT_FOUND; break;
    default:
      BTA_MA_TRACE_ERROR("bta_mse_ma_ci_get_folder_entry Unknown status=%d ", p->status);
      r = OBX_RSP_NOT_FOUND;
      break;
  }
  if (r != kWaitCallIn) bta_mse_end_of_list(p_cb, r);
}

// A 2-byte parameter, big-endian whatever length it came with; def when absent.
uint16_t read_u16_param(BT_HDR* p_pkt, uint8_t tag, uint16_t def) {
  uint16_t len = 0;
  const uint8_t* v = bta_mse_read_app_params(p_pkt, tag, &len);
  if (v == nullptr || len == 0) return def;
  uint32_t x = 0;
  // Reads at most four bytes and keeps the low 16 bits. One byte 0x05 gives 5, the two bytes 0x04
  // 0x00 give 1024, and the four bytes 0, 1, 0, 2 give 2.
  for (uint16_t i = 0; i < len && i < 4; ++i) x = (x << 8) | v[i];
  return static_cast<uint16_t>(x);
}

bool type_is(const uint8_t* p_type, uint16_t len, const char* want) {
  const size_t n = strlen(want);
  // An empty type matches nothing. The one extra byte allowed over the text is the terminating
  // NUL, which is checked on the next line.
  if (len == 0 || len > n + 1) return false;
  return memcmp(p_type, want, len <= n ? len : n) == 0 && (len <= n || p_type[n] == '\0');
}

// ---- message listing ----

constexpr char kMlOpen[] = "<MAP-msg-listing version=\"1.0\">\n";
constexpr char kMlEnd[] = "</MAP-msg-listing>";
constexpr uint16_t kMlEndLen = sizeof kMlEnd - 1;
constexpr uint16_t kScratch = 4112;

// Takes the address of any pointer as void*, so one helper serves the listing's differently typed
// buffers. The pointer is null afterwards, and a null one is left alone.
void free_ptr(void* pp) {
  void** p = static_cast<void**>(pp);
  if (*p != nullptr) GKI_freebuf(*p);
  *p = nullptr;
}

// Ends a message listing from any stage. It frees the path and folder buffers too, so
// start_get_msg_list allocates new ones for the next listing. The response packet is not touched
// here; release_obx or the sender takes care of it.
void bta_mse_clean_msg_list(tBTA_MSE_MA_SESS_CB* p_cb) {
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
  p_cb->ml_frag_off = p_cb->ml_frag_left = 0;
  p_cb->ml_opened = FALSE;
  free_ptr(&p_cb->p_ml_entry);
  free_ptr(&p_cb->p_ml_info);
  free_ptr(&p_cb->p_ml_frag);
  free_ptr(&p_cb->p_ml_folder);
  free_ptr(&p_cb->p_ml_path);
}

// The message-listing counterpart of bta_mse_end_of_list, with the same three outcomes. It differs
// on OK, which is also sent without a packet when the application reported the end of the list in
// place of the listing's information.
void bta_mse_end_of_msg_list(tBTA_MSE_MA_SESS_CB* p_cb, uint8_t code) {
  if (code == OBX_RSP_CONTINUE && p_cb->p_obx != nullptr && p_cb->p_body != nullptr) {
    OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_body, p_cb->body_len, FALSE);
    BT_HDR* p = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    p_cb->p_body = nullptr;
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, p);
    return;
  }
  if (code == OBX_RSP_OK) {
    // ml_opened tells whether the opening tag was written. When the peer asked for no entries,
    // only the parameter header is in the packet and no closing tag may be added.
    if (p_cb->ml_opened && p_cb->p_obx != nullptr && p_cb->p_body != nullptr) {
      memcpy(p_cb->p_body + p_cb->body_len, kMlEnd, kMlEndLen);  // its room was kept
      p_cb->body_len = static_cast<uint16_t>(p_cb->body_len + kMlEndLen);
      OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_body, p_cb->body_len, TRUE);
    }
    BT_HDR* p = p_cb->p_obx;
    p_cb->p_obx = nullptr;
    p_cb->p_body = nullptr;
    bta_mse_clean_msg_list(p_cb);
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_OK, p);
    return;
  }
  if (code == OBX_RSP_CONTINUE) code = OBX_RSP_INTERNAL_SERVER_ERROR;
  release_obx(p_cb);
  bta_mse_clean_msg_list(p_cb);
  OBX_GetRsp(p_cb->obx_handle, code, nullptr);
}

bool open_ml_body(tBTA_MSE_MA_SESS_CB* p_cb) {
  uint16_t room = 0;
  p_cb->p_body = OBX_AddBodyStart(p_cb->p_obx, &room);
  p_cb->body_len = 0;
  // Leaves at least two bytes for entries after the closing tag is set aside. Each packet thus
  // carries some data, and a long entry cut into fragments always gets further.
  if (p_cb->p_body == nullptr || room <= kMlEndLen + 1) return false;
  p_cb->room = static_cast<uint16_t>(room - kMlEndLen);
  return true;
}

void ask_next_ml_entry(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first) {
  p_cb->cout_active = TRUE;
  // The filter goes along on each call. This code does not count message entries itself; the list
  // ends when the application reports the end.
  p_mse_co->get_msg_list_entry(p_cb->obx_handle, p_cb->p_ml_folder, &p_cb->filter, first, p_cb->p_ml_entry,
                               BTA_MSE_CI_GET_ML_ENTRY_EVT, bta_mse_cb.app_id);
}

// Copies what fits of the held fragment; 0x26 when all went (next entry asked).
uint8_t copy_fragment(tBTA_MSE_MA_SESS_CB* p_cb) {
  // Unlike a folder line, a message entry may be split between packets. With 300 bytes held and
  // room for 200, this packet takes 200, leaving offset 200 and 100 bytes, and continue is
  // returned; the next packet starts with the remaining 100.
  const uint16_t n = p_cb->ml_frag_left <= p_cb->room ? p_cb->ml_frag_left : p_cb->room;
  body_add(p_cb, reinterpret_cast<char*>(p_cb->p_ml_frag) + p_cb->ml_frag_off, n);
  p_cb->ml_frag_off = static_cast<uint16_t>(p_cb->ml_frag_off + n);
  p_cb->ml_frag_left = static_cast<uint16_t>(p_cb->ml_frag_left - n);
  BTA_MA_TRACE_EVENT("pending_flag=%d offset=%d remaining_size=%d", p_cb->ml_frag_left != 0, p_cb->ml_frag_off,
                     p_cb->ml_frag_left);
  if (p_cb->ml_frag_left != 0) return OBX_RSP_CONTINUE;
  // The fragment is used up, so its buffer is released before the next entry, which allocates its
  // own in bta_mse_add_msg_list_entry.
  free_ptr(&p_cb->p_ml_frag);
  ask_next_ml_entry(p_cb, FALSE);
  return kWaitCallIn;
}

uint8_t bta_mse_add_msg_list_entry(tBTA_MSE_MA_SESS_CB* p_cb) {
  BTA_MA_TRACE_EVENT("bta_mse_add_msg_list_entry");
  p_cb->p_ml_frag = static_cast<uint8_t*>(GKI_getbuf(kScratch));
  if (p_cb->p_ml_frag == nullptr) return OBX_RSP_INTERNAL_SERVER_ERROR;
  // Passed in as the size of the buffer and returned as the length of the text built in it.
  uint16_t len = kScratch;
  if (bta_mse_build_msg_listing_obj(p_cb->p_ml_entry, &len, reinterpret_cast<char*>(p_cb->p_ml_frag)) != 0) {
    free_ptr(&p_cb->p_ml_frag);
    return OBX_RSP_INTERNAL_SERVER_ERROR;
  }
  p_cb->ml_frag_off = 0;
  p_cb->ml_frag_left = len;
  return copy_fragment(p_cb);
}

// Builds the first packet of a message listing: the parameter header, then the start of the body
// and the request for the first entry. On an error the packet may already exist;
// bta_mse_end_of_msg_list releases it.
uint8_t bta_mse_add_msg_list_info(tBTA_MSE_MA_SESS_CB* p_cb) {
  const tBTA_MSE_MSG_LIST_INFO* p_info = p_cb->p_ml_info;
  BTA_MA_TRACE_EVENT("bta_mse_add_msg_list_info: new msg=%d, list size=%d", p_info->new_msg, p_info->msg_list_size);
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, 8106);
  if (p_cb->p_obx == nullptr) return OBX_RSP_INTERNAL_SERVER_ERROR;
  uint8_t new_msg = p_info->new_msg;
  uint8_t size[2] = {static_cast<uint8_t>(p_info->msg_list_size >> 8), static_cast<uint8_t>(p_info->msg_list_size)};
  uint8_t time[sizeof p_info->mse_time];
  // The length comes from the application, so it is limited to the size of the array before
  // copying.
  const uint8_t tlen = p_info->mse_time_len <= sizeof time ? p_info->mse_time_len : sizeof time;
  memcpy(time, p_info->mse_time, tlen);
  tOBX_TRIPLET t[3] = {{BTA_MA_APH_NEW_MSG, 1, &new_msg}, {BTA_MA_APH_MSG_LST_SIZE, 2, size},
                       {BTA_MA_APH_MSE_TIME, tlen, time}};
  OBX_AddAppParamHdr(p_cb->p_obx, t, 3);
  // The peer wants the listing's parameters only. OK makes the caller send the packet with no
  // body.
  if (p_cb->filter.max_list_cnt == 0) return OBX_RSP_OK;
  if (!open_ml_body(p_cb) || p_cb->room < sizeof kMlOpen) return OBX_RSP_INTERNAL_SERVER_ERROR;
  body_add(p_cb, kMlOpen, sizeof kMlOpen - 1);
  p_cb->ml_opened = TRUE;
  ask_next_ml_entry(p_cb, TRUE);
  return kWaitCallIn;
}

// One message-listing response: the first asks for the listing's parameters,
// a continuation opens a new packet with the held fragment first.
void bta_mse_getmsglist(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first) {
  if (!first) {
    p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, 8106);
    if (p_cb->p_obx == nullptr || !open_ml_body(p_cb)) {
      bta_mse_end_of_msg_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
      return;
    }
    // The rest of a split entry must go out before a new one is requested, or the listing text
    // would be broken in the middle.
    const uint8_t r = p_cb->ml_frag_left != 0 ? copy_fragment(p_cb) : (ask_next_ml_entry(p_cb, FALSE), kWaitCallIn);
    if (r != kWaitCallIn) bta_mse_end_of_msg_list(p_cb, r);
    return;
  }
  p_cb->p_ml_entry = static_cast<tBTA_MSE_MSG_LISTING_ENTRY*>(bta_ma_bmsg_alloc(sizeof(tBTA_MSE_MSG_LISTING_ENTRY)));
  p_cb->p_ml_info = static_cast<tBTA_MSE_MSG_LIST_INFO*>(bta_ma_bmsg_alloc(sizeof(tBTA_MSE_MSG_LIST_INFO)));
  if (p_cb->p_ml_entry == nullptr || p_cb->p_ml_info == nullptr) {
    bta_mse_end_of_msg_list(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  // The first round fetches the listing's information, not an entry. The response packet is
  // created only when that answer arrives, in bta_mse_add_msg_list_info.
  p_cb->cout_active = TRUE;
  p_mse_co->get_msg_list_info(p_cb->obx_handle, p_cb->p_ml_folder, &p_cb->filter, p_cb->p_ml_info,
                              BTA_MSE_CI_GET_ML_INFO_EVT, bta_mse_cb.app_id);
}

// A plain failure is expected and stays silent, while an unknown status is logged. The peer sees
// not found in both cases.
uint8_t ml_status_rsp(const char* what, tBTA_MA_STATUS status) {
  if (status != BTA_MA_STATUS_FAIL) BTA_MA_TRACE_ERROR("%s Unknown status=%d ", what, status);
  return OBX_RSP_NOT_FOUND;
}

void ci_get_ml_info(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_CI_EVT*>(p_msg);
  if (!p_cb->cout_active) return;  // an answer to no question
  p_cb->cout_active = FALSE;
  if (p_cb->aborting) {
    bta_mse_clean_getput(p_cb, 2);
    return;
  }
  if (p_cb->oper != BTA_MSE_OPER_GET_MSG_LIST) return;
  uint8_t r;
  if (p->status == BTA_MA_STATUS_OK) {
    r = bta_mse_add_msg_list_info(p_cb);
  } else if (p->status == BTA_MA_STATUS_EOL) {
    // The application reported an empty list instead of information; the peer gets OK without a
    // packet.
    r = OBX_RSP_OK;
  } else {
    r = ml_status_rsp("bta_mse_ma_ci_get_ml_info", p->status);
  }
  if (r != kWaitCallIn) bta_mse_end_of_msg_list(p_cb, r);
}

void ci_get_ml_entry(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_CI_EVT*>(p_msg);
  if (!p_cb->cout_active) return;  // an answer to no question
  p_cb->cout_active = FALSE;
  if (p_cb->aborting) {
    bta_mse_clean_getput(p_cb, 2);
    return;
  }
  if (p_cb->oper != BTA_MSE_OPER_GET_MSG_LIST) return;
  uint8_t r;
  if (p->status == BTA_MA_STATUS_OK) {
    r = bta_mse_add_msg_list_entry(p_cb);
  } else if (p->status == BTA_MA_STATUS_EOL) {
    r = OBX_RSP_OK;
  } else {
    r = ml_status_rsp("bta_mse_ma_ci_get_ml_entry", p->status);
  }
  if (r != kWaitCallIn) bta_mse_end_of_msg_list(p_cb, r);
}

// Copies a text parameter and terminates it. With min_len 0, whatever fits in room - 1 bytes is
// taken. Otherwise exactly min_len bytes are copied and a shorter value counts as absent: with 15,
// a 20-byte value keeps its first 15 and a 14-byte one gives an empty string. room must then be
// larger than min_len.
void read_text_param(BT_HDR* p_pkt, uint8_t tag, char* p_out, size_t room, size_t min_len) {
  uint16_t len = 0;
  const uint8_t* v = bta_mse_read_app_params(p_pkt, tag, &len);
  p_out[0] = '\0';
  if (v == nullptr || len < min_len) return;
  const size_t n = min_len != 0 ? min_len : (len < room - 1 ? len : room - 1);
  memcpy(p_out, v, n);
  p_out[n] = '\0';
}

uint8_t read_u8_param(BT_HDR* p_pkt, uint8_t tag, uint8_t def) {
  uint16_t len = 0;
  const uint8_t* v = bta_mse_read_app_params(p_pkt, tag, &len);
  return v != nullptr && len != 0 ? v[0] : def;
}

uint16_t read_u16_param(BT_HDR* p_pkt, uint8_t tag, uint16_t def);
void join(char* dst, const char* a, size_t n, const char* b);

tBTA_MSE_MA_SESS_CB* sess(uint8_t inst_idx, uint8_t sess_idx) { return &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx]; }
// Index by pointer difference, valid only for a pointer into bta_mse_cb.scb itself, not for a
// copy. The same holds for sess_index within its instance.
uint8_t inst_index(const tBTA_MSE_MA_CB* p_scb) { return static_cast<uint8_t>(p_scb - bta_mse_cb.scb); }
uint8_t sess_index(const tBTA_MSE_MA_CB* p_scb, const tBTA_MSE_MA_SESS_CB* p_cb) {
  return static_cast<uint8_t>(p_cb - p_scb->sess_cb);
}

// MaxListCount and ListStartOffset of a folder listing.
void bta_mse_ma_fl_read_app_params(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_pkt) {
  tBTA_MSE_MA_SESS_CB* p_cb = sess(inst_idx, sess_idx);
  // Without the parameter up to 1024 folders are listed. An explicit 0 is kept and turns the
  // listing into a count.
  p_cb->fl_max_list_cnt = read_u16_param(p_pkt, BTA_MA_APH_MAX_LIST_COUNT, 1024);
  p_cb->fl_start_offset = read_u16_param(p_pkt, BTA_MA_APH_START_STOFF, 0);
}

// The filter record of a message listing, cleared first.
void bta_mse_ma_ml_read_app_params(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_pkt) {
  tBTA_MSE_MSG_LIST_FILTER_PARAM& f = sess(inst_idx, sess_idx)->filter;
  // Needed for more than tidiness: parameter_mask is built below by shifting into its old value,
  // so it must start at 0.
  memset(&f, 0, sizeof f);
  f.max_list_cnt = read_u16_param(p_pkt, BTA_MA_APH_MAX_LIST_COUNT, 1024);
  f.list_start_offset = read_u16_param(p_pkt, BTA_MA_APH_START_STOFF, 0);
  f.subject_length = read_u8_param(p_pkt, BTA_MA_APH_SUBJ_LEN, 255);
  uint16_t len = 0;
  if (const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_PARAM_MASK, &len); v != nullptr) {
    // High byte first, at most four bytes: 0x00 0x00 0x10 0x03 gives 0x00001003. With no such
    // parameter the mask stays 0.
    for (uint16_t i = 0; i < len && i < 4; ++i) f.parameter_mask = (f.parameter_mask << 8) | v[i];
  }
  f.msg_mask = read_u8_param(p_pkt, BTA_MA_APH_FILTER_MSG_TYPE, 0);
  read_text_param(p_pkt, BTA_MA_APH_FILTER_PRD_BEGIN, f.period_begin, sizeof f.period_begin, 15);
  read_text_param(p_pkt, BTA_MA_APH_FILTER_PRD_END, f.period_end, sizeof f.period_end, 15);
  f.read_status = read_u8_param(p_pkt, BTA_MA_APH_FILTER_READ_STS, 0);
  read_text_param(p_pkt, BTA_MA_APH_FILTER_RECIP, f.recipient, sizeof f.recipient, 0);
  read_text_param(p_pkt, BTA_MA_APH_FILTER_ORIGIN, f.originator, sizeof f.originator, 0);
  f.pri_status = read_u8_param(p_pkt, BTA_MA_APH_FILTER_PRIORITY, 0);
}

// Charset (required), Attachment and FractionRequest of a message get.
BOOLEAN bta_mse_ma_msg_read_app_params(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_pkt) {
  tBTA_MSE_MA_SESS_CB* p_cb = sess(inst_idx, sess_idx);
  uint16_t len = 0;
  const uint8_t* v = bta_mse_read_app_params(p_pkt, BTA_MA_APH_CHARSET, &len);
  // Charset is the one parameter without a default; without it start_get_msg answers bad request
  // and no operation starts.
  if (v == nullptr || len == 0) {
    BTA_MA_TRACE_ERROR("Unable to decode or find charset in application parameter ");
    return FALSE;
  }
  p_cb->gm.charset = v[0];
  p_cb->gm.attachment = read_u8_param(p_pkt, BTA_MA_APH_ATTACH, 0);
  // The default 2 stands for absent. start_get_msg treats only values below 2 as a request for a
  // fraction.
  p_cb->gm.fraction_request = read_u8_param(p_pkt, BTA_MA_APH_FRAC_REQ, 2);
  return TRUE;
}

// The listing path: the current folder, or the requested folder in it; FALSE when it does not fit.
BOOLEAN bta_mse_get_msglist_path(uint8_t inst_idx, uint8_t sess_idx) {
  tBTA_MSE_MA_SESS_CB* p_cb = sess(inst_idx, sess_idx);
  const char* name = p_cb->p_ml_folder;
  BOOLEAN ok = TRUE;
  if (name[0] == '\0') {
    snprintf(p_cb->p_ml_path, max_path() + 1u, "%s", p_cb->p_path);
  } else {
    const size_t plen = strlen(p_cb->p_path);
    // Counts the separator but not the terminator, which has its own byte in the buffer. With a
    // limit of 20, a path of 6 characters and a folder of 5 need 12 and fit.
    ok = plen + strlen(name) + 1 <= max_path();
    if (ok) join(p_cb->p_ml_path, p_cb->p_path, plen, name);
  }
  BTA_MA_TRACE_EVENT("bta_mse_get_msglist_path status=%d pth=%s", ok, ok ? p_cb->p_ml_path : "");
  return ok;
}

// A message-listing GET: the folder Name and the filter, then the question.
uint8_t start_get_msg_list(tBTA_MSE_MA_CB* p_scb, tBTA_MSE_MA_SESS_CB* p_cb, BT_HDR* p_pkt) {
  if (p_cb->p_ml_folder == nullptr) p_cb->p_ml_folder = static_cast<char*>(bta_ma_bmsg_alloc(max_name() + 1u));
  if (p_cb->p_ml_path == nullptr) p_cb->p_ml_path = static_cast<char*>(bta_ma_bmsg_alloc(max_path() + 1u));
  if (p_cb->p_ml_folder == nullptr || p_cb->p_ml_path == nullptr) return OBX_RSP_INTERNAL_SERVER_ERROR;
  if (!OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_ml_folder), max_name())) {
    return OBX_RSP_BAD_REQUEST;
  }
  p_cb->p_ml_folder[max_name()] = '\0';
  // One folder of the current one: the application builds paths from it.
  if (p_cb->p_ml_folder[0] != '\0' && !name_is_element(p_cb->p_ml_folder)) return OBX_RSP_BAD_REQUEST;
  if (!bta_mse_get_msglist_path(inst_index(p_scb), sess_index(p_scb, p_cb))) return OBX_RSP_INTERNAL_SERVER_ERROR;
  bta_mse_ma_ml_read_app_params(inst_index(p_scb), sess_index(p_scb, p_cb), p_pkt);
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_GET_MSG_LIST);
  req_app_access(p_scb, p_cb, BTA_MSE_OPER_GET_MSG_LIST, p_cb->p_ml_path);
  return 0;
}

// ---- get message ----

void end_get_msg(tBTA_MSE_MA_SESS_CB* p_cb, uint8_t rsp, tBTA_MA_STATUS status) {
  release_obx(p_cb);
  OBX_GetRsp(p_cb->obx_handle, rsp, nullptr);
  bta_mse_send_oper_cmpl_evt(p_cb, BTA_MSE_OPER_GET_MSG, p_cb->gm_bytes, status);
  bta_mse_clean_msg(p_cb);
}

// One part of the message, one response.
void bta_mse_getmsg(tBTA_MSE_MA_SESS_CB* p_cb, BOOLEAN first) {
  p_cb->p_obx = OBX_HdrInit(p_cb->obx_handle, 8106);
  if (p_cb->p_obx == nullptr) {
    end_get_msg(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, BTA_MA_STATUS_FAIL);
    return;
  }
  // Reset for each packet, so the fraction value is written only into the first one and never
  // through a pointer to a packet already sent.
  p_cb->p_frac_deliver = nullptr;
  if (first && p_cb->gm_add_frac) {
    uint8_t one = 1;
    tOBX_TRIPLET t = {BTA_MA_APH_FRAC_DELVR, 1, &one};
    OBX_AddAppParamHdr(p_cb->p_obx, &t, 1);
    // The value is the header's last byte: replaced by the call-in's.
    p_cb->p_frac_deliver = bt_hdr_data(p_cb->p_obx) + p_cb->p_obx->len - 1;
  }
  uint16_t room = 0;
  p_cb->p_body = OBX_AddBodyStart(p_cb->p_obx, &room);
  if (p_cb->p_body == nullptr || room == 0) {
    end_get_msg(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, BTA_MA_STATUS_FAIL);
    return;
  }
  // Remembered so that ci_get_msg can compare the application's filled count with the room it was
  // offered.
  p_cb->gm_room = room;
  p_cb->cout_active = TRUE;
  p_mse_co->get_msg(p_cb->obx_handle, &p_cb->gm, first, room, p_cb->p_body, BTA_MSE_CI_GET_MSG_EVT,
                    bta_mse_cb.app_id);
}

void ci_get_msg(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  const auto* p = reinterpret_cast<const tBTA_MSE_CI_GET_MSG_EVT*>(p_msg);
  BTA_MA_TRACE_EVENT("bta_mse_ci_get_msg sess_id=%d, status=%d, multi-pkt status=%d frac=%d\n", p->mas_session_id,
                     p->status, p->multi_pkt_status, p->frac_deliver);
  if (!p_cb->cout_active) return;  // an answer to no question
  p_cb->cout_active = FALSE;
  if (p_cb->aborting) {
    bta_mse_send_oper_cmpl_evt(p_cb, BTA_MSE_OPER_GET_MSG, p_cb->gm_bytes, 2);
    bta_mse_clean_getput(p_cb, 2);
    bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_NONE);
    return;
  }
  if (p_cb->oper != BTA_MSE_OPER_GET_MSG) {
    release_obx(p_cb);
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_NOT_FOUND, nullptr);
    return;
  }
  if (p->status != BTA_MA_STATUS_OK) {
    end_get_msg(p_cb, OBX_RSP_NOT_FOUND, BTA_MA_STATUS_FAIL);
    return;
  }
  // The application wrote into the room it was given, never more.
  if (p->filled > p_cb->gm_room) {
    end_get_msg(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, BTA_MA_STATUS_FAIL);
    return;
  }
  // Overwrites the placeholder 1 that bta_mse_getmsg put in the header; the real value is known
  // only now that the application has answered.
  if (p_cb->p_frac_deliver != nullptr) *p_cb->p_frac_deliver = p->frac_deliver;
  p_cb->p_frac_deliver = nullptr;
  p_cb->gm_bytes += p->filled;
  // Despite its name, a nonzero multi_pkt_status means that this is the last part; 0 means more
  // will follow.
  const bool last = p->multi_pkt_status != 0;
  OBX_AddBodyEnd(p_cb->p_obx, p_cb->p_body, p->filled, last ? TRUE : FALSE);
  BT_HDR* p_rsp = p_cb->p_obx;
  p_cb->p_obx = nullptr;
  p_cb->p_body = nullptr;
  OBX_GetRsp(p_cb->obx_handle, last ? OBX_RSP_OK : OBX_RSP_CONTINUE, p_rsp);
  if (!last) {
    // The operation stays open and p_obx is null, so the peer's next GET fetches the next part.
    bta_mse_send_get_msg_in_prog_evt(p_cb, p->filled);
    return;
  }
  bta_mse_send_oper_cmpl_evt(p_cb, BTA_MSE_OPER_GET_MSG, p_cb->gm_bytes, BTA_MA_STATUS_OK);
  bta_mse_clean_msg(p_cb);
}

// A message GET: handle in Name, Charset required.
uint8_t start_get_msg(tBTA_MSE_MA_CB* p_scb, tBTA_MSE_MA_SESS_CB* p_cb, BT_HDR* p_pkt) {
  if (!read_handle(p_pkt, p_cb->gm.handle)) {
    BTA_MA_TRACE_ERROR("Unable to decode or find Name Header for Message Handle");
    return OBX_RSP_BAD_REQUEST;
  }
  if (!bta_mse_ma_msg_read_app_params(inst_index(p_scb), sess_index(p_scb, p_cb), p_pkt)) return OBX_RSP_BAD_REQUEST;
  // The fraction result is added to the response only if the peer requested a fraction, that is
  // for 0 or 1.
  p_cb->gm_add_frac = p_cb->gm.fraction_request < 2;
  p_cb->gm_bytes = 0;
  bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_GET_MSG);
  req_app_access(p_scb, p_cb, BTA_MSE_OPER_GET_MSG, nullptr);
  return 0;
}

// Handles one GET. A running listing or message get continues with its next packet; with no
// operation running, the Type header selects a new one. A GET that fits neither is answered with
// bad request.
void obx_get(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  tBTA_MSE_OBX_EVT* p = obx(p_msg);
  BTA_MA_TRACE_EVENT("bta_mse_ma_obx_get inst idx=%d sess idx=%d", inst_idx, sess_idx);
  BTA_MA_TRACE_EVENT(" oper=%d", p_cb->oper);
  if (p_cb->oper == BTA_MSE_OPER_GET_FOLDER_LIST && !p_cb->cout_active) {
    free_pkt(p_msg);
    bta_mse_getfolderlist(p_scb, p_cb, FALSE);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_GET_MSG_LIST && !p_cb->cout_active && p_cb->p_obx == nullptr) {
    free_pkt(p_msg);
    bta_mse_getmsglist(p_cb, FALSE);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_GET_MSG && !p_cb->cout_active && p_cb->p_obx == nullptr) {
    free_pkt(p_msg);
    bta_mse_getmsg(p_cb, FALSE);
    return;
  }
  uint8_t* p_type = nullptr;
  uint16_t tlen = 0;
  if (p_cb->oper == BTA_MSE_OPER_NONE && OBX_ReadTypeHdr(p->p_pkt, &p_type, &tlen) &&
      type_is(p_type, tlen, "x-obex/folder-listing")) {
    bta_mse_ma_fl_read_app_params(inst_idx, sess_idx, p->p_pkt);
    free_pkt(p_msg);
    bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_GET_FOLDER_LIST);
    bta_mse_getfolderlist(p_scb, p_cb, TRUE);
    return;
  }
  // p_type was filled by the OBX_ReadTypeHdr call in the condition above, which ran because the
  // operation was NONE. It stays null when there was no Type header, and the packet has not been
  // freed on this path.
  if (p_cb->oper == BTA_MSE_OPER_NONE && p_type != nullptr && type_is(p_type, tlen, "x-bt/message")) {
    const uint8_t rsp = start_get_msg(p_scb, p_cb, p->p_pkt);
    free_pkt(p_msg);
    if (rsp != 0) OBX_GetRsp(p_cb->obx_handle, rsp, nullptr);
    return;
  }
  if (p_cb->oper == BTA_MSE_OPER_NONE && p_type != nullptr && type_is(p_type, tlen, "x-bt/MAP-msg-listing")) {
    const uint8_t rsp = start_get_msg_list(p_scb, p_cb, p->p_pkt);
    free_pkt(p_msg);
    if (rsp != 0) {
      // Frees the folder and path buffers that start_get_msg_list may have allocated before it
      // failed.
      bta_mse_clean_msg_list(p_cb);
      OBX_GetRsp(p_cb->obx_handle, rsp, nullptr);
    }
    return;
  }
  OBX_GetRsp(p->handle, OBX_RSP_BAD_REQUEST, nullptr);
  free_pkt(p_msg);
}

// dst = the first n bytes of a, the separator, b; the caller checked the room.
void join(char* dst, const char* a, size_t n, const char* b) {
  memcpy(dst, a, n);
  dst[n] = sep();
  const size_t bl = strlen(b);
  memcpy(dst + n + 1, b, bl);
  dst[n + 1 + bl] = '\0';
}

// The SetPath target, or the answer when there is none to ask about.
uint8_t bta_mse_chdir(tBTA_MSE_MA_CB* p_scb, tBTA_MSE_MA_SESS_CB* p_cb) {
  const char* name = p_cb->p_name;
  BTA_MA_TRACE_EVENT("bta_mse_chdir flag=%d name=%s", p_cb->sp_flags, name);
  const size_t plen = strlen(p_cb->p_path);
  const size_t nlen = strlen(name);
  const bool at_root = strcmp(p_cb->p_path, p_scb->p_rootpath) == 0;
  if (p_cb->sp_flags == 2) {
    if (nlen == 0) {
      // Already there: the peer gets OK without the application being asked or told.
      if (at_root) return OBX_RSP_OK;
      snprintf(p_cb->p_newpath, max_path() + 1u, "%s", p_scb->p_rootpath);
      return 0;
    }
    if (plen + 1 + nlen > max_path()) return OBX_RSP_INTERNAL_SERVER_ERROR;
    join(p_cb->p_newpath, p_cb->p_path, plen, name);
    return 0;
  }
  // The root is the top for the peer; going up from it would leave the shared tree, even if a name
  // follows.
  if (at_root) return OBX_RSP_NOT_FOUND;
  const char* p_last = strrchr(p_cb->p_path, sep());
  if (p_last == nullptr) return OBX_RSP_INTERNAL_SERVER_ERROR;
  // Length of the parent path, without the separator: 10 for /r/telecom/msg. It is shorter than
  // the current path, so the copy below needs no length check.
  const size_t up = static_cast<size_t>(p_last - p_cb->p_path);
  BTA_MA_TRACE_EVENT("path=[%s]", p_cb->p_path);
  BTA_MA_TRACE_EVENT("name=[%s]", name);
  if (nlen == 0) {
    memcpy(p_cb->p_newpath, p_cb->p_path, up);
    p_cb->p_newpath[up] = '\0';
    return 0;
  }
  BTA_MA_TRACE_EVENT("Up one level and then down one");
  if (up + 1 + nlen > max_path()) return OBX_RSP_INTERNAL_SERVER_ERROR;
  join(p_cb->p_newpath, p_cb->p_path, up, name);
  return 0;
}

void obx_setpath(uint8_t inst_idx, uint8_t sess_idx, BT_HDR* p_msg) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  tBTA_MSE_OBX_EVT* p = obx(p_msg);
  BTA_MA_TRACE_EVENT("bta_mse_ma_obx_setpath inst idx=%d sess idx=%d", inst_idx, sess_idx);
  BTA_MA_TRACE_EVENT(" flags=%d ", p->param.sp.flag);
  uint8_t rsp = OBX_RSP_BAD_REQUEST;
  // A SetPath is accepted only between operations, and only with flag values 2 and 3. Others fall
  // through to bad request with nothing allocated.
  if (p_cb->oper == BTA_MSE_OPER_NONE && (p->param.sp.flag == 2 || p->param.sp.flag == 3)) {
    p_cb->sp_flags = p->param.sp.flag;
    p_cb->p_newpath = static_cast<char*>(bta_ma_bmsg_alloc(max_path() + 1u));
    p_cb->p_name = static_cast<char*>(bta_ma_bmsg_alloc(max_name() + 1u));
    if (p_cb->p_newpath == nullptr || p_cb->p_name == nullptr) {
      rsp = OBX_RSP_INTERNAL_SERVER_ERROR;
    } else {
      // A missing Name header is treated as an empty name, which is how a peer asks for the root
      // or for the parent.
      if (!OBX_ReadUtf8NameHdr(p->p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_name), max_name())) p_cb->p_name[0] = '\0';
      p_cb->p_name[max_name()] = '\0';
      if (p_cb->p_name[0] != '\0' && !name_is_element(p_cb->p_name)) {
        rsp = OBX_RSP_BAD_REQUEST;
      } else {
        rsp = bta_mse_chdir(p_scb, p_cb);
      }
    }
  }
  free_pkt(p_msg);
  if (rsp == 0) {
    bta_mse_set_ma_oper(p_cb, BTA_MSE_OPER_SETPATH);
    // The path does not change yet. p_newpath waits in the session until api_accessrsp applies or
    // drops it.
    req_app_access(p_scb, p_cb, BTA_MSE_OPER_SETPATH, p_cb->p_newpath);
    return;
  }
  OBX_SetPathRsp(p_cb->obx_handle, rsp, nullptr);
  // The buffers allocated above are freed only if no operation is running. When a second SetPath
  // is refused while the first waits for the application, the first one's p_newpath must survive.
  if (p_cb->oper == BTA_MSE_OPER_NONE) clean_setpath(p_cb);
}

void conn_err_rsp(uint8_t, uint8_t, BT_HDR* p_msg) {
  // Answers a connect that reached a session already connected or closing. The handle is the
  // event's, not the session's, and the state table leaves the session's state as it is.
  OBX_ConnectRsp(obx(p_msg)->handle, OBX_RSP_BAD_REQUEST, nullptr);
  free_pkt(p_msg);
}

// Takes a session back to its listening condition: pending work is ended, the peer's hooks are
// told, the close is reported, and then a waiting stop or disable may finish. The state table has
// already set the state to LISTEN.
void close_complete(uint8_t inst_idx, uint8_t sess_idx, BT_HDR*) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  if (p_cb->close_tmr.in_use) bta_sys_stop_timer(&p_cb->close_tmr);
  p_cb->cout_active = FALSE;
  // A pending ABORT is still answered here, through status 2. A SetPath is not covered by this
  // call, so clean_setpath follows.
  bta_mse_clean_getput(p_cb, p_cb->aborting ? 2 : 0);
  p_cb->aborting = FALSE;
  clean_setpath(p_cb);
  bta_mse_clean_set_notif_reg(p_cb);
  free_buf(p_cb->p_path);
  // This call and the next need the peer's address, so they must come before bd_addr is cleared.
  bta_mse_mn_sess_closed(p_cb->bd_addr, p_scb->mas_inst_id);
  bta_mse_pm_conn_close(p_cb);
  // Kept for the close event, because the session's handle is zeroed before the event is reported.
  const uint16_t sess_id = p_cb->obx_handle;
  p_cb->peer_mtu = 0;
  memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
  p_cb->obx_handle = 0;
  tBTA_MSE evt{};
  evt.ma_close.status = BTA_MA_STATUS_OK;
  evt.ma_close.mas_session_id = sess_id;
  evt.ma_close.mas_inst_id = p_scb->mas_inst_id;
  bta_mse_report(BTA_MSE_MA_CLOSE_EVT, &evt);

  if (p_scb->stopping && p_scb->in_use) {
    int active = 0;
    for (const tBTA_MSE_MA_SESS_CB& s : p_scb->sess_cb) {
      // A stopping instance waits until its other sessions listen again. The last one to close
      // gets 0 here, reports the stop and releases the service.
      if (&s != p_cb && s.state != BTA_MSE_MA_LISTEN_ST) ++active;
    }
    BTA_MA_TRACE_EVENT("stopping=%d MAS in use=%d", p_scb->stopping, p_scb->in_use);
    BTA_MA_TRACE_EVENT("num_act_sess=%d ", active);
    if (active == 0) {
      tBTA_MSE stop{};
      stop.stop.mas_inst_id = p_scb->mas_inst_id;
      bta_mse_report(BTA_MSE_STOP_EVT, &stop);
      bta_mse_clean_mas_service(p_scb);
    }
  }
  // Placed after the stop step, so that an instance released there is no longer seen as in use.
  // Disabling completes when no instance is left; clearing enable makes sure it is reported once.
  if (bta_mse_cb.disabling && bta_mse_cb.enable) {
    for (const tBTA_MSE_MA_CB& s : bta_mse_cb.scb) {
      if (s.in_use) return;
    }
    bta_mse_cb.enable = FALSE;
    tBTA_MSE d{};
    d.disable.app_id = bta_mse_cb.app_id;
    bta_mse_report(BTA_MSE_DISABLE_EVT, &d);
    BTA_MA_TRACE_EVENT("MSE Disabled location-2");
  }
}

// Indexes into bta_mse_ma_action, so both lists must keep the same order. The static_assert below
// catches a missing entry but not two that are swapped. IGN comes last because it has no function.
enum : uint8_t {
  A_INT_CLOSE, A_ACCESSRSP, A_UPD_IBX_RSP, A_SET_NOTIF_REG_RSP, A_CI_FENTRY, A_CI_ML_INFO, A_CI_ML_ENTRY, A_CI_MSG,
  A_CI_PUSH, A_CI_DEL, A_CONNECT, A_DISC, A_CLOSE, A_ABORT, A_PUT, A_GET, A_SETPATH, A_CONN_ERR, A_CLOSE_CMPL, IGN
};
constexpr tACTION bta_mse_ma_action[] = {
    int_close, api_accessrsp, api_upd_ibx_rsp, api_set_notif_reg_rsp, ci_get_folder_entry, ci_get_ml_info, ci_get_ml_entry,
    ci_get_msg, ci_push_msg,  ci_del_msg,      obx_connect,     obx_disc,    obx_close,    obx_abort,
    obx_put,   obx_get,       obx_setpath,     conn_err_rsp,    close_complete};
static_assert(sizeof bta_mse_ma_action / sizeof bta_mse_ma_action[0] == IGN);

// One cell of the state table: the action to run and the state to enter. The state is entered even
// when the action is IGN.
struct Row {
  uint8_t action;
  uint8_t next;
};
// The values serve as column numbers of the table, and X is also the highest valid state in
// bta_mse_ma_sm_execute.
enum : uint8_t { I = BTA_MSE_MA_IDLE_ST, L = BTA_MSE_MA_LISTEN_ST, C = BTA_MSE_MA_CONN_ST, X = BTA_MSE_MA_CLOSING_ST };
// Rows by event (code - 0x1C00), columns by state.
constexpr Row bta_mse_ma_st_tbl[BTA_MSE_MA_NUM_EVTS][4] = {
    /* INT_CLOSE      */ {{IGN, I}, {IGN, L}, {A_INT_CLOSE, X}, {A_INT_CLOSE, X}},
    /* ACCESSRSP      */ {{IGN, I}, {IGN, L}, {A_ACCESSRSP, C}, {IGN, X}},
    /* UPD_IBX_RSP    */ {{IGN, I}, {IGN, L}, {A_UPD_IBX_RSP, C}, {IGN, X}},
    /* NOTIF_REG_RSP  */ {{IGN, I}, {IGN, L}, {A_SET_NOTIF_REG_RSP, C}, {IGN, X}},
    /* INT_START      */ {{IGN, I}, {IGN, L}, {IGN, C}, {IGN, X}},
    /* CI_GET_FENTRY  */ {{IGN, I}, {IGN, L}, {A_CI_FENTRY, C}, {A_CLOSE_CMPL, L}},
    /* CI_GET_ML_INFO */ {{IGN, I}, {IGN, L}, {A_CI_ML_INFO, C}, {A_CLOSE_CMPL, L}},
    /* CI_GET_ML_ENTRY*/ {{IGN, I}, {IGN, L}, {A_CI_ML_ENTRY, C}, {A_CLOSE_CMPL, L}},
    /* CI_GET_MSG     */ {{IGN, I}, {IGN, L}, {A_CI_MSG, C}, {A_CLOSE_CMPL, L}},
    /* CI_PUSH_MSG    */ {{IGN, I}, {IGN, L}, {A_CI_PUSH, C}, {A_CLOSE_CMPL, L}},
    /* CI_DEL_MSG     */ {{IGN, I}, {IGN, L}, {A_CI_DEL, C}, {A_CLOSE_CMPL, L}},
    /* OBX_CONN       */ {{IGN, I}, {A_CONNECT, C}, {A_CONN_ERR, C}, {A_CONN_ERR, X}},
    /* OBX_DISC       */ {{IGN, I}, {IGN, L}, {A_DISC, X}, {IGN, X}},
    /* OBX_ABORT      */ {{IGN, I}, {IGN, L}, {A_ABORT, C}, {A_ABORT, X}},
    /* OBX_CLOSE      */ {{IGN, I}, {IGN, L}, {A_CLOSE, X}, {A_CLOSE, X}},
    /* OBX_PUT        */ {{IGN, I}, {IGN, L}, {A_PUT, C}, {IGN, X}},
    /* OBX_GET        */ {{IGN, I}, {IGN, L}, {A_GET, C}, {IGN, X}},
    /* OBX_SETPATH    */ {{IGN, I}, {IGN, L}, {A_SETPATH, C}, {IGN, X}},
    /* CLOSE_CMPL     */ {{IGN, I}, {IGN, L}, {IGN, C}, {A_CLOSE_CMPL, L}},
};

}  // namespace

// Installs the application's call-outs, or the defaults for null. Only the pointer is kept, so the
// table must stay valid while it is installed.
void bta_mse_co_install(const tBTA_MSE_CO_IF* p_if) { p_mse_co = p_if != nullptr ? p_if : &kNoCallOuts; }
const tBTA_MSE_CO_IF* bta_mse_co_if() { return p_mse_co; }

void bta_mse_ma_sm_execute(uint8_t inst_idx, uint8_t sess_idx, uint16_t event, BT_HDR* p_msg) {
  tBTA_MSE_MA_SESS_CB* p_cb = &bta_mse_cb.scb[inst_idx].sess_cb[sess_idx];
  // An event below the first code wraps round to a large number, 0xFFFF for the one just before
  // it, so a single comparison rejects codes on both sides of the range.
  const uint16_t e = static_cast<uint16_t>(event - BTA_MSE_INT_CLOSE_EVT);
  if (e >= BTA_MSE_MA_NUM_EVTS || p_cb->state > X) return;
  const uint8_t old = p_cb->state;
  BTA_MA_TRACE_EVENT("MSE MA Event Handler: State 0x%02x [%s], Event [%s]", old, kStateName[old],
                     bta_mse_evt_code(event));
  const Row r = bta_mse_ma_st_tbl[e][old];
  // The new state is stored before the action runs, because some actions call this function again.
  // obx_close, for example, raises CLOSE_CMPL, which the table accepts only in CLOSING. Storing it
  // afterwards would ignore that event and then overwrite the nested result.
  p_cb->state = r.next;
  if (r.action == IGN) {
    // An ignored event still has to be discarded, since no action will do it. Actions that take a
    // packet release their own message.
    bta_mse_discard_data(event, p_msg);
  } else {
    bta_mse_ma_action[r.action](inst_idx, sess_idx, p_msg);
  }
  // Compares with this event's own target, not with the current state, which a nested event may
  // have moved further.
  if (old != r.next) {
    BTA_MA_TRACE_EVENT("MSE MA State Change: [%s] -> [%s] after Event [%s]", kStateName[old], kStateName[r.next],
                       bta_mse_evt_code(event));
  }
}

// Finds the instance and session an event belongs to, before the state machine is run. A connect
// is matched by the server handle to a free session, the others by the session id they carry.
// FALSE means that no session matches and the indexes must not be used.
BOOLEAN bta_mse_find_ma_cb_indexes(BT_HDR* p_msg, uint8_t* p_inst_idx, uint8_t* p_sess_idx) {
  const uint16_t evt = p_msg->event;
  tOBX_HANDLE sess_id = 0;
  switch (evt) {
    case BTA_MSE_CI_GET_FENTRY_EVT:
    case BTA_MSE_CI_DEL_MSG_EVT:
    case BTA_MSE_CI_PUSH_MSG_EVT:
    case BTA_MSE_CI_GET_MSG_EVT:
    case BTA_MSE_CI_GET_ML_INFO_EVT:
    // The push and get-message call-ins are larger structures, but they are read through this type
    // as well. Their header and mas_session_id must therefore stay at the same place as in
    // tBTA_MSE_CI_EVT.
    case BTA_MSE_CI_GET_ML_ENTRY_EVT: sess_id = reinterpret_cast<tBTA_MSE_CI_EVT*>(p_msg)->mas_session_id; break;
    case BTA_MSE_API_UPD_IBX_RSP_EVT: sess_id = reinterpret_cast<tBTA_MSE_API_UPD_IBX_RSP*>(p_msg)->mas_session_id; break;
    case BTA_MSE_API_SET_NOTIF_REG_RSP_EVT:
      sess_id = reinterpret_cast<tBTA_MSE_API_SET_NOTIF_REG_RSP*>(p_msg)->mas_session_id;
      break;
    case BTA_MSE_API_ACCESSRSP_EVT: sess_id = reinterpret_cast<tBTA_MSE_API_ACCESSRSP*>(p_msg)->mas_session_id; break;
    case BTA_MSE_MA_OBX_CONN_EVT:
      // The instance of the server handle, then its first listening session.
      if (!bta_mse_find_handle_match_mas_inst_cb_idx(obx(p_msg)->param.conn.handle, p_inst_idx)) return FALSE;
      return bta_mse_find_avail_mas_sess_cb_idx(&bta_mse_cb.scb[*p_inst_idx], p_sess_idx);
    default:
      // Relies on the OBX request codes being consecutive from disconnect to SetPath. Connect was
      // handled above, and internal events such as a close completion carry no session id to
      // search for.
      if (evt < BTA_MSE_MA_OBX_DISC_EVT || evt > BTA_MSE_MA_OBX_SETPATH_EVT) return FALSE;
      sess_id = obx(p_msg)->handle;
      break;
  }
  for (uint8_t i = 0; i < BTA_MSE_NUM_INST; ++i) {
    if (bta_mse_cb.scb[i].in_use && bta_mse_find_mas_sess_cb_idx(&bta_mse_cb.scb[i], sess_id, p_sess_idx)) {
      *p_inst_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

// The application's answer to a folder-entry call-out. It does no work on the session; it posts a
// message with the event code that came with the call-out, which leads to ci_get_folder_entry.
// Returns 1 when posted, or 0 when there was no buffer, in which case the session is still waiting
// for its answer.
uint8_t bta_mse_ci_get_folder_entry(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt) {
  BTA_MA_TRACE_EVENT("bta_mse_ci_get_folder_entry sess_id=%d, status=%d \n", mas_session_id, status);
  auto* p = static_cast<tBTA_MSE_CI_EVT*>(GKI_getbuf(sizeof(tBTA_MSE_CI_EVT)));
  if (p == nullptr) return 0;
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->mas_session_id = mas_session_id;
  p->status = status;
  bta_sys_sendmsg(p);
  return 1;
}

uint8_t bta_mse_ci_set_msg_delete_status(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt) {
  BTA_MA_TRACE_EVENT("bta_mse_ci_del_msg sess_id=%d, status=%d evt=%d\n", mas_session_id, status, evt);
  auto* p = static_cast<tBTA_MSE_CI_EVT*>(GKI_getbuf(sizeof(tBTA_MSE_CI_EVT)));
  if (p == nullptr) return 0;
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->mas_session_id = mas_session_id;
  p->status = status;
  bta_sys_sendmsg(p);
  return 1;
}

// The answer to push_msg, needed for each packet delivered, not just the last. The handle matters
// with the final successful one, where it is sent to the peer.
uint8_t bta_mse_ci_push_msg(uint16_t mas_session_id, tBTA_MA_STATUS status, BOOLEAN last_packet,
                            const tBTA_MA_MSG_HANDLE handle, uint16_t evt) {
  BTA_MA_TRACE_EVENT("bta_mse_ci_push_msg sess_id=%d, status=%d, last_pkt=%d evt=%d\n", mas_session_id, status,
                     last_packet, evt);
  auto* p = static_cast<tBTA_MSE_CI_PUSH_EVT*>(GKI_getbuf(sizeof(tBTA_MSE_CI_PUSH_EVT)));
  if (p == nullptr) return 0;
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->mas_session_id = mas_session_id;
  p->status = status;
  p->last_packet = last_packet;
  // A null handle is allowed and leaves the zeroes set by memset.
  if (handle != nullptr) memcpy(p->handle, handle, BTA_MA_HANDLE_SIZE);
  bta_sys_sendmsg(p);
  return 1;
}

// The answer to get_msg. filled is the number of bytes written into the offered body room and must
// not exceed it, or ci_get_msg ends the operation with an error. multi_pkt_status is nonzero for
// the last part.
uint8_t bta_mse_ci_get_msg(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t filled, uint8_t multi_pkt_status,
                           uint8_t frac_deliver, uint16_t evt) {
  auto* p = static_cast<tBTA_MSE_CI_GET_MSG_EVT*>(GKI_getbuf(sizeof(tBTA_MSE_CI_GET_MSG_EVT)));
  if (p == nullptr) return 0;
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->mas_session_id = mas_session_id;
  p->status = status;
  p->filled = filled;
  p->multi_pkt_status = multi_pkt_status;
  p->frac_deliver = frac_deliver;
  bta_sys_sendmsg(p);
  return 1;
}

uint8_t bta_mse_ci_get_msg_list_info(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt) {
  BTA_MA_TRACE_EVENT("bta_mse_ci_get_msg_list_info sess_id=%d, status=%d \n", mas_session_id, status);
  // Folder and message listings use the same message layout, so the event code alone decides which
  // handler receives it.
  return bta_mse_ci_get_folder_entry(mas_session_id, status, evt);  // the same message
}
uint8_t bta_mse_ci_get_msg_list_entry(uint16_t mas_session_id, tBTA_MA_STATUS status, uint16_t evt) {
  BTA_MA_TRACE_EVENT("bta_mse_ci_get_msg_list_entry sess_id=%d, status=%d \n", mas_session_id, status);
  return bta_mse_ci_get_folder_entry(mas_session_id, status, evt);
}
