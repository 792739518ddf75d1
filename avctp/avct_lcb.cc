// The state table shared by link and browse blocks, and the link block's
// actions: channel set-up, sending with fragmentation, reassembly, routing.
#include <cstring>

#include "avctp/avct_int.h"
#include "devmgr/btm_api.h"
#include "runtime/gki/byte_io.h"

namespace {

// Stands for "no action" in a table row. It equals the number of real actions, so it can never be
// a valid index into avct_lcb_action.
constexpr uint8_t AVCT_LCB_IGNORE = 16;

// These values index avct_lcb_action, so both lists must keep the same order. The static_assert
// below the array checks its length but not its order.
enum : uint8_t {
  A_CHNL_OPEN = 0,
  A_CHNL_DISC,
  A_SEND_MSG,
  A_OPEN_IND,
  A_OPEN_FAIL,
  A_CLOSE_IND,
  A_CLOSE_CFM,
  A_MSG_IND,
  A_CONG_IND,
  A_BIND_CONN,
  A_BIND_FAIL,
  A_UNBIND_DISC,
  A_CHK_DISC,
  A_DISCARD_MSG,
  A_DEALLOC,
  A_FREE_MSG_IND,
};
constexpr uint8_t X = AVCT_LCB_IGNORE;

// One table cell: up to two actions, run in the order a1, a2, and the state to enter.
// avct_lcb_event sets the state before it runs either action.
struct tAVCT_ROW {
  uint8_t a1, a2, next;
};
using tAVCT_ST_TBL = tAVCT_ROW[AVCT_LCB_NUM_EVT];

// Idle also covers a channel the peer opened that is still being configured: LL_OPEN then goes
// straight to open, and LL_CLOSE gives the block back.
constexpr tAVCT_ST_TBL avct_lcb_st_idle = {
    /* UL_BIND */ {A_CHNL_OPEN, X, AVCT_LCB_OPENING_ST},
    /* UL_UNBIND */ {A_UNBIND_DISC, X, AVCT_LCB_IDLE_ST},
    /* UL_MSG */ {A_DISCARD_MSG, X, AVCT_LCB_IDLE_ST},
    /* INT_CLOSE */ {X, X, AVCT_LCB_IDLE_ST},
    /* LL_OPEN */ {A_OPEN_IND, X, AVCT_LCB_OPEN_ST},
    /* LL_CLOSE */ {A_CLOSE_IND, A_DEALLOC, AVCT_LCB_IDLE_ST},
    /* LL_MSG */ {A_FREE_MSG_IND, X, AVCT_LCB_IDLE_ST},
    /* LL_CONG */ {X, X, AVCT_LCB_IDLE_ST},
};
// A further bind needs no action, as avct_lcb_open_ind confirms each CCB attached to the link once
// the channel is up. An unbind releases its CCB but lets the set-up run on; if nobody is left when
// it completes, avct_lcb_open_ind closes the channel.
constexpr tAVCT_ST_TBL avct_lcb_st_opening = {
    {X, X, AVCT_LCB_OPENING_ST},
    {A_UNBIND_DISC, X, AVCT_LCB_OPENING_ST},
    {A_DISCARD_MSG, X, AVCT_LCB_OPENING_ST},
    {A_CHNL_DISC, X, AVCT_LCB_CLOSING_ST},
    {A_OPEN_IND, X, AVCT_LCB_OPEN_ST},
    {A_OPEN_FAIL, A_DEALLOC, AVCT_LCB_IDLE_ST},
    {A_FREE_MSG_IND, X, AVCT_LCB_OPENING_ST},
    {A_CONG_IND, X, AVCT_LCB_OPENING_ST},
};
// An unbind does not leave this state by itself. When the last CCB goes, avct_lcb_chk_disc raises
// INT_CLOSE, and that row starts the disconnect.
constexpr tAVCT_ST_TBL avct_lcb_st_open = {
    {A_BIND_CONN, X, AVCT_LCB_OPEN_ST},
    {A_CHK_DISC, X, AVCT_LCB_OPEN_ST},
    {A_SEND_MSG, X, AVCT_LCB_OPEN_ST},
    {A_CHNL_DISC, X, AVCT_LCB_CLOSING_ST},
    {X, X, AVCT_LCB_OPEN_ST},
    {A_CLOSE_IND, A_DEALLOC, AVCT_LCB_IDLE_ST},
    {A_MSG_IND, X, AVCT_LCB_OPEN_ST},
    {A_CONG_IND, X, AVCT_LCB_OPEN_ST},
};
// While the channel goes down a new bind is refused at once and messages in both directions are
// freed. LL_CLOSE is the only way out of this state.
constexpr tAVCT_ST_TBL avct_lcb_st_closing = {
    {A_BIND_FAIL, X, AVCT_LCB_CLOSING_ST},
    {X, X, AVCT_LCB_CLOSING_ST},
    {A_DISCARD_MSG, X, AVCT_LCB_CLOSING_ST},
    {X, X, AVCT_LCB_CLOSING_ST},
    {X, X, AVCT_LCB_CLOSING_ST},
    {A_CLOSE_CFM, A_DEALLOC, AVCT_LCB_IDLE_ST},
    {A_FREE_MSG_IND, X, AVCT_LCB_CLOSING_ST},
    {X, X, AVCT_LCB_CLOSING_ST},
};
constexpr const tAVCT_ROW* avct_lcb_st_tbl[AVCT_LCB_NUM_ST] = {avct_lcb_st_idle, avct_lcb_st_opening, avct_lcb_st_open,
                                                               avct_lcb_st_closing};

constexpr const char* avct_lcb_st_str[] = {"LCB_IDLE_ST", "LCB_OPENING_ST", "LCB_OPEN_ST", "LCB_CLOSING_ST"};
constexpr const char* avct_lcb_evt_str[] = {"UL_BIND_EVT",  "UL_UNBIND_EVT", "UL_MSG_EVT",  "INT_CLOSE_EVT",
                                            "LL_OPEN_EVT",  "LL_CLOSE_EVT",  "LL_MSG_EVT",  "LL_CONG_EVT"};

void ctrl_cback(tAVCT_CCB* p_ccb, uint8_t event, uint16_t result, const BD_ADDR addr) {
  if (p_ccb->cc.p_ctrl_cback != nullptr) p_ccb->cc.p_ctrl_cback(avct_ccb_to_idx(p_ccb), event, result, addr);
}

// Packs the first byte of a packet: label in the top four bits, type in the next two, cr in the
// lowest two. Label 5, type 2 and cr 2 give 0x50 + 0x08 + 0x02 = 0x5A. type is not masked, so it
// must be 0 to 3.
uint8_t pkt_hdr(uint8_t label, uint8_t type, uint8_t cr) {
  return static_cast<uint8_t>((label << 4) | (type << 2) | (cr & 3));
}

// ---- link actions ----
using tAVCT_LCB_ACTION = void (*)(tAVCT_LCB*, tAVCT_LCB_EVT*);

void avct_lcb_chnl_open(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT*) {
  BTM_SetOutService(p_lcb->peer_addr, AVCT_SEC_SERVICE, 0);
  p_lcb->ch_state = AVCT_CH_CONN;
  p_lcb->ch_lcid = L2CA_ConnectReq(AVCT_PSM, p_lcb->peer_addr);
  // An lcid of 0 means that no request went out and no confirm will follow, so the failure is
  // raised here. The state is already opening at this point, so the nested LL_CLOSE runs
  // avct_lcb_open_fail, which tells the waiting CCBs, and then frees the block.
  if (p_lcb->ch_lcid == 0) {
    tAVCT_LCB_EVT d;
    d.result = AVCT_RESULT_FAIL;
    avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &d);
  }
}

void avct_lcb_chnl_disc(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT*) { L2CA_DisconnectReq(p_lcb->ch_lcid); }

// Takes ownership of p_buf. While the link is congested, packets are queued, which keeps them
// behind those already waiting. The packet whose write returns L2CAP_DW_CONGESTED counts as handed
// over and is not queued again; only later ones wait.
void avct_lcb_write(tAVCT_LCB* p_lcb, BT_HDR* p_buf) {
  p_buf->layer_specific = AVCT_DATA_CTRL;
  if (p_lcb->cong) {
    GKI_enqueue(&p_lcb->tx_q, p_buf);
  } else if (L2CA_DataWrite(p_lcb->ch_lcid, p_buf) == L2CAP_DW_CONGESTED) {
    p_lcb->cong = TRUE;
  }
}

// Sends one message as a single packet or as start, continue and end packets, and consumes p_buf
// on every path. A failure is only logged and the message dropped, since the function returns no
// status.
void avct_lcb_send_msg(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  BT_HDR* p_buf = p_data->ul_msg.p_buf;
  const uint8_t label = p_data->ul_msg.label;
  const uint8_t cr = p_data->ul_msg.cr;
  const uint16_t pid = p_data->ul_msg.p_ccb->cc.pid;
  const uint32_t m = p_lcb->peer_mtu < AVCT_MIN_CONTROL_MTU ? AVCT_MIN_CONTROL_MTU : p_lcb->peer_mtu;
  const uint32_t len = p_buf->len;

  // The same as len + 3 <= m: the three header bytes must fit in the peer's MTU together with the
  // data. With m = 672, a message of 669 bytes goes out whole and one of 670 is split.
  if (len + 2 < m) {  // single
    if (!avct_make_room(p_buf, AVCT_HDR_LEN_SINGLE) ||
        (p_lcb->cong && p_lcb->tx_q.count >= AVCT_MAX_TXQ)) {
      AVCT_PEER_ERROR("avct_lcb_send_msg cannot alloc buffer!!");
      GKI_freebuf(p_buf);
      return;
    }
    p_buf->offset -= AVCT_HDR_LEN_SINGLE;
    p_buf->len += AVCT_HDR_LEN_SINGLE;
    uint8_t* p = bt_hdr_data(p_buf);
    p[0] = pkt_hdr(label, AVCT_PKT_TYPE_SINGLE, cr);
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    avct_lcb_write(p_lcb, p_buf);
    AVCT_TRACE_DEBUG("avct_lcb_send_msg tx_q_count:%d", p_lcb->tx_q.count);
    return;
  }

  // Fragmented: every start and continue buffer is taken before anything is
  // sent, so the peer gets the whole message or none of it.
  const uint32_t rest = len - (m - 4);
  // The packet count, with the division rounded up: a start packet carries m - 4 bytes, each later
  // one up to m - 1. For m = 672 and len = 1500 the start takes 668 and leaves 832, so nosp = 1 +
  // (832 + 670) / 671 = 3: 668, 671 and 161 bytes.
  const uint32_t nosp = 1 + (rest + (m - 2)) / (m - 1);
  // The count travels in one byte, hence the limit of 255. On a congested link the whole set must
  // also fit in tx_q, or none of it is queued.
  if (nosp > 255 || (p_lcb->cong && p_lcb->tx_q.count + nosp > AVCT_MAX_TXQ)) {
    AVCT_PEER_ERROR("avct_lcb_send_msg cannot alloc buffer!!");
    GKI_freebuf(p_buf);
    return;
  }
  tGKI_QUEUE frags;
  GKI_init_q(&frags);
  uint32_t pos = 0;
  bool ok = true;
  // Builds the start packet and then a continue packet for as long as m or more bytes remain. What
  // is left over is 1 to m - 1 bytes, so the end packet is never empty and fits the MTU with its
  // one header byte.
  for (uint32_t remaining = len, first = 1; ok && (first != 0 || remaining >= m); first = 0) {
    const uint32_t chunk = first != 0 ? m - 4 : m - 1;
    const uint32_t hdr = first != 0 ? AVCT_HDR_LEN_START : AVCT_HDR_LEN_CONT;
    auto* p_frag = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + L2CAP_MIN_OFFSET + hdr + chunk)));
    if (p_frag == nullptr) {
      ok = false;
      break;
    }
    p_frag->offset = L2CAP_MIN_OFFSET;
    p_frag->len = static_cast<uint16_t>(hdr + chunk);
    p_frag->event = 0;
    uint8_t* p = bt_hdr_data(p_frag);
    if (first != 0) {
      p[0] = pkt_hdr(label, AVCT_PKT_TYPE_START, cr);
      p[1] = static_cast<uint8_t>(nosp);
      p[2] = static_cast<uint8_t>(pid >> 8);
      p[3] = static_cast<uint8_t>(pid);
    } else {
      p[0] = pkt_hdr(label, AVCT_PKT_TYPE_CONT, cr);
    }
    std::memcpy(p + hdr, bt_hdr_data(p_buf) + pos, chunk);
    pos += chunk;
    remaining -= chunk;
    GKI_enqueue(&frags, p_frag);
  }
  if (!ok) {
    AVCT_PEER_ERROR("avct_lcb_send_msg cannot alloc buffer!!");
    while (void* q = GKI_dequeue(&frags)) GKI_freebuf(q);
    GKI_freebuf(p_buf);
    return;
  }
  // The end packet is the message's own buffer, cut to what is left.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + pos - AVCT_HDR_LEN_CONT);
  // The end header overwrites the last byte already copied into a fragment, so this buffer needs
  // no extra room in front. That is why the copying must be finished before this point.
  p_buf->len = static_cast<uint16_t>(len - pos + AVCT_HDR_LEN_CONT);
  bt_hdr_data(p_buf)[0] = pkt_hdr(label, AVCT_PKT_TYPE_END, cr);
  while (void* q = GKI_dequeue(&frags)) avct_lcb_write(p_lcb, static_cast<BT_HDR*>(q));
  avct_lcb_write(p_lcb, p_buf);
  AVCT_TRACE_DEBUG("avct_lcb_send_msg tx_q_count:%d", p_lcb->tx_q.count);
}

// Tells the users of a link that its channel is up. A CCB already attached asked for the link and
// gets CONNECT_CFM; an unattached acceptor is attached now and gets CONNECT_IND, unless the link
// already has a CCB for the same PID, because incoming messages are routed by PID alone.
void avct_lcb_open_ind(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  bool bound = false;
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0) continue;
    if (c.p_lcb == p_lcb) {
      bound = true;
      L2CA_SetTxPriority(p_lcb->ch_lcid, L2CAP_CHNL_PRIORITY_HIGH);
      ctrl_cback(&c, AVCT_CONNECT_CFM_EVT, 0, p_lcb->peer_addr);
    } else if (c.p_lcb == nullptr && c.cc.role == AVCT_ACP && avct_lcb_has_pid(p_lcb, c.cc.pid) == nullptr) {
      bound = true;
      c.p_lcb = p_lcb;
      L2CA_SetTxPriority(p_lcb->ch_lcid, L2CAP_CHNL_PRIORITY_HIGH);
      ctrl_cback(&c, AVCT_CONNECT_IND_EVT, 0, p_lcb->peer_addr);
    }
  }
  // Nobody wants this channel, so it is closed again. The state is already open, and the INT_CLOSE
  // row there sends the disconnect. p_data may be null here, which is fine because
  // avct_lcb_chnl_disc does not read it.
  if (!bound) avct_lcb_event(p_lcb, AVCT_LCB_INT_CLOSE_EVT, p_data);
}

void avct_lcb_open_fail(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  for (tAVCT_CCB& c : avct_cb.ccb)
    if (c.allocated != 0 && c.p_lcb == p_lcb) avct_ccb_dealloc(&c, AVCT_CONNECT_CFM_EVT, p_data->result, p_lcb->peer_addr);
}

// Detaches each CCB from a closed link. Those with the AVCT_INT role are deallocated; the others
// stay allocated without a link, so avct_lcb_open_ind can attach them to a later one. On the
// confirm path, the CCB whose removal started the close, marked by ch_close, gets DISCONNECT_CFM
// and the rest DISCONNECT_IND.
void avct_lcb_close_common(tAVCT_LCB* p_lcb, uint16_t result, bool cfm) {
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0 || c.p_lcb != p_lcb) continue;
    uint8_t event = AVCT_DISCONNECT_IND_EVT;
    if (cfm && c.ch_close != 0) {
      c.ch_close = 0;
      event = AVCT_DISCONNECT_CFM_EVT;
    }
    if (c.cc.role == AVCT_INT) {
      avct_ccb_dealloc(&c, event, result, p_lcb->peer_addr);
    } else {
      c.p_lcb = nullptr;
      ctrl_cback(&c, event, result, p_lcb->peer_addr);
    }
  }
}
void avct_lcb_close_ind(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT*) { avct_lcb_close_common(p_lcb, 0, false); }
void avct_lcb_close_cfm(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) { avct_lcb_close_common(p_lcb, p_data->result, true); }

// Joins the packets of one message; returns it when complete, else null.
BT_HDR* avct_lcb_msg_asmbl(tAVCT_LCB* p_lcb, BT_HDR* p_buf) {
  // Takes ownership of p_buf: it is returned, kept in p_rx_msg or freed. The link holds one
  // unfinished message at a time, so a single or start packet arriving in the middle of another
  // message discards the unfinished one.
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  const uint8_t b0 = r.u8();
  const uint8_t type = (b0 >> 2) & 3;
  if (!r.ok() || p_buf->len < avct_lcb_pkt_type_len[type]) {
    GKI_freebuf(p_buf);
    AVCT_PEER_WARNING("Bad length during reassembly");
    return nullptr;
  }
  if (type == AVCT_PKT_TYPE_SINGLE) {
    if (p_lcb->p_rx_msg != nullptr) {
      GKI_freebuf(p_lcb->p_rx_msg);
      p_lcb->p_rx_msg = nullptr;
      AVCT_PEER_WARNING("Got single during reassembly");
    }
    return p_buf;
  }
  if (type == AVCT_PKT_TYPE_START) {
    if (p_lcb->p_rx_msg != nullptr) {
      GKI_freebuf(p_lcb->p_rx_msg);
      AVCT_PEER_WARNING("Got start during reassembly");
    }
    // The header byte takes the place of the packet count, so the message
    // reads as a single packet.
    bt_hdr_data(p_buf)[1] = b0;
    // The start header is b0, count, PID high, PID low. Writing b0 over the count and moving the
    // offset up by one leaves b0, PID high, PID low, the three-byte layout that avct_msg_pid and
    // avct_route_msg read.
    p_buf->offset++;
    p_buf->len--;
    p_lcb->p_rx_msg = p_buf;
    return nullptr;
  }
  BT_HDR* p_msg = p_lcb->p_rx_msg;
  if (p_msg == nullptr) {
    GKI_freebuf(p_buf);
    AVCT_PEER_WARNING("Pkt type=%d out of order", type);
    return nullptr;
  }
  const std::span<const uint8_t> more = r.rest();
  // Later fragments are appended inside the start packet's own buffer, so that buffer's size
  // limits the whole message.
  const uint32_t size = GKI_get_buf_size(p_msg);
  const uint32_t used = BT_HDR_SIZE + p_msg->offset + p_msg->len;
  // size < used is tested first because size - used is unsigned and would wrap. The last test
  // keeps the sum within the 16-bit len. On failure the partial message goes too, and its
  // remaining fragments are then dropped as out of order.
  if (size < used || more.size() > size - used || p_msg->len + more.size() > 0xFFFF) {
    GKI_freebuf(p_buf);
    GKI_freebuf(p_msg);
    p_lcb->p_rx_msg = nullptr;
    AVCT_PEER_WARNING("Fragmented message to big!");
    return nullptr;
  }
  hvp::ByteWriter w(bt_hdr_data(p_msg) + p_msg->len, size - used);
  w.bytes(more);
  p_msg->len = static_cast<uint16_t>(p_msg->len + more.size());
  GKI_freebuf(p_buf);
  if (type == AVCT_PKT_TYPE_END) {
    p_lcb->p_rx_msg = nullptr;
    return p_msg;
  }
  return nullptr;
}

void avct_lcb_msg_ind(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  BT_HDR* p_buf = p_data->p_buf;
  p_buf->layer_specific = AVCT_DATA_CTRL;
  p_buf = avct_lcb_msg_asmbl(p_lcb, p_buf);
  if (p_buf == nullptr) return;
  // A PID without a CCB gives null here, and avct_route_msg then decides whether the peer gets an
  // answer.
  avct_route_msg(p_buf, avct_lcb_has_pid(p_lcb, avct_msg_pid(p_buf)), p_lcb->ch_lcid, AVCT_DATA_CTRL);
}

// Drains tx_q in order when congestion ends and stops as soon as a write reports it again. The
// event is chosen after the draining, so users hear CONG rather than UNCONG if the queue filled
// the channel once more.
void avct_lcb_cong_ind(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  p_lcb->cong = p_data->cong;
  while (!p_lcb->cong && !GKI_queue_is_empty(&p_lcb->tx_q)) {
    auto* p = static_cast<BT_HDR*>(GKI_dequeue(&p_lcb->tx_q));
    if (L2CA_DataWrite(p_lcb->ch_lcid, p) == L2CAP_DW_CONGESTED) p_lcb->cong = TRUE;
  }
  const uint8_t event = p_lcb->cong ? AVCT_CONG_IND_EVT : AVCT_UNCONG_IND_EVT;
  for (tAVCT_CCB& c : avct_cb.ccb)
    if (c.allocated != 0 && c.p_lcb == p_lcb) ctrl_cback(&c, event, 0, p_lcb->peer_addr);
}

// The channel is already open, so the CCB is attached and confirmed at once, without any L2CAP
// traffic.
void avct_lcb_bind_conn(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  p_data->p_ccb->p_lcb = p_lcb;
  ctrl_cback(p_data->p_ccb, AVCT_CONNECT_CFM_EVT, 0, p_lcb->peer_addr);
}
void avct_lcb_bind_fail(tAVCT_LCB*, tAVCT_LCB_EVT* p_data) {
  avct_ccb_dealloc(p_data->p_ccb, AVCT_CONNECT_CFM_EVT, AVCT_RESULT_FAIL, nullptr);
}
void avct_lcb_unbind_disc(tAVCT_LCB*, tAVCT_LCB_EVT* p_data) {
  avct_ccb_dealloc(p_data->p_ccb, AVCT_DISCONNECT_CFM_EVT, 0, nullptr);
}
void avct_lcb_chk_disc(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) {
  AVCT_TRACE_DEBUG("avct_lcb_chk_disc");
  avct_close_bcb(p_lcb, p_data);
  if (avct_lcb_last_ccb(p_lcb, p_data->p_ccb)) {
    AVCT_TRACE_DEBUG("closing");
    // The CCB is kept until the channel is really down; the mark lets avct_lcb_close_common answer
    // its owner with DISCONNECT_CFM. The nested INT_CLOSE moves the link on to closing.
    p_data->p_ccb->ch_close = 1;
    avct_lcb_event(p_lcb, AVCT_LCB_INT_CLOSE_EVT, p_data);
  } else {
    AVCT_TRACE_DEBUG("dealloc ccb");
    avct_lcb_unbind_disc(p_lcb, p_data);
  }
}
void avct_lcb_discard_msg(tAVCT_LCB*, tAVCT_LCB_EVT* p_data) {
  AVCT_TRACE_WARNING("Dropping msg");
  GKI_freebuf(p_data->ul_msg.p_buf);
}
void avct_lcb_dealloc_act(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT* p_data) { avct_lcb_dealloc(p_lcb, p_data); }
void avct_lcb_free_msg_ind(tAVCT_LCB*, tAVCT_LCB_EVT* p_data) { GKI_freebuf(p_data->p_buf); }

constexpr tAVCT_LCB_ACTION avct_lcb_action[] = {
    avct_lcb_chnl_open, avct_lcb_chnl_disc,   avct_lcb_send_msg,  avct_lcb_open_ind,
    avct_lcb_open_fail, avct_lcb_close_ind,   avct_lcb_close_cfm, avct_lcb_msg_ind,
    avct_lcb_cong_ind,  avct_lcb_bind_conn,   avct_lcb_bind_fail, avct_lcb_unbind_disc,
    avct_lcb_chk_disc,  avct_lcb_discard_msg, avct_lcb_dealloc_act, avct_lcb_free_msg_ind,
};
static_assert(sizeof avct_lcb_action / sizeof avct_lcb_action[0] == AVCT_LCB_IGNORE);

}  // namespace

// ---- shared helpers ----

bool avct_make_room(BT_HDR* p_buf, uint16_t hdr) {
  // Makes sure that hdr bytes and L2CAP's own headers fit in front of the data, moving the data up
  // within the buffer if needed. The offset is left at the data, so the caller still subtracts
  // hdr. It returns false, with the buffer unchanged, when the buffer is too small.
  const uint32_t need = L2CAP_MIN_OFFSET + hdr;
  if (p_buf->offset >= need) return true;
  const uint32_t size = GKI_get_buf_size(p_buf);
  if (size < BT_HDR_SIZE + need + p_buf->len) return false;
  uint8_t* base = reinterpret_cast<uint8_t*>(p_buf + 1);
  // Old and new positions can overlap, so memmove is needed rather than memcpy.
  std::memmove(base + need, base + p_buf->offset, p_buf->len);
  p_buf->offset = static_cast<uint16_t>(need);
  return true;
}

uint16_t avct_msg_pid(const BT_HDR* p_buf) {
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  r.u8();
  return r.u16be();
}

// Delivers a complete message to its CCB or disposes of it, and owns p_buf throughout. On delivery
// the three header bytes are stripped and the buffer passes to the message callback, which must
// free or reuse it.
void avct_route_msg(BT_HDR* p_buf, tAVCT_CCB* p_ccb, uint16_t lcid, uint16_t channel) {
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  const uint8_t b0 = r.u8();
  const uint16_t pid = r.u16be();
  if (!r.ok()) {
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t label = b0 >> 4;
  const uint8_t cr_ipid = b0 & 3;
  // The value 1 would be a command that carries the invalid-PID mark. Since that mark belongs to
  // responses only, the message is dropped unanswered.
  if (cr_ipid == 1) {
    GKI_freebuf(p_buf);
    AVCT_PEER_WARNING("Invalid cr_ipid");
    return;
  }
  if (p_ccb != nullptr && p_ccb->cc.p_msg_cback != nullptr) {
    p_buf->offset += AVCT_HDR_LEN_SINGLE;
    p_buf->len -= AVCT_HDR_LEN_SINGLE;
    p_ccb->cc.p_msg_cback(avct_ccb_to_idx(p_ccb), label, cr_ipid, p_buf);
    return;
  }
  GKI_freebuf(p_buf);
  AVCT_PEER_WARNING("No ccb for PID=%x", pid);
  // Only commands are answered. Replying to a response could set two sides answering each other
  // without end.
  if ((cr_ipid & AVCT_RSP) != 0) return;
  // A command for a profile nobody serves: answered with IPID from the
  // bounded share for answers to peers.
  BT_HDR* p_rsp = L2CA_AllocAnswerBuf(GKI_POOL_ID_1);
  if (p_rsp == nullptr) {
    L2CA_CountDroppedAnswer("AVCTP invalid PID");
    return;
  }
  p_rsp->event = 0;
  p_rsp->offset = L2CAP_MIN_OFFSET;
  p_rsp->len = AVCT_HDR_LEN_SINGLE;
  p_rsp->layer_specific = channel;
  uint8_t* p = bt_hdr_data(p_rsp);
  p[0] = pkt_hdr(label, AVCT_PKT_TYPE_SINGLE, AVCT_REJ);
  p[1] = static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  L2CA_DataWrite(lcid, p_rsp);
}

// Runs one event through the table. Actions may raise further events, so calls can nest, and an
// action may reset the block, so on return the caller cannot count on the link still being in use.
void avct_lcb_event(tAVCT_LCB* p_lcb, uint8_t event, tAVCT_LCB_EVT* p_data) {
  if (event >= AVCT_LCB_NUM_EVT || p_lcb->state >= AVCT_LCB_NUM_ST) return;
  AVCT_TRACE(3, kAvctDbg, "LCB lcb=%d event=%s state=%s", p_lcb->allocated, avct_lcb_evt_str[event],
             avct_lcb_st_str[p_lcb->state]);
  const tAVCT_ROW row = avct_lcb_st_tbl[p_lcb->state][event];
  // The state is entered before the actions run, so an event raised inside an action is looked up
  // in the new state. avct_lcb_chnl_open and avct_lcb_open_ind depend on this.
  p_lcb->state = row.next;
  if (row.a1 != AVCT_LCB_IGNORE) avct_lcb_action[row.a1](p_lcb, p_data);
  if (row.a2 != AVCT_LCB_IGNORE) avct_lcb_action[row.a2](p_lcb, p_data);
}

// Unlike avct_lcb_event this does no range check: state must be below AVCT_LCB_NUM_ST and event
// below AVCT_LCB_NUM_EVT.
void avct_st_row(uint8_t state, uint8_t event, uint8_t* a1, uint8_t* a2, uint8_t* next) {
  const tAVCT_ROW row = avct_lcb_st_tbl[state][event];
  *a1 = row.a1;
  *a2 = row.a2;
  *next = row.next;
}
const char* avct_st_name(uint8_t state) { return state < AVCT_LCB_NUM_ST ? avct_lcb_st_str[state] : "?"; }
const char* avct_evt_name(uint8_t event) { return event < AVCT_LCB_NUM_EVT ? avct_lcb_evt_str[event] : "?"; }

// ---- link block helpers ----

tAVCT_LCB* avct_lcb_alloc(const BD_ADDR bd_addr) {
  for (int i = 0; i < AVCT_NUM_LINKS; ++i) {
    tAVCT_LCB& l = avct_cb.lcb[i];
    if (l.allocated == 0) {
      l = {};
      // Index plus one, so that 0 can mean a free block: the first block gets 1.
      l.allocated = static_cast<uint8_t>(i + 1);
      std::memcpy(l.peer_addr, bd_addr, BD_ADDR_LEN);
      l.peer_mtu = L2CAP_DEFAULT_MTU;
      GKI_init_q(&l.tx_q);
      return &l;
    }
  }
  AVCT_TRACE_WARNING("Out of lcbs");
  return nullptr;
}

void avct_lcb_dealloc(tAVCT_LCB* p_lcb, tAVCT_LCB_EVT*) {
  // A block that a CCB still points to is kept. The close actions therefore run first in their
  // table rows, detaching the CCBs, and this runs as the second action.
  for (const tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated != 0 && c.p_lcb == p_lcb) {
      AVCT_TRACE_DEBUG("avct_lcb_dealloc used by ccb: %d", avct_ccb_to_idx(&c));
      return;
    }
  }
  AVCT_TRACE_DEBUG("avct_lcb_dealloc now");
  if (p_lcb->p_rx_msg != nullptr) GKI_freebuf(p_lcb->p_rx_msg);
  // What still waits for the channel can no longer go anywhere.
  while (void* q = GKI_dequeue(&p_lcb->tx_q)) GKI_freebuf(q);
  *p_lcb = {};
  GKI_init_q(&p_lcb->tx_q);
}

tAVCT_LCB* avct_lcb_by_bd(const BD_ADDR bd_addr) {
  for (tAVCT_LCB& l : avct_cb.lcb)
    if (l.allocated != 0 && std::memcmp(l.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &l;
  AVCT_TRACE_DEBUG("No lcb for addr %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
                   bd_addr[4], bd_addr[5]);
  return nullptr;
}

// Also matches the parked lcid of a connect collision, so callers that must act on the live
// channel alone compare ch_lcid themselves. The test for 0 keeps a cleared conflict_lcid from
// matching.
tAVCT_LCB* avct_lcb_by_lcid(uint16_t lcid) {
  for (tAVCT_LCB& l : avct_cb.lcb)
    if (l.allocated != 0 && (l.ch_lcid == lcid || (l.conflict_lcid != 0 && l.conflict_lcid == lcid))) return &l;
  AVCT_TRACE_DEBUG("No lcb for lcid %x", lcid);
  return nullptr;
}

tAVCT_CCB* avct_lcb_has_pid(tAVCT_LCB* p_lcb, uint16_t pid) {
  for (tAVCT_CCB& c : avct_cb.ccb)
    if (c.allocated != 0 && c.p_lcb == p_lcb && c.cc.pid == pid) return &c;
  return nullptr;
}

// TRUE when no other allocated CCB uses the link. p_ccb_last itself is skipped because it is still
// attached when avct_lcb_chk_disc asks.
BOOLEAN avct_lcb_last_ccb(tAVCT_LCB* p_lcb, tAVCT_CCB* p_ccb_last) {
  AVCT_TRACE_DEBUG("avct_lcb_last_ccb");
  for (tAVCT_CCB& c : avct_cb.ccb) {
    AVCT_TRACE_DEBUG("%x: aloc:%d, lcb:0x%x/0x%x, ccb:0x%x/0x%x", avct_ccb_to_idx(&c), c.allocated,
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(c.p_lcb)),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_lcb)),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(&c)),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_ccb_last)));
    if (c.allocated != 0 && c.p_lcb == p_lcb && &c != p_ccb_last) return FALSE;
  }
  return TRUE;
}
