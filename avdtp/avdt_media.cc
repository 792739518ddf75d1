// AVDTP's media path: the RTP header on every packet written, the one
// packet held while the media channel is congested, the write confirms,
// and the parsing of received media packets and reports.
#include <algorithm>
#include <cstring>

#include "avdtp/avdt_int.h"
#include "runtime/gki/byte_io.h"

using hvp::ByteReader;

namespace {

// Reports the outcome of a write to the stream's owner, with err 0 meaning the data was accepted.
// It does nothing when no control callback is registered. The sending paths below clear or hand
// over their buffers before calling it, so the callback finds no stale pointer in the stream
// block.
void write_cfm(tAVDT_SCB* p_scb, uint8_t err) {
  if (p_scb->cs.p_ctrl_cback == nullptr) return;
  tAVDT_CTRL ctrl{};
  ctrl.hdr.err_code = err;
  p_scb->cs.p_ctrl_cback(avdt_scb_to_hdl(p_scb), nullptr, AVDT_WRITE_CFM_EVT, &ctrl);
}

void free_frags(tGKI_QUEUE* q) {
  while (void* p = GKI_dequeue(q)) GKI_freebuf(p);
}

// Stores a whole media packet in p_pkt, the single holding slot; avdt_scb_chk_snd_pkt sends it
// later. The newest write wins: a packet still in the slot is freed first, even when the new write
// carries no buffer.
void avdt_scb_hdl_write_req_no_frag(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  if (p_scb->p_pkt != nullptr) {
    AVDT_TRACE_WARNING("Dropped media packet; congested");
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
  }
  BT_HDR* p_buf = p_data->apiwrite.p_buf;
  if (p_buf == nullptr) return;
  // The writer leaves room in front for the media header and L2CAP's.
  if (p_buf->offset < AVDT_MEDIA_HDR_SIZE + L2CAP_MIN_OFFSET) {
    AVDT_TRACE_WARNING("Dropped media packet");
    GKI_freebuf(p_buf);
    write_cfm(p_scb, AVDT_ERR_BAD_STATE);
    return;
  }
  // The RTP header goes into the headroom directly before the payload, so the payload is not
  // copied. The offset check above must come first, because this subtraction on a 16-bit offset
  // would otherwise wrap.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - AVDT_MEDIA_HDR_SIZE);
  p_buf->len = static_cast<uint16_t>(p_buf->len + AVDT_MEDIA_HDR_SIZE);
  hvp::ByteWriter w(bt_hdr_data(p_buf), AVDT_MEDIA_HDR_SIZE);
  w.u8(0x80);
  w.u8(p_data->apiwrite.m_pt);
  // The number is consumed here, when the packet is built, so a packet later dropped from the slot
  // leaves a gap the receiver can see. The counter wraps from 65535 to 0.
  w.u16be(p_scb->media_seq);
  w.u32be(p_data->apiwrite.time_stamp);
  w.u32be(avdt_scb_gen_ssrc(p_scb));
  p_scb->media_seq = static_cast<uint16_t>(p_scb->media_seq + 1);
  p_scb->p_pkt = p_buf;
}

void avdt_scb_hdl_write_req_frag(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  // Fragments of an earlier write still waiting are replaced by these.
  free_frags(&p_scb->frag_q);
  while (void* p = GKI_dequeue(&p_data->apiwrite.frag_q)) GKI_enqueue(&p_scb->frag_q, p);
  // What has not been cut into fragments yet is kept only as a pointer and a length. The writer's
  // memory must therefore stay valid until next_frag_len reaches zero or the write is confirmed.
  p_scb->p_next_frag = p_data->apiwrite.p_data;
  p_scb->next_frag_len = p_data->apiwrite.data_len;
}

// Media packet without adaptation-layer header.
void avdt_scb_hdl_pkt_no_frag(tAVDT_SCB* p_scb, BT_HDR* p_pkt) {
  // Strips the RTP header and padding by adjusting offset and len in place, then gives the packet
  // to one of two callbacks. The header fields are read before any length check, so the r.ok()
  // tests below are what reject a packet too short for them.
  const uint8_t* d = bt_hdr_data(p_pkt);
  const uint16_t len = p_pkt->len;
  ByteReader r(d, len);
  const uint8_t o_v = r.u8();
  const uint8_t m_pt = r.u8();
  const uint16_t seq = r.u16be();
  const uint32_t ts = r.u32be();
  r.u32be();  // SSRC
  // The fixed header is 12 bytes plus 4 for each contributing source counted in the low four bits.
  // With a first byte of 0x92 the count is 2 and the extension bit is set: 12 + 8 = 20, the
  // extension length is read at byte 22, and a length of 3 gives 20 + 4 + 12 = 36. The sum is kept
  // in 32 bits because a large extension length would overflow 16.
  uint32_t hdr = 12u + 4u * (o_v & 0x0F);
  if (r.ok() && (o_v & 0x10)) {
    ByteReader ext(d, len);
    ext.skip(hdr + 2);
    const uint16_t ext_len = ext.u16be();
    if (!ext.ok()) r.fail();
    hdr += 4u + 4u * ext_len;
  }
  // With the padding bit set, the last byte of the packet tells how many bytes to cut from the
  // end, itself included.
  const uint32_t pad = (r.ok() && (o_v & 0x20) && len > 0) ? d[len - 1] : 0;
  // Header and padding may together fill the packet exactly, which yields an empty payload; only
  // going beyond its end is an error.
  if (!r.ok() || hdr > len || hdr + pad > len) {
    AVDT_TRACE_WARNING("Got bad media packet");
    GKI_freebuf(p_pkt);
    return;
  }
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset + hdr);
  p_pkt->len = static_cast<uint16_t>(len - hdr - pad);
  const uint8_t hdl = avdt_scb_to_hdl(p_scb);
  if (p_scb->cs.p_data_cback != nullptr) {
    // layer_specific held the channel type until now and is reused to carry the sequence number.
    // The buffer belongs to the data callback from here on, which is why this branch returns
    // without freeing it.
    p_pkt->layer_specific = seq;
    p_scb->cs.p_data_cback(hdl, p_pkt, ts, m_pt);
    return;
  }
  // The second form of delivery copies into the buffer the application registered, so the packet
  // itself is still freed below. A payload that does not fit is dropped without a callback.
  if (p_scb->cs.p_media_cback != nullptr && p_scb->p_media_buf != nullptr && p_pkt->len < p_scb->media_buf_len) {
    std::memcpy(p_scb->p_media_buf, bt_hdr_data(p_pkt), p_pkt->len);
    p_scb->cs.p_media_cback(hdl, p_scb->p_media_buf, p_scb->media_buf_len, ts, seq, static_cast<uint8_t>(m_pt & 0x7F),
                            static_cast<uint8_t>(m_pt >> 7));
  }
  GKI_freebuf(p_pkt);
}

// Packets of a multiplexed stream: adaptation-layer units of the media and
// reporting sessions.
void avdt_scb_hdl_pkt_frag(tAVDT_SCB* p_scb, BT_HDR* p_pkt) {
  const uint8_t* p = bt_hdr_data(p_pkt);
  const uint8_t* const p_end = p + p_pkt->len;
  const uint8_t hdl = avdt_scb_to_hdl(p_scb);
  // Several units can follow one another in a packet, and p moves past each one that is handled.
  // Any break leaves p short of p_end, which triggers the warning after the loop; the packet is
  // freed there in every case.
  while (p_end - p >= 4) {
    ByteReader r(p, static_cast<size_t>(p_end - p));
    const uint8_t b0 = r.u8();
    // The first byte holds the session id in its top five bits, the fragment flag in bit 2 and the
    // form of the length field in the low two. For example, 0x09 is session 1, not a continuation,
    // with a 16-bit length. An id of 0 means that the real id follows in its own byte.
    uint8_t tsid = static_cast<uint8_t>(b0 >> 3);
    if (tsid == 0) tsid = r.u8();
    const bool frag = (b0 & 0x04) != 0;
    uint32_t al_len = 0;
    switch (b0 & 3) {
      case 1: al_len = r.u16be(); break;
      case 2: al_len = r.u8(); break;
      // This form stores the length less 256 in a single byte, so it covers 256 to 511.
      case 3: al_len = r.u8() + 256u; break;
      default: al_len = static_cast<uint32_t>(r.remaining()); break;
    }
    if (!r.ok()) break;
    p += r.pos();
    // The stated length is cut to the bytes present, so neither the copy nor the report parser
    // reads beyond the packet.
    al_len = std::min<uint32_t>(al_len, static_cast<uint32_t>(p_end - p));
    if (tsid == p_scb->curr_cfg.mux_tsid_media) {
      if (p_scb->p_media_buf == nullptr || p_scb->cs.p_media_cback == nullptr) {
        AVDT_TRACE_WARNING("NULL p_media_buf or p_media_cback");
        break;
      }
      if (!frag) {
        p_scb->frag_off = 0;
        p_scb->frag_org_len = al_len;
        if (al_len < 12) {
          AVDT_TRACE_WARNING("bad al_len: %d(<12)", static_cast<int>(al_len));
          break;
        }
        if (al_len > p_scb->media_buf_len || p + al_len != p_end) {
          AVDT_TRACE_WARNING("bad al_len: %d(>%d)", static_cast<int>(al_len), static_cast<int>(p_scb->media_buf_len));
          break;
        }
      } else {
        if (al_len != p_scb->frag_org_len - p_scb->frag_off) {
          AVDT_TRACE_WARNING("al_len:%d != (frag_org_len:%d - frag_off:%d) %d", static_cast<int>(al_len),
                             static_cast<int>(p_scb->frag_org_len), static_cast<int>(p_scb->frag_off),
                             static_cast<int>(p_scb->frag_org_len - p_scb->frag_off));
          break;
        }
        if (p_scb->frag_off == 0) {
          AVDT_TRACE_WARNING("frag_off=0");
          break;
        }
      }
      if (p_scb->frag_org_len >= p_scb->media_buf_len || p_scb->frag_off + al_len > p_scb->frag_org_len) {
        AVDT_TRACE_WARNING("common sanity frag_off:%d frag_org_len:%d media_buf_len:%d",
                           static_cast<int>(p_scb->frag_off), static_cast<int>(p_scb->frag_org_len),
                           static_cast<int>(p_scb->media_buf_len));
        break;
      }
      std::memcpy(p_scb->p_media_buf + p_scb->frag_off, p, al_len);
      p_scb->frag_off += al_len;
      p += al_len;
      if (p_scb->frag_off == p_scb->frag_org_len) {
        const uint8_t* m = p_scb->p_media_buf;
        const uint32_t mlen = p_scb->frag_org_len;
        uint32_t hdr = 12u + 4u * (m[0] & 0x0F);
        if (m[0] & 0x10) {
          // The extension's length field sits in bytes hdr + 2 and hdr + 3 of the assembled
          // packet, so four bytes must exist past the basic header before it is read.
          if (hdr + 4 > mlen) {
            AVDT_TRACE_WARNING("length check frag_off:%d p_media_buf:%d p_payload:%d", static_cast<int>(mlen), 0,
                               static_cast<int>(hdr));
            break;
          }
          hdr += 4u + 4u * static_cast<uint32_t>((m[hdr + 2] << 8) | m[hdr + 3]);
        }
        uint32_t pad = (m[0] & 0x20) ? m[mlen - 1] : 0;
        // Unlike the path without adaptation headers, this one also rejects a packet with no
        // payload left.
        if (hdr + pad >= mlen) {
          AVDT_TRACE_WARNING("length check2 frag_off:%d p_media_buf:%d p_payload:%d", static_cast<int>(mlen), 0,
                             static_cast<int>(hdr));
          break;
        }
        const uint32_t plen = mlen - hdr - pad;
        AVDT_TRACE_DEBUG("Received last fragment header=%d len=%d", static_cast<int>(hdr), static_cast<int>(plen));
        const uint32_t ts = (static_cast<uint32_t>(m[4]) << 24) | (m[5] << 16) | (m[6] << 8) | m[7];
        const uint16_t seq = static_cast<uint16_t>((m[2] << 8) | m[3]);
        p_scb->cs.p_media_cback(hdl, p_scb->p_media_buf + hdr, plen, ts, seq, static_cast<uint8_t>(m[1] & 0x7F),
                                static_cast<uint8_t>(m[1] >> 7));
      }
    } else if ((p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) && tsid == p_scb->curr_cfg.mux_tsid_report) {
      avdt_scb_hdl_report(p_scb, p, static_cast<uint16_t>(al_len));
      p += al_len;
    } else {
      AVDT_TRACE_WARNING("bad tsid: %d, mux_tsid_media:%d", tsid, p_scb->curr_cfg.mux_tsid_media);
      break;
    }
  }
  if (p != p_end) AVDT_TRACE_WARNING("*** Got bad media packet");
  GKI_freebuf(p_pkt);
}

}  // namespace

// The source identifier is the bitwise OR of two codec bytes, so 0x21 and 0x15 give 0x35. It needs
// no storage and stays the same on each packet while the configuration does not change.
uint32_t avdt_scb_gen_ssrc(const tAVDT_SCB* p_scb) {
  return static_cast<uint32_t>(p_scb->cs.cfg.codec_info[2] | p_scb->cs.cfg.codec_info[1]);
}

void avdt_scb_hdl_write_req(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  if (GKI_queue_is_empty(&p_data->apiwrite.frag_q)) {
    avdt_scb_hdl_write_req_no_frag(p_scb, p_data);
  } else {
    avdt_scb_hdl_write_req_frag(p_scb, p_data);
  }
}

// Sends whatever is waiting: the held packet if there is one, otherwise the fragment queue. It
// does nothing while the channel is congested, so it has to be called again once congestion ends.
void avdt_scb_chk_snd_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  if (p_scb->cong) return;
  if (p_scb->p_pkt != nullptr) {
    BT_HDR* p_pkt = p_scb->p_pkt;
    // The slot is emptied before the write because the buffer passes to the lower layer, and
    // nothing may free or send it a second time.
    p_scb->p_pkt = nullptr;
    const uint8_t res = avdt_ad_write_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, p_pkt);
    // Congested still means that this packet was accepted, so it is confirmed as sent; only later
    // packets have to wait.
    if (res == L2CAP_DW_CONGESTED) p_scb->cong = true;
    // A packet L2CAP refused is not reported as sent.
    write_cfm(p_scb, res == L2CAP_DW_FAILED ? AVDT_ERR_BAD_STATE : 0);
    return;
  }
  if (GKI_queue_is_empty(&p_scb->frag_q)) return;
  bool sent_all = true;
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_scb->frag_q))) {
    AVDT_TRACE_DEBUG("Send fragment len=%d", p->len);
    const uint8_t res = avdt_ad_write_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, p);
    if (res == L2CAP_DW_FAILED) {
      // Once one fragment is lost the media packet cannot be completed, so the queued fragments
      // and the uncut remainder are given up and the write is confirmed once, as failed.
      free_frags(&p_scb->frag_q);
      p_scb->next_frag_len = 0;
      write_cfm(p_scb, AVDT_ERR_BAD_STATE);
      return;
    }
    if (res == L2CAP_DW_CONGESTED || p_scb->cong) {
      AVDT_TRACE_DEBUG("avdt/l2c congested!!");
      sent_all = false;
      break;
    }
  }
  AVDT_TRACE_DEBUG("res=%d left=%d", sent_all ? 1 : 2, static_cast<int>(p_scb->next_frag_len));
  if (!sent_all || !GKI_queue_is_empty(&p_scb->frag_q)) return;
  if (p_scb->next_frag_len != 0) {
    avdt_scb_queue_frags(p_scb, &p_scb->p_next_frag, &p_scb->next_frag_len, &p_scb->frag_q);
    // The refill adds a limited number of fragments, so a long write passes through here
    // repeatedly. Recursing only when something was queued keeps the call from repeating without
    // progress.
    if (!GKI_queue_is_empty(&p_scb->frag_q)) avdt_scb_chk_snd_pkt(p_scb, nullptr);
    return;
  }
  write_cfm(p_scb, 0);
}

// Disposes of a write that is not going to be stored: both kinds of payload are freed from the
// event itself, and the writer still gets a confirm, with an error.
void avdt_scb_free_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  if (p_data->apiwrite.p_buf != nullptr) GKI_freebuf(p_data->apiwrite.p_buf);
  p_data->apiwrite.p_buf = nullptr;
  free_frags(&p_data->apiwrite.frag_q);
  AVDT_TRACE_WARNING("Dropped media packet");
  write_cfm(p_scb, AVDT_ERR_BAD_STATE);
}

void avdt_scb_clr_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT*) {
  // An lcid of 0 means there is no media channel, so only the data held in the stream block needs
  // dropping.
  if (const uint16_t lcid = avdt_ad_lcid(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb)) L2CA_FlushChannel(lcid, 0xFFFF);
  if (p_scb->p_pkt != nullptr) {
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
    AVDT_TRACE_DEBUG("Dropped stored media packet");
    write_cfm(p_scb, AVDT_ERR_BAD_STATE);
  } else if (!GKI_queue_is_empty(&p_scb->frag_q)) {
    AVDT_TRACE_DEBUG("Dropped fragments queue");
    free_frags(&p_scb->frag_q);
    p_scb->next_frag_len = 0;
    write_cfm(p_scb, AVDT_ERR_BAD_STATE);
  }
}

void avdt_scb_drop_pkt(tAVDT_SCB*, tAVDT_SCB_EVT* p_data) {
  AVDT_TRACE_WARNING("Dropped incoming media packet");
  if (p_data->p_pkt != nullptr) GKI_freebuf(p_data->p_pkt);
  p_data->p_pkt = nullptr;
}

// Picks the parser and settles who frees the buffer. The two media parsers take ownership of it,
// whereas the report parser only reads, so the report branch frees it here.
void avdt_scb_hdl_pkt(tAVDT_SCB* p_scb, tAVDT_SCB_EVT* p_data) {
  BT_HDR* p_pkt = p_data->p_pkt;
  if (p_pkt == nullptr) return;
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_MUX) {
    avdt_scb_hdl_pkt_frag(p_scb, p_pkt);
  } else if (p_pkt->layer_specific == AVDT_CHAN_REPORT) {
    avdt_scb_hdl_report(p_scb, bt_hdr_data(p_pkt), p_pkt->len);
    GKI_freebuf(p_pkt);
  } else {
    avdt_scb_hdl_pkt_no_frag(p_scb, p_pkt);
  }
}

// Parses one RTCP report and returns the position after it, including when the report is dropped
// or no callback is set. The length field counts 32-bit words less one: a value of 6 gives (6 + 1)
// * 4 = 28 bytes, exactly the 8-byte header and the five sender report fields.
const uint8_t* avdt_scb_hdl_report(tAVDT_SCB* p_scb, const uint8_t* p, uint16_t len) {
  AVDT_TRACE_DEBUG("avdt_scb_hdl_report");
  ByteReader r(p, len);
  r.u8();
  const uint8_t pt = r.u8();
  const uint16_t words = r.u16be();
  const uint32_t ssrc = r.u32be();
  // The report ends where its length says, never past the packet.
  const uint32_t rpt_len = r.ok() ? std::min<uint32_t>(len, (words + 1u) * 4u) : len;
  const uint8_t* p_next = p + rpt_len;
  if (p_scb->cs.p_report_cback == nullptr || !r.ok()) return p_next;
  // A length field can claim less than the 8 bytes already read; the body is then treated as empty
  // instead of letting the subtraction wrap.
  ByteReader b(p + 8, rpt_len > 8 ? rpt_len - 8 : 0);
  tAVDT_REPORT_DATA data{};
  switch (pt) {
    case AVDT_RTCP_PT_SR:
      data.sr.ntp_sec = b.u32be();
      data.sr.ntp_frac = b.u32be();
      data.sr.rtp_time = b.u32be();
      data.sr.pkt_count = b.u32be();
      data.sr.octet_count = b.u32be();
      break;
    case AVDT_RTCP_PT_RR:
      data.rr.frag_lost = b.u8();
      data.rr.packet_lost = b.u24be();
      data.rr.seq_num_rcvd = b.u32be();
      data.rr.jitter = b.u32be();
      data.rr.lsr = b.u32be();
      data.rr.dlsr = b.u32be();
      break;
    case AVDT_RTCP_PT_SDES: {
      const uint8_t item = b.u8();
      const uint8_t ilen = b.u8();
      if (!b.ok()) break;
      if (item != 1) {
        // At most 255 bytes are copied, which leaves room for the terminator in text. Item 1 is
        // the canonical name; other items are only logged, with unprintable bytes replaced by
        // dots, and do not reach the callback.
        const uint8_t n = static_cast<uint8_t>(std::min<size_t>(ilen, b.remaining()));
        char text[256];
        b.bytes(reinterpret_cast<uint8_t*>(text), n);
        text[n] = 0;
        for (uint8_t i = 0; i < n; ++i) {
          if (text[i] < 0x20 || text[i] > 0x7E) text[i] = '.';
        }
        AVDT_TRACE_WARNING(" - SDES SSRC=0x%08x sc=%d %d len=%d %s", ssrc, p[0] & 0x1F, item, ilen, text);
        return p_next;
      }
      // A name longer than the limit is shortened, but one that claims more bytes than the report
      // holds makes the read fail and the whole report is dropped below.
      const uint8_t n = std::min<uint8_t>(ilen, AVDT_MAX_CNAME_SIZE);
      b.bytes(data.cname, n);
      data.cname[n] = 0;
      break;
    }
    default:
      AVDT_TRACE_ERROR("Bad Report pkt - packet type: %d", pt);
      return p_next;
  }
  // A report shorter than its fields is dropped.
  if (!b.ok()) return p_next;
  p_scb->cs.p_report_cback(avdt_scb_to_hdl(p_scb), pt, &data);
  return p_next;
}

// Cuts data into fragments with adaptation headers and appends them to pq, moving the caller's
// pointer and length forward. If the channel is missing, the pool runs dry or the limit per pass
// is reached, those two values say where the next call resumes.
void avdt_scb_queue_frags(tAVDT_SCB* p_scb, uint8_t** pp_data, uint32_t* p_data_len, tGKI_QUEUE* pq) {
  const uint16_t lcid = avdt_ad_lcid(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
  const tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
  if (lcid == 0 || p_tbl == nullptr) return;
  const uint16_t mtu = std::min<uint16_t>(p_tbl->peer_mtu, 4112 - L2CAP_MIN_OFFSET - sizeof(BT_HDR) - 16);
  // Only the start of a packet satisfies both tests: nothing sent yet, and a total equal to the
  // data plus the media header. Later passes thus produce continuation fragments only.
  const bool first = p_scb->frag_off == 0 && p_scb->frag_org_len == *p_data_len + AVDT_MEDIA_HDR_SIZE;
  constexpr uint8_t kMaxPerPass = 15;
  bool lead = first;
  for (uint8_t n = 0; n < kMaxPerPass && *p_data_len > 0; ++n) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_DATA_POOL_ID));
    if (p == nullptr) break;
    p->offset = L2CAP_MIN_OFFSET;
    p->event = 0;
    p->layer_specific = 0;
    hvp::ByteWriter w(bt_hdr_data(p), mtu);
    const uint8_t tsid = p_scb->curr_cfg.mux_tsid_media;
    if (lead) {
      w.u8(static_cast<uint8_t>((tsid << 3) | 1));
      w.u16be(static_cast<uint16_t>(p_scb->frag_org_len));
      w.u8(0x80);
      w.u8(0);  // marker and payload type are in the media header kept by the caller
      w.u16be(p_scb->media_seq);
      w.u32be(0);
      w.u32be(avdt_scb_gen_ssrc(p_scb));
      p_scb->media_seq = static_cast<uint16_t>(p_scb->media_seq + 1);
      lead = false;
    } else {
      w.u8(static_cast<uint8_t>((tsid << 3) | 0x04 | 1));
      // A continuation states all the data still to come, not just its own share. With an MTU of
      // 100 and 200 bytes of data, the first fragment carries 100 - 3 - 12 = 85 bytes and states
      // 212, the second carries 97 and states 115, and the third carries and states 18.
      w.u16be(static_cast<uint16_t>(*p_data_len));
    }
    const uint32_t take = std::min<uint32_t>(*p_data_len, static_cast<uint32_t>(w.remaining()));
    w.bytes(*pp_data, take);
    p->len = static_cast<uint16_t>(w.pos());
    *pp_data += take;
    *p_data_len -= take;
    p_scb->frag_off += take;
    GKI_enqueue(pq, p);
  }
}
