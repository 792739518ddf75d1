// Message notification clients: a peer's registrations, the client's search
// for the peer's notification server, its OBEX connection, event reports
// sent in packets of the peer's size, abort, the response timer and close.
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/mse/bta_ma_int.h"
#include "profiles/mse/bta_mse_int.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

namespace {

constexpr uint8_t kSecServiceMap = 44;
// The mask each client gets when a registration opens it. It travels in the open message and is
// applied to the channel just before the connect.
constexpr uint8_t kSecMaskReg = 0x36;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidMns = 0x1133;
// Used both for the allocation and for SDP_InitDiscoveryDb; the two must agree, or the search
// could write past the buffer.
constexpr uint16_t kDiscDbSize = 500;
// The connect goes out before the peer has told its packet size, so it needs a fixed one. Later
// packets use peer_mtu from the connect response.
constexpr uint16_t kConnPktSize = 660;
constexpr uint16_t kObxMtu = 8065;
constexpr uint8_t kMnsTarget[16] = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                                    0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// Indexed by state value, so the order must follow the state codes. bta_mse_mn_sm_execute checks
// the range first.
constexpr const char* kStateName[] = {"BTA_MSE_MN_IDLE_ST", "BTA_MSE_MN_W4_CONN_ST", "BTA_MSE_MN_CONN_ST",
                                      "BTA_MSE_MN_CLOSING_ST"};

// Does not check the index. That is left to bta_mse_mn_sm_execute and to the lookups that produce
// it.
tBTA_MSE_MN_CB* ccb(uint8_t idx) { return &bta_mse_cb.ccb[idx]; }

// Serves both the close and the failed search: the dispatcher reads the client index of either
// through this same type. On false nothing was queued, and the caller must act itself.
bool post_idx(uint16_t evt, uint8_t idx) {
  auto* p = static_cast<tBTA_MSE_MN_INT_CLOSE*>(GKI_getbuf(sizeof(tBTA_MSE_MN_INT_CLOSE)));
  if (p == nullptr) return false;
  memset(p, 0, sizeof *p);
  p->hdr.event = evt;
  p->ccb_idx = idx;
  bta_sys_sendmsg(p);
  return true;
}

// Releases the OBEX packet of a message but not the message. The code is tested first because only
// these five events have the layout of the cast. The pointer is cleared, so a second call on the
// same message does nothing. Null is fine, as events raised inside the machine have no message.
void free_obx_pkt(BT_HDR* p_msg) {
  if (p_msg == nullptr) return;
  const uint16_t e = p_msg->event;
  if (e != BTA_MSE_MN_OBX_CONN_RSP_EVT && e != BTA_MSE_MN_OBX_PUT_RSP_EVT && e != BTA_MSE_MN_OBX_CLOSE_EVT &&
      e != BTA_MSE_MN_OBX_TOUT_EVT && e != BTA_MSE_MN_OBX_ABORT_RSP_EVT) {
    return;
  }
  auto* p = reinterpret_cast<tBTA_MSE_MN_OBX_EVT*>(p_msg);
  if (p->p_pkt != nullptr) GKI_freebuf(p->p_pkt);
  p->p_pkt = nullptr;
}

// The instance id is a parameter because a refused report names the new request's instance, while
// p->mas_inst_id still belongs to the one being sent.
void report_send_notif(tBTA_MSE_MN_CB* p, tBTA_MA_STATUS status, uint8_t mas_inst_id) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_send_notif_evt mas_instance_id=%d status=%d", mas_inst_id, status);
  tBTA_MSE evt{};
  evt.send_notif.status = status;
  evt.send_notif.mas_inst_id = mas_inst_id;
  memcpy(evt.send_notif.bd_addr, p->bd_addr, BD_ADDR_LEN);
  bta_mse_report(BTA_MSE_SEND_NOTIF_EVT, &evt);
}

// ---- response timer ----

void start_timer(uint8_t idx, uint8_t type) {
  // A client has one timer, so starting it for a new purpose replaces the old wait. timer_type
  // remembers what is waited for, and rsp_timeout decides by it.
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->rsp_tmr.in_use) bta_sys_stop_timer(&p->rsp_tmr);
  p->rsp_tmr.p_cback = nullptr;  // expiry posts the timer event
  p->timer_type = type;
  // The event code carries the client: index 3 posts BTA_MSE_MN_TIMER_EVT + 3, and
  // bta_mse_mn_hdl_event subtracts the base again.
  bta_sys_start_timer(&p->rsp_tmr, static_cast<uint16_t>(BTA_MSE_MN_TIMER_EVT + idx), p_bta_mse_cfg->abort_tout);
}

void stop_timer(uint8_t idx, uint8_t type) {
  tBTA_MSE_MN_CB* p = ccb(idx);
  // An abort answer must not stop a timer that by now guards the disconnect, so a type that does
  // not match leaves it running.
  if (type != BTA_MSE_MN_TIMER_ANY && type != p->timer_type) return;
  if (p->rsp_tmr.in_use) bta_sys_stop_timer(&p->rsp_tmr);
  p->timer_type = BTA_MSE_MN_TIMER_NONE;
}

// ---- sending a report ----

void clean_send_notif(uint8_t idx) {
  // Ends a report and makes the client ready for the next. It clears oper, by which the other
  // actions know that a report is running, so a result still owed must be reported before this is
  // called.
  BTA_MA_TRACE_EVENT("bta_mse_mn_clean_send_notif");
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->p_rpt != nullptr) GKI_freebuf(p->p_rpt);
  p->p_rpt = nullptr;
  if (p->p_obx != nullptr) GKI_freebuf(p->p_obx);
  p->p_obx = nullptr;
  p->p_body = nullptr;
  bta_mse_set_mn_oper(p, BTA_MSE_MN_OP_NONE);
  p->req_pending = FALSE;
  p->aborting = BTA_MSE_MN_ABORT_NONE;
  p->rpt_len = p->rpt_sent = 0;
  p->body_len = p->room = 0;
  p->final = FALSE;
  p->pkt_cnt = 0;
}

// The abort goes from NONE to REQ to SENT, and only REQ sends it, so a repeated call cannot send a
// second one. The timer covers a peer that never answers.
void send_abort_req(uint8_t idx) {
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->aborting != BTA_MSE_MN_ABORT_REQ) return;
  start_timer(idx, BTA_MSE_MN_TIMER_ABORT);
  OBX_AbortReq(p->obx_handle, nullptr);
  p->aborting = BTA_MSE_MN_ABORT_SENT;
}

// Sends one packet of the report. The first has only the type and the instance id, without body.
// Each continue answer then brings the next piece of the body through put_rsp. False means nothing
// went out, and the caller fails the report.
bool cont_send_notif(uint8_t idx, bool first) {
  tBTA_MSE_MN_CB* p = ccb(idx);
  // A requested abort takes the place of the next packet. True is returned because the report is
  // not lost yet: abort_rsp or the timer ends it.
  if (p->aborting != BTA_MSE_MN_ABORT_NONE) {
    send_abort_req(idx);
    return true;
  }
  BOOLEAN final = FALSE;
  bool ok = false;
  BT_HDR* p_pkt = OBX_HdrInit(p->obx_handle, p->peer_mtu);
  if (p_pkt != nullptr && first) {
    tOBX_TRIPLET t = {BTA_MA_APH_MAS_INST_ID, 1, &p->mas_inst_id};
    ok = OBX_AddTypeHdr(p_pkt, "x-bt/MAP-event-report") && OBX_AddAppParamHdr(p_pkt, &t, 1);
  } else if (p_pkt != nullptr) {
    uint16_t room = 0;
    uint8_t* p_body = OBX_AddBodyStart(p_pkt, &room);
    if (p_body != nullptr) {
      const uint16_t left = static_cast<uint16_t>(p->rpt_len - p->rpt_sent);
      const uint16_t n = left < room ? left : room;
      // Strictly less: a piece that just fills the packet is not marked final. With room for 400
      // bytes, a report of 1000 goes as 400, 400 and a final 200. One of 800 goes as 400, 400 and
      // a final packet with an empty body.
      final = left < room ? TRUE : FALSE;
      memcpy(p_body, p->p_rpt + p->rpt_sent, n);
      p->rpt_sent = static_cast<uint16_t>(p->rpt_sent + n);
      ok = OBX_AddBodyEnd(p_pkt, p_body, n, final);
    }
  }
  // Once given to OBX_PutReq the packet is no longer released here, even if the request fails.
  // Only a packet that was never handed over is.
  if (ok) ok = OBX_PutReq(p->obx_handle, final, p_pkt) == OBX_SUCCESS;
  else if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // Set only for a packet that went out. put_rsp relies on req_pending to tell a due answer from a
  // stray one, and on final to judge the answer.
  if (ok) {
    p->req_pending = TRUE;
    bta_mse_set_mn_oper(p, BTA_MSE_MN_OP_PUT_EVT_RPT);
    p->final = final;
    ++p->pkt_cnt;
  }
  BTA_MA_TRACE_EVENT("bta_mse_mn_cont_send_notif ccb_idx=%d first_pkt=%d send_status=%d final=%d", idx, first, ok,
                     final);
  return ok;
}

// ---- actions ----

using tACTION = void (*)(uint8_t idx, BT_HDR* p_msg);

void mn_sdp_cback(uint8_t idx, tSDP_STATUS status);
// The search callback gets a status but no client index. One instance of the template per index
// supplies it.
template <uint8_t N>
void mn_sdp_cback_n(tSDP_STATUS status) {
  mn_sdp_cback(static_cast<uint8_t>(N), status);
}
// Entry n must belong to client n. If BTA_MSE_NUM_MN grows, entries must be added: an array with
// too few compiles, but the new clients would get a null callback.
constexpr tSDP_DISC_CMPL_CBACK* bta_mse_mn_sdp_cback_arr[BTA_MSE_NUM_MN] = {
    mn_sdp_cback_n<0>, mn_sdp_cback_n<1>, mn_sdp_cback_n<2>, mn_sdp_cback_n<3>,
    mn_sdp_cback_n<4>, mn_sdp_cback_n<5>, mn_sdp_cback_n<6>};

// Also ends the wait for the search. mn_sdp_cback takes a null p_db as a sign that the client was
// cleared.
void free_db(tBTA_MSE_MN_CB* p) {
  if (p->p_db != nullptr) GKI_freebuf(p->p_db);
  p->p_db = nullptr;
  p->sdp_pending = FALSE;
}

// Starts the search for the peer's notification server. The outcome comes back through
// mn_sdp_cback as a found or failed event, which moves the client on.
void init_sdp(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_init_sdp");
  tBTA_MSE_MN_CB* p = ccb(idx);
  const auto* m = reinterpret_cast<const tBTA_MSE_MN_INT_OPEN*>(p_msg);
  p->in_use = TRUE;
  p->sec_mask = m->sec_mask;
  memcpy(p->bd_addr, m->bd_addr, BD_ADDR_LEN);
  // Set before the search starts: while it is up, stop_client and close leave the database alone
  // and wait for the callback.
  p->sdp_pending = TRUE;
  p->sdp_cback = bta_mse_mn_sdp_cback_arr[idx];
  p->sdp_service = kUuidMns;
  BTA_MA_TRACE_EVENT("SDP INIT BD_ADDR= %x:%x:%x:%x:%x:%x", p->bd_addr[0], p->bd_addr[1], p->bd_addr[2],
                     p->bd_addr[3], p->bd_addr[4], p->bd_addr[5]);
  p->p_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(kDiscDbSize));
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = kUuidMns;
  // The service class list and the protocol list. mn_sdp_cback takes the RFCOMM channel from the
  // second.
  const uint16_t attrs[] = {0x0001, 0x0004};
  // Without a database the search fails at once: no slot waits for ever.
  if (p->p_db == nullptr || !SDP_InitDiscoveryDb(p->p_db, kDiscDbSize, 1, &uuid, 2, attrs) ||
      !SDP_ServiceSearchAttributeRequest(p->bd_addr, p->p_db, p->sdp_cback)) {
    BTA_MA_TRACE_ERROR("SDP Init failed ");
    // The machine has already stored the connecting state, so this nested event finds the right
    // row. It runs sdp_fail, then close, then close_compl, and the slot is idle again when the
    // call returns.
    bta_mse_mn_sm_execute(idx, BTA_MSE_MN_SDP_FAIL_EVT, nullptr);
    return;
  }
  BTA_MA_TRACE_EVENT("SDP Init Success ");
}

// The channel comes in the message, so the database can go before the connect. Whatever fails here
// is raised as a closed link, and the client ends the same way as after a real one.
void start_client(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_start_client ccb idx=%d ", idx);
  tBTA_MSE_MN_CB* p = ccb(idx);
  const uint8_t scn = reinterpret_cast<const tBTA_MSE_MN_SDP_OK*>(p_msg)->scn;
  free_db(p);
  BT_HDR* p_pkt = OBX_HdrInit(OBX_HANDLE_NULL, kConnPktSize);
  bool ok = false;
  if (p_pkt != nullptr && !OBX_AddTargetHdr(p_pkt, kMnsTarget, sizeof kMnsTarget)) {
    // Not handed to OBEX yet, so it is still ours to release.
    GKI_freebuf(p_pkt);
  } else if (p_pkt != nullptr) {
    // Has to be in place before the connect below, which opens the channel it applies to.
    BTM_SetSecurityLevel(TRUE, "BTA_MNC", kSecServiceMap, p->sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn);
    // The packet is handed over whatever the result.
    ok = OBX_ConnectReq(p->bd_addr, scn, kObxMtu, bta_mse_mn_obx_cback, &p->obx_handle, p_pkt) == OBX_SUCCESS;
  }
  if (!ok) bta_mse_mn_sm_execute(idx, BTA_MSE_MN_OBX_CLOSE_EVT, nullptr);
}

// Asks the peer to disconnect; the closed link then finishes the job. While the search still runs
// there is no link to disconnect, so only the state changes, and the search result completes the
// close.
void stop_client(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_stop_client ccb idx=%d ", idx);
  free_obx_pkt(p_msg);
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->sdp_pending) {
    BTA_MA_TRACE_ERROR("bta_mase_mn_stop_client: Waiting for SDP to complete");
    return;
  }
  // If the disconnect is not answered, the expiry goes through rsp_timeout and closes the client
  // without the peer.
  start_timer(idx, BTA_MSE_MN_TIMER_DISC);
  OBX_DisconnectReq(p->obx_handle, nullptr);
}

void obx_conn_rsp(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_obx_conn_rsp ccb idx=%d ", idx);
  tBTA_MSE_MN_CB* p = ccb(idx);
  auto* m = reinterpret_cast<tBTA_MSE_MN_OBX_EVT*>(p_msg);
  // From here on each report packet is built to the size the peer gave, and the handle is the key
  // by which later OBEX events find this client.
  p->peer_mtu = m->param.conn.mtu;
  p->obx_handle = m->handle;
  bta_mse_pm_conn_open(p->bd_addr);
  tBTA_MSE evt{};
  memcpy(evt.mn_open.bd_addr, p->bd_addr, BD_ADDR_LEN);
  // The registration can have been removed while the connect was under way. The open is still
  // reported, with the id left at zero.
  if (!bta_mse_mn_get_first_inst_id(idx, &evt.mn_open.first_mas_instance_id)) {
    BTA_MA_TRACE_ERROR("Unable to find the first instance ID");
  }
  bta_mse_report(BTA_MSE_MN_OPEN_EVT, &evt);
  free_obx_pkt(p_msg);
}

// The link is gone, so the registrations go too. With a search still out, the slot must live until
// its callback: the client stays in the closing state, and the search event completes the close
// from there.
void close(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_close ccb idx=%d ", idx);
  free_obx_pkt(p_msg);
  bta_mse_mn_remove_all_inst_ids(idx);
  if (!ccb(idx)->sdp_pending) bta_mse_mn_sm_execute(idx, BTA_MSE_MN_CLOSE_CMPL_EVT, nullptr);
}

// The last step for a client. The report result and the timer need the slot's contents, so they
// are dealt with before the memset.
void close_compl(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_close_compl ccb idx=%d ", idx);
  free_obx_pkt(p_msg);
  tBTA_MSE_MN_CB* p = ccb(idx);
  free_db(p);
  // Must be stopped while the slot is intact, since the timer block is part of what is cleared.
  stop_timer(idx, BTA_MSE_MN_TIMER_ANY);
  // A report cut short by the close has its result too.
  if (p->oper == BTA_MSE_MN_OP_PUT_EVT_RPT) report_send_notif(p, BTA_MA_STATUS_FAIL, p->mas_inst_id);
  clean_send_notif(idx);
  bta_mse_pm_conn_close_peer(p->bd_addr, nullptr, p);
  tBTA_MSE evt{};
  memcpy(evt.mn_close.bd_addr, p->bd_addr, BD_ADDR_LEN);
  // Cleared before the event, so the slot is already free when the application hears of the close.
  // The address was copied out for that reason.
  memset(p, 0, sizeof *p);
  bta_mse_report(BTA_MSE_MN_CLOSE_EVT, &evt);
}

// Builds the whole report in one buffer and sends the first packet. Success is not reported here:
// the event follows when the peer has answered the last packet. A failure is reported at once.
void send_notif(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_send_notif ccb_idx=%d ", idx);
  tBTA_MSE_MN_CB* p = ccb(idx);
  const auto* m = reinterpret_cast<const tBTA_MSE_API_SEND_NOTIF*>(p_msg);
  if (p->oper == BTA_MSE_MN_OP_PUT_EVT_RPT) {
    // One report at a time: the new one is refused, the first goes on.
    report_send_notif(p, BTA_MA_STATUS_NO_RESOURCE, m->mas_inst_id);
    return;
  }
  clean_send_notif(idx);
  tBTA_MA_STATUS status = BTA_MA_STATUS_NO_RESOURCE;
  p->p_rpt = static_cast<uint8_t*>(GKI_getbuf(BTA_MSE_MN_RPT_SIZE));
  if (p->p_rpt != nullptr) {
    // Goes in as the size of the buffer and comes back as the length of the report.
    uint16_t len = BTA_MSE_MN_RPT_SIZE;
    if (bta_mse_build_map_event_rpt_obj(m->notif_type, m->handle, m->p_folder, m->p_old_folder, m->msg_type, &len,
                                        p->p_rpt) == BTA_MA_STATUS_OK) {
      p->rpt_len = len;
      p->rpt_sent = 0;
      // Kept before the first packet is built, because that packet carries the id, and so do the
      // later results.
      p->mas_inst_id = m->mas_inst_id;
      if (cont_send_notif(idx, true)) status = BTA_MA_STATUS_OK;
    }
  }
  BTA_MA_TRACE_EVENT("status=%d ", status);
  if (status != BTA_MA_STATUS_OK) {
    report_send_notif(p, status, m->mas_inst_id);
    clean_send_notif(idx);
  }
}

// Steps up in two stages. An abort without answer leads to a disconnect with a fresh timer. A
// disconnect without answer is treated as a closed link. So a silent peer holds the client for two
// timeouts at most.
void rsp_timeout(uint8_t idx, BT_HDR*) {
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->timer_type == BTA_MSE_MN_TIMER_ABORT) {
    start_timer(idx, BTA_MSE_MN_TIMER_DISC);
    OBX_DisconnectReq(p->obx_handle, nullptr);
    return;
  }
  p->timer_type = BTA_MSE_MN_TIMER_NONE;
  bta_mse_mn_sm_execute(idx, BTA_MSE_MN_OBX_CLOSE_EVT, nullptr);
}

// Handles the answer to one packet: a continue brings the next, anything else ends the report. If
// an abort is waiting, the continue lets cont_send_notif send it; a last answer ends the report
// normally and drops the abort.
void put_rsp(uint8_t idx, BT_HDR* p_msg) {
  tBTA_MSE_MN_CB* p = ccb(idx);
  const auto* m = reinterpret_cast<const tBTA_MSE_MN_OBX_EVT*>(p_msg);
  const uint8_t code = m->rsp_code;
  BTA_MA_TRACE_EVENT("bta_mse_mn_put_rsp ccb idx=%d rsp_code=%d", idx, code);
  free_obx_pkt(p_msg);
  // Remembered before it is cleared, since a new request may be started below. After an abort was
  // sent nothing is pending, so a late answer ends here and abort_rsp gives the result.
  const bool was_pending = p->req_pending;
  p->req_pending = FALSE;
  if (p->oper != BTA_MSE_MN_OP_PUT_EVT_RPT || !was_pending) return;  // an answer to no request
  // A continue to the final packet, or to a report all sent, is the peer's lie.
  if (code == OBX_RSP_CONTINUE && !p->final) {
    // On true the next packet, or the abort, is on its way and the report goes on. Only a failed
    // send falls through to the failure below.
    if (cont_send_notif(idx, false)) return;
    report_send_notif(p, BTA_MA_STATUS_FAIL, p->mas_inst_id);
  } else {
    // An OK counts only after the final packet and with all bytes sent. A peer that says OK after
    // 400 of 1000 bytes has not got the report, so that is a failure.
    const bool ok = code == OBX_RSP_OK && p->final && p->rpt_sent == p->rpt_len;
    report_send_notif(p, ok ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL, p->mas_inst_id);
  }
  clean_send_notif(idx);
}

void obx_tout(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_obx_tout ccb idx=%d ", idx);
  free_obx_pkt(p_msg);
  tBTA_MSE_MN_CB* p = ccb(idx);
  // With no request out there is nothing the timeout could belong to, and the connection is kept.
  if (!p->req_pending) return;
  if (p->oper == BTA_MSE_MN_OP_PUT_EVT_RPT) {
    report_send_notif(p, BTA_MA_STATUS_FAIL, p->mas_inst_id);
    clean_send_notif(idx);
  }
  // A peer that does not answer is not kept: the client disconnects, and
  // closes by itself when that is not answered either.
  bta_mse_mn_sm_execute(idx, BTA_MSE_MN_INT_CLOSE_EVT, nullptr);
}

// Aborts the report in progress, if there is one and no abort is under way. With a packet
// unanswered the wish is only noted, and goes out when the answer arrives, so that two requests
// are never open at once.
void abort(uint8_t idx, BT_HDR*) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_abort ccb idx=%d ", idx);
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->oper != BTA_MSE_MN_OP_PUT_EVT_RPT || p->aborting != BTA_MSE_MN_ABORT_NONE) return;
  p->aborting = BTA_MSE_MN_ABORT_REQ;
  if (!p->req_pending) send_abort_req(idx);
}

// The aborted report is reported as failed. If it had ended before the answer came, oper is
// already cleared and no second result is given.
void abort_rsp(uint8_t idx, BT_HDR* p_msg) {
  tBTA_MSE_MN_CB* p = ccb(idx);
  stop_timer(idx, BTA_MSE_MN_TIMER_ABORT);
  free_obx_pkt(p_msg);
  if (p->oper == BTA_MSE_MN_OP_PUT_EVT_RPT) {
    report_send_notif(p, BTA_MA_STATUS_FAIL, p->mas_inst_id);
    clean_send_notif(idx);
  }
}

// Raised as a closed link, so the client drops its registrations and the application gets a close
// event, just as when a connection breaks.
void sdp_fail(uint8_t idx, BT_HDR*) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_sdp_fail ccb idx=%d ", idx);
  free_db(ccb(idx));
  bta_mse_mn_sm_execute(idx, BTA_MSE_MN_OBX_CLOSE_EVT, nullptr);
}

void ignore_obx(uint8_t idx, BT_HDR* p_msg) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_ignore_obx ccb idx=%d ", idx);
  free_obx_pkt(p_msg);
}

// Indexes into bta_mse_mn_action, so both lists must keep the same order. IGN comes last and is
// not an index: it equals the number of actions.
enum : uint8_t {
  A_INIT_SDP, A_START_CLIENT, A_STOP_CLIENT, A_OBX_CONN_RSP, A_CLOSE, A_SEND_NOTIF, A_RSP_TIMEOUT, A_PUT_RSP,
  A_OBX_TOUT, A_CLOSE_COMPL, A_ABORT, A_ABORT_RSP, A_SDP_FAIL, A_IGN_OBX, IGN
};
constexpr tACTION bta_mse_mn_action[] = {init_sdp,   start_client, stop_client, obx_conn_rsp, close,
                                         send_notif, rsp_timeout,  put_rsp,     obx_tout,     close_compl,
                                         abort,      abort_rsp,    sdp_fail,    ignore_obx};
// Catches a missing or extra action, but not two that are swapped.
static_assert(sizeof bta_mse_mn_action / sizeof bta_mse_mn_action[0] == IGN);

// One cell of the table: what to do, and the state to enter before doing it.
struct Row {
  uint8_t action;
  uint8_t next;
};
// Short names that keep the table in columns. X must stay the highest state, as
// bta_mse_mn_sm_execute uses it as the upper bound.
enum : uint8_t { I = BTA_MSE_MN_IDLE_ST, W = BTA_MSE_MN_W4_CONN_ST, C = BTA_MSE_MN_CONN_ST, X = BTA_MSE_MN_CLOSING_ST };
// Rows by event (code - 0x1C13), columns by state. An OBEX timeout while
// the connect is out closes the client: a peer that never answers is not
// waited for.
constexpr Row bta_mse_mn_st_tbl[BTA_MSE_MN_NUM_EVTS][4] = {
    /* INT_OPEN      */ {{A_INIT_SDP, W}, {IGN, W}, {IGN, C}, {IGN, X}},
    /* INT_CLOSE     */ {{IGN, I}, {A_STOP_CLIENT, X}, {A_STOP_CLIENT, X}, {IGN, X}},
    /* SDP_OK        */ {{IGN, I}, {A_START_CLIENT, W}, {IGN, C}, {A_CLOSE_COMPL, I}},
    /* SDP_FAIL      */ {{IGN, I}, {A_SDP_FAIL, W}, {IGN, C}, {A_CLOSE_COMPL, I}},
    /* OBX_CONN_RSP  */ {{A_IGN_OBX, I}, {A_OBX_CONN_RSP, C}, {IGN, C}, {IGN, X}},
    /* OBX_PUT_RSP   */ {{A_IGN_OBX, I}, {IGN, W}, {A_PUT_RSP, C}, {A_IGN_OBX, X}},
    /* OBX_CLOSE     */ {{A_IGN_OBX, I}, {A_CLOSE, X}, {A_CLOSE, X}, {A_CLOSE, X}},
    /* OBX_TOUT      */ {{A_IGN_OBX, I}, {A_STOP_CLIENT, X}, {A_OBX_TOUT, C}, {IGN, X}},
    /* CLOSE_CMPL    */ {{IGN, I}, {IGN, W}, {IGN, C}, {A_CLOSE_COMPL, I}},
    /* SEND_NOTIF    */ {{IGN, I}, {IGN, W}, {A_SEND_NOTIF, C}, {IGN, X}},
    /* MN_ABORT      */ {{IGN, I}, {IGN, W}, {A_ABORT, C}, {IGN, X}},
    /* OBX_ABORT_RSP */ {{IGN, I}, {IGN, W}, {A_ABORT_RSP, C}, {IGN, X}},
    /* RSP_TOUT      */ {{IGN, I}, {IGN, W}, {A_RSP_TIMEOUT, X}, {A_RSP_TIMEOUT, X}},
};

// Picks the first record with a usable RFCOMM channel and posts it. It normally posts rather than
// acts, so the client moves on from the dispatcher and not inside the SDP callback.
void mn_sdp_cback(uint8_t idx, tSDP_STATUS status) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_sdp_cback status:%d", status);
  tBTA_MSE_MN_CB* p = ccb(idx);
  if (p->p_db == nullptr) return;  // the client was cleared meanwhile
  // A full database may still hold a complete record, so it is searched like a success.
  if (status == SDP_SUCCESS || status == SDP_DB_FULL) {
    for (tSDP_DISC_REC* rec = SDP_FindServiceInDb(p->p_db, kUuidMns, nullptr); rec != nullptr;
         rec = SDP_FindServiceInDb(p->p_db, kUuidMns, rec)) {
      tSDP_PROTOCOL_ELEM pe{};
      // 0x0003 is the RFCOMM protocol, and its first parameter is the server channel. A record
      // without it is skipped, and the search goes on with the next.
      if (!SDP_FindProtocolListElemInRec(rec, 0x0003, &pe) || pe.num_params == 0) continue;
      const uint8_t scn = static_cast<uint8_t>(pe.params[0]);
      BTA_MA_TRACE_EVENT("SDP found scn=%d", scn);
      if (scn == 0 || scn > 30) continue;  // no RFCOMM server channel
      auto* m = static_cast<tBTA_MSE_MN_SDP_OK*>(GKI_getbuf(sizeof(tBTA_MSE_MN_SDP_OK)));
      // Leaves the loop for the failure path below, which needs a buffer too but can do without
      // one.
      if (m == nullptr) break;
      memset(m, 0, sizeof *m);
      m->hdr.event = BTA_MSE_MN_SDP_OK_EVT;
      m->ccb_idx = idx;
      m->scn = scn;
      bta_sys_sendmsg(m);
      return;
    }
    BTA_MA_TRACE_EVENT("SDP Not Found");
    BTA_MA_TRACE_EVENT("SDP 1 BTA_MSE_MN_SDP_FAIL_EVT");
  } else {
    BTA_MA_TRACE_EVENT("SDP 2 BTA_MSE_MN_SDP_FAIL_EVT");
  }
  if (!post_idx(BTA_MSE_MN_SDP_FAIL_EVT, idx)) {
    bta_mse_mn_sm_execute(idx, BTA_MSE_MN_SDP_FAIL_EVT, nullptr);  // no client waits for ever
  }
}

// The index means something only when *p_found is true; otherwise it is simply 0.
uint8_t reg_ccb_for(const BD_ADDR addr, bool* p_found) {
  uint8_t idx = 0;
  *p_found = bta_mse_find_bd_addr_match_mn_cb_index(addr, &idx);
  return idx;
}

// Ends a registration request on both sides: the peer gets its OBEX answer, then the application
// gets the result. A status of 0 is success.
void answer_reg(uint8_t inst_idx, uint8_t sess_idx, uint8_t status, uint8_t rsp) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
  tBTA_MSE evt{};
  evt.notif_reg.status = status == 0 ? BTA_MA_STATUS_OK : BTA_MA_STATUS_FAIL;
  evt.notif_reg.mas_session_id = p_cb->obx_handle;
  evt.notif_reg.mas_inst_id = p_scb->mas_inst_id;
  evt.notif_reg.notif_status = p_cb->notif_status;
  memcpy(evt.notif_reg.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  bta_mse_report(BTA_MSE_NOTIF_REG_EVT, &evt);
}

}  // namespace

// ---- registration lists ----

BOOLEAN bta_mse_mn_add_inst_id(uint8_t ccb_idx, uint8_t mas_inst_id) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_add_inst_id ccb_idx=%d mas_inst_id=%d", ccb_idx, mas_inst_id);
  // An id already in the list counts as added, so it never takes two entries.
  // bta_mse_mn_is_ok_to_close_mn depends on that, as it counts entries. FALSE means the list is
  // full.
  BOOLEAN ok = bta_mse_mn_is_inst_id_exist(ccb_idx, mas_inst_id);
  for (tBTA_MSE_MN_INST_ID& r : ccb(ccb_idx)->inst_id_list) {
    if (ok) break;
    if (r.in_use) continue;
    r.in_use = TRUE;
    r.mas_inst_id = mas_inst_id;
    ok = TRUE;
  }
  BTA_MA_TRACE_EVENT("add_status=%d", ok);
  return ok;
}

// Frees the entry where it is, without moving the others, so the list can have gaps. FALSE when
// the id was not there.
BOOLEAN bta_mse_mn_remove_inst_id(uint8_t ccb_idx, uint8_t mas_inst_id) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_remove_inst_id ccb_idx=%d mas_inst_id=%d", ccb_idx, mas_inst_id);
  BOOLEAN ok = FALSE;
  for (tBTA_MSE_MN_INST_ID& r : ccb(ccb_idx)->inst_id_list) {
    if (r.in_use && r.mas_inst_id == mas_inst_id) {
      r = {};
      ok = TRUE;
      break;
    }
  }
  BTA_MA_TRACE_EVENT("remove_status=%d", ok);
  return ok;
}

void bta_mse_mn_remove_all_inst_ids(uint8_t ccb_idx) {
  BTA_MA_TRACE_EVENT("bta_mse_mn_remove_all_inst_ids ccb_idx=%d ", ccb_idx);
  for (tBTA_MSE_MN_INST_ID& r : ccb(ccb_idx)->inst_id_list) r = {};
}

BOOLEAN bta_mse_mn_is_inst_id_exist(uint8_t ccb_idx, uint8_t mas_inst_id) {
  BOOLEAN found = FALSE;
  for (const tBTA_MSE_MN_INST_ID& r : ccb(ccb_idx)->inst_id_list) {
    if (r.in_use && r.mas_inst_id == mas_inst_id) found = TRUE;
  }
  BTA_MA_TRACE_EVENT("bta_mse_mn_is_inst_id_exist ccb_idx=%d mas_inst_id=%d found=%d", ccb_idx, mas_inst_id, found);
  return found;
}

// Takes the first used entry in list order, which need not be the oldest, as freed entries are
// used again. The output is left untouched when there is none.
BOOLEAN bta_mse_mn_get_first_inst_id(uint8_t ccb_idx, uint8_t* p_mas_inst_id) {
  BOOLEAN found = FALSE;
  for (const tBTA_MSE_MN_INST_ID& r : ccb(ccb_idx)->inst_id_list) {
    if (r.in_use) {
      *p_mas_inst_id = r.mas_inst_id;
      found = TRUE;
      break;
    }
  }
  BTA_MA_TRACE_EVENT("bta_mse_mn_get_inst_id ccb_idx=%d found status =%d mas_inst_id=%d", ccb_idx, found,
                     found ? *p_mas_inst_id : 0);
  return found;
}

uint8_t bta_mse_mn_find_num_of_act_inst_id(uint8_t ccb_idx) {
  uint8_t cnt = 0;
  for (const tBTA_MSE_MN_INST_ID& r : ccb(ccb_idx)->inst_id_list) cnt = static_cast<uint8_t>(cnt + (r.in_use ? 1 : 0));
  BTA_MA_TRACE_EVENT("bta_mse_mn_find_num_of_act_inst_id ccb_idx=%d cnt=%d", ccb_idx, cnt);
  return cnt;
}

// True only if this instance is the single one the peer is registered for. With 1 and 2 in the
// list, asking for 1 gives FALSE; with only 1 it gives TRUE.
BOOLEAN bta_mse_mn_is_ok_to_close_mn(const BD_ADDR bd_addr, uint8_t mas_inst_id) {
  uint8_t idx = 0;
  const BOOLEAN ok = bta_mse_find_bd_addr_match_mn_cb_index(bd_addr, &idx) &&
                     bta_mse_mn_find_num_of_act_inst_id(idx) == 1 && bta_mse_mn_is_inst_id_exist(idx, mas_inst_id);
  BTA_MA_TRACE_EVENT("bta_mse_mn_is_ok_to_close_mn mas_inst_id=%d ok_status=%d", mas_inst_id, ok);
  return ok;
}

// Does not reserve the slot. The caller must set in_use before the next search, or the same slot
// is handed out twice.
BOOLEAN bta_mse_find_avail_mn_cb_idx(uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    if (!bta_mse_cb.ccb[i].in_use) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

// A peer has one client, shared by all instances it registered for, so the address is enough to
// find it.
BOOLEAN bta_mse_find_bd_addr_match_mn_cb_index(const BD_ADDR bd_addr, uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    if (bta_mse_cb.ccb[i].in_use && memcmp(bta_mse_cb.ccb[i].bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

// Finds the client for OBEX events after the connect. The connect response itself is matched by
// address instead.
BOOLEAN bta_mse_find_obx_hdl_match_mn_cb_index(tOBX_HANDLE obx_handle, uint8_t* p_idx) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    if (bta_mse_cb.ccb[i].in_use && bta_mse_cb.ccb[i].obx_handle == obx_handle) {
      *p_idx = i;
      return TRUE;
    }
  }
  return FALSE;
}

// ---- registration ----

BOOLEAN bta_mse_send_set_notif_reg(uint8_t status, uint8_t inst_idx, uint8_t sess_idx) {
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  bool found = false;
  reg_ccb_for(p_cb->bd_addr, &found);
  // Switching on is always put to the application, switching off only if the peer has a client.
  // FALSE tells the caller that no event was sent, so no answer from the application will follow.
  const BOOLEAN send = status == 1 || found ? TRUE : FALSE;
  BTA_MA_TRACE_EVENT("bta_mse_send_set_notif_reg send_status=%d", send);
  if (send) {
    tBTA_MSE evt{};
    evt.set_notif_reg.mas_session_id = p_cb->obx_handle;
    evt.set_notif_reg.mas_inst_id = p_scb->mas_inst_id;
    evt.set_notif_reg.notif_status = status;
    memcpy(evt.set_notif_reg.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
    bta_mse_report(BTA_MSE_SET_NOTIF_REG_EVT, &evt);
  }
  return send;
}

// Carries out a registration change and answers it. Switching on adds the instance to the peer's
// client, or opens a client if there is none. Switching off removes it, and closes the client when
// it was the last. Switching off for a peer without a client succeeds with nothing done.
void bta_mse_proc_notif_reg_status(uint8_t status, uint8_t inst_idx, uint8_t sess_idx) {
  BTA_MA_TRACE_EVENT("bta_mse_proc_notif_reg_status");
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[inst_idx];
  tBTA_MSE_MA_SESS_CB* p_cb = &p_scb->sess_cb[sess_idx];
  const uint8_t id = p_scb->mas_inst_id;
  bool found = false;
  uint8_t idx = reg_ccb_for(p_cb->bd_addr, &found);
  uint8_t result = 0;
  if (status == 1) {
    if (found) {
      // A client on its way out would drop the registration unreported.
      if (ccb(idx)->state == BTA_MSE_MN_CLOSING_ST || !bta_mse_mn_add_inst_id(idx, id)) result = 1;
    } else if (!bta_mse_find_avail_mn_cb_idx(&idx)) {
      result = 1;
    } else if (auto* m = static_cast<tBTA_MSE_MN_INT_OPEN*>(GKI_getbuf(sizeof(tBTA_MSE_MN_INT_OPEN)))) {
      memset(m, 0, sizeof *m);
      tBTA_MSE_MN_CB* p = ccb(idx);
      // Taken now, so that a second registration of the peer finds it.
      p->in_use = TRUE;
      memcpy(p->bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
      // Entered before the open message is handled, so that the open event can name this instance
      // as the first.
      bta_mse_mn_add_inst_id(idx, id);
      m->hdr.event = BTA_MSE_MN_INT_OPEN_EVT;
      m->ccb_idx = idx;
      memcpy(m->bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
      m->sec_mask = kSecMaskReg;
      bta_sys_sendmsg(m);
    } else {
      result = 1;
    }
  } else if (found) {
    const uint8_t st = ccb(idx)->state;
    if ((st == BTA_MSE_MN_W4_CONN_ST || st == BTA_MSE_MN_CONN_ST) && bta_mse_mn_is_ok_to_close_mn(p_cb->bd_addr, id)) {
      // The registration is removed only once the close is queued. If no message can be had, the
      // client stays as it was and the peer is told that it failed.
      if (post_idx(BTA_MSE_MN_INT_CLOSE_EVT, idx)) {
        bta_mse_mn_remove_inst_id(idx, id);
      } else {
        result = 1;
      }
    } else {
      // Other instances still need the client, or it is not in a state to be closed from here, so
      // only the entry goes.
      bta_mse_mn_remove_inst_id(idx, id);
    }
  }
  answer_reg(inst_idx, sess_idx, result, result == 0 ? OBX_RSP_OK : OBX_RSP_INTERNAL_SERVER_ERROR);
}

// Called when a server session of the peer has ended. The registration goes only if no other
// session of the peer on this instance is left. The ended session must have left the connected and
// closing states by then, or it would be found below and keep the registration.
void bta_mse_mn_sess_closed(const BD_ADDR bd_addr, uint8_t mas_inst_id) {
  uint8_t idx = 0;
  if (!bta_mse_find_bd_addr_match_mn_cb_index(bd_addr, &idx) || !bta_mse_mn_is_inst_id_exist(idx, mas_inst_id)) return;
  for (const tBTA_MSE_MA_CB& s : bta_mse_cb.scb) {
    if (!s.in_use || s.mas_inst_id != mas_inst_id) continue;
    for (const tBTA_MSE_MA_SESS_CB& c : s.sess_cb) {
      if ((c.state == BTA_MSE_MA_CONN_ST || c.state == BTA_MSE_MA_CLOSING_ST) &&
          memcmp(c.bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
        return;  // another session of the peer keeps the registration
      }
    }
  }
  // Counted before the removal: 1 means that the entry about to go is the last, and the client has
  // nothing left to report.
  const bool last = bta_mse_mn_find_num_of_act_inst_id(idx) == 1;
  bta_mse_mn_remove_inst_id(idx, mas_inst_id);
  if (last && ccb(idx)->state != BTA_MSE_MN_IDLE_ST) bta_mse_mn_sm_execute(idx, BTA_MSE_MN_INT_CLOSE_EVT, nullptr);
}

// Closes the clients that serve only this instance. One that also serves another is passed over
// and stays connected.
void bta_mse_mn_inst_stop(uint8_t mas_inst_id) {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    tBTA_MSE_MN_CB* p = ccb(i);
    if (!p->in_use || p->state == BTA_MSE_MN_IDLE_ST || !bta_mse_mn_is_ok_to_close_mn(p->bd_addr, mas_inst_id)) {
      continue;
    }
    bta_mse_mn_remove_inst_id(i, mas_inst_id);
    bta_mse_mn_sm_execute(i, BTA_MSE_MN_INT_CLOSE_EVT, nullptr);
  }
}

// Closes every active client, whatever it is registered for. The closes are only started here;
// bta_mse_ma_api_disable goes on without waiting for them.
void bta_mse_mn_disable() {
  for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
    tBTA_MSE_MN_CB* p = ccb(i);
    if (!p->in_use || p->state == BTA_MSE_MN_IDLE_ST) continue;
    bta_mse_mn_remove_all_inst_ids(i);
    bta_mse_mn_sm_execute(i, BTA_MSE_MN_INT_CLOSE_EVT, nullptr);
  }
}

// ---- the machine, the OBEX callback, the dispatcher's part ----

void bta_mse_mn_sm_execute(uint8_t ccb_idx, uint16_t event, BT_HDR* p_msg) {
  // Events below the first wrap to a large number, so one comparison covers both ends: 0x1C12 -
  // 0x1C13 gives 0xFFFF and is turned away.
  const uint16_t e = static_cast<uint16_t>(event - BTA_MSE_MN_INT_OPEN_EVT);
  if (ccb_idx >= BTA_MSE_NUM_MN || e >= BTA_MSE_MN_NUM_EVTS) return;
  tBTA_MSE_MN_CB* p = ccb(ccb_idx);
  const uint8_t old = p->state;
  if (old > X) return;
  BTA_MA_TRACE_EVENT("MSE MN Event Handler: State 0x%02x [%s], Event [%s]", old, kStateName[old],
                     bta_mse_evt_code(event));
  const Row r = bta_mse_mn_st_tbl[e][old];
  // Stored before the action runs, because actions raise further events through this function.
  // Stored afterwards, it would overwrite the state those events had reached, or mark a cleared
  // slot as busy.
  p->state = r.next;
  if (r.action == IGN) {
    // An ignored event may still carry a packet, and no action is there to release it.
    free_obx_pkt(p_msg);
  } else {
    bta_mse_mn_action[r.action](ccb_idx, p_msg);
  }
  // Traced from the local copies, since the action may have cleared the slot. Changes made by
  // nested events have their own trace, so the lines can appear inside out.
  if (old != r.next) {
    BTA_MA_TRACE_EVENT("MSE MN State Change: [%s] -> [%s] after Event [%s]", kStateName[old], kStateName[r.next],
                       bta_mse_evt_code(event));
  }
}

// The client's counterpart to bta_mse_ma_obx_cback: it only packs the response into a message,
// which then owns the packet.
void bta_mse_mn_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param,
                          BT_HDR* p_pkt) {
  // Stays 0 for an event the client has no use for. Then no message is made, and the packet is
  // released below, just as when no buffer is free.
  uint16_t evt = 0;
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
      if (rsp_code == OBX_RSP_OK) {
        evt = BTA_MSE_MN_OBX_CONN_RSP_EVT;
      } else {
        // A refusal is not waited out: the client disconnects as for a
        // connect that is never answered.
        BTA_MA_TRACE_ERROR("MN_OBX_CBACK: Bad connect response 0x%02x", rsp_code);
        evt = BTA_MSE_MN_OBX_TOUT_EVT;
      }
      break;
    case OBX_PUT_RSP_EVT: evt = BTA_MSE_MN_OBX_PUT_RSP_EVT; break;
    case OBX_ABORT_RSP_EVT: evt = BTA_MSE_MN_OBX_ABORT_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_MSE_MN_OBX_CLOSE_EVT; break;
    case OBX_TIMEOUT_EVT: evt = BTA_MSE_MN_OBX_TOUT_EVT; break;
    default: break;
  }
  auto* m = evt != 0 ? static_cast<tBTA_MSE_MN_OBX_EVT*>(GKI_getbuf(sizeof(tBTA_MSE_MN_OBX_EVT))) : nullptr;
  if (m == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  memset(m, 0, sizeof *m);
  m->hdr.event = evt;
  m->hdr.layer_specific = 0xFFFF;
  m->handle = handle;
  m->param = param;
  m->p_pkt = p_pkt;
  m->obx_event = event;
  m->rsp_code = rsp_code;
  bta_sys_sendmsg(m);
}

// A notification-client event no client takes: its OBEX packet is released.
void bta_mse_mn_cleanup(BT_HDR* p_msg) { free_obx_pkt(p_msg); }

// Takes the events of the notification side and returns TRUE for them, even when no client is
// found. FALSE leaves the event to the server sessions.
BOOLEAN bta_mse_mn_hdl_event(BT_HDR* p_msg) {
  const uint16_t evt = p_msg->event;
  if (evt == BTA_MSE_API_SEND_NOTIF_EVT) {
    BTA_MA_TRACE_EVENT("bta_mse_mn_api_send_notif");
    const auto* m = reinterpret_cast<const tBTA_MSE_API_SEND_NOTIF*>(p_msg);
    bool taken = false;
    for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
      const tBTA_MSE_MN_CB* p = ccb(i);
      // One request goes to every connected client registered for the instance, apart from the
      // excluded peer. Each builds its own report from the same message and gives its own result,
      // so the application may get several events for one call.
      if (!p->in_use || p->state != BTA_MSE_MN_CONN_ST || memcmp(p->bd_addr, m->except_bd_addr, BD_ADDR_LEN) == 0 ||
          !bta_mse_mn_is_inst_id_exist(i, m->mas_inst_id)) {
        continue;
      }
      taken = true;
      bta_mse_mn_sm_execute(i, evt, p_msg);
    }
    // Nobody to tell: one failed event, with no peer address, so that the request does not go
    // without a result.
    if (!taken) {
      tBTA_MSE e{};
      e.send_notif.status = BTA_MA_STATUS_FAIL;
      e.send_notif.mas_inst_id = m->mas_inst_id;
      bta_mse_report(BTA_MSE_SEND_NOTIF_EVT, &e);
    }
    return TRUE;
  }
  if (evt == BTA_MSE_API_MN_ABORT_EVT) {
    BTA_MA_TRACE_EVENT("bta_mse_mn_api_abort");
    const uint8_t id = reinterpret_cast<const tBTA_MSE_API_MN_ABORT*>(p_msg)->mas_inst_id;
    // Reaches all clients of the instance. Those that are not sending a report ignore it.
    for (uint8_t i = 0; i < BTA_MSE_NUM_MN; ++i) {
      const tBTA_MSE_MN_CB* p = ccb(i);
      if (p->in_use && p->state == BTA_MSE_MN_CONN_ST && bta_mse_mn_is_inst_id_exist(i, id)) {
        bta_mse_mn_sm_execute(i, evt, p_msg);
      }
    }
    return TRUE;
  }
  if (evt >= BTA_MSE_MN_TIMER_EVT && evt < BTA_MSE_MN_TIMER_EVT + BTA_MSE_NUM_MN) {
    const uint8_t idx = static_cast<uint8_t>(evt - BTA_MSE_MN_TIMER_EVT);
    BTA_MA_TRACE_EVENT("bta_mse_mn_rsp_tout ccd_idx=%d", idx);
    // The expiry may have been queued already when the client was closed, so a free slot is passed
    // over. The codes of the single timers become one event for the table.
    if (ccb(idx)->in_use) bta_mse_mn_sm_execute(idx, BTA_MSE_MN_RSP_TOUT_EVT, p_msg);
    return TRUE;
  }
  if (evt == BTA_MSE_API_MN_CLOSE_EVT) {
    BTA_MA_TRACE_EVENT("bta_mse_mn_api_close");
    uint8_t idx = 0;
    if (bta_mse_find_bd_addr_match_mn_cb_index(reinterpret_cast<const tBTA_MSE_API_MN_CLOSE*>(p_msg)->bd_addr, &idx)) {
      bta_mse_mn_sm_execute(idx, BTA_MSE_MN_INT_CLOSE_EVT, p_msg);
    } else {
      // No client for this address: the close is still reported, with an empty address.
      tBTA_MSE e{};
      bta_mse_report(BTA_MSE_MN_CLOSE_EVT, &e);
    }
    return TRUE;
  }
  if (evt < BTA_MSE_MN_INT_OPEN_EVT || evt > BTA_MSE_MN_RSP_TOUT_EVT) return FALSE;
  bool found = false;
  uint8_t idx = 0;
  if (evt <= BTA_MSE_MN_SDP_FAIL_EVT) {
    // These four events come in different types, all read here as tBTA_MSE_MN_INT_CLOSE. That
    // works only while ccb_idx stays at the same place in each of them.
    idx = reinterpret_cast<const tBTA_MSE_MN_INT_CLOSE*>(p_msg)->ccb_idx;
    found = idx < BTA_MSE_NUM_MN;
  } else if (evt == BTA_MSE_MN_OBX_CONN_RSP_EVT) {
    // The client learns its handle for good in obx_conn_rsp, which this event is about to run, so
    // the peer address is the key here.
    found = bta_mse_find_bd_addr_match_mn_cb_index(reinterpret_cast<tBTA_MSE_MN_OBX_EVT*>(p_msg)->param.conn.peer_addr,
                                                   &idx);
  } else if (evt == BTA_MSE_MN_OBX_PUT_RSP_EVT || evt == BTA_MSE_MN_OBX_CLOSE_EVT || evt == BTA_MSE_MN_OBX_TOUT_EVT ||
             evt == BTA_MSE_MN_OBX_ABORT_RSP_EVT) {
    found = bta_mse_find_obx_hdl_match_mn_cb_index(reinterpret_cast<tBTA_MSE_MN_OBX_EVT*>(p_msg)->handle, &idx);
  }
  if (found) {
    bta_mse_mn_sm_execute(idx, evt, p_msg);
  } else {
    BTA_MA_TRACE_ERROR("unable to find ccb_idx: event=%s", bta_mse_evt_code(evt));
    bta_mse_mn_cleanup(p_msg);
  }
  return TRUE;
}

// ---- API ----

void BTA_MseSetNotifRegRsp(uint16_t mas_session_id, uint8_t status) {
  // The application's answer to BTA_MSE_SET_NOTIF_REG_EVT. Its code lies below the client events,
  // so bta_mse_mn_hdl_event passes it on to the server session.
  auto* p = static_cast<tBTA_MSE_API_SET_NOTIF_REG_RSP*>(GKI_getbuf(sizeof(tBTA_MSE_API_SET_NOTIF_REG_RSP)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_SET_NOTIF_REG_RSP_EVT;
  p->mas_session_id = mas_session_id;
  p->rsp = status;
  bta_sys_sendmsg(p);
}

void BTA_MseSendNotif(uint8_t mas_inst_id, tBTA_MA_EVT_TYPE notif_type, const tBTA_MA_MSG_HANDLE handle,
                      const char* p_folder, const char* p_old_folder, tBTA_MA_MSG_TYPE msg_type,
                      const BD_ADDR p_exclude) {
  const size_t max = p_bta_mse_cfg->max_name_len;
  const size_t f = p_folder != nullptr ? strnlen(p_folder, max) : 0;
  const size_t o = p_old_folder != nullptr ? strnlen(p_old_folder, max) : 0;
  // Both names follow the structure in one buffer, each with its terminator. With folders of 5 and
  // 3 characters, that is 6 + 4 bytes more.
  const size_t size = sizeof(tBTA_MSE_API_SEND_NOTIF) + f + 1 + o + 1;
  auto* p = static_cast<tBTA_MSE_API_SEND_NOTIF*>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p == nullptr) return;
  memset(p, 0, size);
  p->hdr.event = BTA_MSE_API_SEND_NOTIF_EVT;
  p->mas_inst_id = mas_inst_id;
  p->notif_type = notif_type;
  if (handle != nullptr) memcpy(p->handle, handle, sizeof p->handle);
  char* q = reinterpret_cast<char*>(p + 1);
  // A null or empty name leaves the pointer null, so the builder sees no folder rather than an
  // empty one.
  if (f > 0) {
    memcpy(q, p_folder, f);
    p->p_folder = q;
  }
  // Steps over the terminator, which the memset has already put there. An absent folder still uses
  // its one byte.
  q += f + 1;
  if (o > 0) {
    memcpy(q, p_old_folder, o);
    p->p_old_folder = q;
  }
  p->msg_type = msg_type;
  if (p_exclude != nullptr) memcpy(p->except_bd_addr, p_exclude, BD_ADDR_LEN);
  bta_sys_sendmsg(p);
}

// Asks for the reports of this instance to be given up. There is no event of its own: each report
// that was being sent ends with its usual result, as a rule a failure.
void BTA_MseMnAbort(uint8_t mas_inst_id) {
  auto* p = static_cast<tBTA_MSE_API_MN_ABORT*>(GKI_getbuf(sizeof(tBTA_MSE_API_MN_ABORT)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_MN_ABORT_EVT;
  p->mas_inst_id = mas_inst_id;
  bta_sys_sendmsg(p);
}

// Closes the peer's one client, and with it the registrations for all instances, unlike switching
// off a single one.
void BTA_MseMnClose(const BD_ADDR bd_addr) {
  auto* p = static_cast<tBTA_MSE_API_MN_CLOSE*>(GKI_getbuf(sizeof(tBTA_MSE_API_MN_CLOSE)));
  if (p == nullptr) return;
  memset(p, 0, sizeof *p);
  p->hdr.event = BTA_MSE_API_MN_CLOSE_EVT;
  if (bd_addr != nullptr) memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p);
}
