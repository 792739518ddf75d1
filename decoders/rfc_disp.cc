// RFCOMM decoder: one header line per frame, the data of UIH frames on data
// channels as a dump, and the multiplexer commands on DLCI 0 field by field.
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"
#include "runtime/gki/scrutil.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Turns one captured RFCOMM frame into trace lines without changing the frame. RPC_DispRFCOMMFrame
// parses address, control, length and optional credit byte from a bounds-checked reader, prints
// the header line, then hands a sub-reader holding just the information field either to the hex
// dump or to mx_command. The name tables and small lookup functions turn masked bits into text for
// both levels. Nothing is kept between frames, and the log lock is taken and released in the entry
// function alone, so the helpers may return early at will.
constexpr tBT_TRACE_TYPE kTrace = bt_trace_type(TRACE_LAYER_RFCOMM, 2, TRACE_TYPE_API);

// Bit 4 is the poll/final bit and is masked out before the lookup, so 0x2F and 0x3F both give
// SABME.
const char* frame_type_name(uint8_t ctrl) {
  switch (ctrl & 0xEF) {
    case 0x2F: return "SABME";
    case 0x0F: return "DM";
    case 0x43: return "DISC";
    case 0x63: return "UA";
    case 0xEF: return "UIH";
    default: return "????";
  }
}

const char* rfc_str_pn_i_bits(uint8_t v) {
  static constexpr const char* names[] = {"Use UIH frames", "Use UI frames", "Use I frames"};
  return v <= 2 ? names[v] : "Unknown Frame Type";
}
const char* rfc_str_baud_rate(uint8_t v) {
  static constexpr const char* names[] = {"2400", "4800", "7200", "9600", "19200", "38400", "57600", "115200", "230400"};
  return v <= 8 ? names[v] : "Unknown Baud Rate";
}
constexpr const char* rfc_str_num_bits[] = {"5 bits", "6 bits", "7 bits", "8 bits"};
constexpr const char* rfc_str_num_stop_bits[] = {"1 stop bit", "1.5 stop bits"};
constexpr const char* rfc_str_parity_type[] = {"odd", "even", "mark", "space"};

// Dumps the next n bytes the reader holds (no title).
void dump(ByteReader& r, size_t n) {
  // The request is cut to what the reader still holds, so a caller may pass a nominal length, such
  // as 64, without checking first.
  auto v = r.view(n < r.remaining() ? n : r.remaining());
  if (!v.empty()) scru_dump_hex(v.data(), nullptr, static_cast<int>(v.size()));
}

}  // namespace

// The mask drops the EA bit (bit 0) and the command/response bit (bit 1): 0xE1 and 0xE3 both
// become 0xE0 and print as MSC.
const char* rfc_get_mx_name(uint8_t type) {
  switch (type & 0xFC) {
    case 0x10: return "NSC";
    case 0x20: return "TEST";
    case 0x50: return "RLS";
    case 0x60: return "FCOFF";
    case 0x80: return "PN";
    case 0x90: return "RPN";
    case 0xA0: return "FCON";
    case 0xE0: return "MSC";
    default: return "????";
  }
}

namespace {

// Here dlci is already shifted down to six bits. Its lowest bit is the direction and the rest the
// server channel: dlci 7 prints as d:1, scn: 3.
void channel_form(uint8_t type, int dlci, int pf, int len) {
  say(kTrace, "       Mx Ctrl - %6s dlci:%2d [d:%d, scn:%2d] cr:%d pf:%d len:%d", rfc_get_mx_name(type), dlci, dlci & 1,
      dlci >> 1, (type >> 1) & 1, pf, len);
}

// Decodes the one multiplexer command that fills info. Only type and length are consumed up front;
// the value is then read from its own sub-reader, so no field printer can run past the command.
void mx_command(ByteReader& info, int pf, int frame_len) {
  uint8_t type = info.u8();
  if (!info.ok()) return;
  if ((type & 1) == 0) {
    uint8_t next = info.u8();
    say(kTrace, "Unexpected subsequent type field octet:0x%02X", next);
    return;
  }
  uint8_t l1 = info.u8();
  if (!info.ok()) return;
  int n = l1 >> 1;
  // Counts the type and length octets, to be taken off frame_len before the comparison below.
  int hdr = 2;
  if ((l1 & 1) == 0) {
    uint8_t l2 = info.u8();
    if (!info.ok()) return;
    if ((l2 & 1) == 0) {
      say(kTrace, "Unexpected 2nd subsequent length field octet:0x%02X", l2);
      return;
    }
    // The second octet has its own EA bit, so seven bits of it count. With l1 = 0x10 and l2 =
    // 0x03, n is 8 + (1 << 7) = 136.
    n += (l2 >> 1) << 7;
    hdr = 3;
  }
  // The value has to end exactly where the frame does. For a 10-byte frame with a one-octet
  // length, n must be 8.
  if (n != frame_len - hdr) {
    say(kTrace, "Received data length(%d) is not matched 2nd length indicator(%d)", frame_len - hdr, n);
    return;
  }
  ByteReader v = info.sub(static_cast<size_t>(n));
  const uint8_t cmd = type & 0xFC;
  // The first value byte is read from a copy, so v still starts at that byte for the code below;
  // have0 is false for an empty value.
  ByteReader peek = v;
  uint8_t b0 = peek.u8();
  const bool have0 = peek.ok();
  switch (cmd) {
    case 0x80: {  // PN
      if (!have0) {
        say(kTrace, "       Mx Ctrl - %6s         cr:%d pf:%d len:%d", rfc_get_mx_name(type), (type >> 1) & 1, pf,
            frame_len);
        return;
      }
      // PN carries the DLCI in the low bits of its first byte without EA and C/R bits, so b0 is
      // used unshifted here, whereas the other channel commands need b0 >> 2.
      say(kTrace, "       Mx Ctrl - %6s dlci:%2d [d:%d, scn:%2d] cr:%d pf:%d len:%d", rfc_get_mx_name(type), b0, b0 & 1,
          (b0 & 0x3E) >> 1, (type >> 1) & 1, pf, frame_len);
      uint8_t b[8];
      // The array is not initialised, so each print below is guarded by the number of bytes
      // actually copied into it.
      size_t have = v.remaining() < 8 ? v.remaining() : 8;
      v.bytes(b, have);
      if (have > 0) say(kTrace, "   DLCI Bits (D) - 0x%02X", b[0]);
      if (have > 1) {
        say(kTrace, "  Frame Type (I) - %s, 0x%X", rfc_str_pn_i_bits(b[1] & 0x0F), b[1] & 0x0F);
        say(kTrace, " Conv Layer (CL) - %d", b[1] >> 4);
      }
      if (have > 2) say(kTrace, "    Priority (P) - %d", b[2] & 0x3F);
      if (have > 3) say(kTrace, "   Ack Timer (T) - %d", b[3]);
      // The frame size is little-endian and needs both bytes: 0x7F, 0x00 gives 127.
      if (have > 5) say(kTrace, "  Max Frame (N1) - %d", b[4] + 256 * b[5]);
      if (have > 6) say(kTrace, "  Num xmits (N2) - %d", b[6]);
      if (have > 7) say(kTrace, "    Win Size (K) - %d", b[7] & 7);
      return;
    }
    case 0xE0:
    case 0x90:
    case 0x50: {
      if (!have0) {
        say(kTrace, "       Mx Ctrl - %6s         cr:%d pf:%d len:%d", rfc_get_mx_name(type), (type >> 1) & 1, pf,
            frame_len);
        return;
      }
      channel_form(type, b0 >> 2, pf, frame_len);
      if (cmd == 0xE0) {
        // Steps over the address byte that b0 already showed. One ok() test then covers this read
        // and the signal byte.
        v.u8();
        uint8_t s = v.u8();
        if (v.ok()) {
          say(kTrace, "       Signals -    EA:%d FC:%d RTC:%d RTR:%d IC:%d DV:%d", s & 1, (s >> 1) & 1, (s >> 2) & 1,
              (s >> 3) & 1, (s >> 6) & 1, (s >> 7) & 1);
        }
        return;
      }
      if (cmd == 0x90) {
        // A one-byte RPN holds nothing but the address, so there are no port settings to print.
        if (n <= 1) return;
        uint8_t b[8] = {};
        size_t have = v.remaining() < 8 ? v.remaining() : 8;
        v.bytes(b, have);
        if (have < 3) return;
        // Bits 0-1 select data bits, bit 2 stop bits, bit 3 parity on or off, and bits 4-5 its
        // type. For example 0x1B reads as 8 bits, 1 stop bit, even parity.
        const uint8_t fmt = b[2];
        if (fmt & 0x08) {
          say(kTrace, "     B D S P T - %s, %s, %s, %s, %s", rfc_str_baud_rate(b[1]), rfc_str_num_bits[fmt & 3],
              rfc_str_num_stop_bits[(fmt >> 2) & 1], "parity", rfc_str_parity_type[(fmt >> 4) & 3]);
        } else {
          say(kTrace, "     B D S P T - %s, %s, %s, %s", rfc_str_baud_rate(b[1]), rfc_str_num_bits[fmt & 3],
              rfc_str_num_stop_bits[(fmt >> 2) & 1], "no parity");
        }
        if (have < 4) return;
        static constexpr const char* flc[] = {"XON/XOFF on input, ", "XON/XOFF on output, ", "RTR on input, ",
                                              "RTR on output, ",     "RTC on input, ",       "RTC on output"};
        Line l;
        for (int i = 0; i < 6; ++i) {
          if (b[3] & (1u << i)) l.add("%s", flc[i]);
        }
        say(kTrace, "           FLC - %s", l.c_str());
        if (have < 6) return;
        say(kTrace, "     XON, XOFF - 0x%02x, 0x%02x", b[4], b[5]);
        if (have < 7) return;
        static constexpr const char* pm1[] = {"bit rate, ", "data bits, ", "stop bits, ", "Parity, ",
                                              "parity type, ", "XON char, ", "XOFF char, "};
        static constexpr const char* pm2[] = {"XON/XOFF on input, ", "XON/XOFF on output, ", "RTR on input, ",
                                              "RTR on output, ",     "RTC on input, ",       "RTC on output, "};
        // The same line buffer held the flow control text, which has to go before the parameter
        // mask is collected.
        l.clear();
        for (int i = 0; i < 7; ++i) {
          if (b[6] & (1u << i)) l.add("%s", pm1[i]);
        }
        if (have > 7) {
          for (int i = 0; i < 6; ++i) {
            if (b[7] & (1u << i)) l.add("%s", pm2[i]);
          }
        }
        say(kTrace, "            PM - %s", l.c_str());
        return;
      }
      // RLS
      if (n >= 2) {
        // The status is read from a copy because the dump below shows the whole value again,
        // address byte included.
        ByteReader s = v;
        s.u8();
        uint8_t st = s.u8();
        Line l;
        // Bit 0 says whether there is an error at all; the kinds in bits 1-3 are named only when
        // it is set.
        if (st & 1) {
          l.add("       Line err(s) - ");
          if (st & 2) l.add(" Overrun, ");
          if (st & 4) l.add(" Parity, ");
          if (st & 8) l.add(" Framing, ");
        } else {
          l.add("       Line errs - NONE");
        }
        hvp::disp::put(kTrace, l);
        say(kTrace, "                      (L1: %d, L2: %d, L3: %d, L4: %d)", st & 1, (st >> 1) & 1, (st >> 2) & 1,
            (st >> 3) & 1);
      }
      dump(v, static_cast<size_t>(n));
      return;
    }
    default:
      say(kTrace, "       Mx Ctrl - %6s         cr:%d pf:%d len:%d", rfc_get_mx_name(type), (type >> 1) & 1, pf,
          frame_len);
      // TEST is the one command in this group whose payload is shown; the others end with the
      // header line.
      if (cmd == 0x20) dump(v, static_cast<size_t>(n));
      return;
  }
}

}  // namespace

void RPC_DispRFCOMMFrame(BT_HDR* p_buf, uint8_t is_recv) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_RFCOMM) == 0 || p_buf == nullptr) return;
  ByteReader r = hvp::disp::packet_reader(p_buf);
  uint8_t addr = r.u8();
  if (!r.ok()) return;
  // From here on each return path must unlock first, including those taken on truncated input.
  BTDISP_LOCK_LOG();
  if ((addr & 1) == 0) {
    say(kTrace, "EA in Address must be set to 1");
    BTDISP_UNLOCK_LOG();
    return;
  }
  const int dlci = addr >> 2;
  uint8_t ctrl = r.u8();
  uint8_t l1 = r.u8();
  if (!r.ok()) {
    BTDISP_UNLOCK_LOG();
    return;
  }
  const int pf = (ctrl >> 4) & 1;
  int length = l1 >> 1;
  if ((l1 & 1) == 0) {
    uint8_t l2 = r.u8();
    if (!r.ok()) {
      BTDISP_UNLOCK_LOG();
      return;
    }
    // All eight bits of the second length octet count here, unlike in a multiplexer command: l1 =
    // 0x10, l2 = 0x01 gives 8 + 128 = 136.
    length += l2 << 7;
  }
  const bool uih = (ctrl & 0xEF) == 0xEF;
  char credit[16] = "";
  // On a data channel, a UIH frame with the P/F bit set has a credit octet before its data. It
  // must be read before avail is taken, since the length field does not include it.
  if (uih && dlci != 0 && pf) {
    uint8_t c = r.u8();
    if (!r.ok()) {
      BTDISP_UNLOCK_LOG();
      return;
    }
    std::snprintf(credit, sizeof credit, "credit:%d", c);
  }
  const int avail = static_cast<int>(r.remaining());
  // One byte more than the information field must remain, the trailing frame check sequence. A
  // length of 5 therefore needs 6 bytes left.
  if (length != avail - 1) {
    say(kTrace, "Received data length(%d) is not matched length indicator(%d)", avail - 1, length);
    BTDISP_UNLOCK_LOG();
    return;
  }
  say(kTrace, "%s    - %6s dlci:%2d [d:%d, scn:%2d] cr:%d pf:%d len:%d %s", is_recv ? "RFCOMM RECV" : "RFCOMM SENT",
      frame_type_name(ctrl), dlci, dlci & 1, dlci >> 1, (addr >> 1) & 1, pf, length, credit);
  ByteReader info = r.sub(static_cast<size_t>(length));
  if (uih && dlci != 0) {
    // Large payloads are shown by their first 64 bytes only: 1017 bytes are dumped whole, 1018 are
    // cut.
    dump(info, length <= 1017 ? static_cast<size_t>(length) : 64u);
  } else if (uih) {
    mx_command(info, pf, length);
  }
  BTDISP_UNLOCK_LOG();
}
