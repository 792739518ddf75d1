// The L2CAP side of AMP channel moves: the AMP manager's hooks, the move
// API and the Move Channel builders. The signalling parser and the channel
// state machine drive the rest.
#include <algorithm>
#include <array>

#include "devmgr/btm_api.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcisu.h"

namespace {

// Kept across l2c_init: l2cb.is_amp_registered says whether they are in force.
tL2CAP_AMP_HOOKS amp_hooks;

constexpr uint16_t kAmpMgrCid = 3;

// Initiator CID, then a result or a controller id (n bytes, 0 for none).
void send_move_cmd(tL2C_LCB* p_lcb, uint8_t code, uint8_t id, uint16_t cid, uint16_t value, uint8_t n) {
  // The command body is the 2-byte CID plus n bytes, so a request carries 3 bytes, a response or a
  // confirmation 4 and a confirmation response 2; the header and the writer must be given the same
  // length.
  BT_HDR* p = l2cu_build_header(p_lcb, static_cast<uint16_t>(2 + n), code, id);
  if (p == nullptr) {
    L2C_WARNING("L2CAP - no buffer for move cmd %d", code);
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, static_cast<uint16_t>(2 + n));
  w.u16le(cid);
  if (n == 1) w.u8(static_cast<uint8_t>(value));
  if (n == 2) w.u16le(value);
  l2c_link_check_send_pkts(p_lcb, nullptr, p);
}

// Also refuses a channel block tied to no link, such as one from L2CA_ReserveCID, because the move
// builders use p_lcb without testing it.
tL2C_CCB* api_ccb(uint16_t lcid, const char* fn) {
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (p_ccb == nullptr || p_ccb->p_lcb == nullptr) {
    L2C_WARNING("%s - no CCB for CID: 0x%04x", fn, lcid);
    return nullptr;
  }
  return p_ccb;
}

}  // namespace

// Null until L2CA_AmpRegister has run since the last time the flag was cleared, so callers test
// the pointer before they read a hook.
const tL2CAP_AMP_HOOKS* l2c_amp_hooks() { return l2cb.is_amp_registered ? &amp_hooks : nullptr; }

void l2cu_set_active_mode(tL2C_LCB* p_lcb) {
  if (p_lcb == nullptr) return;
  const tBTM_PM_PWR_MD active{};
  BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p_lcb->remote_bd_addr, &active);
}

// A null table changes nothing. Otherwise the hooks are copied and in force before the fixed
// channel is registered, and they stay in force even when the result is FALSE, which tells only
// about that channel.
BOOLEAN L2CA_AmpRegister(const tL2CAP_AMP_HOOKS* p_hooks, void (*p_conn_cb)(const BD_ADDR, BOOLEAN),
                         void (*p_data_cb)(const BD_ADDR, BT_HDR*)) {
  if (p_hooks == nullptr) return FALSE;
  amp_hooks = *p_hooks;
  l2cb.is_amp_registered = TRUE;
  tL2CAP_FIXED_CHNL_REG reg{};
  reg.pL2CA_FixedConn_Cb = p_conn_cb;
  reg.pL2CA_FixedData_Cb = p_data_cb;
  // In field order: the mode, a transmit window of 1, up to 255 transmissions, the retransmission
  // timeout 2000, the monitor timeout 12000 and an MPS of 670.
  reg.fixed_chnl_opts = {L2CAP_FCR_ERTM_MODE, 1, 255, 2000, 12000, 670};
  reg.default_idle_tout = 0;
  return L2CA_RegisterFixedChannel(kAmpMgrCid, &reg);
}

BOOLEAN L2CA_AmpMoveChannel(uint16_t lcid, uint8_t rem_ctrl_id) {
  L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, "L2CA_AmpMoveChannel()  CID: 0x%04x  rem_ctrlr: %u", lcid, rem_ctrl_id);
  tL2C_CCB* p_ccb = api_ccb(lcid, "L2CA_AmpMoveChannel");
  if (p_ccb == nullptr) return FALSE;
  // A channel already moving is accepted too, so a request can be repeated; each one goes out with
  // a new identifier and starts the channel timer.
  if (p_ccb->chnl_state != CST_OPEN && p_ccb->chnl_state != CST_AMP_MOVING) {
    L2C_WARNING("L2CA_AmpMoveChannel - CID: 0x%04x in wrong state: %u", lcid, p_ccb->chnl_state);
    return FALSE;
  }
  l2cu_send_peer_move_req(p_ccb, rem_ctrl_id);
  p_ccb->chnl_state = CST_AMP_MOVING;
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_L2CAP_CHNL, 60);
  return TRUE;
}

BOOLEAN L2CA_AmpMoveChanRsp(uint16_t lcid, uint16_t result) {
  L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, "L2CA_AmpMoveChanRsp()  CID: 0x%04x  result: %u", lcid, result);
  tL2C_CCB* p_ccb = api_ccb(lcid, "L2CA_AmpMoveChanRsp");
  if (p_ccb == nullptr) return FALSE;
  // A response makes sense only while a move is under way. Sending it leaves the channel in
  // CST_AMP_MOVING; this call does not end the move.
  if (p_ccb->chnl_state != CST_AMP_MOVING) {
    L2C_WARNING("L2CA_AmpMoveChanRsp - CID: 0x%04x in wrong state: %u", lcid, p_ccb->chnl_state);
    return FALSE;
  }
  l2cu_send_peer_move_rsp(p_ccb, result);
  return TRUE;
}

BOOLEAN L2CA_AmpMoveChanCfm(uint16_t lcid, uint16_t result) {
  L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, "L2CA_AmpMoveChanCfm()  CID: 0x%04x  result: %u", lcid, result);
  tL2C_CCB* p_ccb = api_ccb(lcid, "L2CA_AmpMoveChanCfm");
  if (p_ccb == nullptr) return FALSE;
  // As with the response, the state is only checked here and not changed.
  if (p_ccb->chnl_state != CST_AMP_MOVING) {
    L2C_WARNING("L2CA_AmpMoveChanCfm - CID: 0x%04x in wrong state: %u", lcid, p_ccb->chnl_state);
    return FALSE;
  }
  l2cu_send_peer_move_cfm(p_ccb, result);
  return TRUE;
}

// Asks for active mode before the command is queued. The new identifier is kept in local_id, and
// the CID is the local one because this side starts the move.
void l2cu_send_peer_move_req(tL2C_CCB* p_ccb, uint8_t dest_ctrl_id) {
  l2cu_set_active_mode(p_ccb->p_lcb);
  p_ccb->local_id = l2cu_next_id(p_ccb->p_lcb);
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_REQ, p_ccb->local_id, p_ccb->local_cid, dest_ctrl_id, 1);
}

// Here the peer started the move, so the command repeats the peer's identifier and names the
// peer's CID as the initiator.
void l2cu_send_peer_move_rsp(tL2C_CCB* p_ccb, uint16_t result) {
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_RSP, p_ccb->remote_id, p_ccb->remote_cid, result, 2);
}

// A confirmation is a command of its own, not an answer, so it takes a new identifier and replaces
// the one kept from the move request.
void l2cu_send_peer_move_cfm(tL2C_CCB* p_ccb, uint16_t result) {
  p_ccb->local_id = l2cu_next_id(p_ccb->p_lcb);
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_CFM, p_ccb->local_id, p_ccb->local_cid, result, 2);
}

// The caller passes the identifier of the confirmation being answered. With n at 0 only the CID is
// written and the value is ignored.
void l2cu_send_peer_move_cfm_rsp(tL2C_CCB* p_ccb, uint8_t id) {
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_CFM_RSP, id, p_ccb->remote_cid, 0, 0);
}

// --- channels the AMP manager sets up ---------------------------------------------

namespace {

// The one AMP controller record (local controller id 1) and the logical
// links on it, with the data-block flow control of the controller.
struct tL2C_AMP_CTRL {
  // Set by L2CA_AmpAddLc; block reports and quota requests that carry another id are ignored.
  uint8_t ctrl_id;
  // Set once the block sizes have been read; until then frames are queued and none is sent.
  uint8_t ready;
  uint8_t held;  // a completion reported 0 blocks in all
  uint16_t max_acl_len;
  // Data bytes per block; 0 means not known yet, and each division by it is guarded for that case.
  uint16_t block_len;
  uint16_t total_blocks;
  // Blocks sent on all links and not yet reported complete, including those of links released
  // since.
  uint16_t unacked_blocks;
};
tL2C_AMP_CTRL amp_ctrl;

constexpr int kMaxLlcb = 8;

}  // namespace

// A logical link on the AMP controller. A slot is free when in_use is 0; its channels point back
// to it through p_llcb, and both sides must be changed together.
struct tL2C_LLCB {
  uint8_t in_use;
  uint16_t handle;
  tL2C_LCB* p_lcb;
  std::array<uint16_t, MAX_L2CAP_CHANNELS> cids;  // its channels, by priority, then in the order they came
  uint8_t num_cids;
  // Frames that already have their HCI header and wait for blocks; they go before anything still
  // held by the channels.
  tGKI_QUEUE xmit_q;
  uint16_t weight;
  // Blocks this link may have outstanding, worked out by l2c_amp_link_adjust_allocation; 0 stops
  // the link.
  uint16_t quota;
  uint16_t unacked;
};

namespace {

std::array<tL2C_LLCB, kMaxLlcb> llcbs;

tL2C_LLCB* find_llcb(uint16_t handle) {
  for (tL2C_LLCB& l : llcbs)
    if (l.in_use && l.handle == handle) return &l;
  return nullptr;
}

// A lower number is more urgent. A CID with no channel block gets the count of priorities, which
// sorts it behind the channels that exist.
uint8_t priority_of(uint16_t cid) {
  const tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, cid);
  return c != nullptr ? c->ccb_priority : L2CAP_NUM_CHNL_PRIORITY;
}

// A stable sort: a channel's priority may change while it is on the link.
void order_by_priority(tL2C_LLCB& l) {
  for (uint8_t i = 1; i < l.num_cids; ++i) {
    const uint16_t cid = l.cids[i];
    const uint8_t pri = priority_of(cid);
    uint8_t k = i;
    // The strict comparison leaves equal priorities in arrival order: channels A2, B0, C2, D0
    // become B0, D0, A2, C2.
    while (k > 0 && priority_of(l.cids[k - 1]) > pri) {
      l.cids[k] = l.cids[k - 1];
      --k;
    }
    l.cids[k] = cid;
  }
}

// Frees the slot and the frames still queued on it. Callers recompute the quotas afterwards. The
// controller's unacked count is not lowered here: completions for the old handle still arrive and
// are taken off it then.
void release_llcb(tL2C_LLCB* p) {
  // Its channels go back to BR/EDR.
  for (uint8_t i = 0; i < p->num_cids; ++i) {
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, p->cids[i]);
    // The CID may by now belong to a channel that is elsewhere, so only a channel that points back
    // to this link is changed. The pointer is cleared before the MPS is worked out again.
    if (c != nullptr && c->p_llcb == p) {
      c->p_llcb = nullptr;
      l2cu_adjust_out_mps(c);
    }
  }
  while (!GKI_queue_is_empty(&p->xmit_q)) GKI_freebuf(GKI_dequeue(&p->xmit_q));
  *p = tL2C_LLCB{};
}

// Rounds up the data length, without the 4-byte HCI header, to whole blocks. With 256-byte blocks
// a len of 260 gives 511 / 256 = 1 and a len of 261 gives 512 / 256 = 2. An unknown block size
// gives a count too large for ordinary quotas.
uint16_t blocks_of(const BT_HDR* p) {
  if (amp_ctrl.block_len == 0) return 0xFFFF;
  return static_cast<uint16_t>((p->len + amp_ctrl.block_len - 5) / amp_ctrl.block_len);
}

// Both limits must hold. With a quota of 5 and 3 unacked, and 9 of the controller's 10 blocks in
// use, a frame of 1 block fits and one of 2 does not.
bool fits(const tL2C_LLCB& l, uint16_t n) {
  return !amp_ctrl.held && l.unacked < l.quota && amp_ctrl.unacked_blocks < amp_ctrl.total_blocks &&
         n <= l.quota - l.unacked && n <= amp_ctrl.total_blocks - amp_ctrl.unacked_blocks;
}

// Charges the blocks to the link and to the controller, then gives the buffer away. The caller has
// already checked fits, and the completion event takes the same blocks off again.
void send_one(tL2C_LLCB& l, BT_HDR* p, uint16_t n) {
  l.unacked = static_cast<uint16_t>(l.unacked + n);
  amp_ctrl.unacked_blocks = static_cast<uint16_t>(amp_ctrl.unacked_blocks + n);
  L2C_DEBUG("AMP controller %d Total(Blocks=%d,Unack=%d) LLink(0x%04x,Quota=%d,Unack=%d)", amp_ctrl.ctrl_id,
            amp_ctrl.total_blocks, amp_ctrl.unacked_blocks, l.handle, l.quota, l.unacked);
  p->layer_specific = 0;
  ksn_hcisu_send(p, static_cast<uint16_t>(BT_EVT_TO_LM_HCI_ACL | amp_ctrl.ctrl_id));
}

// The next frame one of the link's channels has for the controller, at most
// max_len bytes with its HCI header.
BT_HDR* l2c_amp_get_next_buffer_to_send(tL2C_LLCB& l, uint16_t max_len) {
  order_by_priority(l);
  // The scan starts at the top for each frame, so a more urgent channel goes first as long as it
  // has something it may send.
  for (uint8_t i = 0; i < l.num_cids; ++i) {
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, l.cids[i]);
    // A channel in the middle of a move keeps its data queued until it is open again.
    if (c == nullptr || c->p_llcb != &l || c->chnl_state != CST_OPEN) continue;
    const uint8_t mode = c->peer_cfg.fcr.mode;
    BT_HDR* p = nullptr;
    if (mode == L2CAP_FCR_BASIC_MODE) {
      // A basic mode frame is taken whole, without regard to max_len; check_send parks it when it
      // needs more blocks than are left.
      p = static_cast<BT_HDR*>(GKI_dequeue(&c->xmit_hold_q));
    } else {
      tL2C_ERTM_STATE& f = c->fcrb;
      // While the channel waits for an acknowledgement or the peer is busy, even retransmissions
      // are held back.
      if (f.wait_ack || f.remote_busy) continue;
      const bool retrans = !GKI_queue_is_empty(&f.retrans_q);
      // Retransmissions skip the window and pool checks below, which apply to new frames only.
      if (!retrans) {
        if (GKI_queue_is_empty(&c->xmit_hold_q)) continue;
        if (mode == L2CAP_FCR_ERTM_MODE) {
          const uint8_t pool = c->ertm_info.fcr_tx_pool_id;
          // A new frame waits while the default pool is more than 90 percent used, the transmit
          // window is closed or fewer than 2 buffers are free in the channel's transmit pool.
          if ((pool == L2CAP_DEFAULT_POOL && GKI_poolutilization(pool) > 90) || l2c_fcr_is_flow_controlled(c) ||
              GKI_poolfreecount(pool) < 2)
            continue;
        }
      }
      // max_len counts the HCI header, which is added later, so the segment gets that much less;
      // the test keeps the unsigned subtraction from wrapping.
      p = l2c_fcr_get_next_xmit_sdu_seg(c, max_len > HCI_ACL_HDR ? static_cast<uint16_t>(max_len - HCI_ACL_HDR) : 0);
      if (p != nullptr && mode == L2CAP_FCR_STREAM_MODE && c->p_rcb != nullptr &&
          c->p_rcb->api.pL2CA_TxComplete_Cb != nullptr) {
        const uint16_t sar = bt_hdr_data(p)[4] >> 6;
        if (sar == 0 || sar == 2) c->p_rcb->api.pL2CA_TxComplete_Cb(c->local_cid, 1);
      }
    }
    if (p == nullptr) continue;
    // Taking a frame may have shortened the hold queue, so the congestion state is looked at
    // again.
    l2cu_check_channel_congestion(c);
    l2cu_set_acl_hci_header(p, c);
    return p;
  }
  return nullptr;
}

// Sends what the block quotas allow: the link's queue first, then its channels.
void check_send(tL2C_LLCB& l, tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  if (p_buf != nullptr) {
    p_buf->event = p_ccb != nullptr ? p_ccb->local_cid : 0;
    GKI_enqueue(&l.xmit_q, p_buf);
  }
  if (amp_ctrl.held || !amp_ctrl.ready) return;
  while (!GKI_queue_is_empty(&l.xmit_q)) {
    auto* p = static_cast<BT_HDR*>(GKI_getfirst(&l.xmit_q));
    const uint16_t n = blocks_of(p);
    // A head frame that does not fit stops everything behind it, the channels included, which
    // keeps the frames in order.
    if (!fits(l, n)) return;
    send_one(l, static_cast<BT_HDR*>(GKI_dequeue(&l.xmit_q)), n);
    if (p_buf != nullptr) return;
  }
  if (p_buf != nullptr) return;
  const uint16_t b = amp_ctrl.block_len;
  // The loop conditions also keep the subtractions for room above zero.
  while (b != 0 && l.unacked < l.quota && amp_ctrl.unacked_blocks < amp_ctrl.total_blocks) {
    const uint32_t room = std::min<uint32_t>(l.quota - l.unacked, amp_ctrl.total_blocks - amp_ctrl.unacked_blocks);
    // With 256-byte blocks, room for 3 and a packet limit of 1484, the next frame may have 768
    // bytes, header included; its 764 data bytes take 3 blocks.
    const uint16_t max_len = static_cast<uint16_t>(std::min<uint32_t>(amp_ctrl.max_acl_len, b * room));
    BT_HDR* p = l2c_amp_get_next_buffer_to_send(l, max_len);
    if (p == nullptr) return;
    const uint16_t n = blocks_of(p);
    if (!fits(l, n)) {
      // Larger than what is left (a retransmission keeps its size): it waits first in line.
      GKI_enqueue(&l.xmit_q, p);
      return;
    }
    send_one(l, p, n);
  }
}

// The AMP packet size a channel's frames are cut to.
void adjust_out_mps_for_amp(tL2C_CCB* p_ccb) {
  const uint16_t p = amp_ctrl.max_acl_len;
  // Below 11 the usable size p - 10 would be zero or wrap, and the division needs at least 1. This
  // also covers a controller whose sizes have not been read.
  if (p < 11) {
    L2C_WARNING("l2cu_adjust_out_mps bad packet size: %u  will use MPS: %u", p, p_ccb->peer_cfg.fcr.mps);
    p_ccb->out_mps = p_ccb->peer_cfg.fcr.mps;
    return;
  }
  const uint16_t q = static_cast<uint16_t>(p - 10);
  // A peer MPS below the usable size is taken as it is; otherwise it is cut to a multiple of that
  // size. With a packet length of 1484 the usable size is 1474, so an MPS of 1000 stays 1000 and
  // 3000 becomes 2948.
  p_ccb->out_mps = p_ccb->peer_cfg.fcr.mps < q ? p_ccb->peer_cfg.fcr.mps
                                                : static_cast<uint16_t>((p_ccb->peer_cfg.fcr.mps / q) * q);
}

void copy_ertm(tL2C_CCB* p_ccb, const tL2CAP_ERTM_INFO* p_ertm) {
  p_ccb->ertm_info = *p_ertm;
  uint8_t* pools[] = {&p_ccb->ertm_info.user_rx_pool_id, &p_ccb->ertm_info.user_tx_pool_id,
                      &p_ccb->ertm_info.fcr_rx_pool_id, &p_ccb->ertm_info.fcr_tx_pool_id};
  // 0xFF stands for the default pool. It must be replaced before the receive pool's buffer size is
  // looked up below.
  for (uint8_t* p : pools)
    if (*p == 0xFF) *p = L2CAP_DEFAULT_POOL;
  p_ccb->max_rx_sdu = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_rx_pool_id) - 19);
}

}  // namespace

// Must come before the block size report, which is dropped unless it carries this id. Only the
// outstanding count is reset; sizes and links are kept.
BOOLEAN L2CA_AmpAddLc(uint8_t local_amp_id) {
  L2C_API("L2CA_AmpAddLc local_amp_id=%d", local_amp_id);
  amp_ctrl.ctrl_id = local_amp_id;
  amp_ctrl.unacked_blocks = 0;
  return TRUE;
}

void l2c_amp_process_read_data_block_size_complete(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  uint16_t max_len = r.u16le();
  uint16_t block_len = r.u16le();
  const uint16_t total = r.u16le();
  // Nothing is stored until the event is complete, successful and for our controller, so a bad one
  // leaves the earlier sizes in force.
  if (!r.ok()) return;
  if (status != 0) {
    L2C_WARNING("Failed to read data block size from local_amp_id=%d", ctrl_id);
    return;
  }
  if (ctrl_id != amp_ctrl.ctrl_id) return;
  // A reported 1500 is lowered to 1484 for both sizes. The cap of 1691 that follows applies to the
  // packet length only.
  if (max_len == 1500) max_len = 1484;
  if (block_len == 1500) block_len = 1484;
  if (max_len > 1691) max_len = 1691;
  amp_ctrl.max_acl_len = max_len;
  amp_ctrl.block_len = block_len;
  amp_ctrl.total_blocks = total;
  amp_ctrl.ready = TRUE;
  // New sizes end the hold. The flag is cleared first because check_send sends nothing while it is
  // set.
  if (amp_ctrl.held) {
    amp_ctrl.held = FALSE;
    for (tL2C_LLCB& l : llcbs)
      if (l.in_use) check_send(l, nullptr, nullptr);
  }
}

void l2c_amp_process_num_compl_data_blocks_evt(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  if (ctrl_id != amp_ctrl.ctrl_id) return;
  hvp::ByteReader r(p, len);
  const uint16_t total = r.u16le();
  const uint8_t n = r.u8();
  if (!r.ok()) return;
  amp_ctrl.total_blocks = total;
  // A total of 0 means the sizes must be read again; sending stops until that report arrives,
  // while completions are still counted.
  if (total == 0) amp_ctrl.held = TRUE;
  for (uint8_t i = 0; i < n; ++i) {
    // The connection handle is the low 12 bits.
    const uint16_t handle = static_cast<uint16_t>(r.u16le() & 0x0FFF);
    r.u16le();  // completed packets
    const uint16_t blocks = r.u16le();
    // When the list is cut short, the entries already read stay applied.
    if (!r.ok()) break;
    // Stops at 0 instead of wrapping: blocks sent before L2CA_AmpAddLc reset the count can still
    // be reported, so 5 completed against 3 counted gives 0.
    amp_ctrl.unacked_blocks = static_cast<uint16_t>(amp_ctrl.unacked_blocks > blocks ? amp_ctrl.unacked_blocks - blocks : 0);
    tL2C_LLCB* l = find_llcb(handle);
    // A handle we do not know is counted on the controller only.
    if (l == nullptr) {
      L2C_WARNING_LIMITED("AMP completed blocks for unknown ll_handle %d, counted on the controller only", handle);
      continue;
    }
    l->unacked = static_cast<uint16_t>(l->unacked > blocks ? l->unacked - blocks : 0);
    check_send(*l, nullptr, nullptr);
  }
}

void l2c_amp_process_write_fc_mode_complete(uint8_t ctrl_id, const uint8_t* p, uint16_t len) {
  // The length test keeps an empty event from being read; a failure is only logged.
  if (len >= 1 && p[0] != 0) L2C_WARNING("Failed to write flow control mode to local_amp_id=%d", ctrl_id);
}

// Works in two passes: each link first gets a base quota and a weight from its flow spec and
// channels, then the blocks left over are shared by weight. It sends nothing itself, so callers
// that want the new room used call check_send afterwards.
void l2c_amp_link_adjust_allocation(uint8_t ctrl_id) {
  if (ctrl_id != amp_ctrl.ctrl_id) return;
  const tL2CAP_AMP_HOOKS* hooks = l2c_amp_hooks();
  // An unread block size counts as 1, only to keep the divisions valid.
  const uint16_t b = amp_ctrl.block_len != 0 ? amp_ctrl.block_len : 1;
  uint32_t sum_quota = 0, sum_weight = 0;
  for (tL2C_LLCB& l : llcbs) {
    if (!l.in_use) continue;
    tL2CAP_EXT_FLOW_SPEC fs{};
    if (hooks == nullptr || hooks->pL2CA_AmpGetTxExtFlowSpec_Cb == nullptr ||
        !hooks->pL2CA_AmpGetTxExtFlowSpec_Cb(ctrl_id, l.handle, &fs)) {
      L2C_WARNING("Cannot get ext flow spec for logical link(0x%04x)", l.handle);
      // Service type 0 is no traffic, so a link without a flow spec gets no base quota and no
      // weight. It is set again because a failing hook may have written to the record.
      fs.stype = 0;
    }
    uint16_t m = 0, u = 0;
    uint8_t r = 0;
    for (uint8_t i = 0; i < l.num_cids; ++i) {
      const tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, l.cids[i]);
      if (c == nullptr) continue;
      // Best effort (type 1) takes the largest MPS and data rate of all the link's channels; the
      // other types use the first channel, the most urgent when the list was last sorted. The MTU
      // is the first channel's in either case.
      if (fs.stype == 1 || i == 0) {
        m = fs.stype == 1 ? std::max(m, c->peer_cfg.fcr.mps) : c->peer_cfg.fcr.mps;
        r = fs.stype == 1 ? std::max(r, c->tx_data_rate) : c->tx_data_rate;
        if (i == 0) u = c->peer_cfg.mtu;
      }
    }
    if (fs.stype == 0) {
      l.weight = 0;
      l.quota = 0;
    } else if (fs.stype == 1) {
      // Enough blocks for one MPS plus 12 bytes, rounded up: an MPS of 1000 with 256-byte blocks
      // gives 1267 / 256 = 4.
      l.quota = static_cast<uint16_t>((m + b + 11) / b);
      l.weight = static_cast<uint16_t>(r * l.quota);
    } else if (fs.stype == 2) {
      const uint16_t k = static_cast<uint16_t>((m + b + 11) / b);
      // A guaranteed link with a bounded latency gets room for a whole MTU: with k at 4, an MTU of
      // 1500 and an MPS of 1000, 2499 / 1000 = 2 segments make a quota of 8. An MPS of 0 must not
      // reach the division.
      l.quota = fs.access_latency == 0xFFFFFFFF || m == 0 ? k : static_cast<uint16_t>(k * ((u + m - 1) / m));
      l.weight = static_cast<uint16_t>(r * l.quota);
    }
    sum_quota += l.quota;
    sum_weight += l.weight;
  }
  // Base quotas may add up to more than the controller has; then nothing is left to share, and
  // fits still holds the links to the real total.
  const uint32_t free = amp_ctrl.total_blocks > sum_quota ? amp_ctrl.total_blocks - sum_quota : 0;
  for (tL2C_LLCB& l : llcbs) {
    if (!l.in_use) continue;
    // Rounds to the nearest block: 10 free blocks with weights 4 and 8 add 46 / 12 = 3 and 86 / 12
    // = 7.
    if (sum_weight > 0) l.quota = static_cast<uint16_t>(l.quota + (free * l.weight + sum_weight / 2) / sum_weight);
    L2C_DEBUG("LLCB: handle(0x%04x), weight(%d), block_quota(%d)", l.handle, l.weight, l.quota);
  }
}

// A frame for a logical link (test and controller-side entry): queued,
// then sent as the quotas allow.
BOOLEAN l2c_amp_send_on_ll(uint16_t ll_handle, BT_HDR* p_buf) {
  tL2C_LLCB* l = find_llcb(ll_handle);
  if (l == nullptr) {
    GKI_freebuf(p_buf);
    return FALSE;
  }
  // TRUE means the link took the frame, which may still be waiting for blocks.
  check_send(*l, nullptr, p_buf);
  return TRUE;
}

uint16_t L2CA_ReserveCID(const tL2CAP_ERTM_INFO* p_ertm_info) {
  tL2C_CCB* p_ccb = l2cu_allocate_ccb(nullptr, 0);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_ReserveCID() - no CCB");
    return 0;
  }
  // Kept exactly as given, 0xFF pool ids included, so that L2CA_UnreserveCID can hand back the
  // same record.
  if (p_ertm_info != nullptr) p_ccb->ertm_info = *p_ertm_info;
  return p_ccb->local_cid;
}

BOOLEAN L2CA_UnreserveCID(uint16_t cid, tL2CAP_ERTM_INFO* p_ertm_out) {
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_UnreserveCID() - no CCB for CID: 0x%04x", cid);
    return FALSE;
  }
  // Copied before the block is released, since the record lives in it.
  if (p_ertm_out != nullptr) *p_ertm_out = p_ccb->ertm_info;
  // A channel already tied to a link is in use: the caller gets the record, but the block stays.
  if (p_ccb->p_lcb != nullptr) {
    L2C_WARNING("L2CA_UnreserveCID() - CCB linked for CID: 0x%04x", cid);
    return TRUE;
  }
  l2cu_release_ccb(p_ccb);
  return TRUE;
}

uint16_t L2CA_AmpCreateChannel(uint16_t psm, const BD_ADDR bd_addr, uint8_t rem_ctrl_id, uint16_t reserved_cid,
                               const tL2CAP_ERTM_INFO* p_ertm_info) {
  L2C_API("L2CA_AmpCreateChannel()  PSM: 0x%04x  rem_ctrlr: %u  reserved_cid: 0x%04x ERTM:%p BDA: %08x%04x", psm,
          rem_ctrl_id, reserved_cid, static_cast<const void*>(p_ertm_info),
          (bd_addr[0] << 24) | (bd_addr[1] << 16) | (bd_addr[2] << 8) | bd_addr[3], (bd_addr[4] << 8) | bd_addr[5]);
  if (!BTM_IsDeviceUp()) {
    L2C_WARNING("L2CA_AmpCreateChannel() - BTU not ready");
    return 0;
  }
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2C_WARNING("L2CA_AmpCreateChannel() - no RCB for PSM: 0x%04x", psm);
    return 0;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  // The link must be up already; none is opened here. For an AMP controller the peer must also
  // list the manager's fixed channel, bit 3 of the first mask byte (0x08).
  if (p_lcb == nullptr || p_lcb->link_state != LINK_CONNECTED ||
      (rem_ctrl_id != 0 && !(p_lcb->peer_chnl_mask[0] & (1u << kAmpMgrCid)))) {
    L2C_WARNING("L2CA_AmpCreateChannel() - not a valid AMP peer p_lcb: 0x%08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_lcb)));
    return 0;
  }
  tL2C_CCB* p_ccb = nullptr;
  if (reserved_cid != 0) {
    p_ccb = l2cu_find_ccb_by_cid(nullptr, reserved_cid);
    // A reserved block joins the link now. One already on this same link passes through all three
    // branches unchanged and is used as it is.
    if (p_ccb != nullptr && p_ccb->p_lcb == nullptr) {
      p_ccb->p_lcb = p_lcb;
      l2cu_enqueue_ccb(p_ccb);
    } else if (p_ccb != nullptr && p_ccb->p_lcb != p_lcb) {
      // Tied to another peer's link: not ours to use.
      p_ccb = nullptr;
    } else if (p_ccb == nullptr) {
      L2C_WARNING("L2CA_AmpCreateChannel() - CCB was not found for CID: 0x%08x allocating", reserved_cid);
      p_ccb = l2cu_allocate_ccb(p_lcb, reserved_cid);
    }
    if (p_ccb == nullptr) {
      L2C_WARNING("L2CA_AmpCreateChannel() failed to allocate CCB  reserved_cid: 0x%04x", reserved_cid);
      return 0;
    }
  } else {
    p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    if (p_ccb == nullptr) {
      L2C_WARNING("L2CA_AmpCreateChannel() no free CCB  reserved_cid: 0x%04x", reserved_cid);
      return 0;
    }
  }
  p_ccb->p_rcb = p_rcb;
  p_ccb->create_ctrl_id = rem_ctrl_id;
  // Without a new record the block keeps the one it has, for instance from L2CA_ReserveCID.
  if (p_ertm_info != nullptr) copy_ertm(p_ccb, p_ertm_info);
  // Link, registration, controller id and ERTM record must be in place first, because the state
  // machine works from the channel block.
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_REQ, nullptr);
  return p_ccb->local_cid;
}

// TRUE says only that the CID is known: a channel already on a logical link, or one for which no
// slot is free, stays where it was.
BOOLEAN L2CA_AmpAssignment(uint16_t lcid, uint8_t local_ctrl_id, uint16_t ll_handle) {
  L2C_API("L2CA_AmpAssignment()  CID: 0x%04x controller:%u  ll_handle:%u", lcid, local_ctrl_id, ll_handle);
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (p_ccb == nullptr) return FALSE;
  tL2C_LLCB* on = p_ccb->p_llcb;
  if (local_ctrl_id == 0) {
    if (on == nullptr) {
      L2C_WARNING("move from BR/EDR to BR/EDR doesn't make sense and crashes the system");
      return TRUE;
    }
    // May free the logical link when this was its last channel. The MPS is worked out after it,
    // once the channel no longer points to the link.
    l2c_amp_ccb_released(p_ccb);
    l2cu_adjust_out_mps(p_ccb);
    // What waited for the AMP controller goes on BR/EDR now.
    if (p_ccb->p_lcb != nullptr) l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
    return TRUE;
  }
  // To change logical links a channel must first go back to BR/EDR with controller id 0.
  if (on != nullptr) {
    L2C_WARNING("l2c_amp_assign_ccb_to_llcb - CID: 0x%04x already on handle: %u  new handle: %u", lcid, on->handle, ll_handle);
    return TRUE;
  }
  tL2C_LLCB* l = find_llcb(ll_handle);
  // The first channel put on an unknown handle creates the link in a free slot, and its ACL link
  // becomes the owner by which l2c_amp_send_lcb and l2c_amp_release_lcb find it.
  for (size_t i = 0; l == nullptr && i < llcbs.size(); ++i)
    if (!llcbs[i].in_use) {
      l = &llcbs[i];
      *l = tL2C_LLCB{};
      l->in_use = TRUE;
      l->handle = ll_handle;
      l->p_lcb = p_ccb->p_lcb;
      GKI_init_q(&l->xmit_q);
    }
  if (l == nullptr) {
    L2C_WARNING("Cannot allocate LLCB, local_amp_id(%d) LLCB handle(0x%04X)", local_ctrl_id, ll_handle);
    L2C_WARNING("l2c_amp_assign_ccb_to_llcb - CID: 0x%04x no llcb available amp_id: %u  handle: %u", lcid, local_ctrl_id,
                ll_handle);
    return TRUE;
  }
  if (l->num_cids < l->cids.size()) l->cids[l->num_cids++] = lcid;
  order_by_priority(*l);
  // Set before sending, because the scan skips channels that do not point to the link. The quotas
  // come next, as a new link starts with 0 and could send nothing.
  p_ccb->p_llcb = l;
  l2c_amp_link_adjust_allocation(amp_ctrl.ctrl_id);
  adjust_out_mps_for_amp(p_ccb);
  check_send(*l, nullptr, nullptr);
  return TRUE;
}

BOOLEAN L2CA_AmpRemoveChannel(uint8_t local_ctrl_id, uint16_t ll_handle) {
  tL2C_LLCB* l = find_llcb(ll_handle);
  if (l == nullptr) return FALSE;
  release_llcb(l);
  // The blocks of the released link are shared among the others, provided the id is that of our
  // controller.
  l2c_amp_link_adjust_allocation(local_ctrl_id);
  return TRUE;
}

uint16_t l2c_amp_ll_handle(const tL2C_LLCB* p_llcb) { return p_llcb != nullptr ? p_llcb->handle : 0; }

// Takes the buffer in every case; with no live link it is freed.
void l2c_amp_check_send_pkts(tL2C_LLCB* p_llcb, tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  if (p_llcb == nullptr || !p_llcb->in_use) {
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  check_send(*p_llcb, p_ccb, p_buf);
}

void l2c_amp_send_lcb(const tL2C_LCB* p_lcb) {
  for (tL2C_LLCB& l : llcbs)
    if (l.in_use && l.p_lcb == p_lcb) check_send(l, nullptr, nullptr);
}

void l2c_amp_ccb_released(tL2C_CCB* p_ccb) {
  tL2C_LLCB* on = p_ccb->p_llcb;
  if (on == nullptr) return;
  p_ccb->p_llcb = nullptr;
  uint8_t k = 0;
  // Closes the gap in place: removing B from A, B, C leaves A, C. Frames already on the link's
  // queue stay there while other channels remain.
  for (uint8_t i = 0; i < on->num_cids; ++i)
    if (on->cids[i] != p_ccb->local_cid) on->cids[k++] = on->cids[i];
  on->num_cids = k;
  if (k == 0) release_llcb(on);
  l2c_amp_link_adjust_allocation(amp_ctrl.ctrl_id);
}

void l2c_amp_release_lcb(const tL2C_LCB* p_lcb) {
  for (tL2C_LLCB& l : llcbs)
    if (l.in_use && l.p_lcb == p_lcb) release_llcb(&l);
  // Done once, after all the peer's links are gone, so that the quotas are split among those that
  // remain.
  l2c_amp_link_adjust_allocation(amp_ctrl.ctrl_id);
}


// Leaves the controller not ready and every slot free, so nothing is sent until a controller is
// named, its block sizes are read and a channel is assigned.
void l2c_amp_init() {
  amp_ctrl = tL2C_AMP_CTRL{};
  for (tL2C_LLCB& l : llcbs) l = tL2C_LLCB{};
}
