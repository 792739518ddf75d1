/*
 * Turns packet fields into aligned text lines of the HCI trace. A formatter takes a reader
 * standing at its field, reads the field, writes its lines and returns whether the bytes were
 * there, so callers can chain formatters with && and stop at the first short field. Names come
 * from constant tables through lookups that check the range and give null for a value without a
 * name. Finished lines reach ScrLog through HCIDispLine or, when built piece by piece, through
 * Line::write. Both add the shared hci_trace_type to the line's type, so a decoder must store its
 * own type before printing.
 */
#include "decoders/hci_fmt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/gki/bt_trace.h"

// Shared by the decoders and read once per line written. Relaxed access is enough for the value
// itself but orders nothing else, so a decoder that needs its lines to keep one type has to hold
// the log lock, as the event decoder does.
std::atomic<uint8_t> hci_trace_type{HCI_TRACE_CMD_SENT};

// ---------------------------------------------------------------------------
// Name tables

constexpr std::array<std::array<const char*, 8>, 8> kLmpFeatures0 = {{
    {{"3 slot packets", "5 slot packets", "Encryption", "Slot offset", "Timing accuracy", "Role switch", "Hold mode", "Sniff mode"}},  // octet 0
    {{"Park State", "Power control requests", "Channel quality driven data rate (CQDDR)", "SCO link", "HV2 packets", "HV3 packets", "u-law log synchronous data", "A-law log synchronous data"}},  // octet 1
    {{"CVSD synchronous data", "Paging parameter negotiation", "Power control", "Transparent synchronous data", nullptr, nullptr, nullptr, "Broadcast encryption"}},  // octet 2
    {{nullptr, "Enhanced Data Rate ACL 2 Mbps", "Enhanced Data Rate ACL 3 Mbps", "Enhanced inquiry scan", "Interlaced inquiry scan", "Interlaced page scan", "RSSI with inquiry results", "Extended SCO link (EV3 packets)"}},  // octet 3
    {{"EV4 packets", "EV5 packets", nullptr, "AFH capable slave", "AFH classification slave", nullptr, nullptr, "3-Slot Enhanced Data Rate ACL"}},  // octet 4
    {{"5-Slot Enhanced Data Rate ACL", "Sniff Subrating", "Pause Encryption", "AFH capable master", "AFH classification master", "Enhanced Data Rate eSCO 2 Mbps", "Enhanced Data Rate eSCO 3 Mbps", "3-Slot Enhanced Data Rate eSCO"}},  // octet 5
    {{"Extended Inquiry Response", nullptr, nullptr, "Secure Simple Pairing", "Encapsulated PDU", "Erroneous Data Reporting", nullptr, nullptr}},  // octet 6
    {{"Link Supervision Timeout Changed Event", "Inquiry Response TX Power Level", nullptr, nullptr, nullptr, nullptr, nullptr, "Extended features"}},  // octet 7
}};
// Indexed by octet of the command mask, then by bit with bit 0 first. Octet 5 holding 0x80 has bit
// 7 set and gives "Reset". A nullptr keeps the place of a bit without a name, so later names stay
// on their bits.
constexpr std::array<std::array<const char*, 8>, 21> kSuppCmds = {{
    {{"Inquiry", "Inquiry Cancel", "Periodic Inquiry Mode", "Exit Periodic Inquiry Mode", "Create Connection", "Disconnect", "Add SCO Connection", "Cancel Create Connection"}},  // octet 0
    {{"Accept Connection Request", "Reject Connection Request", "Link Key Request Reply", "Link Key Request Negative Reply", "PIN Code Request Reply", "PIN Code Request Negative Reply", "Change Connection Packet Type", "Authentication Request"}},  // octet 1
    {{"Set Connection Encryption", "Change Connection Link Key", "Master Link Key", "Remote Name Request", "Cancel Remote Name Request", "Read Remote Supported Features", "Read Remote Extended Features", "Read Remote Version Information"}},  // octet 2
    {{"Read Clock Offset", "Read LMP Handle", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},  // octet 3
    {{nullptr, "Hold Mode", "Sniff Mode", "Exit Sniff Mode", "Park State", "Exit Park State", "QoS Setup", "Role Discovery"}},  // octet 4
    {{"Switch Role", "Read Link Policy Settings", "Write Link Policy Settings", "Read Default Link Policy Settings", "Write Default Link Policy Settings", "Flow Specification", "Set Event Mask", "Reset"}},  // octet 5
    {{"Set Event Filter", "Flush", "Read PIN Type", "Write PIN Type", "Create New Unit Key", "Read Stored Link Key", "Write Stored Link Key", "Delete Stored Link Key"}},  // octet 6
    {{"Write Local Name", "Read Local Name", "Read Connection Accept Timeout", "Write Connection Accept Timeout", "Read Page Timeout", "Write Page Timeout", "Read Scan Enable", "Write Scan Enable"}},  // octet 7
    {{"Read Page Scan Activity", "Write Page Scan Activity", "Read Inquiry Scan Activity", "Write Inquiry Scan Activity", "Read Authentication Enable", "Write Authentication Enable", "Read Encryption Mode", "Write Encryption Mode"}},  // octet 8
    {{"Read Class of Device", "Write Class of Device", "Read Voice Setting", "Write Voice Setting", "Read Automatic Flush Timeout", "Write Automatic Flush Timeout", "Read Num Broadcast Retransmissions", "Write Num Broadcast Retransmissions"}},  // octet 9
    {{"Read Hold Mode Activity", "Write Hold Mode Activity", "Read Transmit Power Level", "Read Synchronous Flow Control Enable", "Write Synchronous Flow Control Enable", "Set Host Controller To Host Flow Control", "Host Buffer Size", "Host Number Of Completed Packets"}},  // octet 10
    {{"Read Link Supervision Timeout", "Write Link Supervision Timeout", "Read Number of Supported IAC", "Read Current IAC LAP", "Write Current IAC LAP", "Read Page Scan Period Mode", "Write Page Scan Period Mode", "Read Page Scan Mode"}},  // octet 11
    {{"Write Page Scan Mode", "Set AFH Channel Classification", nullptr, nullptr, "Read Inquiry Scan Type", "Write Inquiry Scan Type", "Read Inquiry Mode", "Write Inquiry Mode"}},  // octet 12
    {{"Read Page Scan Type", "Write Page Scan Type", "Read AFH Channel Assessment Mode", "Write AFH Channel Assessment Mode", nullptr, nullptr, nullptr, nullptr}},  // octet 13
    {{nullptr, nullptr, nullptr, "Read Local Version Information", "Read Local Supported Commands", "Read Local Supported Features", "Read Local Extended Features", "Read Buffer Size"}},  // octet 14
    {{"Read Country Code", "Read BD Addr", "Read Failed Contact Counter", "Reset Failed Contact Counter", "Get Link Quality", "Read RSSI", "Read AFH Channel Map", "Read BD Clock"}},  // octet 15
    {{"Read Loopback Mode", "Write Loopback Mode", "Enable Device Under Test Mode", "Setup Synchronous Connection", "Accept Synchronous Connection", "Reject Synchronous Connection", nullptr, nullptr}},  // octet 16
    {{"Read Extended Inquiry Response", "Write Extended Inquiry Response", "Refresh Encryption Key", nullptr, "Sniff Subrating", "Read Simple Pairing Mode", "Write Simple Pairing Mode", "Read Local OOB Data"}},  // octet 17
    {{"Read Inquiry Response Transmit Power", "Write Inquiry Transmit Power Level", "Read Default Erroneous Data Reporting", "Write Default Erroneous Data Reporting", nullptr, nullptr, nullptr, "IO Capability Response Event"}},  // octet 18
    {{"User Confirmation Request Reply", "User Confirmation Request Negative Reply", "User Passkey Request Reply", "User Passkey Request Negative Reply", "Remote OOB Data Request Reply", "Write Simple Pairing Debug Mode", "Enhanced Flush", "Remote OOB Data Request Negative Reply"}},  // octet 19
    {{nullptr, nullptr, "Send Keypress Notification", "IO Capability Request Negative Reply", nullptr, nullptr, nullptr, nullptr}},  // octet 20
}};
// The position is the status code, so the "Undefined Error" rows at 0x2B, 0x31 and 0x33 must stay:
// dropping one would shift each later name down by one code.
const std::array<const char*, HCIDISP_NUM_STATUS> hcidisp_status_name = {
    "Success",  // 0x00
    "Unknown HCI Command",  // 0x01
    "Unknown Connection Identifier",  // 0x02
    "Hardware Failure",  // 0x03
    "Page Timeout",  // 0x04
    "Authentication Failure",  // 0x05
    "PIN or Key Missing",  // 0x06
    "Memory Capacity Exceeded",  // 0x07
    "Connection Timeout",  // 0x08
    "Connection Limit Exceeded",  // 0x09
    "Synchronous Connection Limit to a Device Exceeded",  // 0x0A
    "ACL Connection Already Exists",  // 0x0B
    "Command Disallowed",  // 0x0C
    "Connection Rejected due to Limited Resources",  // 0x0D
    "Connection Rejected due to Security Reasons",  // 0x0E
    "Connection Rejected due to Unacceptable BD_ADDR",  // 0x0F
    "Connection Accept Timeout Exceeded",  // 0x10
    "Unsupported Feature or Parameter Value",  // 0x11
    "Invalid HCI Command Parameters",  // 0x12
    "Remote User Terminated Connection",  // 0x13
    "Remote Device Terminated Connection: Low Resources",  // 0x14
    "Remote Device Terminated Connection: Power Off",  // 0x15
    "Connection Terminated by Local Host",  // 0x16
    "Repeated Attempts",  // 0x17
    "Pairing Not Allowed",  // 0x18
    "Unknown LMP PDU",  // 0x19
    "Unsupported Remote Feature/Unsupported LMP Feature",  // 0x1A
    "SCO Offset Rejected",  // 0x1B
    "SCO Interval Rejected",  // 0x1C
    "SCO Air Mode Rejected",  // 0x1D
    "Invalid LMP Parameters",  // 0x1E
    "Unspecified Error",  // 0x1F
    "Unsupported LMP Parameter Value",  // 0x20
    "Role Change Not Allowed",  // 0x21
    "LMP Response Timeout",  // 0x22
    "LMP Error Transaction Collision",  // 0x23
    "LMP PDU Not Allowed",  // 0x24
    "Encryption Mode Not Acceptable",  // 0x25
    "Link Key Cannot Be Changed",  // 0x26
    "Requested QoS Not Supported",  // 0x27
    "Instant Passed",  // 0x28
    "Pairing with Unit Key Not Supported",  // 0x29
    "Different Transaction Collision",  // 0x2A
    "Undefined Error (0x2B)",  // 0x2B
    "QoS Unacceptable Parameter",  // 0x2C
    "QoS Rejected",  // 0x2D
    "Channel Classification Not Supported",  // 0x2E
    "Insufficient Security",  // 0x2F
    "Parameter out of Mandatory Range",  // 0x30
    "Undefined Error (0x31)",  // 0x31
    "Role Switch Pending",  // 0x32
    "Undefined Error (0x33)",  // 0x33
    "Reserved Slot Violation",  // 0x34
    "Role Switch Failed",  // 0x35
    "Inq Rsp Data Too Large",  // 0x36
    "Simple Pairing Not Supported By Host",  // 0x37
    "Host Busy - Pairing",  // 0x38
    "Connection Rejected - No Suitable Channel Found",  // 0x39
};
// Searched from the top, so the rows need no order, but the search stops at the first row with an
// empty name. New rows go before that closing row, and UUID_SERVICE_NAME_ROWS must grow with them;
// the extra one in the size is the closing row.
const std::array<tUUID_SERVICE_NAME, UUID_SERVICE_NAME_ROWS + 1> uuid_service_name = {{
    {0x1000, "SERVICE_DISCOVERY_SERVER"},
    {0x1001, "BROWSE_GROUP_DESCRIPTOR"},
    {0x1002, "PUBLIC_BROWSE_GROUP"},
    {0x1101, "SERIAL_PORT"},
    {0x1102, "LAN_ACCESS_USING_PPP"},
    {0x1103, "DIALUP_NETWORKING"},
    {0x1104, "IRMC_SYNC"},
    {0x1105, "OBEX_OBJECT_PUSH"},
    {0x1106, "OBEX_FILE_TRANSFER"},
    {0x1107, "IRMC_SYNC_COMMAND"},
    {0x1108, "HEADSET"},
    {0x1109, "CORDLESS_TELEPHON"},
    {0x110A, "AUDIO_SOURCE"},
    {0x110B, "AUDIO_SINK"},
    {0x110C, "AV_REM_CTRL_TARGET"},
    {0x110D, "ADV_AUDIO_DISTRIBUTION"},
    {0x110E, "AV_REMOTE_CONTROL"},
    {0x110F, "VIDEO_CONFERENCING"},
    {0x1110, "INTERCOM"},
    {0x1111, "FAX"},
    {0x1112, "HEADSET_AUDIO_GATEWAY"},
    {0x1113, "WAP"},
    {0x1114, "WAP_CLIENT"},
    {0x1115, "PANU"},
    {0x1116, "NAP"},
    {0x1117, "GN"},
    {0x1118, "DIRECT_PRINTING"},
    {0x1119, "REFERENCE_PRINTING"},
    {0x111A, "IMAGING"},
    {0x111B, "IMAGING_RESPONDER"},
    {0x111C, "IMAGING_AUTO_ARCHIVE"},
    {0x111D, "IMAGING_REF_OBJECTS"},
    {0x111E, "HF_HANDSFREE"},
    {0x111F, "AG_HANDSFREE"},
    {0x1120, "DIR_PRT_REF_OBJ_SERVICE"},
    {0x1121, "REFLECTED_UI"},
    {0x1122, "BASIC_PRINTING"},
    {0x1123, "PRINTING_STATUS"},
    {0x1124, "HUMAN_INTERFACE"},
    {0x1125, "CABLE_REPLACEMENT"},
    {0x1126, "HCRP_PRINT"},
    {0x1127, "HCRP_SCAN"},
    {0x1128, "COMMON_ISDN_ACCESS"},
    {0x1129, "VIDEO_CONFERENCING_GW"},
    {0x112A, "UDI_MT"},
    {0x112B, "UDI_TA"},
    {0x112C, "VCP"},
    {0x112D, "SAP"},
    {0x112E, "PBAP_PCE"},
    {0x112F, "PBAP_PSE"},
    {0x1130, "TE_PHONE_ACCESS"},
    {0x1131, "HEADSET_HS"},
    {0x1132, "MESSAGE_ACCESS"},
    {0x1133, "MESSAGE_NOTIFICATION"},
    {0x1200, "PNP_INFORMATION"},
    {0x1201, "GENERIC_NETWORKING"},
    {0x1202, "GENERIC_FILETRANSFER"},
    {0x1203, "GENERIC_AUDIO"},
    {0x1204, "GENERIC_TELEPHONY"},
    {0x1205, "UPNP_SERVICE"},
    {0x1206, "UPNP_IP_SERVICE"},
    {0x1300, "ESDP_UPNP_IP_PA"},
    {0x1301, "ESDP_UPNP_IP_LAP"},
    {0x1302, "ESDP_UPNP_IP_L2CAP"},
    {0x1303, "VIDEO_SOURCE"},
    {0x1304, "VIDEO_SINK"},
    {0x1305, "VIDEO_DISTRIBUTION"},
    {0x1401, "HDP_SOURCE"},
    {0x1402, "HDP_SINK"},
    {0, ""},
}};

// The position is the company number, counted from 0 with six names to a row: number 13 is 2 * 6 +
// 1, the second name of the third row. Inserting a name anywhere but at the end renumbers the ones
// after it.
const std::array<const char*, HCIDISP_NUM_MFR> hcidisp_mfr_name = {
    "ERICSSON",       "NOKIA",        "INTEL",          "IBM",           "TOSHIBA",         "3COM",
    "MICROSOFT",      "LUCENT",       "MOTOROLA",       "INFINEON",      "CSR",             "SILICON WAVE",
    "DIGIANSWER",     "TI",           "PARTHUS",        "BROADCOM",      "MITEL",           "WIDCOMM",
    "ZEEVO",          "ATMEL",        "MITSUBISHI",     "RTX TELECOM",   "KC TECHNOLOGY",   "NEWLOGIC",
    "TRANSILICA",     "ROHDE & SCHWARZ", "TTPCOM",      "SIGNIA",        "CONEXANT",        "QUALCOMM",
    "INVENTEL",       "AVM BERLIN",   "BANDSPEED",      "MANSELLA",      "NEC",             "WAVEPLUS",
    "ALCATEL",        "PHILIPS",      "C TECHNOLOGIES", "OPEN INTERFACE", "RF MICRO DEVICES", "HITACHI",
    "SYMBOL",         "TENOVIS",      "MACRONIX",       "GCT SEMICONDUCTOR", "NORWOOD",     "MEWTEL",
    "ST MICRO",       "SYNOPSYS",     "RED-M",          "COMMIL",        "CATC",            "ECLIPSE",
    "RENESAS",        "MOBILIAN",     "SYNTRONIX",      "ISSC",          "MATSUSHITA",      "GENNUM",
    "RIM",            "IPEXTREME",    "SYSTEMS AND CHIPS", "BLUETOOTH SIG", "SEIKO EPSON",   "ISS TAIWAN",
    "CONWISE",        "PARROT",       "SOCKET",         "ATHEROS",       "MEDIATEK",        "BLUEGIGA",
    "MARVELL",        "3DSP",         "ACCEL",          "CONTINENTAL",   "APPLE",           "STACCATO",
    "AVAGO",          "APT",          "SIRF",           "TZERO",         "J&M",             "FREE2MOVE",
    "3DIJOY",         "PLANTRONICS",  "SONY ERICSSON",  "HARMAN",
};

// Indexed by the mode byte. HCIDispMode prints a value past the last entry as a bare number.
const std::array<const char*, 4> hcidisp_mode_name = {"Active", "Hold", "Sniff", "Park"};
const std::array<const char*, 4> hcidisp_io_capability = {"Display Only", "Display Yes/No", "Keyboard Only",
                                                          "No Input - No Output"};
// The parentheses are part of the text, because the line that uses these names adds just a space
// after the number.
const std::array<const char*, 7> hcidisp_ampstatus_str = {
    "(Powered Down)",          "(Usable for Bluetooth Only)",  "(Unusable)",
    "(Usable with Low Capacity)", "(Usable with Medium Capacity)", "(Usable with High Capacity)",
    "(Usable with Full Capacity)"};
const std::array<const char*, 3> hcidisp_ampctrltype_str = {"(BR/EDR)", "(802.11)", "(ECMA-368)"};
const std::array<const char*, 5> hcidisp_earlylossreason_str = {"(Unknown)", "(Range Related)", "(Bandwidth Related)",
                                                                "(Resolving Related)", "(Interference)"};
const std::array<const char*, 5> hcidisp_keypress_str = {"(entry started)", "(digit entered)", "(digit erased)",
                                                         "(cleared)", "(entry completed)"};
// Even values are the "no" entries and odd values the "req" entries, so the order must be kept in
// pairs.
const std::array<const char*, 6> hcidisp_mitm_str = {"(no)", "(req)", "(DB no)", "(DB req)", "(GB no)", "(GB req)"};
const std::array<const char*, 3> hcidisp_extflowspec_str = {"(No traffic)", "(Best effort)", "(Guaranteed)"};

namespace {

// Each name carries its own code because HCIDispKeyType prints the text without the number. A
// value past 0x06 is shown as "Illegal", and its number does not appear.
constexpr std::array<const char*, 7> kLinkKeyType = {
    "Combination (0x00)", "Local Unit (0x01)", "Remote Unit (0x02)", "Debug Combination (0x03)",
    "Unauthenticated Combination (0x04)", "Authenticated Combination (0x05)", "Changed Combination (0x06)"};

// Indexed by the structure's type byte. Type 0 has no name and so shows as "Unknown Type", which
// is also what HCIDispEIR prints when a structure ends before its type byte.
constexpr std::array<const char*, 11> kEirType = {
    nullptr,
    "Flags",
    "More 16-bit UUIDs available",
    "Complete list of 16-bit UUIDs",
    "More 32-bit UUIDs available",
    "Complete list of 32-bit UUIDs",
    "More 128-bit UUIDs available",
    "Complete list of 128-bit UUIDs",
    "Shortened local name",
    "Complete local name",
    "TX Power Level",
};

// Takes the bound from the array's own type, so a table can grow without a change here. Null means
// either a value past the end or an entry left empty; callers have to test for it before printing.
template <size_t N>
const char* lookup(const std::array<const char*, N>& t, unsigned v) {
  return v < N ? t[v] : nullptr;
}

// The layer sits from bit 16 up and the 2 in the byte below it (0x200). The low byte stays clear,
// which lets each line OR in the current trace type.
constexpr tBT_TRACE_TYPE kHciLayer = static_cast<tBT_TRACE_TYPE>(TRACE_LAYER_HCI) << 16 | 2u << 8;

// Line under construction: appends are cut at the buffer's end.
class Line {
 public:
  // The format attribute counts the implicit object as argument 1, hence 2 for the format string
  // and 3 for the first value.
  __attribute__((format(printf, 2, 3))) Line& add(const char* fmt, ...) {
    // A full line drops further text without formatting it, and the object can still be chained.
    if (n_ >= static_cast<int>(sizeof buf_) - 1) return *this;
    va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(buf_ + n_, sizeof buf_ - static_cast<size_t>(n_), fmt, ap);
    va_end(ap);
    if (w > 0) n_ += w;
    // vsnprintf returns the length it wanted, not the length it stored, so n_ can run past the
    // buffer. In a 100-byte buffer with n_ at 95, a 10-character append stores 4 characters and
    // the terminator; n_ becomes 105 and is set back to 99, where later appends stop.
    if (n_ > static_cast<int>(sizeof buf_) - 1) n_ = static_cast<int>(sizeof buf_) - 1;
    return *this;
  }
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands. Writing does not empty the buffer; each line here uses a fresh Line.
  void write() const { ScrLog(kHciLayer | hci_trace_type.load(std::memory_order_relaxed), "%s", buf_); }

 private:
  // Zeroed at the start, so a line written before any append is an empty string.
  char buf_[HCIDISP_LINE_MAX] = {};
  int n_ = 0;
};

void cont_line(const char* text) { HCIDispLine("%s%s", HCIDISP_CONT, text); }

// Bytes in lines of 16: the first under label, the others under cont(count).
void array_lines(const char* label, std::span<const uint8_t> b, bool count_labels) {
  size_t i = 0;
  // The inner loop moves i, so each pass takes up to 16 bytes and an empty span prints nothing at
  // all.
  while (i < b.size()) {
    // Arrays label their further lines with the count shown so far; feature
    // and command masks with "0".
    char lab[16] = "0";
    // The count is in hex: 20 bytes give one line of 16 under the label and a second of 4 under
    // "10".
    if (i != 0 && count_labels) std::snprintf(lab, sizeof lab, "%02X", static_cast<unsigned>(i));
    Line l;
    l.add("%40s : ", i == 0 ? label : lab);
    for (size_t k = 0; k < 16 && i < b.size(); ++k, ++i) l.add("%02x ", b[i]);
    l.write();
  }
}

// The callback returns null for a value without a name, and the line then ends after the number.
// It is a plain function pointer, so callers can pass only lambdas without captures.
bool u8_named(const char* label, hvp::ByteReader& r, const char* (*name)(unsigned)) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  const char* n = name(v);
  HCIDispLine("%40s : %u (0x%02x)%s", label, v, v, n != nullptr ? n : "");
  return true;
}

bool reversed(const char* label, hvp::ByteReader& r, size_t n) {
  // The view is all or nothing: with fewer than n bytes it comes back empty, nothing is printed
  // and the failure goes to the caller.
  auto b = r.view(n);
  if (b.empty()) return false;
  Line l;
  l.add("%40s : ", label);
  // Prints the last byte first, so a value sent low byte first reads from its high end: 01 02 ...
  // 08 becomes 08 07 ... 01. The decrement inside the test lets the unsigned index reach 0 without
  // wrapping in the loop body.
  for (size_t i = n; i-- > 0;) l.add("%02x ", b[i]);
  l.write();
  return true;
}

// Feature bytes on one line, then the named bits (page 0 also the lag line).
void feature_names(std::span<const uint8_t> b, int page) {
  for (size_t o = 0; o < b.size(); ++o) {
    for (int bit = 0; bit < 8; ++bit) {
      // Bits 4 to 6 of octet 2 form one number and have no names in the table, so they are printed
      // together when the walk reaches bit 4. The test comes before the bit check, so a lag of 0
      // is shown too. An octet of 0x30 gives 3 * 256 = 768 bytes.
      if (page == 0 && o == 2 && bit == 4) {
        HCIDispLine("%sFlow control lag = %d bytes", HCIDISP_CONT, ((b[2] >> 4) & 0x7) * 256);
      }
      if ((b[o] & (1u << bit)) == 0) continue;
      if (const char* n = hcidisp_lmp_feature_str(page, static_cast<int>(o), bit)) cont_line(n);
    }
  }
}

// EIR dump: up to 240 bytes, 10 a row, "%73s  %10s".
void eir_dump(std::span<const uint8_t> d) {
  // Bytes past 240 are dropped without a note. This also keeps the row number at three digits, so
  // the left part needs 5 + 10 * 3 = 35 characters and fits its 64.
  size_t n = d.size() < 240 ? d.size() : 240;
  for (size_t row = 0; row < n; row += 10) {
    char left[64];
    char right[11];
    int k = std::snprintf(left, sizeof left, "%02d: ", static_cast<int>(row));
    size_t rn = 0;
    for (size_t i = 0; i < 10; ++i) {
      size_t at = row + i;
      if (at < n) {
        k += std::snprintf(left + k, sizeof left - static_cast<size_t>(k), "%02X ", d[at]);
        // Bytes outside printable ASCII become a dot, so one byte takes one character and the ten
        // of a row plus the terminator fill right exactly.
        right[rn++] = (d[at] >= 0x20 && d[at] <= 0x7E) ? static_cast<char>(d[at]) : '.';
      } else {
        // Missing bytes are padded with the width of a printed one. The left part is
        // right-aligned, so without this a short last row would slide out of column: 13 bytes give
        // a second row of 3 bytes and 7 blanks.
        k += std::snprintf(left + k, sizeof left - static_cast<size_t>(k), "   ");
      }
    }
    right[rn] = '\0';
    HCIDispLine("%73s  %10s", left, right);
  }
}

}  // namespace

const char* hcidisp_status_str(uint8_t code) { return lookup(hcidisp_status_name, code); }
const char* hcidisp_mfr_str(uint16_t company) { return lookup(hcidisp_mfr_name, company); }
const char* hcidisp_link_key_type_str(uint8_t type) {
  const char* n = lookup(kLinkKeyType, type);
  return n != nullptr ? n : "Illegal";
}
const char* eir_type_name(uint8_t type) {
  // Tested ahead of the table, which ends at 0x0A.
  if (type == 0xFF) return "Manufacturer Specific Data";
  const char* n = lookup(kEirType, type);
  return n != nullptr ? n : "Unknown Type";
}

// Returns null for a number that is not listed. The closing row is left before its number is
// compared, so 0 also gives null.
const char* uuid_service_name_str(uint16_t uuid) {
  for (const auto& row : uuid_service_name) {
    if (row.name[0] == '\0') break;
    if (row.uuid == uuid) return row.name;
  }
  return nullptr;
}

// Expects the most significant byte first. Bytes 0 and 1 must be zero and bytes 4 to 15 must equal
// kBase; bytes 2 and 3 are free and form the short number, so 00 00 11 0B followed by the base
// gives 0x110B. On a mismatch *uuid16 is left untouched, and callers that need just the answer may
// pass null.
bool uuid128_is_base16(const uint8_t msb_first[16], uint16_t* uuid16) {
  static constexpr uint8_t kBase[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  if (msb_first[0] != 0 || msb_first[1] != 0 || std::memcmp(msb_first + 4, kBase + 4, 12) != 0) return false;
  if (uuid16 != nullptr) *uuid16 = static_cast<uint16_t>(msb_first[2] << 8 | msb_first[3]);
  return true;
}

const char* hcidisp_lmp_feature_str(int page, int octet, int bit) {
  // Negative values are turned away before the casts to size_t below, which would make huge
  // indexes of them.
  if (bit < 0 || bit > 7 || octet < 0) return nullptr;
  if (page == 0) return octet < 8 ? kLmpFeatures0[static_cast<size_t>(octet)][static_cast<size_t>(bit)] : nullptr;
  // Page 1 has this single name; its other bits, and pages past 1, give null and print nothing by
  // name.
  if (page == 1 && octet == 0 && bit == 0) return "Secure Simple Pairing (Host Support)";
  return nullptr;
}

const char* hcidisp_supp_cmd_str(int octet, int bit) {
  // A mask may be longer than the table. Octets from 21 on give null here, so their bits appear in
  // the hex lines and not by name.
  if (bit < 0 || bit > 7 || octet < 0 || octet >= static_cast<int>(kSuppCmds.size())) return nullptr;
  return kSuppCmds[static_cast<size_t>(octet)][static_cast<size_t>(bit)];
}

// ---------------------------------------------------------------------------
// Output

void HCIDispLine(const char* fmt, ...) {
  // Text longer than the buffer is cut and still terminated by vsnprintf.
  char buf[HCIDISP_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  int w = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // After a formatting error the buffer's content cannot be relied on, so an empty line is written
  // in its place.
  if (w < 0) buf[0] = '\0';
  // The finished text is passed as an argument. Names from a remote device can contain percent
  // signs, which would be read as conversions if the text were the format.
  ScrLog(kHciLayer | hci_trace_type.load(std::memory_order_relaxed), "%s", buf);
}

void HCIDispSeparator() { HCIDispLine("--"); }

// Copies up to n bytes or the first zero byte, writing control characters as \xNN. Returns the
// number of source bytes in the text, not the characters written: "A" and a newline become A\x0a,
// five characters, and the result is 2.
int HCIDispEscapeText(const uint8_t* p, int n, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return 0;
  int taken = 0;
  int o = 0;
  for (; p != nullptr && taken < n && p[taken] != 0; ++taken) {
    uint8_t c = p[taken];
    // Bytes from 0x80 up are copied unchanged, which leaves multi-byte characters such as UTF-8
    // whole.
    if (c < 0x20 || c == 0x7F) {
      // Four characters and the terminator must fit, so an escape is never cut in half: with
      // out_size 5 one fits at o = 0, but at o = 1 the loop stops.
      if (o + 4 >= out_size) break;
      std::snprintf(out + o, static_cast<size_t>(out_size - o), "\\x%02x", c);
      o += 4;
    } else {
      if (o + 1 >= out_size) break;
      out[o++] = static_cast<char>(c);
    }
  }
  // Both tests above leave o at out_size - 1 or less, so there is a place for the terminator.
  out[o] = '\0';
  // Count the text even where the output was full, so the length is right.
  while (p != nullptr && taken < n && p[taken] != 0) ++taken;
  return taken;
}

// ---------------------------------------------------------------------------
// Value formatters

bool HCIDisp1(const char* label, hvp::ByteReader& r) {
  // The pattern of the fixed-size formatters: check first, and on a short reader hand back the
  // result of the skip without printing a line.
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  HCIDispLine("%40s : %u (0x%02x)", label, v, v);
  return true;
}

bool HCIDispI1(const char* label, hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  // Decimal is signed and hex is the raw byte, so 0xC4 prints as -60 (0xc4).
  HCIDispLine("%40s : %d (0x%02x)", label, static_cast<int8_t>(v), v);
  return true;
}

bool HCIDisp2(const char* label, hvp::ByteReader& r) {
  if (!r.has(2)) return r.skip(2);
  // Low byte first: 34 12 prints as 4660 (0x1234).
  uint16_t v = r.u16le();
  HCIDispLine("%40s : %u (0x%04x)", label, v, v);
  return true;
}

bool HCIDisp4(const char* label, hvp::ByteReader& r) {
  if (!r.has(4)) return r.skip(4);
  uint32_t v = r.u32le();
  HCIDispLine("%40s : %u (0x%08x)", label, v, v);
  return true;
}

bool HCIDispBdAddr(const char* label, hvp::ByteReader& r) {
  auto b = r.view(6);
  if (b.empty()) return false;
  // The address arrives low byte first and is printed from its high end, the usual written form.
  HCIDispLine("%40s : %02x-%02x-%02x-%02x-%02x-%02x", label, b[5], b[4], b[3], b[2], b[1], b[0]);
  return true;
}

bool HCIDispDevClass(const char* label, hvp::ByteReader& r) {
  auto b = r.view(3);
  if (b.empty()) return false;
  HCIDispLine("%40s : %02x-%02x-%02x", label, b[2], b[1], b[0]);
  return true;
}

// An LAP is also three bytes sent low byte first, so the class formatter prints it unchanged.
bool HCIDispLap(const char* label, hvp::ByteReader& r) { return HCIDispDevClass(label, r); }

bool HCIDispName(const char* label, hvp::ByteReader& r) {
  // The field has a fixed size, so all of it is consumed however short the name is; the text ends
  // at its first zero byte.
  auto b = r.view(BD_NAME_LEN);
  if (b.empty()) return false;
  char text[BD_NAME_LEN * 4 + 1];
  int len = HCIDispEscapeText(b.data(), static_cast<int>(b.size()), text, sizeof text);
  // The printed length counts a terminator on top of the text, so "abc" shows len 4. A name that
  // fills the field without a zero byte gets the same extra one.
  HCIDispLine("%40s : %s  (len: %d)", label, text, len + 1);
  return true;
}

bool HCIDispString(const char* label, hvp::ByteReader& r) {
  size_t avail = r.remaining();
  // Looks ahead on a copy, so r does not move until a terminator has been found. Without one the
  // reader is marked failed and nothing is printed.
  hvp::ByteReader peek = r;
  auto all = peek.view(avail);
  const void* nul = all.empty() ? nullptr : std::memchr(all.data(), 0, all.size());
  if (!r.ok() || nul == nullptr) {
    r.fail();
    return false;
  }
  size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - all.data());
  // A string longer than BD_NAME_LEN can be cut here. The length printed comes from n, so it still
  // tells the full size.
  char text[BD_NAME_LEN * 4 + 1];
  HCIDispEscapeText(all.data(), static_cast<int>(n), text, sizeof text);
  HCIDispLine("%40s : %s  (len: %d)", label, text, static_cast<int>(n) + 1);
  // Steps over the text and its zero byte: "ab" has n = 2, shows len 3 and moves the reader by 3.
  r.skip(n + 1);
  return true;
}

bool HCIDispMode(const char* label, hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  if (const char* n = lookup(hcidisp_mode_name, v)) {
    HCIDispLine("%40s : %u (%s)", label, v, n);
  } else {
    HCIDispLine("%40s : %u", label, v);
  }
  return true;
}

bool HCIDispIOCap(const char* label, hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  if (const char* n = lookup(hcidisp_io_capability, v)) {
    HCIDispLine("%40s : 0x%02x [%s]", label, v, n);
  } else {
    HCIDispLine("%40s : 0x%02x", label, v);
  }
  return true;
}

bool HCIDispMfr(const char* label, hvp::ByteReader& r) {
  if (!r.has(2)) return r.skip(2);
  uint16_t v = r.u16le();
  if (const char* n = hcidisp_mfr_str(v)) {
    HCIDispLine("%40s : %u (0x%04x) [%s]", label, v, v, n);
  } else {
    HCIDispLine("%40s : %u (0x%04x)", label, v, v);
  }
  return true;
}

bool HCIDispEarlyLossReason(const char* label, hvp::ByteReader& r) {
  return u8_named(label, r, [](unsigned v) { return lookup(hcidisp_earlylossreason_str, v); });
}
bool HCIDispKeypress(const char* label, hvp::ByteReader& r) {
  return u8_named(label, r, [](unsigned v) { return lookup(hcidisp_keypress_str, v); });
}
bool HCIDispMitm(const char* label, hvp::ByteReader& r) {
  return u8_named(label, r, [](unsigned v) { return lookup(hcidisp_mitm_str, v); });
}

bool HCIDispKeyType(const char* label, hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  HCIDispLine("%40s : %s", label, hcidisp_link_key_type_str(r.u8()));
  return true;
}

// ---------------------------------------------------------------------------
// Array formatters

bool HCIDispArray1(const char* label, hvp::ByteReader& r, int n) {
  // Zero length has to be taken out first, because an empty view is the sign of a short reader and
  // would turn "nothing to show" into a failure.
  if (n <= 0) return true;
  auto b = r.view(static_cast<size_t>(n));
  if (b.empty()) return false;
  array_lines(label, b, true);
  return true;
}

bool HCIDispArray8(const char* label, hvp::ByteReader& r) { return reversed(label, r, 8); }
bool HCIDispArray10(const char* label, hvp::ByteReader& r) { return reversed(label, r, 10); }
bool HCIDispArray16(const char* label, hvp::ByteReader& r) { return reversed(label, r, 16); }
bool HCIDispArray32(const char* label, hvp::ByteReader& r) { return reversed(label, r, 32); }

bool HCIDispArray2(const char* label, hvp::ByteReader& r, int count) {
  if (count <= 0) return true;
  // The whole array is checked at once, so the reads in the loop need no test: a count of 3 needs
  // 6 bytes. The cast comes before the doubling to keep it out of int range.
  if (!r.has(static_cast<size_t>(count) * 2)) return r.skip(static_cast<size_t>(count) * 2);
  Line l;
  l.add("%40s : ", label);
  // The value is read as an argument even when the line is already full, so the reader ends past
  // the whole array although the text may be cut.
  for (int i = 0; i < count; ++i) l.add("%04x ", r.u16le());
  l.write();
  return true;
}

bool HCIDispSecret(const char* label, hvp::ByteReader& r, int n) {
  // The bytes are stepped over and not read into a line, so the log shows the label with nothing
  // after the colon. Key and PIN fields have to go through here to stay out of the trace.
  if (n < 0 || !r.skip(static_cast<size_t>(n))) {
    r.fail();
    return false;
  }
  HCIDispLine("%40s :", label);
  return true;
}

// The field takes 16 bytes whatever the PIN's real length, so pin_len is ignored and the reader
// ends at the next parameter.
bool HCIDispPinCode(const char* label, hvp::ByteReader& r, int /*pin_len*/) {
  return HCIDispSecret(label, r, 16);
}

// ---------------------------------------------------------------------------
// Structured formatters

bool HCIDispStatus(hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  if (const char* n = hcidisp_status_str(v)) {
    HCIDispLine("%40s : %s (0x%02x)", "Status", n, v);
  } else {
    HCIDispLine("%40s : ?? Unknown ?? (%02x)", "Status", v);
  }
  return true;
}

bool HCIDispLinkPolicySetting(const char* label, hvp::ByteReader& r) {
  if (!r.has(2)) return r.skip(2);
  uint16_t v = r.u16le();
  HCIDispLine("%40s : 0x%04x", label, v);
  // Looks at the four named bits alone: 0x0005 lists the switch and sniff lines, while 0x0010
  // counts as all disabled, with its higher bit visible just in the hex value.
  if ((v & 0xF) == 0) {
    cont_line("Disable All LM Modes");
    return true;
  }
  static constexpr const char* kBits[4] = {"Enable Master Slave Switch", "Enable Hold Mode", "Enable Sniff Mode",
                                           "Enable Park State"};
  for (int i = 0; i < 4; ++i) {
    if (v & (1u << i)) cont_line(kBits[i]);
  }
  return true;
}

namespace {

// One named bit of a packet type mask. Names are printed in table order, not in order of
// appearance in any packet.
struct PktBit {
  uint16_t bit;
  const char* name;
  bool edr;  // named "No_<name>" when set, "<name>" when clear
};

bool pkt_types(const char* label, hvp::ByteReader& r, const PktBit* bits, size_t n) {
  if (!r.has(2)) return r.skip(2);
  uint16_t v = r.u16le();
  Line l;
  l.add("%40s : 0x%04x ( ", label, v);
  for (size_t i = 0; i < n; ++i) {
    // The edr bits work the other way round, so they are named in both states: a clear 0x0002 in
    // the ACL table prints "2-DH1" and a set one "No_2-DH1". The other bits are named when set and
    // left out when clear.
    bool set = (v & bits[i].bit) != 0;
    if (bits[i].edr) {
      l.add("%s%s ", set ? "No_" : "", bits[i].name);
    } else if (set) {
      l.add("%s ", bits[i].name);
    }
  }
  l.add(")");
  l.write();
  return true;
}

}  // namespace

bool HCIDispPktType(const char* label, hvp::ByteReader& r) {
  static constexpr PktBit kSco[] = {{0x0020, "HV1", false}, {0x0040, "HV2", false}, {0x0080, "HV3", false}};
  static constexpr PktBit kAcl[] = {
      {0x0002, "2-DH1", true}, {0x0004, "3-DH1", true}, {0x0008, "DM1", false}, {0x0010, "DH1", false},
      {0x0100, "2-DH3", true}, {0x0200, "3-DH3", true}, {0x0400, "DM3", false}, {0x0800, "DH3", false},
      {0x1000, "2-DH5", true}, {0x2000, "3-DH5", true}, {0x4000, "DM5", false}, {0x8000, "DH5", false}};
  if (!r.has(2)) return r.skip(2);
  hvp::ByteReader peek = r;
  // Any of the three SCO bits selects the SCO table; otherwise the ACL one is used. 0x0080 prints
  // HV3, and 0xCC18 has none of them, so it lists DM1 to DH5 with the edr names between. The peek
  // uses a copy because pkt_types reads the field again.
  bool sco = (peek.u16le() & 0x00E0) != 0;
  return sco ? pkt_types(label, r, kSco, std::size(kSco)) : pkt_types(label, r, kAcl, std::size(kAcl));
}

bool HCIDispEscoPktType(const char* label, hvp::ByteReader& r) {
  // The bit positions differ from those of HCIDispPktType: HV1 is 0x0001 here and 0x0020 there, so
  // the tables cannot be shared.
  static constexpr PktBit kEsco[] = {{0x0001, "HV1", false},  {0x0002, "HV2", false},  {0x0004, "HV3", false},
                                     {0x0008, "EV3", false},  {0x0010, "EV4", false},  {0x0020, "EV5", false},
                                     {0x0040, "2-EV3", true}, {0x0080, "3-EV3", true}, {0x0100, "2-EV5", true},
                                     {0x0200, "3-EV5", true}};
  return pkt_types(label, r, kEsco, std::size(kEsco));
}

// Page 0 is always eight octets, so the length is fixed here.
bool HCIDispLmpFeature(const char* label, hvp::ByteReader& r) { return HCIDispExtLmpFeature(label, r, 8, 0); }

bool HCIDispExtLmpFeature(const char* label, hvp::ByteReader& r, int len, int page) {
  if (len <= 0) return true;
  auto b = r.view(static_cast<size_t>(len));
  if (b.empty()) return false;
  array_lines(label, b, false);
  // The hex lines show all len bytes, but names are looked up for the first eight at most.
  feature_names(b.first(b.size() < 8 ? b.size() : 8), page);
  return true;
}

bool HCIDispLocalSuppCommands(const char* label, hvp::ByteReader& r, int len) {
  if (len <= 0) return true;
  auto b = r.view(static_cast<size_t>(len));
  if (b.empty()) return false;
  array_lines(label, b, false);
  // Each set bit with a name gets a line of its own: octet 0 holding 0x21 lists "Inquiry" for bit
  // 0 and "Disconnect" for bit 5.
  for (size_t o = 0; o < b.size(); ++o) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((b[o] & (1u << bit)) == 0) continue;
      if (const char* n = hcidisp_supp_cmd_str(static_cast<int>(o), bit)) cont_line(n);
    }
  }
  return true;
}

// The filter type decides whether a condition byte follows, and the condition decides which fields
// come after it, so the parameters are read step by step instead of by a fixed size.
bool HCIDispEvtFilter(hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t type = r.u8();
  auto kv = [](const char* label, const char* text) { HCIDispLine("%40s : %s", label, text); };
  auto condition = [&]() -> int {
    if (!r.has(1)) {
      r.skip(1);
      // Outside the range of a byte, so a missing condition matches none of the branches, nothing
      // more is printed and r.ok() decides the result.
      return -1;
    }
    return r.u8();
  };
  switch (type) {
    case 0:
      kv("Filter Type", "Clear All (0)");
      // Clear All carries no condition, so the reader stops right after the type.
      return true;
    case 1: {
      kv("Filter Type", "Inquiry Result (1)");
      int c = condition();
      if (c == 0) {
        kv("Condition Type", "New Device (0)");
      } else if (c == 1) {
        kv("Condition Type", "Device of Specific Class Responded");
        // The mask is read just when the class was there, so one short field ends the display.
        HCIDispDevClass("Device Class", r) && HCIDispDevClass("Device Class Mask", r);
      } else if (c == 2) {
        kv("Condition Type", "Device of Specific BD_ADDR Responded");
        HCIDispBdAddr("BD Addr", r);
      } else if (c > 0) {
        HCIDispLine("%40s : ?? Unknown ?? (%d)", "Condition Type", c);
      }
      return r.ok();
    }
    case 2: {
      kv("Filter Type", "Conn. setup (2)");
      int c = condition();
      if (c == 0) {
        kv("Condition Type", "Accept all connections (0)");
        // With this condition the accept byte follows at once. For a device class six bytes of
        // class and mask come first, and for an address its six bytes.
        HCIDisp1("Auto accept (1 = no, 2 = yes [role sw disabled], 3 = yes [role sw enabled])", r);
      } else if (c == 1) {
        kv("Condition Type", "Accept conn. from specific dev class (1)");
        HCIDispDevClass("Device Class", r) && HCIDispDevClass("Device Class Mask", r) &&
            HCIDisp1("Auto accept (1 = no, 2 = yes)", r);
      } else if (c == 2) {
        kv("Condition Type", "Accept conn. from specific BD_ADDR (2)");
        HCIDispBdAddr("BD Addr", r) && HCIDisp1("Auto accept (1 = no, 2 = yes)", r);
      } else if (c > 0) {
        HCIDispLine("%40s : ?? Unknown ?? (%d)", "Condition Type", c);
      }
      return r.ok();
    }
    default:
      // The layout after an unknown type is not known, so the remaining bytes stay unread and are
      // left to the caller.
      HCIDispLine("%40s : ?? Unknown ?? (%d)", "Filter Type", type);
      return true;
  }
}

bool HCIDispLinkKeyNotification(hvp::ByteReader& r) {
  // Takes 6 + 16 + 1 = 23 bytes. The key itself is skipped by HCIDispSecret, so the trace shows
  // the address and the key's type.
  return HCIDispBdAddr("BD_ADDR of remote", r) && HCIDispSecret("Link Key", r, 16) &&
         HCIDispKeyType("Key Type", r);
}

bool HCIDispAMPStatus(hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  const char* n = lookup(hcidisp_ampstatus_str, v);
  HCIDispLine("%40s : %u %s", "Controller Status", v, n != nullptr ? n : "");
  return true;
}

bool HCIDispAMPCtrlType(hvp::ByteReader& r) {
  if (!r.has(1)) return r.skip(1);
  uint8_t v = r.u8();
  const char* n = lookup(hcidisp_ampctrltype_str, v);
  HCIDispLine("%40s : %u %s", "AMP Type", v, n != nullptr ? n : "");
  return true;
}

bool HCIDispExtFlowSpec(int direction, hvp::ByteReader& r) {
  // One check covers the whole block, 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes. That is why the results of
  // the calls below are not tested and the service type is read directly.
  if (!r.has(16)) return r.skip(16);
  HCIDispLine("%s", "");
  HCIDispLine("%35s%s :", "Extended Flow Spec", direction != 0 ? " (Tx)" : " (Rx)");
  HCIDisp1("Identifier", r);
  uint8_t st = r.u8();
  const char* n = lookup(hcidisp_extflowspec_str, st);
  HCIDispLine("%40s : %u (0x%02x)%s%s", "Service Type", st, st, n != nullptr ? " " : "", n != nullptr ? n : "");
  HCIDisp2("Max SDU Size", r);
  HCIDisp4("SDU Inter-Arrival Time (usecs)", r);
  HCIDisp4("Access Latency (usecs)", r);
  HCIDisp4("Flush Timeout (usecs)", r);
  return true;
}

bool HCIDispEIR(hvp::ByteReader& r, int len) {
  if (len < 0) len = 0;
  // Takes the smaller of len and the bytes present, so neither a wrong length nor a short packet
  // lets the walk leave the response.
  size_t total = static_cast<size_t>(len) < r.remaining() ? static_cast<size_t>(len) : r.remaining();
  hvp::ByteReader e = r.sub(total);
  HCIDispLine("%40s", "Extended Inquiry Response");
  while (e.has(1)) {
    uint8_t l = e.u8();
    // A zero length ends the data; what follows is padding. It also means l is at least 1 below,
    // so l - 1u cannot wrap.
    if (l == 0) break;
    uint8_t type = e.has(1) ? e.u8() : 0;
    // The length counts the type byte, so the data is one byte less, cut to what is left: l = 5
    // with 3 bytes remaining takes 3. The line below still prints the declared 5.
    size_t dn = l - 1u < e.remaining() ? l - 1u : e.remaining();
    auto d = e.view(dn);
    HCIDispLine("%40s : Length = %d, Type = 0x%02X", eir_type_name(type), l, type);
    hvp::ByteReader dr(d);
    switch (type) {
      case 0x02:
      case 0x03:
        // Takes whole 16-bit values; an odd byte at the end is ignored.
        while (dr.has(2)) {
          uint16_t u = dr.u16le();
          const char* n = uuid_service_name_str(u);
          HCIDispLine("%40s :  0x%04X %s", "", u, n != nullptr ? n : "");
        }
        break;
      case 0x04:
      case 0x05:
        while (dr.has(4)) {
          uint32_t u = dr.u32le();
          // Only values that fit 16 bits are looked up, so 0x0000110B finds the name of 0x110B.
          // Larger ones print "Unknown", and a small one that is not listed prints no name.
          const char* n = u <= 0xFFFF ? uuid_service_name_str(static_cast<uint16_t>(u)) : "Unknown";
          HCIDispLine("%40s :  0x%08X %s", "", u, n != nullptr ? n : "");
        }
        break;
      case 0x06:
      case 0x07:
        while (dr.has(16)) {
          uint8_t msb[16];
          // Sent low byte first. Reversing serves both uses below: the digits print from the high
          // end, and uuid128_is_base16 expects that order.
          dr.bytes_reversed(msb, 16);
          Line line;
          line.add("%40s :  0x", "");
          for (uint8_t b : msb) line.add("%02X", b);
          uint16_t u16 = 0;
          const char* n = "Unknown";
          if (uuid128_is_base16(msb, &u16)) {
            n = uuid_service_name_str(u16);
            // A number on the base but not listed prints without a name, while "Unknown" is kept
            // for values off the base.
            if (n == nullptr) n = "";
          }
          line.add(" %s", n);
          line.write();
        }
        break;
      case 0x0A:
        // The level is a signed byte, so 0xFC prints as -4dBm.
        if (dr.has(1)) HCIDispLine("%40s :  power = %ddBm", "", static_cast<int8_t>(dr.u8()));
        // Type and level account for a length of 2; anything above that is extra, so a length of 5
        // reports 3 bytes. The count is the declared one, while the dump shows the bytes present
        // after the level.
        if (l > 2) {
          HCIDispLine("%40s :  unknown extra %d bytes", "", l - 2);
          eir_dump(dr.rest());
        }
        break;
      default:
        // Types without a case of their own, names and flags among them, are dumped as hex and
        // text.
        eir_dump(d);
        break;
    }
  }
  return r.ok();
}
