// A2MP decoder: the AMP manager protocol messages of L2CAP's fixed channel 3.
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Turns one AMP manager message into trace lines. RPC_DispAMPFrame takes the log lock, sets this
// shared trace type, prints the four-byte header and picks a payload printer by command code. The
// printers pull fields from one ByteReader passed by reference, so its final position shows how
// many payload bytes were decoded, and that is compared with the header's length. They read this
// variable instead of taking a parameter, so it must be set under the lock before they run.
tBT_TRACE_TYPE amp_trace_type;

// Codes start at 1, hence the shift by one: code 6 reads n[5], the Get Info request.
const char* msg_name(uint8_t code) {
  static constexpr const char* n[] = {"AMP Command Reject",
                                      "AMP Discover request",
                                      "AMP Discover response",
                                      "AMP Change notify",
                                      "AMP Change response",
                                      "AMP Get Info request",
                                      "AMP Get Info response",
                                      "AMP Get AMP Assoc request",
                                      "AMP Get AMP Assoc response",
                                      "AMP Create Physical Link request",
                                      "AMP Create Physical Link response",
                                      "AMP Disconnect Physical Link request",
                                      "AMP Disconnect Physical Link response"};
  return code >= 1 && code <= 13 ? n[code - 1] : "????";
}

const char* amp_controller_type(uint8_t t) {
  switch (t) {
    case 0: return "BR/EDR";
    case 1: return "802.11";
    case 2: return "ECMA-368";
    case 255: return "fake AMP PAL";
    default: return "????";
  }
}

// The read comes first and the check second, so a short buffer prints nothing. The bool lets
// callers chain fields with && and stop at the first one missing.
bool u8_line(const char* label, ByteReader& r) {
  uint8_t v = r.u8();
  if (!r.ok()) return false;
  say(amp_trace_type, "%40s : %d", label, v);
  return true;
}
bool u16_line(const char* label, ByteReader& r) {
  uint16_t v = r.u16le();
  if (!r.ok()) return false;
  say(amp_trace_type, "%40s : %d", label, v);
  return true;
}
bool u32_line(const char* label, ByteReader& r) {
  uint32_t v = r.u32le();
  if (!r.ok()) return false;
  say(amp_trace_type, "%40s : %d", label, static_cast<int>(v));
  return true;
}
// count must not exceed the length of names, as it is the only bound on the index. The number is
// printed too, so a status outside the table can still be identified.
bool status_line(ByteReader& r, const char* const* names, int count) {
  uint8_t s = r.u8();
  if (!r.ok()) return false;
  say(amp_trace_type, "%40s : %s (%d)", "Status", s < count ? names[s] : "????", s);
  return true;
}

// Indexed by the status byte. Get Info and Get AMP Assoc responses share this table.
constexpr const char* kInfoStatus[] = {"Success", "Invalid Controller ID"};
constexpr const char* kCreateStatus[] = {"Success",          "Invalid Controller ID", "Can't Start Link Creation",
                                         "Create Collision", "Create Cancelled",      "Link Already Exists",
                                         "Security Violation"};
constexpr const char* kDiscStatus[] = {"Success", "Invalid Controller ID", "Create not in progress"};

}  // namespace

// Prints n bytes in rows of 16, so n = 20 gives a row of 16 and a row of 4. Only the first row
// carries the caller's label.
void AMPDispArray1(const char* label, ByteReader& r, int n) {
  const char* lab = label;
  while (n > 0 && !r.empty()) {
    Line l;
    l.add("%40s : ", lab);
    for (int i = 0; i < 16 && n > 0 && !r.empty(); ++i, --n) l.add("%02x ", r.u8());
    hvp::disp::put(amp_trace_type, l);
    lab = "0";
  }
  // The buffer ended before n bytes were printed. Failing the reader makes RPC_DispAMPFrame skip
  // its length check.
  if (n > 0) r.fail();
}

// Each entry takes three bytes. A remainder stays unread: length 7 prints two controllers and
// leaves one byte, which the caller then reports as a length mismatch.
void AMPDispControllerList(ByteReader& r, int length) {
  for (int i = 0; i < length / 3; ++i) {
    uint8_t id = r.u8();
    uint8_t type = r.u8();
    uint8_t status = r.u8();
    if (!r.ok()) return;
    char lab[24];
    std::snprintf(lab, sizeof lab, "Controller %d", i);
    say(amp_trace_type, "%40s : ID:%d Type:%s (%d) Status:%d", lab, id, amp_controller_type(type), type, status);
  }
}

// A complete response consumes 18 bytes: two single bytes, three 32-bit values and two 16-bit
// values.
void AMPDispGetInfoRsp(ByteReader& r) {
  if (u8_line("Controller ID", r) && status_line(r, kInfoStatus, 2) && u32_line("Total Bandwidth", r) &&
      u32_line("Max Guaranteed Bandwidth", r) && u32_line("Min Latency", r)) {
    uint16_t pal = r.u16le();
    if (!r.ok()) return;
    say(amp_trace_type, "%40s : 0x%04x", "PAL Capabilities", pal);
    u16_line("AMP Assoc Size", r);
  }
}

void AMPDispCreatePhysLinkRsp(ByteReader& r) {
  if (u8_line("Local Controller ID", r) && u8_line("Remote Controller ID", r)) status_line(r, kCreateStatus, 7);
}

void RPC_DispAMPFrame(BT_HDR* p_buf, uint8_t is_recv, const uint8_t* peer_bda) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_AMP) == 0 || p_buf == nullptr) return;
  // Every return below this point has to release the lock first.
  BTDISP_LOCK_LOG();
  amp_trace_type = bt_trace_type(TRACE_LAYER_AMP, 2, is_recv ? 6 : 5);
  ByteReader r = hvp::disp::packet_reader(p_buf);
  uint8_t code = r.u8();
  uint8_t id = r.u8();
  uint16_t len = r.u16le();
  if (!r.ok()) {
    BTDISP_UNLOCK_LOG();
    return;
  }
  static const uint8_t kNoAddr[6] = {};
  const uint8_t* a = peer_bda != nullptr ? peer_bda : kNoAddr;
  say(amp_trace_type, "%s    - %30s ID:%d len:%d %s BDA %02x-%02x-%02x-%02x-%02x-%02x", is_recv ? "AMP RECV" : "AMP SENT",
      msg_name(code), id, len, is_recv ? "from" : "to", a[0], a[1], a[2], a[3], a[4], a[5]);
  // Taken after the header, because len counts payload bytes only.
  const size_t start = r.pos();
  bool known = true;
  switch (code) {
    case 1: {
      uint16_t reason = r.u16le();
      if (!r.ok()) break;
      if (reason == 0) {
        say(amp_trace_type, "%40s : %s (0x%04x)", "Reason", "Command Not Recognized", reason);
      } else {
        say(amp_trace_type, "%40s : ?? Unknown ?? (%02x)", "reason", reason);
      }
      // The reason used two of the len bytes, so len 5 leaves three data bytes.
      if (len >= 3) AMPDispArray1("Reason Data", r, len - 2);
      break;
    }
    case 2:
    case 3:
      // Request and response share these two fields, but only the response goes on to a controller
      // list. With len 10, six bytes remain, which is two controllers.
      if (u16_line("MTU/MPS", r) && u16_line("Extended features mask", r) && code == 3 && len > 4) {
        AMPDispControllerList(r, len - 4);
      }
      break;
    case 4:
      AMPDispControllerList(r, len);
      break;
    // No payload is read here, so any nonzero len is reported as wrong.
    case 5:
      break;
    case 6:
    case 8:
      u8_line("Controller ID", r);
      break;
    case 7:
      AMPDispGetInfoRsp(r);
      break;
    case 9:
      // The controller ID and status account for the two bytes subtracted; the rest is the assoc
      // data.
      if (u8_line("Controller ID", r) && status_line(r, kInfoStatus, 2) && len > 2) AMPDispArray1("AMP ASSOC", r, len - 2);
      break;
    case 10:
      if (u8_line("Local Controller ID", r) && u8_line("Remote Controller ID", r) && len > 2) {
        AMPDispArray1("AMP ASSOC", r, len - 2);
      }
      break;
    case 11:
      AMPDispCreatePhysLinkRsp(r);
      break;
    case 12:
      if (u8_line("Local Controller ID", r)) u8_line("Remote Controller ID", r);
      break;
    case 13:
      if (u8_line("Local Controller ID", r) && u8_line("Remote Controller ID", r)) status_line(r, kDiscStatus, 3);
      break;
    default:
      // Nothing of an unknown payload has been consumed, so comparing the position with len would
      // add a misleading second error.
      known = false;
      say(amp_trace_type, "Error - Unknown AMP protocol command: %u [0x%02x] Length: %d", code, code, len);
      break;
  }
  // A message cut short by the buffer is not judged by its length field.
  if (known && r.ok() && r.pos() - start != len) {
    say(amp_trace_type, "ERROR - parameter length wrong for the command op_code");
  }
  say(amp_trace_type, "--");
  BTDISP_UNLOCK_LOG();
}
