// AVDTP's API: registration, streams, the requests and responses of the
// procedures, media writing and the timer entry.
#include <cstring>

#include "avdtp/avdt_int.h"
#include "runtime/gki/byte_io.h"

// Most calls check their arguments, find the stream (SCB) by handle or the link (CCB) by peer
// address, fill an event record and raise it on that block's state machine. AVDT_SUCCESS therefore
// means only that the event was raised; the outcome comes later through a control callback.
// AVDT_Register has to run first, because it resets the tables in the shared avdt_cb and stores
// the timeouts and default callback that the state machines read. The report sender builds its
// packet here and hands it to the channel layer. Timer expiries come back in at the end and become
// events too.
tAVDT_CB avdt_cb;

namespace {

bool seid_ok(uint8_t seid) { return seid >= AVDT_SEID_MIN && seid <= AVDT_SEID_MAX; }

// Reuses the peer's CCB or takes a free one, so a request may be the first contact with that peer.
// Null means that all CCBs belong to other peers.
tAVDT_CCB* ccb_for(const BD_ADDR bd_addr) {
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(bd_addr);
  return p_ccb != nullptr ? p_ccb : avdt_ccb_alloc(bd_addr);
}

// Shared by the two capability requests, which differ only in sig. p_cfg is kept as a pointer in
// the CCB until the answer comes, so the caller's record must live until the confirm callback.
uint16_t getcap(const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg, tAVDT_CTRL_CBACK p_cback, uint8_t sig) {
  if (!seid_ok(seid)) {
    AVDT_TRACE_ERROR("seid: %d", seid);
    return AVDT_BAD_PARAMS;
  }
  tAVDT_CCB* p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  // A link keeps one callback and one result pointer for discover and get-capabilities together,
  // so a second procedure would overwrite those of the first.
  if (p_ccb->proc_busy) return AVDT_BUSY;
  tAVDT_CCB_EVT ev{};
  ev.getcap.single.seid = seid;
  ev.getcap.single.sig_id = sig;
  ev.getcap.p_cback = p_cback;
  ev.getcap.p_cfg = p_cfg;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_GETCAP_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

// Sends one START or SUSPEND for up to three streams. The handles go into seid_list as local
// handles; the CCB action checks them against the link and swaps in the peer's SEIDs before
// sending.
uint16_t start_suspend(const uint8_t* p_handles, uint8_t num, uint8_t evt) {
  // The upper limit is also the size of seid_list, so the memcpy below cannot run past it.
  if (p_handles == nullptr || num < 1 || num > AVDT_MAX_SEIDS_LIST) return AVDT_BAD_PARAMS;
  tAVDT_SCB* p_scb = nullptr;
  for (uint8_t i = 0; i < num; ++i) {
    p_scb = avdt_scb_by_hdl(p_handles[i]);
    if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  }
  // p_scb is now the stream of the last handle, and its link carries the whole list. Streams on
  // another link are not detected here but by avdt_scb_verify in the CCB action, which then
  // rejects the streams by event.
  if (p_scb->p_ccb == nullptr) return AVDT_BAD_HANDLE;
  tAVDT_CCB_EVT ev{};
  std::memcpy(ev.msg.multi.seid_list, p_handles, num);
  ev.msg.multi.num_seps = num;
  avdt_ccb_event(p_scb->p_ccb, evt, &ev);
  return AVDT_SUCCESS;
}

// For requests that need nothing but a valid handle. The event record sits on the caller's stack,
// so it is valid only while the event is being handled.
uint16_t scb_evt(uint8_t handle, uint8_t evt, tAVDT_SCB_EVT* p_ev) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  avdt_scb_event(p_scb, evt, p_ev);
  return AVDT_SUCCESS;
}

}  // namespace

// p_reg must not be null; it is read at once and copied at the end.
void AVDT_Register(const tAVDT_REG* p_reg, tAVDT_CTRL_CBACK p_cback) {
  L2CA_Register(AVDT_PSM, &avdt_l2c_appl);
  // TRUE sets the level for connections we open, FALSE for those we accept. Channel 0 is
  // signalling and takes the caller's mask; channels 1 and 2 are registered with BTM_SEC_NONE.
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE, p_reg->sec_mask, AVDT_PSM, BTM_SEC_PROTO_AVDT, 0);
  BTM_SetSecurityLevel(FALSE, "", AVDT_SEC_SERVICE, p_reg->sec_mask, AVDT_PSM, BTM_SEC_PROTO_AVDT, 0);
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE_MEDIA, BTM_SEC_NONE, AVDT_PSM, BTM_SEC_PROTO_AVDT, 1);
  BTM_SetSecurityLevel(FALSE, "", AVDT_SEC_SERVICE_MEDIA, BTM_SEC_NONE, AVDT_PSM, BTM_SEC_PROTO_AVDT, 1);
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE_MEDIA, BTM_SEC_NONE, AVDT_PSM, BTM_SEC_PROTO_AVDT, 2);
  BTM_SetSecurityLevel(FALSE, "", AVDT_SEC_SERVICE_MEDIA, BTM_SEC_NONE, AVDT_PSM, BTM_SEC_PROTO_AVDT, 2);
  avdt_scb_init();
  // Stops timers and frees buffers still held by CCBs of an earlier registration before zeroing
  // them.
  avdt_ccb_init();
  avdt_ad_init();
  avdt_trace_level.store(BT_TRACE_LEVEL_WARNING, std::memory_order_relaxed);
  avdt_cb.rcb = *p_reg;
  avdt_cb.p_conn_cback = p_cback;
}

// Only withdraws the PSM from L2CAP. The control blocks keep their contents until the next
// AVDT_Register resets them.
void AVDT_Deregister() { L2CA_Deregister(AVDT_PSM); }

uint16_t AVDT_CreateStream(uint8_t* p_handle, const tAVDT_CS* p_cs) {
  // The mask is the inverse of the permitted categories: 0xFEB9 leaves bits 1, 2, 6 and 8 free. A
  // config with AVDT_PSC_RECOV (0x08) hits a set bit and is refused.
  if (p_cs == nullptr || p_handle == nullptr || (p_cs->cfg.psc_mask & AVDT_PSC_LEGAL_MASK_INV) != 0 ||
      p_cs->p_ctrl_cback == nullptr) {
    return AVDT_BAD_PARAMS;
  }
  tAVDT_SCB* p_scb = avdt_scb_alloc(p_cs);
  if (p_scb == nullptr) return AVDT_NO_RESOURCES;
  *p_handle = avdt_scb_to_hdl(p_scb);
  return AVDT_SUCCESS;
}

uint16_t AVDT_RemoveStream(uint8_t handle) { return scb_evt(handle, AVDT_SCB_API_REMOVE_EVT, nullptr); }

// p_sep_info must have room for max_seps entries and stay valid until the discover confirm, since
// only the pointer is stored.
uint16_t AVDT_DiscoverReq(const BD_ADDR bd_addr, tAVDT_SEP_INFO* p_sep_info, uint8_t max_seps,
                          tAVDT_CTRL_CBACK p_cback) {
  tAVDT_CCB* p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  if (p_ccb->proc_busy) return AVDT_BUSY;
  tAVDT_CCB_EVT ev{};
  ev.discover.p_cback = p_cback;
  ev.discover.p_sep_info = p_sep_info;
  ev.discover.num_seps = max_seps;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCOVER_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint16_t AVDT_GetCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg, tAVDT_CTRL_CBACK p_cback) {
  return getcap(bd_addr, seid, p_cfg, p_cback, AVDT_SIG_GETCAP);
}
uint16_t AVDT_GetAllCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg, tAVDT_CTRL_CBACK p_cback) {
  return getcap(bd_addr, seid, p_cfg, p_cback, AVDT_SIG_GET_ALLCAP);
}

// handle is the local stream and seid the peer's. The local handle also travels as int_seid, which
// works because handles and local SEIDs share one numbering.
uint16_t AVDT_OpenReq(uint8_t handle, const BD_ADDR bd_addr, uint8_t seid, tAVDT_SEP_CONFIG* p_cfg) {
  if (!seid_ok(seid)) return AVDT_BAD_PARAMS;
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  tAVDT_CCB* p_ccb = ccb_for(bd_addr);
  if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  tAVDT_SCB_EVT ev{};
  ev.msg.config_cmd.hdr.seid = seid;
  // The link is passed as an index into avdt_cb.ccb, not as a pointer.
  ev.msg.config_cmd.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  ev.msg.config_cmd.int_seid = handle;
  ev.msg.config_cmd.p_cfg = p_cfg;
  avdt_scb_event(p_scb, AVDT_SCB_API_SETCONFIG_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

// Answers a configuration indication; label is the one that came with it. An error_code of 0
// accepts, anything else rejects with category as the error parameter.
uint16_t AVDT_ConfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr || !p_scb->in_use) return AVDT_BAD_HANDLE;
  tAVDT_SCB_EVT ev{};
  ev.msg.hdr.label = label;
  ev.msg.hdr.err_code = error_code;
  ev.msg.hdr.err_param = category;
  // Without a link ccb_idx stays 0 from the initializer, which is also the index of the first CCB.
  if (p_scb->p_ccb != nullptr) ev.msg.hdr.ccb_idx = avdt_ccb_to_idx(p_scb->p_ccb);
  avdt_scb_event(p_scb, error_code == 0 ? AVDT_SCB_API_SETCONFIG_RSP_EVT : AVDT_SCB_API_SETCONFIG_REJ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint16_t AVDT_StartReq(const uint8_t* p_handles, uint8_t num_handles) {
  return start_suspend(p_handles, num_handles, AVDT_CCB_API_START_REQ_EVT);
}
uint16_t AVDT_SuspendReq(const uint8_t* p_handles, uint8_t num_handles) {
  return start_suspend(p_handles, num_handles, AVDT_CCB_API_SUSPEND_REQ_EVT);
}

uint16_t AVDT_CloseReq(uint8_t handle) { return scb_evt(handle, AVDT_SCB_API_CLOSE_REQ_EVT, nullptr); }

uint16_t AVDT_ReconfigReq(uint8_t handle, tAVDT_SEP_CONFIG* p_cfg) {
  // Checked before p_cfg is touched, so a bad handle leaves the caller's record unchanged.
  if (avdt_scb_by_hdl(handle) == nullptr) return AVDT_BAD_HANDLE;
  // Clears the service mask in the caller's own record, not in a copy. A caller that needs the
  // mask afterwards must save it first.
  if (p_cfg != nullptr) p_cfg->psc_mask = 0;
  tAVDT_SCB_EVT ev{};
  ev.msg.reconfig_cmd.p_cfg = p_cfg;
  return scb_evt(handle, AVDT_SCB_API_RECONFIG_REQ_EVT, &ev);
}

uint16_t AVDT_ReconfigRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t category) {
  tAVDT_SCB_EVT ev{};
  ev.msg.hdr.label = label;
  ev.msg.hdr.err_code = error_code;
  ev.msg.hdr.err_param = category;
  return scb_evt(handle, AVDT_SCB_API_RECONFIG_RSP_EVT, &ev);
}

uint16_t AVDT_SecurityReq(uint8_t handle, uint8_t* p_data, uint16_t len) {
  tAVDT_SCB_EVT ev{};
  ev.msg.security_cmd.p_data = p_data;
  ev.msg.security_cmd.len = len;
  return scb_evt(handle, AVDT_SCB_API_SECURITY_REQ_EVT, &ev);
}

uint16_t AVDT_SecurityRsp(uint8_t handle, uint8_t label, uint8_t error_code, uint8_t* p_data, uint16_t len) {
  tAVDT_SCB_EVT ev{};
  ev.msg.security_rsp.hdr.label = label;
  ev.msg.security_rsp.hdr.err_code = error_code;
  ev.msg.security_rsp.p_data = p_data;
  ev.msg.security_rsp.len = len;
  return scb_evt(handle, AVDT_SCB_API_SECURITY_RSP_EVT, &ev);
}

uint16_t AVDT_DelayReport(uint8_t handle, uint8_t seid, uint16_t delay) {
  tAVDT_SCB_EVT ev{};
  ev.msg.delay_rpt_cmd.hdr.seid = seid;
  ev.msg.delay_rpt_cmd.delay = delay;
  return scb_evt(handle, AVDT_SCB_API_DELAY_RPT_REQ, &ev);
}

// A new CCB opens the signalling channel. On a link that is already open the callback is replaced
// and the connect indication is delivered again, before this call returns.
uint16_t AVDT_ConnectReq(const BD_ADDR bd_addr, uint8_t sec_mask, tAVDT_CTRL_CBACK p_cback) {
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) {
    p_ccb = avdt_ccb_alloc(bd_addr);
    if (p_ccb == nullptr) return AVDT_NO_RESOURCES;
  } else if (!p_ccb->ll_opened) {
    AVDT_TRACE_WARNING("AVDT_ConnectReq: CCB LL is in the middle of opening");
    return AVDT_BUSY;
  }
  tAVDT_CCB_EVT ev{};
  ev.connect.p_cback = p_cback;
  ev.connect.sec_mask = sec_mask;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_CONNECT_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

// A null p_cback keeps the callback already stored for the link. While the CCB is idle the event
// is ignored, although the result is still AVDT_SUCCESS.
uint16_t AVDT_DisconnectReq(const BD_ADDR bd_addr, tAVDT_CTRL_CBACK p_cback) {
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(bd_addr);
  if (p_ccb == nullptr) return AVDT_BAD_PARAMS;
  tAVDT_CCB_EVT ev{};
  ev.disconnect.p_cback = p_cback;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCONNECT_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

uint16_t AVDT_WriteReq(uint8_t handle, BT_HDR* p_pkt, uint32_t time_stamp, uint8_t m_pt) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  // A null packet also yields AVDT_BAD_HANDLE. On this return the packet has not been handed on
  // and still belongs to the caller.
  if (p_scb == nullptr || p_pkt == nullptr) return AVDT_BAD_HANDLE;
  tAVDT_SCB_EVT ev{};
  ev.apiwrite.p_buf = p_pkt;
  ev.apiwrite.time_stamp = time_stamp;
  ev.apiwrite.m_pt = m_pt;
  // Both write calls raise the same event. Here the packet travels in p_buf and the fragment queue
  // is a valid empty one; AVDT_WriteDataReq fills the queue and leaves p_buf null.
  GKI_init_q(&ev.apiwrite.frag_q);
  avdt_scb_event(p_scb, AVDT_SCB_API_WRITE_REQ_EVT, &ev);
  return AVDT_SUCCESS;
}

// Returns a channel identifier, or 0 when the stream or its link is missing. The value is not one
// of the API result codes, where 0 means success.
uint16_t AVDT_GetL2CapChannel(uint8_t handle) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr || p_scb->p_ccb == nullptr) return 0;
  return avdt_ad_lcid(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
}

uint16_t AVDT_GetSignalChannel(uint8_t handle, const BD_ADDR bd_addr) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  tAVDT_CCB* p_ccb = p_scb != nullptr ? p_scb->p_ccb : nullptr;
  // The stream's own link wins; the address is a fallback for a bad handle or a stream not yet
  // bound to a link.
  if (p_ccb == nullptr && bd_addr != nullptr) p_ccb = avdt_ccb_by_bd(bd_addr);
  return p_ccb != nullptr ? avdt_ad_lcid(AVDT_CHAN_SIG, p_ccb, nullptr) : 0;
}

// Keeps the pointer without copying, so the buffer must outlive its use by the stream. A null
// p_buf removes it and needs no media callback.
uint16_t AVDT_SetMediaBuf(uint8_t handle, uint8_t* p_buf, uint32_t buf_len) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr) return AVDT_BAD_HANDLE;
  if (p_buf != nullptr && p_scb->cs.p_media_cback == nullptr) return AVDT_NO_RESOURCES;
  p_scb->p_media_buf = p_buf;
  p_scb->media_buf_len = buf_len;
  return AVDT_SUCCESS;
}

// Sends a payload in fragments under the multiplexing configuration. The one-pass loop lets each
// failure break to the common trace and return at the end.
uint16_t AVDT_WriteDataReq(uint8_t handle, uint8_t* p_data, uint32_t data_len, uint32_t time_stamp, uint8_t m_pt,
                           uint8_t) {
  uint16_t result = AVDT_SUCCESS;
  tAVDT_SCB* p_scb = nullptr;
  do {
    // Adding the 12-byte media header must stay within 16 bits: 0xFFF3 + 12 = 0xFFFF still fits,
    // 0xFFF4 + 12 = 0x10000 does not.
    if (data_len >= 0xFFF4 || p_data == nullptr) {
      result = AVDT_BAD_PARAMS;
      break;
    }
    p_scb = avdt_scb_by_hdl(handle);
    if (p_scb == nullptr) {
      result = AVDT_BAD_HANDLE;
      break;
    }
    AVDT_TRACE_DEBUG("mux_tsid_media:%d", p_scb->curr_cfg.mux_tsid_media);
    // One write at a time: refused while an earlier packet or its fragments are pending, without a
    // link, or when no media transport session is configured.
    if (p_scb->p_pkt != nullptr || p_scb->p_ccb == nullptr || !GKI_queue_is_empty(&p_scb->frag_q) ||
        p_scb->frag_off != 0 || p_scb->curr_cfg.mux_tsid_media == 0) {
      AVDT_TRACE_ERROR("p_scb->p_pkt=%p, p_scb->p_ccb=%p, IsQueueEmpty=%x, p_scb->frag_off=%x",
                       static_cast<void*>(p_scb->p_pkt), static_cast<void*>(p_scb->p_ccb),
                       GKI_queue_is_empty(&p_scb->frag_q), static_cast<unsigned>(p_scb->frag_off));
      result = AVDT_ERR_BAD_STATE;
      break;
    }
    tAVDT_SCB_EVT ev{};
    GKI_init_q(&ev.apiwrite.frag_q);
    ev.apiwrite.time_stamp = time_stamp;
    ev.apiwrite.m_pt = m_pt;
    p_scb->frag_off = 0;
    p_scb->frag_org_len = data_len + AVDT_MEDIA_HDR_SIZE;
    // Takes p_data and data_len by address; the values it leaves there go into the event below as
    // the part still to be queued.
    avdt_scb_queue_frags(p_scb, &p_data, &data_len, &ev.apiwrite.frag_q);
    if (GKI_queue_is_empty(&ev.apiwrite.frag_q)) {
      AVDT_TRACE_WARNING("AVDT_WriteDataReq out of GKI buffers");
      // Left non-zero, the offset would make the state check above refuse each later write.
      p_scb->frag_off = 0;
      result = AVDT_ERR_RESOURCE;
      break;
    }
    ev.apiwrite.p_data = p_data;
    ev.apiwrite.data_len = data_len;
    avdt_scb_event(p_scb, AVDT_SCB_API_WRITE_REQ_EVT, &ev);
  } while (false);
  if (result != AVDT_SUCCESS) AVDT_TRACE_WARNING("*** AVDT_WriteDataReq failed result=%d", result);
  return result;
}

uint16_t AVDT_SendReport(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA* p_data) {
  tAVDT_SCB* p_scb = avdt_scb_by_hdl(handle);
  if (p_scb == nullptr || p_scb->p_ccb == nullptr || p_data == nullptr) return AVDT_BAD_PARAMS;
  // Sender reports need a source stream and receiver reports a sink. SDES is allowed for both, and
  // other types are refused.
  if ((type == AVDT_RTCP_PT_SR && p_scb->cs.tsep != AVDT_TSEP_SRC) ||
      (type == AVDT_RTCP_PT_RR && p_scb->cs.tsep != AVDT_TSEP_SNK) ||
      (type != AVDT_RTCP_PT_SR && type != AVDT_RTCP_PT_RR && type != AVDT_RTCP_PT_SDES)) {
    return AVDT_BAD_PARAMS;
  }
  const tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb);
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_OPEN) return AVDT_NO_RESOURCES;
  // The buffer is taken after the last check, so no earlier return has to free it.
  auto* p_pkt = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
  if (p_pkt == nullptr) return AVDT_NO_RESOURCES;
  p_pkt->offset = L2CAP_MIN_OFFSET;
  p_pkt->event = 0;
  p_pkt->layer_specific = 0;
  hvp::ByteWriter w(bt_hdr_data(p_pkt), 96);
  const bool mux = (p_scb->curr_cfg.psc_mask & AVDT_PSC_MUX) != 0;
  if (mux) {
    // The session identifier fills the upper five bits: identifier 2 gives 0x10.
    w.u8(static_cast<uint8_t>(p_scb->curr_cfg.mux_tsid_report << 3));  // unit to the end of the packet
  }
  // The RTCP length and padding count from here, so the optional multiplexing byte is left out of
  // both.
  const size_t start = w.pos();
  // RTP version 2 in the top bits, and in the low bits the number of items that follow: none for a
  // sender report, one report block or one SDES chunk otherwise.
  w.u8(type == AVDT_RTCP_PT_SR ? 0x80 : 0x81);
  w.u8(type);
  // Two bytes held back for the length, which is known only after the body has been written.
  uint8_t* p_len = w.reserve(2);
  w.u32be(avdt_scb_gen_ssrc(p_scb));
  switch (type) {
    case AVDT_RTCP_PT_SR:
      w.u32be(p_data->sr.ntp_sec);
      w.u32be(p_data->sr.ntp_frac);
      w.u32be(p_data->sr.rtp_time);
      w.u32be(p_data->sr.pkt_count);
      w.u32be(p_data->sr.octet_count);
      break;
    case AVDT_RTCP_PT_RR:
      w.u8(p_data->rr.frag_lost);
      w.u24be(p_data->rr.packet_lost);
      w.u32be(p_data->rr.seq_num_rcvd);
      w.u32be(p_data->rr.jitter);
      w.u32be(p_data->rr.lsr);
      w.u32be(p_data->rr.dlsr);
      break;
    default: {
      // Stops at 28 bytes even without a terminator, so n fits the one-byte length field.
      const size_t n = strnlen(reinterpret_cast<const char*>(p_data->cname), AVDT_MAX_CNAME_SIZE);
      w.u8(1);
      w.u8(static_cast<uint8_t>(n));
      w.bytes(p_data->cname, n);
      // A zero ends the item list, and more zeros fill up to a 32-bit boundary. A three-letter
      // name gives 8 + 2 + 3 + 1 = 14 bytes, padded to 16.
      w.u8(0);
      while ((w.pos() - start) % 4 != 0) w.u8(0);
      break;
    }
  }
  // RTCP counts 32-bit words minus one. A sender report has 8 + 20 = 28 bytes, so 28 / 4 - 1 = 6.
  const uint16_t words = static_cast<uint16_t>((w.pos() - start) / 4 - 1);
  if (p_len != nullptr) {
    p_len[0] = static_cast<uint8_t>(words >> 8);
    p_len[1] = static_cast<uint8_t>(words);
  }
  p_pkt->len = static_cast<uint16_t>(w.pos());
  if (avdt_ad_write_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb, p_pkt) == L2CAP_DW_FAILED) return AVDT_NO_RESOURCES;
  return AVDT_SUCCESS;
}

void AVDT_WriteMultiAv() {}

// Turns an expired timer into an event for the block whose address is in param. The state table
// then decides whether the expiry still matters.
void avdt_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_tle == nullptr) return;
  switch (p_tle->event) {
    case BTU_TTYPE_AVDT_CCB_RET:
    case BTU_TTYPE_AVDT_CCB_RSP:
    case BTU_TTYPE_AVDT_CCB_IDLE: {
      auto* p_ccb = reinterpret_cast<tAVDT_CCB*>(p_tle->param);
      // param is a plain integer, and a released CCB has it zeroed. Values outside the array are
      // dropped before anything is read through them.
      if (p_ccb < avdt_cb.ccb || p_ccb >= avdt_cb.ccb + AVDT_NUM_LINKS) return;
      const uint8_t evt = p_tle->event == BTU_TTYPE_AVDT_CCB_RET   ? AVDT_CCB_RET_TOUT_EVT
                          : p_tle->event == BTU_TTYPE_AVDT_CCB_RSP ? AVDT_CCB_RSP_TOUT_EVT
                                                                   : AVDT_CCB_IDLE_TOUT_EVT;
      tAVDT_CCB_EVT ev{};
      // Becomes the error reported for the outstanding command on the RET and RSP events; the idle
      // timeout does not read it.
      ev.err_code = AVDT_ERR_TIMEOUT;
      avdt_ccb_event(p_ccb, evt, &ev);
      break;
    }
    case BTU_TTYPE_AVDT_SCB_TC: {
      auto* p_scb = reinterpret_cast<tAVDT_SCB*>(p_tle->param);
      if (p_scb < avdt_cb.scb || p_scb >= avdt_cb.scb + AVDT_NUM_SEPS) return;
      avdt_scb_event(p_scb, AVDT_SCB_TC_TOUT_EVT, nullptr);
      break;
    }
    default:
      break;
  }
}
