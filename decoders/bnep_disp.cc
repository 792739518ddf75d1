// BNEP decoder: the BNEP header, control messages and extension headers, an
// 802.1Q tag, and a look into ARP, IPv4 (TCP, UDP, ICMP) and DHCP.
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// RPC_DispBnep sets this under the display lock before it prints anything, and the formatters
// below read it instead of taking a parameter. A formatter called by itself prints with whatever
// value the last packet left.
tBT_TRACE_TYPE bnep_trace_type;

const char* pkt_type_name(uint8_t t) {
  static constexpr const char* n[] = {"General Ethernet", "Control Msg", "Compressed Ethernet",
                                      "Compressed Ethernet Src", "Compressed Ethernet Dst"};
  // The bound must match the table's last index, since larger types reach this point: the caller
  // masks to 7 bits, so values up to 127 are possible.
  return t <= 4 ? n[t] : "?? Unknown ??";
}
const char* proto_name(uint16_t p) {
  switch (p) {
    case 0x0800: return "IPv4";
    case 0x0806: return "ARP";
    case 0x8100: return "802.1P";
    case 0x86DD: return "IPv6";
    // An unlisted protocol gives an empty name rather than an error text, because protocol_line
    // prints the number beside it.
    default: return "";
  }
}
const char* ctrl_name(uint8_t t) {
  static constexpr const char* n[] = {"Not understood", "Connection request", "Connection response", "Filter set",
                                      "Filter resp",    "Multicast set",      "Multicast resp"};
  return t <= 6 ? n[t] : "?? Unknown ??";
}
const char* filter_rsp_name(uint16_t c) {
  static constexpr const char* n[] = {"OK", "Unsupported", "Bad Range", "Max Reached", "Security Error"};
  return c <= 4 ? n[c] : "?? Unknown ??";
}
const char* ip_proto_name(uint8_t p) {
  switch (p) {
    case 6: return "TCP";
    case 17: return "UDP";
    case 1: return "ICMP";
    default: return "";
  }
}

}  // namespace

// Field formatters, big-endian. Each prints its line only when the whole field
// is there; otherwise it fails the reader, which ends the packet's decode.
bool BNEPDisp1(const char* label, ByteReader& r) {
  uint8_t v = r.u8();
  if (!r.ok()) return false;
  say(bnep_trace_type, "%40s : %u (0x%02x)", label, v, v);
  return true;
}
bool BNEPDisp2(const char* label, ByteReader& r) {
  uint16_t v = r.u16be();
  if (!r.ok()) return false;
  say(bnep_trace_type, "%40s : %u (0x%04x)", label, v, v);
  return true;
}
bool BNEPDisp4(const char* label, ByteReader& r) {
  uint32_t v = r.u32be();
  if (!r.ok()) return false;
  say(bnep_trace_type, "%40s : %u (0x%04x)", label, v, v);
  return true;
}
bool BNEPDisp16(const char* label, ByteReader& r) {
  // Separate declarators are evaluated left to right, so a to d follow the packet's byte order;
  // reads placed directly in the argument list of say would have no fixed order. The single ok()
  // test afterwards relies on an earlier failure sticking to the reader.
  uint32_t a = r.u32be(), b = r.u32be(), c = r.u32be(), d = r.u32be();
  if (!r.ok()) return false;
  say(bnep_trace_type, "%40s : 0x %04x.%04x.%04x.%04x", label, a, b, c, d);
  return true;
}
bool BNEPDispBdAddr(const char* label, ByteReader& r) {
  uint8_t a[6];
  if (!r.bytes(a, 6)) return false;
  say(bnep_trace_type, "%40s : %02x %02x %02x %02x %02x %02x ", label, a[0], a[1], a[2], a[3], a[4], a[5]);
  return true;
}
bool BNEPDispIpAddr(const char* label, ByteReader& r) {
  uint8_t a[4];
  if (!r.bytes(a, 4)) return false;
  say(bnep_trace_type, "%40s : %u.%u.%u.%u", label, a[0], a[1], a[2], a[3]);
  return true;
}
// n bytes, 16 a line, continuation lines labelled "0"; only the bytes there.
void BNEPDispArray1(const char* label, ByteReader& r, int n) {
  const char* lab = label;
  while (n > 0 && !r.empty()) {
    Line l;
    l.add("%40s : ", lab);
    // Both n and the reader are tested before each read, so running out of bytes ends the dump
    // without failing the reader. With n = 20 and enough data this gives a line of 16 bytes and a
    // line of 4.
    for (int i = 0; i < 16 && n > 0 && !r.empty(); ++i, --n) l.add("%02x ", r.u8());
    hvp::disp::put(bnep_trace_type, l);
    lab = "0";
  }
}

namespace {

bool protocol_line(ByteReader& r, uint16_t* proto) {
  // The output parameter is written only after a complete read; on failure the caller's value
  // stays as it was.
  uint16_t p = r.u16be();
  if (!r.ok()) return false;
  say(bnep_trace_type, "%40s : 0x%04x  %s", "Protocol", p, proto_name(p));
  *proto = p;
  return true;
}

void addr12(ByteReader& r, char* out) {
  uint8_t a[6];
  // The result is not tested here, so the caller must make sure that 6 bytes are left; the
  // multicast case does it with has(12) for each pair of addresses.
  r.bytes(a, 6);
  std::snprintf(out, 13, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The fields of a control message of the given type, from r.
void ctrl_fields(ByteReader& r, uint8_t type) {
  // Printed before any field is read, so a message with an unknown type or missing fields still
  // shows its command.
  say(bnep_trace_type, "%40s : %s (%d)", "Command", ctrl_name(type), type);
  switch (type) {
    case 0: {
      uint8_t t = r.u8();
      if (r.ok()) say(bnep_trace_type, "%40s : ?? Unknown ?? (0x%x)", "Command Not Understood", t);
      break;
    }
    case 1: {
      // The size is read through a copy because BNEPDisp1 consumes the byte from r but does not
      // hand its value back.
      ByteReader peek = r;
      uint8_t size = peek.u8();
      if (!BNEPDisp1("UUID Size", r)) break;
      for (const char* lab : {"Dest UUID", "Src UUID"}) {
        // The size byte picks the width of both UUIDs: 4 and 16 select those widths, and any other
        // value is read as 2 bytes.
        bool ok = size == 4 ? BNEPDisp4(lab, r) : size == 16 ? BNEPDisp16(lab, r) : BNEPDisp2(lab, r);
        if (!ok) break;
      }
      break;
    }
    case 2:
      BNEPDisp2("Response Code", r);
      break;
    case 3: {
      uint16_t n = r.u16be();
      if (!r.ok()) break;
      say(bnep_trace_type, "%40s : %d", "Number of Protocol Ranges", n / 4);
      // The count on the wire is in bytes, and a range is two 16-bit values, so n = 8 gives 2
      // ranges.
      for (int k = 1; k <= n / 4; ++k) {
        uint16_t s = r.u16be();
        uint16_t e = r.u16be();
        // Leaves only the loop. The reader stays failed, which also stops the extension loop in
        // RPC_DispBnep when r is the packet's own reader.
        if (!r.ok()) break;
        char lab[32];
        std::snprintf(lab, sizeof lab, "Range %d  Start", k);
        say(bnep_trace_type, "%40s : 0x%04x   End: 0x%04x", lab, s, e);
      }
      break;
    }
    case 4:
    case 6: {
      uint16_t c = r.u16be();
      if (r.ok()) say(bnep_trace_type, "%40s : %s (%d)", "Response Code", filter_rsp_name(c), c);
      break;
    }
    case 5: {
      uint16_t n = r.u16be();
      if (!r.ok()) break;
      say(bnep_trace_type, "%40s : %d", "Number of Addr Ranges", n / 12);
      // A range is two 6-byte addresses, so n = 24 gives 2 ranges. The has(12) test ends a cut-off
      // list before addr12 would format bytes that were not read.
      for (int k = 1; k <= n / 12 && r.has(12); ++k) {
        // Twelve hex digits and the terminating NUL need 13 characters, the size addr12 passes to
        // snprintf.
        char s[13], e[13], lab[32];
        addr12(r, s);
        addr12(r, e);
        std::snprintf(lab, sizeof lab, "Range %d  Start", k);
        say(bnep_trace_type, "%40s : %s   End: %s", lab, s, e);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

// One control message or extension header; r moves past it.
void DispBnepCtrl(ByteReader& r, uint8_t type, bool is_ext) {
  // A plain control message has no length byte, so its fields are read straight from r, and r ends
  // up wherever the last field read left it.
  if (!is_ext) {
    ctrl_fields(r, type);
    return;
  }
  say(bnep_trace_type, "---");
  say(bnep_trace_type, "--- Extension header begin ---");
  uint8_t len = r.u8();
  if (!r.ok()) return;
  // Printing works on copies, so r stays at the start of the body until the skip at the end moves
  // it by exactly len, however much of the body was shown or understood.
  ByteReader body = r;
  if (type != 0) {
    say(bnep_trace_type, "%40s : %u (0x%02x)", "Data extension type", type, type);
    say(bnep_trace_type, "%40s : %u (0x%02x)", "Extension Length", len, len);
    ByteReader d = body;
    // At most 16 bytes are shown, and the label tells whether that is the whole body: len = 10
    // prints "Data bytes", len = 40 prints the first 16 as "Next few bytes".
    BNEPDispArray1(len <= 16 ? "Data bytes" : "Next few bytes", d, len <= 16 ? len : 16);
  } else {
    say(bnep_trace_type, "%40s", "Control extension header");
    say(bnep_trace_type, "%40s : %u (0x%02x)", "Extension Length", len, len);
    // The control message gets its own reader cut to the extension's length, so a bad range count
    // inside it cannot run on into the next header or the payload, and a failure there does not
    // fail r.
    ByteReader c = body.sub(len);
    uint8_t ct = c.u8();
    if (c.ok()) ctrl_fields(c, ct);
  }
  say(bnep_trace_type, "--- Extension header end ---");
  say(bnep_trace_type, "---");
  // A length that goes beyond the packet fails r, which ends the extension loop and keeps the
  // payload decoders from starting at a wrong position.
  if (!r.skip(len)) r.fail();
}

namespace {

// Prints the field when the packet holds it; false ends the printer.
template <typename F>
bool fld(F f, const char* label, ByteReader& r) {
  // A packet that ends exactly between two fields stops the printing quietly with the reader still
  // good; one that ends inside a field fails the reader in f.
  return !r.empty() && f(label, r);
}

}  // namespace

// The reader is taken by value, so the caller's position does not move and BNEPDispIp still dumps
// the first bytes of the same payload afterwards.
void BNEPDispDHCP(ByteReader r) {
  ByteReader p = r;
  uint8_t op = p.u8();
  if (!p.ok()) return;
  const char* lab = op == 1 ? "DHCP       Request" : op == 2 ? "DHCP       Reply" : "DHCP       OpCode ???";
  say(bnep_trace_type, "%40s : %u (0x%02x)", lab, op, op);
  // The chain follows the wire order and stops at the first field that is missing, since nothing
  // after it can be located.
  if (!fld(BNEPDisp1, "H/w type", p) || !fld(BNEPDisp1, "H/w Addr Length", p) || !fld(BNEPDisp1, "Hops", p) ||
      !fld(BNEPDisp4, "XID", p) || !fld(BNEPDisp2, "Seconds", p) || !fld(BNEPDisp2, "Flags", p) ||
      !fld(BNEPDispIpAddr, "Client IP Addr", p) || !fld(BNEPDispIpAddr, "Your IP Addr", p) ||
      !fld(BNEPDispIpAddr, "Next Server IP Addr", p) || !fld(BNEPDispIpAddr, "Relay Agent IP Addr", p) ||
      !fld(BNEPDisp16, "Client Hw Addr", p)) {
    return;
  }
  struct Part {
    const char* label;
    size_t size;
  };
  for (const Part& part : {Part{"Server Host Name", 64}, Part{"Boot File Name", 128}, Part{"Options", 16}}) {
    if (p.empty()) return;
    // The dump moves only the copy; p then skips the full size of the part. For the host name, 16
    // bytes are shown and 64 are passed, so the boot file name starts at the right place.
    ByteReader d = p;
    BNEPDispArray1(part.label, d, 16);
    if (!p.skip(part.size)) return;
  }
}

void BNEPDispArp(ByteReader& r) {
  if (!fld(BNEPDisp2, "Hw Type", r) || !fld(BNEPDisp2, "Protocol Type", r) ||
      !fld(BNEPDisp1, "Hardware Addr Len", r) || !fld(BNEPDisp1, "Protocol Addr Len", r)) {
    return;
  }
  if (r.empty()) return;
  uint16_t op = r.u16be();
  if (!r.ok()) return;
  if (op == 1) {
    say(bnep_trace_type, "%40s : 1 (ARP Request)", "Op Code");
  } else if (op == 2) {
    say(bnep_trace_type, "%40s : 2 (ARP Response)", "Op Code");
  } else {
    say(bnep_trace_type, "%40s : %d", "Op Code", op);
  }
  // Short-circuiting keeps the reads in wire order and skips the remaining addresses once one is
  // absent.
  if (fld(BNEPDispBdAddr, "Sender Hw Addr", r) && fld(BNEPDispIpAddr, "Sender IP Addr", r) &&
      fld(BNEPDispBdAddr, "Target Hw Addr", r)) {
    fld(BNEPDispIpAddr, "Target IP Addr", r);
  }
}

void BNEPDispIp(ByteReader& r) {
  ByteReader peek = r;
  // The protocol byte sits at offset 9, after fields of 1, 1, 2, 2, 2 and 1 bytes. If the packet
  // is too short for it, the returns below come before proto is used.
  peek.skip(9);
  uint8_t proto = peek.u8();
  if (!fld(BNEPDisp1, "IP Header       Len/Ver", r) || !fld(BNEPDisp1, "Type of Service", r) ||
      !fld(BNEPDisp2, "Total Length", r) || !fld(BNEPDisp2, "IP Id", r) || !fld(BNEPDisp2, "Fragment Offset", r) ||
      !fld(BNEPDisp1, "Time to Live", r)) {
    return;
  }
  if (r.empty()) return;
  // Steps over the protocol byte already read through peek, so that the checksum is read from the
  // right offset.
  r.u8();
  say(bnep_trace_type, "%40s : %d  %s", "Protocol", proto, ip_proto_name(proto));
  if (!fld(BNEPDisp2, "Checksum", r) || !fld(BNEPDispIpAddr, "Source IP Addr", r) ||
      !fld(BNEPDispIpAddr, "Dest IP Addr", r)) {
    return;
  }
  // Stays true for a protocol without a branch below, so its first payload bytes are still dumped
  // at the end.
  bool ok = true;
  if (proto == 6) {
    ok = fld(BNEPDisp2, "TCP Header    Source Port", r) && fld(BNEPDisp2, "Dest Port", r) &&
         fld(BNEPDisp4, "Sequence", r) && fld(BNEPDisp4, "Ack", r) && fld(BNEPDisp1, "Offset", r) &&
         fld(BNEPDisp1, "Flags", r) && fld(BNEPDisp2, "Window", r) && fld(BNEPDisp2, "Checksum", r) &&
         fld(BNEPDisp2, "Urgent Ptr", r);
  } else if (proto == 17) {
    // The ports are read ahead on a copy because BNEPDisp2 prints them without returning them. In
    // a cut-off header dst means nothing, but then ok is false and it is not used.
    ByteReader ports = r;
    ports.u16be();
    uint16_t dst = ports.u16be();
    ok = fld(BNEPDisp2, "UDP Header    Source Port", r) && fld(BNEPDisp2, "Dest Port", r) &&
         fld(BNEPDisp2, "UDP Length", r) && fld(BNEPDisp2, "Checksum", r);
    // 67 and 68 are the DHCP server and client ports, so testing the destination covers requests
    // as well as replies.
    if (ok && (dst == 67 || dst == 68)) BNEPDispDHCP(r);
  } else if (proto == 1) {
    ok = fld(BNEPDisp1, "ICMP Header    Type", r) && fld(BNEPDisp1, "Flags", r) && fld(BNEPDisp2, "Checksum", r) &&
         fld(BNEPDisp2, "ID", r) && fld(BNEPDisp2, "Sequence", r);
  }
  if (ok && r.ok() && !r.empty()) BNEPDispArray1("Next few bytes", r, 16);
}

void RPC_DispBnep(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  // Held until the end, because bnep_trace_type is shared and the lines of one packet should stay
  // together. Every return after this point has to unlock first.
  BTDISP_LOCK_LOG();
  bnep_trace_type = bt_trace_type(TRACE_LAYER_BNEP, 2, is_recv ? 6 : 5);
  ByteReader r = hvp::disp::packet_reader(p_buf);
  uint8_t b0 = r.u8();
  if (!r.ok()) {
    BTDISP_UNLOCK_LOG();
    return;
  }
  // The low 7 bits are the packet type and the top bit says that extension headers follow: 0x82 is
  // type 2, Compressed Ethernet, with ext = 1.
  const uint8_t type = b0 & 0x7F;
  int ext = b0 >> 7;
  say(bnep_trace_type, "BNEP %s Packet: %s (0x%02x)  Ext: %d  Len: %d", is_recv ? "RECV" : "SENT",
      pkt_type_name(type), type, ext, p_buf->len);
  // Zero means no payload to decode. Control packets leave it so, which makes the tag and payload
  // steps below do nothing for them.
  uint16_t proto = 0;
  bool ok = true;
  switch (type) {
    case 0:
      ok = BNEPDispBdAddr("Dst Addr", r) && BNEPDispBdAddr("Src Addr", r) && protocol_line(r, &proto);
      break;
    case 1: {
      uint8_t ct = r.u8();
      ok = r.ok();
      if (ok) DispBnepCtrl(r, ct, false);
      break;
    }
    case 2:
      ok = protocol_line(r, &proto);
      break;
    case 3:
      ok = BNEPDispBdAddr("Src Addr", r) && protocol_line(r, &proto);
      break;
    case 4:
      ok = BNEPDispBdAddr("Dst Addr", r) && protocol_line(r, &proto);
      break;
    default:
      break;
  }
  // Extension headers lie between the BNEP header and the payload, so they must be consumed first.
  // The top bit of each type byte tells whether another follows: 0x80 then 0x01 is a control
  // extension followed by a last one of type 1. Each pass takes at least one byte, so the loop
  // ends.
  while (ok && r.ok() && ext && !r.empty()) {
    uint8_t eh = r.u8();
    ext = eh >> 7;
    DispBnepCtrl(r, eh & 0x7F, true);
  }
  if (ok && r.ok() && proto == 0x8100 && !r.empty()) {
    // The tag is read on a copy and r moves only when both bytes are there. The protocol number
    // after them replaces 0x8100, so a tagged IPv4 packet goes on to BNEPDispIp like an untagged
    // one.
    ByteReader tag = r;
    uint8_t t0 = tag.u8();
    uint8_t t1 = tag.u8();
    if (tag.ok()) {
      say(bnep_trace_type, "%40s : %02X.%02X", "802.1P header bytes", t0, t1);
      r = tag;
      if (!protocol_line(r, &proto)) proto = 0;
    } else {
      proto = 0;
    }
  }
  // Only IPv4 and ARP are decoded further; for other protocols, IPv6 among them, the Protocol line
  // is the last one printed.
  if (ok && r.ok() && !r.empty()) {
    if (proto == 0x0800) {
      BNEPDispIp(r);
    } else if (proto == 0x0806) {
      BNEPDispArp(r);
    }
  }
  BTDISP_UNLOCK_LOG();
}
