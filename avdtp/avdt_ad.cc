// AVDTP's adaptation layer: the transport channel table on L2CAP PSM 0x19,
// the routing of channels to peers and streams, and L2CAP's callbacks.
#include <atomic>
#include <cstring>

#include "avdtp/avdt_int.h"

namespace {

// Null means no hook is set. Atomic, so the hook can be swapped while packets are passing through
// avdt_trace_gate.
std::atomic<tAVDT_TRACE_GATE> g_trace_gate{nullptr};

// Undoes avdt_ad_type_to_tcid: that sum adds an even number to the type, so the parity of a
// nonzero tcid still tells media from report.
uint8_t tcid_type(uint8_t tcid) {
  if (tcid == 0) return AVDT_CHAN_SIG;
  return (tcid & 1) ? AVDT_CHAN_MEDIA : AVDT_CHAN_REPORT;
}

// Records the channel id both ways: lcid_tbl leads L2CAP's callbacks to the entry, rt_tbl leads
// avdt_ad_write_req to the channel. The entry's ccb_idx and tcid must be set first, since they
// pick the rt_tbl slot.
void set_lcid(tAVDT_TC_TBL* p_tbl, uint16_t lcid) {
  const uint8_t idx = avdt_ad_tc_tbl_to_idx(p_tbl);
  p_tbl->lcid = lcid;
  if (lcid >= L2CAP_BASE_APPL_CID && lcid < L2CAP_BASE_APPL_CID + AVDT_NUM_LCID) {
    avdt_cb.ad.lcid_tbl[lcid - L2CAP_BASE_APPL_CID] = idx;
    AVDT_TRACE_DEBUG("avdt_cb.ad.lcid_tbl[%d] = %d", lcid - L2CAP_BASE_APPL_CID, idx);
  }
  if (p_tbl->ccb_idx < AVDT_NUM_LINKS && p_tbl->tcid < AVDT_NUM_RT_TBL) {
    avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].lcid = lcid;
    AVDT_TRACE_DEBUG("avdt_cb.ad.rt_tbl[%d][%d].lcid = 0x%x", p_tbl->ccb_idx, p_tbl->tcid, lcid);
  }
}

// The state changes before the request goes out, because avdt_l2c_config_cfm_cback drops a confirm
// that finds the entry in another state. my_mtu and my_flush_to must already be filled in.
void send_cfg_req(tAVDT_TC_TBL* p_tbl) {
  p_tbl->state = AVDT_AD_ST_CFG;
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = p_tbl->my_mtu;
  cfg.flush_to_present = TRUE;
  cfg.flush_to = p_tbl->my_flush_to;
  L2CA_ConfigReq(p_tbl->lcid, &cfg);
}

// A peer without a link block is opening signalling, which must pass the security check before it
// is accepted. A known peer can only be given a channel that a stream already waits for in
// AVDT_AD_ST_ACP.
void avdt_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(bd_addr);
  uint16_t result = L2CAP_CONN_OK;
  tAVDT_TC_TBL* p_tbl = nullptr;
  if (p_ccb == nullptr) {
    p_ccb = avdt_ccb_alloc(bd_addr);
    p_tbl = p_ccb != nullptr ? avdt_ad_tc_tbl_alloc(p_ccb) : nullptr;
    if (p_tbl == nullptr) {
      // The link block was made just above for this request, so it is given back when no channel
      // entry is free.
      if (p_ccb != nullptr) avdt_ccb_dealloc(p_ccb, nullptr);
      L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    p_tbl->cfg_flags = AVDT_L2C_CFG_CONN_ACP;
    p_tbl->my_mtu = avdt_cb.rcb.ctrl_mtu;
    p_tbl->my_flush_to = L2CAP_DEFAULT_FLUSH_TO;
    // State and id are stored before the security request, since avdt_sec_check_complete_term
    // finds the entry by this state and answers with this id.
    p_tbl->state = AVDT_AD_ST_SEC_ACP;
    p_tbl->id = id;
    p_tbl->tcid = 0;
    set_lcid(p_tbl, lcid);
    const tBTM_STATUS rc = btm_sec_mx_access_request(bd_addr, AVDT_PSM, FALSE, BTM_SEC_PROTO_AVDT, 0,
                                                     avdt_sec_check_complete_term, nullptr);
    // Pending is sent only while the check is still running; the final answer comes from
    // avdt_sec_check_complete_term.
    if (rc == BTM_CMD_STARTED) L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_PENDING, 0);
    return;
  }
  tAVDT_TC_TBL* p_sig = avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_CONN);
  tAVDT_TC_TBL* p_half = nullptr;
  if (p_sig != nullptr) {
    // Both sides open the signalling channel at once: ours goes on.
    result = L2CAP_CONN_NO_RESOURCES;
  } else {
    // The lookup takes any nonzero tcid for this type, so a waiting report channel matches too;
    // the first waiting entry in table order gets the new channel.
    p_tbl = avdt_ad_tc_tbl_by_st(AVDT_CHAN_MEDIA, p_ccb, AVDT_AD_ST_ACP);
    // A signalling channel still configuring is one whose configuration
    // failed and was left half open: busy, and released for the retry.
    p_half = p_tbl == nullptr ? avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_CFG) : nullptr;
    // With neither a waiting entry nor a half-open signalling channel, nobody expects this channel
    // and it is refused as an unknown PSM.
    result = p_tbl != nullptr ? L2CAP_CONN_OK : p_half != nullptr ? L2CAP_CONN_NO_RESOURCES : L2CAP_CONN_NO_PSM;
  }
  // The answer goes first, because L2CAP configuration can begin only on an accepted channel.
  L2CA_ConnectRsp(bd_addr, id, lcid, result, 0);
  if (p_half != nullptr) L2CA_DisconnectReq(p_half->lcid);
  if (result != L2CAP_CONN_OK) return;
  set_lcid(p_tbl, lcid);
  send_cfg_req(p_tbl);
}

// Handles the answer to the connect request made in avdt_ad_open_req. Entries that have left
// AVDT_AD_ST_CONN are ignored, so a late or repeated confirm has no effect.
void avdt_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  AVDT_TRACE_DEBUG("avdt_l2c_connect_cfm_cback lcid: %d, result: %d", lcid, result);
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_CONN) return;
  if (result != L2CAP_CONN_OK) {
    avdt_ad_tc_close_ind(p_tbl, result);
    return;
  }
  // Only signalling goes through the security check here; media and report channels go straight to
  // configuration.
  if (p_tbl->tcid != 0) {
    send_cfg_req(p_tbl);
    return;
  }
  tAVDT_CCB* p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
  if (p_ccb == nullptr) {
    avdt_ad_tc_close_ind(p_tbl, result);
    return;
  }
  // A plain assignment, so earlier flags are dropped and both configuration halves start as not
  // done.
  p_tbl->cfg_flags = AVDT_L2C_CFG_CONN_INT;
  set_lcid(p_tbl, lcid);
  // Must precede the request below: avdt_sec_check_complete_orig looks for an entry in exactly
  // this state.
  p_tbl->state = AVDT_AD_ST_SEC_INT;
  btm_sec_mx_access_request(p_ccb->peer_addr, AVDT_PSM, TRUE, BTM_SEC_PROTO_AVDT, 0, avdt_sec_check_complete_orig,
                            nullptr);
}

// Answers the peer's half of the configuration. The two halves may finish in either order, and
// whichever callback sees both flags set opens the channel.
void avdt_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  const bool too_small = p_cfg->mtu_present && p_cfg->mtu < AVDT_MIN_MTU;
  // A request without an MTU means the L2CAP default, while a refused one leaves the earlier
  // peer_mtu in place.
  if (!too_small) p_tbl->peer_mtu = p_cfg->mtu_present ? p_cfg->mtu : L2CAP_DEFAULT_MTU;
  AVDT_TRACE_DEBUG("peer_mtu: %d, lcid: x%x", p_tbl->peer_mtu, lcid);
  tL2CAP_CFG_INFO rsp{};
  if (too_small) {
    // Every packet size below rests on at least this much room.
    rsp.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    rsp.mtu_present = TRUE;
    rsp.mtu = AVDT_MIN_MTU;
    L2CA_ConfigRsp(lcid, &rsp);
    // AVDT_L2C_CFG_IND_DONE stays clear, so the channel cannot open until the peer sends an
    // acceptable request.
    return;
  }
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, &rsp);
  // A peer may configure again later; the flag keeps such a repeat from reporting the channel open
  // twice.
  if ((p_tbl->cfg_flags & AVDT_L2C_CFG_IND_DONE) == 0) {
    p_tbl->cfg_flags |= AVDT_L2C_CFG_IND_DONE;
    if (p_tbl->cfg_flags & AVDT_L2C_CFG_CFM_DONE) avdt_ad_tc_open_ind(p_tbl);
  }
}

void avdt_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    // The entry is kept in AVDT_AD_ST_CFG until a disconnect callback closes it.
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_tbl->cfg_flags |= AVDT_L2C_CFG_CFM_DONE;
  // Opening moves the state on from AVDT_AD_ST_CFG, so a second confirm stops at the check above.
  if (p_tbl->cfg_flags & AVDT_L2C_CFG_IND_DONE) avdt_ad_tc_open_ind(p_tbl);
}

void avdt_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  AVDT_TRACE_DEBUG("avdt_l2c_disconnect_ind_cback lcid: %d, ack_needed: %d", lcid, ack_needed);
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  // Acknowledged first, while the entry still exists; the close below frees it and tells the link
  // or stream.
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  avdt_ad_tc_close_ind(p_tbl, 0);
}

void avdt_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  AVDT_TRACE_DEBUG("avdt_l2c_disconnect_cfm_cback lcid: %d, result: %d", lcid, result);
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) return;
  avdt_ad_tc_close_ind(p_tbl, result);
}

// Takes over p_buf: it is freed here when no live entry owns the lcid, otherwise passed on with
// its ownership.
void avdt_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  avdt_ad_tc_data_ind(p_tbl, p_buf);
}

void avdt_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested) {
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(lcid);
  if (p_tbl != nullptr) avdt_ad_tc_cong_ind(p_tbl, is_congested);
}

}  // namespace

// The callbacks are matched by position, so their order must follow tL2CAP_APPL_INFO; a null
// leaves that event without a handler.
const tL2CAP_APPL_INFO avdt_l2c_appl = {
    avdt_l2c_connect_ind_cback,    avdt_l2c_connect_cfm_cback,    nullptr, avdt_l2c_config_ind_cback,
    avdt_l2c_config_cfm_cback,     avdt_l2c_disconnect_ind_cback, avdt_l2c_disconnect_cfm_cback,
    nullptr,                       avdt_l2c_data_ind_cback,       avdt_l2c_congestion_ind_cback,
    nullptr};

// Relaxed order publishes only the pointer itself; data the hook relies on needs its own
// synchronisation.
void AVDT_SetTraceGate(tAVDT_TRACE_GATE p_gate) { g_trace_gate.store(p_gate, std::memory_order_relaxed); }
void avdt_trace_gate(BT_HDR* p_buf, uint8_t is_recv) {
  // Loaded once into a local, so the null test and the call see the same pointer even if the hook
  // is changed in between.
  if (tAVDT_TRACE_GATE g = g_trace_gate.load(std::memory_order_relaxed)) g(p_buf, is_recv);
}

// Ends the security check for a signalling channel this side opened. If the entry has been closed
// meanwhile, or the address is null, the result is dropped.
void avdt_sec_check_complete_orig(const uint8_t* bd_addr, void*, tBTM_STATUS res) {
  AVDT_TRACE_DEBUG("avdt_sec_check_complete_orig res: %d", res);
  tAVDT_CCB* p_ccb = bd_addr != nullptr ? avdt_ccb_by_bd(bd_addr) : nullptr;
  tAVDT_TC_TBL* p_tbl = p_ccb != nullptr ? avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_SEC_INT) : nullptr;
  if (p_tbl == nullptr) return;
  if (res != BTM_SUCCESS) {
    L2CA_DisconnectReq(p_tbl->lcid);
    // Closes without waiting for the disconnect confirm; a later confirm finds no entry for the
    // lcid and is ignored.
    avdt_ad_tc_close_ind(p_tbl, 0);
    return;
  }
  send_cfg_req(p_tbl);
}

// The accepting side's counterpart: the peer's connect request is still unanswered or pending, so
// each outcome must send a connect response with the saved id.
void avdt_sec_check_complete_term(const uint8_t* bd_addr, void*, tBTM_STATUS res) {
  AVDT_TRACE_DEBUG("avdt_sec_check_complete_term res: %d", res);
  tAVDT_CCB* p_ccb = bd_addr != nullptr ? avdt_ccb_by_bd(bd_addr) : nullptr;
  tAVDT_TC_TBL* p_tbl = p_ccb != nullptr ? avdt_ad_tc_tbl_by_st(AVDT_CHAN_SIG, p_ccb, AVDT_AD_ST_SEC_ACP) : nullptr;
  if (p_tbl == nullptr) return;
  if (res != BTM_SUCCESS) {
    // Sent before the close, which zeroes the lcid used here.
    L2CA_ConnectRsp(p_ccb->peer_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_SECURITY_BLOCK, 0);
    avdt_ad_tc_close_ind(p_tbl, 0);
    return;
  }
  L2CA_ConnectRsp(p_ccb->peer_addr, p_tbl->id, p_tbl->lcid, L2CAP_CONN_OK, 0);
  set_lcid(p_tbl, p_tbl->lcid);
  send_cfg_req(p_tbl);
}

void avdt_ad_init() {
  std::memset(&avdt_cb.ad, 0, sizeof(avdt_cb.ad));
  for (tAVDT_TC_TBL& t : avdt_cb.ad.tc_tbl) t.peer_mtu = L2CAP_DEFAULT_MTU;
  // Zero would point each lcid at entry 0, so the first index past the table marks an empty slot.
  for (uint8_t& i : avdt_cb.ad.lcid_tbl) i = AVDT_NUM_TC_TBL;  // nothing yet
}

// Gives each stream its own pair of ids, next to each other: handle 1 adds 0 to the type, handle 2
// adds 2, handle 3 adds 4. Signalling, or a null stream, gives 0.
uint8_t avdt_ad_type_to_tcid(uint8_t type, const tAVDT_SCB* p_scb) {
  if (type == AVDT_CHAN_SIG || p_scb == nullptr) return 0;
  return static_cast<uint8_t>(type + 2 * avdt_scb_to_hdl(p_scb) - 2);
}

// Returns the first match in table order. With a null p_ccb it ignores the type and finds a
// signalling entry on any link; otherwise the type only separates signalling from the rest, not
// media from report.
tAVDT_TC_TBL* avdt_ad_tc_tbl_by_st(uint8_t type, const tAVDT_CCB* p_ccb, uint8_t state) {
  const uint8_t ccb_idx = p_ccb != nullptr ? avdt_ccb_to_idx(p_ccb) : 0;
  for (tAVDT_TC_TBL& t : avdt_cb.ad.tc_tbl) {
    if (t.state != state) continue;
    if (p_ccb == nullptr) {
      if (t.tcid == 0) return &t;
    } else if (t.ccb_idx == ccb_idx) {
      if (type == AVDT_CHAN_SIG ? t.tcid == 0 : t.tcid != 0) return &t;
    }
  }
  return nullptr;
}

// Null covers ids outside the table's range, empty slots and stale ones, which is how the L2CAP
// callbacks come to ignore events for channels already closed.
tAVDT_TC_TBL* avdt_ad_tc_tbl_by_lcid(uint16_t lcid) {
  if (lcid < L2CAP_BASE_APPL_CID || lcid >= L2CAP_BASE_APPL_CID + AVDT_NUM_LCID) return nullptr;
  const uint8_t idx = avdt_cb.ad.lcid_tbl[lcid - L2CAP_BASE_APPL_CID];
  if (idx >= AVDT_NUM_TC_TBL) return nullptr;
  tAVDT_TC_TBL* p = &avdt_cb.ad.tc_tbl[idx];
  // A stale entry (freed, or now another channel's) owns nothing.
  if (p->state == AVDT_AD_ST_UNUSED || p->lcid != lcid) return nullptr;
  return p;
}

// Leaving the unused state reserves the entry, so the next call skips it. tcid is still 0, the
// signalling id, until the caller sets it. Returns null when the table is full.
tAVDT_TC_TBL* avdt_ad_tc_tbl_alloc(const tAVDT_CCB* p_ccb) {
  for (tAVDT_TC_TBL& t : avdt_cb.ad.tc_tbl) {
    if (t.state != AVDT_AD_ST_UNUSED) continue;
    t = {};
    t.state = AVDT_AD_ST_IDLE;
    t.peer_mtu = L2CAP_DEFAULT_MTU;
    t.ccb_idx = avdt_ccb_to_idx(p_ccb);
    return &t;
  }
  AVDT_TRACE_WARNING("avdt_ad_tc_tbl_alloc: no free transport channel");
  return nullptr;
}

// p_tbl must point into avdt_cb.ad.tc_tbl, since the index is a pointer difference.
uint8_t avdt_ad_tc_tbl_to_idx(const tAVDT_TC_TBL* p_tbl) {
  const uint8_t idx = static_cast<uint8_t>(p_tbl - avdt_cb.ad.tc_tbl);
  AVDT_TRACE_DEBUG("avdt_ad_tc_tbl_to_idx: %d", idx);
  return idx;
}

// Finds a live entry in any state, including one still waiting or connecting. A null p_scb looks
// for signalling, whatever the type.
tAVDT_TC_TBL* avdt_ad_tc_tbl_by_type(uint8_t type, const tAVDT_CCB* p_ccb, const tAVDT_SCB* p_scb) {
  if (p_ccb == nullptr) return nullptr;
  const uint8_t tcid = avdt_ad_type_to_tcid(type, p_scb);
  const uint8_t ccb_idx = avdt_ccb_to_idx(p_ccb);
  for (tAVDT_TC_TBL& t : avdt_cb.ad.tc_tbl) {
    if (t.state != AVDT_AD_ST_UNUSED && t.ccb_idx == ccb_idx && t.tcid == tcid) return &t;
  }
  return nullptr;
}

// Zero means no entry, or one that has no L2CAP channel yet, such as an acceptor still waiting.
uint16_t avdt_ad_lcid(uint8_t type, const tAVDT_CCB* p_ccb, const tAVDT_SCB* p_scb) {
  const tAVDT_TC_TBL* p = avdt_ad_tc_tbl_by_type(type, p_ccb, p_scb);
  return p != nullptr ? p->lcid : 0;
}

// Common end for refused, failed and closed channels. It copies what the report needs, frees the
// entry, and only then sends the event, so the handler already finds the slot free.
void avdt_ad_tc_close_ind(tAVDT_TC_TBL* p_tbl, uint16_t) {
  const uint8_t old = p_tbl->state;
  AVDT_TRACE_DEBUG("avdt_ad_tc_close_ind tcid: %d, old: %d", p_tbl->tcid, old);
  const uint8_t tcid = p_tbl->tcid;
  const uint8_t ccb_idx = p_tbl->ccb_idx;
  // The slot is cleared only if it still names this entry; the lcid may have since been given to
  // another one.
  if (p_tbl->lcid >= L2CAP_BASE_APPL_CID && p_tbl->lcid < L2CAP_BASE_APPL_CID + AVDT_NUM_LCID &&
      avdt_cb.ad.lcid_tbl[p_tbl->lcid - L2CAP_BASE_APPL_CID] == avdt_ad_tc_tbl_to_idx(p_tbl)) {
    avdt_cb.ad.lcid_tbl[p_tbl->lcid - L2CAP_BASE_APPL_CID] = AVDT_NUM_TC_TBL;
  }
  p_tbl->peer_mtu = L2CAP_DEFAULT_MTU;
  p_tbl->cfg_flags = 0;
  p_tbl->state = AVDT_AD_ST_UNUSED;
  // The lcid in rt_tbl is left as it was; avdt_ad_write_req therefore checks it through
  // avdt_ad_tc_tbl_by_lcid before writing.
  p_tbl->lcid = 0;
  if (tcid == 0) {
    if (tAVDT_CCB* p_ccb = avdt_ccb_by_idx(ccb_idx)) avdt_ccb_event(p_ccb, AVDT_CCB_LL_CLOSE_EVT, nullptr);
    return;
  }
  if (ccb_idx >= AVDT_NUM_LINKS || tcid >= AVDT_NUM_RT_TBL) return;
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(avdt_cb.ad.rt_tbl[ccb_idx][tcid].scb_hdl);
  if (p_scb == nullptr) return;
  tAVDT_SCB_EVT ev{};
  // Passes on the state before the close, from which the stream can tell an open channel that
  // ended from one that never opened.
  ev.close.old_tc_state = old;
  ev.close.tcid = tcid;
  ev.close.type = tcid_type(tcid);
  avdt_scb_event(p_scb, AVDT_SCB_TC_CLOSE_EVT, &ev);
}

// Reached once both configuration halves are done. Signalling reports to the link, other channels
// to the stream that avdt_ad_open_req put in the routing table.
void avdt_ad_tc_open_ind(tAVDT_TC_TBL* p_tbl) {
  p_tbl->state = AVDT_AD_ST_OPEN;
  AVDT_TRACE_DEBUG("tcid: %d, type: %d", p_tbl->tcid, tcid_type(p_tbl->tcid));
  if (p_tbl->tcid == 0) {
    L2CA_SetTxPriority(p_tbl->lcid, L2CAP_CHNL_PRIORITY_HIGH);
    tAVDT_CCB* p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
    if (p_ccb == nullptr) return;
    tAVDT_CCB_EVT ev{};
    ev.msg.hdr.err_code = 0;
    // Tells the link who began the connection: 1 when the peer did, 0 when this side did.
    ev.msg.hdr.err_param = (p_tbl->cfg_flags & AVDT_L2C_CFG_CONN_ACP) ? 1 : 0;
    avdt_ccb_event(p_ccb, AVDT_CCB_LL_OPEN_EVT, &ev);
    return;
  }
  if (p_tbl->ccb_idx >= AVDT_NUM_LINKS || p_tbl->tcid >= AVDT_NUM_RT_TBL) return;
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].scb_hdl);
  if (p_scb == nullptr) return;
  tAVDT_SCB_EVT ev{};
  ev.open.type = tcid_type(p_tbl->tcid);
  ev.open.peer_mtu = p_tbl->peer_mtu;
  ev.open.lcid = p_tbl->lcid;
  avdt_scb_event(p_scb, AVDT_SCB_TC_OPEN_EVT, &ev);
}

// Passes L2CAP's congestion state to the owner of the channel, the link for tcid 0 or else the
// routed stream; without an owner it is dropped.
void avdt_ad_tc_cong_ind(tAVDT_TC_TBL* p_tbl, BOOLEAN is_congested) {
  if (p_tbl->tcid == 0) {
    if (tAVDT_CCB* p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx)) {
      tAVDT_CCB_EVT ev{};
      ev.llcong = is_congested != 0;
      avdt_ccb_event(p_ccb, AVDT_CCB_LL_CONG_EVT, &ev);
    }
    return;
  }
  if (p_tbl->ccb_idx >= AVDT_NUM_LINKS || p_tbl->tcid >= AVDT_NUM_RT_TBL) return;
  if (tAVDT_SCB* p_scb = avdt_scb_by_hdl(avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].scb_hdl)) {
    tAVDT_SCB_EVT ev{};
    ev.llcong = is_congested != 0;
    avdt_scb_event(p_scb, AVDT_SCB_TC_CONG_EVT, &ev);
  }
}

// Takes over p_buf, and either hands it to the link or stream or frees it. The type is stored in
// layer_specific before the trace hook runs, so the hook can tell the kinds of channel apart.
void avdt_ad_tc_data_ind(tAVDT_TC_TBL* p_tbl, BT_HDR* p_buf) {
  const uint8_t type = tcid_type(p_tbl->tcid);
  p_buf->layer_specific = type;
  AVDT_TRACE_DEBUG("tcid: %d, type: %d", p_tbl->tcid, type);
  avdt_trace_gate(p_buf, 1);
  if (p_tbl->tcid == 0) {
    tAVDT_CCB* p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
    // Signalling only once the channel is open.
    if (p_ccb == nullptr || p_tbl->state != AVDT_AD_ST_OPEN) {
      GKI_freebuf(p_buf);
      return;
    }
    avdt_msg_ind(p_ccb, p_buf);
    return;
  }
  // Both indexes are checked before rt_tbl is read; a failed check counts as having no stream, and
  // the packet is freed.
  tAVDT_SCB* p_scb = (p_tbl->ccb_idx < AVDT_NUM_LINKS && p_tbl->tcid < AVDT_NUM_RT_TBL)
                         ? avdt_scb_by_hdl(avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].scb_hdl)
                         : nullptr;
  if (p_scb == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  tAVDT_SCB_EVT ev{};
  ev.p_pkt = p_buf;
  avdt_scb_event(p_scb, AVDT_SCB_TC_DATA_EVT, &ev);
}

// Consumes p_buf on failure as well, so the caller must not use or free it afterwards.
uint8_t avdt_ad_write_req(uint8_t type, const tAVDT_CCB* p_ccb, const tAVDT_SCB* p_scb, BT_HDR* p_buf) {
  const uint8_t tcid = avdt_ad_type_to_tcid(type, p_scb);
  // A null link becomes an index just past the table, which fails the range check below and leaves
  // lcid at 0.
  const uint8_t ccb_idx = p_ccb != nullptr ? avdt_ccb_to_idx(p_ccb) : AVDT_NUM_LINKS;
  const uint16_t lcid = (ccb_idx < AVDT_NUM_LINKS && tcid < AVDT_NUM_RT_TBL) ? avdt_cb.ad.rt_tbl[ccb_idx][tcid].lcid : 0;
  p_buf->layer_specific = type;
  avdt_trace_gate(p_buf, 0);
  if (lcid == 0 || avdt_ad_tc_tbl_by_lcid(lcid) == nullptr) {
    GKI_freebuf(p_buf);
    return L2CAP_DW_FAILED;
  }
  return L2CA_DataWrite(lcid, p_buf);
}

// Sets up an entry for either role. The initiator connects at once; the acceptor only reserves the
// entry for the peer's connection. Failures come back as close events, not as a return value, and
// may arrive before this call returns. Types other than signalling need p_scb.
void avdt_ad_open_req(uint8_t type, tAVDT_CCB* p_ccb, tAVDT_SCB* p_scb, uint8_t role) {
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_alloc(p_ccb);
  if (p_tbl == nullptr) {
    // No room for another channel: reported as a channel that could not open.
    if (type == AVDT_CHAN_SIG) {
      avdt_ccb_event(p_ccb, AVDT_CCB_LL_CLOSE_EVT, nullptr);
    } else if (p_scb != nullptr) {
      tAVDT_SCB_EVT ev{};
      ev.close.old_tc_state = AVDT_AD_ST_UNUSED;
      ev.close.tcid = avdt_ad_type_to_tcid(type, p_scb);
      ev.close.type = type;
      avdt_scb_event(p_scb, AVDT_SCB_TC_CLOSE_EVT, &ev);
    }
    return;
  }
  p_tbl->tcid = avdt_ad_type_to_tcid(type, p_scb);
  AVDT_TRACE_DEBUG("avdt_ad_open_req: type: %d, role: %d, tcid:%d", type, role, p_tbl->tcid);
  const uint8_t ccb_idx = avdt_ccb_to_idx(p_ccb);
  if (type == AVDT_CHAN_SIG) {
    p_tbl->my_mtu = avdt_cb.rcb.ctrl_mtu;
    p_tbl->my_flush_to = L2CAP_DEFAULT_FLUSH_TO;
  } else {
    p_tbl->my_mtu = p_scb->cs.mtu;
    p_tbl->my_flush_to = p_scb->cs.flush_to;
    // Recorded before connecting, since close, open and data events all find the stream through
    // this handle, even when the connect request fails at once.
    avdt_cb.ad.rt_tbl[ccb_idx][p_tbl->tcid].scb_hdl = avdt_scb_to_hdl(p_scb);
    AVDT_TRACE_DEBUG("avdt_cb.ad.rt_tbl[%d][%d].scb_hdl = %d", ccb_idx, p_tbl->tcid, avdt_scb_to_hdl(p_scb));
  }
  if (role == AVDT_ACP) {
    // There is no lcid yet; avdt_l2c_connect_ind_cback finds the entry by this state and fills it
    // in.
    p_tbl->state = AVDT_AD_ST_ACP;
    return;
  }
  p_tbl->state = AVDT_AD_ST_CONN;
  const uint16_t lcid = L2CA_ConnectReq(AVDT_PSM, p_ccb->peer_addr);
  // No channel was made, so there is nothing to disconnect; closing frees the entry and reports
  // the failure.
  if (lcid == 0) {
    avdt_ad_tc_close_ind(p_tbl, 0);
    return;
  }
  set_lcid(p_tbl, lcid);
}

// Does nothing if the channel has no entry. Otherwise the state decides whether the close is
// reported during this call or later.
void avdt_ad_close_req(uint8_t type, tAVDT_CCB* p_ccb, tAVDT_SCB* p_scb) {
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_type(type, p_ccb, p_scb);
  if (p_tbl == nullptr) return;
  AVDT_TRACE_DEBUG("avdt_ad_close_req state: %d", p_tbl->state);
  switch (p_tbl->state) {
    case AVDT_AD_ST_UNUSED:
      break;
    case AVDT_AD_ST_ACP:
      // Still waiting for the peer, so no L2CAP channel exists and only the entry has to go.
      avdt_ad_tc_close_ind(p_tbl, 0);
      break;
    case AVDT_AD_ST_CONN:
      // Not yet answered by the peer: L2CAP lets the channel go without a
      // confirm, so the entry closes now.
      L2CA_DisconnectReq(p_tbl->lcid);
      avdt_ad_tc_close_ind(p_tbl, 0);
      break;
    default:
      // The entry stays until L2CAP's disconnect callback runs avdt_ad_tc_close_ind, so the owner
      // hears of the close later.
      L2CA_DisconnectReq(p_tbl->lcid);
      break;
  }
}
