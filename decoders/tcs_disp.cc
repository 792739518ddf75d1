// TCS binary decoder: the message name and each information element. Link
// keys in configuration data are never shown.
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Turns one TCS packet into readable trace lines, leaving the packet as it was. RPC_DispTcsMsg
// reads the message type octet, then walks the information elements until the bytes run out or one
// is cut short. The range an element id falls in decides its layout: a lone octet, an id with one
// value octet, two fixed ids with a 16-bit value, or an id with a length and contents. Elements
// with a length are read through their own sub-reader, so a badly filled one cannot shift the
// start of the next.
constexpr tBT_TRACE_TYPE kTrace = bt_trace_type(TRACE_LAYER_NONE, 2, TRACE_TYPE_API);

const char* msg_name(uint8_t t) {
  switch (t) {
    case 0x00: return "ALERTING";
    case 0x01: return "CALL_PROCEED";
    case 0x02: return "CONNECT";
    case 0x03: return "CONNECT_ACK";
    case 0x04: return "PROGRESS";
    case 0x05: return "SETUP";
    case 0x06: return "SETUP_ACK";
    case 0x07: return "DISCONNECT";
    case 0x08: return "RELEASE";
    case 0x09: return "REL_COMPLETE";
    case 0x0A: return "INFORMATION";
    case 0x10: return "START_DTMF";
    case 0x11: return "START_DTMF_ACK";
    case 0x12: return "START_DTMF_REJ";
    case 0x13: return "STOP_DTMF";
    case 0x14: return "STOP_DTMF_ACK";
    case 0x20: return "INFO_SUG";
    case 0x21: return "INFO_ACPT";
    case 0x22: return "LISTEN_REQ";
    case 0x23: return "LISTEN_ACPT";
    case 0x24: return "LISTEN_SUG";
    case 0x25: return "LISTEN_REJ";
    case 0x26: return "ACCESS_REQ";
    case 0x27: return "ACCESS_ACPT";
    case 0x28: return "ACCESS_REJ";
    case 0x40: return "CL_INFO";
    default: return "?? Unknown ??";
  }
}

const char* ie_name(uint8_t id) {
  switch (id) {
    case 0x00: return "Clock Offset";
    case 0x01: return "Configuration Data";
    case 0x02: return "Bearer Capability";
    case 0x03: return "Destination CID";
    case 0x04: return "Calling Number";
    case 0x05: return "Called Number";
    case 0x06: return "Audio Control";
    case 0x07: return "Company Specific";
    case 0xA1: return "Send Complete";
    case 0xC0: return "Call Class";
    case 0xC1: return "Cause";
    case 0xC2: return "Progress Indication";
    case 0xC3: return "Signal";
    case 0xC4: return "Keypad Facility";
    case 0xC5: return "SCO Handle";
    default: return "???? Unknown ???? ";
  }
}

// Takes the reader by value, so the caller's position does not move. Prints 16 bytes a line: 20
// bytes give a line of 16 under the label and a line of 4 under "0". A count of zero prints
// nothing.
void dump(const char* label, ByteReader r, int n) {
  const char* lab = label;
  while (n > 0 && !r.empty()) {
    Line l;
    l.add("%40s : ", lab);
    for (int i = 0; i < 16 && n > 0 && !r.empty(); ++i, --n) l.add("%02x ", r.u8());
    hvp::disp::put(kTrace, l);
    lab = "0";
  }
}

// Takes the reader by reference, so successive calls step through the element. When no octet is
// left it prints nothing.
void u8_line(const char* label, ByteReader& r) {
  uint8_t v = r.u8();
  if (r.ok()) say(kTrace, "%40s : %u (0x%02x)", label, v, v);
}

}  // namespace

void RPC_DispTcsMsg(BT_HDR* p_buf, uint8_t is_recv) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_TCS) == 0 || p_buf == nullptr) return;
  // The lock is held across the whole message so that its lines stay together; each return below
  // this point has to release it.
  BTDISP_LOCK_LOG();
  ByteReader r = hvp::disp::packet_reader(p_buf);
  uint8_t mt = r.u8();
  if (!r.ok()) {
    BTDISP_UNLOCK_LOG();
    return;
  }
  say(kTrace, "TCS %s Msg  Name: %s (0x%02x)  Len: %d", is_recv ? "RECV" : "SENT", msg_name(mt), mt, p_buf->len);
  bool bad = false;
  while (!r.empty()) {
    uint8_t id = r.u8();
    const char* name = ie_name(id);
    if (id == 0xA1 || (id >= 0x80 && id < 0xC0)) {  // single octet
      say(kTrace, "%40s : %s (0x%02x)", "IE", name, id);
      continue;
    }
    if (id >= 0xC0) {  // double octet
      say(kTrace, "%40s : %s (0x%02x)", "IE", name, id);
      static constexpr const char* labels[] = {"Class Value", "Cause Value",  "Progress Value",
                                               "Signal Value", "Keypad Char", "Handle Value"};
      if (r.empty()) {
        bad = true;
        break;
      }
      // Ids 0xC0 to 0xC5 index the table directly, so 0xC1 picks entry 1, "Cause Value". Higher
      // ids have no entry and must not reach the table.
      u8_line(id <= 0xC5 ? labels[id - 0xC0] : "Contents", r);
      continue;
    }
    // These two ids carry a big-endian 16-bit value and no length octet: 03 00 41 prints CID Value
    // 65 (0x0041).
    if (id == 0x00 || id == 0x03) {
      say(kTrace, "%40s : %s (0x%02x)", "IE", name, id);
      uint16_t v = r.u16be();
      if (!r.ok()) {
        bad = true;
        break;
      }
      say(kTrace, "%40s : %u (0x%04x)", id == 0 ? "Offset Value" : "CID Value", v, v);
      continue;
    }
    uint8_t len = r.u8();
    if (!r.ok()) {
      bad = true;
      break;
    }
    if (id == 0x01 || id == 0x02) {
      say(kTrace, "%40s : %s (0x%02x) Len: %d", "IE", name, id, len);
    } else {
      say(kTrace, "%40s : %s (0x%02x)  Len: %d", "IE", name, id, len);
    }
    // A length beyond the end of the packet also hides where the next element starts, so decoding
    // stops here.
    if (len > r.remaining()) {
      bad = true;
      break;
    }
    ByteReader c = r.sub(len);
    switch (id) {
      case 0x01:
        // An entry takes 2 + 6 + 16 = 24 bytes. A length of 50 gives two entries, and the 2 bytes
        // left over are not shown.
        for (int e = 1; c.remaining() >= 24; ++e) {
          char lab[32];
          std::snprintf(lab, sizeof lab, "Entry %d Number", e);
          dump(lab, c.sub(2), 2);
          std::snprintf(lab, sizeof lab, "Entry %d Address", e);
          dump(lab, c.sub(6), 6);
          std::snprintf(lab, sizeof lab, "Entry %d Key", e);
          say(kTrace, "%40s", lab);
          // The key bytes are stepped over without being read into the trace; the label alone is
          // printed.
          c.skip(16);
        }
        break;
      case 0x02: {
        uint8_t lt = c.u8();
        if (!c.ok()) break;
        say(kTrace, "%40s : %u (0x%02x)", "Link Type", lt, lt);
        // Contents length expected after the link type octet, indexed by link type. Type 1 wants
        // 23 bytes, so an element length of 24 passes without a warning. Types above 3 are
        // compared with 255, which the at most 254 remaining bytes cannot equal, so they warn.
        static constexpr int expected[] = {1, 23, 0, 1};
        const int exp = lt <= 3 ? expected[lt] : 255;
        const int actual = static_cast<int>(c.remaining());
        if (actual != exp) say(kTrace, "TCS - warning - bearer cap type: %d exp len: %d  actual: %d", lt, exp, actual);
        dump("Contents", c, actual);
        break;
      }
      case 0x04:
        u8_line("Type/Plan", c);
        u8_line("Presentation", c);
        dump("Number", c, static_cast<int>(c.remaining()));
        break;
      case 0x05:
        u8_line("Type/Plan", c);
        dump("Number", c, static_cast<int>(c.remaining()));
        break;
      case 0x06:
        dump("Control", c, len);
        break;
      case 0x07:
        u8_line("ID 1", c);
        u8_line("ID 2", c);
        if (len >= 3) dump("Contents", c, static_cast<int>(c.remaining()));
        break;
      default:
        dump("Contents", c, len);
        break;
    }
  }
  // The loop's early exits meet here, which gives one warning per message, after the elements
  // already decoded.
  if (bad) say(kTrace, "TCS - warning - bad len");
  BTDISP_UNLOCK_LOG();
}
