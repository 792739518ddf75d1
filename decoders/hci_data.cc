// HCI data display (ACL, SCO) and the raw-frame and SLIP displays.
#include <cstdio>
#include <vector>

#include "decoders/disp.h"
#include "decoders/hci_disp.h"
#include "decoders/hci_fmt.h"
#include "runtime/gki/scrutil.h"

namespace {

// Shows HCI ACL and SCO packets, raw frames and SLIP frames as trace lines and hex dumps. Each
// display sets hci_trace_type before its first line and puts its output between separators.
// Lengths claimed by a packet are printed as received, but reads are cut to the bytes really held.
// A sent ACL packet with one reserved handle value takes the multi_av path; SLIP frames are first
// unescaped by decode_slip_bytes, then split into header, payload and optional CRC.
constexpr uint16_t kMultiAvHandle = 0x0AAA;
// Longer payloads dump only their start.
constexpr uint16_t kMaxFullDump = 1017;
constexpr int kShortDump = 64;

// " 0x%02x" for each of the first three bytes the packet holds, then " ...".
void preview(char* out, size_t size, std::span<const uint8_t> d) {
  // Three entries of five characters, the dots and the NUL need 19 bytes, which fits the callers'
  // 32-byte buffers.
  int k = 0;
  out[0] = '\0';
  for (size_t i = 0; i < 3 && i < d.size(); ++i) {
    k += std::snprintf(out + k, size - static_cast<size_t>(k), "0x%02x ", d[i]);
  }
  std::snprintf(out + k, size - static_cast<size_t>(k), "...");
}

// The claimed length, not the held size, picks the form: a claim of 1017 dumps up to 1017 bytes, a
// claim of 1018 only 64. The result is then cut to what d holds.
void dump(std::span<const uint8_t> d, uint16_t claimed_len) {
  size_t n = claimed_len > kMaxFullDump ? kShortDump : claimed_len;
  if (n > d.size()) n = d.size();
  scru_dump_hex(d.data(), "Data", static_cast<int>(n));
}

// The multi-AV form of a sent packet; false when its records do not fit,
// else the media payload to dump and its claimed length.
bool multi_av(uint16_t hf, uint16_t dlen, hvp::ByteReader d, std::span<const uint8_t>* media, uint16_t* av_len) {
  uint8_t sinks = d.u8();
  uint8_t fcr = d.u8();
  *av_len = d.u16le();
  // One check covers the three reads above, which take the four-byte block header.
  if (!d.ok()) {
    HCIDispLine("SENT MULTI-AV Data to HCI. Handle: 0x%04x Len: %d (too short)", hf, dlen);
    return false;
  }
  HCIDispLine("SENT MULTI-AV Data to HCI. Handle: 0x%04x Len: %d SNK cnt:%d  FCR msk:0x%x AV len:%d", hf, dlen, sinks,
              fcr, *av_len);
  for (int i = 0; i < sinks; ++i) {
    // Each record takes 12 bytes. Records already printed stay in the trace when a later one does
    // not fit, and the caller then skips the media dump.
    if (!d.has(12)) return false;
    uint16_t h = d.u16le();
    uint16_t len = d.u16le();
    uint16_t l2len = d.u16le();
    uint16_t cid = d.u16le();
    uint16_t control = d.u16le();
    uint16_t fcs = d.u16le();
    // Bit i of fcr decides whether record i shows control and fcs; both are read either way, so
    // the reader stays in step. The mask has eight bits while sinks can reach 255, hence the i < 8
    // test.
    if (i < 8 && (fcr & (1u << i)) != 0) {
      HCIDispLine("[%d] HCI Handle: 0x%03x  Boundary: %d  Brdcst: %d  Len: %d  L2CAP len:%d, cid:0x%x, control:0x%x, fcs:0x%x",
                  i, h & 0x0FFF, (h >> 12) & 3, (h >> 14) & 3, len, l2len, cid, control, fcs);
    } else {
      HCIDispLine("[%d] HCI Handle: 0x%03x  Boundary: %d  Brdcst: %d  Len: %d  L2CAP len:%d, cid:0x%x", i, h & 0x0FFF,
                  (h >> 12) & 3, (h >> 14) & 3, len, l2len, cid);
    }
  }
  // With bit 7 set, two more bytes lie between the last record and the media; without the skip
  // they would be dumped as media.
  if ((fcr & 0x80) != 0 && !d.skip(2)) return false;
  *media = d.rest();
  return true;
}

}  // namespace

void thru_acl_data(uint16_t /*len*/) {}
void thru_acl_change(uint16_t /*handle_field*/, uint8_t /*what*/) {}

// Relies on DispHciAclData for the switches and tests no trace flag itself. A packet without the
// four header bytes gets a single line, since neither handle nor length can be read.
void RPC_DispHciAclData(const BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  hvp::ByteReader pkt(bt_hdr_data(p_buf), p_buf->len);
  hci_trace_type.store(is_recv ? HCI_TRACE_ACL_RCVD : HCI_TRACE_ACL_SENT, std::memory_order_relaxed);
  if (!pkt.has(4)) {
    BTDISP_LOCK_LOG();
    HCIDispSeparator();
    HCIDispLine("%s ACL Data: packet too short (%d bytes)", is_recv ? "RCVD" : "SENT", p_buf->len);
    HCIDispSeparator();
    BTDISP_UNLOCK_LOG();
    return;
  }
  const uint16_t hf = pkt.u16le();
  const uint16_t dlen = pkt.u16le();
  // A claim beyond the buffer is cut here, while dlen keeps the claimed value for the printed line
  // and for the choice of dump size.
  hvp::ByteReader data = pkt.sub(dlen < pkt.remaining() ? dlen : pkt.remaining());
  thru_acl_data(dlen);
  BTDISP_LOCK_LOG();
  HCIDispSeparator();
  // The whole 16-bit field is compared, before the flag bits are masked off, so 0x2AAA is shown as
  // an ordinary packet with handle 0xAAA and boundary 2. Received packets never take this path.
  if (!is_recv && hf == kMultiAvHandle) {
    uint16_t av_len = 0;
    std::span<const uint8_t> media;
    if (multi_av(hf, dlen, data, &media, &av_len)) dump(media, av_len);
  } else {
    auto d = data.rest();
    char pv[32];
    preview(pv, sizeof pv, d);
    // The field packs three values: 0x200B gives handle 0x00B, boundary 2 and broadcast 0.
    HCIDispLine("%s ACL Data %s HCI. Handle: 0x%03x  Boundary: %d  Brdcst: %d  Len: %d  Data: %s",
                is_recv ? "RCVD" : "SENT", is_recv ? "from" : "to", hf & 0x0FFF, (hf >> 12) & 3, (hf >> 14) & 3, dlen,
                pv);
    dump(d, dlen);
  }
  HCIDispSeparator();
  BTDISP_UNLOCK_LOG();
}

// Same scheme as the ACL display, but the header is three bytes with a one-byte length. The
// payload is therefore at most 255 bytes and is dumped without the short-dump limit.
void RPC_DispHciScoData(const BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  hvp::ByteReader pkt(bt_hdr_data(p_buf), p_buf->len);
  BTDISP_LOCK_LOG();
  hci_trace_type.store(is_recv ? HCI_TRACE_SCO_RCVD : HCI_TRACE_SCO_SENT, std::memory_order_relaxed);
  HCIDispSeparator();
  if (!pkt.has(3)) {
    HCIDispLine("%s SCO Data: packet too short (%d bytes)", is_recv ? "RCVD" : "SENT", p_buf->len);
  } else {
    const uint16_t hf = pkt.u16le();
    const uint8_t dlen = pkt.u8();
    auto d = pkt.view(dlen < pkt.remaining() ? dlen : pkt.remaining());
    char pv[32];
    preview(pv, sizeof pv, d);
    HCIDispLine("%s SCO Data %s HCI. Handle: 0x%03x  Len: %d  Data: %s", is_recv ? "RCVD" : "SENT",
                is_recv ? "from" : "to", hf & 0x0FFF, dlen, pv);
    scru_dump_hex(d.data(), "Data", static_cast<int>(d.size()));
  }
  HCIDispSeparator();
  BTDISP_UNLOCK_LOG();
}

// The HCI bit of ScrProtocolTraceFlag allows the heading and the HCI data bit allows the dump; a
// null pointer or a length of zero or less leaves the heading alone.
void RPC_DispRawFrame(const uint8_t* p_data, int len, uint8_t is_recv) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_HCI) == 0) return;
  hci_trace_type.store(is_recv ? HCI_TRACE_ACL_RCVD : HCI_TRACE_ACL_SENT, std::memory_order_relaxed);
  HCIDispSeparator();
  HCIDispLine("%s", is_recv ? "RCVD Data" : "SENT Data");
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_HCI_DATA) != 0 && p_data != nullptr && len > 0) {
    scru_dump_hex(p_data, "Data", len);
  }
  HCIDispSeparator();
}

// ---------------------------------------------------------------------------
// Three-wire UART (SLIP framed) packets.

namespace {

constexpr uint8_t kSlipEnd = 0xC0;
constexpr uint8_t kSlipEsc = 0xDB;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

constexpr const char* slip_str_packet_type[16] = {
    "Acknowledgement", "HCI Command", "HCI ACL Data", "HCI Synchronous Data", "HCI Event", "Reserve",
    "Reserve",         "Reserve",     "Reserve",      "Reserve",              "Reserve",   "Reserve",
    "Reserve",         "Reserve",     "Vendor Specific", "Link Control"};

// Rows "   %04x : <16 bytes> : <chars>".
void dump_slip_data(std::span<const uint8_t> d) {
  // The last row is padded to full width to keep the columns aligned: 18 bytes give a second row
  // of two values, 14 blank cells and 14 dots.
  for (size_t row = 0; row < d.size(); row += 16) {
    char hex[16 * 3 + 1];
    char chr[17];
    int k = 0;
    for (size_t i = 0; i < 16; ++i) {
      size_t at = row + i;
      if (at < d.size()) {
        k += std::snprintf(hex + k, sizeof hex - static_cast<size_t>(k), "%02x ", d[at]);
        chr[i] = (d[at] >= 0x20 && d[at] <= 0x7A) ? static_cast<char>(d[at]) : '.';
      } else {
        k += std::snprintf(hex + k, sizeof hex - static_cast<size_t>(k), "   ");
        chr[i] = '.';
      }
    }
    chr[16] = '\0';
    HCIDispLine("   %04x : %s : %s", static_cast<unsigned>(row), hex, chr);
  }
}

// The caller passes at least two bytes. They are read low byte first, so 01 7E on the wire becomes
// 0x7E01, SYNC.
void link_control(std::span<const uint8_t> pl) {
  hvp::ByteReader r(pl);
  uint16_t v = r.u16le();
  const char* what = "UNKNOWN";
  switch (v) {
    case 0x7E01: what = "SYNC"; break;
    case 0x7D02: what = "SYNC RESPONSE"; break;
    case 0xFC03: what = "CONFIG"; break;
    case 0x7B04: what = "CONFIG RESPONSE"; break;
    case 0xFA05: what = "WAKEUP"; break;
    case 0xF906: what = "WOKEN"; break;
    case 0x7807: what = "SLEEP"; break;
    default: break;
  }
  HCIDispLine("  Payload   : 0x%04X(%s)", v, what);
  auto extra = r.rest();
  if (extra.empty()) return;
  // Only the two CONFIG messages have their third byte split into fields: 0x14 gives version 0,
  // window size 4, no OOF flow control and integrity 1. Whatever follows is listed as plain hex.
  if (v == 0xFC03 || v == 0x7B04) {
    uint8_t c = extra[0];
    HCIDispLine("  Extra byte: 0x%02X", c);
    HCIDispLine("            : Version      : %d", (c >> 5) & 0x7);
    HCIDispLine("            : Window Size  : %d", c & 0x7);
    HCIDispLine("            : OOF Flow Ctrl: %d", (c >> 3) & 0x1);
    HCIDispLine("            : Integrity    : %d", (c >> 4) & 0x1);
    extra = extra.subspan(1);
    if (extra.empty()) return;
  }
  char hex[16 * 3 + 1];
  for (size_t row = 0; row < extra.size(); row += 16) {
    int k = 0;
    for (size_t i = row; i < extra.size() && i < row + 16; ++i) {
      k += std::snprintf(hex + k, sizeof hex - static_cast<size_t>(k), "%02X ", extra[i]);
    }
    HCIDispLine("  Extra byte: %s", hex);
  }
}

}  // namespace

// Undoes SLIP escaping and returns the byte count, or -1 on a malformed sequence, when out may
// already be partly written. Output never exceeds input, so out needs room for len bytes. For
// example 01 DB DC 02 becomes 01 C0 02 and returns 3.
int decode_slip_bytes(const uint8_t* in, int len, uint8_t* out, bool oof_flow_ctrl) {
  int o = 0;
  for (int i = 0; i < len; ++i) {
    uint8_t c = in[i];
    // A bare delimiter is an error here, so the caller must strip the frame's own delimiters
    // first. XON and XOFF are ordinary data unless out-of-band flow control is on.
    if (c == kSlipEnd || (oof_flow_ctrl && (c == kXon || c == kXoff))) return -1;
    if (c != kSlipEsc) {
      out[o++] = c;
      continue;
    }
    // Steps onto the byte after the escape; an escape as the last byte has no partner and fails.
    if (++i >= len) return -1;
    switch (in[i]) {
      case 0xDC: out[o++] = kSlipEnd; break;
      case 0xDD: out[o++] = kSlipEsc; break;
      case 0xDE:
        if (!oof_flow_ctrl) return -1;
        out[o++] = kXon;
        break;
      case 0xDF:
        if (!oof_flow_ctrl) return -1;
        out[o++] = kXoff;
        break;
      default: return -1;
    }
  }
  return o;
}

// Strips the delimiters, unescapes, then prints the four header bytes field by field, the payload
// and the CRC. A failed decode dumps the raw frame instead, and fewer than four decoded bytes end
// the display early.
void RPC_DispSlipPacket(const uint8_t* p_frame, int len, uint8_t is_recv, uint8_t oof_flow_ctrl) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_HCI) == 0) return;
  // A null frame is treated as empty, so the delimiter tests below never dereference it and the
  // display ends with the too-short line.
  if (p_frame == nullptr || len < 0) len = 0;
  hci_trace_type.store(is_recv ? HCI_TRACE_ACL_RCVD : HCI_TRACE_ACL_SENT, std::memory_order_relaxed);
  HCIDispSeparator();
  HCIDispLine("%s", is_recv ? "RCVD SLIP" : "SENT SLIP");

  int start = 0;
  int end = len;
  if (end > start && p_frame[start] == kSlipEnd) ++start;
  // Testing end > start again keeps a frame of a single C0 from being stripped twice, which would
  // make the size below negative.
  if (end > start && p_frame[end - 1] == kSlipEnd) --end;
  std::vector<uint8_t> pkt(static_cast<size_t>(end - start));
  int n = decode_slip_bytes(p_frame + start, end - start, pkt.data(), oof_flow_ctrl != 0);
  if (n < 0) {
    HCIDispLine("SLIP packet decode fail (length=%d)", len);
    scru_dump_hex(p_frame, "Raw SLIP Packet", len);
    HCIDispSeparator();
    return;
  }
  if (n < 4) {
    HCIDispLine("SLIP packet(%d bytes) is too short for header(4 bytes)", n);
    HCIDispSeparator();
    return;
  }
  hvp::ByteReader r(pkt.data(), static_cast<size_t>(n));
  uint8_t h0 = r.u8();
  uint8_t h1 = r.u8();
  uint8_t h2 = r.u8();
  uint8_t h3 = r.u8();
  const int type = h1 & 0x0F;
  // The 12-bit length has its low four bits in h1 and its high eight in h2: h1 0x52 and h2 0x01
  // give type 2 and length 5 + 16 = 21.
  const int plen = (h1 >> 4) | (h2 << 4);
  const bool integrity = (h0 & 0x40) != 0;
  // h0 holds four fields: 0xCA gives sequence 2, acknowledgement 1, integrity 1 and reliable 1.
  HCIDispLine("  Seq Number: %d", h0 & 0x7);
  HCIDispLine("  Ack Number: %d", (h0 >> 3) & 0x7);
  HCIDispLine("  Integrity : %d", integrity ? 1 : 0);
  HCIDispLine("  Reliable  : %d", (h0 >> 7) & 0x1);
  // The type was masked to four bits, so it always falls inside the 16-entry table.
  HCIDispLine("  PacketType: %d(%s)", type, slip_str_packet_type[type]);
  HCIDispLine("  PayloadLen: %d(0x%03X)", plen, plen);
  HCIDispLine("  Hdr Chksum: 0x%02X", h3);

  const bool whole = r.remaining() >= static_cast<size_t>(plen);
  auto payload = r.view(whole ? static_cast<size_t>(plen) : r.remaining());
  if (type == 15) {
    if (payload.size() >= 2) link_control(payload);
  } else {
    HCIDispLine("  Payload   ");
    dump_slip_data(payload);
  }
  // The CRC follows the payload, so it is looked for only when the payload is complete; a short
  // one has already used up the remaining bytes.
  if (!whole) {
    HCIDispLine("Payload is shorter than payload length");
  } else if (integrity) {
    if (r.has(2)) {
      uint8_t a = r.u8();
      uint8_t b = r.u8();
      // The CRC is shown high byte first: 12 34 prints as 0x1234.
      HCIDispLine("  Data CRC  : 0x%04X", a << 8 | b);
    } else {
      HCIDispLine("SLIP packet(%d bytes) is too short for data integrity(2 bytes)", n);
    }
  }
  HCIDispSeparator();
}
