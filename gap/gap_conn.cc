// GAP connection-oriented channels: up to 8 channels on PSMs of their users'
// choice through the AMP channel API, with security, configuration (basic or
// enhanced retransmission), bounded receive and transmit queues and one
// callback per channel.
#include <atomic>
#include <cstring>

#include "gap/gap_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

namespace {

// The AMP criteria lookup of every GAP channel.
constexpr tSDP_UUID kGapUuid = [] {
  tSDP_UUID u{};
  // The length is in bytes and goes with the 16-bit member set next.
  u.len = 2;
  u.uu.uuid16 = 0x0002;
  return u;
}();

// The client whose connect request is being made: L2CAP may answer it before
// its channel id is known here.
tGAP_CCB* g_connecting = nullptr;

// An all-zero header, copied over a new message so that no field keeps what the pool buffer held
// before.
BT_HDR g_flow_msg_proto{};

// The handle is the index into the pool. Idle blocks give null, so a handle is refused once its
// channel is freed, but it becomes valid again when the block is reused for a new channel.
tGAP_CCB* ccb_by_handle(uint16_t handle) {
  if (handle >= GAP_MAX_CONNECTIONS) return nullptr;
  tGAP_CCB* p = &gap_cb.conn.ccb_pool[handle];
  return p->con_state != GAP_CCB_STATE_IDLE ? p : nullptr;
}

// Finds the channel for an L2CAP id and may also bind one: an unknown id, arriving while a connect
// request is being made, is taken to be that request's and stored. Listeners are skipped because
// they have no channel yet, and closing channels so that later events do not reach them.
tGAP_CCB* ccb_by_cid(uint16_t cid) {
  for (tGAP_CCB& c : gap_cb.conn.ccb_pool)
    if (c.con_state != GAP_CCB_STATE_IDLE && c.con_state != GAP_CCB_STATE_LISTENING && !c.closing &&
        c.connection_id == cid)
      return &c;
  if (g_connecting != nullptr && g_connecting->con_state == GAP_CCB_STATE_CONN_SETUP && g_connecting->connection_id == 0) {
    g_connecting->connection_id = cid;
    return g_connecting;
  }
  return nullptr;
}

// The block is not reserved by this call: con_state stays idle until GAP_ConnOpen sets it, so a
// second call before then would return the same block. Clearing the block also resets closing,
// which report_closed_and_free relies on to notice that its block was reused.
tGAP_CCB* allocate_ccb() {
  for (uint16_t i = 0; i < GAP_MAX_CONNECTIONS; ++i) {
    tGAP_CCB* p = &gap_cb.conn.ccb_pool[i];
    if (p->con_state != GAP_CCB_STATE_IDLE) continue;
    std::memset(p, 0, sizeof *p);
    GKI_init_q(&p->tx_queue);
    GKI_init_q(&p->rx_queue);
    p->gap_handle = i;
    p->rem_mtu_size = GAP_DEFAULT_PEER_MTU;
    return p;
  }
  return nullptr;
}

// Tells whether another channel still needs the PSM's registration. The channel itself is left
// out, so this works both before and after it turns idle.
bool psm_shared(const tGAP_CCB* p_ccb) {
  for (const tGAP_CCB& c : gap_cb.conn.ccb_pool)
    if (&c != p_ccb && c.con_state != GAP_CCB_STATE_IDLE && c.psm == p_ccb->psm) return true;
  return false;
}

bool psm_has_server(uint16_t psm) {
  for (const tGAP_CCB& c : gap_cb.conn.ccb_pool)
    if (c.con_state == GAP_CCB_STATE_LISTENING && c.psm == psm) return true;
  return false;
}

void free_queues(tGAP_CCB* p_ccb) {
  // The lock covers the receive queue, which readers in other tasks also use. The send queue is
  // emptied outside it.
  GKI_disable();
  p_ccb->rx_queue_size = 0;
  while (void* b = GKI_dequeue(&p_ccb->rx_queue)) GKI_freebuf(b);
  GKI_enable();
  while (void* b = GKI_dequeue(&p_ccb->tx_queue)) GKI_freebuf(b);
}

// Only the block: for a failed open before anything was registered.
void free_block_only(tGAP_CCB* p_ccb) {
  free_queues(p_ccb);
  p_ccb->closing = FALSE;
  p_ccb->peer_closed = FALSE;
  if (g_connecting == p_ccb) g_connecting = nullptr;
  p_ccb->con_state = GAP_CCB_STATE_IDLE;
}

// Frees the channel and, if it was the last one on its PSM, the security record and the
// registration too. Sharing is worked out first; service_id and psm can still be read afterwards
// because freeing leaves those fields in the block.
void gap_release_ccb(tGAP_CCB* p_ccb) {
  const bool shared = psm_shared(p_ccb);
  free_block_only(p_ccb);
  if (shared) return;
  BTM_SecClrService(p_ccb->service_id);
  AMP_Deregister(p_ccb->psm);
}

// The user hears of the close while what it has not read is still there to
// read; the channel is freed after, unless the user closed it (or took the
// block for a new channel) inside the callback.
void report_closed_and_free(tGAP_CCB* p_ccb) {
  // While closing is set, the handle still works for reading, writes are refused and ccb_by_cid no
  // longer finds the channel. The test after the callback fails if the user closed the handle
  // (idle, closing cleared) or opened a new channel in the block (closing zeroed), so neither is
  // released by mistake.
  tGAP_CONN_CALLBACK* p_cb = p_ccb->p_callback;
  const uint16_t handle = p_ccb->gap_handle;
  p_ccb->closing = TRUE;
  if (g_connecting == p_ccb) g_connecting = nullptr;
  if (p_cb != nullptr) p_cb(handle, GAP_EVT_CONN_CLOSED);
  if (p_ccb->con_state != GAP_CCB_STATE_IDLE && p_ccb->closing) gap_release_ccb(p_ccb);
}

// The security check and the two directions of configuration may finish in any order; each sets
// its bit and calls here, and the last one opens the channel.
void gap_checks_con_flags(tGAP_CCB* p_ccb) {
  GAP_TRACE_EVENT("gap_checks_con_flags conn_flags:0x%x, ", p_ccb->con_flags);
  if ((p_ccb->con_flags & GAP_CCB_FLAGS_CONN_DONE) != GAP_CCB_FLAGS_CONN_DONE) return;
  // A later reconfiguration comes through here as well and must not report the channel opened a
  // second time.
  if (p_ccb->con_state == GAP_CCB_STATE_CONNECTED) return;
  p_ccb->con_state = GAP_CCB_STATE_CONNECTED;
  if (p_ccb->p_callback != nullptr) p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_OPENED);
}

// FALSE when the channel manager refused a buffer (it is lost).
BOOLEAN send_queue(tGAP_CCB* p_ccb) {
  while (!p_ccb->is_congested) {
    auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->tx_queue));
    if (b == nullptr) break;
    const uint8_t rc = AMP_DataWrite(p_ccb->connection_id, b);
    // Congested means that this buffer was taken but no more should follow. The rest waits in the
    // queue until gap_congestion_ind clears the flag.
    if (rc == L2CAP_DW_CONGESTED) {
      p_ccb->is_congested = TRUE;
      break;
    }
    if (rc != L2CAP_DW_SUCCESS) return FALSE;
  }
  return TRUE;
}

// Readers in other tasks look at these two.
std::atomic_ref<BOOLEAN> local_busy(tGAP_CCB* p) { return std::atomic_ref<BOOLEAN>(p->local_busy); }
std::atomic_ref<BOOLEAN> flow_on_posted(tGAP_CCB* p) { return std::atomic_ref<BOOLEAN>(p->flow_on_posted); }

// Lifts local busy once the user has read the queue down (protocol task).
void check_flow_on(tGAP_CCB* p_ccb) {
  // Cleared before the queue is counted: a read that happens after the count can then post a new
  // message, instead of relying on this one, which may have seen too many buffers.
  flow_on_posted(p_ccb).store(FALSE);
  if (!local_busy(p_ccb).load() || p_ccb->con_state != GAP_CCB_STATE_CONNECTED) return;
  GKI_disable();
  const uint16_t n = p_ccb->rx_queue.count;
  GKI_enable();
  // With 5 or more buffers still queued the peer stays stopped; at 4 it may send again. The gap up
  // to the high mark of 8 keeps the state from flipping with each buffer.
  if (n > GAP_RX_LOW_BUFS) return;
  local_busy(p_ccb).store(FALSE);
  L2CA_FlowControl(p_ccb->connection_id, TRUE);
}

// A reader in another task: the protocol task lifts local busy.
void gap_proc_msg(BT_HDR* p_msg) {
  // The handle is read before the message is freed, and looked up again because the channel may
  // have closed while the message waited.
  const uint16_t handle = p_msg->layer_specific;
  GKI_freebuf(p_msg);
  if (tGAP_CCB* p = ccb_by_handle(handle)) check_flow_on(p);
}

// Called after each successful read, outside the kernel lock. The protocol task, or a caller with
// no task id, checks at once; other tasks post a message, since the L2CAP call belongs in the
// protocol task.
void after_read(tGAP_CCB* p_ccb) {
  if (!local_busy(p_ccb).load()) return;
  const uint8_t task = GKI_get_taskid();
  if (task == BTU_TASK || task == GKI_INVALID_TASK) {
    check_flow_on(p_ccb);
    return;
  }
  // One message at a time is enough: if one is already on its way, its handler will count the
  // queue after this read.
  if (flow_on_posted(p_ccb).exchange(TRUE)) return;
  auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (m == nullptr) {
    // With no buffer for the message the mark is taken back, so that the next read tries again.
    flow_on_posted(p_ccb).store(FALSE);
    return;
  }
  *m = g_flow_msg_proto;
  m->event = BTU_EVT_GAP;
  m->layer_specific = p_ccb->gap_handle;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
}

// ---- Channel manager callbacks ----

// An incoming channel that passed its security check is accepted and configured.
void accept_incoming(tGAP_CCB* p_ccb) {
  AMP_ConnectRsp(p_ccb->rem_dev_address, p_ccb->rem_id, p_ccb->connection_id, L2CAP_CONN_OK, 0, &p_ccb->ertm_info,
                 &kGapUuid);
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP conn ind, CID: 0x%x", p_ccb->connection_id);
  AMP_ConfigReq(p_ccb->connection_id, &p_ccb->cfg);
}

// A refused incoming channel: the listener listens on.
void back_to_listening(tGAP_CCB* p_ccb) {
  // Drops what belonged to the refused channel but keeps the PSM registration, the configuration
  // and the user's callback. The user hears nothing of the attempt. A remote address is wiped
  // unless the user had named it, as it was filled in from the incoming request.
  free_queues(p_ccb);
  p_ccb->con_state = GAP_CCB_STATE_LISTENING;
  p_ccb->con_flags = 0;
  p_ccb->connection_id = 0;
  p_ccb->accepting = FALSE;
  p_ccb->rem_mtu_size = GAP_DEFAULT_PEER_MTU;
  if (!p_ccb->rem_addr_specified) std::memset(p_ccb->rem_dev_address, 0, BD_ADDR_LEN);
}

void gap_sec_check_complete(const uint8_t*, void* p_ref_data, tBTM_STATUS res) {
  auto* p_ccb = static_cast<tGAP_CCB*>(p_ref_data);
  if (p_ccb == nullptr) return;
  GAP_TRACE_EVENT("gap_sec_check_complete conn_state:%d, conn_flags:0x%x, status:%d", p_ccb->con_state,
                  p_ccb->con_flags, res);
  // An answer that comes after the channel was freed or went back to listening is ignored.
  if (p_ccb->con_state == GAP_CCB_STATE_IDLE || p_ccb->con_state == GAP_CCB_STATE_LISTENING) return;
  const bool ok = res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY;
  if (p_ccb->accepting) {
    // Cleared first, because gap_connect_ind tests it after its access request: if the answer came
    // inside that call, no pending response may follow the final one.
    p_ccb->accepting = FALSE;
    if (ok) {
      p_ccb->con_flags |= GAP_CCB_FLAGS_SEC_DONE;
      accept_incoming(p_ccb);
    } else {
      AMP_ConnectRsp(p_ccb->rem_dev_address, p_ccb->rem_id, p_ccb->connection_id, L2CAP_CONN_SECURITY_BLOCK, 0,
                     &p_ccb->ertm_info, &kGapUuid);
      back_to_listening(p_ccb);
    }
    return;
  }
  if (ok) {
    // For an outgoing channel configuration may already be complete, in which case this was the
    // last missing bit and the channel opens now.
    p_ccb->con_flags |= GAP_CCB_FLAGS_SEC_DONE;
    gap_checks_con_flags(p_ccb);
    return;
  }
  // No disconnect confirm comes back to GAP: the channel ends here.
  AMP_DisconnectReq(p_ccb->connection_id);
  report_closed_and_free(p_ccb);
}

// Gives an incoming channel to the first listener in pool order with the same PSM and a matching
// or unspecified address. The listener's own block becomes the channel, so it accepts one peer;
// once that channel has closed the block is freed, and the user must open a server again to listen
// on.
void gap_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id) {
  tGAP_CCB* p_ccb = nullptr;
  for (tGAP_CCB& c : gap_cb.conn.ccb_pool) {
    if (c.con_state == GAP_CCB_STATE_LISTENING && c.psm == psm &&
        (!c.rem_addr_specified || bdcmp(bd_addr, c.rem_dev_address) == 0)) {
      p_ccb = &c;
      break;
    }
  }
  if (p_ccb == nullptr) {
    GAP_PEER_WARNING("*******");
    GAP_PEER_WARNING("WARNING: GAP Conn Indication for Unexpected Bd Addr...Disconnecting");
    GAP_PEER_WARNING("*******");
    AMP_DisconnectReq(l2cap_cid);
    return;
  }
  // L2CAP checks a PSM's incoming security only while one service record
  // names it; with more (two listeners on the PSM) it leaves the check to
  // its user. GAP asks for it either way: a link that already meets it
  // answers at once. The channel waits in its state before the call, as the
  // answer may come inside it.
  p_ccb->con_state = GAP_CCB_STATE_CFG_SETUP;
  bdcpy(p_ccb->rem_dev_address, bd_addr);
  p_ccb->connection_id = l2cap_cid;
  p_ccb->rem_id = l2cap_id;
  p_ccb->accepting = TRUE;
  const tBTM_STATUS st =
      btm_sec_mx_access_request(bd_addr, p_ccb->psm, FALSE, BTM_SEC_PROTO_L2CAP, 0, gap_sec_check_complete, p_ccb);
  // The pending response is sent only if the check is really still running for this same channel.
  // An answer given inside the call has already accepted or refused it.
  if (st == BTM_CMD_STARTED && p_ccb->accepting && p_ccb->connection_id == l2cap_cid) {
    AMP_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_PENDING, 1, &p_ccb->ertm_info, &kGapUuid);
  }
}

void gap_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  if (result == L2CAP_CONN_PENDING) return;  // the answer follows
  tGAP_CCB* p_ccb = ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) return;
  // The request has its id now; left set, the pointer could bind another unknown id to this
  // client.
  if (g_connecting == p_ccb) g_connecting = nullptr;
  if (result == L2CAP_CONN_OK && p_ccb->con_state == GAP_CCB_STATE_CONN_SETUP) {
    // Waiting for configuration before the check: its answer may come
    // inside the call, and must find the channel in the state it completes.
    p_ccb->con_state = GAP_CCB_STATE_CFG_SETUP;
    // The bit is already set when GAP_ConnOpen was given no outgoing security flags, and then no
    // check is asked for. Configuration does not wait for the check; the channel opens when both
    // are done.
    if (!(p_ccb->con_flags & GAP_CCB_FLAGS_SEC_DONE)) {
      btm_sec_mx_access_request(p_ccb->rem_dev_address, p_ccb->psm, TRUE, 0, 0, gap_sec_check_complete, p_ccb);
      if (p_ccb->con_state == GAP_CCB_STATE_IDLE) return;  // refused at once: closed
    }
    AMP_ConfigReq(l2cap_cid, &p_ccb->cfg);
    return;
  }
  // Reached on a refusal, and also on an OK that does not find the channel in connection setup.
  report_closed_and_free(p_ccb);
}

void gap_config_ind(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  tGAP_CCB* p_ccb = ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr || p_cfg == nullptr) return;
  // The peer's MTU is capped at what one of our buffers can carry. With enhanced retransmission
  // that depends on the pool the user data comes from. A smaller MTU from the peer is taken as it
  // is.
  uint16_t limit = L2CAP_MTU_SIZE;
  if (p_ccb->cfg.fcr_present && p_ccb->cfg.fcr.mode == L2CAP_FCR_ERTM_MODE)
    limit = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_tx_pool_id) - 23);
  if (p_cfg->mtu_present) {
    p_ccb->rem_mtu_size = p_cfg->mtu < limit ? p_cfg->mtu : limit;
  } else if (!(p_ccb->con_flags & GAP_CCB_FLAGS_HIS_CFG_DONE)) {
    // A peer that names no MTU takes L2CAP's default: larger SDUs would be
    // refused below and lost.
    p_ccb->rem_mtu_size = L2CAP_DEFAULT_MTU < limit ? L2CAP_DEFAULT_MTU : limit;
  }
  // The peer's own request is turned into the response: these options are removed from it and the
  // result set to OK, while the other fields go back as they came.
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->ext_flow_spec_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  AMP_ConfigRsp(l2cap_cid, p_cfg);
  p_ccb->con_flags |= GAP_CCB_FLAGS_HIS_CFG_DONE;
  gap_checks_con_flags(p_ccb);
}

void gap_config_cfm(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  tGAP_CCB* p_ccb = ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr || p_cfg == nullptr) return;
  // A refused configuration is not tried again with other values: the channel is reported closed
  // and freed.
  if (p_cfg->result != L2CAP_CFG_OK) {
    report_closed_and_free(p_ccb);
    return;
  }
  p_ccb->con_flags |= GAP_CCB_FLAGS_MY_CFG_DONE;
  // The mode comes from the confirmed configuration, but only if we asked for one; otherwise the
  // channel is basic. It later picks the receive limit, the flow control and the send pool.
  p_ccb->mode = p_ccb->cfg.fcr_present ? p_cfg->fcr.mode : uint8_t{L2CAP_FCR_BASIC_MODE};
  gap_checks_con_flags(p_ccb);
}

void gap_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  tGAP_CCB* p_ccb = ccb_by_cid(l2cap_cid);
  // The request is answered even when the id belongs to no channel here, such as one the user has
  // just closed, and before the user's callback runs.
  if (ack_needed) AMP_DisconnectRsp(l2cap_cid);
  if (p_ccb == nullptr) return;
  // Only the peer's disconnect request wants an answer; a lost link does not.
  p_ccb->peer_closed = ack_needed;
  if (p_ccb->accepting) {
    // Gone while its security check ran: the listener never had it.
    btm_sec_abort_access_req(p_ccb->rem_dev_address);
    back_to_listening(p_ccb);
    return;
  }
  report_closed_and_free(p_ccb);
}

// Owns the buffer from here on: it is either queued for the user or freed. Data for a channel that
// is not open yet is dropped.
void gap_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg) {
  tGAP_CCB* p_ccb = ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr || p_ccb->con_state != GAP_CCB_STATE_CONNECTED) {
    GKI_freebuf(p_msg);
    return;
  }
  const bool ertm = p_ccb->mode == L2CAP_FCR_ERTM_MODE;
  GKI_disable();
  const uint16_t queued = p_ccb->rx_queue.count;
  // The limit is 16 buffers for a basic channel and 8 + 64 = 72 with enhanced retransmission. The
  // count and the enqueue share one locked section, so a reader in another task cannot change the
  // queue between them.
  const bool full = queued >= (ertm ? GAP_RX_MAX_BUFS_ERTM : GAP_RX_MAX_BUFS_BASIC);
  if (!full) {
    GKI_enqueue(&p_ccb->rx_queue, p_msg);
    p_ccb->rx_queue_size += p_msg->len;
  }
  GKI_enable();
  if (full) {
    ++p_ccb->rx_dropped;
    GAP_PEER_WARNING("GAP_CONN - CID: 0x%x  receive queue full (%u), data dropped", l2cap_cid, queued);
    GKI_freebuf(p_msg);
    return;
  }
  // queued was counted before this buffer went in, hence the + 1: with 7 waiting, this one makes 8
  // and stops the peer. The flag is set before the L2CAP call, and while it stays set the call is
  // not repeated.
  if (ertm && !local_busy(p_ccb).load() && queued + 1u >= GAP_RX_HIGH_BUFS) {
    local_busy(p_ccb).store(TRUE);
    L2CA_FlowControl(l2cap_cid, FALSE);
  }
  if (p_ccb->p_callback != nullptr) p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_DATA_AVAIL);
}

void gap_congestion_ind(uint16_t lcid, BOOLEAN is_congested) {
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP Is Congested (%d), CID: 0x%x", is_congested, lcid);
  tGAP_CCB* p_ccb = ccb_by_cid(lcid);
  if (p_ccb == nullptr) return;
  // Stored before the callback, so that a write made inside it already sees the new state. Such a
  // write goes behind the buffers still waiting, which keeps the data in order.
  p_ccb->is_congested = is_congested;
  if (p_ccb->p_callback != nullptr)
    p_ccb->p_callback(p_ccb->gap_handle, is_congested ? GAP_EVT_CONN_CONGESTED : GAP_EVT_CONN_UNCONGESTED);
  // The callback may have closed the channel, so the block is checked again before its queue is
  // sent.
  if (!is_congested && ccb_by_handle(p_ccb->gap_handle) == p_ccb) send_queue(p_ccb);
}

tGAP_STATUS queue_and_send(tGAP_CCB* p_ccb, BT_HDR* p_buf) {
  GKI_enqueue(&p_ccb->tx_queue, p_buf);
  // Success here means queued, not sent; gap_congestion_ind sends it later.
  if (p_ccb->is_congested) return GAP_ST_SUCCESS;
  return send_queue(p_ccb) ? GAP_ST_SUCCESS : GAP_ST_NOT_OPEN;
}

}  // namespace

void gap_conn_init() {
  // The queues inside the blocks are set up by allocate_ccb, one channel at a time. All PSMs share
  // the single callback table filled here; GAP_ConnOpen rewrites its connect indication before
  // each registration.
  std::memset(&gap_cb.conn, 0, sizeof gap_cb.conn);
  g_connecting = nullptr;
  tAMP_APPL_INFO& r = gap_cb.conn.reg_info;
  r.pAMP_ConnectInd_Cb = gap_connect_ind;
  r.pAMP_ConnectCfm_Cb = gap_connect_cfm;
  r.pAMP_ConfigInd_Cb = gap_config_ind;
  r.pAMP_ConfigCfm_Cb = gap_config_cfm;
  r.pAMP_DisconnectInd_Cb = gap_disconnect_ind;
  r.pAMP_DataInd_Cb = gap_data_ind;
  r.pAMP_CongestionStatus_Cb = gap_congestion_ind;
  btu_register_event_range(BTU_EVT_GAP, gap_proc_msg);
}

// Opens a listener or starts an outgoing connection. The handle comes back before the channel can
// carry data; GAP_EVT_CONN_OPENED tells when it does. Failures up to the registration free just
// the block; later ones use gap_release_ccb, which also undoes the registration when no other
// channel uses the PSM.
uint16_t GAP_ConnOpen(const char* p_serv_name, uint8_t service_id, BOOLEAN is_server, const BD_ADDR p_rem_bda,
                      uint16_t psm, const tL2CAP_CFG_INFO* p_cfg, uint16_t security, uint8_t chan_mode_mask,
                      tGAP_CONN_CALLBACK* p_cb) {
  GAP_TRACE_EVENT("GAP_CONN - Open Request");
  tGAP_CCB* p_ccb = allocate_ccb();
  if (p_ccb == nullptr) return GAP_INVALID_HANDLE;
  if (p_rem_bda != nullptr) {
    bdcpy(p_ccb->rem_dev_address, p_rem_bda);
    // BT_BD_ANY counts as no address: a server then accepts any peer, and a client is refused
    // below.
    p_ccb->rem_addr_specified = bdcmp(p_rem_bda, BT_BD_ANY) != 0;
  } else if (!is_server) {
    free_block_only(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  if (!is_server && !p_ccb->rem_addr_specified) {
    GAP_TRACE_ERROR("GAP ERROR: Client must specify a remote BD ADDR to connect to!");
    free_block_only(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  // Without a configuration the zeroed one stays, which asks for no particular mode and so gives a
  // basic channel.
  if (p_cfg != nullptr) p_ccb->cfg = *p_cfg;
  p_ccb->p_callback = p_cb;
  // A client on a PSM that also listens here keeps the listener's indications.
  gap_cb.conn.reg_info.pAMP_ConnectInd_Cb = is_server || psm_has_server(psm) ? gap_connect_ind : nullptr;
  p_ccb->psm = AMP_Register(psm, &gap_cb.conn.reg_info, 5u | AMP_AUTOSWITCH_ALLOWED);
  if (p_ccb->psm == 0) {
    GAP_TRACE_ERROR("GAP_ConnOpen: Failure registering PSM 0x%04x", psm);
    free_block_only(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  p_ccb->service_id = service_id;
  // The first argument is true for a client, so the security record covers the outgoing direction,
  // and for a server the incoming one.
  if (!BTM_SetSecurityLevel(!is_server, p_serv_name != nullptr ? p_serv_name : "", service_id, security, p_ccb->psm,
                            0, 0)) {
    GAP_TRACE_ERROR("GAP_CONN - Security Error");
    gap_release_ccb(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  if (p_ccb->cfg.fcr_present) {
    p_ccb->ertm_info.preferred_mode = p_ccb->cfg.fcr.mode;
    p_ccb->ertm_info.user_rx_pool_id = GKI_POOL_ID_3;
    p_ccb->ertm_info.user_tx_pool_id = GKI_POOL_ID_3;
    p_ccb->ertm_info.fcr_rx_pool_id = 0xFF;
    p_ccb->ertm_info.fcr_tx_pool_id = 0xFF;
  } else {
    p_ccb->ertm_info.user_rx_pool_id = 0xFF;
    p_ccb->ertm_info.user_tx_pool_id = 0xFF;
    p_ccb->ertm_info.fcr_rx_pool_id = 0xFF;
    p_ccb->ertm_info.fcr_tx_pool_id = 0xFF;
  }
  p_ccb->ertm_info.allowed_modes = chan_mode_mask != 0 ? chan_mode_mask : uint8_t{L2CAP_FCR_CHAN_OPT_BASIC};
  if (is_server) {
    // Each incoming channel is checked when it comes (gap_connect_ind).
    p_ccb->con_state = GAP_CCB_STATE_LISTENING;
    return p_ccb->gap_handle;
  }
  p_ccb->con_state = GAP_CCB_STATE_CONN_SETUP;
  // With none of the outgoing security flags set there is nothing to check, so the bit counts as
  // done from the start and gap_connect_cfm skips the access request.
  if (!(security & (BTM_SEC_OUT_AUTHORIZE | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT)))
    p_ccb->con_flags = GAP_CCB_FLAGS_SEC_DONE;
  // Set just for the length of the call below, where ccb_by_cid needs it to match an answer that
  // comes before the id is returned.
  g_connecting = p_ccb;
  const uint16_t cid = AMP_ConnectReq(p_ccb->psm, p_ccb->rem_dev_address, &p_ccb->ertm_info, &kGapUuid);
  if (g_connecting == p_ccb) g_connecting = nullptr;
  // In this case the user's callback has already been given GAP_EVT_CONN_CLOSED for the handle;
  // with an id of 0 below, the failed return is all it gets.
  if (p_ccb->con_state == GAP_CCB_STATE_IDLE) return GAP_INVALID_HANDLE;  // refused inside the call
  if (cid == 0) {
    gap_release_ccb(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  p_ccb->connection_id = cid;
  return p_ccb->gap_handle;
}

// Also ends a listener. Unread and unsent data is freed, and no closed event follows a close the
// user asked for.
tGAP_STATUS GAP_ConnClose(uint16_t gap_handle) {
  GAP_TRACE_EVENT("GAP_CONN - close  handle: 0x%x", gap_handle);
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ST_BAD_HANDLE;
  // A listener has no channel to disconnect, and with closing set the channel is already gone, as
  // when the user closes it from the closed event.
  if (p_ccb->con_state != GAP_CCB_STATE_LISTENING && p_ccb->connection_id != 0 && !p_ccb->closing)
    AMP_DisconnectReq(p_ccb->connection_id);
  // Tells report_closed_and_free, if this runs inside its callback, that the release has been
  // done.
  p_ccb->closing = FALSE;
  gap_release_ccb(p_ccb);
  return GAP_ST_SUCCESS;
}

// Copies as a byte stream across buffer borders. With buffers of 100 and 50 bytes queued and
// max_len 120, the first is used up and freed, the second keeps its last 30 bytes, and *p_len is
// 120. A null p_data discards the bytes instead of copying them.
tGAP_STATUS GAP_ConnReadData(uint16_t gap_handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  if (p_len != nullptr) *p_len = 0;
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ST_BAD_HANDLE;
  uint16_t copied = 0;
  GKI_disable();
  if (GKI_queue_is_empty(&p_ccb->rx_queue)) {
    GKI_enable();
    return GAP_ST_NO_DATA;
  }
  while (max_len > 0) {
    auto* b = static_cast<BT_HDR*>(GKI_getfirst(&p_ccb->rx_queue));
    if (b == nullptr) break;
    const uint16_t n = b->len < max_len ? b->len : max_len;
    if (p_data != nullptr) {
      std::memcpy(p_data, bt_hdr_data(b), n);
      p_data += n;
    }
    max_len = static_cast<uint16_t>(max_len - n);
    copied = static_cast<uint16_t>(copied + n);
    if (n == b->len) {
      GKI_dequeue(&p_ccb->rx_queue);
      GKI_freebuf(b);
    } else {
      // The unread tail stays at the head of the queue; moving the offset avoids copying it.
      b->offset = static_cast<uint16_t>(b->offset + n);
      b->len = static_cast<uint16_t>(b->len - n);
    }
  }
  p_ccb->rx_queue_size -= copied;
  const uint32_t left = p_ccb->rx_queue_size;
  GKI_enable();
  if (p_len != nullptr) *p_len = copied;
  GAP_TRACE_EVENT("GAP_ConnReadData - rx_queue_size left=%d, *p_len=%d", left, copied);
  // Called after the lock is released, because check_flow_on takes it again and a message may have
  // to be posted.
  after_read(p_ccb);
  return GAP_ST_SUCCESS;
}

// Passes a whole buffer to the caller, who must then free it. If part of it was read by
// GAP_ConnReadData, only the remaining bytes are described by its offset and length.
tGAP_STATUS GAP_ConnBTRead(uint16_t gap_handle, BT_HDR** pp_buf) {
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ST_BAD_HANDLE;
  GKI_disable();
  auto* b = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->rx_queue));
  if (b != nullptr) p_ccb->rx_queue_size -= b->len;
  GKI_enable();
  if (pp_buf != nullptr) *pp_buf = b;
  if (b == nullptr) return GAP_ST_NO_DATA;
  // With nowhere to return the buffer it is thrown away, which still counts as a successful read.
  if (pp_buf == nullptr) GKI_freebuf(b);
  after_read(p_ccb);
  return GAP_ST_SUCCESS;
}

tGAP_STATUS GAP_GetRxQueueCnt(uint16_t handle, uint32_t* p_rx_queue_count) {
  // The count is in bytes, not buffers. A channel that is not connected, one unknown here
  // included, gives 0xFFFF and a count of 0.
  tGAP_STATUS rc = 0xFFFF;
  uint32_t count = 0;
  tGAP_CCB* p_ccb = ccb_by_handle(handle);
  if (p_ccb != nullptr && p_ccb->con_state == GAP_CCB_STATE_CONNECTED) {
    GKI_disable();
    count = p_ccb->rx_queue_size;
    GKI_enable();
    rc = GAP_ST_SUCCESS;
  }
  if (p_rx_queue_count != nullptr) *p_rx_queue_count = count;
  GAP_TRACE_EVENT("GAP_GetRxQueueCnt - rc = 0x%04x, rx_queue_count=%d", rc, count);
  return rc;
}

// Cuts the data into buffers no larger than the peer's MTU or the pool allows: 4000 bytes with a
// limit of 1691 become 1691, 1691 and 618. The caller keeps its data and must look at *p_len, as a
// write can be taken in part.
tGAP_STATUS GAP_ConnWriteData(uint16_t gap_handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  if (p_len != nullptr) *p_len = 0;
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  if (p_ccb == nullptr) return GAP_ST_BAD_HANDLE;
  if (p_ccb->con_state != GAP_CCB_STATE_CONNECTED || p_ccb->closing) return GAP_ST_NOT_OPEN;
  if (p_data == nullptr && max_len != 0) return GAP_ST_BAD_PARAM;
  uint8_t pool = p_ccb->mode == L2CAP_FCR_ERTM_MODE ? p_ccb->ertm_info.user_tx_pool_id : uint8_t{GKI_POOL_ID_3};
  if (pool == 0xFF) pool = GKI_POOL_ID_3;
  const uint16_t room = static_cast<uint16_t>(GKI_get_pool_bufsize(pool) -
                                              sizeof(BT_HDR) - GAP_DATA_OFFSET);
  uint16_t chunk_max = p_ccb->rem_mtu_size < room ? p_ccb->rem_mtu_size : room;
  if (chunk_max == 0) return GAP_ST_NOT_OPEN;
  tGAP_STATUS st = GAP_ST_SUCCESS;
  uint16_t written = 0;
  while (written < max_len) {
    // Sending starts only after the loop, so one call adds at most 24 buffers, fewer if some are
    // still waiting from before.
    if (p_ccb->tx_queue.count >= GAP_TX_MAX_BUFS) {
      st = GAP_ST_NO_BUFFER;
      break;
    }
    auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(pool));
    if (b == nullptr) {
      st = GAP_ST_NO_BUFFER;
      break;
    }
    const uint16_t n = static_cast<uint16_t>(max_len - written < chunk_max ? max_len - written : chunk_max);
    b->event = GAP_DATA_BUF_EVENT;
    b->offset = GAP_DATA_OFFSET;
    b->len = n;
    b->layer_specific = 0;
    std::memcpy(bt_hdr_data(b), p_data + written, n);
    GAP_TRACE_EVENT("GAP_WriteData %d bytes", n);
    GKI_enqueue(&p_ccb->tx_queue, b);
    written = static_cast<uint16_t>(written + n);
  }
  if (p_len != nullptr) *p_len = written;
  // What was queued is sent even after GAP_ST_NO_BUFFER. If a buffer is refused, GAP_ST_NOT_OPEN
  // replaces that status, while *p_len still gives the bytes queued.
  if (!p_ccb->is_congested && !send_queue(p_ccb)) return GAP_ST_NOT_OPEN;
  return st;
}

// Takes over the buffer whatever the result: on an error it is freed here, so the caller must not
// touch or free it again.
tGAP_STATUS GAP_ConnBTWrite(uint16_t gap_handle, BT_HDR* p_buf) {
  if (p_buf == nullptr) return GAP_ST_BAD_PARAM;
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  tGAP_STATUS st = GAP_ST_SUCCESS;
  if (p_ccb == nullptr) st = GAP_ST_BAD_HANDLE;
  else if (p_ccb->con_state != GAP_CCB_STATE_CONNECTED || p_ccb->closing) st = GAP_ST_NOT_OPEN;
  else if (p_buf->offset < GAP_DATA_OFFSET) st = GAP_ST_BAD_OFFSET;
  else if (p_buf->len > p_ccb->rem_mtu_size) st = GAP_ST_BAD_PARAM;  // L2CAP would drop it
  else if (p_ccb->tx_queue.count >= GAP_TX_MAX_BUFS) st = GAP_ST_NO_BUFFER;
  if (st != GAP_ST_SUCCESS) {
    GKI_freebuf(p_buf);
    return st;
  }
  return queue_and_send(p_ccb, p_buf);
}

tGAP_STATUS GAP_ConnReconfig(uint16_t gap_handle, const tL2CAP_CFG_INFO* p_cfg) {
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  if (p_ccb == nullptr || p_cfg == nullptr) return GAP_ST_BAD_HANDLE;
  p_ccb->cfg = *p_cfg;
  // In any other state the new configuration is just stored; a listener uses it for the next
  // channel it accepts.
  if (p_ccb->con_state == GAP_CCB_STATE_CONNECTED) AMP_ConfigReq(p_ccb->connection_id, &p_ccb->cfg);
  return GAP_ST_SUCCESS;
}

tGAP_STATUS GAP_ConnSetIdleTimeout(uint16_t gap_handle, uint16_t timeout) {
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  // An unknown handle and a timeout refused by L2CAP give the same answer.
  if (p_ccb != nullptr && L2CA_SetIdleTimeout(p_ccb->connection_id, timeout, FALSE)) return GAP_ST_SUCCESS;
  return GAP_ST_BAD_HANDLE;
}

const uint8_t* GAP_ConnGetRemoteAddr(uint16_t gap_handle) {
  GAP_TRACE_EVENT("GAP_ConnGetRemoteAddr gap_handle = %d", gap_handle);
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  // A listener has no peer yet. The returned pointer leads into the channel's block, so the
  // address must be copied if it is needed after the channel is freed and the block reused.
  if (p_ccb != nullptr && p_ccb->con_state > GAP_CCB_STATE_LISTENING) {
    const uint8_t* a = p_ccb->rem_dev_address;
    GAP_TRACE_EVENT("GAP_ConnGetRemoteAddr bda :0x%02x:0x%02x:0x%02x:0x%02x:0x%02x:0x%02x\n", a[0], a[1], a[2], a[3],
                    a[4], a[5]);
    return a;
  }
  GAP_TRACE_EVENT("GAP_ConnGetRemoteAddr return Error ");
  return nullptr;
}

uint16_t GAP_ConnGetRemMtuSize(uint16_t gap_handle) {
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  // Until the peer's configuration arrives this is the default of 1691; 0 means an unknown handle.
  return p_ccb != nullptr ? p_ccb->rem_mtu_size : 0;
}

BOOLEAN GAP_ConnClosedByPeer(uint16_t gap_handle) {
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  // closing is set only while the closed event is being delivered, so outside that callback the
  // answer is FALSE.
  return p_ccb != nullptr && p_ccb->closing && p_ccb->peer_closed;
}

uint16_t GAP_ConnGetL2CAPCid(uint16_t gap_handle) {
  tGAP_CCB* p_ccb = ccb_by_handle(gap_handle);
  // 0 stands for an unknown handle as well as for a listener or a client whose channel has no id
  // yet.
  return p_ccb != nullptr ? p_ccb->connection_id : 0;
}
