// HCI field formatters and name tables, shared by the HCI command, event and
// data displays (and usable by any other decoder that wants the same names).
//
// Output: every line goes through ScrLog (trace type 7 << 16 | 2 << 8 |
// hci_trace_type). A value line is the label right-aligned in 40 columns, " : "
// and the value; a value that continues (bit lists) goes on lines that start
// with HCIDISP_CONT (41 spaces, a colon and a space) so values line up.
//
// Reading: a formatter reads its field from a hvp::ByteReader, which it
// advances past the field. A field is printed only when all of its bytes are
// in the reader; otherwise nothing is printed, the reader's error is set and
// the formatter returns false. Callers bound the reader to the bytes they were
// given, so no formatter can read past a packet.
//
// Secrets (link keys, PIN codes, out-of-band hash and randomizer, passkeys)
// are printed as their label alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "runtime/gki/byte_io.h"

// ---------------------------------------------------------------------------
// Output

// Trace kinds of the HCI decoders (low byte of the trace type).
enum : uint8_t {
  HCI_TRACE_CMD_SENT = 11,
  HCI_TRACE_ACL_SENT = 13,
  HCI_TRACE_EVT = 15,
  HCI_TRACE_ACL_RCVD = 16,
  HCI_TRACE_SCO_SENT = 18,
  HCI_TRACE_SCO_RCVD = 19,
};
// Kind of the packet being printed; set by each decoder before its first
// line. Shared by every thread that decodes (only passed to the line writer).
extern std::atomic<uint8_t> hci_trace_type;

// Continuation-line prefix: 41 spaces, ':' and a space.
inline constexpr const char HCIDISP_CONT[] = "                                         : ";
// Longest line the formatters build (ScrLog cuts at 1011 characters anyway).
constexpr int HCIDISP_LINE_MAX = 1024;

// Formats one line and writes it with ScrLog under the current HCI kind.
void HCIDispLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the packet separator "--".
void HCIDispSeparator();

// Copies at most n bytes of text from p into out (size out_size, always
// terminated), stopping at the first NUL; control characters and DEL are
// written as "\xHH" so that outside text cannot forge log lines. Returns the
// number of text bytes taken from p (before the NUL), escaping aside.
int HCIDispEscapeText(const uint8_t* p, int n, char* out, int out_size);

// ---------------------------------------------------------------------------
// Name tables. Every lookup returns nullptr for a value with no name.

// HCI status / error codes 0x00..0x39.
constexpr int HCIDISP_NUM_STATUS = 58;
extern const std::array<const char*, HCIDISP_NUM_STATUS> hcidisp_status_name;
const char* hcidisp_status_str(uint8_t code);

// Company identifiers 0..87 (upper-case short forms).
constexpr int HCIDISP_NUM_MFR = 88;
extern const std::array<const char*, HCIDISP_NUM_MFR> hcidisp_mfr_name;
const char* hcidisp_mfr_str(uint16_t company);

// Modes 0..3: "Active", "Hold", "Sniff", "Park".
extern const std::array<const char*, 4> hcidisp_mode_name;
// IO capabilities 0..3.
extern const std::array<const char*, 4> hcidisp_io_capability;
// AMP controller status 0..6, with parentheses: "(Powered Down)", ...
extern const std::array<const char*, 7> hcidisp_ampstatus_str;
// AMP controller type 0..2: "(BR/EDR)", "(802.11)", "(ECMA-368)".
extern const std::array<const char*, 3> hcidisp_ampctrltype_str;
// Early link-loss reason 0..4: "(Unknown)", ...
extern const std::array<const char*, 5> hcidisp_earlylossreason_str;
// Keypress notification type 0..4: "(entry started)", ...
extern const std::array<const char*, 5> hcidisp_keypress_str;
// Authentication (MITM) requirement 0..5: "(no)", "(req)", ...
extern const std::array<const char*, 6> hcidisp_mitm_str;
// Flow-spec service type 0..2: "(No traffic)", "(Best effort)", "(Guaranteed)".
extern const std::array<const char*, 3> hcidisp_extflowspec_str;
// Link key type 0..6 ("Combination (0x00)", ...); "Illegal" for any other.
const char* hcidisp_link_key_type_str(uint8_t type);
// EIR data type name; "Unknown Type" for a type with no name (never null).
const char* eir_type_name(uint8_t type);

// Service-class names by 16-bit UUID (SDP and EIR).
struct tUUID_SERVICE_NAME {
  uint16_t uuid;
  const char* name;
};
constexpr int UUID_SERVICE_NAME_ROWS = 69;
// The rows, then an end row {0, ""}.
extern const std::array<tUUID_SERVICE_NAME, UUID_SERVICE_NAME_ROWS + 1> uuid_service_name;
const char* uuid_service_name_str(uint16_t uuid);
// True when the 16 bytes (most significant first) are the Bluetooth base UUID
// 00000000-0000-1000-8000-00805F9B34FB with only its 16-bit field (bytes 2
// and 3) filled in; *uuid16 then holds that field.
bool uuid128_is_base16(const uint8_t msb_first[16], uint16_t* uuid16);

// LMP feature bit name, page 0: octet 0..7, bit 0..7. Page 1 names only
// octet 0 bit 0. Other pages name nothing.
const char* hcidisp_lmp_feature_str(int page, int octet, int bit);
// Supported-commands bit name: octet 0..20, bit 0..7 (nothing above octet 20).
const char* hcidisp_supp_cmd_str(int octet, int bit);

// ---------------------------------------------------------------------------
// Value formatters: (label, reader). Each prints one line (or nothing and
// false when the field is not all there) and advances past the field.

bool HCIDisp1(const char* label, hvp::ByteReader& r);    // "%40s : %u (0x%02x)"
bool HCIDispI1(const char* label, hvp::ByteReader& r);   // "%40s : %d (0x%02x)"
bool HCIDisp2(const char* label, hvp::ByteReader& r);    // "%40s : %u (0x%04x)"
bool HCIDisp4(const char* label, hvp::ByteReader& r);    // "%40s : %u (0x%08x)"
bool HCIDispBdAddr(const char* label, hvp::ByteReader& r);    // xx-xx-xx-xx-xx-xx, last byte first
bool HCIDispDevClass(const char* label, hvp::ByteReader& r);  // xx-xx-xx, last byte first
bool HCIDispLap(const char* label, hvp::ByteReader& r);       // xx-xx-xx, last byte first
// 248-byte name field: text to its first NUL and its length plus one.
bool HCIDispName(const char* label, hvp::ByteReader& r);
// NUL-terminated text; advances its length plus one (false when no NUL).
bool HCIDispString(const char* label, hvp::ByteReader& r);
bool HCIDispMode(const char* label, hvp::ByteReader& r);   // "%40s : %u (%s)"
bool HCIDispIOCap(const char* label, hvp::ByteReader& r);  // "%40s : 0x%02x [%s]"
bool HCIDispMfr(const char* label, hvp::ByteReader& r);    // "%40s : %u (0x%04x) [%s]"
bool HCIDispEarlyLossReason(const char* label, hvp::ByteReader& r);
bool HCIDispKeypress(const char* label, hvp::ByteReader& r);
bool HCIDispMitm(const char* label, hvp::ByteReader& r);
// Link key type: "%40s : %s" with the key-type name.
bool HCIDispKeyType(const char* label, hvp::ByteReader& r);

// ---------------------------------------------------------------------------
// Array formatters.

// n bytes, 16 a line; continuation lines are labelled with the count shown so
// far ("%02X"). Nothing for n <= 0.
bool HCIDispArray1(const char* label, hvp::ByteReader& r, int n);
// 8, 10, 16, 32 bytes on one line, last byte first.
bool HCIDispArray8(const char* label, hvp::ByteReader& r);
bool HCIDispArray10(const char* label, hvp::ByteReader& r);
bool HCIDispArray16(const char* label, hvp::ByteReader& r);
bool HCIDispArray32(const char* label, hvp::ByteReader& r);
// count 16-bit elements, "%04x " each, one line.
bool HCIDispArray2(const char* label, hvp::ByteReader& r, int count);
// Secret fields: the label alone ("%40s :"); advance n bytes (PIN: always 16).
bool HCIDispSecret(const char* label, hvp::ByteReader& r, int n);
bool HCIDispPinCode(const char* label, hvp::ByteReader& r, int pin_len);

// ---------------------------------------------------------------------------
// Structured formatters.

// "Status : <name> (0xNN)"; "?? Unknown ?? (NN)" from 0x3A on.
bool HCIDispStatus(hvp::ByteReader& r);
// u16 policy and one continuation line per mode bit (or "Disable All LM Modes").
bool HCIDispLinkPolicySetting(const char* label, hvp::ByteReader& r);
// ACL (or SCO, when an HV bit is set) packet types: "0x%04x ( names )".
bool HCIDispPktType(const char* label, hvp::ByteReader& r);
bool HCIDispEscoPktType(const char* label, hvp::ByteReader& r);
// 8 feature bytes, then the named bits and the flow-control lag line.
bool HCIDispLmpFeature(const char* label, hvp::ByteReader& r);
// Feature page of len bytes (8); names by page (0 and 1 only).
bool HCIDispExtLmpFeature(const char* label, hvp::ByteReader& r, int len, int page);
// Supported-commands bit mask of len bytes (64): bytes, then named bits.
bool HCIDispLocalSuppCommands(const char* label, hvp::ByteReader& r, int len);
// Set Event Filter parameters (filter type, condition type, condition).
bool HCIDispEvtFilter(hvp::ByteReader& r);
// BD_ADDR of remote, Link Key (label only), Key Type.
bool HCIDispLinkKeyNotification(hvp::ByteReader& r);
// "Controller Status" / "AMP Type": "%40s : %u " and the name.
bool HCIDispAMPStatus(hvp::ByteReader& r);
bool HCIDispAMPCtrlType(hvp::ByteReader& r);
// Extended flow spec, 16 bytes: direction non-zero = Tx, 0 = Rx.
bool HCIDispExtFlowSpec(int direction, hvp::ByteReader& r);
// Extended inquiry response: walks the elements of len bytes (or what the
// reader holds, when less) and always advances past all of them.
bool HCIDispEIR(hvp::ByteReader& r, int len);
