// AVDTP decoder: signalling with its service capabilities (codec information
// through the A2DP codec parsers), media packets with their RTP header and
// reporting packets with their first RTCP report.
#include <span>

#include "codec/sbc/a2d_api.h"
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"
#include "runtime/gki/scrutil.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Set by RPC_DispAvdtMsg for the message in hand, under the log lock, and read by the printers
// here instead of being passed down. A caller that enters through disp_avdtp_service_capabilities
// directly prints with whatever the last message left.
tBT_TRACE_TYPE avdtp_trace_mask;

constexpr const char* avdtp_msg_type_str[] = {"CMD", "GRJ", "RSP", "REJ"};
constexpr const char* avdtp_pkt_type_str[] = {"SINGLE", "START", "CONT", "END"};
// Names for the multiplexing element's bytes by position, after its leading flag byte. The loop
// that indexes it stops at six, so the two must change together.
constexpr const char* avdtp_id_str[] = {"TSID-media", "TCID", "TSID-report", "TCID", "TSID-recovery", "TCID"};

// Dumps up to n of the reader's bytes under a label.
void dump(const char* label, ByteReader r, size_t n) {
  // Clamping here lets callers pass an upper bound: the fragment dumps hand over the whole packet
  // size although their reader already starts one or three bytes in.
  if (n > r.remaining()) n = r.remaining();
  auto v = r.view(n);
  scru_dump_hex(v.data(), label, static_cast<int>(v.size()));
}

}  // namespace

const char* avdtp_sig_str(uint8_t sig) {
  static constexpr const char* names[] = {"DISCOVER", "GETCAP", "SETCONFIG", "GETCONFIG", "RECONFIG",
                                          "OPEN",     "START",  "CLOSE",     "SUSPEND",   "ABORT",
                                          "SECURITY", "GET_ALLCAP", "DELAY_RPT"};
  // Signal ids count from 1, so the lower bound keeps 0 from turning into index -1; 13 maps to
  // names[12], the last entry.
  return sig >= 1 && sig <= 13 ? names[sig - 1] : "N/A";
}

const char* avdtp_srv_cat_str(uint8_t cat) {
  static constexpr const char* names[] = {"MEDIA TRANS",  "REPORTING",   "RECOVERY",    "CONTENT PROTECT",
                                          "HEADER CMP",   "MULTIPLEXING", "MEDIA CODEC", "DELAY_RPT"};
  return cat >= 1 && cat <= 8 ? names[cat - 1] : "UNKNOWN";
}

const char* avdtp_media_type_str(uint8_t mt) {
  static constexpr const char* names[] = {"AUDIO", "VIDEO", "MULTI"};
  return mt <= 2 ? names[mt] : "unknown";
}

const char* avdtp_codec_type_str(uint8_t media_type, uint8_t codec) {
  // Codec numbers are read per media type and only the audio ones are listed, so a video codec 0
  // must not come out as SBC.
  if (media_type != 0) return "unknown";
  switch (codec) {
    case 0: return "SBC";
    case 1: return "MPEG-1, 2 AUDIO";
    case 2: return "MPEG-2, 4 AAC";
    case 4: return "ATRAC";
    default: return "unknown";
  }
}

const char* avdtp_err_str(uint8_t err) {
  switch (err) {
    case 0x01: return "HEADER";
    case 0x07: return "CONNECT";
    case 0x08: return "TIMEOUT";
    case 0x11: return "LENGTH";
    case 0x12: return "SEID";
    case 0x13: return "IN_USE";
    case 0x14: return "NOT_IN_USE";
    case 0x17: return "CATEGORY";
    case 0x18: return "PAYLOAD";
    case 0x19: return "NSC";
    case 0x1A: return "INVALID_CAP";
    case 0x22: return "RECOV_TYPE";
    case 0x23: return "MEDIA_TRANS";
    case 0x25: return "RECOV_FMT";
    case 0x26: return "ROHC_FMT";
    case 0x27: return "CP_FMT";
    case 0x28: return "MUX_FMT";
    case 0x29: return "UNSUP_CFG";
    case 0x31: return "BAD_STATE";
    case 0x65: return "REPORT_FMT";
    case 0x80: return "SERVICE";
    case 0x81: return "RESOURCE";
    case 0xC1: return "INVALID_MCT";
    case 0xC2: return "UNSUP_MCT";
    case 0xC3: return "INVALID_LEVEL";
    case 0xC4: return "UNSUP_LEVEL";
    case 0xE0: return "INVALID_CP";
    case 0xE1: return "INVALID_FORMAT";
    default: return "unknown";
  }
}

namespace {

// Takes the reader at the LOSC byte rather than at the info, because the A2DP parsers want that
// length byte as the first of the element. audio_seen belongs to the caller and lasts over one
// capability list.
void disp_media_codec(ByteReader losc_and_info, uint8_t losc, bool* audio_seen) {
  // The codec element as the parsers take it: its length byte, then the info.
  ByteReader c = losc_and_info;
  c.u8();
  uint8_t b0 = c.u8();
  if (!c.ok()) return;
  const uint8_t mt = b0 >> 4;
  say(avdtp_trace_mask, "Media Type: %s(%d)", avdtp_media_type_str(mt), mt);
  uint8_t codec = c.u8();
  if (!c.ok()) return;
  say(avdtp_trace_mask, "Codec Type: %s(%d)", avdtp_codec_type_str(mt, codec), codec);
  ByteReader e = losc_and_info;
  // One byte for LOSC itself plus the bytes it counts, so a LOSC of 6 makes a 7-byte element.
  const std::span<const uint8_t> elem = e.view(1u + losc);
  if (mt != 0) {
    // Non-audio codecs have no parser here, so the element is dumped raw, LOSC byte included,
    // unless an audio codec came earlier in the same list.
    if (!*audio_seen) dump("codec info", losc_and_info.sub(1 + losc), losc + 1u);
    return;
  }
  *audio_seen = true;
  switch (codec) {
    case A2D_MEDIA_CT_SBC: {
      tA2D_SBC_INFO i{};
      // A parser that refuses the element ends the output here, with the media and codec type
      // lines already printed. The two cases below do the same.
      if (A2D_ParsSbcInfo(&i, elem, TRUE) != A2D_SUCCESS) return;
      say(avdtp_trace_mask, "SBC Info samp_freq:%x, ch_mode:%x, block_len:%x, num_subbands:%x,", i.samp_freq, i.ch_mode,
          i.block_len, i.num_subbands);
      say(avdtp_trace_mask, "alloc_mthd:%x, min_bitpool:%x, max_bitpool:%x", i.alloc_mthd, i.min_bitpool,
          i.max_bitpool);
      return;
    }
    case A2D_MEDIA_CT_M12: {
      tA2D_M12_INFO i{};
      if (A2D_ParsM12Info(&i, elem, TRUE) != A2D_SUCCESS) return;
      say(avdtp_trace_mask, "MPEG-1, 2 Audio Info layer:%x, crc:%x, ch_mode:%x, mpf;%d samp_freq:%x, vbr:%x, bitrate:%x",
          i.layer, i.crc, i.ch_mode, i.mpf, i.samp_freq, i.vbr, i.bitrate);
      return;
    }
    case A2D_MEDIA_CT_M24: {
      tA2D_M24_INFO i{};
      if (A2D_ParsM24Info(&i, elem, TRUE) != A2D_SUCCESS) return;
      say(avdtp_trace_mask, "MPEG-2, 4 AAC Info obj_type:%x, samp_freq:%x, chnl:%x, vbr:%x, bitrate:%x", i.obj_type,
          i.samp_freq, i.chnl, i.vbr, static_cast<unsigned>(i.bitrate));
      return;
    }
    default: {
      ByteReader v = losc_and_info;
      v.u8();
      dump("unsupported codec type", v, losc);
      return;
    }
  }
}

}  // namespace

// Walks a list of elements, each a category byte, a LOSC byte and LOSC value bytes. remaining
// counts what len still allows, while the reader may end sooner, so both are checked on each
// round.
void disp_avdtp_service_capabilities(ByteReader r, int len) {
  say(avdtp_trace_mask, "Service Category: total len:%d", len);
  bool audio_seen = false;
  int remaining = len;
  while (remaining >= 2) {
    ByteReader at = r;  // from the category byte
    uint8_t cat = r.u8();
    uint8_t losc = r.u8();
    if (!r.ok()) return;
    say(avdtp_trace_mask, "Service Category: %s(%d), LOSC: %d, len:%d", avdtp_srv_cat_str(cat), cat, losc, remaining);
    // The two header bytes are already read but still counted in remaining. With remaining 5 and
    // LOSC 4, only 3 value bytes are left, so those are dumped and the walk stops.
    if (losc > remaining - 2) {
      say(avdtp_trace_mask, "Not enough data for losc");
      if (remaining > 2) dump("data", r, static_cast<size_t>(remaining - 2));
      return;
    }
    // The cases read from copies and may stop at any point; r stays at the start of the value so
    // that the skip below lands on the next category.
    ByteReader v = r;
    switch (cat) {
      case 3: dump("Recovery Capabilities", v, losc); break;
      case 4: dump("Content Protection Capabilities", v, losc); break;
      case 5: dump("Header Compression Capabilities", v, losc); break;
      case 6: {
        if (losc == 0) {
          say(avdtp_trace_mask, "Multiplexing Capabilities: BAD losc");
          break;
        }
        ByteReader m = v;
        uint8_t first = m.u8();
        Line l;
        l.add("%s", (first & 0x80) ? "ok frag, " : "no frag, ");
        // The flag byte takes the first place, hence i + 1: a LOSC of 3 prints two entries,
        // TSID-media and TCID. No entry is started once the line has reached 120 characters.
        for (int i = 0; i < 6 && i + 1 < losc && l.size() < 120; ++i) {
          uint8_t b = m.u8();
          if (!m.ok()) break;
          l.add("%s:x%x, ", avdtp_id_str[i], b >> 3);
        }
        hvp::disp::put(avdtp_trace_mask, l);
        dump("Multiplexing Capabilities", v, losc);
        break;
      }
      case 7: {
        ByteReader from_losc = at;
        from_losc.u8();
        disp_media_codec(from_losc, losc, &audio_seen);
        break;
      }
      // Categories 1, 2 and 8 and unknown ones get the header line alone, and their value is
      // skipped below.
      default:
        break;
    }
    if (!r.skip(losc)) return;
    remaining -= 2 + losc;
    if (remaining == 1) {
      say(avdtp_trace_mask, "service category: leftover len:%d", 1);
      return;
    }
  }
  // With len 1 the loop body never runs, so the check inside it can't report the byte.
  if (len == 1) say(avdtp_trace_mask, "service category: leftover len:%d", 1);
}

namespace {

void disp_avdtp_cmd_msg(ByteReader p, uint8_t count, uint8_t sig) {
  ByteReader q = p;
  uint8_t b0 = q.u8();
  // Kept now because the cases read on through q, and a later failed read would hide that the
  // first byte was there.
  const bool have0 = q.ok();
  switch (sig) {
    case 2: case 4: case 6: case 8: case 10: case 12:
      // The SEID takes the upper six bits: 0x04 prints as 1.
      if (have0) say(avdtp_trace_mask, "ACP SEID:0x%x", b0 >> 2);
      break;
    case 3: {
      uint8_t b1 = q.u8();
      // Both SEIDs must be present before the list is decoded; the check also keeps count - 2 from
      // going negative.
      if (count < 2 || !q.ok()) {
        say(avdtp_trace_mask, "Bad message length %d", count);
        break;
      }
      say(avdtp_trace_mask, "ACP SEID:0x%x, INT SEID:0x%x", b0 >> 2, b1 >> 2);
      disp_avdtp_service_capabilities(q, count - 2);
      break;
    }
    case 5:
    case 11:
      if (count == 0 || !have0) {
        say(avdtp_trace_mask, "Bad message length %d", count);
        break;
      }
      say(avdtp_trace_mask, "ACP SEID:0x%x", b0 >> 2);
      if (sig == 5) {
        disp_avdtp_service_capabilities(q, count - 1);
      } else {
        dump("CP data", q, count - 1u);
      }
      break;
    case 7:
    case 9: {
      // START and SUSPEND may name several endpoints, one byte each, so the list starts again from
      // p to include the byte already taken as b0.
      ByteReader s = p;
      for (int i = 0; i < count; ++i) {
        uint8_t b = s.u8();
        if (!s.ok()) break;
        say(avdtp_trace_mask, "ACP SEID[%d]: seid:0x%x", i, b >> 2);
      }
      break;
    }
    case 13: {
      if (have0) say(avdtp_trace_mask, "ACP SEID:0x%x", b0 >> 2);
      uint8_t d1 = q.u8();
      uint8_t d2 = q.u8();
      if (q.ok()) say(avdtp_trace_mask, "delay: 0x%02x%02x", d1, d2);
      if (count != 3) say(avdtp_trace_mask, "Bad message length %d", count);
      break;
    }
    default:
      break;
  }
}

// Nothing is printed for the parameters of a general reject; the empty function fills its slot so
// that the message type can index the table directly.
void disp_avdtp_rfd_msg(ByteReader, uint8_t, uint8_t) {}

void disp_avdtp_rsp_msg(ByteReader p, uint8_t count, uint8_t sig) {
  switch (sig) {
    case 1:
      // Two bytes per endpoint; an odd last byte is left out by the division. Bytes 0x06 0x08 give
      // id 1, used 1, AUDIO and tsep 1.
      for (int i = 0; i < count / 2; ++i) {
        uint8_t a = p.u8();
        uint8_t b = p.u8();
        if (!p.ok()) break;
        say(avdtp_trace_mask, "SEP[%d]: id:0x%x, used:%d, media type:%s[%d], tsep:%d", i + 1, a >> 2, (a >> 1) & 1,
            avdtp_media_type_str(b >> 4), b >> 4, (b >> 3) & 1);
      }
      break;
    case 2:
    case 4:
    case 12:
      disp_avdtp_service_capabilities(p, count);
      break;
    case 11:
      dump("CP data", p, count);
      break;
    default:
      break;
  }
}

void disp_avdtp_rej_msg(ByteReader p, uint8_t /*count*/, uint8_t sig) {
  uint8_t b0 = p.u8();
  switch (sig) {
    // The rejection is a lone error code here; below, START and SUSPEND put the SEID ahead of it,
    // and SETCONFIG and RECONFIG the service category.
    case 1: case 2: case 4: case 6: case 8: case 11: case 12: case 13:
      if (p.ok()) say(avdtp_trace_mask, "error: %s", avdtp_err_str(b0));
      break;
    case 7:
    case 9: {
      uint8_t b1 = p.u8();
      if (p.ok()) say(avdtp_trace_mask, "ACP SEID:0x%x, error: %s", b0 >> 2, avdtp_err_str(b1));
      break;
    }
    case 3:
    case 5: {
      uint8_t b1 = p.u8();
      if (p.ok()) say(avdtp_trace_mask, "service: %s(%d), error: %s", avdtp_srv_cat_str(b0), b0, avdtp_err_str(b1));
      break;
    }
    default:
      break;
  }
}

using tParamPrinter = void (*)(ByteReader, uint8_t, uint8_t);
// Indexed by message type, in the order of avdtp_msg_type_str. Another order would send the
// parameters to the wrong printer.
constexpr tParamPrinter disp_avdtp_msg[] = {disp_avdtp_cmd_msg, disp_avdtp_rfd_msg, disp_avdtp_rsp_msg,
                                            disp_avdtp_rej_msg};

void disp_avdt_control_pkt(std::span<const uint8_t> pkt, const char* dir, int len) {
  ByteReader r(pkt);
  uint8_t b0 = r.u8();
  if (!r.ok()) {
    say(avdtp_trace_mask, "Bad message length %d", len);
    return;
  }
  // The label is in the upper four bits, the packet type in the next two and the message type in
  // the lowest two: 0x12 is label 1, single packet, response.
  const int label = b0 >> 4;
  const int pt = (b0 >> 2) & 3;
  const int mt = b0 & 3;
  if (pt == 0) {
    ByteReader s = r;
    uint8_t sig = s.u8();
    say(avdtp_trace_mask, "AVDTP %s CTRL msg - label: 0x%02x, %s(%d) pkt, %s(%d) msg, %s(%d) signal id", dir, label,
        "SINGLE", 0, avdtp_msg_type_str[mt], mt, avdtp_sig_str(sig), sig);
    if (len > 1) {
      const uint8_t count = static_cast<uint8_t>(len - 2);
      disp_avdtp_msg[mt](hvp::disp::reader_at(pkt, 2).sub(count), count, sig);
    } else {
      say(avdtp_trace_mask, "Bad message length %d", len);
    }
  } else if (pt == 1) {
    ByteReader s = r;
    uint8_t nosp = s.u8();
    uint8_t sig = s.u8();
    say(avdtp_trace_mask, "AVDTP %s CTRL msg - label: 0x%02x %s(%d) pkt, %s(%d) msg, %s(%d) signal, nosp:%d", dir,
        label, "START", 1, avdtp_msg_type_str[mt], mt, avdtp_sig_str(sig), sig, nosp);
    if (len > 2) {
      // Nothing is kept between packets, so fragments can't be joined and decoded. The start
      // packet still has a signal id to name; what follows its three header bytes is dumped.
      dump("start packet", hvp::disp::reader_at(pkt, 3), pkt.size());
    } else {
      say(avdtp_trace_mask, "Bad message length %d", len);
    }
  } else {
    say(avdtp_trace_mask, "AVDTP %s CTRL msg - label: 0x%02x %s(%d) pkt, %s(%d) msg", dir, label,
        avdtp_pkt_type_str[pt], pt, avdtp_msg_type_str[mt], mt);
    dump("partial packet", hvp::disp::reader_at(pkt, 1), pkt.size());
  }
}

// The adaptation-layer header; returns its length, or 0 when the packet
// ends in it or after a continuation dump.
size_t al_header(std::span<const uint8_t> pkt, const char* label_fmt, const char* cont_label, const char* dir) {
  char label[64];
  std::snprintf(label, sizeof label, label_fmt, dir);
  dump(label, ByteReader(pkt), 3);
  ByteReader r(pkt);
  uint8_t h = r.u8();
  int tsid = h >> 3;
  // A zero in the five-bit field means the id follows in a byte of its own, which moves the length
  // field by one.
  if (tsid == 0) tsid = r.u8();
  const int cont = (h >> 2) & 1;
  int alen = 0;
  // The low two bits tell how the length is coded: not at all, in two bytes, in one byte, or in
  // one byte with 256 added, so that 0x10 there means 272.
  switch (h & 3) {
    case 0: alen = -1; break;
    case 1: alen = r.u16be(); break;
    case 2: alen = r.u8(); break;
    default: alen = r.u8() + 256; break;
  }
  if (!r.ok()) return 0;
  // With no length field the payload runs to the packet's end, which can be measured only now that
  // the header has been read.
  if (alen < 0) alen = static_cast<int>(r.remaining());
  say(avdtp_trace_mask, "    - tsid:%d, cont:%d, len: 0x%x", tsid, cont, alen);
  if (cont) {
    dump(cont_label, r, 32);
    return 0;
  }
  // The position equals the header length: a first byte of 0x0A has tsid 1 and a one-byte length,
  // giving 2. Callers use it as the offset of the RTP or RTCP header.
  return r.pos();
}

void disp_avdt_media_pkt(std::span<const uint8_t> pkt, const char* dir, int len) {
  ByteReader r(pkt);
  uint8_t b0 = r.u8();
  if (!r.ok()) return;
  size_t off = 0;
  // 0x80 is RTP version 2 with no padding, extension or CSRC; any other first byte is taken as an
  // adaptation-layer header.
  if (b0 == 0x80) {
    say(avdtp_trace_mask, "AVDTP  %s Media pkt - NO AL hdr", dir);
  } else {
    off = al_header(pkt, "AVDTP  %s Media pkt - AL hdr", "media payload (cont)", dir);
    if (off == 0) return;
  }
  ByteReader h = hvp::disp::reader_at(pkt, off);
  uint8_t v0 = h.u8();
  uint8_t v1 = h.u8();
  uint16_t seq = h.u16be();
  uint32_t ts = h.u32be();
  uint32_t ssrc = h.u32be();
  if (!h.ok()) {
    say(bt_trace_type(TRACE_LAYER_AVP, 2, TRACE_TYPE_WARNING), "Got bad media packet");
    return;
  }
  const int cc = v0 & 0x0F;
  const bool pad = (v0 >> 5) & 1;
  const bool ext = (v0 >> 4) & 1;
  say(avdtp_trace_mask, "    - ver:%d pad:%d extention:%d CSRC count:%d m_pt:0x%02x, marker:%x", v0 >> 6, pad, ext, cc,
      v1 & 0x7F, v1 >> 7);
  say(avdtp_trace_mask, "    - seq:0x%04x timestamp:0x%08x SSRC:0x%08x", seq, ts, ssrc);
  // The fixed RTP header is 1 + 1 + 2 + 4 + 4 bytes. From here offset grows by what the header
  // fields claim, even when a skip fails, and is checked against len before the payload is dumped.
  size_t offset = off + 12;
  if (cc > 0) {
    dump("CSRC", h, 4u * cc);
    h.skip(4u * cc);
    offset += 4u * cc;
  }
  if (ext) {
    // Read through a copy so that the dump still shows the extension's own header. The word count
    // leaves that 4-byte header out: 2 words make n 12.
    ByteReader e = h;
    e.u16be();
    uint16_t words = e.u16be();
    size_t n = 4u + 4u * words;
    dump("extention", h, n);
    h.skip(n);
    offset += n;
  }
  int pad_len = 0;
  if (pad && !pkt.empty()) {
    ByteReader last = hvp::disp::reader_at(pkt, pkt.size() - 1);
    pad_len = last.u8();
  }
  say(avdtp_trace_mask, "    - offset:%d, len:%d, pad_len:%d", static_cast<int>(offset), len, pad_len);
  // Must come before the subtraction, which is unsigned and would wrap to a huge size. With len
  // 100, offset 12 and 4 bytes of padding, 84 remain and the first 32 are dumped.
  if (static_cast<size_t>(len) < offset || static_cast<size_t>(len) < offset + static_cast<size_t>(pad_len)) {
    say(bt_trace_type(TRACE_LAYER_AVP, 2, TRACE_TYPE_WARNING), "Got bad media packet");
    return;
  }
  size_t n = static_cast<size_t>(len) - offset - static_cast<size_t>(pad_len);
  dump("media payload", hvp::disp::reader_at(pkt, offset), n < 32 ? n : 32);
}

void disp_avdt_report_pkt(std::span<const uint8_t> pkt, const char* dir, int /*len*/) {
  ByteReader r(pkt);
  uint8_t b0 = r.u8();
  uint8_t b1 = r.u8();
  if (!r.ok()) return;
  size_t off = 0;
  // Version 2 without padding, together with an RTCP type of 200 to 202, marks a packet that has
  // no adaptation-layer header.
  if ((b0 >> 4) == 0x8 && b1 >= 200 && b1 <= 202) {
    say(avdtp_trace_mask, "AVDTP  %s Report pkt - NO AL hdr", dir);
  } else {
    off = al_header(pkt, "AVDTP  %s Report pkt - AL hdr", "report payload (cont)", dir);
    if (off == 0) return;
  }
  ByteReader h = hvp::disp::reader_at(pkt, off);
  uint8_t c0 = h.u8();
  uint8_t type = h.u8();
  h.u16be();
  uint32_t ssrc = h.u32be();
  if (!h.ok()) return;
  const int count = c0 & 0x1F;
  switch (type) {
    case 200: {
      uint32_t sec = h.u32be();
      uint32_t frac = h.u32be();
      uint32_t rtp = h.u32be();
      uint32_t pkts = h.u32be();
      uint32_t octets = h.u32be();
      if (!h.ok()) return;
      // Only the upper 16 bits of the NTP fraction are scaled to milliseconds, which keeps the
      // product within 32 bits: 0x80000000 gives 32768 * 1000 >> 16 = 500.
      say(avdtp_trace_mask, " - SR SSRC=0x%08x rc=%d NTP=%u.%03d", ssrc, count, sec,
          static_cast<int>(((frac >> 16) * 1000) >> 16));
      say(avdtp_trace_mask, " -    RTP=0x%08x pkts=%u octets=%u", rtp, pkts, octets);
      break;
    }
    case 201: {
      uint8_t lost = h.u8();
      uint32_t cum = h.u24be();
      uint32_t seq = h.u32be();
      uint32_t jitter = h.u32be();
      uint32_t lsr = h.u32be();
      uint32_t dlsr = h.u32be();
      if (!h.ok()) return;
      say(avdtp_trace_mask, " - RR SSRC=0x%08x rc=%d frag=%u pkt=%d", ssrc, count, lost, static_cast<int>(cum));
      say(avdtp_trace_mask, " -    seq=0x%04x jitter=0x%08x lsr=0x%08x dlsr=0x%08x", seq, jitter, lsr, dlsr);
      break;
    }
    case 202: {
      uint8_t it = h.u8();
      uint8_t il = h.u8();
      if (!h.ok()) return;
      // il is a single byte, so at most 255 characters and the terminator go in.
      char text[256];
      size_t k = 0;
      for (int i = 0; i < il && h.has(1); ++i) {
        uint8_t c = h.u8();
        if (c == 0) break;
        text[k++] = hvp::disp::printable(c);
      }
      text[k] = '\0';
      if (it == 1) {
        say(avdtp_trace_mask, " - SDES SSRC=0x%08x sc=%d cname len=%d %s", ssrc, count, il, text);
      } else {
        say(avdtp_trace_mask, " - SDES SSRC=0x%08x sc=%d %d len=%d %s", ssrc, count, it, il, text);
      }
      break;
    }
    default:
      say(avdtp_trace_mask, "Bad Report pkt - packet type: %d", type);
      break;
  }
}

}  // namespace

void RPC_DispAvdtMsg(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  BTDISP_LOCK_LOG();
  // Written only once the lock is held, because the mask is shared by all messages. The null check
  // comes before the lock, so that early return owes no unlock.
  avdtp_trace_mask = bt_trace_type(TRACE_LAYER_AVP, 2, is_recv ? 6 : 5);
  const char* dir = is_recv ? "RECV" : "SENT";
  const std::span<const uint8_t> pkt(bt_hdr_data(p_buf), p_buf->len);
  const int len = p_buf->len;
  // On bad input the printers return to this switch, and its cases leave by break, so the unlock
  // below is reached whatever the packet holds.
  switch (p_buf->layer_specific) {
    case 0: disp_avdt_control_pkt(pkt, dir, len); break;
    case 1: disp_avdt_media_pkt(pkt, dir, len); break;
    case 2: disp_avdt_report_pkt(pkt, dir, len); break;
    default:
      say(avdtp_trace_mask, "AVDTP %s - unsupported packet (ls:%d)", dir, p_buf->layer_specific);
      dump("unsupported packet", ByteReader(pkt), pkt.size());
      break;
  }
  BTDISP_UNLOCK_LOG();
}
