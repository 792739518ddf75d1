// L2CAP pools and lookups, the channel priority lists and the signalling
// builders.
#include <cstring>

#include "devmgr/btm_api.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// The controller's ACL packet size less the HCI header, which leaves the room for L2CAP bytes;
// l2cu_send_peer_echo_rsp bounds its answer by it.
uint16_t acl_pkt_data_size() { return static_cast<uint16_t>(BTU_AclPktSize() - HCI_ACL_HDR); }

// No channel is named here: a signalling packet belongs to the link as a whole and arrives with
// its headers already written.
void send_cmd(tL2C_LCB* p_lcb, BT_HDR* p) { l2c_link_check_send_pkts(p_lcb, nullptr, p); }

// Appends the options that are present as type, length and value. The caller sizes the packet with
// cfg_opts_len beforehand, so an option added or changed here needs the same change there.
void write_cfg_opts(hvp::ByteWriter& w, const tL2CAP_CFG_INFO* c, const tL2C_CCB* p_ccb, bool is_rsp) {
  if (c->mtu_present) {
    w.u8(L2CAP_CFG_TYPE_MTU);
    w.u8(2);
    w.u16le(c->mtu);
  }
  if (c->flush_to_present) {
    w.u8(L2CAP_CFG_TYPE_FLUSH_TOUT);
    w.u8(2);
    w.u16le(c->flush_to);
  }
  if (c->qos_present) {
    w.u8(L2CAP_CFG_TYPE_QOS);
    // Two single bytes and five 32-bit fields: 2 + 20 = 22.
    w.u8(22);
    w.u8(c->qos.qos_flags);
    w.u8(c->qos.service_type);
    w.u32le(c->qos.token_rate);
    w.u32le(c->qos.token_bucket_size);
    w.u32le(c->qos.peak_bandwidth);
    w.u32le(c->qos.latency);
    w.u32le(c->qos.delay_variation);
  }
  if (c->fcr_present) {
    w.u8(L2CAP_CFG_TYPE_FCR);
    w.u8(9);
    w.u8(c->fcr.mode);
    w.u8(c->fcr.tx_win_sz);
    w.u8(c->fcr.max_transmit);
    // A response carries the time-outs from our own configuration of the channel, while a request
    // carries those in the given block.
    w.u16le(is_rsp ? p_ccb->our_cfg.fcr.rtrans_tout : c->fcr.rtrans_tout);
    w.u16le(is_rsp ? p_ccb->our_cfg.fcr.mon_tout : c->fcr.mon_tout);
    w.u16le(c->fcr.mps);
  }
  // FCS goes out in requests only; cfg_opts_len makes the same exception, or the written bytes and
  // the announced length would differ.
  if (!is_rsp && c->fcs_present) {
    w.u8(L2CAP_CFG_TYPE_FCS);
    w.u8(1);
    w.u8(c->fcs);
  }
  if (c->ext_flow_spec_present) {
    w.u8(L2CAP_CFG_TYPE_EXT_FLOW);
    w.u8(16);
    w.u8(c->ext_flow_spec.id);
    w.u8(c->ext_flow_spec.stype);
    w.u16le(c->ext_flow_spec.max_sdu_size);
    w.u32le(c->ext_flow_spec.sdu_inter_time);
    w.u32le(c->ext_flow_spec.access_latency);
    w.u32le(c->ext_flow_spec.flush_timeout);
  }
}

// Each step adds the option's value length plus two bytes for its type and length. A request with
// MTU and FCR gives 4 + 11 = 15, and with the 4 fixed bytes of a configuration request the command
// length is 19.
uint16_t cfg_opts_len(const tL2CAP_CFG_INFO* c, bool is_rsp) {
  uint16_t n = 0;
  if (c->mtu_present) n += 4;
  if (c->flush_to_present) n += 4;
  if (c->qos_present) n += 24;
  if (c->fcr_present) n += 11;
  if (!is_rsp && c->fcs_present) n += 3;
  if (c->ext_flow_spec_present) n += 18;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------------

tL2C_LCB* l2cu_allocate_lcb(const BD_ADDR p_bd_addr, BOOLEAN is_bonding) {
  // Takes the first free block and returns null when the pool is used up. A link handed out is
  // counted as active and the buffer shares are worked out anew; l2cu_release_lcb undoes both.
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use) continue;
    // The H4 reader's hooks look links up by handle: the block is cleared
    // and given its handle under the kernel lock they take.
    GKI_disable();
    l = tL2C_LCB{};
    l.in_use = TRUE;
    // Stays invalid until l2cu_set_lcb_handle stores the real one, so a lookup by a real handle
    // cannot hit this link early.
    l.handle = L2C_INVALID_HANDLE;
    GKI_enable();
    std::memcpy(l.remote_bd_addr, p_bd_addr, BD_ADDR_LEN);
    l.link_state = LINK_IDLE;
    l.link_flush_tout = 0xFFFF;
    // The timers carry the block's address, from which the link can be recovered when one expires.
    l.timer_entry.param = reinterpret_cast<uintptr_t>(&l);
    l.info_timer_entry.param = reinterpret_cast<uintptr_t>(&l);
    l.idle_timeout = l2cb.idle_timeout;
    // l2cu_next_id increments before it returns, so the first request on a link goes out with
    // identifier 2.
    l.id = 1;
    l.is_bonding = is_bonding;
    GKI_init_q(&l.link_xmit_data_q);
    l2cb.num_links_active++;
    l2c_link_adjust_allocation();
    return &l;
  }
  return nullptr;
}

void l2cu_set_lcb_handle(tL2C_LCB* p_lcb, uint16_t handle) {
  // The lock is the one the H4 reader's hooks take for their lookup by handle.
  GKI_disable();
  p_lcb->handle = handle;
  GKI_enable();
}

void l2cu_release_lcb(tL2C_LCB* p_lcb) {
  // Out of the H4 reader's sight first. A frame it is filling right now is
  // handed to its side, which frees it at its next call; one that waits for
  // a continuation is not touched by the reader outside the hooks.
  GKI_disable();
  p_lcb->in_use = FALSE;
  if (p_lcb->p_hcit_rcv_acl != nullptr) {
    if (l2cb.p_cur_hcit_lcb == p_lcb) {
      // No other orphan is left: the reader's next call frees one before it
      // names another link as the one it fills.
      l2cb.p_rx_orphan = p_lcb->p_hcit_rcv_acl;
    } else {
      GKI_freebuf(p_lcb->p_hcit_rcv_acl);
    }
    p_lcb->p_hcit_rcv_acl = nullptr;
  }
  // This also covers the case where the reader's current link has no frame attached; the pointer
  // must not outlive the link.
  if (l2cb.p_cur_hcit_lcb == p_lcb) l2cb.p_cur_hcit_lcb = nullptr;
  GKI_enable();
  p_lcb->is_bonding = FALSE;
  // Both timers hold this block's address, so one left running could expire against a block that
  // is free or already serves another link.
  btu_stop_timer(&p_lcb->timer_entry);
  btu_stop_timer(&p_lcb->info_timer_entry);
  // Whatever way the link ends, what the controller had not acknowledged
  // for it comes back to the window.
  l2c_link_return_unacked(p_lcb);
  for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
    tL2C_CCB* p_fccb = p_lcb->p_fixed_ccbs[i];
    if (p_fccb == nullptr) continue;
    // The slot is emptied before the release and the callback, so neither can reach the freed
    // channel through the link.
    p_lcb->p_fixed_ccbs[i] = nullptr;
    l2cu_release_ccb(p_fccb);
    if (l2cb.fixed_reg[i].pL2CA_FixedConn_Cb != nullptr) l2cb.fixed_reg[i].pL2CA_FixedConn_Cb(p_lcb->remote_bd_addr, FALSE);
  }
  // From here the dynamic channels are released one at a time from the head; each release moves
  // p_first_ccb on, which ends the loop. As in_use is already FALSE, l2cu_release_ccb skips the
  // work it does for a live link that loses a channel.
  l2c_amp_release_lcb(p_lcb);
  while (p_lcb->p_first_ccb != nullptr) l2cu_release_ccb(p_lcb->p_first_ccb);
  // The state is still the one the link had when the release began, so a link that never came up
  // is not reported as removed.
  if (p_lcb->link_state == LINK_CONNECTED || p_lcb->link_state == LINK_DISCONNECTING) {
    btm_acl_removed(p_lcb->remote_bd_addr);
  }
  while (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q)) GKI_freebuf(GKI_dequeue(&p_lcb->link_xmit_data_q));
  // The test keeps the count from wrapping below zero.
  if (l2cb.num_links_active >= 1) l2cb.num_links_active--;
  l2c_link_adjust_allocation();
  if (p_lcb->p_echo_rsp_cb != nullptr) {
    tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb;
    // Cleared before the call, so the result is reported once even if the callback leads back here
    // or sets a new one.
    p_lcb->p_echo_rsp_cb = nullptr;
    cb(L2CAP_PING_RESULT_NO_LINK);
  }
}

tL2C_LCB* l2cu_find_lcb_by_bd_addr(const BD_ADDR p_bd_addr) {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    // A released block keeps its old address, so in_use has to be tested along with it.
    if (l.in_use && std::memcmp(l.remote_bd_addr, p_bd_addr, BD_ADDR_LEN) == 0) return &l;
  }
  return nullptr;
}

tL2C_LCB* l2cu_find_lcb_by_handle(uint16_t handle) {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    // Released blocks keep their last handle too, and the controller may give the same handle to a
    // later link.
    if (l.in_use && l.handle == handle) return &l;
  }
  return nullptr;
}

// Returns the first match in pool order; other links in the same state go unseen.
tL2C_LCB* l2cu_find_lcb_by_state(uint8_t state) {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use && l.link_state == state) return &l;
  }
  return nullptr;
}

BOOLEAN l2cu_lcb_disconnecting() {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    // A link without dynamic channels counts as going away, just like one already being taken
    // down.
    if (l.p_first_ccb == nullptr || l.link_state == LINK_DISCONNECTING) return TRUE;
    // First and last being the same block means exactly one channel is left, and it is only
    // waiting for its disconnect to finish.
    if (l.p_first_ccb == l.p_last_ccb && (l.p_first_ccb->chnl_state == CST_W4_L2CAP_DISCONNECT_RSP ||
                                          l.p_first_ccb->chnl_state == CST_W4_L2CA_DISCONNECT_RSP)) {
      return TRUE;
    }
  }
  return FALSE;
}

// The role is a setting of the whole stack, so the link passed in makes no difference.
uint8_t l2cu_get_conn_role(tL2C_LCB*) { return l2cb.desire_role; }

void l2cu_adj_id(tL2C_LCB* p_lcb, uint8_t adj_mask) {
  // Identifier 0 is not allowed in L2CAP signalling, so a counter that wraps from 255 to 0 moves
  // on to 1.
  if ((adj_mask & 0x02) && p_lcb->id == 0) p_lcb->id = 1;
}

void l2cu_set_non_flushable_pbf(BOOLEAN supported) {
  // The value is OR-ed with the connection handle in the ACL header, where bits 12 and 13 are the
  // packet boundary flag. 0x0000 marks the first packet of a non-flushable PDU; 0x2000 is the
  // ordinary start, for controllers without that feature.
  l2cb.non_flushable_pbf = supported ? 0x0000 : 0x2000;
}

// ---------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------

tL2C_RCB* l2cu_allocate_rcb(uint16_t psm) {
  for (tL2C_RCB& r : l2cb.rcb_pool) {
    if (r.in_use) continue;
    // l2cu_release_rcb resets only in_use and psm, so the rest of the previous owner's
    // registration, callbacks included, is wiped here.
    r = tL2C_RCB{};
    r.in_use = TRUE;
    r.psm = psm;
    return &r;
  }
  return nullptr;
}

void l2cu_release_rcb(tL2C_RCB* p_rcb) {
  p_rcb->in_use = FALSE;
  p_rcb->psm = 0;
}

tL2C_RCB* l2cu_find_rcb_by_psm(uint16_t psm) {
  for (tL2C_RCB& r : l2cb.rcb_pool) {
    // Released blocks hold PSM 0, so without the in_use test a search for 0 would return a free
    // one.
    if (r.in_use && r.psm == psm) return &r;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

tL2C_CCB* l2cu_allocate_ccb(tL2C_LCB* p_lcb, uint16_t cid) {
  tL2C_CCB* p_ccb;
  // CID 0 lets the pool choose and takes the head of the free list. Any other value asks for one
  // particular block, since a dynamic CID is the base plus the block's pool index: base + 3 is
  // ccb_pool[3].
  if (cid == 0) {
    p_ccb = l2cb.p_free_ccb_first;
    if (p_ccb == nullptr) return nullptr;
    l2cb.p_free_ccb_first = p_ccb->p_next_ccb;
    if (l2cb.p_free_ccb_first == nullptr) l2cb.p_free_ccb_last = nullptr;
  } else {
    // Checked before the subtraction below, which would otherwise index outside the pool.
    if (cid < L2CAP_BASE_APPL_CID || cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
    tL2C_CCB* p_want = &l2cb.ccb_pool[cid - L2CAP_BASE_APPL_CID];
    tL2C_CCB* p_prev = nullptr;
    // The walk remembers the predecessor itself, because taking the head of the free list leaves
    // the new head's p_prev_ccb as it was.
    for (p_ccb = l2cb.p_free_ccb_first; p_ccb != nullptr && p_ccb != p_want; p_ccb = p_ccb->p_next_ccb) p_prev = p_ccb;
    if (p_ccb == nullptr) {
      L2C_WARNING("l2cu_allocate_ccb: could not find CCB for CID 0x%04x in the free list", cid);
      return nullptr;
    }
    if (p_prev == nullptr) {
      l2cb.p_free_ccb_first = p_ccb->p_next_ccb;
    } else {
      p_prev->p_next_ccb = p_ccb->p_next_ccb;
    }
    // Without this the next release would append behind a block that is no longer free.
    if (l2cb.p_free_ccb_last == p_ccb) l2cb.p_free_ccb_last = p_prev;
  }
  // A block taken by its CID keeps config_done across the clearing below; one taken from the head
  // starts at 0.
  const uint8_t config_done = cid != 0 ? p_ccb->config_done : 0;
  *p_ccb = tL2C_CCB{};
  p_ccb->config_done = config_done;
  p_ccb->in_use = TRUE;
  // Derived from the block's position, which is what lets l2cu_find_ccb_by_cid index the pool
  // directly.
  p_ccb->local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + (p_ccb - l2cb.ccb_pool));
  p_ccb->p_lcb = p_lcb;
  p_ccb->chnl_state = CST_CLOSED;
  // Must be set before l2cu_enqueue_ccb runs, which sorts the channel by it.
  p_ccb->ccb_priority = L2CAP_CHNL_PRIORITY_LOW;
  p_ccb->tx_data_rate = 1;
  p_ccb->rx_data_rate = 1;
  p_ccb->buff_quota = 2;
  // Both directions start from the same defaults, which configuration then changes.
  for (tL2CAP_CFG_INFO* c : {&p_ccb->our_cfg, &p_ccb->peer_cfg}) {
    c->mtu = L2CAP_DEFAULT_MTU;
    c->flush_to = L2CAP_DEFAULT_FLUSH_TO;
    c->qos.service_type = 1;
    c->qos.latency = 0xFFFFFFFF;
    c->qos.delay_variation = 0xFFFFFFFF;
  }
  p_ccb->ertm_info = {L2CAP_FCR_BASIC_MODE, L2CAP_FCR_CHAN_OPT_BASIC, L2CAP_DEFAULT_POOL, L2CAP_DEFAULT_POOL,
                      L2CAP_DEFAULT_POOL, L2CAP_DEFAULT_POOL};
  p_ccb->max_rx_sdu = L2CAP_MTU_SIZE;
  p_ccb->out_mps = static_cast<uint16_t>(GKI_get_pool_bufsize(L2CAP_DEFAULT_POOL) - 32);
  p_ccb->mode_retries_left = 2;
  p_ccb->timer_entry.param = reinterpret_cast<uintptr_t>(p_ccb);
  GKI_init_q(&p_ccb->xmit_hold_q);
  // A null link comes from l2cu_initialize_fixed_ccb, which attaches the link itself later; such a
  // channel never enters the link's list of dynamic channels.
  if (p_lcb != nullptr) {
    l2cu_enqueue_ccb(p_ccb);
    // A connected link with a channel has no idle time-out (the last
    // channel's release starts it again); a pairing's 120 s timer left
    // running kept the tick, and the wake lock, going for two minutes. The
    // timer of a link still being set up, or of an Echo awaiting its
    // answer, stays.
    if (p_lcb->link_state == LINK_CONNECTED && p_lcb->p_echo_rsp_cb == nullptr) btu_stop_timer(&p_lcb->timer_entry);
  }
  // Another channel is in use now, so the buffer shares are worked out again, also for a channel
  // without a link.
  l2c_link_adjust_chnl_allocation();
  return p_ccb;
}

void l2cu_release_ccb(tL2C_CCB* p_ccb) {
  // A second release would put the block on the free list twice, and two channels could then get
  // the same CID.
  if (!p_ccb->in_use) return;
  // Both pointers are kept because the block's own copies are cleared further down.
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  tL2C_RCB* p_rcb = p_ccb->p_rcb;
  if (p_rcb != nullptr && p_rcb->psm != p_rcb->real_psm) btm_sec_clr_service_by_psm(p_rcb->psm);
  btu_stop_timer(&p_ccb->timer_entry);
  l2c_amp_ccb_released(p_ccb);
  while (!GKI_queue_is_empty(&p_ccb->xmit_hold_q)) GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
  l2c_fcr_cleanup(p_ccb);
  // Fixed channels are told by their low CID: they were never enqueued, so there is nothing to
  // unlink.
  if (p_lcb != nullptr && p_ccb->local_cid >= L2CAP_BASE_APPL_CID) {
    // Has to come while in_use and p_lcb are still set, because l2cu_dequeue_ccb refuses a channel
    // without them.
    l2cu_dequeue_ccb(p_ccb);
    p_ccb->p_lcb = nullptr;
  }
  if (p_lcb != nullptr && p_lcb->p_pending_ccb == p_ccb) p_lcb->p_pending_ccb = nullptr;
  p_ccb->p_next_ccb = nullptr;
  // The block joins the tail of the free list, so its CID is reused as late as possible. With
  // blocks 3 and 4 free, releasing 1 makes the next allocations take 3, 4 and then 1.
  p_ccb->p_prev_ccb = l2cb.p_free_ccb_last;
  if (l2cb.p_free_ccb_last != nullptr) {
    l2cb.p_free_ccb_last->p_next_ccb = p_ccb;
  } else {
    l2cb.p_free_ccb_first = p_ccb;
  }
  l2cb.p_free_ccb_last = p_ccb;
  p_ccb->in_use = FALSE;
  p_ccb->p_rcb = nullptr;
  // Only a live, connected link reacts. When its last dynamic channel goes, l2cu_no_dynamic_ccbs
  // decides what follows; otherwise the channels that remain share the buffers anew.
  // l2cu_release_lcb clears in_use first and so stays out of this.
  if (p_lcb != nullptr && p_lcb->in_use && p_lcb->link_state == LINK_CONNECTED) {
    if (p_lcb->p_first_ccb == nullptr) {
      l2cu_no_dynamic_ccbs(p_lcb);
    } else {
      l2c_link_adjust_chnl_allocation();
    }
  }
}

tL2C_CCB* l2cu_find_ccb_by_cid(tL2C_LCB* p_lcb, uint16_t local_cid) {
  // The range test guards the pool index on the next line.
  if (local_cid < L2CAP_BASE_APPL_CID || local_cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
  tL2C_CCB* p = &l2cb.ccb_pool[local_cid - L2CAP_BASE_APPL_CID];
  // A fixed channel's block sits in the same pool under its fixed CID.
  if (!p->in_use || p->local_cid != local_cid) return nullptr;
  // A null link means the caller accepts the channel on whichever link it is.
  if (p_lcb != nullptr && p->p_lcb != p_lcb) return nullptr;
  return p;
}

tL2C_CCB* l2cu_find_ccb_by_remote_cid(tL2C_LCB* p_lcb, uint16_t remote_cid) {
  // The peer picks these CIDs, so they are unique only within one link and have to be searched
  // for. Fixed channels are not on this list.
  for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr; p = p->p_next_ccb) {
    if (p->in_use && p->remote_cid == remote_cid) return p;
  }
  return nullptr;
}

void l2cu_enqueue_ccb(tL2C_CCB* p_ccb) {
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  if (!p_ccb->in_use || p_lcb == nullptr) {
    L2C_ERROR("l2cu_enqueue_ccb  CID: 0x%04x ERROR in_use: %u  p_lcb: %p  p_llcb: %p", p_ccb->local_cid, p_ccb->in_use,
              static_cast<void*>(p_lcb), nullptr);
    return;
  }
  // All dynamic channels of a link share one list sorted by priority, the smaller number first,
  // and rr_serv[pri] points at the first channel of its group. Both must change together.
  const uint8_t pri = p_ccb->ccb_priority;
  tL2C_RR_SERV& rr = p_lcb->rr_serv[pri];
  if (rr.p_first_ccb == nullptr) {
    rr.p_first_ccb = p_ccb;
    rr.p_serve_ccb = p_ccb;
    // The first channel of a group sets the quota: 15, 10 and 5 for priorities 0, 1 and 2.
    rr.quota = static_cast<uint8_t>(15 - 5 * pri);
  }
  rr.num_ccb++;
  // The walk passes channels of equal priority, so a newcomer goes behind its peers. With 0, 1, 1,
  // 2 in the list, a new 1 lands just before the 2, and the group's first channel stays the same.
  tL2C_CCB* p = p_lcb->p_first_ccb;
  while (p != nullptr && p->ccb_priority <= pri) p = p->p_next_ccb;
  if (p == nullptr) {  // at the tail
    p_ccb->p_prev_ccb = p_lcb->p_last_ccb;
    p_ccb->p_next_ccb = nullptr;
    if (p_lcb->p_last_ccb != nullptr) {
      p_lcb->p_last_ccb->p_next_ccb = p_ccb;
    } else {
      p_lcb->p_first_ccb = p_ccb;
    }
    p_lcb->p_last_ccb = p_ccb;
  } else {  // before p
    p_ccb->p_next_ccb = p;
    p_ccb->p_prev_ccb = p->p_prev_ccb;
    if (p->p_prev_ccb != nullptr) {
      p->p_prev_ccb->p_next_ccb = p_ccb;
    } else {
      p_lcb->p_first_ccb = p_ccb;
    }
    p->p_prev_ccb = p_ccb;
  }
}

void l2cu_dequeue_ccb(tL2C_CCB* p_ccb) {
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  if (!p_ccb->in_use || p_lcb == nullptr || p_lcb->p_first_ccb == nullptr) {
    L2C_ERROR("l2cu_dequeue_ccb  CID: 0x%04x ERROR in_use: %u  p_lcb: %p", p_ccb->local_cid, p_ccb->in_use,
              static_cast<void*>(p_lcb));
    return;
  }
  // The group is adjusted before the unlinking below, because it still needs the channel's
  // p_next_ccb.
  tL2C_RR_SERV& rr = p_lcb->rr_serv[p_ccb->ccb_priority];
  if (rr.num_ccb > 0) rr.num_ccb--;
  if (rr.num_ccb > 0) {
    // As the list is grouped by priority and the group still has members, the channel after its
    // first one belongs to it as well.
    if (rr.p_first_ccb == p_ccb) rr.p_first_ccb = p_ccb->p_next_ccb;
    // Comes after the line above, so that service restarts at the new first channel and not at the
    // one leaving.
    if (rr.p_serve_ccb == p_ccb) rr.p_serve_ccb = rr.p_first_ccb;
  } else {
    rr.p_first_ccb = nullptr;
    rr.p_serve_ccb = nullptr;
  }
  if (p_ccb->p_prev_ccb != nullptr) {
    p_ccb->p_prev_ccb->p_next_ccb = p_ccb->p_next_ccb;
  } else {
    p_lcb->p_first_ccb = p_ccb->p_next_ccb;
  }
  if (p_ccb->p_next_ccb != nullptr) {
    p_ccb->p_next_ccb->p_prev_ccb = p_ccb->p_prev_ccb;
  } else {
    p_lcb->p_last_ccb = p_ccb->p_prev_ccb;
  }
  // Cleared so that the detached channel keeps no path into the link's list.
  p_ccb->p_next_ccb = nullptr;
  p_ccb->p_prev_ccb = nullptr;
}

void l2cu_change_pri_ccb(tL2C_CCB* p_ccb, uint8_t priority) {
  if (p_ccb->ccb_priority == priority) return;
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  // Without a link the channel is on no list, so the number alone changes.
  if (p_lcb == nullptr) {
    p_ccb->ccb_priority = priority;
    return;
  }
  // No neighbour on either side means this is the link's only dynamic channel: its place in the
  // list stays, and just the service record moves from the old priority to the new one.
  if (p_ccb->p_next_ccb == nullptr && p_ccb->p_prev_ccb == nullptr) {
    p_lcb->rr_serv[p_ccb->ccb_priority] = tL2C_RR_SERV{};
    p_ccb->ccb_priority = priority;
    p_lcb->rr_serv[priority] = {p_ccb, p_ccb, 1, static_cast<uint8_t>(15 - 5 * priority)};
    return;
  }
  // The priority has to change between the two calls, because each picks the service group by its
  // current value: the old group must lose the channel and the new one gain it.
  l2cu_dequeue_ccb(p_ccb);
  p_ccb->ccb_priority = priority;
  l2cu_enqueue_ccb(p_ccb);
}

BOOLEAN l2cu_initialize_fixed_ccb(tL2C_LCB* p_lcb, uint16_t fixed_cid, const tL2CAP_FCR_OPTS* p_fcr) {
  // The caller must pass a CID in the fixed range, since the index is used without a further test.
  const int i = fixed_cid - L2CAP_FIRST_FIXED_CHNL;
  // A second call for the same channel succeeds and leaves it as it is; p_fcr is not applied
  // again.
  if (p_lcb->p_fixed_ccbs[i] != nullptr) return TRUE;
  // The last free block: dynamic channels keep getting their CIDs from
  // the first ones, whether a fixed channel came up before them or not.
  tL2C_CCB* p_last = l2cb.p_free_ccb_last;
  // Passing the last block's own CID makes l2cu_allocate_ccb pick exactly that block, and the null
  // link keeps it off the dynamic list.
  tL2C_CCB* p_ccb =
      p_last != nullptr ? l2cu_allocate_ccb(nullptr, static_cast<uint16_t>(L2CAP_BASE_APPL_CID + (p_last - l2cb.ccb_pool)))
                        : nullptr;
  if (p_ccb == nullptr) return FALSE;
  // The AMP manager's channel runs on every link and leaves its idle timer
  // as the link's users set it.
  if (fixed_cid != L2CAP_AMP_MGR_CID) btu_stop_timer(&p_lcb->timer_entry);
  // Overwrites the CID derived from the pool index. l2cu_find_ccb_by_cid then no longer returns
  // this block for its dynamic CID, and l2cu_release_ccb knows it as a fixed channel.
  p_ccb->local_cid = fixed_cid;
  p_ccb->remote_cid = fixed_cid;
  p_ccb->is_flushable = FALSE;
  if (p_fcr != nullptr) {
    p_ccb->peer_cfg.fcr = *p_fcr;
    p_ccb->our_cfg.fcr = *p_fcr;
    p_ccb->ertm_info = {p_fcr->mode, 0, L2CAP_DEFAULT_POOL, L2CAP_DEFAULT_POOL, L2CAP_DEFAULT_POOL, L2CAP_DEFAULT_POOL};
    // A third of the transmit window, rounded down: a window of 10 gives 3.
    p_ccb->max_held_acks = static_cast<uint16_t>(p_fcr->tx_win_sz / 3);
  }
  p_lcb->p_fixed_ccbs[i] = p_ccb;
  // On a link still coming up the channel stays closed until l2cu_process_fixed_chnl_resp opens
  // it.
  if (p_lcb->link_state == LINK_CONNECTED) p_ccb->chnl_state = CST_OPEN;
  p_ccb->p_lcb = p_lcb;
  p_ccb->fixed_chnl_idle_tout = l2cb.fixed_reg[i].default_idle_tout;
  return TRUE;
}

void l2cu_process_fixed_chnl_resp(tL2C_LCB* p_lcb) {
  for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
    const tL2CAP_FIXED_CHNL_REG& reg = l2cb.fixed_reg[i];
    if (reg.pL2CA_FixedConn_Cb == nullptr) continue;
    const uint16_t cid = static_cast<uint16_t>(i + L2CAP_FIRST_FIXED_CHNL);
    // Bit n of the peer's first mask byte stands for fixed CID n.
    if (p_lcb->peer_chnl_mask[0] & (1u << cid)) {
      if (p_lcb->p_fixed_ccbs[i] != nullptr) p_lcb->p_fixed_ccbs[i]->chnl_state = CST_OPEN;
      // The user hears of the peer's support even where no channel block has been set up yet.
      reg.pL2CA_FixedConn_Cb(p_lcb->remote_bd_addr, TRUE);
    } else if (p_lcb->p_fixed_ccbs[i] != nullptr) {
      tL2C_CCB* p = p_lcb->p_fixed_ccbs[i];
      p_lcb->p_fixed_ccbs[i] = nullptr;
      l2cu_release_ccb(p);
      reg.pL2CA_FixedConn_Cb(p_lcb->remote_bd_addr, FALSE);
    }
  }
}

void l2cu_resubmit_pending_sec_req(const uint8_t* p_bda) {
  // An address limits the retry to one link; null runs it over every link in use.
  if (p_bda != nullptr) {
    tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bda);
    if (p_lcb == nullptr) {
      L2C_WARNING("l2cu_resubmit_pending_sec_req - unknown BD_ADDR");
      return;
    }
    for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr;) {
      // Read before the event runs, because handling it may release the channel, and its
      // p_next_ccb then belongs to the free list.
      tL2C_CCB* p_next = p->p_next_ccb;
      l2c_csm_execute(p, L2CEVT_SEC_RE_SEND_CMD, nullptr);
      p = p_next;
    }
    return;
  }
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    for (tL2C_CCB* p = l.p_first_ccb; p != nullptr;) {
      // Saved early for the same reason as in the single-link loop.
      tL2C_CCB* p_next = p->p_next_ccb;
      l2c_csm_execute(p, L2CEVT_SEC_RE_SEND_CMD, nullptr);
      p = p_next;
    }
  }
}

// ---------------------------------------------------------------------------
// Signalling builders
// ---------------------------------------------------------------------------

hvp::ByteWriter l2cu_cmd_writer(BT_HDR* p, uint16_t len) {
  // Starts behind the 12 header bytes that l2cu_build_header wrote, 4 each for ACL, L2CAP and
  // command. The length must be the one given to that call, as nothing is checked again here.
  return hvp::ByteWriter(bt_hdr_data(p) + HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + L2CAP_CMD_OVERHEAD, len);
}

uint8_t l2cu_next_id(tL2C_LCB* p_lcb) {
  p_lcb->id++;
  // Skips 0 after a wrap, so the identifiers run 1 to 255 and start over.
  l2cu_adj_id(p_lcb, 0x02);
  return p_lcb->id;
}

// A third of the pool, rounded up: 10 buffers give (10 + 2) / 3 = 4.
uint16_t L2CA_AnswerFloor(uint8_t pool_id) { return static_cast<uint16_t>((GKI_poolcount(pool_id) + 2) / 3); }

BT_HDR* L2CA_AllocAnswerBuf(uint8_t pool_id) {
  // Answers stop while this many buffers are still free, so a peer that keeps asking cannot take
  // those our own requests need. In a pool of 10, an answer gets a buffer with 5 free but not with
  // 4.
  if (GKI_poolcount(pool_id) == 0 || GKI_poolfreecount(pool_id) <= L2CA_AnswerFloor(pool_id)) return nullptr;
  void* p = GKI_getpoolbuf(pool_id);
  if (p != nullptr && GKI_get_buf_size(p) != GKI_get_pool_bufsize(pool_id)) {
    GKI_freebuf(p);  // the pool ran out under us: never another pool's
    p = nullptr;
  }
  return static_cast<BT_HDR*>(p);
}

void L2CA_CountDroppedAnswer(const char* what) {
  // The count covers every drop, while the log line is limited in rate.
  ++l2cb.answers_dropped;
  LOGMSG_LIMITED(kL2cWarn, "L2CAP - answer to peer dropped (%s), %u so far", what, l2cb.answers_dropped);
}

uint32_t L2CA_DroppedAnswers() { return l2cb.answers_dropped; }

namespace {

// Signalling packets waiting on the link's queue (data carries its CID).
uint16_t queued_sig(tL2C_LCB* p_lcb) {
  uint16_t n = 0;
  for (void* p = GKI_getfirst(&p_lcb->link_xmit_data_q); p != nullptr; p = GKI_getnext(p)) {
    // l2cu_build_header sets event to 0, which is what marks a packet as signalling here.
    if (static_cast<BT_HDR*>(p)->event == 0) ++n;
  }
  return n;
}

// Responses and rejects (odd codes) answer the peer: they come from the
// answer share, within the bounds per C-frame and per link. Our own
// requests are bounded by what this side does.
BT_HDR* sig_buf(tL2C_LCB* p_lcb, uint8_t cmd) {
  if ((cmd & 0x01) == 0) return static_cast<BT_HDR*>(GKI_getpoolbuf(L2CAP_CMD_POOL_ID));
  // The allowance per received packet counts only while one is being handled; an answer sent at
  // another time meets just the two limits below.
  if (l2cb.in_sig_rx && l2cb.sig_answers_left == 0) {
    L2CA_CountDroppedAnswer("too many in one packet");
    return nullptr;
  }
  if (queued_sig(p_lcb) >= L2CAP_MAX_LINK_SIG_QUEUE) {
    L2CA_CountDroppedAnswer("link queue full");
    return nullptr;
  }
  BT_HDR* p = L2CA_AllocAnswerBuf(L2CAP_CMD_POOL_ID);
  if (p == nullptr) {
    L2CA_CountDroppedAnswer("share of pool spent");
    return nullptr;
  }
  // Charged only once a buffer is in hand, so a failed attempt does not use up the allowance.
  if (l2cb.in_sig_rx) --l2cb.sig_answers_left;
  return p;
}

}  // namespace

BT_HDR* l2cu_build_header(tL2C_LCB* p_lcb, uint16_t len, uint8_t cmd, uint8_t id) {
  // On success the caller gets all three headers filled in and the payload unwritten; it writes
  // exactly len bytes and passes the packet on. Null means nothing is to be sent.
  BT_HDR* p = sig_buf(p_lcb, cmd);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cErr, "l2cu_build_header - no buffer");
    return nullptr;
  }
  const uint16_t total = static_cast<uint16_t>(HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + L2CAP_CMD_OVERHEAD + len);
  if (static_cast<uint32_t>(total) + BT_HDR_SIZE > GKI_get_buf_size(p)) {
    GKI_freebuf(p);
    return nullptr;
  }
  p->offset = L2CAP_SEND_CMD_OFFSET;
  p->len = total;
  p->layer_specific = 0;
  p->event = 0;
  // Each length field counts only what follows its own header. For a payload of 8 the packet has
  // 20 bytes, the ACL length is 16, the L2CAP length 12 and the command length 8.
  hvp::ByteWriter w(bt_hdr_data(p), total);
  w.u16le(static_cast<uint16_t>(p_lcb->handle | l2cb.non_flushable_pbf));
  w.u16le(static_cast<uint16_t>(len + L2CAP_CMD_OVERHEAD + L2CAP_PKT_OVERHEAD));
  w.u16le(static_cast<uint16_t>(len + L2CAP_CMD_OVERHEAD));
  w.u16le(L2CAP_SIGNALLING_CID);
  w.u8(cmd);
  w.u8(id);
  w.u16le(len);
  return p;
}

void l2cu_send_peer_connect_req(tL2C_CCB* p_ccb) {
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  // Kept in the channel so that the peer's response can be matched to this request.
  p_ccb->local_id = l2cu_next_id(p_lcb);
  // A controller ID other than 0 turns this into the AMP form of the request, which is one byte
  // longer to carry that ID.
  const bool amp = p_ccb->create_ctrl_id != 0;
  const uint16_t len = amp ? 5 : 4;
  BT_HDR* p = l2cu_build_header(p_lcb, len, amp ? L2CAP_CMD_AMP_CONN_REQ : L2CAP_CMD_CONN_REQ, p_ccb->local_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for conn_req");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, len);
  // The peer is sent the real PSM, since psm may be a value with meaning on this side only.
  w.u16le(p_ccb->p_rcb != nullptr ? p_ccb->p_rcb->real_psm : 0);
  w.u16le(p_ccb->local_cid);
  if (amp) w.u8(p_ccb->create_ctrl_id);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_connect_rsp(tL2C_CCB* p_ccb, uint16_t result, uint16_t status) {
  if (result == L2CAP_CONN_PENDING) {
    if (p_ccb->flags & CCB_FLAG_SENT_PENDING) return;  // once per channel
    p_ccb->flags |= CCB_FLAG_SENT_PENDING;
  }
  const bool amp = p_ccb->create_ctrl_id != 0;
  // A response repeats the identifier of the peer's request, here kept in remote_id.
  BT_HDR* p = l2cu_build_header(p_ccb->p_lcb, 8, amp ? L2CAP_CMD_AMP_CONN_RSP : L2CAP_CMD_CONN_RSP, p_ccb->remote_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for conn_rsp");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, 8);
  // Our CID comes first: from the requester's view it is the destination, and its own CID the
  // source.
  w.u16le(p_ccb->local_cid);
  w.u16le(p_ccb->remote_cid);
  w.u16le(result);
  w.u16le(status);
  send_cmd(p_ccb->p_lcb, p);
}

// Works without a channel block, so a request can be refused when none was allocated. The response
// code follows the kind of request.
void l2cu_reject_connection(tL2C_LCB* p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result, uint8_t cmd) {
  const uint8_t code = cmd == L2CAP_CMD_AMP_CONN_REQ ? L2CAP_CMD_AMP_CONN_RSP : L2CAP_CMD_CONN_RSP;
  BT_HDR* p = l2cu_build_header(p_lcb, 8, code, rem_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for conn_req");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, 8);
  // No channel exists on this side, so the destination CID is 0.
  w.u16le(0);
  w.u16le(remote_cid);
  w.u16le(result);
  w.u16le(0);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_config_req(tL2C_CCB* p_ccb, const tL2CAP_CFG_INFO* p_cfg) {
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  p_ccb->local_id = l2cu_next_id(p_lcb);
  // 4 bytes for the destination CID and the flags, then the options.
  const uint16_t len = static_cast<uint16_t>(4 + cfg_opts_len(p_cfg, false));
  BT_HDR* p = l2cu_build_header(p_lcb, len, L2CAP_CMD_CONFIG_REQ, p_ccb->local_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for conn_req");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, len);
  w.u16le(p_ccb->remote_cid);
  w.u16le(p_cfg->flags);
  write_cfg_opts(w, p_cfg, p_ccb, false);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_config_rsp(tL2C_CCB* p_ccb, const tL2CAP_CFG_INFO* p_cfg) {
  // 6 bytes, as a response has a result after the CID and the flags.
  const uint16_t len = static_cast<uint16_t>(6 + cfg_opts_len(p_cfg, true));
  BT_HDR* p = l2cu_build_header(p_ccb->p_lcb, len, L2CAP_CMD_CONFIG_RSP, p_ccb->remote_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for conn_req");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, len);
  w.u16le(p_ccb->remote_cid);
  w.u16le(p_cfg->flags);
  w.u16le(p_cfg->result);
  write_cfg_opts(w, p_cfg, p_ccb, true);
  send_cmd(p_ccb->p_lcb, p);
}

void l2cu_send_peer_config_rej(tL2C_CCB* p_ccb, const uint8_t* p_data, uint16_t data_len, uint16_t rej_len) {
  // rej_len is the caller's figure for the options to be returned; it sets the room for the copy
  // below, and the headers are corrected afterwards.
  const uint16_t len = static_cast<uint16_t>(6 + rej_len);
  BT_HDR* p = l2cu_build_header(p_ccb->p_lcb, len, L2CAP_CMD_CONFIG_RSP, p_ccb->remote_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for cfg_rej");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, len);
  w.u16le(p_ccb->remote_cid);
  w.u16le(0);
  w.u16le(L2CAP_CFG_UNKNOWN_OPTIONS);
  // The unknown non-hint options of the request, whole and in order.
  hvp::ByteReader r(p_data, data_len);
  while (r.remaining() >= 2) {
    const uint8_t type = r.u8();
    const uint8_t olen = r.u8();
    // Takes the value out and moves r past it; an option that claims more bytes than the request
    // holds ends the loop.
    hvp::ByteReader v = r.sub(olen);
    if (!r.ok()) break;
    const uint8_t t = type & ~L2CAP_CFG_OPTION_HINT;
    // The hint bit is masked off for the range test. An unknown option with that bit set may be
    // ignored by the receiver, so it is not listed as rejected.
    if ((t < L2CAP_CFG_TYPE_MTU || t > L2CAP_CFG_TYPE_EXT_FLOW) && !(type & L2CAP_CFG_OPTION_HINT)) {
      // An option is copied whole or not at all.
      if (w.remaining() < 2u + olen) break;
      w.u8(type);
      w.u8(olen);
      w.bytes(v.rest());
    }
  }
  // Whatever length the reject ended with.
  const uint16_t used = static_cast<uint16_t>(w.pos());
  p->len = static_cast<uint16_t>(HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + L2CAP_CMD_OVERHEAD + used);
  // Rewrites the 12 header bytes in place, because l2cu_build_header filled them in for the
  // expected length.
  hvp::ByteWriter hw(bt_hdr_data(p), 12);
  hw.u16le(static_cast<uint16_t>(p_ccb->p_lcb->handle | 0x2000));
  hw.u16le(static_cast<uint16_t>(used + L2CAP_CMD_OVERHEAD + L2CAP_PKT_OVERHEAD));
  hw.u16le(static_cast<uint16_t>(used + L2CAP_CMD_OVERHEAD));
  hw.u16le(L2CAP_SIGNALLING_CID);
  hw.u8(L2CAP_CMD_CONFIG_RSP);
  hw.u8(p_ccb->remote_id);
  hw.u16le(used);
  send_cmd(p_ccb->p_lcb, p);
}

void l2cu_send_peer_disc_req(tL2C_CCB* p_ccb) {
  tL2C_LCB* p_lcb = p_ccb->p_lcb;
  p_ccb->local_id = l2cu_next_id(p_lcb);
  BT_HDR* p = l2cu_build_header(p_lcb, 4, L2CAP_CMD_DISC_REQ, p_ccb->local_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for disc_req");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, 4);
  w.u16le(p_ccb->remote_cid);
  w.u16le(p_ccb->local_cid);
  // Queued data leaves before the request.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    while (BT_HDR* p_sdu = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->xmit_hold_q))) {
      // The SDUs still lack their ACL header, which has to be in place before the link takes them.
      l2cu_set_acl_hci_header(p_sdu, p_ccb);
      l2c_link_check_send_pkts(p_lcb, p_ccb, p_sdu);
    }
  }
  send_cmd(p_lcb, p);
}

// Takes the CIDs as values, so it does not depend on a channel block being there.
void l2cu_send_peer_disc_rsp(tL2C_LCB* p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid) {
  BT_HDR* p = l2cu_build_header(p_lcb, 4, L2CAP_CMD_DISC_RSP, remote_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for disc_rsp");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, 4);
  w.u16le(local_cid);
  w.u16le(remote_cid);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_echo_req(tL2C_LCB* p_lcb, const uint8_t* p_data, uint16_t data_len) {
  const uint8_t id = l2cu_next_id(p_lcb);
  BT_HDR* p = l2cu_build_header(p_lcb, data_len, L2CAP_CMD_ECHO_REQ, id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for echo_req");
    return;
  }
  // An empty Echo is valid, and p_data is not touched then.
  if (data_len != 0) l2cu_cmd_writer(p, data_len).bytes(p_data, data_len);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_echo_rsp(tL2C_LCB* p_lcb, uint8_t id, const uint8_t* p_data, uint16_t data_len) {
  // The limit is the smaller of a command buffer and one ACL packet's payload, less 20 bytes for
  // headers, and never below 0.
  uint16_t maxlen = GKI_get_pool_bufsize(L2CAP_CMD_POOL_ID);
  if (acl_pkt_data_size() < maxlen) maxlen = acl_pkt_data_size();
  maxlen = maxlen > 20 ? static_cast<uint16_t>(maxlen - 20) : 0;
  // Data over the limit is left out altogether, not cut short: the peer still gets its answer, but
  // an empty one.
  if (data_len > maxlen) data_len = 0;
  BT_HDR* p = l2cu_build_header(p_lcb, data_len, L2CAP_CMD_ECHO_RSP, id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for echo_rsp");
    return;
  }
  if (data_len != 0) l2cu_cmd_writer(p, data_len).bytes(p_data, data_len);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_info_req(tL2C_LCB* p_lcb, uint16_t info_type) {
  const uint8_t id = l2cu_next_id(p_lcb);
  BT_HDR* p = l2cu_build_header(p_lcb, 2, L2CAP_CMD_INFO_REQ, id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for info_req");
    return;
  }
  l2cu_cmd_writer(p, 2).u16le(info_type);
  // Set only once the request has its buffer, so a failure above does not leave the link waiting
  // for a response. The timer bounds the wait if the peer stays silent.
  p_lcb->w4_info_rsp = TRUE;
  btu_start_timer(&p_lcb->info_timer_entry, BTU_TTYPE_L2CAP_INFO, 3);
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_info_rsp(tL2C_LCB* p_lcb, uint8_t remote_id, uint16_t info_type) {
  // Type and result take 4 bytes; the additions must match what the switch below writes. An
  // unknown type keeps the 4 bytes and gets result 1.
  uint16_t len = 4;
  if (info_type == L2CAP_CONNLESS_MTU_INFO_TYPE) len += 2;
  if (info_type == L2CAP_EXTENDED_FEATURES_INFO_TYPE) len += 4;
  if (info_type == L2CAP_FIXED_CHANNELS_INFO_TYPE) len += 8;
  BT_HDR* p = l2cu_build_header(p_lcb, len, L2CAP_CMD_INFO_RSP, remote_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for info_rsp");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, len);
  w.u16le(info_type);
  switch (info_type) {
    case L2CAP_CONNLESS_MTU_INFO_TYPE:
      w.u16le(0);
      w.u16le(L2CAP_MTU_SIZE);
      break;
    case L2CAP_EXTENDED_FEATURES_INFO_TYPE:
      w.u16le(0);
      w.u32le(L2CAP_EXTFEA_SUPPORTED_MASK);
      break;
    case L2CAP_FIXED_CHANNELS_INFO_TYPE: {
      w.u16le(0);
      // The signalling channel is always announced; each registered fixed channel adds the bit
      // with its CID's number.
      uint8_t mask = L2CAP_FIXED_CHNL_SIG_BIT;
      for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
        if (l2cb.fixed_reg[i].pL2CA_FixedConn_Cb != nullptr) mask |= static_cast<uint8_t>(1u << (i + L2CAP_FIRST_FIXED_CHNL));
      }
      w.u8(mask);
      // The mask field is 8 bytes wide, and only its first byte is used here.
      w.zeros(7);
      break;
    }
    default:
      w.u16le(1);  // not supported
      break;
  }
  send_cmd(p_lcb, p);
}

void l2cu_send_peer_cmd_reject(tL2C_LCB* p_lcb, uint16_t reason, uint8_t rem_id, uint16_t p1, uint16_t p2) {
  // The reason alone takes 2 bytes. An exceeded MTU adds p1, and an invalid CID adds both p1 and
  // p2; for other reasons the two arguments are ignored.
  uint16_t len = 2;
  if (reason == L2CAP_CMD_REJ_MTU_EXCEEDED) len += 2;
  if (reason == L2CAP_CMD_REJ_INVALID_CID) len += 4;
  BT_HDR* p = l2cu_build_header(p_lcb, len, L2CAP_CMD_REJECT, rem_id);
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - no buffer for cmd_rej");
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, len);
  w.u16le(reason);
  // The length already encodes the reason, so it decides which arguments follow.
  if (len >= 4) w.u16le(p1);
  if (len >= 6) w.u16le(p2);
  send_cmd(p_lcb, p);
}

void l2cu_disconnect_chnl(tL2C_CCB* p_ccb) {
  // The CID and the registration are read first because the release below puts the block back in
  // the pool and clears its p_rcb.
  const uint16_t local_cid = p_ccb->local_cid;
  if (local_cid < L2CAP_BASE_APPL_CID) {
    L2C_DEBUG("L2CAP - disconnect_chnl CID: 0x%04x Ignored", local_cid);
    return;
  }
  tL2C_RCB* p_rcb = p_ccb->p_rcb;
  // Must precede the release: the request needs the channel's link and CIDs, and in basic mode it
  // also sends the data still held.
  l2cu_send_peer_disc_req(p_ccb);
  l2cu_release_ccb(p_ccb);
  // Called last, with the CID and not the block, so the user finds the channel already gone and
  // may open a new one from here.
  if (p_rcb != nullptr) p_rcb->api.pL2CA_DisconnectInd_Cb(local_cid, FALSE);
}
