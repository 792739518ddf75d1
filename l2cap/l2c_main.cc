// L2CAP's control block, registration, the channel API, the data path in
// both directions, held packets, fixed channels, ping and the settings.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"

// Holds L2CAP's one global control block and moves traffic between the API calls, the channel
// state machine and the HCI link. Channel calls find a channel by its local CID, and requests that
// change its state go to l2c_csm_execute as events. Outgoing packets pass through
// l2c_enqueue_peer_data onto the channel's queue, while incoming ACL packets enter at
// l2c_rcv_acl_data, which checks their lengths and routes them by CID. Signalling that arrives
// before its link is known waits on a hold queue driven by a timer. l2c_init must run first,
// because it wipes the block and builds the list of free channels.
tL2C_CB l2cb;
// Wildcard address: the idle and flush timeout setters compare against it and then apply the value
// to every connected link.
const BD_ADDR BT_BD_ANY = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

// Bounds the index into both fixed_reg and a link's p_fixed_ccbs, which count from
// L2CAP_FIRST_FIXED_CHNL.
bool valid_fixed(uint16_t cid) { return cid >= L2CAP_FIRST_FIXED_CHNL && cid <= L2CAP_LAST_FIXED_CHNL; }
// Does no range check of its own, so the CID must have passed valid_fixed first; a lower one would
// wrap or index before the table.
tL2CAP_FIXED_CHNL_REG& freg(uint16_t cid) { return l2cb.fixed_reg[cid - L2CAP_FIRST_FIXED_CHNL]; }

// API callers know only the CID, so no link is given to narrow the search. The result may be null.
tL2C_CCB* ccb_of(uint16_t cid) { return l2cu_find_ccb_by_cid(nullptr, cid); }

// Without ERTM info the channel keeps what it was allocated with, both in ertm_info and in
// max_rx_sdu.
void start_conn_with_ertm(tL2C_CCB* p_ccb, const tL2CAP_ERTM_INFO* p_ertm_info) {
  if (p_ertm_info == nullptr) return;
  p_ccb->ertm_info = *p_ertm_info;
  uint8_t* pools[] = {&p_ccb->ertm_info.user_rx_pool_id, &p_ccb->ertm_info.user_tx_pool_id,
                      &p_ccb->ertm_info.fcr_rx_pool_id, &p_ccb->ertm_info.fcr_tx_pool_id};
  // A pool id of 0xFF asks for the default pool. The replacement is made in the channel's copy, so
  // the caller's structure stays as it was.
  for (uint8_t* p : pools) {
    if (*p == 0xFF) *p = L2CAP_DEFAULT_POOL;
  }
  // Must follow the loop above, because 0xFF is a marker and not a pool to look up. The largest
  // SDU is the receive buffer less 19 bytes: a pool of 1000-byte buffers gives 981.
  p_ccb->max_rx_sdu = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_rx_pool_id) - 19);
}

// layer_specific serves as a countdown of hold timer expiries while the packet waits. Starting at
// 2, it survives the first expiry and is replayed on the second.
void hold_packet(BT_HDR* p_msg) {
  p_msg->layer_specific = 2;
  GKI_enqueue(&l2cb.rcv_hold_q, p_msg);
  // Only the packet that makes the queue non-empty starts the timer; later ones share the expiry
  // already running.
  if (l2cb.rcv_hold_q.count == 1) btu_start_timer(&l2cb.rcv_hold_tle, BTU_TTYPE_L2CAP_HOLD, 2);
}

}  // namespace

// 0xFF changes nothing, so it can be used to read the current level.
uint8_t L2CA_SetTraceLevel(uint8_t new_level) {
  if (new_level != 0xFF) l2cb.l2cap_trace_level = new_level;
  return l2cb.l2cap_trace_level;
}

void l2c_init() {
  // Clears registrations, links and channels alike, so every default that is not zero has to be
  // set after this point.
  std::memset(&l2cb, 0, sizeof(l2cb));
  l2c_amp_init();
  l2cb.l2cap_trace_level = BT_TRACE_LEVEL_WARNING;
  // Threads the whole pool into a doubly linked free list and gives each block its CID from its
  // position: block 3 gets L2CAP_BASE_APPL_CID + 3.
  for (int i = 0; i < MAX_L2CAP_CHANNELS; ++i) {
    l2cb.ccb_pool[i].p_next_ccb = i + 1 < MAX_L2CAP_CHANNELS ? &l2cb.ccb_pool[i + 1] : nullptr;
    l2cb.ccb_pool[i].p_prev_ccb = i > 0 ? &l2cb.ccb_pool[i - 1] : nullptr;
    l2cb.ccb_pool[i].local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + i);
  }
  l2cb.p_free_ccb_first = &l2cb.ccb_pool[0];
  l2cb.p_free_ccb_last = &l2cb.ccb_pool[MAX_L2CAP_CHANNELS - 1];
  l2cb.desire_role = L2C_HCI_ROLE_SLAVE;
  l2cb.idle_timeout = 4;
  l2cb.non_flushable_pbf = 0x2000;
  // L2CA_AllocatePSM adds 2 before it looks, so this start value makes 0x1001 the first candidate.
  l2cb.dyn_psm = 0x0FFF;
  GKI_init_q(&l2cb.rcv_hold_q);
  // The controller's buffers, until its count arrives.
  l2cb.num_lm_acl_bufs = 1;
  l2cb.controller_xmit_window = 1;
  // From here on L2CAP hands its entry points to the device manager and security code as
  // callbacks. This comes after the defaults, so a callback finds the block set up.
  btm_register_l2c_reset(l2cu_device_reset, l2cu_set_non_flushable_pbf);
  btm_register_l2c_num_bufs(l2c_link_processs_num_bufs);
  btm_sec_register_l2c(l2c_link_hci_conn_req, l2cu_resubmit_pending_sec_req);
  btm_register_l2c_link(l2c_link_hci_disc_comp, l2cu_resubmit_pending_sec_req);
  // Static because its address is handed on below, and a local table would be gone once this
  // function returns.
  static const tBTM_SEC_L2C_PAIR_IF kPairIf = {
      l2cu_update_lcb_4_bonding,
      l2cu_create_bonding_conn,
      l2c_pin_code_request,
      [](uint16_t handle) { l2cu_start_post_bond_timer(handle); },
      l2cu_resubmit_pending_sec_req,
  };
  btm_sec_register_l2c_pairing(&kPairIf);
  l2c_register_acl_hooks();
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APPL_INFO* p) {
  // These four callbacks are mandatory. The connect indication may be null, which marks a client
  // that only opens channels itself.
  if (p == nullptr || p->pL2CA_ConfigInd_Cb == nullptr || p->pL2CA_ConfigCfm_Cb == nullptr ||
      p->pL2CA_DataInd_Cb == nullptr || p->pL2CA_DisconnectInd_Cb == nullptr) {
    L2C_ERROR("L2CAP - no cb registering PSM: 0x%04x", psm);
    return 0;
  }
  // A valid PSM has bit 0 set and bit 8 clear, so that its low byte is odd and its high byte even.
  // 0x1001 passes; 0x1002 and 0x1101 are refused.
  if ((psm & 0x0101) != 0x0001) {
    L2C_ERROR("L2CAP - invalid PSM value, PSM: 0x%04x", psm);
    return 0;
  }
  uint16_t vpsm = psm;
  // An outgoing-only client of a dynamic PSM is filed under an unused even number from 0x1002 up.
  // Real PSMs are odd, so the two cannot clash, and several clients can share one real PSM with
  // separate blocks.
  if (psm >= 0x1001 && p->pL2CA_ConnectInd_Cb == nullptr) {
    for (vpsm = 0x1002; vpsm < 0x8000; vpsm = static_cast<uint16_t>(vpsm + 2)) {
      if (l2cu_find_rcb_by_psm(vpsm) == nullptr) break;
    }
  }
  // Registering a number that is already taken reuses its block and replaces the callbacks instead
  // of failing.
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(vpsm);
  if (p_rcb == nullptr) p_rcb = l2cu_allocate_rcb(vpsm);
  if (p_rcb == nullptr) {
    L2C_WARNING("L2CAP - no RCB available, PSM: 0x%04x  vPSM: 0x%04x", psm, vpsm);
    return 0;
  }
  p_rcb->api = *p;
  // Keeps the PSM the caller asked for, since the block may be filed under a virtual one.
  p_rcb->real_psm = psm;
  // The caller has to use this value, not the PSM it passed in, for connecting and deregistering:
  // those calls look the block up by it.
  return vpsm;
}

// Expects the number that L2CA_Register returned, which for an outgoing-only client is the virtual
// PSM.
void L2CA_Deregister(uint16_t psm) {
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2C_WARNING("L2CAP - PSM: 0x%04x not found for deregistration", psm);
    return;
  }
  // Every channel of the registration goes, not only the first of each
  // link: none may keep using the released block.
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    for (tL2C_CCB* p = l.p_first_ccb; p != nullptr;) {
      // Read before the channel is touched, since releasing or disconnecting it can take it off
      // this list.
      tL2C_CCB* p_next = p->p_next_ccb;
      if (p->p_rcb == p_rcb) {
        if (p->chnl_state == CST_W4_L2CAP_DISCONNECT_RSP || p->chnl_state == CST_W4_L2CA_DISCONNECT_RSP) {
          // Already closing: ends without telling anyone.
        } else if (l.link_state == LINK_DISCONNECTING) {
          l2cu_release_ccb(p);  // the link goes anyway
        } else {
          l2c_csm_execute(p, L2CEVT_L2CA_DISCONNECT_REQ, nullptr);
        }
        if (p->in_use && p->p_rcb == p_rcb) p->p_rcb = nullptr;  // waits for its answer without callbacks
      }
      p = p_next;
    }
  }
  // Comes last because the walk above still compares channels against this block.
  l2cu_release_rcb(p_rcb);
}

// Steps through the odd values and jumps over those with bit 8 set: after 0x10FF the sum 0x1101
// becomes 0x1201. Past 0xFEFF it starts again at 0x1001. Nothing is reserved here; the PSM is
// taken only when it is registered, but the counter stays put, so the next call begins after this
// value.
uint16_t L2CA_AllocatePSM() {
  for (;;) {
    l2cb.dyn_psm = static_cast<uint16_t>(l2cb.dyn_psm + 2);
    if (l2cb.dyn_psm > 0xFEFF) {
      l2cb.dyn_psm = 0x1001;
    } else if (l2cb.dyn_psm & 0x0100) {
      l2cb.dyn_psm = static_cast<uint16_t>(l2cb.dyn_psm + 0x0100);
    }
    // This range is never handed out, even when free.
    if (l2cb.dyn_psm >= 0x5AE1 && l2cb.dyn_psm <= 0x5AFF) continue;
    if (l2cu_find_rcb_by_psm(l2cb.dyn_psm) == nullptr) return l2cb.dyn_psm;
  }
}

BOOLEAN L2CA_RegisterFixedChannel(uint16_t fixed_cid, const tL2CAP_FIXED_CHNL_REG* p_freg) {
  if (!valid_fixed(fixed_cid)) {
    L2C_ERROR("L2CA_RegisterFixedChannel()  Invalid CID: 0x%04x", fixed_cid);
    return FALSE;
  }
  // Copies the whole registration, so registering again replaces the earlier one. An entry with a
  // null data callback counts as unregistered when connecting, sending, removing and receiving.
  freg(fixed_cid) = *p_freg;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR p_bd_addr) { return L2CA_ErtmConnectReq(psm, p_bd_addr, nullptr); }

// Returns the new channel's local CID, or 0 on failure. A CID means only that the request was
// taken up; the channel may still be waiting for its link or for the peer.
uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR p_bd_addr, const tL2CAP_ERTM_INFO* p_ertm_info) {
  if (!BTM_IsDeviceUp()) {
    L2C_WARNING("L2CAP connect req - BTU not ready");
    return 0;
  }
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2C_WARNING("L2CAP - no RCB for L2CA_conn_req, PSM: 0x%04x", psm);
    return 0;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr);
  // One link per device carries all its channels, so a new link is created only when none exists
  // for this address.
  if (p_lcb == nullptr) {
    p_lcb = l2cu_allocate_lcb(p_bd_addr, FALSE);
    if (p_lcb == nullptr || !l2cu_create_conn(p_lcb)) {
      L2C_WARNING("L2CAP - conn not started for PSM: 0x%04x  p_lcb: %p", psm, static_cast<void*>(p_lcb));
      return 0;
    }
  }
  tL2C_CCB* p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_conn_req, PSM: 0x%04x", psm);
    return 0;
  }
  p_ccb->p_rcb = p_rcb;
  // The ERTM settings have to be in the channel before the connect event, because the state
  // machine acts on the channel straight away.
  start_conn_with_ertm(p_ccb, p_ertm_info);
  // Only a link that is already up gets the event now. While it is still being set up, the channel
  // just stays allocated on it; on a closing link it is also noted as pending.
  if (p_lcb->link_state == LINK_CONNECTED) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_REQ, nullptr);
  } else if (p_lcb->link_state == LINK_DISCONNECTING) {
    L2C_API("L2CAP API - link disconnecting: RETRY LATER");
    p_lcb->p_pending_ccb = p_ccb;
  }
  return p_ccb->local_cid;
}

BOOLEAN L2CA_ConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status) {
  return L2CA_ErtmConnectRsp(p_bd_addr, id, lcid, result, status, nullptr);
}

// Passes the upper layer's answer to a peer's connection request on to the state machine. TRUE
// means the answer was delivered, whether it accepts or refuses.
BOOLEAN L2CA_ErtmConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                            const tL2CAP_ERTM_INFO* p_ertm_info) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CAP - no LCB for L2CA_conn_rsp");
    return FALSE;
  }
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_conn_rsp");
    return FALSE;
  }
  // The identifier ties the answer to the request the channel is holding, so a late answer to an
  // earlier one is refused.
  if (p_ccb->remote_id != id) {
    L2C_WARNING("L2CAP - bad id in L2CA_conn_rsp. Exp: %d  Got: %d", p_ccb->remote_id, id);
    return FALSE;
  }
  start_conn_with_ertm(p_ccb, p_ertm_info);
  tL2C_CONN_INFO ci{};
  ci.l2cap_result = result;
  ci.l2cap_status = status;
  // Pending counts as a positive answer because the channel must live on until the final result is
  // given.
  if (result == L2CAP_CONN_OK || result == L2CAP_CONN_PENDING) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_RSP, &ci);
  } else {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_RSP_NEG, &ci);
  }
  return TRUE;
}

BOOLEAN L2CA_ConfigReq(uint16_t cid, tL2CAP_CFG_INFO* p_cfg) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_cfg_req, CID: %d", cid);
    return FALSE;
  }
  // May alter the caller's options or refuse them outright; in that case nothing is stored and no
  // event is raised.
  if (!l2c_fcr_adj_our_req_options(p_ccb, p_cfg)) return FALSE;
  // Basic mode carries no FCS and no extended flow specification, so both are dropped, and the MTU
  // is capped. p_cfg is changed in place, so the caller sees the adjusted values.
  if (!p_cfg->fcr_present || p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
    if (p_cfg->mtu_present && p_cfg->mtu > L2CAP_MTU_SIZE) {
      L2C_WARNING("L2CAP - adjust MTU: %u too large", p_cfg->mtu);
      p_cfg->mtu = L2CAP_MTU_SIZE;
    }
  }
  // Stored after the adjustments, so L2CA_GetCurrentConfig reports what is really requested and
  // not what was first asked for.
  p_ccb->our_cfg = *p_cfg;
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONFIG_REQ, p_cfg);
  return TRUE;
}

// Answers the peer's configuration request. Pending takes the same path as OK, as it does not
// refuse any option.
BOOLEAN L2CA_ConfigRsp(uint16_t cid, tL2CAP_CFG_INFO* p_cfg) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_cfg_rsp, CID: %d", cid);
    return FALSE;
  }
  if (p_cfg->result == L2CAP_CFG_OK || p_cfg->result == L2CAP_CFG_PENDING) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONFIG_RSP, p_cfg);
  } else {
    // On a refusal, each option named in the answer is unmarked in peer_cfg, so that a rejected
    // value does not count as agreed. The retransmission option is left out of the answer.
    p_cfg->fcr_present = FALSE;
    if (p_cfg->mtu_present) p_ccb->peer_cfg.mtu_present = FALSE;
    if (p_cfg->flush_to_present) p_ccb->peer_cfg.flush_to_present = FALSE;
    if (p_cfg->qos_present) p_ccb->peer_cfg.qos_present = FALSE;
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONFIG_RSP_NEG, p_cfg);
  }
  return TRUE;
}

// Hands out pointers into the channel block, not copies: they follow later changes and must not be
// used once the channel is released.
BOOLEAN L2CA_GetCurrentConfig(uint16_t lcid, tL2CAP_CFG_INFO** pp_our_cfg, uint16_t* p_our_cfg_bits,
                              tL2CAP_CFG_INFO** pp_peer_cfg, uint16_t* p_peer_cfg_bits) {
  tL2C_CCB* p_ccb = ccb_of(lcid);
  if (p_ccb == nullptr) {
    L2C_ERROR("No CCB for CID:0x%04x", lcid);
    return FALSE;
  }
  // Our bit mask is worked out on each call from the present flags: MTU and FCR alone give 0x01 |
  // 0x08 = 0x09. The peer's mask is kept ready in the channel.
  const tL2CAP_CFG_INFO& o = p_ccb->our_cfg;
  *pp_our_cfg = &p_ccb->our_cfg;
  *p_our_cfg_bits = static_cast<uint16_t>((o.mtu_present ? 0x01 : 0) | (o.qos_present ? 0x02 : 0) |
                                          (o.flush_to_present ? 0x04 : 0) | (o.fcr_present ? 0x08 : 0) |
                                          (o.fcs_present ? 0x10 : 0) | (o.ext_flow_spec_present ? 0x20 : 0));
  *pp_peer_cfg = &p_ccb->peer_cfg;
  *p_peer_cfg_bits = p_ccb->peer_cfg_bits;
  return TRUE;
}

BOOLEAN L2CA_DisconnectReq(uint16_t cid) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_disc_req, CID: %d", cid);
    return FALSE;
  }
  // The state machine decides what the request means in the current state, so TRUE says that the
  // channel was found, not that it has closed.
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_DISCONNECT_REQ, nullptr);
  return TRUE;
}

BOOLEAN L2CA_DisconnectRsp(uint16_t cid) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_disc_rsp, CID: %d", cid);
    return FALSE;
  }
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_DISCONNECT_RSP, nullptr);
  return TRUE;
}

uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data) { return l2c_data_write(cid, p_data, L2CAP_FLUSHABLE_CH_BASED); }
uint8_t L2CA_DataWriteEx(uint16_t cid, BT_HDR* p_data, uint16_t flags) { return l2c_data_write(cid, p_data, flags); }

// Takes over the buffer whatever the result: it is freed on the early failures and otherwise
// handed to the state machine. The caller must not touch or resend it after any return code.
uint8_t l2c_data_write(uint16_t cid, BT_HDR* p_data, uint16_t flags) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_DataWrite, CID: %d", cid);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  // Checked before a header is added, since the peer's MTU limits the payload alone.
  if (p_data->len > p_ccb->peer_cfg.mtu) {
    L2C_WARNING("L2CAP - CID: 0x%04x  cannot send message bigger than peer's mtu size", cid);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  // The writer was already told about the congestion, so more data is refused rather than piled
  // onto the queue.
  if (p_ccb->cong_sent) {
    L2C_ERROR("L2CAP - CID: 0x%04x cannot send, already congested  xmit_hold_q.count: %u  buff_quota: %u", cid,
              p_ccb->xmit_hold_q.count, p_ccb->buff_quota);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  // Kept only when the state queues it; a state that frees it sent nothing.
  const uint16_t queued_before = static_cast<uint16_t>(p_ccb->xmit_hold_q.count);
  // Taken before the event, which may change the state. In configuration a packet is queued only
  // once the outgoing direction is configured.
  const uint8_t state_before = p_ccb->chnl_state;
  const bool queues = state_before == CST_OPEN || state_before == CST_AMP_MOVING ||
                      (state_before == CST_CONFIG && (p_ccb->config_done & OB_CFG_DONE));
  // The flags travel in the buffer's layer_specific field, as the event carries nothing but the
  // packet.
  p_data->layer_specific = flags;
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_DATA_WRITE, p_data);
  (void)queued_before;
  if (!queues) return L2CAP_DW_FAILED;
  // The event may have released the channel, so in_use is tested before the congestion flag is
  // believed. Congested still means that this packet was taken.
  return p_ccb->in_use && p_ccb->cong_sent ? L2CAP_DW_CONGESTED : L2CAP_DW_SUCCESS;
}

// Puts a packet on the channel's hold queue and marks the link for the scheduler; the sending
// itself is left to l2c_link_check_send_pkts.
void l2c_enqueue_peer_data(tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  // The header goes into the headroom before the payload, so offset must be at least
  // L2CAP_PKT_OVERHEAD. The length is written before len grows, because it excludes the header:
  // 100 payload bytes give a length field of 100 and a buffer of 104. Packets of the other modes
  // get no header here.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_buf->offset = static_cast<uint16_t>(p_buf->offset - L2CAP_PKT_OVERHEAD);
    hvp::ByteWriter w(bt_hdr_data(p_buf), L2CAP_PKT_OVERHEAD);
    w.u16le(p_buf->len);
    w.u16le(p_ccb->remote_cid);
    p_buf->len = static_cast<uint16_t>(p_buf->len + L2CAP_PKT_OVERHEAD);
    // L2CA_FlushChannel later uses this CID to tell the channel's packets from others on the
    // shared link queue.
    p_buf->event = p_ccb->local_cid;
  } else {
    p_buf->event = 0;
  }
  GKI_enqueue(&p_ccb->xmit_hold_q, p_buf);
  // Has to follow the enqueue, so that the new packet counts towards congestion.
  l2cu_check_channel_congestion(p_ccb);
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  if (p_lcb != nullptr) {
    // A lower number is a higher priority. If that level still has quota, the round robin moves
    // back to it at once instead of finishing the level it is serving.
    if (p_ccb->ccb_priority < p_lcb->rr_pri && p_lcb->rr_serv[p_ccb->ccb_priority].quota > 0) {
      p_lcb->rr_pri = p_ccb->ccb_priority;
    }
    if (p_lcb->link_xmit_quota == 0) l2cb.check_round_robin = TRUE;
  }
}

// Drops up to num_to_flush packets, first those already moved to the link queue, then those still
// held by the channel, and returns how many remain. Zero flushes nothing and just counts. With 3
// removable packets on the link and 5 held, flushing 4 takes 3 and 1, and 4 are left.
uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush) {
  tL2C_CCB* p_ccb = ccb_of(lcid);
  if (p_ccb == nullptr || p_ccb->p_lcb == nullptr) {
    L2C_WARNING("L2CA_FlushChannel()  abnormally returning 0  CID: 0x%04x", lcid);
    return 0;
  }
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  uint16_t flushed_link = 0, flushed_hold = 0;
  // What an enhanced-retransmission channel has on the link queue is framed
  // and numbered already (its S-frames among it): it stays.
  if (num_to_flush != 0 && p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    for (void* p = GKI_getfirst(&p_lcb->link_xmit_data_q); p != nullptr && num_to_flush > 0;) {
      // Fetched first, because the current buffer may be unlinked and freed below.
      void* p_next = GKI_getnext(p);
      auto* b = static_cast<BT_HDR*>(p);
      // The queue is shared by the link's channels, so event picks out this one's packets; a
      // buffer with a nonzero layer_specific stays queued.
      if (b->event == lcid && b->layer_specific == 0) {
        GKI_remove_from_queue(&p_lcb->link_xmit_data_q, b);
        GKI_freebuf(b);
        --num_to_flush;
        ++flushed_link;
      }
      p = p_next;
    }
  }
  while (num_to_flush > 0 && !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) {
    GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
    --num_to_flush;
    ++flushed_hold;
  }
  // Reports only the packets dropped from the hold queue; those taken from the link queue are not
  // in this count.
  if (flushed_hold != 0 && p_ccb->p_rcb != nullptr && p_ccb->p_rcb->api.pL2CA_TxComplete_Cb != nullptr) {
    p_ccb->p_rcb->api.pL2CA_TxComplete_Cb(lcid, flushed_hold);
  }
  uint16_t left = 0;
  for (void* p = GKI_getfirst(&p_lcb->link_xmit_data_q); p != nullptr; p = GKI_getnext(p)) {
    auto* b = static_cast<BT_HDR*>(p);
    if (b->event == lcid) ++left;
  }
  left = static_cast<uint16_t>(left + p_ccb->xmit_hold_q.count);
  L2C_API("L2CA_FlushChannel()  flushed: %u + %u,  num_left: %u", flushed_link, flushed_hold, left);
  // The shorter queue may end the congestion, so it is judged again after the flush.
  l2cu_check_channel_congestion(p_ccb);
  return left;
}

BOOLEAN L2CA_SetChnlFlushability(uint16_t cid, BOOLEAN is_flushable) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_SetChnlFlushability, CID: %d", cid);
    return FALSE;
  }
  p_ccb->is_flushable = is_flushable;
  return TRUE;
}

BOOLEAN L2CA_SetTxPriority(uint16_t cid, uint8_t priority) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  // The priority later indexes rr_serv in l2c_enqueue_peer_data, so a value outside the range must
  // never reach a channel.
  if (p_ccb == nullptr || priority >= L2CAP_NUM_CHNL_PRIORITY) {
    L2C_WARNING("L2CAP - no CCB for L2CA_SetTxPriority, CID: %d", cid);
    return FALSE;
  }
  l2cu_change_pri_ccb(p_ccb, priority);
  return TRUE;
}

BOOLEAN L2CA_SetChnlDataRate(uint16_t cid, uint8_t tx, uint8_t rx) {
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_SetChnlDataRate, CID: %d", cid);
    return FALSE;
  }
  p_ccb->tx_data_rate = tx;
  p_ccb->rx_data_rate = rx;
  // The rates weigh channels against each other, so the shares are worked out again for all of
  // them at once.
  l2c_link_adjust_chnl_allocation();
  return TRUE;
}

uint8_t L2CA_GetChnlFcrMode(uint16_t lcid) {
  tL2C_CCB* p_ccb = ccb_of(lcid);
  // An unknown channel reads as 0, the same value as basic mode, so the result does not tell
  // whether the channel exists.
  return p_ccb != nullptr ? p_ccb->peer_cfg.fcr.mode : 0;
}

uint16_t L2CA_LocalLoopbackReq(uint16_t psm, uint16_t handle, const BD_ADDR p_bd_addr) {
  if (!BTM_IsDeviceUp()) {
    L2C_WARNING("L2CAP loop req - BTU not ready");
    return 0;
  }
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2C_WARNING("L2CAP - no RCB for L2CA_conn_req, PSM: %d", psm);
    return 0;
  }
  tL2C_LCB* p_lcb = l2cu_allocate_lcb(p_bd_addr, FALSE);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CAP - no LCB for L2CA_conn_req");
    return 0;
  }
  // No connection is set up: the link is declared connected under the caller's handle, and below
  // the channel is declared open and configured both ways.
  p_lcb->link_state = LINK_CONNECTED;
  l2cu_set_lcb_handle(p_lcb, handle);
  tL2C_CCB* p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_conn_req");
    return 0;
  }
  p_ccb->p_rcb = p_rcb;
  p_ccb->chnl_state = CST_OPEN;
  // With its own CID as the remote one, a packet sent on this channel is addressed to itself, and
  // l2c_rcv_acl_data routes it back here when the controller loops it.
  p_ccb->remote_cid = p_ccb->local_cid;
  p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE;
  return p_ccb->local_cid;
}

// ---------------------------------------------------------------------------
// Fixed channels
// ---------------------------------------------------------------------------

BOOLEAN L2CA_ConnectFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda) {
  // A fixed channel counts as registered once it has a data callback, so connecting without one is
  // refused.
  if (!valid_fixed(fixed_cid) || freg(fixed_cid).pL2CA_FixedData_Cb == nullptr) {
    L2C_ERROR("L2CA_ConnectFixedChnl()  Invalid CID: 0x%04x", fixed_cid);
    return FALSE;
  }
  if (!BTM_IsDeviceUp()) {
    L2C_WARNING("L2CA_ConnectFixedChnl(0x%04x) - BTU not ready", fixed_cid);
    return FALSE;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda);
  if (p_lcb != nullptr) {
    // Bit n of the peer's mask stands for fixed CID n: CID 3 is tested with 1 << 3 = 0x08.
    if (!(p_lcb->peer_chnl_mask[0] & (1u << fixed_cid))) {
      L2C_EVENT("L2CA_ConnectFixedChnl()  CID: 0x%04x not supported", fixed_cid);
      return FALSE;
    }
    if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, &freg(fixed_cid).fixed_chnl_opts)) {
      L2C_WARNING("L2CA_ConnectFixedChnl(0x%04x) - LCB but no CCB", fixed_cid);
      return FALSE;
    }
    // On an existing link the callback runs inside this call, before TRUE is returned, so the
    // caller must be ready for it.
    if (freg(fixed_cid).pL2CA_FixedConn_Cb != nullptr) freg(fixed_cid).pL2CA_FixedConn_Cb(p_lcb->remote_bd_addr, TRUE);
    return TRUE;
  }
  p_lcb = l2cu_allocate_lcb(rem_bda, FALSE);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CA_ConnectFixedChnl(0x%04x) - no LCB", fixed_cid);
    return FALSE;
  }
  // The channel is attached before the connection starts, so it is already in place when the link
  // comes up. If that fails, the fresh link is released again.
  if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, &freg(fixed_cid).fixed_chnl_opts)) {
    L2C_WARNING("L2CA_ConnectFixedChnl(0x%04x) - no CCB", fixed_cid);
    l2cu_release_lcb(p_lcb);
    return FALSE;
  }
  return l2cu_create_conn(p_lcb);
}

// Needs an existing link and never creates one. On FALSE the buffer still belongs to the caller,
// unlike with L2CA_DataWrite; on TRUE it has been queued.
BOOLEAN L2CA_SendFixedChnlData(uint16_t fixed_cid, const BD_ADDR rem_bda, BT_HDR* p_buf) {
  if (!valid_fixed(fixed_cid) || freg(fixed_cid).pL2CA_FixedData_Cb == nullptr || !BTM_IsDeviceUp()) return FALSE;
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CA_SendFixedChnlData(0x%04x) - no LCB", fixed_cid);
    return FALSE;
  }
  if (!(p_lcb->peer_chnl_mask[0] & (1u << fixed_cid))) {
    L2C_WARNING("L2CA_SendFixedChnlData() - peer does not support fixed chnl: 0x%04x", fixed_cid);
    return FALSE;
  }
  // Sets the channel up on demand, so sending works without an earlier L2CA_ConnectFixedChnl and
  // the slot read below is filled.
  if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, &freg(fixed_cid).fixed_chnl_opts)) {
    L2C_WARNING("L2CA_SendFixedChnlData() - no CCB for chnl: 0x%4x", fixed_cid);
    return FALSE;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  l2c_enqueue_peer_data(p_lcb->p_fixed_ccbs[fixed_cid - L2CAP_FIRST_FIXED_CHNL], p_buf);
  // The packet is already on the channel's queue, so no channel or buffer is passed; the call only
  // prompts the link to send.
  l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
  // The AMP manager's messages follow every link's set-up; they do not
  // decide how long a link without channels lives.
  if (fixed_cid != L2CAP_AMP_MGR_CID && p_lcb->link_state == LINK_CONNECTED && p_lcb->p_first_ccb == nullptr) l2cu_no_dynamic_ccbs(p_lcb);
  return TRUE;
}

BOOLEAN L2CA_RemoveFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda) {
  if (!valid_fixed(fixed_cid) || freg(fixed_cid).pL2CA_FixedData_Cb == nullptr) {
    L2C_ERROR("L2CA_RemoveFixedChnl()  Invalid CID: 0x%04x", fixed_cid);
    return FALSE;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda);
  tL2C_CCB* p_ccb = p_lcb != nullptr ? p_lcb->p_fixed_ccbs[fixed_cid - L2CAP_FIRST_FIXED_CHNL] : nullptr;
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_RemoveFixedChnl()  CID: 0x%04x not connected", fixed_cid);
    return FALSE;
  }
  // The slot is emptied before the release, so no later lookup through the link reaches the freed
  // block.
  p_lcb->p_fixed_ccbs[fixed_cid - L2CAP_FIRST_FIXED_CHNL] = nullptr;
  l2cu_release_ccb(p_ccb);
  return TRUE;
}

BOOLEAN L2CA_SetFixedChannelTout(const BD_ADDR rem_bda, uint16_t fixed_cid, uint16_t idle_tout) {
  tL2C_LCB* p_lcb = valid_fixed(fixed_cid) ? l2cu_find_lcb_by_bd_addr(rem_bda) : nullptr;
  tL2C_CCB* p_ccb = p_lcb != nullptr ? p_lcb->p_fixed_ccbs[fixed_cid - L2CAP_FIRST_FIXED_CHNL] : nullptr;
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_SetFixedChannelTout()  CID: 0x%04x not connected", fixed_cid);
    return FALSE;
  }
  p_ccb->fixed_chnl_idle_tout = idle_tout;
  // With no dynamic channel on the link, the fixed channels decide how long it lives, so the new
  // timeout is applied now. Otherwise it is only stored.
  if (p_lcb->link_state == LINK_CONNECTED && p_lcb->p_first_ccb == nullptr) l2cu_no_dynamic_ccbs(p_lcb);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------------

BOOLEAN L2CA_Ping(const BD_ADDR p_bd_addr, tL2CA_ECHO_RSP_CB p_callback) {
  if (!BTM_IsDeviceUp()) return FALSE;
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr);
  if (p_lcb != nullptr) {
    // The stored callback doubles as the mark of a ping in progress, so each link handles one at a
    // time.
    if (p_lcb->p_echo_rsp_cb != nullptr) {
      L2C_WARNING("L2CAP - rejected second L2CA_ping");
      return FALSE;
    }
    if (p_lcb->link_state == LINK_DISCONNECTING) {
      L2C_WARNING("L2CAP - L2CA_ping rejected - link disconnecting");
      return FALSE;
    }
    p_lcb->p_echo_rsp_cb = p_callback;
    // On a link that is still being set up only the callback is stored; no request leaves and no
    // timer starts here.
    if (p_lcb->link_state == LINK_CONNECTED) {
      l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
      btu_start_timer(&p_lcb->timer_entry, BTU_TTYPE_L2CAP_LINK, 30);
    }
    return TRUE;
  }
  p_lcb = l2cu_allocate_lcb(p_bd_addr, FALSE);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CAP - no LCB for L2CA_ping");
    return FALSE;
  }
  if (!l2cu_create_conn(p_lcb)) return FALSE;
  p_lcb->p_echo_rsp_cb = p_callback;
  return TRUE;
}

// Bit 0x80 allows role switches and 0x40 forbids them; both or neither leave the setting alone.
// Only 0 or 1 sets the desired role, so 0x80 changes just the switch setting. The return value is
// the role now in force.
uint8_t L2CA_SetDesireRole(uint8_t new_role) {
  const bool allow = new_role & 0x80, disallow = new_role & 0x40;
  if (allow && !disallow) l2cb.disallow_switch = FALSE;
  if (disallow && !allow) l2cb.disallow_switch = TRUE;
  if (new_role <= 1) l2cb.desire_role = new_role;
  return l2cb.desire_role;
}

// The global form ignores the CID and sets the control block's default without touching the
// timeout of any existing link. The other form changes the channel's whole link, and only while it
// is connected.
BOOLEAN L2CA_SetIdleTimeout(uint16_t cid, uint16_t timeout, BOOLEAN is_global) {
  if (is_global) {
    l2cb.idle_timeout = timeout;
    return TRUE;
  }
  tL2C_CCB* p_ccb = ccb_of(cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CAP - no CCB for L2CA_SetIdleTimeout, CID: %d", cid);
    return FALSE;
  }
  if (p_ccb->p_lcb != nullptr && p_ccb->p_lcb->in_use && p_ccb->p_lcb->link_state == LINK_CONNECTED) {
    p_ccb->p_lcb->idle_timeout = timeout;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR bd_addr, uint16_t timeout) {
  // The wildcard sets links that are connected now, not the default for later ones, and returns
  // TRUE even if there are none.
  if (std::memcmp(bd_addr, BT_BD_ANY, BD_ADDR_LEN) == 0) {
    for (tL2C_LCB& l : l2cb.lcb_pool) {
      if (l.in_use && l.link_state == LINK_CONNECTED) l.idle_timeout = timeout;
    }
    return TRUE;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb == nullptr || p_lcb->link_state != LINK_CONNECTED) return FALSE;
  p_lcb->idle_timeout = timeout;
  return TRUE;
}

BOOLEAN L2CA_SetFlushTimeout(const BD_ADDR bd_addr, uint16_t flush_tout) {
  uint16_t hci = 0;
  // 0 and 0xFFFF both mean that packets are never flushed automatically. Folding them into one
  // value lets the comparisons with link_flush_tout below recognise an unchanged setting.
  if (flush_tout == 0) flush_tout = 0xFFFF;
  if (flush_tout == 0xFFFF) {
    hci = 0;
  } else if (flush_tout == 1) {
    hci = 1;
  } else {
    // Converts milliseconds into the controller's 0.625 ms slots with rounding: 100 gives 803 / 5
    // = 160. The result must stay below 2048, so 1279 (2047 slots) is the largest timeout
    // accepted. 1 ms was handled above as a single slot, where this formula would give 2.
    const uint32_t slots = (static_cast<uint32_t>(flush_tout) * 8 + 3) / 5;
    if (slots >= 2048) {
      L2C_WARNING("WARNING L2CA_SetFlushTimeout timeout(0x%x) is out of range", flush_tout);
      return FALSE;
    }
    hci = static_cast<uint16_t>(slots);
  }
  if (std::memcmp(bd_addr, BT_BD_ANY, BD_ADDR_LEN) == 0) {
    for (tL2C_LCB& l : l2cb.lcb_pool) {
      // Links that already have this value are skipped, which spares the controller a needless
      // command.
      if (!l.in_use || l.link_state != LINK_CONNECTED || l.link_flush_tout == flush_tout) continue;
      l.link_flush_tout = flush_tout;
      if (!btsnd_hcic_write_auto_flush_tout(l.handle, hci)) return FALSE;
    }
    return TRUE;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb == nullptr || p_lcb->link_state != LINK_CONNECTED) {
    L2C_WARNING("WARNING L2CA_SetFlushTimeout No lcb for bd_addr [...;%02x%02x%02x]", bd_addr[3], bd_addr[4], bd_addr[5]);
    return FALSE;
  }
  if (p_lcb->link_flush_tout == flush_tout) return TRUE;
  p_lcb->link_flush_tout = flush_tout;
  return btsnd_hcic_write_auto_flush_tout(p_lcb->handle, hci);
}

BOOLEAN L2CA_GetPeerFeatures(const BD_ADDR bd_addr, uint32_t* p_ext_feat, uint8_t* p_chnl_mask) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CA_GetPeerFeatures() No BDA");
    return FALSE;
  }
  *p_ext_feat = p_lcb->peer_ext_fea;
  // Copies the whole mask, so the caller's buffer must hold as many bytes as the link's
  // peer_chnl_mask.
  std::memcpy(p_chnl_mask, p_lcb->peer_chnl_mask, sizeof(p_lcb->peer_chnl_mask));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Receive path
// ---------------------------------------------------------------------------

void l2c_rcv_acl_data(BT_HDR* p_msg) {
  // The low byte of event names the controller the packet came from.
  const uint8_t ctrl_id = static_cast<uint8_t>(p_msg->event & 0x00FF);
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  const uint16_t hw = r.u16le();
  const uint16_t hci_len = r.u16le();
  // The first word packs the handle into its low 12 bits and the packet boundary flag into the
  // next two: 0x2001 is handle 1, type 2.
  const uint16_t handle = hw & 0x0FFF;
  const uint16_t pkt_type = (hw >> 12) & 0x03;
  // One test covers both reads above; their values are not used before it.
  if (!r.ok()) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - got incorrect hci header");
    GKI_freebuf(p_msg);
    return;
  }
  tL2C_LCB* p_lcb = nullptr;
  if (ctrl_id == LOCAL_BR_EDR_CONTROLLER_ID) {
    // Type 1 is a continuation fragment. Packets are expected here already reassembled, so one
    // cannot be handled on its own.
    if (pkt_type == 1) {
      LOGMSG_LIMITED(kL2cWarn, "L2CAP - expected pkt start or complete, got: %d", pkt_type);
      GKI_freebuf(p_msg);
      return;
    }
    p_lcb = l2cu_find_lcb_by_handle(handle);
    if (p_lcb == nullptr) {
      // Peeks through a copy of the reader, so the position of r does not move.
      hvp::ByteReader h = r;
      h.u16le();
      const uint16_t cid = h.u16le();
      const uint8_t cmd = h.u8();
      // A peer may send its first command before the link is known here, so information and
      // connection requests are held. The zero layer_specific limits this to packets not held
      // before: a replayed one carries 0xFFFF and is freed if its handle is still unknown.
      if (h.ok() && cid == L2CAP_SIGNALLING_CID && p_msg->layer_specific == 0 &&
          (cmd == L2CAP_CMD_INFO_REQ || cmd == L2CAP_CMD_CONN_REQ)) {
        LOGMSG_LIMITED(kL2cWarn, "L2CAP - holding ACL for unknown handle:%d ls:%d cid:%d opcode:%d cur count:%d",
                         handle, p_msg->layer_specific, cid, cmd, l2cb.rcv_hold_q.count);
        hold_packet(p_msg);
      } else {
        LOGMSG_LIMITED(kL2cErr, "L2CAP - rcvd ACL for unknown handle:%d ls:%d cid:%d opcode:%d cur count:%d",
                         handle, p_msg->layer_specific, cid, cmd, l2cb.rcv_hold_q.count);
        GKI_freebuf(p_msg);
      }
      return;
    }
  }
  // The ACL length must match the bytes really in the buffer and leave room for the L2CAP header
  // read next.
  if (hci_len < L2CAP_PKT_OVERHEAD || hci_len != r.remaining()) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - got incorrect hci header");
    GKI_freebuf(p_msg);
    return;
  }
  const uint16_t l2cap_len = r.u16le();
  const uint16_t rcv_cid = r.u16le();
  if (rcv_cid == L2CAP_SIGNALLING_CID && p_lcb != nullptr && l2cap_len > L2CAP_SIG_MTU &&
      l2cap_len > hci_len - L2CAP_PKT_OVERHEAD) {
    // Cut short by reassembly, which cannot hold it.
    l2c_reject_oversized_cmd(p_lcb, bt_hdr_data(p_msg) + HCI_ACL_HDR + L2CAP_PKT_OVERHEAD,
                             static_cast<uint16_t>(hci_len - L2CAP_PKT_OVERHEAD), l2cap_len);
    GKI_freebuf(p_msg);
    return;
  }
  // Demands an exact match: an ACL length of 14 goes with an L2CAP length of 10. From here on the
  // payload length can be taken from the header.
  if (l2cap_len != hci_len - L2CAP_PKT_OVERHEAD) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - bad length in pkt. Exp: %d  Act: %d", l2cap_len, hci_len - L2CAP_PKT_OVERHEAD);
    GKI_freebuf(p_msg);
    return;
  }
  tL2C_CCB* p_ccb = nullptr;
  // Dynamic channels are looked up before the headers are skipped. A frame from an AMP controller
  // has no link at this point, so its channel is searched by CID alone.
  if (rcv_cid >= L2CAP_BASE_APPL_CID) {
    p_ccb = l2cu_find_ccb_by_cid(p_lcb, rcv_cid);
    if (p_ccb == nullptr) {
      LOGMSG_LIMITED(kL2cWarn, "L2CAP - unknown CID: 0x%04x", rcv_cid);
      GKI_freebuf(p_msg);
      return;
    }
  } else if (p_lcb == nullptr) {
    // An AMP controller's frame for the signalling or a fixed channel has no
    // link to go to.
    GKI_freebuf(p_msg);
    return;
  }
  // The payload: the same buffer, headers skipped.
  p_msg->offset = static_cast<uint16_t>(p_msg->offset + HCI_ACL_HDR + L2CAP_PKT_OVERHEAD);
  p_msg->len = l2cap_len;
  if (rcv_cid == L2CAP_SIGNALLING_CID) {
    // Commands are handled within this call and the buffer is freed right after, so nothing may
    // keep a pointer into it.
    process_l2cap_cmd(p_lcb, bt_hdr_data(p_msg), p_msg->len);
    GKI_freebuf(p_msg);
  } else if (rcv_cid == L2CAP_CONNECTIONLESS_CID) {
    L2C_DEBUG("GOT CONNECTIONLESS DATA PSM:%d", 0);
    GKI_freebuf(p_msg);
  } else if (valid_fixed(rcv_cid)) {
    const tL2CAP_FIXED_CHNL_REG& reg = freg(rcv_cid);
    // The peer's first data sets the channel up if need be. Without a registration, or without a
    // free channel, the packet is dropped.
    if (reg.pL2CA_FixedData_Cb == nullptr || !l2cu_initialize_fixed_ccb(p_lcb, rcv_cid, &reg.fixed_chnl_opts)) {
      GKI_freebuf(p_msg);
      return;
    }
    tL2C_CCB* p_fixed = p_lcb->p_fixed_ccbs[rcv_cid - L2CAP_FIRST_FIXED_CHNL];
    if (p_fixed->peer_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE) {
      l2c_fcr_proc_pdu(p_fixed, p_msg);
    } else {
      // The buffer now belongs to the callback, as it is not freed here.
      reg.pL2CA_FixedData_Cb(p_lcb->remote_bd_addr, p_msg);
    }
  } else if (p_ccb != nullptr) {
    if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      // In basic mode the state machine gets the packet in every state and takes over the buffer.
      // The other modes first go through frame processing, and only in the three states listed
      // below.
      l2c_csm_execute(p_ccb, L2CEVT_L2CAP_DATA, p_msg);
    } else if (p_ccb->chnl_state == CST_CONFIG || p_ccb->chnl_state == CST_OPEN ||
               p_ccb->chnl_state == CST_AMP_MOVING) {
      l2c_fcr_proc_pdu(p_ccb, p_msg);
    } else {
      GKI_freebuf(p_msg);
    }
  } else {
    GKI_freebuf(p_msg);
  }
}

// Replays held packets through l2c_rcv_acl_data. With timed_out FALSE all of them go at once; on a
// timer expiry only those whose countdown has run out do.
void l2c_process_held_packets(BOOLEAN timed_out) {
  if (GKI_queue_is_empty(&l2cb.rcv_hold_q)) return;
  if (!timed_out) {
    btu_stop_timer(&l2cb.rcv_hold_tle);
    L2C_DEBUG("L2CAP HOLD CONTINUE");
  } else {
    L2C_DEBUG("L2CAP HOLD TIMEOUT");
  }
  // Working on a detached copy also keeps the loop finite: packets put back below wait for the
  // next expiry instead of being taken again in this pass.
  tGKI_QUEUE q = l2cb.rcv_hold_q;  // a replayed packet may be held again
  GKI_init_q(&l2cb.rcv_hold_q);
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&q))) {
    // The count drops only on an expiry: 2 becomes 1 and the packet goes back, and on the next
    // expiry 1 becomes 0 and it is replayed.
    if (!timed_out || p->layer_specific == 0 || --p->layer_specific == 0) {
      // Marks the packet as replayed, so the receive path will not hold it a second time.
      p->layer_specific = 0xFFFF;
      l2c_rcv_acl_data(p);
    } else {
      GKI_enqueue(&l2cb.rcv_hold_q, p);
    }
  }
  // Packets put back above did not pass through hold_packet, so the timer has to be restarted
  // here.
  if (!GKI_queue_is_empty(&l2cb.rcv_hold_q)) btu_start_timer(&l2cb.rcv_hold_tle, BTU_TTYPE_L2CAP_HOLD, 2);
}

// Common entry for L2CAP's timers. The event decides whether param is read as a link or a channel,
// so whoever arms a timer must set the two to match.
void l2c_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  switch (p_tle->event) {
    case BTU_TTYPE_L2CAP_LINK:
      l2c_link_timeout(reinterpret_cast<tL2C_LCB*>(p_tle->param));
      break;
    case BTU_TTYPE_L2CAP_CHNL: {
      auto* p_ccb = reinterpret_cast<tL2C_CCB*>(p_tle->param);
      // The ERTM timer of a channel being reconfigured is not the channel
      // timer: it must not end the channel; it runs again once it is open.
      if (p_tle == &p_ccb->fcrb.mon_retrans_timer && p_ccb->chnl_state != CST_OPEN) {
        l2c_fcr_start_timer(p_ccb);
        break;
      }
      l2c_csm_execute(p_ccb, L2CEVT_TIMEOUT, nullptr);
      break;
    }
    case BTU_TTYPE_L2CAP_HOLD:
      l2c_process_held_packets(TRUE);
      break;
    case BTU_TTYPE_L2CAP_FCR_ACK:
      // Acknowledgement timers raise an event of their own, so the state machine can tell them
      // from a channel that has timed out.
      l2c_csm_execute(reinterpret_cast<tL2C_CCB*>(p_tle->param), L2CEVT_ACK_TIMEOUT, nullptr);
      break;
    case BTU_TTYPE_L2CAP_INFO:
      l2c_info_timeout(reinterpret_cast<tL2C_LCB*>(p_tle->param));
      break;
  }
}
