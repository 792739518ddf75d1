// The browse block's actions: the browsing channel beside a control channel,
// single packets only.
#include <cstring>

#include "avctp/avct_int.h"
#include "devmgr/btm_api.h"
#include "runtime/gki/byte_io.h"

namespace {

// Runs the browsing channel of a link as a state machine. avct_bcb_event takes a row from the
// table shared with the control link, stores the next state and runs up to two actions, which may
// raise further events themselves. The actions open and close the L2CAP channel, add or check the
// 3-byte header, and report to the connections whose p_bcb points at the block. A browse block
// pairs with the link at the same array index, and its allocated field leads back to that link.
// One message can wait in p_tx_msg until the channel opens.
constexpr uint8_t AVCT_LCB_IGNORE = 16;
using tAVCT_BCB_ACTION = void (*)(tAVCT_BCB*, tAVCT_LCB_EVT*);

void ctrl_cback(tAVCT_CCB* p_ccb, uint8_t event, uint16_t result, const BD_ADDR addr) {
  if (p_ccb->cc.p_ctrl_cback != nullptr) p_ccb->cc.p_ctrl_cback(avct_ccb_to_idx(p_ccb), event, result, addr);
}
const uint8_t* peer_of(tAVCT_BCB* p_bcb) {
  tAVCT_LCB* p_lcb = avct_lcb_by_bcb(p_bcb);
  return p_lcb != nullptr ? p_lcb->peer_addr : nullptr;
}

void avct_bcb_chnl_open(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT*) {
  tAVCT_LCB* p_lcb = avct_lcb_by_bcb(p_bcb);
  uint16_t lcid = 0;
  if (p_lcb != nullptr) {
    BTM_SetOutService(p_lcb->peer_addr, AVCT_BR_SEC_SERVICE, 0);
    p_bcb->ch_state = AVCT_CH_CONN;
    lcid = L2CA_ErtmConnectReq(AVCT_BR_PSM, p_lcb->peer_addr, &avct_l2c_br_etm_opt);
  }
  p_bcb->ch_lcid = lcid;
  // An lcid of 0 stands for a missing link or a refused request. No L2CAP event would follow, so
  // the close event is raised here to take the state machine out of opening.
  if (lcid == 0) {
    tAVCT_LCB_EVT d;
    d.result = AVCT_RESULT_FAIL;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &d);
  }
}
void avct_bcb_chnl_disc(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT*) { L2CA_DisconnectReq(p_bcb->ch_lcid); }

void avct_bcb_send_msg(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  BT_HDR* p_buf = p_data->ul_msg.p_buf;
  // The test equals len + 3 > peer_mtu: with an MTU of 335, 332 bytes pass and 333 are dropped.
  // avct_make_room must succeed before offset moves back over the header.
  if (p_buf->len + 2u >= p_bcb->peer_mtu || !avct_make_room(p_buf, 3)) {
    AVCT_TRACE_ERROR("avct_bcb_send_msg msg len (%d) exceeds peer mtu(%d-%d)!!", p_buf->len, p_bcb->peer_mtu, 2);
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t pid = p_data->ul_msg.p_ccb->cc.pid;
  p_buf->offset -= 3;
  p_buf->len += 3;
  uint8_t* p = bt_hdr_data(p_buf);
  // Label 5 with cr 2 gives 0x52; bits 2-3 stay 0, which marks a single packet. The PID follows,
  // high byte first.
  p[0] = static_cast<uint8_t>((p_data->ul_msg.label << 4) | (p_data->ul_msg.cr & 3));
  p[1] = static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  p_buf->layer_specific = AVCT_DATA_BROWSE;
  L2CA_DataWrite(p_bcb->ch_lcid, p_buf);
}

// Connections already attached get a confirmation, while acceptors on the same link are attached
// now and get an indication. If neither kind exists, nobody uses the channel and it is closed
// again.
void avct_bcb_open_ind(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  tAVCT_CCB* p_last = nullptr;
  const uint8_t* peer = peer_of(p_bcb);
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0) continue;
    if (c.p_bcb == p_bcb) {
      p_last = &c;
      ctrl_cback(&c, AVCT_BROWSE_CONN_CFM_EVT, 0, peer);
    } else if (c.p_bcb == nullptr && c.cc.role == AVCT_ACP && c.p_lcb != nullptr &&
               avct_bcb_by_lcb(c.p_lcb) == p_bcb) {
      c.p_bcb = p_bcb;
      p_last = &c;
      ctrl_cback(&c, AVCT_BROWSE_CONN_IND_EVT, 0, peer);
    }
  }
  if (p_last == nullptr) avct_bcb_event(p_bcb, AVCT_LCB_INT_CLOSE_EVT, p_data);
  if (p_bcb->p_tx_msg != nullptr) {
    BT_HDR* p_msg = p_bcb->p_tx_msg;
    // The block gives up the message before the send event, so that no later action frees a buffer
    // already passed on.
    p_bcb->p_tx_msg = nullptr;
    if (p_last == nullptr) {
      GKI_freebuf(p_msg);
      return;
    }
    tAVCT_LCB_EVT d;
    // Undoes the packing of avct_bcb_discard_msg: 0x52 gives label 5 and cr 2.
    d.ul_msg = {p_msg, p_last, static_cast<uint8_t>(p_msg->layer_specific >> 4), static_cast<uint8_t>(p_msg->layer_specific & 3)};
    p_msg->layer_specific = AVCT_DATA_BROWSE;
    avct_bcb_event(p_bcb, AVCT_LCB_UL_MSG_EVT, &d);
  }
}

void avct_bcb_open_fail(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT*) {
  for (tAVCT_CCB& c : avct_cb.ccb)
    if (c.allocated != 0 && c.p_bcb == p_bcb) c.p_bcb = nullptr;
}

void avct_bcb_close_ind(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT*) {
  const uint8_t* peer = peer_of(p_bcb);
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0 || c.p_bcb != p_bcb) continue;
    c.p_bcb = nullptr;
    if (c.cc.role == AVCT_ACP)
      ctrl_cback(&c, AVCT_BROWSE_DISCONN_IND_EVT, 0, nullptr);
    else
      ctrl_cback(&c, AVCT_BROWSE_DISCONN_CFM_EVT, 0, peer);
  }
}

// A nonzero ch_close, set by avct_bcb_chk_disc, means this side asked for the close, so users get
// a confirmation instead of an indication.
void avct_bcb_close_cfm(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  const bool we_closed = p_bcb->ch_close != 0;
  p_bcb->ch_close = 0;
  p_bcb->allocated = 0;
  const uint8_t event = we_closed ? AVCT_BROWSE_DISCONN_CFM_EVT : AVCT_BROWSE_DISCONN_IND_EVT;
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0 || c.p_bcb != p_bcb) continue;
    c.p_bcb = nullptr;
    tAVCT_CTRL_CBACK* p_cback = c.cc.p_ctrl_cback;
    const uint8_t idx = avct_ccb_to_idx(&c);
    // A null p_lcb marks a connection avct_ccb_dealloc left for this step to release. Callback and
    // index are read beforehand because this wipes them.
    if (c.p_lcb == nullptr) c = {};
    if (p_cback != nullptr) p_cback(idx, event, p_data->result, nullptr);
  }
}

void avct_bcb_msg_ind(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  BT_HDR* p_buf = p_data->p_buf;
  p_buf->layer_specific = AVCT_DATA_BROWSE;
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  const uint8_t b0 = r.u8();
  r.u16be();
  if (!r.ok()) {
    GKI_freebuf(p_buf);
    AVCT_PEER_WARNING("Bad length during reassembly");
    return;
  }
  // Bits 2-3 hold the packet type: 0x52 gives 0, a single packet, while 0x56 gives 1, a start
  // fragment, and is dropped.
  const uint8_t type = (b0 >> 2) & 3;
  if (type != AVCT_PKT_TYPE_SINGLE) {
    GKI_freebuf(p_buf);
    AVCT_PEER_WARNING("Pkt type=%d - fragmentation not allowed. drop it", type);
    return;
  }
  tAVCT_LCB* p_lcb = avct_lcb_by_bcb(p_bcb);
  tAVCT_CCB* p_ccb = p_lcb != nullptr ? avct_lcb_has_pid(p_lcb, avct_msg_pid(p_buf)) : nullptr;
  avct_route_msg(p_buf, p_ccb, p_bcb->ch_lcid, AVCT_DATA_BROWSE);
}

void avct_bcb_cong_ind(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  const uint8_t event = p_data->cong ? AVCT_BROWSE_CONG_IND_EVT : AVCT_BROWSE_UNCONG_IND_EVT;
  const uint8_t* peer = peer_of(p_bcb);
  for (tAVCT_CCB& c : avct_cb.ccb)
    if (c.allocated != 0 && c.p_bcb == p_bcb) ctrl_cback(&c, event, 0, peer);
}

// Joins a connection to the channel without any L2CAP request, so the confirmation is sent at
// once.
void avct_bcb_bind_conn(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  p_data->p_ccb->p_bcb = p_bcb;
  ctrl_cback(p_data->p_ccb, AVCT_BROWSE_CONN_CFM_EVT, 0, peer_of(p_bcb));
}
void avct_bcb_bind_fail(tAVCT_BCB*, tAVCT_LCB_EVT* p_data) {
  p_data->p_ccb->p_bcb = nullptr;
  ctrl_cback(p_data->p_ccb, AVCT_BROWSE_CONN_CFM_EVT, AVCT_RESULT_FAIL, nullptr);
}
void avct_bcb_unbind_disc(tAVCT_BCB*, tAVCT_LCB_EVT* p_data) {
  p_data->p_ccb->p_bcb = nullptr;
  ctrl_cback(p_data->p_ccb, AVCT_BROWSE_DISCONN_CFM_EVT, 0, nullptr);
}
// If other connections still use the channel, only this one is detached. The last one stays
// attached while the channel closes, and avct_bcb_close_cfm detaches it.
void avct_bcb_chk_disc(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  AVCT_TRACE_DEBUG("avct_bcb_chk_disc");
  p_bcb->ch_close = avct_bcb_last_ccb(p_bcb, p_data->p_ccb);
  if (p_bcb->ch_close != 0) {
    AVCT_TRACE_DEBUG("b closing");
    avct_bcb_event(p_bcb, AVCT_LCB_INT_CLOSE_EVT, p_data);
  } else {
    AVCT_TRACE_DEBUG("b unbind_disc");
    avct_bcb_unbind_disc(p_bcb, p_data);
  }
}

// Keeps at most one message, the newest, and starts opening the channel for it. Label and cr are
// packed into layer_specific because the event data does not outlive the call; avct_bcb_open_ind
// unpacks them.
void avct_bcb_discard_msg(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT* p_data) {
  AVCT_TRACE_DEBUG("save msg in control block");
  if (p_bcb->p_tx_msg != nullptr) {
    GKI_freebuf(p_bcb->p_tx_msg);
    p_bcb->p_tx_msg = nullptr;
  }
  tAVCT_CCB* p_ccb = p_data->ul_msg.p_ccb;
  BT_HDR* p_msg = p_data->ul_msg.p_buf;
  if (p_ccb->p_lcb == nullptr) {
    GKI_freebuf(p_msg);
    return;
  }
  p_msg->layer_specific = static_cast<uint16_t>((p_data->ul_msg.label << 4) | (p_data->ul_msg.cr & 3));
  p_bcb->p_tx_msg = p_msg;
  p_bcb->allocated = p_ccb->p_lcb->allocated;
  AVCT_TRACE_DEBUG("ch_state: %d, allocated:%d", p_bcb->ch_state, p_bcb->allocated);
  tAVCT_LCB_EVT d;
  d.p_ccb = p_ccb;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_BIND_EVT, &d);
}

void avct_bcb_dealloc(tAVCT_BCB* p_bcb, tAVCT_LCB_EVT*) {
  AVCT_TRACE_DEBUG("avct_bcb_dealloc %d", p_bcb->allocated);
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated != 0 && c.p_bcb == p_bcb) {
      AVCT_TRACE_DEBUG("avct_bcb_dealloc used by ccb: %d", avct_ccb_to_idx(&c));
      c.p_bcb = nullptr;
      break;
    }
  }
  if (p_bcb->p_tx_msg != nullptr) GKI_freebuf(p_bcb->p_tx_msg);
  *p_bcb = {};
}
void avct_bcb_free_msg_ind(tAVCT_BCB*, tAVCT_LCB_EVT* p_data) { GKI_freebuf(p_data->p_buf); }

constexpr tAVCT_BCB_ACTION avct_bcb_action[] = {
    avct_bcb_chnl_open, avct_bcb_chnl_disc,   avct_bcb_send_msg,  avct_bcb_open_ind,
    avct_bcb_open_fail, avct_bcb_close_ind,   avct_bcb_close_cfm, avct_bcb_msg_ind,
    avct_bcb_cong_ind,  avct_bcb_bind_conn,   avct_bcb_bind_fail, avct_bcb_unbind_disc,
    avct_bcb_chk_disc,  avct_bcb_discard_msg, avct_bcb_dealloc,   avct_bcb_free_msg_ind,
};
// Valid actions are 0 to 15, so 16 can mean no action. The order must match the numbers
// avct_st_row returns.
static_assert(sizeof avct_bcb_action / sizeof avct_bcb_action[0] == AVCT_LCB_IGNORE);

}  // namespace

void avct_bcb_event(tAVCT_BCB* p_bcb, uint8_t event, tAVCT_LCB_EVT* p_data) {
  if (event >= AVCT_LCB_NUM_EVT || p_bcb->state >= AVCT_LCB_NUM_ST) return;
  AVCT_TRACE(3, kAvctDbg, "BCB lcb=%d event=%s state=%s", p_bcb->allocated, avct_evt_name(event),
             avct_st_name(p_bcb->state));
  uint8_t a1, a2, next;
  avct_st_row(p_bcb->state, event, &a1, &a2, &next);
  // The state changes before the actions run, so an event raised inside an action is judged in the
  // new state, and the reset in avct_bcb_dealloc is not overwritten.
  p_bcb->state = next;
  if (a1 != AVCT_LCB_IGNORE) avct_bcb_action[a1](p_bcb, p_data);
  if (a2 != AVCT_LCB_IGNORE) avct_bcb_action[a2](p_bcb, p_data);
}

tAVCT_BCB* avct_bcb_by_lcb(tAVCT_LCB* p_lcb) { return &avct_cb.bcb[p_lcb - avct_cb.lcb]; }

tAVCT_LCB* avct_lcb_by_bcb(tAVCT_BCB* p_bcb) {
  if (p_bcb->allocated == 0 || p_bcb->allocated > AVCT_NUM_LINKS) return nullptr;
  return &avct_cb.lcb[p_bcb->allocated - 1];
}

// avct_bcb_close_cfm clears allocated but not ch_lcid, so the allocated check keeps an old channel
// number from matching.
tAVCT_BCB* avct_bcb_by_lcid(uint16_t lcid) {
  for (tAVCT_BCB& b : avct_cb.bcb)
    if (b.allocated != 0 && b.ch_lcid == lcid) return &b;
  AVCT_TRACE_DEBUG("No bcb for lcid %x", lcid);
  return nullptr;
}

// Returns the handle plus one, so that handle 0 gives 1 and differs from 0, the answer when
// another connection is attached or none is.
uint8_t avct_bcb_last_ccb(tAVCT_BCB* p_bcb, tAVCT_CCB* p_ccb_last) {
  uint8_t idx = 0;
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0 || c.p_bcb != p_bcb) continue;
    if (&c != p_ccb_last) return 0;
    idx = static_cast<uint8_t>(avct_ccb_to_idx(&c) + 1);
  }
  return idx;
}

// p_data must carry p_ccb, the connection letting go, as the same data is passed on to the unbind
// event.
void avct_close_bcb(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcb(p_lcb);
  // Only a connection that uses the browsing channel lets it go.
  if (p_bcb->allocated != 0 && p_data->p_ccb->p_bcb == p_bcb) avct_bcb_event(p_bcb, AVCT_LCB_UL_UNBIND_EVT, p_data);
}
