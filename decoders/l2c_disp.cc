// L2CAP signalling decoder: the commands of the signalling channels (1 and 5)
// in the first fragment of each ACL packet.
#include <array>

#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Prints the signalling commands of an L2CAP packet as trace lines, one field a line.
// RPC_DispL2CCmd checks the trace flag, the boundary bits and the channel, then takes the log lock
// and walks the commands, handing a reader set at the parameters to the field, hex dump,
// configuration and information helpers. A helper that runs out of bytes leaves the reader failed,
// and the walk stops on that rather than on a return value. The walk moves by the size the decoder
// works out for a command, and its final position is compared with the PDU length.
constexpr tBT_TRACE_TYPE kTrace = bt_trace_type(TRACE_LAYER_L2CAP, 2, TRACE_TYPE_API);

// Indexed by the command code, so the order is the protocol's numbering: code 2 gives the
// Connection Request. Entry 0 also serves codes past the end, such as 20. A new name must go at
// the index equal to its code.
constexpr std::array<const char*, 20> l2c_disp_evt_name = {
    "??? Unknown event ???",
    "L2C Command Reject",
    "L2C Connection Request",
    "L2C Connection Response",
    "L2C Configuration Request",
    "L2C Configuration Response",
    "L2C Disconnection Request",
    "L2C Disconnection Response",
    "L2C Echo Request",
    "L2C Echo Response",
    "L2C Information Request",
    "L2C Information Response",
    "L2C Create Channel Request",
    "L2C Create Channel Response",
    "L2C Move Channel Request",
    "L2C Move Channel Response",
    "L2C Move Channel Confirm",
    "L2C Move Channel Confirm Response",
    "L2C Connection Parameter Update Request",
    "L2C Connection Parameter Update Response",
};

constexpr std::array<const char*, 4> strInfoType = {"Invalid", "Connectionless MTU", "Ext Features",
                                                    "Fixed Channels"};
// Indexed by the option type without its hint bit. disp_option tests base <= 7 by hand, so that
// bound has to change with the table.
constexpr std::array<const char*, 8> strConfigParamType = {"Invalid", "MTU", "FTO", "QoS",
                                                           "FCR",     "FCS", "EFS", "EWS"};

// Types past the table share the text of type 0, so 4 prints as Invalid.
const char* info_type_name(uint16_t t) { return strInfoType[t < strInfoType.size() ? t : 0]; }

const char* fcr_mode_name(uint8_t m) {
  switch (m) {
    case 0: return "Basic";
    case 1: return "ReTrans";
    case 2: return "FlowContrl";
    case 3: return "eRTM";
    case 4: return "Streaming";
    default: return "unknown";
  }
}

// "%40s : 0x%x" with a 16-bit value; false (nothing printed) past the buffer.
bool field16(const char* label, ByteReader& r) {
  // The value is tested after the read, so a short buffer prints no made-up number. Callers chain
  // these calls, which stops the printing at the first missing field and leaves r failed for
  // RPC_DispL2CCmd to see.
  uint16_t v = r.u16le();
  if (!r.ok()) return false;
  say(kTrace, "%40s : 0x%x", label, v);
  return true;
}

bool field8(const char* label, ByteReader& r) {
  uint8_t v = r.u8();
  if (!r.ok()) return false;
  say(kTrace, "%40s : 0x%x", label, v);
  return true;
}

}  // namespace

// Hex dump, 16 bytes a line, continuation lines labelled "0". Dumps only the
// bytes the reader holds; a short reader fails after what it could show.
void L2CDispArray1(const char* label, ByteReader& r, int count) {
  // A count of zero or less prints nothing, not even the label; an option with length 0 comes
  // through here.
  if (count <= 0) return;
  const char* lab = label;
  while (count > 0) {
    Line l;
    l.add("%40s : ", lab);
    int n = count < 16 ? count : 16;
    for (int i = 0; i < n; ++i) {
      uint8_t b = r.u8();
      if (!r.ok()) break;
      l.add("%02x ", b);
    }
    // The label is padded to 40 characters and followed by three more, so 43 is the size of a line
    // with no byte on it. With count 20 and 18 bytes held, the second line shows two bytes and the
    // dump ends after it; with 16 held, the second line has only its label and is dropped here.
    if (!r.ok() && l.size() <= 43) return;
    hvp::disp::put(kTrace, l);
    if (!r.ok()) return;
    count -= n;
    lab = "0";
  }
}

namespace {

// One configuration option at r; returns the remaining count used (length
// byte + 2). r moves by the size the option type has.
int disp_option(ByteReader& r) {
  // Reads go through the copy, so r stays at the type byte until the skip at the end moves it by
  // size.
  ByteReader opt = r;  // the option's own bytes, for fields read from its start
  uint8_t t = opt.u8();
  uint8_t len = opt.u8();
  if (!opt.ok()) {
    r.fail();
    return 0;
  }
  // Bit 7 marks a hint and is dropped only for the name. The switch below tests the whole byte, so
  // 0x81 is labelled as a hint for MTU and shown as hex by the default case.
  uint8_t base = t & 0x7F;
  Line label;
  label.add((t & 0x80) ? "Option (hint) %s" : "Option %s", strConfigParamType[base <= 7 ? base : 0]);
  Line l;
  // Counts the type and length bytes too. It stays 0 when a case breaks early, but opt has then
  // failed, and the test after the switch fails r.
  size_t size = 0;
  switch (t) {
    case 1:
    case 2:
    case 7: {
      uint16_t v = opt.u16le();
      if (!opt.ok()) break;
      Line v1;
      v1.add("%s : %5d (0x%04x)", label.c_str(), v, v);
      // The widths keep the colon in one column: label and colon end at 43, the number takes 5 and
      // the hex part 9, which makes 57. The FCS texts use 61, 58 and 64 for the same reason.
      say(kTrace, "%57s", v1.c_str());
      size = 4;
      break;
    }
    case 3: {
      Line v1;
      v1.add("%s : ", label.c_str());
      say(kTrace, "%43s", v1.c_str());
      uint8_t flags = opt.u8();
      uint8_t st = opt.u8();
      if (!opt.ok()) break;
      Line x;
      x.add("Flags           %5d", flags);
      say(kTrace, "%52s", x.c_str());
      x.clear();
      x.add("Service Type    %5d", st);
      say(kTrace, "%52s", x.c_str());
      static constexpr const char* names[] = {"Token Rate      %5d", "Token Bucket    %5d", "Peak Bandwidth  %5d",
                                              "Latency         %5d", "Delay Variation %5d"};
      for (const char* fmt : names) {
        uint32_t v = opt.u32le();
        // Leaves only the inner loop. size is still set below, but the failed opt makes the option
        // fail as a whole.
        if (!opt.ok()) break;
        x.clear();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The formats take an int, so a value with the top bit set prints as negative: 0xFFFFFFFF
        // shows as -1.
        x.add(fmt, static_cast<int>(v));
#pragma GCC diagnostic pop
        say(kTrace, "%52s", x.c_str());
      }
      // Type and length, two single bytes and five 32-bit values: 2 + 2 + 20.
      size = 24;
      break;
    }
    case 4: {
      Line v1;
      v1.add("%s : ", label.c_str());
      say(kTrace, "%43s", v1.c_str());
      uint8_t mode = opt.u8();
      uint8_t win = opt.u8();
      uint8_t maxt = opt.u8();
      uint16_t rto = opt.u16le();
      uint16_t mto = opt.u16le();
      uint16_t mps = opt.u16le();
      // One test covers the whole run of reads, so a cut option prints its heading and none of its
      // values.
      if (opt.ok()) {
        Line x;
        x.add("Mode         %5d(%s)", mode, fcr_mode_name(mode));
        say(kTrace, "%52s", x.c_str());
        x.clear();
        x.add("Tx Win Size  %5d", win);
        say(kTrace, "%52s", x.c_str());
        x.clear();
        x.add("Max Transmit %5d", maxt);
        say(kTrace, "%52s", x.c_str());
        x.clear();
        x.add("Rtrans t-out %5d", rto);
        say(kTrace, "%52s", x.c_str());
        x.clear();
        x.add("Mon t-out    %5d", mto);
        say(kTrace, "%52s", x.c_str());
        x.clear();
        x.add("MPS          %5d", mps);
        say(kTrace, "%52s", x.c_str());
      }
      // Type and length, three single bytes and three 16-bit values: 2 + 3 + 6.
      size = 11;
      break;
    }
    case 5: {
      uint8_t v = opt.u8();
      if (!opt.ok()) break;
      Line v1;
      if (v == 0) {
        v1.add("%s : %5d (Bypass FCS)", label.c_str(), v);
        say(kTrace, "%61s", v1.c_str());
      } else if (v == 1) {
        v1.add("%s : %5d (Use FCS)", label.c_str(), v);
        say(kTrace, "%58s", v1.c_str());
      } else {
        v1.add("%s : %5d (Unknown Value)", label.c_str(), v);
        say(kTrace, "%64s", v1.c_str());
      }
      size = 3;
      break;
    }
    case 6: {
      Line v1;
      v1.add("%s : ", label.c_str());
      say(kTrace, "%43s", v1.c_str());
      uint8_t id = opt.u8();
      uint8_t st = opt.u8();
      uint16_t sdu = opt.u16le();
      uint32_t ia = opt.u32le();
      uint32_t al = opt.u32le();
      uint32_t ft = opt.u32le();
      if (opt.ok()) {
        Line x;
        x.add("Identifier     %10d", id);
        say(kTrace, "%55s", x.c_str());
        x.clear();
        x.add("Service Type   %10d", st);
        say(kTrace, "%55s", x.c_str());
        x.clear();
        x.add("Maximum SDU        0x%04x", sdu);
        say(kTrace, "%55s", x.c_str());
        x.clear();
        x.add("SDU Inter-Arr  0x%08x", ia);
        say(kTrace, "%55s", x.c_str());
        x.clear();
        x.add("Access Latency 0x%08x", al);
        say(kTrace, "%55s", x.c_str());
        x.clear();
        x.add("Flush Timeout  0x%08x", ft);
        say(kTrace, "%55s", x.c_str());
      }
      // Type and length, two single bytes, one 16-bit and three 32-bit values: 2 + 2 + 2 + 12.
      size = 18;
      break;
    }
    default:
      // The step follows the length byte here, and with len 0 it is still 2, so r moves on.
      L2CDispArray1(label.c_str(), opt, len);
      size = 2u + len;
      break;
  }
  // Failing r ends the loop in disp_config and makes RPC_DispL2CCmd treat the packet as cut.
  if (!opt.ok() || !r.skip(size)) r.fail();
  // At least 2, so the caller's count falls with each option. The 0 returned earlier cannot hold
  // that loop, since r has failed by then.
  return len + 2;
}

// Destination/Source CID, flags, [result], then the options; a short buffer
// fails the reader.
void disp_config(ByteReader& r, uint16_t cmd_len, bool is_rsp) {
  uint16_t cid = r.u16le();
  uint16_t flags = r.u16le();
  if (!r.ok()) return;
  say(kTrace, "%40s : %d (0x%04x)", is_rsp ? "Source CID" : "Destination CID", cid, cid);
  // Bit 0 is the continuation flag: when set, further requests or responses follow this one.
  const char* fl = is_rsp ? ((flags & 1) ? "Flags (not last response)" : "Flags (last response)")
                          : ((flags & 1) ? "Flags (not last request)" : "Flags (last request)");
  say(kTrace, "%40s : 0x%04x", fl, flags);
  // The count is signed, so a cmd_len below 4 goes negative and skips the options. A request of
  // length 8 leaves 4, which one MTU option uses up. A response also holds a two-byte result, so
  // the same option needs length 10.
  int remaining = cmd_len - 4;
  if (is_rsp) {
    uint16_t res = r.u16le();
    if (!r.ok()) return;
    say(kTrace, "%40s : %d (0x%04x)", "Result", res, res);
    remaining = cmd_len - 6;
  }
  while (remaining > 0 && r.ok()) remaining -= disp_option(r);
}

void L2CDispConfigRequest(ByteReader& r, uint16_t cmd_len) { disp_config(r, cmd_len, false); }
void L2CDispConfigResponse(ByteReader& r, uint16_t cmd_len) { disp_config(r, cmd_len, true); }

// Data is read only after a result of 0. The sizes read here must agree with the steps
// RPC_DispL2CCmd picks for code 11.
void L2CDispInformationResponse(ByteReader& r, uint16_t cmd_len) {
  uint16_t type = r.u16le();
  uint16_t result = r.u16le();
  if (!r.ok()) return;
  say(kTrace, "%40s : %s", "InfoType", info_type_name(type));
  say(kTrace, "%40s : 0x%x", "Result", result);
  if (result != 0) return;
  switch (type) {
    case 1:
      field16("MTU", r);
      return;
    case 2: {
      uint32_t mask = r.u32le();
      if (!r.ok() || mask == 0) return;
      say(kTrace, "%43s", "Supported : ");
      struct Bit {
        int bit;
        const char* fmt;
        const char* text;
      };
      // Printed in table order, bit 1 ahead of bit 0. Each width is 43 plus the length of its
      // text, so the names start in one column: "Flow Control Mode" has 17 characters, which gives
      // 60. A new row needs its width worked out the same way.
      static constexpr Bit bits[] = {
          {1, "%60s", "Flow Control Mode"},           {0, "%62s", "Retransmission Mode"},
          {2, "%61s", "Bi-directional QoS"},          {3, "%71s", "Enhanced Retransmission Mode"},
          {4, "%57s", "Streaming Mode"},              {5, "%70s", "No-FCS-Check Flag Supported"},
          {6, "%70s", "Extended Flow Specification"}, {7, "%57s", "Fixed Channels"},
          {8, "%63s", "Extended Window Size"},        {9, "%56s", "UCD Reception"},
      };
      for (const Bit& b : bits) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (mask & (1u << b.bit)) say(kTrace, b.fmt, b.text);
#pragma GCC diagnostic pop
      }
      return;
    }
    case 3: {
      uint8_t m = r.u8();
      // The map is eight bytes long and only the first is shown. Skipping the other seven before
      // printing means that a cut map prints nothing.
      if (!r.skip(7)) return;
      static constexpr const char* set[] = {
          "L2CAP Signaling Channel      (Supported)", "Connectionless reception     (Supported)",
          "AMP Manager Protocol Channel (Supported)", "ATT Protocol Channel (Supported)",
          "ULP Signalling Channel (Supported)",       "SMP Channel (Supported)"};
      static constexpr const char* clr[] = {
          "L2CAP Signaling channel      (Unsupported)", "Connectionless reception     (Unsupported)",
          "AMP Manager Protocol Channel (Unsupported)", "ATT Protocol Channel (Unsupported)",
          "ULP Signalling Channel (Unsupported)",       "SMP Channel (Unsupported)"};
      // Bit 0 has no text, so the tables start at bit 1. A first byte of 0x06 shows the first two
      // channels as supported and the other four as unsupported.
      for (int bit = 1; bit <= 6; ++bit) {
        if (m & (1u << bit)) {
          say(kTrace, "%83s", set[bit - 1]);
        } else {
          say(kTrace, "%85s", clr[bit - 1]);
        }
      }
      return;
    }
    default:
      if (cmd_len > 4) L2CDispArray1("Data", r, cmd_len - 4);
      return;
  }
}

}  // namespace

void RPC_DispL2CCmd(BT_HDR* p_buf, uint8_t is_recv) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_L2CAP) == 0 || p_buf == nullptr) return;
  const std::span<const uint8_t> pkt(bt_hdr_data(p_buf), p_buf->len);
  ByteReader h(pkt);
  uint16_t handle = h.u16le();
  h.u16le();  // ACL length
  uint16_t pdu_len = h.u16le();
  uint16_t cid = h.u16le();
  if (!h.ok()) return;
  // Bits 12 and 13 of the handle are the packet boundary flag: 0x2040 gives 2. Continuation
  // fragments have no L2CAP header, so the length and channel read above would mean nothing for
  // them.
  uint8_t pb = (handle >> 12) & 3;
  if (is_recv ? pb != 2 : (pb != 0 && pb != 2)) return;
  if (cid != 1 && cid != 5) return;

  // Each path from here must reach the unlock at the end, so the loop is left by break and never
  // by return.
  BTDISP_LOCK_LOG();
  // Eight bytes of ACL and L2CAP header precede the commands. end comes from the PDU length, not
  // from the buffer, and can lie past the bytes held; reads there fail and set truncated.
  const size_t end = 8u + pdu_len;
  size_t pos = 8;
  // This flag and the next hold back the length message after the loop. It is never cleared, so
  // one unknown command silences that message for the whole packet.
  bool in_error = false;
  bool truncated = false;
  while (pos < end) {
    ByteReader r = hvp::disp::reader_at(pkt, pos);
    uint8_t code = r.u8();
    uint8_t id = r.u8();
    uint16_t len = r.u16le();
    if (!r.ok()) {
      truncated = true;
      break;
    }
    const char* name = l2c_disp_evt_name[code < l2c_disp_evt_name.size() ? code : 0];
    if (is_recv) {
      say(kTrace, "L2CAP RECV Command.  Name: %s (0x%02x) ID: 0x%02x, Len: %d", name, code, id, len);
    } else {
      say(kTrace, "L2CAP SENT Command.  Name: %s (0x%02x) ID 0x%02x, len %d", name, code, id, len);
    }
    say(kTrace, "%40s : %02x", "Channel ID", cid);
    // The command header is code, id and a 16-bit length. Even with adv 0 a pass moves these four
    // bytes, so the loop ends.
    const size_t params = pos + 4;
    size_t adv = 0;  // bytes past the parameters the position moves
    switch (code) {
      case 1: {
        uint16_t reason = r.u16le();
        if (!r.ok()) break;
        // The reason decides what follows it: nothing, a 16-bit MTU or two channel ids, which
        // makes 2, 4 or 6 bytes.
        if (reason == 0) {
          say(kTrace, "%40s : %s (0x%04x)", "Reason", "Command Not Understood", 0);
          adv = 2;
        } else if (reason == 1) {
          say(kTrace, "%40s : %s (0x%04x)", "Reason", "Signalling MTU exceeded", 1);
          uint16_t mtu = r.u16le();
          if (r.ok()) say(kTrace, "%40s : %d", "Max Signalling MTU", mtu);
          adv = 4;
        } else if (reason == 2) {
          say(kTrace, "%40s : %s (0x%04x)", "Reason", "Invalid CID in request", 2);
          if (field16("Local Channel ID", r)) field16("Remote Channel ID", r);
          adv = 6;
        } else {
          say(kTrace, "%40s : ?? Unknown ?? (%02x)", "reason", reason);
          adv = 2;
        }
        break;
      }
      case 2:
        if (field16("PSM", r)) field16("Source CID", r);
        adv = 4;
        break;
      case 3:
      case 13:
        if (field16("Destination CID", r) && field16("Source CID", r) && field16("Result", r)) field16("Status", r);
        adv = 8;
        break;
      case 4: {
        // Options vary in number and size, so the step is measured by how far the reader moved.
        size_t before = r.pos();
        L2CDispConfigRequest(r, len);
        adv = r.pos() - before;
        break;
      }
      case 5: {
        if (len > p_buf->len) {
          in_error = true;
          adv = 0;
          break;
        }
        size_t before = r.pos();
        L2CDispConfigResponse(r, len);
        adv = r.pos() - before;
        break;
      }
      case 6:
      case 7:
        if (field16("Destination CID", r)) field16("Source CID", r);
        adv = 4;
        break;
      case 8:
      case 9:
        L2CDispArray1("Data", r, len);
        adv = len;
        break;
      case 10: {
        uint16_t t = r.u16le();
        if (r.ok()) say(kTrace, "%40s : %s", "InfoType", info_type_name(t));
        adv = 2;
        break;
      }
      case 11: {
        size_t before = r.pos();
        // The copy reads type and result without moving r, because L2CDispInformationResponse
        // reads them again. If the copy runs short, so does r, and adv is then not used.
        ByteReader peek = r;
        uint16_t t = peek.u16le();
        uint16_t res = peek.u16le();
        L2CDispInformationResponse(r, len);
        // Type and result take 4 bytes; the MTU adds 2, the feature mask 4 and the channel map 8.
        if (res != 0) {
          adv = 4;
        } else if (t == 1) {
          adv = 6;
        } else if (t == 2) {
          adv = 8;
        } else if (t == 3) {
          adv = 12;
        } else {
          adv = r.ok() ? r.pos() - before : (len > 4 ? len : 4);
        }
        break;
      }
      case 12:
        if (field16("PSM", r) && field16("Source CID", r)) field8("Controller ID", r);
        adv = 5;
        break;
      case 14:
        if (field16("Destination CID", r)) field8("Controller ID", r);
        adv = 3;
        break;
      case 15:
        if (field16("Source CID", r)) field16("Result", r);
        adv = 4;
        break;
      case 16:
        if (field16("Initiator CID", r)) field16("Result", r);
        adv = 4;
        break;
      case 17:
        field16("Initiator CID", r);
        adv = 2;
        break;
      case 18:
        if (field16("Interval Min", r) && field16("Interval Max", r) && field16("Latency", r)) field16("Timeout", r);
        adv = 8;
        break;
      case 19:
        field16("Status", r);
        adv = 2;
        break;
      default:
        say(kTrace, "Error - Unknown L2CAP command: %u [0x%02x] Length: %d", code, code, len);
        in_error = true;
        adv = 0;
        break;
    }
    // The cases set adv even after a failed read, so this test has to come before pos moves.
    if (!r.ok()) {
      truncated = true;
      break;
    }
    pos = params + adv;
  }
  // A Connection Request in a PDU of length 6 puts end at 14, while pos goes 8 + 4 + 4 = 16; the
  // message appears if the buffer held those bytes.
  if (!truncated && pos != end && !in_error) say(kTrace, "ERROR - parameter length wrong for the command op_code");
  say(kTrace, "--");
  BTDISP_UNLOCK_LOG();
}
