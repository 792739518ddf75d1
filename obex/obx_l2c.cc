// OBEX over an L2CAP channel in enhanced retransmission mode, through the AMP
// channel API: one OBEX packet per SDU. Channel callbacks run the set-up steps
// on the transport's channel state only and post everything else.
#include <cstring>

#include "devmgr/btm_api.h"
#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

// Carries OBEX clients and server sessions over L2CAP, from registration and connection through to
// the exchange of packets. A channel counts as open once the security check, the peer's
// configuration request and the confirm of our own request are all marked in ch_flags; the opening
// is then reported as the end of congestion. Posted events are handled by obx_cl_proc_l2c_evt or
// obx_sr_proc_l2c_evt, which check that the block still uses this transport, verify received
// packets and feed the state machine. Callbacks find a block only when both the lcid map and the
// block's id name the channel. The last functions combine the AMP switch criteria of a peer's
// channels.
const tL2CAP_FCR_OPTS obx_l2c_fcr_opts_def = {L2CAP_FCR_ERTM_MODE, 31, 20, 2000, 12000, 0};
// Given with the connect request and with the accepting response, whereas the options above go
// into the configuration request. Both name the same mode and have to be changed together.
const tL2CAP_ERTM_INFO obx_l2c_etm_opt = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, 4, 4, 3, 3};

namespace {

// Used at registration and also stored in each block that takes an L2CAP channel, so
// obx_get_switch_criteria counts the channel from the start.
constexpr tAMP_CONN_CRITERIA kObxCriteria = 0x80000005u;
constexpr uint16_t kPeerMtuCap = OBX_MAX_MTU + 1;  // 8066 and above are answered with 8065
const tSDP_UUID kObexUuid = {2, {OBX_UUID_OBEX}};

// The event part lies right behind the header: hdr.offset is 0 and hdr.len counts evt alone. The
// two event procedures cast their argument to the evt type, not to this struct.
struct tOBX_L2C_MSG {
  BT_HDR hdr;
  tOBX_L2C_EVT_MSG evt;
};

// Copies the parameters into a message and then sets the block and event code itself, so callers
// may leave those two fields empty. For a data event the packet pointer travels in the copy, and
// ownership goes with it.
void post(tOBX_COMM_CB* p_lcb, const tOBX_L2C_EVT_MSG& param, uint32_t l2c_evt, bool client) {
  auto* p_msg = static_cast<tOBX_L2C_MSG*>(GKI_getbuf(sizeof(tOBX_L2C_MSG)));
  if (p_msg == nullptr) {
    // Without a message no handler will ever see the packet, so it has to be freed here; the other
    // events own nothing.
    if (l2c_evt == OBX_L2C_EVT_DATA_IND && param.param.p_pkt != nullptr) GKI_freebuf(param.param.p_pkt);
    return;
  }
  // The event code alone tells client from server on the receiving side.
  p_msg->hdr.event = client ? BTU_EVT_OBX_CL_L2C : BTU_EVT_OBX_SR_L2C;
  p_msg->hdr.len = sizeof(tOBX_L2C_EVT_MSG);
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  p_msg->evt = param;
  p_msg->evt.p_lcb = p_lcb;
  p_msg->evt.l2c_evt = l2c_evt;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

tOBX_L2C_EVT_MSG none() { return tOBX_L2C_EVT_MSG{}; }

void send_config(tOBX_COMM_CB* p_lcb);
void start_sec_check(tOBX_COMM_CB* p_lcb, uint16_t psm, BOOLEAN is_originator, const BD_ADDR peer);

}  // namespace

// Called after each of the three set-up steps, which may finish in any order; the last one opens
// the channel. The state test keeps a later configuration round on an open channel from reporting
// the opening again.
void obx_l2c_checks_ch_flags(tOBX_COMM_CB* p_lcb) {
  OBX_TRACE_DEBUG("obx_l2c_checks_ch_flags ch_flags:0x%x ", p_lcb->ch_flags);
  if (p_lcb->ch_flags != OBX_L2C_CONN_RQS_DONE || p_lcb->ch_state == OBX_CH_OPEN) return;
  p_lcb->ch_state = OBX_CH_OPEN;
  obx_start_timer(p_lcb);
  tOBX_L2C_EVT_MSG m = none();
  // Blocks start with cong set to TRUE. The posted FALSE clears it in the BTU task and gives the
  // state machine its first chance to send.
  m.param.is_cong = FALSE;
  obx_l2c_snd_evt(p_lcb, m, OBX_L2C_EVT_CONG);
}

namespace {

// The callers clamp rx_mtu to OBX_MIN_MTU..OBX_MAX_MTU beforehand, so the value offered to the
// peer is within range.
void send_config(tOBX_COMM_CB* p_lcb) {
  tL2CAP_CFG_INFO cfg = {};
  cfg.mtu_present = TRUE;
  cfg.mtu = p_lcb->rx_mtu;
  cfg.fcr_present = TRUE;
  cfg.fcr = obx_l2c_fcr_opts_def;
  AMP_ConfigReq(p_lcb->id, &cfg);
}

// The outcome goes to obx_l2c_sec_check_complete with p_lcb as its reference. Callers test id and
// ch_state again afterwards, so that no configuration request follows if the channel has been
// given up in the meantime.
void start_sec_check(tOBX_COMM_CB* p_lcb, uint16_t psm, BOOLEAN is_originator, const BD_ADDR peer) {
  btm_sec_mx_access_request(peer, psm, is_originator, BTM_SEC_PROTO_L2CAP, 0, obx_l2c_sec_check_complete, p_lcb);
}

bool is_client(const tOBX_COMM_CB* p_lcb) { return (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0; }

}  // namespace

void obx_l2c_sec_check_complete(const uint8_t*, void* p_ref_data, tBTM_STATUS result) {
  auto* p_lcb = static_cast<tOBX_COMM_CB*>(p_ref_data);
  // A result may arrive after the channel is gone; an idle state or a zero id means there is
  // nothing left to open or disconnect.
  if (p_lcb == nullptr || p_lcb->ch_state == OBX_CH_IDLE || p_lcb->id == 0) return;
  if (result != BTM_SUCCESS) {
    OBX_PEER_WARNING("security check failed: %d lcid:0x%x", result, p_lcb->id);
    // The block is not touched here: the disconnect confirm posts the CLOSE event, which cleans up
    // in the BTU task.
    AMP_DisconnectReq(p_lcb->id);
    return;
  }
  p_lcb->ch_flags |= OBX_L2C_SECURITY_DONE;
  obx_l2c_checks_ch_flags(p_lcb);
}

// --- channel callbacks ----------------------------------------------------------------------

void obx_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  // No session has been chosen at this point, so the event is posted on the shared sr_l2cb, and
  // sr_conn_ind picks a session later. The address is copied because the message outlives this
  // call.
  tOBX_L2C_EVT_MSG m = none();
  std::memcpy(m.param.conn_ind.bd_addr, bd_addr, BD_ADDR_LEN);
  m.param.conn_ind.lcid = lcid;
  m.param.conn_ind.psm = psm;
  m.param.conn_ind.id = id;
  post(&obx_cb.sr_l2cb, m, OBX_L2C_EVT_CONN_IND, false);
}

void obx_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr || p_lcb->ch_state != OBX_CH_CONN) return;
  // Pending is no answer yet: the state stays OBX_CH_CONN, so the final confirm is still accepted
  // by the test above.
  if (result == L2CAP_CONN_PENDING) return;
  if (result != L2CAP_CONN_OK) {
    obx_l2c_snd_evt(p_lcb, none(), OBX_L2C_EVT_CLOSE);
    return;
  }
  // Must be set before the security check and the configuration request, because the configuration
  // confirm is ignored in any state but OBX_CH_CFG.
  p_lcb->ch_state = OBX_CH_CFG;
  tOBX_CL_CB* p_cb = obx_lcb_2_clcb(p_lcb);
  if (p_cb != nullptr) start_sec_check(p_lcb, p_cb->psm, TRUE, p_cb->peer_addr);
  if (p_lcb->id != 0 && p_lcb->ch_state == OBX_CH_CFG) send_config(p_lcb);
}

// Settles how large a packet may be sent to the peer, and answers by rewriting the peer's own
// request. A peer offering 9000 gets 8065 back and tx_mtu becomes 8065; an offer of 1000 is taken
// as it is; with no MTU option tx_mtu is L2CAP_DEFAULT_MTU.
void obx_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr || p_cfg == nullptr) return;
  uint16_t use = L2CAP_DEFAULT_MTU;
  if (p_cfg->mtu_present) {
    use = p_cfg->mtu;
    if (p_cfg->mtu >= kPeerMtuCap) {
      p_cfg->mtu = OBX_MAX_MTU;
      use = OBX_MAX_MTU;
    }
  }
  OBX_TRACE_DEBUG("obx_l2c_config_ind_cback tx_mtu:%d use:%d", p_cfg->mtu_present ? p_cfg->mtu : 0, use);
  p_lcb->tx_mtu = use;
  // The request structure is reused as the response, so these options are switched off to keep
  // them from being echoed.
  p_cfg->qos_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  AMP_ConfigRsp(lcid, p_cfg);
  p_lcb->ch_flags |= OBX_L2C_CFG_IND_DONE;
  obx_l2c_checks_ch_flags(p_lcb);
}

void obx_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr || p_lcb->ch_state != OBX_CH_CFG || p_cfg == nullptr) return;
  // There is no second round of negotiation: any result other than OK ends the channel.
  if (p_cfg->result != L2CAP_CFG_OK) {
    AMP_DisconnectReq(lcid);
    return;
  }
  p_lcb->ch_flags |= OBX_L2C_CFG_CFM_DONE;
  obx_l2c_checks_ch_flags(p_lcb);
}

void obx_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  // The peer is answered before the lookup, so it gets its response even when no block knows the
  // lcid any more.
  if (ack_needed) AMP_DisconnectRsp(lcid);
  if (tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid)) obx_l2c_snd_evt(p_lcb, none(), OBX_L2C_EVT_CLOSE);
}

// Ends a disconnect started on this side. It posts the same CLOSE as one started by the peer, so
// the handlers need only one path for both.
void obx_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t) {
  if (tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid)) obx_l2c_snd_evt(p_lcb, none(), OBX_L2C_EVT_CLOSE);
}

void obx_l2c_move_cfm_cback(uint16_t lcid, uint16_t result) {
  if (result != 0) return;  // a failed move changes nothing
  if (tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid)) obx_l2c_snd_evt(p_lcb, none(), OBX_L2C_EVT_MOVE_CH);
}

// This callback carries no result, so there is nothing to test before the move is reported.
void obx_l2c_move_cfm_rsp_cback(uint16_t lcid) {
  if (tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid)) obx_l2c_snd_evt(p_lcb, none(), OBX_L2C_EVT_MOVE_CH);
}

void obx_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid);
  // The callback owns the buffer. With no block to deliver it to, it is freed here; otherwise the
  // posted event takes it over.
  if (p_lcb == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  // Only the code and length: the headers may hold a digest.
  obxu_dump_hex(bt_hdr_data(p_buf), "rsp cback", p_buf->len < 3 ? p_buf->len : 3);
  tOBX_L2C_EVT_MSG m = none();
  m.param.p_pkt = p_buf;
  obx_l2c_snd_evt(p_lcb, m, OBX_L2C_EVT_DATA_IND);
}

void obx_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN congested) {
  tOBX_COMM_CB* p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr) return;
  tOBX_L2C_EVT_MSG m = none();
  m.param.is_cong = congested;
  obx_l2c_snd_evt(p_lcb, m, OBX_L2C_EVT_CONG);
}

namespace {

// Both roles share all callbacks but one: a server is told of incoming connections, a client of
// the outcome of its own request. The callback for the other role stays null.
tAMP_APPL_INFO make_appl(bool server) {
  tAMP_APPL_INFO a = {};
  if (server) {
    a.pAMP_ConnectInd_Cb = obx_l2c_connect_ind_cback;
  } else {
    a.pAMP_ConnectCfm_Cb = obx_l2c_connect_cfm_cback;
  }
  a.pAMP_ConfigInd_Cb = obx_l2c_config_ind_cback;
  a.pAMP_ConfigCfm_Cb = obx_l2c_config_cfm_cback;
  a.pAMP_DisconnectInd_Cb = obx_l2c_disconnect_ind_cback;
  a.pAMP_DisconnectCfm_Cb = obx_l2c_disconnect_cfm_cback;
  a.pAMP_MoveRspCfm_Cb = obx_l2c_move_cfm_cback;
  a.pAMP_MoveCfmRsp_Cb = obx_l2c_move_cfm_rsp_cback;
  a.pAMP_DataInd_Cb = obx_l2c_data_ind_cback;
  a.pAMP_CongestionStatus_Cb = obx_l2c_congestion_ind_cback;
  return a;
}

// These tables live as long as the program, so the pointers handed to AMP_Register stay valid.
const tAMP_APPL_INFO obx_l2c_sr_appl = make_appl(true);
const tAMP_APPL_INFO obx_l2c_cl_appl = make_appl(false);

// A received SDU as an OBEX packet: its receive header lies in front of the
// data, so a buffer without room there is copied.
BT_HDR* as_packet(BT_HDR* p_buf, tOBX_HANDLE handle) {
  // With enough room in front, the buffer itself becomes the packet and nothing is copied.
  if (p_buf->offset >= sizeof(tOBX_RX_HDR)) return p_buf;
  // OBX_HandleToMtu reads the added flag as a request for the receive MTU instead of the send MTU.
  BT_HDR* p_pkt = OBX_HdrInit(static_cast<tOBX_HANDLE>(handle | OBX_HANDLE_RX_MTU_MASK), 8106);
  // The bytes left for data are the whole buffer less the BT_HDR and the reserved offset. A failed
  // allocation gives 0 here, and the next test catches it.
  const uint32_t capacity = p_pkt != nullptr ? GKI_get_buf_size(p_pkt) - BT_HDR_SIZE - p_pkt->offset : 0;
  if (p_pkt == nullptr || p_buf->len > capacity) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    // The received buffer is consumed on every path, returned, copied or dropped, so the caller
    // must not use p_buf after this call.
    GKI_freebuf(p_buf);
    return nullptr;
  }
  std::memcpy(bt_hdr_data(p_pkt), bt_hdr_data(p_buf), p_buf->len);
  p_pkt->len = p_buf->len;
  GKI_freebuf(p_buf);
  return p_pkt;
}

// The packet's length field must be the SDU's: a lying or short one is no packet.
bool length_ok(BT_HDR* p_pkt) {
  // One byte of code and two of length are the least a packet can have; the test also keeps the
  // reader inside the data.
  if (p_pkt->len < 3) return false;
  hvp::ByteReader r(bt_hdr_data(p_pkt) + 1, 2);
  // The length field is big endian and counts the whole packet. Bytes 00 07 after the code are
  // right only for an SDU of 7 bytes.
  return r.u16be() == p_pkt->len;
}

void prepare_l2c(tOBX_COMM_CB* p_lcb) {
  p_lcb->p_close_fn = obx_close_l2c;
  p_lcb->p_send_fn = obx_l2c_snd_msg;
}

}  // namespace

// Keeps the PSM that AMP_Register returned, not the one asked for. A 0 is stored too, and makes
// obx_open_l2c refuse to connect.
uint16_t obx_register_l2c(tOBX_CL_CB* p_cl_cb, uint16_t psm) {
  p_cl_cb->criteria = kObxCriteria;
  const uint16_t got = AMP_Register(psm, &obx_l2c_cl_appl, kObxCriteria);
  p_cl_cb->psm = got;
  return got;
}

tOBX_STATUS obx_l2c_sr_register(tOBX_SR_CB* p_cb) {
  return AMP_Register(p_cb->psm, &obx_l2c_sr_appl, kObxCriteria) != 0 ? OBX_SUCCESS : OBX_NO_RESOURCES;
}

// Needs an earlier successful obx_register_l2c. Success means only that the request has gone out;
// the opening, or a failure, comes later as an event.
tOBX_STATUS obx_open_l2c(tOBX_CL_CB* p_cl_cb, const BD_ADDR bd_addr) {
  if (p_cl_cb->psm == 0) return OBX_NO_RESOURCES;
  tOBX_COMM_CB* p_lcb = &p_cl_cb->ll_cb;
  // Drops what an earlier connection left in the block before the new one starts.
  obx_free_buf(p_lcb);
  if (p_lcb->rx_mtu < OBX_MIN_MTU) p_lcb->rx_mtu = OBX_MIN_MTU;
  if (p_lcb->rx_mtu > OBX_MAX_MTU) p_lcb->rx_mtu = OBX_MAX_MTU;
  std::memcpy(p_cl_cb->peer_addr, bd_addr, BD_ADDR_LEN);
  std::memcpy(p_lcb->peer_addr, bd_addr, BD_ADDR_LEN);
  const uint16_t lcid = AMP_ConnectReq(p_cl_cb->psm, bd_addr, &obx_l2c_etm_opt, &kObexUuid);
  OBX_TRACE_DEBUG("obx_open_l2c rxmtu:%d, lcid:%d, l2c.handle:0x%x", p_lcb->rx_mtu, lcid, p_lcb->handle);
  if (lcid == 0) return OBX_NO_RESOURCES;
  // An lcid outside the map's range could never be found by a callback, so the channel is given up
  // at once, before the block takes its id.
  if (!obx_map_lcid(lcid, p_lcb->handle)) {
    AMP_DisconnectReq(lcid);
    return OBX_NO_RESOURCES;
  }
  p_lcb->id = lcid;
  p_lcb->ch_state = OBX_CH_CONN;
  p_lcb->cong = TRUE;  // sending waits for the channel to open
  // Marks left from an earlier channel would let this one open before its own set-up steps are
  // done.
  p_lcb->ch_flags = 0;
  prepare_l2c(p_lcb);
  return OBX_SUCCESS;
}

void obx_close_l2c(uint16_t lcid) { AMP_DisconnectReq(lcid); }

// Hands the pending packet to L2CAP. FALSE has two meanings: under congestion the packet stays in
// p_txmsg for a later call, while after a failed write it is gone and the channel is closing. TRUE
// also covers having nothing to send.
BOOLEAN obx_l2c_snd_msg(tOBX_COMM_CB* p_lcb) {
  if (p_lcb->cong) return FALSE;
  BT_HDR* p_pkt = p_lcb->p_txmsg;
  if (p_pkt == nullptr) return TRUE;
  obx_stop_timer(&p_lcb->tle);
  const uint8_t rc = AMP_DataWrite(p_lcb->id, p_pkt);
  obx_start_timer(p_lcb);
  p_lcb->p_txmsg = nullptr;  // L2CAP owns it now, sent or freed
  if (rc == L2CAP_DW_FAILED) {
    // The packet is lost: the session cannot go on, and says so by closing.
    OBX_PEER_ERROR("obx_l2c_snd_msg failed lcid:0x%x", p_lcb->id);
    obx_close_l2c(p_lcb->id);
    return FALSE;
  }
  if (rc == L2CAP_DW_CONGESTED) {
    OBX_TRACE_DEBUG("obx_l2c_snd_msg congested");
    // The packet was accepted, so the result is still TRUE; only the next one has to wait until a
    // CONG event clears the mark.
    p_lcb->cong = TRUE;
  }
  return TRUE;
}

void obx_l2c_snd_evt(tOBX_COMM_CB* p_lcb, const tOBX_L2C_EVT_MSG& param, uint32_t l2c_evt) {
  post(p_lcb, param, l2c_evt, is_client(p_lcb));
}

// Finds a session for an incoming channel: first one without any channel, then one that merely
// listens on RFCOMM. The chosen session is already set up for L2CAP on return, so a caller that
// cannot use it must undo that.
tOBX_SR_SESS_CB* obx_sr_scb_by_psm(uint16_t psm) {
  tOBX_SR_CB* p_cb = nullptr;
  for (tOBX_SR_CB& cb : obx_cb.server) {
    // A PSM of 0 stands for a server without L2CAP and must not match.
    if (cb.p_cback != nullptr && cb.psm == psm && psm != 0) {
      p_cb = &cb;
      break;
    }
  }
  if (p_cb == nullptr) return nullptr;
  tOBX_SR_SESS_CB* p_take = nullptr;
  for (uint8_t k = 0; k < p_cb->num_sess && p_take == nullptr; ++k) {
    // The sess entries count from 1, so an entry of 3 means sr_sess[2].
    tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[p_cb->sess[k] - 1];
    if (p_scb->ll_cb.id == 0) p_take = p_scb;
  }
  if (p_take == nullptr) {
    // All have channels: a session still listening on RFCOMM gives its port up.
    for (uint8_t k = 0; k < p_cb->num_sess && p_take == nullptr; ++k) {
      tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[p_cb->sess[k] - 1];
      // Only a session in which no OBEX connection has begun may lose its port.
      if (p_scb->ll_cb.p_send_fn == obx_rfc_snd_msg && p_scb->state == OBX_SS_NOT_CONNECTED) {
        const uint16_t port = p_scb->ll_cb.id;
        // The map entry goes before the port is removed, so any callback for this port no longer
        // finds the session.
        obx_map_port(port, 0);
        RFCOMM_RemoveServer(port);
        p_scb->ll_cb.id = 0;
        obx_sr_free_scb(p_scb);
        p_take = p_scb;
      }
    }
  }
  if (p_take == nullptr) return nullptr;
  prepare_l2c(&p_take->ll_cb);
  p_take->criteria = kObxCriteria;
  return p_take;
}

namespace {

// Runs in the BTU task for a posted connection indication. It answers the peer exactly once: with
// a refusal if there is no session or the lcid cannot be mapped, otherwise with acceptance.
void sr_conn_ind(const tOBX_L2C_EVT_PARAM& ind) {
  tOBX_SR_SESS_CB* p_scb = obx_sr_scb_by_psm(ind.psm);
  if (p_scb == nullptr || !obx_map_lcid(ind.lcid, p_scb->handle)) {
    // Takes back the transport mark set by obx_sr_scb_by_psm, so the session does not pass for an
    // L2CAP one without a channel.
    if (p_scb != nullptr) p_scb->ll_cb.p_send_fn = nullptr;
    AMP_ConnectRsp(ind.bd_addr, ind.id, ind.lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr, &kObexUuid);
    return;
  }
  tOBX_COMM_CB* p_lcb = &p_scb->ll_cb;
  std::memcpy(p_scb->peer_addr, ind.bd_addr, BD_ADDR_LEN);
  std::memcpy(p_lcb->peer_addr, ind.bd_addr, BD_ADDR_LEN);
  AMP_ConnectRsp(ind.bd_addr, ind.id, ind.lcid, L2CAP_CONN_OK, 0, &obx_l2c_etm_opt, &kObexUuid);
  p_lcb->id = ind.lcid;
  OBX_TRACE_DEBUG("l2c_map[%d]=0x%x", ind.lcid - OBX_L2C_FIRST_CID, p_scb->handle);
  p_lcb->ch_state = OBX_CH_CFG;
  p_lcb->ch_flags = 0;
  // Holds sending back until obx_l2c_checks_ch_flags reports the channel open.
  p_lcb->cong = TRUE;
  if (p_lcb->rx_mtu < OBX_MIN_MTU) p_lcb->rx_mtu = OBX_MIN_MTU;
  if (p_lcb->rx_mtu > OBX_MAX_MTU) p_lcb->rx_mtu = OBX_MAX_MTU;
  p_scb->state = OBX_SS_NOT_CONNECTED;
  // An incoming channel passes the security check for its PSM, as an outgoing one does.
  start_sec_check(p_lcb, ind.psm, FALSE, ind.bd_addr);
  // The security check may already have ended the channel, in which case nothing is left to
  // configure.
  if (p_lcb->id != 0 && p_lcb->ch_state == OBX_CH_CFG) send_config(p_lcb);
}

// The packet of a data event, checked; null when dropped (and the channel closed).
BT_HDR* rx_packet(tOBX_COMM_CB* p_lcb, BT_HDR* p_buf, uint8_t (*p_verify)(uint8_t, tOBX_RX_HDR*), bool& bad) {
  // Separates two reasons for a null result: a lack of buffers loses the packet and leaves bad
  // false, while a malformed packet sets it so that the caller ends the connection.
  bad = false;
  BT_HDR* p_pkt = as_packet(p_buf, p_lcb->handle);
  if (p_pkt == nullptr) return nullptr;
  // This area may hold anything left in front of the data, so it is cleared before the verify
  // function is given it.
  std::memset(obx_rx_hdr(p_pkt), 0, sizeof(tOBX_RX_HDR));
  if (!length_ok(p_pkt)) {
    OBX_PEER_WARNING("bad packet len:%d - disconnect now", p_pkt->len);
    GKI_freebuf(p_pkt);
    bad = true;
    return nullptr;
  }
  // The verify function differs by role: a client passes obx_verify_response, a server
  // obx_verify_request. Reading byte 0 relies on length_ok having passed.
  if (p_verify(bt_hdr_data(p_pkt)[0], obx_rx_hdr(p_pkt)) == OBX_BAD_SM_EVT) {
    OBX_PEER_ERROR("bad opcode:0x%x disconnect now", bt_hdr_data(p_pkt)[0]);
    GKI_freebuf(p_pkt);
    bad = true;
    return nullptr;
  }
  obx_rx_hdr(p_pkt)->pkt_len = p_pkt->len;
  p_pkt->layer_specific = obx_pkt_room(p_pkt);
  return p_pkt;
}

}  // namespace

// Runs in the BTU task. A message may outlive the connection it was posted for, so the block is
// looked up again instead of trusting the pointer.
void obx_cl_proc_l2c_evt(void* p_data) {
  const auto* p_msg = static_cast<const tOBX_L2C_EVT_MSG*>(p_data);
  tOBX_CL_CB* p_cb = obx_lcb_2_clcb(p_msg->p_lcb);
  if (p_cb == nullptr || p_cb->ll_cb.p_send_fn != obx_l2c_snd_msg) {
    // A dropped data event still owns its packet; this is the last place that can free it.
    if (p_msg->l2c_evt == OBX_L2C_EVT_DATA_IND && p_msg->param.p_pkt != nullptr) GKI_freebuf(p_msg->param.p_pkt);
    return;
  }
  tOBX_COMM_CB* p_lcb = &p_cb->ll_cb;
  switch (p_msg->l2c_evt) {
    case OBX_L2C_EVT_CONG:
      p_lcb->cong = p_msg->param.is_cong;
      // Sent for both values of is_cong, so the state machine has to look at cong itself.
      obx_csm_event(p_cb, OBX_FCS_SET_CSM_EVT, nullptr);
      break;
    case OBX_L2C_EVT_CLOSE:
      p_lcb->ch_state = OBX_CH_IDLE;
      obx_csm_event(p_cb, OBX_PORT_CLOSE_CSM_EVT, nullptr);
      break;
    case OBX_L2C_EVT_DATA_IND: {
      bool bad = false;
      BT_HDR* p_pkt = rx_packet(p_lcb, p_msg->param.p_pkt, obx_verify_response, bad);
      if (bad) {
        // Only the disconnect is requested here; the state machine learns of it from the CLOSE
        // event that the disconnect confirm posts.
        obx_close_l2c(p_lcb->id);
        break;
      }
      if (p_pkt == nullptr) break;
      // A packet may be processed directly only if none is waiting; otherwise it would overtake
      // those in the queue.
      if (!GKI_queue_is_empty(&p_lcb->rx_q) || (p_cb->srm & OBX_SRM_WAIT_UL) != 0) {
        obx_queue_rx(p_lcb, p_pkt);
        OBX_TRACE_DEBUG("obx_cl_proc_l2c_evt rx_q.count:%d, stopped:%d state:%d", p_lcb->rx_q.count, p_lcb->stopped,
                        p_cb->state);
      } else {
        obx_cl_proc_pkt(p_cb, p_pkt);
      }
      break;
    }
    case OBX_L2C_EVT_MOVE_CH: {
      tOBX_EVT_PARAM param = {};
      param.move.ctrl_id = AMP_GetCtrlrUsedForConn(p_cb->peer_addr, &kObexUuid);
      OBX_TRACE_DEBUG("obx_cl_proc_l2c_evt OBX_L2C_EVT_MOVE_CH, ctrl_id=%d", param.move.ctrl_id);
      if (p_cb->p_cback != nullptr) p_cb->p_cback(p_cb->ll_cb.handle, OBX_MOVE_CH_EVT, 0, param, nullptr);
      break;
    }
    default:
      break;
  }
}

void obx_sr_proc_l2c_evt(void* p_data) {
  const auto* p_msg = static_cast<const tOBX_L2C_EVT_MSG*>(p_data);
  // Has to come before the lookup: this event carries sr_l2cb, which belongs to no session, so the
  // lookup would return null.
  if (p_msg->l2c_evt == OBX_L2C_EVT_CONN_IND) {
    sr_conn_ind(p_msg->param.conn_ind);
    return;
  }
  tOBX_SR_SESS_CB* p_scb = obx_lcb_2_sr_sess_cb(p_msg->p_lcb);
  // RESUME is let through whatever the transport, so a session on RFCOMM can use it too; all other
  // events need an L2CAP session.
  if (p_scb == nullptr || (p_msg->l2c_evt != OBX_L2C_EVT_RESUME && p_scb->ll_cb.p_send_fn != obx_l2c_snd_msg)) {
    if (p_msg->l2c_evt == OBX_L2C_EVT_DATA_IND && p_msg->param.p_pkt != nullptr) GKI_freebuf(p_msg->param.p_pkt);
    return;
  }
  tOBX_COMM_CB* p_lcb = &p_scb->ll_cb;
  switch (p_msg->l2c_evt) {
    case OBX_L2C_EVT_CONG:
      p_lcb->cong = p_msg->param.is_cong;
      obx_ssm_event(p_scb, OBX_FCS_SET_SSM_EVT, nullptr);
      break;
    case OBX_L2C_EVT_CLOSE:
      p_lcb->ch_state = OBX_CH_IDLE;  // gone: nothing is to be closed any more
      obx_ssm_event(p_scb, OBX_PORT_CLOSE_SSM_EVT, nullptr);
      break;
    case OBX_L2C_EVT_DATA_IND: {
      if (p_msg->param.p_pkt != nullptr) {
        obxu_dump_hex(bt_hdr_data(p_msg->param.p_pkt), "rsp evt",
                      p_msg->param.p_pkt->len < 3 ? p_msg->param.p_pkt->len : 3);
      }
      bool bad = false;
      BT_HDR* p_pkt = rx_packet(p_lcb, p_msg->param.p_pkt, obx_verify_request, bad);
      if (bad) {
        // Unlike the client, the server tells its state machine at once. ch_state is left as it
        // was, since the channel itself still exists.
        obx_ssm_event(p_scb, OBX_PORT_CLOSE_SSM_EVT, nullptr);
        break;
      }
      if (p_pkt == nullptr) break;
      // Turns the request's state-machine event into the API event, for example 3 into
      // OBX_PUT_REQ_EVT. It is done before queueing, so waiting packets carry it as well.
      p_pkt->event = obx_sm_evt_to_api_evt(obx_rx_hdr(p_pkt)->sm_evt);
      obx_trace_pkt(p_pkt, static_cast<uint8_t>(obx_api_evt_to_disp_type(p_pkt->event) | 0x80));
      if (!GKI_queue_is_empty(&p_lcb->rx_q) || (p_scb->srm & OBX_SRM_WAIT_UL) != 0) {
        obx_queue_rx(p_lcb, p_pkt);
        OBX_TRACE_DEBUG("obx_sr_proc_l2c_evt stopped:%d state:%d rx_q.count:%d, srm:0x%x", p_lcb->stopped,
                        p_scb->state, p_lcb->rx_q.count, p_scb->srm);
      } else {
        obx_sr_proc_pkt(p_scb, p_pkt);
      }
      break;
    }
    case OBX_L2C_EVT_RESUME: {
      tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
      // Only while the GET goes on: an answer asked for in any other state is dropped.
      if (p_cb == nullptr || p_scb->state != OBX_SS_GET_SRM) break;
      tOBX_EVT_PARAM param = {};
      param.get.ssn = p_scb->ssn;
      p_cb->p_cback(p_scb->handle, OBX_GET_REQ_EVT, param, nullptr);
      break;
    }
    case OBX_L2C_EVT_MOVE_CH: {
      tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
      if (p_cb == nullptr) break;
      tOBX_EVT_PARAM param = {};
      param.move.ctrl_id = AMP_GetCtrlrUsedForConn(p_scb->peer_addr, &kObexUuid);
      OBX_TRACE_DEBUG("obx_sr_proc_l2c_evt OBX_L2C_EVT_MOVE_CH, ctrl_id=%d", param.move.ctrl_id);
      p_cb->p_cback(p_scb->handle, OBX_MOVE_CH_EVT, param, nullptr);
      break;
    }
    default:
      break;
  }
}

// --- AMP switch criteria --------------------------------------------------------------------

tAMP_CONN_CRITERIA obx_get_switch_criteria(const BD_ADDR bd_addr) {
  // Merges the criteria of a peer's channels into one value: the highest criterion wins, and
  // autoswitch stays allowed only if every counted channel allows it. With one channel at 5 plus
  // the autoswitch flag and another at plain 3, the result is 5 without the flag.
  bool any = false;
  bool all_auto = true;
  uint32_t best = 0;
  auto take = [&](tAMP_CONN_CRITERIA c) {
    // Blocks are initialised with -1, meaning no criteria have been set; counting it would win
    // every comparison.
    if (c == static_cast<tAMP_CONN_CRITERIA>(-1)) return;
    any = true;
    if ((c & AMP_AUTOSWITCH_ALLOWED) == 0) all_auto = false;
    const uint32_t v = c & ~AMP_AUTOSWITCH_ALLOWED;
    if (v > best) best = v;
  };
  for (const tOBX_CL_CB& cb : obx_cb.client) {
    // Free blocks and blocks without a channel have no say, even if an old peer address is still
    // in them.
    if (cb.ll_cb.handle == 0 || cb.ll_cb.id == 0 || std::memcmp(cb.peer_addr, bd_addr, BD_ADDR_LEN) != 0) continue;
    OBX_TRACE_DEBUG("obx_get_switch_criteria client handle:0x%x criteria:0x%x", cb.ll_cb.handle, cb.criteria);
    take(cb.criteria);
  }
  for (const tOBX_SR_SESS_CB& scb : obx_cb.sr_sess) {
    if (scb.handle == 0 || scb.ll_cb.id == 0 || std::memcmp(scb.peer_addr, bd_addr, BD_ADDR_LEN) != 0) continue;
    OBX_TRACE_DEBUG("obx_get_switch_criteria server handle:0x%x criteria:0x%x", scb.handle, scb.criteria);
    take(scb.criteria);
  }
  const tAMP_CONN_CRITERIA autoswitch = AMP_AUTOSWITCH_ALLOWED;
  // With no channel to the peer, the answer is the autoswitch flag alone.
  const tAMP_CONN_CRITERIA result = !any ? autoswitch : (best | (all_auto ? autoswitch : 0u));
  OBX_TRACE_DEBUG("obx_get_switch_criteria peer_addr:0x%08x%04x, criteria:0x%x",
                  (static_cast<unsigned>(bd_addr[0]) << 24) | (bd_addr[1] << 16) | (bd_addr[2] << 8) | bd_addr[3],
                  (bd_addr[4] << 8) | bd_addr[5], result);
  return result;
}

// Changes the criteria of one open L2CAP channel. Setting the value it already has is refused with
// OBX_BAD_PARAMS, just like a handle on another transport or without a channel.
tOBX_STATUS OBX_ChangeCriteria(tOBX_HANDLE handle, tAMP_CONN_CRITERIA criteria) {
  OBX_TRACE_API("OBX_ChangeCriteria handle:0x%x, criteria:0x%x", handle, criteria);
  tAMP_CONN_CRITERIA* p_store = nullptr;
  const uint8_t* p_addr = nullptr;
  const tOBX_COMM_CB* p_lcb = nullptr;
  if ((handle & OBX_CL_HANDLE_MASK) != 0) {
    tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
    if (p_cb == nullptr || p_cb->psm == 0) return OBX_BAD_HANDLE;
    p_store = &p_cb->criteria;
    p_addr = p_cb->peer_addr;
    p_lcb = &p_cb->ll_cb;
  } else {
    tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
    if (p_scb == nullptr) return OBX_BAD_HANDLE;
    p_store = &p_scb->criteria;
    p_addr = p_scb->peer_addr;
    p_lcb = &p_scb->ll_cb;
  }
  if (p_lcb->p_send_fn != obx_l2c_snd_msg || p_lcb->id == 0 || *p_store == criteria) return OBX_BAD_PARAMS;
  // Taken before the store, so the effect on the peer's merged value can be seen. If another
  // channel holds 7, raising this one from 3 to 5 leaves the result at 7 and AMP is not called.
  const tAMP_CONN_CRITERIA before = obx_get_switch_criteria(p_addr);
  *p_store = criteria;
  const tAMP_CONN_CRITERIA after = obx_get_switch_criteria(p_addr);
  if (after != before) AMP_ChangeConnCriteria(p_addr, &kObexUuid, after);
  return OBX_SUCCESS;
}

// Returns 0 when the handle is unknown or has no channel; otherwise the controller is looked up by
// peer address and service, not by channel.
uint8_t OBX_GetControllerId(tOBX_HANDLE handle) {
  if ((handle & OBX_CL_HANDLE_MASK) != 0) {
    tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
    return p_cb != nullptr && p_cb->ll_cb.id != 0 ? AMP_GetCtrlrUsedForConn(p_cb->peer_addr, &kObexUuid) : 0;
  }
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  return p_scb != nullptr && p_scb->ll_cb.id != 0 ? AMP_GetCtrlrUsedForConn(p_scb->peer_addr, &kObexUuid) : 0;
}
