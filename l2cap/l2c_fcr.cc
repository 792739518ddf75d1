// Enhanced retransmission and streaming modes: framing with the enhanced
// control field and SAR, the frame check sequence, segmentation and the
// copies kept until acknowledged, I- and S-frame processing with the
// poll/final discipline, SREJ/REJ recovery, reassembly, both timers and the
// mode decisions of the configuration. Runs in the protocol task.
#include "l2cap/l2c_fcr.h"

#include <array>
#include <cstring>

#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

namespace {

// Indexed by the two SAR bits at the top of an I-frame's control field, so the order has to follow
// the L2CAP_FCR_*_SDU values. The trace lines shift the control word right by 14 to get the index,
// which leaves 0 to 3.
constexpr const char* kSarNames[] = {"Unsegmented", "Start", "End", "Continuation"};
// Indexed by the two supervisory bits of an S-frame, in the numeric order of the L2CAP_FCR_SUP_*
// codes.
constexpr const char* kSupNames[] = {"RR", "REJ", "RNR", "SREJ"};

// Builds the byte table of the reflected CRC-16 at compile time. Bits leave at the low end, and a
// 1 that falls out folds in 0xA001. Entry 0x80 shifts seven times down to 1, then the eighth shift
// drops that 1 and leaves 0xA001.
constexpr std::array<uint16_t, 256> make_crctab() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> crctab = make_crctab();

// Eight bytes a step: slice k is the table's answer for a byte followed by k
// zero bytes, so eight lookups that do not wait on each other replace eight
// that do (the same CRC, several times faster over a frame).
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc_slices() {
  std::array<std::array<uint16_t, 256>, 8> s{};
  s[0] = crctab;
  for (size_t k = 1; k < s.size(); ++k) {
    // Pushes the previous slice's value through one more zero byte, which is the ordinary byte
    // step with no input. For i = 0x80, slice 0 holds 0xA001, so slice 1 gets 0x00A0 ^
    // crctab[0x01] = 0x00A0 ^ 0xC0C1 = 0xC061.
    for (size_t i = 0; i < 256; ++i) s[k][i] = static_cast<uint16_t>((s[k - 1][i] >> 8) ^ crctab[s[k - 1][i] & 0xFF]);
  }
  return s;
}
constexpr std::array<std::array<uint16_t, 256>, 8> crc_slices = make_crc_slices();

// Two rules hang on this pool: l2c_fcr_clone_buf refuses to copy into it above a utilization
// limit, and hold_frame does not bother to copy a frame when this is also the channel's receive
// pool.
constexpr uint8_t kHciAclPool = L2CAP_DEFAULT_POOL;

// Distance from b forward to a on the circle of 6-bit sequence numbers; L2CAP_FCR_SEQ_MODULO
// serves as a mask. With a = 2 and b = 62 the result is 4, and with a = 4 and b = 5 it is 63, so a
// number just behind looks very far ahead.
uint8_t seq_diff(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a - b) & L2CAP_FCR_SEQ_MODULO); }
uint8_t seq_next(uint8_t a) { return static_cast<uint8_t>((a + 1) & L2CAP_FCR_SEQ_MODULO); }

// The mode in force is read from peer_cfg, which l2c_fcr_process_peer_cfg_req fills, and not from
// our_cfg.
bool is_ertm(const tL2C_CCB* p_ccb) { return p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE; }
// Both flag bits must be set before the FCS is left out. Bit 0x02 is set in
// l2c_fcr_process_peer_cfg_req when the peer asks for no FCS; one bit alone keeps the FCS in both
// directions.
bool fcs_omitted(const tL2C_CCB* p_ccb) { return p_ccb->no_fcs_flags == 0x03; }
// Calls that hand data to the upper layer or to the link can close the channel, so this is asked
// again after them before any more frames are handled.
bool usable(const tL2C_CCB* p_ccb) { return p_ccb->in_use && p_ccb->chnl_state == CST_OPEN; }

// Free bytes after the data of a buffer.
uint32_t tail_room(BT_HDR* p) {
  const uint32_t size = GKI_get_buf_size(p);
  const uint32_t used = BT_HDR_SIZE + p->offset + p->len;
  // The subtraction is unsigned, so the comparison keeps an overfull buffer from reporting a huge
  // room.
  return size > used ? size - used : 0;
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void free_q(tGKI_QUEUE* q) {
  while (void* p = GKI_dequeue(q)) GKI_freebuf(p);
}

void start_ack_timer(tL2C_CCB* p_ccb) {
  tGKI_TIMER_LIST_ENTRY* t = &p_ccb->fcrb.ack_timer;
  // A running timer is left alone, so the deadline counts from the first frame that is still
  // unacknowledged. Restarting it for later frames would let a steady stream push the
  // acknowledgement out again and again.
  if (t->in_use) return;
  t->param = reinterpret_cast<uintptr_t>(p_ccb);
  btu_start_quick_timer(t, BTU_TTYPE_L2CAP_FCR_ACK, L2CAP_FCR_ACK_TOUT_TICKS);
}
// Stopped only when running: a stop that empties the protocol task's quick
// list stops its tick, and the next start kicks it on again.
void stop_ack_timer(tL2C_CCB* p_ccb) {
  if (p_ccb->fcrb.ack_timer.in_use) btu_stop_quick_timer(&p_ccb->fcrb.ack_timer);
}

// Starts the timer anew, running or not: moved in the list in place, never
// through an empty list (that would stop and restart the tick).
void restart_mon_timer(tL2C_CCB* p_ccb, uint32_t ticks) {
  p_ccb->fcrb.mon_retrans_timer.param = reinterpret_cast<uintptr_t>(p_ccb);
  btu_start_quick_timer(&p_ccb->fcrb.mon_retrans_timer, BTU_TTYPE_L2CAP_CHNL, ticks);
}

// The retransmission timer's ticks, or the monitor timer's while a poll is out.
uint32_t mon_retrans_ticks(const tL2C_CCB* p_ccb) {
  const uint32_t ms = p_ccb->fcrb.wait_ack ? p_ccb->our_cfg.fcr.mon_tout : p_ccb->our_cfg.fcr.rtrans_tout;
  const uint32_t ticks = ms * 100 / 1000;
  return ticks == 0 ? 1 : ticks;  // a timer of 0 would never run
}

// The retransmission (or monitor) timer from now, traced as a start.
void restart_fcr_timer(tL2C_CCB* p_ccb) {
  const uint32_t ticks = mon_retrans_ticks(p_ccb);
  L2C_DEBUG("l2c_fcr_start_timer CID: 0x%04x  ticks: %u  wait_ack: %d", p_ccb->local_cid, ticks, p_ccb->fcrb.wait_ack);
  restart_mon_timer(p_ccb, ticks);
}

// The supervisory answer to a poll, or to a state that needs telling.
uint16_t busy_or_ready(const tL2C_CCB* p_ccb) {
  return static_cast<uint16_t>(p_ccb->fcrb.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR);
}
// An outstanding SREJ takes precedence over RR and RNR, so answering a poll also repeats the
// request for the missing frame.
uint16_t final_answer(const tL2C_CCB* p_ccb) {
  return p_ccb->fcrb.srej_sent ? static_cast<uint16_t>(L2CAP_FCR_SUP_SREJ) : busy_or_ready(p_ccb);
}

void run_link_sender(tL2C_CCB* p_ccb) {
  if (p_ccb->p_lcb != nullptr) l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
}

// Ownership of the SDU leaves the caller here. Channel numbers below the dynamic range go straight
// to the callback registered for that fixed channel, or are freed if there is none; the others go
// through the channel state machine. The receiver may close the channel during the call, so
// callers test in_use before they touch the state again.
void deliver_sdu(tL2C_CCB* p_ccb, BT_HDR* p_sdu) {
  if (p_ccb->local_cid < L2CAP_BASE_APPL_CID) {
    const int i = p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL;
    // The index is signed so that a channel number below the first fixed one comes out negative
    // and is rejected instead of reading outside fixed_reg.
    if (i >= 0 && i < L2CAP_NUM_FIXED_CHNLS && l2cb.fixed_reg[i].pL2CA_FixedData_Cb != nullptr &&
        p_ccb->p_lcb != nullptr) {
      l2cb.fixed_reg[i].pL2CA_FixedData_Cb(p_ccb->p_lcb->remote_bd_addr, p_sdu);
    } else {
      GKI_freebuf(p_sdu);
    }
    return;
  }
  l2c_csm_execute(p_ccb, L2CEVT_L2CAP_DATA, p_sdu);
}

// Takes the frame (payload after the control field) in every case; TRUE
// when it was used.
BOOLEAN do_sar_reassembly(tL2C_CCB* p_ccb, BT_HDR* p_buf, uint16_t ctrl_word) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  const uint8_t sar = static_cast<uint8_t>((ctrl_word & L2CAP_FCR_SAR_BITS) >> L2CAP_FCR_SAR_BITS_SHIFT);
  // The common case needs no copy: the received buffer itself becomes the SDU. With a partial SDU
  // pending, an unsegmented frame is a protocol error and falls through to the checks below.
  if (sar == L2CAP_FCR_UNSEG_SDU && f.p_rx_sdu == nullptr) {
    deliver_sdu(p_ccb, p_buf);
    return TRUE;
  }
  BOOLEAN ok = TRUE;
  if (f.p_rx_sdu != nullptr && (sar == L2CAP_FCR_UNSEG_SDU || sar == L2CAP_FCR_START_SDU)) {
    LOGMSG_LIMITED(kL2cWarn, "SAR - got unexpected unsegmented or start SDU  Expected len: %u  Got so far: %u", f.rx_sdu_len,
                f.p_rx_sdu->len);
    ok = FALSE;
  } else if (sar == L2CAP_FCR_START_SDU && p_buf->len < L2CAP_SDU_LEN_OVERHEAD) {
    LOGMSG_LIMITED(kL2cWarn, "SAR start packet too short: %u", p_buf->len);
    ok = FALSE;
  } else if (f.p_rx_sdu == nullptr && (sar == L2CAP_FCR_CONT_SDU || sar == L2CAP_FCR_END_SDU)) {
    LOGMSG_LIMITED(kL2cWarn, "SAR - got unexpected cont or end SDU");
    ok = FALSE;
  }
  if (ok && sar == L2CAP_FCR_START_SDU) {
    hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
    // The first two payload bytes of a start frame announce the length of the whole SDU. They are
    // stripped so that the shared append step further down sees payload alone.
    f.rx_sdu_len = r.u16le();
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + L2CAP_SDU_LEN_OVERHEAD);
    p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_SDU_LEN_OVERHEAD);
    if (f.rx_sdu_len > p_ccb->max_rx_sdu) {
      LOGMSG_LIMITED(kL2cWarn, "SAR - SDU len: %u  larger than MTU: %u", f.rx_sdu_len, p_ccb->max_rx_sdu);
      ok = FALSE;
    } else {
      auto* p_sdu = static_cast<BT_HDR*>(GKI_getpoolbuf(p_ccb->ertm_info.user_rx_pool_id));
      // The whole SDU must fit behind its offset.
      if (p_sdu != nullptr && GKI_get_buf_size(p_sdu) < BT_HDR_SIZE + 4u + f.rx_sdu_len) {
        GKI_freebuf(p_sdu);
        p_sdu = nullptr;
      }
      if (p_sdu == nullptr) {
        LOGMSG_LIMITED(kL2cErr, "SAR - no buffer for SDU start user_rx_pool_id:%d", p_ccb->ertm_info.user_rx_pool_id);
        ok = FALSE;
      } else {
        p_sdu->offset = 4;
        p_sdu->len = 0;
        p_sdu->event = 0;
        p_sdu->layer_specific = 0;
        // From here the channel state owns the partial SDU. It survives between frames until an
        // end frame delivers or frees it, a streaming error drops it, or l2c_fcr_cleanup frees it.
        f.p_rx_sdu = p_sdu;
      }
    }
  }
  if (ok) {
    BT_HDR* p_sdu = f.p_rx_sdu;
    // Summed in 32 bits, so two large 16-bit lengths cannot wrap and slip under the announced
    // length.
    if (static_cast<uint32_t>(p_sdu->len) + p_buf->len > f.rx_sdu_len) {
      LOGMSG_LIMITED(kL2cErr, "SAR - SDU len exceeded  Type: %u   Lengths: %u %u %u", sar, p_sdu->len, p_buf->len, f.rx_sdu_len);
      ok = FALSE;
    } else if (sar == L2CAP_FCR_END_SDU && p_sdu->len + p_buf->len != f.rx_sdu_len) {
      LOGMSG_LIMITED(kL2cWarn, "SAR - SDU end rcvd but SDU incomplete: %u %u %u", p_sdu->len, p_buf->len, f.rx_sdu_len);
      GKI_freebuf(p_sdu);
      f.p_rx_sdu = nullptr;
      ok = FALSE;
    } else {
      std::memcpy(bt_hdr_data(p_sdu) + p_sdu->len, bt_hdr_data(p_buf), p_buf->len);
      p_sdu->len = static_cast<uint16_t>(p_sdu->len + p_buf->len);
      if (sar == L2CAP_FCR_END_SDU) {
        // The state lets go of the SDU before it is delivered. If the receiver closes the channel,
        // l2c_fcr_cleanup would otherwise free a buffer that already belongs to the receiver.
        f.p_rx_sdu = nullptr;
        GKI_freebuf(p_buf);
        deliver_sdu(p_ccb, p_sdu);
        return TRUE;
      }
    }
  }
  // Start and continuation frames that were copied, and frames that were refused, end here. On
  // failure a partial SDU may still hang on the state: the streaming path frees it, and the ERTM
  // path disconnects.
  GKI_freebuf(p_buf);
  return ok;
}

// Checks and strips the FCS of a received frame; FALSE for a bad one.
bool check_strip_fcs(tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  if (fcs_omitted(p_ccb)) return true;
  // Shortening the length first puts the received FCS just behind the data, where it can be read,
  // and leaves it out of the recomputed CRC. The caller has made sure that the frame is long
  // enough.
  p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_FCS_LEN);
  const uint16_t rx = get_u16(bt_hdr_data(p_buf) + p_buf->len);
  if (l2c_fcr_rx_get_fcs(p_buf) != rx) {
    LOGMSG_LIMITED(kL2cWarn, "Rx L2CAP PDU: CID: 0x%04x  BAD FCS", p_ccb->local_cid);
    return false;
  }
  return true;
}

// Steps over the control field and returns it. The frame must hold at least those two bytes;
// hold_frame moves the offset back again so that this can be called a second time on a held frame.
uint16_t take_ctrl(BT_HDR* p_buf) {
  const uint16_t ctrl = get_u16(bt_hdr_data(p_buf));
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + L2CAP_FCR_OVERHEAD);
  p_buf->len = static_cast<uint16_t>(p_buf->len - L2CAP_FCR_OVERHEAD);
  return ctrl;
}

// Streaming mode acknowledges nothing and asks for nothing again. A gap in TxSeq costs the SDU
// under construction, and reception carries on with the frame in hand.
void process_stream_frame(tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // Has to come before take_ctrl, because the CRC also covers the basic header found at a fixed
  // distance before the data; once the offset has moved, that distance would be wrong.
  if (!check_strip_fcs(p_ccb, p_buf)) {
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t ctrl = take_ctrl(p_buf);
  if (ctrl & L2CAP_FCR_S_FRAME_BIT) {
    LOGMSG_LIMITED(kL2cWarn, "Rx L2CAP PDU: CID: 0x%04x  BAD S-frame in streaming mode  ctrl_word: 0x%04x",
                   p_ccb->local_cid, ctrl);
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t tx_seq = static_cast<uint8_t>((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_BITS_SHIFT);
  if (tx_seq != f.next_seq_exp) {
    LOGMSG_LIMITED(kL2cWarn, "Rx L2CAP PDU: CID: 0x%04x  Lost frames Exp: %u  Got: %u  p_rx_sdu: 0x%08x",
                   p_ccb->local_cid, f.next_seq_exp, tx_seq,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(f.p_rx_sdu)));
    // A missing frame leaves a hole in the partial SDU that nothing can fill later, so it is
    // dropped before the new frame reaches reassembly.
    if (f.p_rx_sdu != nullptr) {
      GKI_freebuf(f.p_rx_sdu);
      f.p_rx_sdu = nullptr;
    }
  }
  // Follows the sender instead of waiting for the lost number: with 5 expected and 8 received, the
  // next expected number is 9.
  f.next_seq_exp = seq_next(tx_seq);
  // Delivery may have closed the channel, hence the in_use test before the leftover of a failed
  // reassembly is freed.
  if (!do_sar_reassembly(p_ccb, p_buf, ctrl) && p_ccb->in_use && f.p_rx_sdu != nullptr) {
    GKI_freebuf(f.p_rx_sdu);
    f.p_rx_sdu = nullptr;
  }
}

// The copy of wait_ack_q whose TxSeq is tx_seq (copies start at the basic header).
uint8_t copy_tx_seq(BT_HDR* p) {
  const uint16_t ctrl = get_u16(bt_hdr_data(p) + L2CAP_PKT_OVERHEAD);
  return static_cast<uint8_t>((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_BITS_SHIFT);
}

// An I-frame of this channel still on the link's queue (behind its ACL header).
bool queued_on_link(const tL2C_CCB* p_ccb, BT_HDR* b) {
  // The length is tested before the control byte is read, so a short buffer is not read past its
  // data. The frame type is the lowest bit of the control field, so the first of its two bytes is
  // enough.
  return b->event == p_ccb->local_cid && b->layer_specific == 0 &&
         b->len >= HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD &&
         !(bt_hdr_data(b)[HCI_ACL_HDR + L2CAP_PKT_OVERHEAD] & L2CAP_FCR_S_FRAME_BIT);
}

// A copy of tx_seq already waits to go out (on retrans_q or the link's
// queue): a repeated SREJ adds no second one, so a flood cannot drain the pool.
bool copy_waiting(tL2C_CCB* p_ccb, uint8_t tx_seq) {
  for (void* p = GKI_getfirst(&p_ccb->fcrb.retrans_q); p != nullptr; p = GKI_getnext(p)) {
    if (copy_tx_seq(static_cast<BT_HDR*>(p)) == tx_seq) return true;
  }
  if (p_ccb->p_lcb == nullptr) return false;
  for (void* p = GKI_getfirst(&p_ccb->p_lcb->link_xmit_data_q); p != nullptr; p = GKI_getnext(p)) {
    auto* b = static_cast<BT_HDR*>(p);
    if (!queued_on_link(p_ccb, b)) continue;
    const uint16_t ctrl = get_u16(bt_hdr_data(b) + HCI_ACL_HDR + L2CAP_PKT_OVERHEAD);
    if (((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_BITS_SHIFT) == tx_seq) return true;
  }
  return false;
}

// FALSE when the try limit disconnected the channel.
BOOLEAN retransmit_i_frames(tL2C_CCB* p_ccb, uint8_t tx_seq) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  const uint8_t max = p_ccb->peer_cfg.fcr.max_transmit;
  // The limit counts only while something is unacknowledged, and a max_transmit of 0 means no
  // limit here. After the disconnect the caller must stop using the channel state.
  if (!GKI_queue_is_empty(&f.wait_ack_q) && max != 0 && f.num_tries >= max) {
    L2C_EVENT("Max Tries Exceeded:  (last_acq: %d  CID: 0x%04x  num_tries: %u (max: %u) ack_q_count: %u",
              f.last_rx_ack, p_ccb->local_cid, f.num_tries, max, f.wait_ack_q.count);
    l2cu_disconnect_chnl(p_ccb);
    return FALSE;
  }
  const uint8_t pool = p_ccb->ertm_info.fcr_tx_pool_id;
  if (tx_seq == 0xFF) {
    // New I-frames still queued for the link go again in order with the rest.
    // Only I-frames: S-frames and signalling of the channel stay.
    tL2C_LCB* p_lcb = p_ccb->p_lcb;
    if (p_lcb != nullptr) {
      for (void* p = GKI_getfirst(&p_lcb->link_xmit_data_q); p != nullptr;) {
        // The successor is fetched before the buffer is unlinked and freed, since the link to it
        // would be gone afterwards.
        void* p_next = GKI_getnext(p);
        auto* b = static_cast<BT_HDR*>(p);
        if (queued_on_link(p_ccb, b)) {
          // A queued frame can be dropped because its copy is still in wait_ack_q. Left in place,
          // it would go out in addition to the copy made below.
          GKI_remove_from_queue(&p_lcb->link_xmit_data_q, b);
          GKI_freebuf(b);
        }
        p = p_next;
      }
    }
    free_q(&f.retrans_q);
    for (void* p = GKI_getfirst(&f.wait_ack_q); p != nullptr; p = GKI_getnext(p)) {
      auto* b = static_cast<BT_HDR*>(p);
      BT_HDR* c = l2c_fcr_clone_buf(b, b->offset, b->len, pool);
      // Stops at the first failed copy, so retrans_q holds an unbroken run from the oldest frame.
      // The frames left out stay in wait_ack_q for a later attempt.
      if (c == nullptr) break;
      GKI_enqueue(&f.retrans_q, c);
    }
  } else {
    BT_HDR* found = nullptr;
    for (void* p = GKI_getfirst(&f.wait_ack_q); p != nullptr && found == nullptr; p = GKI_getnext(p)) {
      if (copy_tx_seq(static_cast<BT_HDR*>(p)) == tx_seq) found = static_cast<BT_HDR*>(p);
    }
    // A request for a frame that is no longer held is logged and otherwise ignored; the channel
    // stays up.
    if (found == nullptr) {
      LOGMSG_LIMITED(kL2cErr, "retransmit_i_frames() UNKNOWN seq: %u  q_count: %u", tx_seq, f.wait_ack_q.count);
      return TRUE;
    }
    if (copy_waiting(p_ccb, tx_seq)) return TRUE;
    if (BT_HDR* c = l2c_fcr_clone_buf(found, found->offset, found->len, pool)) GKI_enqueue(&f.retrans_q, c);
  }
  run_link_sender(p_ccb);
  // The link sender may have led to the channel being released, so in_use is checked first. One
  // call counts as one try however many frames it resends, and process_reqseq sets the count back
  // to 0 once the peer acknowledges something new.
  if (p_ccb->in_use && !GKI_queue_is_empty(&f.wait_ack_q)) {
    f.num_tries++;
    l2c_fcr_start_timer(p_ccb);
  }
  return TRUE;
}

// FALSE when the frame was invalid and the channel disconnected.
BOOLEAN process_reqseq(tL2C_CCB* p_ccb, uint16_t ctrl_word) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // In an SREJ without the P bit, ReqSeq names the one frame wanted and acknowledges nothing, so
  // it must not release any copies.
  const bool srej_no_p = (ctrl_word & L2CAP_FCR_S_FRAME_BIT) &&
                         ((ctrl_word & L2CAP_FCR_SUP_BITS) >> L2CAP_FCR_SUP_SHIFT) == L2CAP_FCR_SUP_SREJ &&
                         !(ctrl_word & L2CAP_FCR_P_BIT);
  if (!srej_no_p) {
    const uint8_t req_seq = static_cast<uint8_t>((ctrl_word & L2CAP_FCR_REQ_SEQ_BITS) >> L2CAP_FCR_REQ_SEQ_BITS_SHIFT);
    // ReqSeq is the next number the peer expects, so the distance from the previous one is the
    // number of newly acknowledged frames. From last_rx_ack 62 to req_seq 2 that is 4: frames 62,
    // 63, 0 and 1.
    const uint8_t n = seq_diff(req_seq, f.last_rx_ack);
    // Acknowledging more frames than are outstanding is impossible for a peer in step with this
    // side. This check also guarantees that the n dequeues below find a buffer.
    if (n > f.wait_ack_q.count) {
      LOGMSG_LIMITED(kL2cErr,
                     "L2CAP eRTM Frame BAD Req_Seq - ctrl_word: 0x%04x  req_seq 0x%02x  last_rx_ack: 0x%02x  QCount: %u",
                     ctrl_word, req_seq, f.last_rx_ack, f.wait_ack_q.count);
      l2cu_disconnect_chnl(p_ccb);
      return FALSE;
    }
    f.last_rx_ack = req_seq;
    if (n > 0) {
      f.num_tries = 0;
      uint16_t full_sdus = 0;
      for (uint8_t i = 0; i < n; ++i) {
        auto* p = static_cast<BT_HDR*>(GKI_dequeue(&f.wait_ack_q));
        const uint16_t sar = p->layer_specific & L2CAP_FCR_SAR_BITS;
        // An SDU is complete with its unsegmented or end frame; start and continuation frames do
        // not count. The SAR bits come from layer_specific, where the sender left them when the
        // copy was made.
        if (sar == 0 || sar == (L2CAP_FCR_END_SDU << L2CAP_FCR_SAR_BITS_SHIFT)) ++full_sdus;
        GKI_freebuf(p);
      }
      // Frames still out restart the timer (stop, then start below).
      if (!f.wait_ack && GKI_queue_is_empty(&f.wait_ack_q)) {
        l2c_fcr_stop_timer(p_ccb);
      } else if (!f.wait_ack) {
        restart_fcr_timer(p_ccb);
      }
      if (full_sdus != 0 && p_ccb->p_rcb != nullptr && p_ccb->p_rcb->api.pL2CA_TxComplete_Cb != nullptr) {
        // 0xFFFF tells the user that nothing is left, neither unacknowledged nor waiting to be
        // sent. Otherwise the number of SDUs just completed is passed.
        const bool all = GKI_queue_is_empty(&f.wait_ack_q) && GKI_queue_is_empty(&p_ccb->xmit_hold_q);
        p_ccb->p_rcb->api.pL2CA_TxComplete_Cb(p_ccb->local_cid, all ? 0xFFFF : full_sdus);
        // The callback belongs to the upper layer and may close the channel. FALSE makes the
        // caller free the received frame and stop.
        if (!p_ccb->in_use) return FALSE;
      }
    }
  }
  // Also needed when nothing new was acknowledged: a final answer has just stopped the timer in
  // l2c_fcr_proc_pdu, and the frames still out need it again. It does nothing if the timer is
  // running.
  if (!GKI_queue_is_empty(&f.wait_ack_q)) l2c_fcr_start_timer(p_ccb);
  return TRUE;
}

// Takes the buffer. FALSE when the channel went away.
BOOLEAN process_s_frame(tL2C_CCB* p_ccb, uint16_t ctrl_word, BT_HDR* p_buf) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  const uint16_t s = (ctrl_word & L2CAP_FCR_SUP_BITS) >> L2CAP_FCR_SUP_SHIFT;
  if (p_buf->len != 0) LOGMSG_LIMITED(kL2cWarn, "Incorrect S-frame Length (%d)", p_buf->len);
  // The control word has been taken out and an S-frame has no payload to use, so the buffer goes
  // at once and the exits below have nothing to free.
  GKI_freebuf(p_buf);
  L2C_EVENT("process_s_frame ctrl_word 0x%04x  %s  P:%d F:%d", ctrl_word, kSupNames[s],
            (ctrl_word & L2CAP_FCR_P_BIT) != 0, (ctrl_word & L2CAP_FCR_F_BIT) != 0);
  if (ctrl_word & L2CAP_FCR_P_BIT) {
    // Clearing rej_sent lets the next gap trigger a new REJ; while it is set, process_i_frame
    // drops frames that are out of sequence without asking for anything.
    f.rej_sent = false;
    f.f_bit_pending = true;
  }
  BOOLEAN all_ok = TRUE;
  switch (s) {
    case L2CAP_FCR_SUP_RR:
      // An ordinary RR only acknowledges, which process_reqseq has already handled. Everything is
      // resent if the peer was busy until now or if this answers our poll; l2c_fcr_proc_pdu clears
      // an F bit for which no poll was out.
      if (f.remote_busy || (ctrl_word & L2CAP_FCR_F_BIT)) all_ok = retransmit_i_frames(p_ccb, 0xFF);
      f.remote_busy = false;
      break;
    case L2CAP_FCR_SUP_REJ:
      f.remote_busy = false;
      all_ok = retransmit_i_frames(p_ccb, 0xFF);
      break;
    case L2CAP_FCR_SUP_RNR:
      f.remote_busy = true;
      // Must follow process_reqseq, which may just have started the timer for frames still out.
      // While the peer is busy, remote_busy holds back sending.
      l2c_fcr_stop_timer(p_ccb);
      break;
    case L2CAP_FCR_SUP_SREJ:
      f.remote_busy = false;
      all_ok = retransmit_i_frames(
          p_ccb, static_cast<uint8_t>((ctrl_word & L2CAP_FCR_REQ_SEQ_BITS) >> L2CAP_FCR_REQ_SEQ_BITS_SHIFT));
      break;
  }
  if (!all_ok || !p_ccb->in_use) {
    L2C_DEBUG("process_s_frame hit_max_retries");
    return FALSE;
  }
  // Still set only if no I-frame took it: prepare_I_frame clears the flag when it puts the F bit
  // into a frame.
  if (f.f_bit_pending) {
    l2c_fcr_send_S_frame(p_ccb, final_answer(p_ccb), L2CAP_FCR_F_BIT);
    f.f_bit_pending = false;
  }
  return TRUE;
}

// Keeps a received in-window frame (control field still in front) on
// srej_hold_q, out of the HCI ACL pool when it can.
void hold_frame(tL2C_CCB* p_ccb, BT_HDR* p_buf, uint8_t tx_seq) {
  // Undoes take_ctrl, so that the control field can be read again when l2c_fcr_proc_pdu drains the
  // queue.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - L2CAP_FCR_OVERHEAD);
  p_buf->len = static_cast<uint16_t>(p_buf->len + L2CAP_FCR_OVERHEAD);
  const uint8_t pool = p_ccb->ertm_info.fcr_rx_pool_id;
  if (pool != kHciAclPool) {
    // If the copy fails, the original buffer is queued instead; the frame is kept either way.
    if (BT_HDR* c = l2c_fcr_clone_buf(p_buf, p_buf->offset, p_buf->len, pool)) {
      GKI_freebuf(p_buf);
      p_buf = c;
    }
  }
  // On this queue layer_specific holds the TxSeq. process_i_frame reads it from the last entry to
  // know which number may follow.
  p_buf->layer_specific = tx_seq;
  GKI_enqueue(&p_ccb->fcrb.srej_hold_q, p_buf);
}

// Takes the buffer (payload after the control field).
void process_i_frame(tL2C_CCB* p_ccb, BT_HDR* p_buf, uint16_t ctrl_word, BOOLEAN delay_ack) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // An F bit that gets this far answers our poll, so the frames the peer has not acknowledged are
  // sent again before this frame is looked at.
  if (ctrl_word & L2CAP_FCR_F_BIT) {
    if (!retransmit_i_frames(p_ccb, 0xFF) || !p_ccb->in_use) {
      GKI_freebuf(p_buf);
      return;
    }
  }
  const uint8_t tx_seq = static_cast<uint8_t>((ctrl_word & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_BITS_SHIFT);
  // While the local side is busy, gaps are not repaired: the frame is dropped and RNR repeats the
  // busy state. A frame with the expected number is still taken.
  if (tx_seq != f.next_seq_exp && f.local_busy) {
    LOGMSG_LIMITED(kL2cWarn, "Dropping bad I-Frame since we flowed off, tx_seq:%u", tx_seq);
    l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RNR, 0);
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t rx_pool = p_ccb->ertm_info.user_rx_pool_id;
  // The check comes before next_seq_exp moves, so the dropped frame stays unacknowledged and the
  // peer has to send it again.
  if (GKI_poolfreecount(rx_pool) == 0) {
    LOGMSG_LIMITED(kL2cErr, "L2CAP CID: 0x%04x  Dropping I-Frame seq: %u  User RX Pool: %u  (Size: %u)  has no free buffers!!",
                   p_ccb->local_cid, tx_seq, rx_pool, GKI_poolcount(rx_pool));
    GKI_freebuf(p_buf);
    return;
  }
  const uint8_t win = p_ccb->our_cfg.fcr.tx_win_sz;
  if (tx_seq != f.next_seq_exp) {
    const uint8_t lost = seq_diff(tx_seq, f.next_seq_exp);
    // A number outside the window counts as a repeat of something already received. With a window
    // of 10 and 5 expected, frame 4 is at distance 63 and is dropped, while frame 8 is at distance
    // 3 and is treated as a gap of three.
    if (lost >= win) {
      LOGMSG_LIMITED(kL2cWarn, "process_i_frame() Dropping Duplicate Frame tx_seq:%u  ExpectedTxSeq %u", tx_seq,
                     f.next_seq_exp);
      GKI_freebuf(p_buf);
      return;
    }
    LOGMSG_LIMITED(kL2cWarn, "process_i_frame() CID: 0x%04x  Lost: %u  tx_seq:%u  ExpTxSeq %u  Rej: %u  SRej: %u",
                   p_ccb->local_cid, lost, tx_seq, f.next_seq_exp, f.rej_sent, f.srej_sent);
    if (f.srej_sent) {
      auto* p_last = static_cast<BT_HDR*>(f.srej_hold_q.p_last);
      // Held frames must form an unbroken run behind the missing one. With 5 missing and 6 and 7
      // held, only 8 may join. If the queue is empty, the run starts right after the missing
      // frame.
      const uint8_t next_srej =
          p_last != nullptr ? seq_next(static_cast<uint8_t>(p_last->layer_specific)) : seq_next(f.next_seq_exp);
      if (tx_seq == next_srej && f.srej_hold_q.count < win) {
        hold_frame(p_ccb, p_buf, tx_seq);
      } else {
        LOGMSG_LIMITED(kL2cWarn,
                       "process_i_frame() CID: 0x%04x  frame dropped in Srej Sent next_srej:%u  hold_q.count:%u  win_sz:%u",
                       p_ccb->local_cid, next_srej, f.srej_hold_q.count, win);
        // Remembered until the missing frame arrives; draining the queue then sends a REJ for what
        // was turned away here.
        f.srej_overrun = true;
        GKI_freebuf(p_buf);
      }
    } else if (f.rej_sent) {
      LOGMSG_LIMITED(kL2cWarn, "process_i_frame() CID: 0x%04x  Lost: %u  tx_seq:%u  ExpTxSeq %u  Rej: 1  SRej: %u",
                     p_ccb->local_cid, lost, tx_seq, f.next_seq_exp, f.srej_sent);
      GKI_freebuf(p_buf);
    } else if (lost > 1) {
      GKI_freebuf(p_buf);
      f.rej_sent = true;
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_REJ, 0);
    } else {
      if (!GKI_queue_is_empty(&f.srej_hold_q)) {
        LOGMSG_LIMITED(kL2cErr, "process_i_frame() CID: 0x%04x  sending SREJ tx_seq:%d hold_q.count:%u", p_ccb->local_cid, tx_seq,
                  f.srej_hold_q.count);
      }
      // Exactly one frame is missing, so this one is kept and only the missing one is requested.
      // With 5 expected and 6 received, 6 is held and the SREJ names 5.
      hold_frame(p_ccb, p_buf, tx_seq);
      f.srej_sent = true;
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_SREJ, 0);
    }
    stop_ack_timer(p_ccb);
    return;
  }
  f.rej_sent = false;
  f.srej_sent = false;
  // Advanced before reassembly, because delivering the SDU may make the user send at once, and
  // that frame's ReqSeq should already cover this one.
  f.next_seq_exp = seq_next(tx_seq);
  if (!do_sar_reassembly(p_ccb, p_buf, ctrl_word)) {
    if (p_ccb->in_use) {
      LOGMSG_LIMITED(kL2cWarn, "process_i_frame() CID: 0x%04x  reassembly failed", p_ccb->local_cid);
      // In ERTM the frame has been accepted by its number, so a failed reassembly cannot be mended
      // by a retransmission and the channel is closed, if it still exists.
      l2cu_disconnect_chnl(p_ccb);
    }
    return;
  }
  if (!usable(p_ccb)) return;
  // Number of frames received since the last ReqSeq went out: with 5 expected next and 2 last
  // acknowledged, that is 3. An acknowledgement is due once this reaches max_held_acks.
  const uint8_t k = seq_diff(f.next_seq_exp, f.last_ack_sent);
  const bool delay = (k < p_ccb->max_held_acks && !f.local_busy) || delay_ack;
  // Delivery may have caused an I-frame or S-frame to go out, which carried the acknowledgement
  // with it.
  if (k == 0) return;
  if (!delay) {
    // A waiting I-frame that may be sent will carry ReqSeq itself, and l2c_fcr_proc_pdu runs the
    // link sender at its end, so a separate RR would be redundant. With frames still held, the
    // acknowledgement is left until they have been drained.
    const bool data_waiting = !GKI_queue_is_empty(&p_ccb->xmit_hold_q) && !l2c_fcr_is_flow_controlled(p_ccb);
    if (!data_waiting && GKI_queue_is_empty(&f.srej_hold_q)) l2c_fcr_send_S_frame(p_ccb, busy_or_ready(p_ccb), 0);
  } else {
    start_ack_timer(p_ccb);
  }
}

// Writes TxSeq, ReqSeq, F and the FCS of a frame that starts at its basic
// header, and starts the retransmission timer in ERTM.
void prepare_I_frame(tL2C_CCB* p_ccb, BT_HDR* p_buf, BOOLEAN is_retransmission) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // Taken and cleared in one place, so a pending poll gets a single frame with the F bit.
  // process_s_frame looks at the flag afterwards to see whether an answer is still owed.
  const bool f_bit = f.f_bit_pending;
  f.f_bit_pending = false;
  uint8_t* p_ctrl = bt_hdr_data(p_buf) + L2CAP_PKT_OVERHEAD;
  uint16_t ctrl;
  if (is_retransmission) {
    // A repeated frame keeps its number and its place in the SDU. The old ReqSeq and F bit are
    // masked out, as they described the moment of the first sending.
    ctrl = static_cast<uint16_t>(get_u16(p_ctrl) & (L2CAP_FCR_TX_SEQ_BITS | L2CAP_FCR_SAR_BITS));
  } else {
    // The SAR bits were left in layer_specific by l2c_fcr_get_next_xmit_sdu_seg. Only new frames
    // use up a sequence number.
    ctrl = static_cast<uint16_t>((p_buf->layer_specific & L2CAP_FCR_SAR_BITS) |
                                 (f.next_tx_seq << L2CAP_FCR_TX_SEQ_BITS_SHIFT));
    f.next_tx_seq = seq_next(f.next_tx_seq);
  }
  if (is_ertm(p_ccb)) {
    if (f_bit) ctrl |= L2CAP_FCR_F_BIT;
    ctrl = static_cast<uint16_t>(ctrl | (f.next_seq_exp << L2CAP_FCR_REQ_SEQ_BITS_SHIFT));
    // The frame carries the acknowledgement for what has been received so far, so the delayed one
    // is no longer needed.
    f.last_ack_sent = f.next_seq_exp;
    stop_ack_timer(p_ccb);
  }
  put_u16(p_ctrl, ctrl);
  if (!fcs_omitted(p_ccb) && tail_room(p_buf) >= L2CAP_FCS_LEN) {
    // Computed after the control field is final, because the CRC covers it together with the basic
    // header. A retransmission with a new ReqSeq therefore needs a new FCS, which is why the kept
    // copies are stored without one.
    const uint16_t fcs = l2c_fcr_tx_get_fcs(p_buf);
    put_u16(bt_hdr_data(p_buf) + p_buf->len, fcs);
    p_buf->len = static_cast<uint16_t>(p_buf->len + L2CAP_FCS_LEN);
  }
  L2C_EVENT("L2CAP eRTM Tx I-frame CID: 0x%04x  Len: %u  TxSeq: %u  ReqSeq: %u  F: %d  SAR: %s  %s",
            p_ccb->local_cid, p_buf->len, (ctrl & L2CAP_FCR_TX_SEQ_BITS) >> 1, (ctrl & L2CAP_FCR_REQ_SEQ_BITS) >> 8,
            (ctrl & L2CAP_FCR_F_BIT) != 0, kSarNames[ctrl >> L2CAP_FCR_SAR_BITS_SHIFT],
            is_retransmission ? "retransmission" : "new");
  if (is_ertm(p_ccb)) l2c_fcr_start_timer(p_ccb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame check sequence
// ---------------------------------------------------------------------------

uint16_t l2c_fcr_updcrc(uint16_t icrc, const uint8_t* p, uint16_t len) {
  uint32_t crc = icrc;
  const auto& t = crc_slices;
  for (; len >= 8; len = static_cast<uint16_t>(len - 8), p += 8) {
    // The 16-bit CRC so far reaches only into the first two of the eight bytes; the other six
    // index their tables directly. The first byte has seven more behind it and so uses slice 7,
    // the last has none and uses slice 0.
    crc = t[7][(crc ^ p[0]) & 0xFF] ^ t[6][((crc >> 8) ^ p[1]) & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (uint16_t i = 0; i < len; ++i) crc = crctab[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return static_cast<uint16_t>(crc);
}

// On the sending side the data still starts at the basic header, so the range is the buffer as it
// stands. The FCS must not yet be part of len.
uint16_t l2c_fcr_tx_get_fcs(const BT_HDR* p_buf) {
  return l2c_fcr_updcrc(L2CAP_FCR_INIT_CRC, bt_hdr_data(p_buf), p_buf->len);
}

// On the receiving side the basic header has been stepped over but must still lie intact in front
// of the data, and len must no longer include the FCS.
uint16_t l2c_fcr_rx_get_fcs(const BT_HDR* p_buf) {
  // The basic header sits just before the data.
  return l2c_fcr_updcrc(L2CAP_FCR_INIT_CRC, bt_hdr_data(p_buf) - L2CAP_PKT_OVERHEAD,
                        static_cast<uint16_t>(p_buf->len + L2CAP_PKT_OVERHEAD));
}

// ---------------------------------------------------------------------------
// Buffers, timers, cleanup
// ---------------------------------------------------------------------------

BT_HDR* l2c_fcr_clone_buf(BT_HDR* p_buf, uint16_t new_offset, uint16_t no_of_bytes, uint8_t pool) {
  // Above the limit no copies are made from this pool, so that copies kept for retransmission
  // cannot use up the buffers its other users need.
  if (pool == kHciAclPool && GKI_poolutilization(pool) > L2CAP_FCR_MAX_ACL_POOL_UTIL) {
    LOGMSG_LIMITED(kL2cErr, "L2CAP - failed to clone buffer on HCI_ACL_POOL_ID Utilization: %u",
                   GKI_poolutilization(pool));
    return nullptr;
  }
  if (GKI_poolfreecount(pool) == 0) {
    LOGMSG_LIMITED(kL2cErr, "L2CAP - failed to clone buffer, Pool: %u  Count: %u", pool, GKI_poolcount(pool));
    return nullptr;
  }
  const uint32_t size = GKI_get_pool_bufsize(pool);
  // Added in 32 bits, so offset and length cannot wrap around and pass the test.
  if (static_cast<uint32_t>(new_offset) + no_of_bytes + BT_HDR_SIZE > size) {
    LOGMSG_LIMITED(kL2cErr, "##### l2c_fcr_clone_buf (NumBytes %d) -> Exceeds poolsize %d [bytes %d + BT_HDR %d + offset %d]",
                   static_cast<int>(no_of_bytes + BT_HDR_SIZE + new_offset), static_cast<int>(size), no_of_bytes,
                   static_cast<int>(BT_HDR_SIZE), new_offset);
    return nullptr;
  }
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(pool));
  if (p == nullptr) return nullptr;
  p->offset = new_offset;
  p->len = no_of_bytes;
  p->event = p_buf->event;
  p->layer_specific = p_buf->layer_specific;
  std::memcpy(bt_hdr_data(p), bt_hdr_data(p_buf), no_of_bytes);
  return p;
}

void l2c_fcr_start_timer(tL2C_CCB* p_ccb) {
  tGKI_TIMER_LIST_ENTRY* t = &p_ccb->fcrb.mon_retrans_timer;
  // Calling this with the timer already running changes nothing, so callers may do it after
  // sending any frame; restart_fcr_timer is the way to begin the interval again.
  if (t->in_use) return;
  const uint32_t ticks = mon_retrans_ticks(p_ccb);
  t->param = reinterpret_cast<uintptr_t>(p_ccb);
  L2C_DEBUG("l2c_fcr_start_timer CID: 0x%04x  ticks: %u  wait_ack: %d", p_ccb->local_cid, ticks, p_ccb->fcrb.wait_ack);
  btu_start_quick_timer(t, BTU_TTYPE_L2CAP_CHNL, ticks);
}

void l2c_fcr_stop_timer(tL2C_CCB* p_ccb) {
  if (p_ccb->fcrb.mon_retrans_timer.in_use) {
    L2C_DEBUG("l2c_fcr_stop_timer CID: 0x%04x", p_ccb->local_cid);
    btu_stop_quick_timer(&p_ccb->fcrb.mon_retrans_timer);
  }
}

// Releases what the ERTM state owns and returns it to zero, sequence numbers and flags included.
// References to fcrb stay valid memory, but what they show afterwards is an empty state.
void l2c_fcr_cleanup(tL2C_CCB* p_ccb) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // Both timer entries live inside the structure that is cleared below. They have to leave the
  // timer list first, or the memset would wipe the links of an entry still in the list.
  btu_stop_quick_timer(&f.mon_retrans_timer);
  btu_stop_quick_timer(&f.ack_timer);
  if (f.p_rx_sdu != nullptr) GKI_freebuf(f.p_rx_sdu);
  free_q(&f.wait_ack_q);
  free_q(&f.retrans_q);
  free_q(&f.srej_hold_q);
  std::memset(&f, 0, sizeof(f));
}

// Runs when the retransmission or monitor timer expires. No data is resent here: a poll goes out,
// and the peer's answer with the F bit triggers the retransmission.
void l2c_fcr_proc_tout(tL2C_CCB* p_ccb) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  L2C_DEBUG("l2c_fcr_proc_tout:  CID: 0x%04x  num_tries: %u (max: %u)  wait_ack: %u  ack_q_count: %u",
            p_ccb->local_cid, f.num_tries, p_ccb->peer_cfg.fcr.max_transmit, f.wait_ack, f.wait_ack_q.count);
  f.num_tries = static_cast<uint8_t>(f.num_tries + 1);
  // Each expiry counts as a try. With a max_transmit of 3, the expiries that raise the count to 1,
  // 2 and 3 send a poll, and the one that makes it 4 disconnects.
  if (p_ccb->peer_cfg.fcr.max_transmit != 0 && f.num_tries > p_ccb->peer_cfg.fcr.max_transmit) {
    l2cu_disconnect_chnl(p_ccb);
    return;
  }
  // Always a poll: an expiry that sent nothing while our own SREJ or REJ is
  // outstanding leaves both sides waiting for ever when that one was lost.
  // The poll repeats the outstanding request.
  uint16_t sup = busy_or_ready(p_ccb);
  // A busy local side overrides both requests, since repeated frames would not be wanted then; the
  // poll goes out as RNR.
  if (!f.local_busy && f.srej_sent) {
    sup = L2CAP_FCR_SUP_SREJ;
  } else if (!f.local_busy && f.rej_sent) {
    sup = L2CAP_FCR_SUP_REJ;
  }
  l2c_fcr_send_S_frame(p_ccb, sup, L2CAP_FCR_P_BIT);
}

void l2c_fcr_proc_ack_tout(tL2C_CCB* p_ccb) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  L2C_DEBUG("l2c_fcr_proc_ack_tout:  CID: 0x%04x  State: %u  Wack:%u  Rq:%d  Acked:%d", p_ccb->local_cid,
            p_ccb->chnl_state, f.wait_ack, f.next_seq_exp, f.last_ack_sent);
  // Checked again at expiry: a frame sent in the meantime may already have carried the
  // acknowledgement. While our own poll is out, nothing extra is sent.
  if (p_ccb->chnl_state == CST_OPEN && !f.wait_ack && f.last_ack_sent != f.next_seq_exp) {
    l2c_fcr_send_S_frame(p_ccb, busy_or_ready(p_ccb), 0);
  }
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

BOOLEAN l2c_fcr_is_flow_controlled(tL2C_CCB* p_ccb) {
  if (!is_ertm(p_ccb)) return FALSE;
  return p_ccb->fcrb.remote_busy || p_ccb->fcrb.wait_ack_q.count >= p_ccb->peer_cfg.fcr.tx_win_sz ? TRUE : FALSE;
}

BOOLEAN l2c_fcr_chan_has_xmit(tL2C_CCB* p_ccb) {
  const tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // While a poll is out, even retransmissions wait, because the answer decides what has to be sent
  // again.
  if (f.wait_ack || f.remote_busy) return FALSE;
  // Repeated frames are offered without a window test, as their originals in wait_ack_q already
  // count towards it.
  if (!GKI_queue_is_empty(&p_ccb->fcrb.retrans_q)) return TRUE;
  if (GKI_queue_is_empty(&p_ccb->xmit_hold_q)) return FALSE;
  const uint8_t pool = p_ccb->ertm_info.fcr_tx_pool_id;
  // The same limit as in l2c_fcr_clone_buf. Above it the copy kept for retransmission could not be
  // made, so no new frame is started.
  if (pool == kHciAclPool && GKI_poolutilization(pool) > L2CAP_FCR_MAX_ACL_POOL_UTIL) return FALSE;
  return !l2c_fcr_is_flow_controlled(p_ccb);
}

// Sends one supervisory frame carrying the current ReqSeq. It does nothing unless the channel is
// open and has a link. pf_bit is the P bit, the F bit or 0.
void l2c_fcr_send_S_frame(tL2C_CCB* p_ccb, uint16_t function_code, uint16_t pf_bit) {
  if (!usable(p_ccb) || p_ccb->p_lcb == nullptr) return;
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // Done before a buffer is requested. If none is free, the poll is not sent, but the monitor
  // timer runs and l2c_fcr_proc_tout tries again.
  if (pf_bit == L2CAP_FCR_P_BIT) {
    f.wait_ack = true;
    restart_fcr_timer(p_ccb);
  }
  // With 5 expected next, a REJ without P or F gives 0x0500 | 0x0004 | 0x0001 = 0x0505; the P bit
  // makes it 0x0515.
  const uint16_t ctrl = static_cast<uint16_t>((f.next_seq_exp << L2CAP_FCR_REQ_SEQ_BITS_SHIFT) |
                                              ((function_code & 0x03) << L2CAP_FCR_SUP_SHIFT) |
                                              (pf_bit & (L2CAP_FCR_P_BIT | L2CAP_FCR_F_BIT)) | L2CAP_FCR_S_FRAME_BIT);
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(L2CAP_CMD_POOL_ID));
  if (p == nullptr) {
    LOGMSG_LIMITED(kL2cErr, "l2c_fcr_send_S_frame(No Resources) cid 0x%04x, Type: 0x%4x", p_ccb->local_cid, function_code);
    return;
  }
  const bool fcs = !fcs_omitted(p_ccb);
  p->offset = HCI_ACL_HDR;
  p->len = static_cast<uint16_t>(L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD);
  p->event = 0;
  uint8_t* d = bt_hdr_data(p);
  // The length field does not count the basic header but does count the FCS: 4 with an FCS, 2
  // without. It must be in place before the CRC is computed over it.
  put_u16(d, static_cast<uint16_t>(L2CAP_FCR_OVERHEAD + (fcs ? L2CAP_FCS_LEN : 0)));
  put_u16(d + 2, p_ccb->remote_cid);
  put_u16(d + 4, ctrl);
  if (fcs) {
    put_u16(d + p->len, l2c_fcr_tx_get_fcs(p));
    p->len = static_cast<uint16_t>(p->len + L2CAP_FCS_LEN);
  }
  p->layer_specific = L2CAP_NON_FLUSHABLE_PKT;
  if (function_code == L2CAP_FCR_SUP_REJ || function_code == L2CAP_FCR_SUP_SREJ) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP eRTM Tx S-frame  CID: 0x%04x  ctrl_word: 0x%04x  Type: %s  ReqSeq: %u  P: %u  F: %u",
                p_ccb->local_cid, ctrl, kSupNames[function_code & 3], f.next_seq_exp,
                (ctrl & L2CAP_FCR_P_BIT) != 0, (ctrl & L2CAP_FCR_F_BIT) != 0);
  } else {
    L2C_EVENT("L2CAP eRTM Tx S-frame  CID: 0x%04x  ctrl_word: 0x%04x  Type: %s  ReqSeq: %u  P: %u  F: %u",
              p_ccb->local_cid, ctrl, kSupNames[function_code & 3], f.next_seq_exp, (ctrl & L2CAP_FCR_P_BIT) != 0,
              (ctrl & L2CAP_FCR_F_BIT) != 0);
  }
  l2cu_set_acl_hci_header(p, p_ccb);
  // ReqSeq has gone into this frame, so it counts as the last acknowledgement and the delayed one
  // is cancelled.
  f.last_ack_sent = f.next_seq_exp;
  stop_ack_timer(p_ccb);
  l2c_link_check_send_pkts(p_ccb->p_lcb, p_ccb, p);
}

// Returns the next frame ready for the link, owned by the caller, or null if there is none or no
// buffer for it. Callers are expected to have asked l2c_fcr_chan_has_xmit or
// l2c_fcr_is_flow_controlled first, as the window is not tested here.
BT_HDR* l2c_fcr_get_next_xmit_sdu_seg(tL2C_CCB* p_ccb, uint16_t max_packet_length) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // Repeated frames go ahead of new ones, so the peer can fill its gap before higher numbers
  // arrive.
  if (auto* p = static_cast<BT_HDR*>(GKI_dequeue(&f.retrans_q))) {
    p->event = p_ccb->local_cid;
    prepare_I_frame(p_ccb, p, TRUE);
    return p;
  }
  uint16_t seg = p_ccb->out_mps;
  // Shrinks the segment for a small link packet. The bounds keep the result from 1, at 13, up to
  // out_mps - 1, at out_mps + 11; outside them out_mps is used. With an out_mps of 1000 and 672
  // allowed, the segment is 660.
  if (max_packet_length >= 13 && max_packet_length <= p_ccb->out_mps + 11) seg = static_cast<uint16_t>(max_packet_length - 12);
  if (seg == 0) seg = 1;
  auto* p_sdu = static_cast<BT_HDR*>(GKI_getfirst(&p_ccb->xmit_hold_q));
  if (p_sdu == nullptr) return nullptr;
  const uint8_t pool = p_ccb->ertm_info.fcr_tx_pool_id;
  const bool fcs = !fcs_omitted(p_ccb);
  BT_HDR* p_xmit = nullptr;
  uint16_t sar;
  uint16_t sdu_total = 0;
  // With a segment of 600, an SDU of 1500 goes out as a start frame of 600 announcing 1500, a
  // continuation of 600 and an end frame of 300. The SDU stays at the head of xmit_hold_q, and its
  // offset and length move on with each piece.
  if (p_sdu->len > seg) {
    p_xmit = static_cast<BT_HDR*>(GKI_getpoolbuf(pool));
    // Checked before anything is written or the SDU is advanced, so a failure leaves the SDU
    // untouched for the next attempt.
    if (p_xmit != nullptr && GKI_get_buf_size(p_xmit) < BT_HDR_SIZE + L2CAP_FCR_SEG_OFFSET + seg + L2CAP_FCS_LEN) {
      GKI_freebuf(p_xmit);
      p_xmit = nullptr;
    }
    if (p_xmit == nullptr) {
      LOGMSG_LIMITED(kL2cErr, "L2CAP - cannot get buffer, for segmentation, pool: %u", pool);
      return nullptr;
    }
    p_xmit->offset = L2CAP_FCR_SEG_OFFSET;
    p_xmit->len = seg;
    std::memcpy(bt_hdr_data(p_xmit), bt_hdr_data(p_sdu), seg);
    // event doubles as the mark that a piece has already been cut off: 0 means untouched. SDUs
    // must therefore enter xmit_hold_q with event 0, or the first piece would go out as a
    // continuation.
    if (p_sdu->event == 0) {
      sar = L2CAP_FCR_START_SDU;
      sdu_total = p_sdu->len;
    } else {
      sar = L2CAP_FCR_CONT_SDU;
    }
    p_sdu->event = p_ccb->local_cid;
    p_sdu->offset = static_cast<uint16_t>(p_sdu->offset + seg);
    p_sdu->len = static_cast<uint16_t>(p_sdu->len - seg);
  } else {
    sar = p_sdu->event != 0 ? L2CAP_FCR_END_SDU : L2CAP_FCR_UNSEG_SDU;
    // The user's buffer needs room for both headers ahead and the FCS behind.
    const uint16_t head = HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD;
    if (p_sdu->offset < head || tail_room(p_sdu) < L2CAP_FCS_LEN) {
      // The payload moves to an offset with enough room in front. Only after the copy has
      // succeeded is the original dequeued and freed; on failure it stays queued.
      p_xmit = l2c_fcr_clone_buf(p_sdu, L2CAP_FCR_SEG_OFFSET, p_sdu->len, pool);
      if (p_xmit == nullptr) {
        LOGMSG_LIMITED(kL2cErr, "L2CAP - cannot get buffer, for segmentation, pool: %u", pool);
        return nullptr;
      }
      GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
    } else {
      p_xmit = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->xmit_hold_q));
    }
  }
  // Headers, backwards from the payload: SDU length, control, basic header.
  uint16_t hdr = L2CAP_PKT_OVERHEAD + L2CAP_FCR_OVERHEAD;
  if (sar == L2CAP_FCR_START_SDU) hdr = static_cast<uint16_t>(hdr + L2CAP_SDU_LEN_OVERHEAD);
  p_xmit->offset = static_cast<uint16_t>(p_xmit->offset - hdr);
  p_xmit->len = static_cast<uint16_t>(p_xmit->len + hdr);
  uint8_t* d = bt_hdr_data(p_xmit);
  // With a start segment of 600, the 8 header bytes make len 608, and the field gets 608 - 4 + 2 =
  // 606. The FCS is counted although prepare_I_frame appends it later, because the CRC must cover
  // the final length.
  put_u16(d, static_cast<uint16_t>(p_xmit->len - L2CAP_PKT_OVERHEAD + (fcs ? L2CAP_FCS_LEN : 0)));
  put_u16(d + 2, p_ccb->remote_cid);
  // A placeholder: prepare_I_frame writes the control field once TxSeq, ReqSeq and F are known.
  put_u16(d + 4, 0);
  if (sar == L2CAP_FCR_START_SDU) put_u16(d + 6, sdu_total);
  p_xmit->event = p_ccb->local_cid;
  // Read by prepare_I_frame for the control field, and by process_reqseq when it counts finished
  // SDUs.
  p_xmit->layer_specific = static_cast<uint16_t>(sar << L2CAP_FCR_SAR_BITS_SHIFT);
  prepare_I_frame(p_ccb, p_xmit, FALSE);
  if (is_ertm(p_ccb)) {
    const uint16_t no_fcs_len = static_cast<uint16_t>(p_xmit->len - (fcs ? L2CAP_FCS_LEN : 0));
    // The copy starts at the basic header, with room left in front for the ACL header. It leaves
    // out the FCS, which is computed anew for each retransmission.
    BT_HDR* p_copy = l2c_fcr_clone_buf(p_xmit, HCI_ACL_HDR, no_fcs_len, pool);
    if (p_copy == nullptr) {
      LOGMSG_LIMITED(kL2cErr, "L2CAP - no buffer for xmit cloning, CID: 0x%04x  Pool: %u  Count: %u", p_ccb->local_cid, pool,
                GKI_poolfreecount(pool));
      // It leaves only as a retransmission.
      p_xmit->len = no_fcs_len;
      GKI_enqueue(&f.wait_ack_q, p_xmit);
      return nullptr;
    }
    p_copy->layer_specific = p_xmit->layer_specific;
    GKI_enqueue(&f.wait_ack_q, p_copy);
  }
  return p_xmit;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

void l2c_fcr_proc_pdu(tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  tL2C_ERTM_STATE& f = p_ccb->fcrb;
  // Guarantees that the control field, and the FCS if used, are present, so the helpers below can
  // subtract their sizes without going below zero.
  const uint16_t min_len = fcs_omitted(p_ccb) ? L2CAP_FCR_OVERHEAD : L2CAP_FCR_OVERHEAD + L2CAP_FCS_LEN;
  if (p_buf->len < min_len) {
    LOGMSG_LIMITED(kL2cWarn, "Rx L2CAP PDU: CID: 0x%04x  Len too short: %u", p_ccb->local_cid, p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_STREAM_MODE) {
    process_stream_frame(p_ccb, p_buf);
    return;
  }
  if (!check_strip_fcs(p_ccb, p_buf)) {
    GKI_freebuf(p_buf);
    return;
  }
  uint16_t ctrl = take_ctrl(p_buf);
  const bool s_frame = (ctrl & L2CAP_FCR_S_FRAME_BIT) != 0;
  L2C_EVENT("Rx L2CAP PDU: CID: 0x%04x  ctrl_word: 0x%04x  %s  ReqSeq: %u  F: %u  Len: %u", p_ccb->local_cid, ctrl,
            s_frame ? kSupNames[(ctrl & L2CAP_FCR_SUP_BITS) >> 2] : kSarNames[ctrl >> 14],
            (ctrl & L2CAP_FCR_REQ_SEQ_BITS) >> 8, (ctrl & L2CAP_FCR_F_BIT) != 0, p_buf->len);
  if (!f.wait_ack) {
    // A final bit with no poll of ours outstanding means nothing; left in, it would make the
    // handlers resend the whole unacknowledged queue.
    ctrl = static_cast<uint16_t>(ctrl & ~L2CAP_FCR_F_BIT);
  } else if (!(ctrl & L2CAP_FCR_F_BIT)) {
    // A poll of ours is outstanding: only its answer counts.
    if (s_frame && (ctrl & L2CAP_FCR_P_BIT)) {
      // Two sides polling at the same time would both wait for ever if each ignored the other's
      // poll. It is therefore answered, and our own wait starts afresh with the poll response
      // time; the rest of the frame is not used.
      l2c_fcr_send_S_frame(p_ccb, final_answer(p_ccb), L2CAP_FCR_F_BIT);
      restart_mon_timer(p_ccb, L2CAP_FCR_POLL_RSP_TOUT_TICKS);
    }
    GKI_freebuf(p_buf);
    return;
  } else {
    if (s_frame) ctrl = static_cast<uint16_t>(ctrl & ~L2CAP_FCR_P_BIT);
    f.wait_ack = false;
    // With frames still unacknowledged the count is kept, so a peer that answers polls but never
    // acknowledges data still runs into the limit.
    if (GKI_queue_is_empty(&f.wait_ack_q)) f.num_tries = 0;
    l2c_fcr_stop_timer(p_ccb);
  }
  if (!process_reqseq(p_ccb, ctrl)) {
    GKI_freebuf(p_buf);
    return;
  }
  if (s_frame) {
    if (!process_s_frame(p_ccb, ctrl, p_buf)) return;
  } else {
    process_i_frame(p_ccb, p_buf, ctrl, FALSE);
  }
  // The missing frame has arrived, since srej_sent is clear again and frames are still held; they
  // can now be processed in order.
  if (usable(p_ccb) && !f.local_busy && !f.srej_sent && !GKI_queue_is_empty(&f.srej_hold_q)) {
    // The queue head is moved to a local one and the member emptied. Frames that must be held
    // again go to the fresh queue instead of back into this loop, and if the channel closes midway
    // the rest is still freed here and not twice.
    tGKI_QUEUE held = f.srej_hold_q;
    GKI_init_q(&f.srej_hold_q);
    while (auto* p = static_cast<BT_HDR*>(GKI_dequeue(&held))) {
      if (usable(p_ccb)) {
        const uint16_t c = take_ctrl(p);
        process_i_frame(p_ccb, p, c, TRUE);
      } else {
        GKI_freebuf(p);
      }
      // A frame was turned away while the SREJ was out. The REJ asks for everything from
      // next_seq_exp on, and clearing the flag first limits it to one per overrun.
      if (p_ccb->in_use && f.srej_overrun) {
        f.srej_overrun = false;
        f.rej_sent = true;
        l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_REJ, 0);
      }
    }
    // One RR for the batch, as the frames were processed with delay_ack set. It is left out if a
    // request or another frame has already carried the acknowledgement.
    if (usable(p_ccb) && !f.local_busy && !f.rej_sent && !f.srej_sent && f.next_seq_exp != f.last_ack_sent) {
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RR, 0);
    } else if (p_ccb->in_use) {
      L2C_DEBUG("l2c_fcr_proc_pdu() not sending RR CID: 0x%04x  local_busy:%d rej_sent:%d srej_sent:%d Expected_Seq:%u Last_Ack:%u",
                p_ccb->local_cid, f.local_busy, f.rej_sent, f.srej_sent, f.next_seq_exp, f.last_ack_sent);
    }
  }
  // An acknowledgement may have opened the window, or a final answer may have ended the wait, so
  // queued data gets its chance now.
  if (usable(p_ccb) && (!GKI_queue_is_empty(&f.retrans_q) || !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) &&
      !f.wait_ack && !l2c_fcr_is_flow_controlled(p_ccb)) {
    run_link_sender(p_ccb);
  }
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

uint8_t l2c_fcr_chk_chan_modes(tL2C_CCB* p_ccb) {
  const uint32_t fea = p_ccb->p_lcb != nullptr ? p_ccb->p_lcb->peer_ext_fea : 0;
  if (!(fea & L2CAP_FCR_CHAN_OPT_ERTM)) p_ccb->ertm_info.allowed_modes &= static_cast<uint8_t>(~L2CAP_FCR_CHAN_OPT_ERTM);
  if (!(fea & L2CAP_FCR_CHAN_OPT_STREAM)) {
    p_ccb->ertm_info.allowed_modes &= static_cast<uint8_t>(~L2CAP_FCR_CHAN_OPT_STREAM);
  }
  if (p_ccb->ertm_info.allowed_modes == 0) L2C_ERROR_LIMITED("L2CAP - Peer does not support our desired channel types");
  return p_ccb->ertm_info.allowed_modes;
}

// Fits the user's request to what both sides can do, and stores the FCR options in our_cfg. On
// FALSE the configuration must not go on: with no common mode the channel has been disconnected
// here, but for an MTU or MPS that is too large it has not.
BOOLEAN l2c_fcr_adj_our_req_options(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  tL2CAP_FCR_OPTS* fcr = &p_cfg->fcr;
  if (fcr->mode != p_ccb->ertm_info.preferred_mode) {
    L2C_WARNING("l2c_fcr_adj_our_req_options - preferred_mode (%d), does not match mode (%d)",
                p_ccb->ertm_info.preferred_mode, fcr->mode);
    fcr->mode = p_ccb->ertm_info.preferred_mode;
  }
  if (p_ccb->ertm_info.allowed_modes == L2CAP_FCR_CHAN_OPT_BASIC) {
    if (p_cfg->fcr_present && fcr->mode != L2CAP_FCR_BASIC_MODE) {
      L2C_WARNING("l2c_fcr_adj_our_req_options (mode %d): ERROR: No FCR options set using BASIC mode", fcr->mode);
    }
    fcr->mode = L2CAP_FCR_BASIC_MODE;
  }
  // On a reconfiguration, or without FCR options in the request, the option is left out and
  // our_cfg.fcr keeps its values.
  if (!p_cfg->fcr_present || (p_ccb->config_done & RECONFIG_FLAG)) {
    p_ccb->our_cfg.fcr_present = FALSE;
    return TRUE;
  }
  const uint8_t modes = l2c_fcr_chk_chan_modes(p_ccb);
  if (modes == 0) {
    l2cu_disconnect_chnl(p_ccb);
    return FALSE;
  }
  if (modes == L2CAP_FCR_CHAN_OPT_BASIC) {
    p_cfg->fcr_present = FALSE;
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
    fcr->mode = L2CAP_FCR_BASIC_MODE;
  }
  // The two steps work as a ladder: streaming falls back to ERTM, and the next test takes ERTM on
  // to basic mode if that is missing as well.
  if (fcr->mode == L2CAP_FCR_STREAM_MODE && !(modes & L2CAP_FCR_CHAN_OPT_STREAM)) {
    L2C_DEBUG("L2C CFG: mode is STREAM, but peer does not support; Try ERTM");
    fcr->mode = L2CAP_FCR_ERTM_MODE;
  }
  if (fcr->mode == L2CAP_FCR_ERTM_MODE && !(modes & L2CAP_FCR_CHAN_OPT_ERTM)) {
    L2C_DEBUG("L2C CFG: mode is ERTM, but peer does not support; Try BASIC");
    fcr->mode = L2CAP_FCR_BASIC_MODE;
  }
  if (fcr->mode != L2CAP_FCR_BASIC_MODE) {
    // A received SDU is reassembled in one buffer, so an MTU above max_rx_sdu would promise
    // something that do_sar_reassembly refuses.
    if (p_cfg->mtu_present && p_cfg->mtu > p_ccb->max_rx_sdu) {
      L2C_WARNING_LIMITED("L2CAP - MTU: %u  larger than buf size: %u", p_cfg->mtu, p_ccb->max_rx_sdu);
      return FALSE;
    }
    // An MPS of 0 means the user made no choice. The default also has to pass the size check, and
    // the result is capped at the BR/EDR value.
    if (fcr->mps == 0) fcr->mps = L2CAP_DEFAULT_ERM_MPS;
    if (fcr->mps > p_ccb->max_rx_sdu) {
      L2C_WARNING_LIMITED("L2CAP - MPS  %u  invalid  MTU: %u", fcr->mps, p_ccb->max_rx_sdu);
      return FALSE;
    }
    if (fcr->mps > L2CAP_MPS_OVER_BR_EDR) fcr->mps = L2CAP_MPS_OVER_BR_EDR;
  } else {
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
  }
  p_ccb->our_cfg.fcr = *fcr;
  return TRUE;
}

namespace {
// Gives the peer one chance: the first refusal returns 0, with the values wanted here left in the
// request for the answer, and later ones return 2.
uint8_t refuse_peer_mode(tL2C_CCB* p_ccb) {
  if (p_ccb->peer_mode_refused) return 2;
  p_ccb->peer_mode_refused = TRUE;
  return 0;
}
}  // namespace

// Judges the peer's mode and limits. Returns 1 when accepted, 0 when refused with a
// counterproposal written into p_cfg, and 2 when the modes cannot be reconciled or a proposal was
// already refused once. peer_cfg.fcr changes only on 1.
uint8_t l2c_fcr_process_peer_cfg_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  if (p_ccb->p_lcb != nullptr) p_ccb->p_lcb->w4_info_rsp = FALSE;
  tL2CAP_FCR_OPTS* fcr = &p_cfg->fcr;
  const uint8_t pref = p_ccb->ertm_info.preferred_mode;
  if (!p_cfg->fcr_present || fcr->mode == L2CAP_FCR_BASIC_MODE) {
    if (!(p_ccb->ertm_info.allowed_modes & L2CAP_FCR_CHAN_OPT_BASIC)) return 2;
  } else if (fcr->mode != pref) {
    const bool known = fcr->mode == L2CAP_FCR_ERTM_MODE || fcr->mode == L2CAP_FCR_STREAM_MODE;
    // A preference for ERTM is not given up for another mode, and an unknown mode is refused
    // whatever the preference. The counterproposal carries our window and retry limit.
    if (!known || pref == L2CAP_FCR_ERTM_MODE) {
      fcr->mode = pref;
      fcr->tx_win_sz = p_ccb->our_cfg.fcr.tx_win_sz;
      fcr->max_transmit = p_ccb->our_cfg.fcr.max_transmit;
      return refuse_peer_mode(p_ccb);
    }
    if (pref == L2CAP_FCR_BASIC_MODE) {
      *fcr = tL2CAP_FCR_OPTS{};
      p_ccb->our_cfg.fcr.rtrans_tout = 0;
      p_ccb->our_cfg.fcr.mon_tout = 0;
      p_ccb->our_cfg.fcr.mps = 0;
      return refuse_peer_mode(p_ccb);
    }
    // The one mismatch that is accepted: the peer wants ERTM, we would prefer streaming, and ERTM
    // is allowed too.
    if (!(fcr->mode == L2CAP_FCR_ERTM_MODE && pref == L2CAP_FCR_STREAM_MODE &&
          (p_ccb->ertm_info.allowed_modes & L2CAP_FCR_CHAN_OPT_ERTM))) {
      return 2;
    }
  }
  p_ccb->rsp_needs_fcr = FALSE;
  if (p_cfg->fcr_present && fcr->mode != L2CAP_FCR_BASIC_MODE) {
    if (p_cfg->fcs_present) {
      p_ccb->peer_cfg.fcs = p_cfg->fcs;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_FCS;
      if (p_cfg->fcs == 0) p_ccb->no_fcs_flags |= 0x02;
    }
    const uint16_t orig = fcr->mps;
    // 0 and values above the peer's MTU are replaced by the MTU. Any change made here has to be
    // told to the peer, hence rsp_needs_fcr.
    if (fcr->mps == 0 || fcr->mps > p_ccb->peer_cfg.mtu) {
      fcr->mps = p_ccb->peer_cfg.mtu;
      p_ccb->rsp_needs_fcr = TRUE;
    }
    const uint16_t bufsize = GKI_get_pool_bufsize(p_ccb->ertm_info.fcr_tx_pool_id);
    // A frame and its copy must fit into one buffer of the transmit pool, so the MPS is capped by
    // its size: buffers of 1000 bytes allow 973. The test keeps a tiny buffer size from wrapping
    // around.
    const uint16_t max_retrans = bufsize > 27 ? static_cast<uint16_t>(bufsize - 27) : 0;
    if (fcr->mps > max_retrans) {
      L2C_DEBUG("CFG: Overriding MPS to %d (orig %d)", max_retrans, orig);
      fcr->mps = max_retrans;
      p_ccb->rsp_needs_fcr = TRUE;
    }
    // In ERTM the answer carries the options even if nothing was changed, because
    // l2c_fcr_adj_our_rsp_options reports the timeouts in them.
    if (fcr->mode == L2CAP_FCR_ERTM_MODE) p_ccb->rsp_needs_fcr = TRUE;
  }
  // Puts the agreed mode, window and retry limit in force for the sending and receiving paths,
  // which read them from peer_cfg.
  p_ccb->peer_cfg.fcr = *fcr;
  if (p_cfg->fcr_present) p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_FCR;
  return 1;
}

// Sets the two timeouts that mon_retrans_ticks uses later. Without FCR options in the answer they
// stay as they are; in other modes than ERTM they become 0.
void l2c_fcr_adj_monitor_retran_timeout(tL2C_CCB* p_ccb) {
  if (!p_ccb->rsp_needs_fcr) return;
  if (p_ccb->our_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    p_ccb->our_cfg.fcr.rtrans_tout = 0;
    p_ccb->our_cfg.fcr.mon_tout = 0;
    return;
  }
  // No AMP logical links here: the BR/EDR values.
  p_ccb->our_cfg.fcr.rtrans_tout = L2CAP_BR_ERTM_RETRANS_TOUT;
  p_ccb->our_cfg.fcr.mon_tout = L2CAP_BR_ERTM_MONITOR_TOUT;
}

void l2c_fcr_adj_our_rsp_options(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  // Has to run first, because the timeouts it sets are copied into the answer at the end.
  l2c_fcr_adj_monitor_retran_timeout(p_ccb);
  p_cfg->fcr_present = p_ccb->rsp_needs_fcr;
  if (!p_ccb->rsp_needs_fcr) return;
  // The window is cut to our own: if the peer asks for 32 and ours is 10, both the answer and
  // peer_cfg get 10, and l2c_fcr_is_flow_controlled then stops at 10 frames.
  if (p_ccb->peer_cfg.fcr.tx_win_sz > p_ccb->our_cfg.fcr.tx_win_sz) {
    L2C_DEBUG("%s: adjusting requested tx_win_sz from %i to %i", "l2c_fcr_adj_our_rsp_options",
              p_ccb->peer_cfg.fcr.tx_win_sz, p_ccb->our_cfg.fcr.tx_win_sz);
    p_ccb->peer_cfg.fcr.tx_win_sz = p_ccb->our_cfg.fcr.tx_win_sz;
  }
  p_cfg->fcr.mode = p_ccb->peer_cfg.fcr.mode;
  p_cfg->fcr.tx_win_sz = p_ccb->peer_cfg.fcr.tx_win_sz;
  p_cfg->fcr.max_transmit = p_ccb->peer_cfg.fcr.max_transmit;
  p_cfg->fcr.mps = p_ccb->peer_cfg.fcr.mps;
  p_cfg->fcr.rtrans_tout = p_ccb->our_cfg.fcr.rtrans_tout;
  p_cfg->fcr.mon_tout = p_ccb->our_cfg.fcr.mon_tout;
}

// Tries a simpler mode after the peer has rejected ours, and sends a new request. TRUE means that
// request is out. FALSE means either that this was no mode conflict or that no common mode exists
// and the channel has been disconnected.
BOOLEAN l2c_fcr_renegotiate_chan(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  const uint8_t peer_mode = p_cfg->fcr.mode;
  // Only a rejection that names a different mode is handled here; a reconfiguration keeps the mode
  // it has.
  if (!p_cfg->fcr_present || (p_ccb->config_done & RECONFIG_FLAG) || p_cfg->result != L2CAP_CFG_UNACCEPTABLE_PARAMS ||
      peer_mode == p_ccb->our_cfg.fcr.mode) {
    return FALSE;
  }
  if (p_ccb->mode_retries_left > 0) p_ccb->mode_retries_left--;
  if (p_ccb->mode_retries_left == 0) {
    p_cfg->result = L2CAP_CFG_FAILED_NO_REASON;
    L2C_DEBUG("l2c_fcr_renegotiate_chan (Max retries exceeded)");
  }
  const uint8_t allowed = p_ccb->ertm_info.allowed_modes;
  bool found = false;
  // Streaming moves to ERTM if the peer proposed it, otherwise to basic; ERTM moves to basic. Each
  // step needs the mode in allowed_modes. From basic there is nothing left to try, so found stays
  // false.
  switch (p_ccb->our_cfg.fcr.mode) {
    case L2CAP_FCR_ERTM_MODE:
      if (allowed & L2CAP_FCR_CHAN_OPT_BASIC) {
        L2C_DEBUG("l2c_fcr_renegotiate_chan(Trying Basic)");
        p_ccb->our_cfg.fcr.mode = L2CAP_FCR_BASIC_MODE;
        found = true;
      }
      break;
    case L2CAP_FCR_STREAM_MODE:
      if (peer_mode == L2CAP_FCR_ERTM_MODE && (allowed & L2CAP_FCR_CHAN_OPT_ERTM)) {
        L2C_DEBUG("l2c_fcr_renegotiate_chan(Trying ERTM)");
        p_ccb->our_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE;
        found = true;
      } else if (allowed & L2CAP_FCR_CHAN_OPT_BASIC) {
        L2C_DEBUG("l2c_fcr_renegotiate_chan(Trying Basic)");
        p_ccb->our_cfg.fcr.mode = L2CAP_FCR_BASIC_MODE;
        found = true;
      }
      break;
    default:
      break;
  }
  if (!found) {
    L2C_WARNING_LIMITED("L2C CFG:  Channels incompatible (local %d, peer %d)", p_ccb->our_cfg.fcr.mode, peer_mode);
    l2cu_disconnect_chnl(p_ccb);
    return FALSE;
  }
  p_ccb->our_cfg.fcr_present = TRUE;
  // Basic mode has neither FCS nor extended flow specification, so both options are withdrawn, and
  // the MTU is lowered to L2CAP_MTU_SIZE if it is larger.
  if (p_ccb->our_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_ccb->our_cfg.fcs_present = FALSE;
    p_ccb->our_cfg.ext_flow_spec_present = FALSE;
    if (p_ccb->our_cfg.mtu_present && p_ccb->our_cfg.mtu > L2CAP_MTU_SIZE) {
      L2C_WARNING("L2CAP - adjust MTU: %u too large", p_ccb->our_cfg.mtu);
      p_ccb->our_cfg.mtu = L2CAP_MTU_SIZE;
    }
  }
  // The request goes from a copy: our_cfg keeps the timeouts already answered.
  tL2CAP_CFG_INFO req = p_ccb->our_cfg;
  req.result = 0;
  req.flags = 0;
  l2cu_process_our_cfg_req(p_ccb, &req);
  l2cu_send_peer_config_req(p_ccb, &req);
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_L2CAP_CHNL, 30);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The flow-control and test entries of the channel API
// ---------------------------------------------------------------------------

BOOLEAN L2CA_FlowControl(uint16_t cid, BOOLEAN data_enabled) {
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_FlowControl(%d)  No CCB for CID: 0x%04x", data_enabled, cid);
    return FALSE;
  }
  if (!is_ertm(p_ccb)) {
    L2C_WARNING("L2CA_FlowControl()  invalid mode:%d", p_ccb->peer_cfg.fcr.mode);
    return FALSE;
  }
  const bool busy = !data_enabled;
  if (p_ccb->fcrb.local_busy != busy) {
    p_ccb->fcrb.local_busy = busy;
    // While a poll is out only the flag changes; busy_or_ready puts the new state into later
    // S-frames.
    if (p_ccb->chnl_state == CST_OPEN && !p_ccb->fcrb.wait_ack) {
      if (data_enabled) {
        // Resuming is sent as a poll, so the peer has to answer. If the frame or its answer is
        // lost, the monitor timer repeats the poll, and the peer does not stay stopped. Going busy
        // needs no answer.
        l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RR, L2CAP_FCR_P_BIT);
      } else {
        l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RNR, 0);
      }
    }
  }
  return TRUE;
}

// Sends an S-frame on request, with the type in the low two bits of sup_type and P or F at their
// places in the control field.
BOOLEAN L2CA_SendTestSFrame(uint16_t cid, uint8_t sup_type, uint8_t back_track) {
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr || p_ccb->chnl_state != CST_OPEN || !is_ertm(p_ccb)) return FALSE;
  // Changes the real receive state, not just the frame sent: with 5 expected, a back_track of 7
  // gives 62, and the channel goes on expecting 62 afterwards.
  p_ccb->fcrb.next_seq_exp = static_cast<uint8_t>((p_ccb->fcrb.next_seq_exp - back_track) & L2CAP_FCR_SEQ_MODULO);
  l2c_fcr_send_S_frame(p_ccb, sup_type & 0x03, sup_type & (L2CAP_FCR_P_BIT | L2CAP_FCR_F_BIT));
  return TRUE;
}
