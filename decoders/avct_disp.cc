// AVCTP and AV/C decoder: the AVCTP header, the AV/C frame header and the
// unit-info, subunit-info and pass-through operands. Vendor-dependent frames
// and browsing PDUs go to the AVRCP decoder.
#include "decoders/avct_disp_int.h"
#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"
#include "runtime/gki/scrutil.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Decodes one AVCTP packet into trace lines under the log lock. RPC_DispAvct prints the transport
// header, dumps continuation and end fragments as raw bytes, and hands packets with layer_specific
// 2 to avctdisp_browse. Other packets are read as AV/C frames and dispatched on the opcode.
// Helpers that take a ByteReader by value leave the caller's position alone, while those that take
// a reference move it past what they read. The functions outside the anonymous namespace supply
// names, text conversion and dumps that can be linked from other files.
constexpr const char* avctdisp_cr[] = {"COMMAND", "RESPONSE"};
constexpr const char* avctdisp_pkt_type[] = {"SINGLE", "START", "CONT", "END"};
// Minimum packet length for each packet type, in the order of the table above. SINGLE needs the
// header byte and a two-byte pid, START has one more byte before the pid, and CONT and END need
// only the header byte.
constexpr int avctdisp_pkt_type_len[] = {3, 4, 1, 1};
// Indexed by the low four bits of the first AV/C byte, so it must keep 16 entries. Values 0 to 7
// are printed as a ctype and 8 to 15 as a response. Index 12, IMPLEMENTED/STABLE, is the one
// RPC_DispAvct tests before decoding info operands.
constexpr const char* avctdisp_avrc_cmd_type[] = {
    "CONTROL",  "STATUS",   "SPECIFIC INQUIRY", "NOTIFY",        "GENERAL INQUIRY",    "RESERVED",
    "RESERVED", "RESERVED", "NOT IMPLEMENTED",  "ACCEPTED",      "REJECTED",           "IN TRANSITION",
    "IMPLEMENTED/STABLE",   "CHANGED",          "RESERVED",      "INTERIM"};
constexpr const char* avctdisp_avrc_pass_state[] = {"PRESS", "RELEASE"};

// Takes the upper five bits of a subunit byte, already shifted down, so t runs from 0 to 31.
const char* avctdisp_avrc_subunit_type(uint8_t t) {
  switch (t) {
    case 0: return "MONITOR";
    case 1: return "AUDIO";
    case 2: return "PRINTER";
    case 3: return "DISC";
    case 4: return "TAPE RECORDER/PLAYER";
    case 5: return "TUNER";
    case 6: return "CA";
    case 7: return "CAMERA";
    case 9: return "PANEL";
    case 10: return "BULLETIN BOARD";
    case 11: return "CAMERA STORAGE";
    case 28: return "VENDOR UNIQUE";
    case 30: return "SUBUNIT TYPE EXT.";
    case 31: return "UNIT";
    default: return "?UNKNOWN?";
  }
}

// RPC_DispAvct tests for these same four opcodes before calling this. An opcode added here must be
// added to that test as well, or its name will not be printed.
const char* opcode_name(uint8_t op) {
  switch (op) {
    case 0x00: return "VENDOR DEPENDENT";
    case 0x30: return "UNIT INFO";
    case 0x31: return "SUBUNIT INFO";
    case 0x7C: return "PASS THROUGH";
    default: return "";
  }
}

// Expects the seven-bit operation id with the press/release bit removed. Digits and function keys
// are contiguous ranges and are looked up by offset: 0x25 gives digits[5], and 0x71 gives F1.
const char* pass_op_name(uint8_t id) {
  static constexpr const char* digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  static constexpr const char* fkeys[] = {"F1", "F2", "F3", "F4", "F5"};
  if (id >= 0x20 && id <= 0x29) return digits[id - 0x20];
  if (id >= 0x71 && id <= 0x75) return fkeys[id - 0x71];
  switch (id) {
    case 0x00: return "SELECT";
    case 0x01: return "UP";
    case 0x02: return "DOWN";
    case 0x03: return "LEFT";
    case 0x04: return "RIGHT";
    case 0x05: return "RIGHT-UP";
    case 0x06: return "RIGHT-DOWN";
    case 0x07: return "LEFT-UP";
    case 0x08: return "LEFT-DOWN";
    case 0x09: return "ROOT MENU";
    case 0x0A: return "SETUP MENU";
    case 0x0B: return "CONTENTS MENU";
    case 0x0C: return "FAVORITE MENU";
    case 0x0D: return "EXIT";
    case 0x2A: return "DOT";
    case 0x2B: return "ENTER";
    case 0x2C: return "CLEAR";
    case 0x30: return "CHANNEL UP";
    case 0x31: return "CHANNEL DOWN";
    case 0x32: return "PREVIOUS CHANNEL";
    case 0x33: return "SOUND SELECT";
    case 0x34: return "INPUT SELECT";
    case 0x35: return "DISPLAY INFORMATION";
    case 0x36: return "HELP";
    case 0x37: return "PAGE UP";
    case 0x38: return "PAGE DOWN";
    case 0x40: return "POWER";
    case 0x41: return "VOLUME UP";
    case 0x42: return "VOLUME DOWN";
    case 0x43: return "MUTE";
    case 0x44: return "PLAY";
    case 0x45: return "STOP";
    case 0x46: return "PAUSE";
    case 0x47: return "RECORD";
    case 0x48: return "REWIND";
    case 0x49: return "FAST FORWARD";
    case 0x4A: return "EJECT";
    case 0x4B: return "FORWARD";
    case 0x4C: return "BACKWARD";
    case 0x50: return "ANGLE";
    case 0x51: return "SUBPICTURE";
    case 0x7E: return "VENDOR UNIQUE";
    default: return "?UNKNOWN?";
  }
}

}  // namespace

// Event ids start at 1, so event 13 reads names[12], VOLUME_CHANGE. Zero and anything above 13
// fall back to question marks.
const char* GetMetaEventDescr(uint8_t event) {
  static constexpr const char* names[] = {
      "PLAY_STATUS_CHANGE",    "TRACK_CHANGE",       "TRACK_REACHED_END", "TRACK_REACHED_START",
      "PLAY_POS_CHANGED",      "BATTERY_STATUS_CHANGE", "SYSTEM_STATUS_CHANGE", "APP_SETTING_CHANGE",
      "NOW_PLAYING_CHANGE",    "AVAL_PLAYERS_CHANGE", "ADDR_PLAYER_CHANGE", "UIDS_CHANGE",
      "VOLUME_CHANGE"};
  return event >= 1 && event <= 13 ? names[event - 1] : "?????";
}

// Indexed directly from 0. The placeholder at index 6 keeps the later names in position: without
// it, status 7 would no longer read BAD_DIR. The bound 0x16 is the last of the 23 entries and must
// move with the table.
const char* GetStatusCode(uint8_t status) {
  static constexpr const char* names[] = {
      "BAD_CMD",  "BAD_PARAM", "NOT_FOUND", "INTERNAL_ERR", "NO_ERROR",  "UID_CHANGED",   "?????",
      "BAD_DIR",  "NOT_DIR",   "NOT_EXIST", "BAD_SCOPE",    "BAD_RANGE", "UID_IS_DIR",    "IN_USE",
      "NOW_LIST_FULL", "SEARCH_NOT_SUP", "SEARCH_BUSY", "BAD_PLAYER_ID", "PLAYER_N_BR", "PLAYER_N_ADDR",
      "BAD_SEARCH_RES", "NO_AVAL_PLAYER", "ADDR_PLAYER_CHG"};
  return status <= 0x16 ? names[status] : "?????";
}

// The top bit is tested first, so every id from 0x80 up counts as an extension, whatever its low
// bits are.
const char* avct_disp_player_attr_name(uint8_t attr) {
  if (attr & 0x80) return "PLAYER_SETTING_MENU_EXTENSIONS";
  switch (attr) {
    case 1: return "PLAYER_SETTING_EQUALIZER";
    case 2: return "PLAYER_SETTING_REPEAT";
    case 3: return "PLAYER_SETTING_SHUFFLE";
    case 4: return "PLAYER_SETTING_SCAN";
    default: return "?????";
  }
}

// The meaning of a value depends on its attribute: value 2 is "ON" for the equalizer but
// single-track repeat for attribute 2. Values not listed under an attribute break out to the
// common fallback.
const char* avct_disp_player_value_name(uint8_t attr, uint8_t value) {
  switch (attr) {
    case 1:
      if (value == 1) return "Equalizer - OFF";
      if (value == 2) return "Equalizer - ON";
      break;
    case 2:
      if (value == 1) return "Repeat Mode - OFF";
      if (value == 2) return "Repeat Mode - Sing track repeat";
      if (value == 3) return "Repeat Mode - All track repeat";
      if (value == 4) return "Repeat Mode - Group repeat";
      break;
    case 3:
      if (value == 1) return "Shuffle - OFF";
      if (value == 2) return "Shuffle - All track shuffle";
      if (value == 3) return "Shuffle - Group Shuffle";
      break;
    case 4:
      if (value == 1) return "Scan - OFF";
      if (value == 2) return "Scan - All track scan";
      if (value == 3) return "Scan - Group Scan";
      break;
    default:
      break;
  }
  return "?????";
}

// Position is the key here, and it is not the pass-through id: Play is entry 40 in this table but
// operation 0x44 in pass_op_name. Inserting or removing an entry shifts all the names after it.
// Each text ends in a space, so several can be joined on one line without a separator.
const char* const avct_disp_feature_str[67] = {
    "Select ", "Up ", "Down ", "Left ", "Right ", "RightUp ", "RightDown ", "LeftUp ", "LeftDown ", "RootMenu ",
    "SetupMenu ", "ContentsMenu ", "FavoriteMenu ", "Exit ", "0 ", "1 ", "2 ", "3 ", "4 ", "5 ", "6 ", "7 ", "8 ",
    "9 ", "Dot ", "Enter ", "Clear ", "ChannelUp ", "ChannelDown ", "PreviousChannel ", "SoundSelect ",
    "InputSelect ", "DisplayInformation ", "Help ", "PageUp ", "PageDown ", "Power ", "VolumeUp ", "VolumeDown ",
    "Mute ", "Play ", "Stop ", "Pause ", "Record ", "Rewind ", "FastForward ", "Eject ", "Forward ", "Backward ",
    "Angle ", "Subpicture ", "F1 ", "F2 ", "F3 ", "F4 ", "F5 ", "VendorUnique ", "BasicGroupNavigation ",
    "AdvancedControlPlayer ", "Browsing ", "Searching ", "AddToNowPlaying ", "UIDsUniqueInPlayerTree ",
    "OnlyBrowsableWhenAddressed ", "OnlySearchableWhenAddressed ", "NowPlaying ", "UIDPersistency "};

// The reader is a copy, so dumping does not consume the caller's bytes.
void avct_disp_dump(ByteReader r, const char* label, int n) {
  // Negative counts must be cleared before the cast on the next line, where they would turn into
  // huge unsigned values. After both steps n lies between 0 and the bytes remaining.
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) > r.remaining()) n = static_cast<int>(r.remaining());
  auto v = r.view(static_cast<size_t>(n));
  scru_dump_hex(v.data(), label, n);
}

// The bytes are printed in packet order with no integer conversion, so host byte order plays no
// part. With fewer than eight bytes left, no line is printed.
void avct_disp_uid(ByteReader& r, const char* label, tBT_TRACE_TYPE trace) {
  uint8_t u[8];
  if (!r.bytes(u, 8)) return;
  say(trace, "                       %8s : %02x%02x%02x%02x-%02x%02x%02x%02x", label, u[0], u[1], u[2], u[3], u[4],
      u[5], u[6], u[7]);
}

// The format adds nothing between label and number, so the label must bring its own padding and
// colon.
void Disp32(tBT_TRACE_TYPE trace, ByteReader& r, const char* label) {
  uint32_t v = r.u32be();
  if (r.ok()) say(trace, "%s0x%08x hex - %u dec", label, v, v);
}

// Texts are converted to UTF-8 into a bounded buffer: at most 500 bytes of the
// packet are taken, whatever the length says, and the result always ends.
void avct_disp_text(ByteReader& r, uint16_t len, uint16_t charset, char (&out)[AVCT_DISP_TEXT_BUF]) {
  size_t take = len < AVCT_DISP_MAX_TEXT ? len : AVCT_DISP_MAX_TEXT;
  if (take > r.remaining()) take = r.remaining();
  // The conversion reads through a copy so that r still stands at the start of the text. The skip
  // below can then cover the full len rather than the shortened take: with len 600 and enough
  // data, 500 bytes are converted but r moves by 600 to the next field.
  ByteReader t = r;
  hvp::disp::text_to_utf8(t.view(take), charset, out, sizeof out);
  // When the packet holds less than len, the part present has still been converted, but the reader
  // is marked failed so that callers stop reading fields.
  if (!r.skip(len)) r.fail();
}

// Reads a big-endian 16-bit length and then the text. A text cut short by the packet is still
// printed, and r is left failed afterwards.
void avct_disp_str(const char* label, ByteReader& r, tBT_TRACE_TYPE trace, uint16_t charset) {
  uint16_t n = r.u16be();
  if (!r.ok()) return;
  say(trace, "%24s Length : %d", label, n);
  char text[AVCT_DISP_TEXT_BUF];
  avct_disp_text(r, n, charset, text);
  say(trace, "%31s : %s", label, text);
}

// Prints id/value pairs until num_attr pairs are done or the data runs out. count is tested only
// for zero; the real bound is what the reader still holds.
void avctdisp_trace_player_setting(uint8_t num_attr, ByteReader r, int count, tBT_TRACE_TYPE trace) {
  if (count == 0 || num_attr == 0) return;
  for (int i = 0;; ++i) {
    // Measured before the pair is read, so a value of 2 or less at the bottom of the loop means
    // this pair was the last. With num_attr 3 and only four bytes, left is 4 and then 2, and the
    // loop ends after two pairs.
    const size_t left = r.remaining();
    uint8_t id = r.u8();
    uint8_t val = r.u8();
    if (!r.ok()) return;
    // The value byte has already been read, so the next pair stays aligned even though this value
    // is not printed. Id 0 is not caught here and takes the other branch, where its name prints as
    // question marks.
    if (id >= 5 && id <= 127) {
      say(trace, "                    Attr ID[%2d] : 0x%02x - Unsupported Attribute ID!", i, id);
    } else {
      say(trace, "                    Attr ID[%2d] : 0x%02x - %s", i, id, avct_disp_player_attr_name(id));
      // Only these four attributes have value names; for others, such as extension ids from 0x80
      // up, the number is printed alone.
      if (id >= 1 && id <= 4) {
        say(trace, "                 Attr Value[%2d] : 0x%02x - %s", i, val, avct_disp_player_value_name(id, val));
      } else {
        say(trace, "                 Attr Value[%2d] : 0x%02x", i, val);
      }
    }
    if (left <= 2 || i + 1 >= num_attr) return;
  }
}

void avctdisp_passthrough(ByteReader ops, int count, uint8_t /*code*/, tBT_TRACE_TYPE trace) {
  // The operation byte and the length byte are both required.
  if (count < 2) {
    say(trace, "           Bad length!");
    return;
  }
  uint8_t b0 = ops.u8();
  uint8_t len = ops.u8();
  if (!ops.ok()) return;
  // One byte holds both fields: 0xC4 splits into id 0x44, PLAY, and state 1, RELEASE.
  const uint8_t id = b0 & 0x7F;
  const uint8_t state = b0 >> 7;
  say(trace, "                   operation_id : 0x%02x (%s)", id, pass_op_name(id));
  say(trace, "                 keypress state : %d (%s)", state, avctdisp_avrc_pass_state[state]);
  say(trace, "                         length : %d", len);
  // count includes the two bytes just read, so the operand data must be exactly count - 2 long. On
  // a mismatch the data is not dumped.
  if (len != count - 2) {
    say(trace, "           Length mismatch!");
  } else if (len != 0) {
    avct_disp_dump(ops, nullptr, len);
  }
  // ops still points at the operand data, since the dump above worked on a copy. The group
  // navigation operand is a three-byte company id and a two-byte operation, both big-endian, and
  // each is printed only if it could be read in full.
  if (id == 0x7E) {
    ByteReader d = ops;
    uint32_t company = d.u24be();
    if (d.ok()) say(trace, "                     Company ID : 0x%06x", company);
    uint16_t op = d.u16be();
    if (d.ok()) {
      say(trace, "            Navigation direction: [0x%x] - %s", op,
          op == 0 ? "Next Group" : op == 1 ? "Previous Group" : "?????");
    }
  }
}

void RPC_DispAvct(BT_HDR* p_buf, uint8_t is_recv) {
  if (p_buf == nullptr) return;
  // Held until the end of the function, so each early return below has its own unlock.
  BTDISP_LOCK_LOG();
  const tBT_TRACE_TYPE trace = bt_trace_type(TRACE_LAYER_AVP, 2, is_recv ? 6 : 5);
  const char* dir = is_recv ? "RECV" : "SEND";
  ByteReader r = hvp::disp::packet_reader(p_buf);
  const int len = p_buf->len;
  uint8_t b0 = r.u8();
  if (!r.ok()) {
    say(trace, "AVCTP %s - Bad length!", dir);
    BTDISP_UNLOCK_LOG();
    return;
  }
  // Header layout from the top: four bits of label, two of packet type, one of command/response
  // and one low bit. For example, 0x12 is label 1, SINGLE, RESPONSE, with the low bit clear.
  const int label = b0 >> 4;
  const int pt = (b0 >> 2) & 3;
  const int cr = (b0 >> 1) & 1;
  // Both formats take the same arguments in the same order. Only the name of the low bit differs:
  // ipid for SINGLE and START, rfa for CONT and END.
  say(trace, pt <= 1 ? "AVCTP %s - %s %s label:%d type:%d c/r:%d ipid:%d" : "AVCTP %s - %s %s label:%d type:%d c/r:%d rfa:%d",
      dir, avctdisp_cr[cr], avctdisp_pkt_type[pt], label, pt, cr, b0 & 1);
  // Must come before the reads below, which do not check the reader after taking the START byte
  // and the pid.
  if (len < avctdisp_pkt_type_len[pt]) {
    say(trace, "AVCTP %s - Bad length!", dir);
    BTDISP_UNLOCK_LOG();
    return;
  }
  // CONT and END fragments have no pid and no AV/C header, so what follows the first byte can only
  // be shown raw.
  if (pt >= 2) {
    if (len > 1) avct_disp_dump(r, "Fragment data", len - 1);
    BTDISP_UNLOCK_LOG();
    return;
  }
  if (pt == 1) say(trace, "                            nop : 0x%02x", r.u8());
  say(trace, "                            pid : 0x%04x", r.u16be());
  const int plen = static_cast<int>(r.remaining());
  // An AV/C frame needs three bytes before its operands. Leaving here guarantees that the three
  // reads below succeed and that count cannot be negative.
  if (plen <= 2) {
    BTDISP_UNLOCK_LOG();
    return;
  }
  if (p_buf->layer_specific == 2) {
    avctdisp_browse(r, plen, static_cast<uint8_t>(cr), trace);
    BTDISP_UNLOCK_LOG();
    return;
  }
  // Keeps the position of the first AV/C byte, because r moves past the three header bytes and the
  // default case dumps the frame whole.
  ByteReader frame = r;
  const uint8_t code = r.u8() & 0x0F;
  const uint8_t su = r.u8();
  const uint8_t op = r.u8();
  const int count = plen - 3;
  // For other opcodes these header lines are left out, and the default case shows the same bytes
  // in its dump.
  if (op == 0x00 || op == 0x30 || op == 0x31 || op == 0x7C) {
    say(trace, "AVRCP %s -             opcode : 0x%02x (%s)", dir, op, opcode_name(op));
    if (code > 7) {
      say(trace, "                       response : 0x%02x (%s)", code, avctdisp_avrc_cmd_type[code]);
    } else {
      say(trace, "                          ctype : 0x%02x (%s)", code, avctdisp_avrc_cmd_type[code]);
    }
    // The subunit byte is five bits of type over three bits of id: 0x48 gives type 9, PANEL, and
    // id 0.
    say(trace, "                   subunit_type : 0x%02x (%s)", su >> 3, avctdisp_avrc_subunit_type(su >> 3));
    say(trace, "                     subunit_id : 0x%02x", su & 7);
  }
  switch (op) {
    case 0x00:
      // The packet type goes along because a START packet holds only the first part of its
      // message.
      avctdisp_vendor(r, count, code, trace, static_cast<uint8_t>(pt));
      break;
    case 0x30:
      // Five bytes cover the decoded fields: one operand, one unit byte and a three-byte company
      // id.
      if (count < 5) {
        say(trace, "           Bad length!");
      } else if (code == 12) {
        ByteReader o = r;
        uint8_t o0 = o.u8();
        uint8_t o1 = o.u8();
        uint32_t company = o.u24be();
        say(trace, "                     operand[0] : 0x%02x", o0);
        say(trace, "                      unit_type : 0x%02x (%s)", o1 >> 3, avctdisp_avrc_subunit_type(o1 >> 3));
        say(trace, "                           unit : %d", o1 & 7);
        say(trace, "                     company_id : 0x%06x", company);
      } else {
        // Without the IMPLEMENTED/STABLE response code the operands are not split into fields,
        // only dumped.
        avct_disp_dump(r, nullptr, count);
      }
      break;
    case 0x31:
      if (count < 5) {
        say(trace, "           Bad length!");
      } else {
        ByteReader o = r;
        uint8_t o0 = o.u8();
        // Page is taken from bits 4 to 6 and the extension code from bits 0 to 2, so 0x07 prints
        // page 0 and extension code 7.
        say(trace, "                           page : %d", (o0 >> 4) & 7);
        say(trace, "                 extension_code : %d", o0 & 7);
        if (code == 12) {
          uint8_t o1 = o.u8();
          say(trace, "                   subunit_type : 0x%02x (%s)", o1 >> 3, avctdisp_avrc_subunit_type(o1 >> 3));
          say(trace, "                 max_subunit_id : %d", o1 & 7);
          // The amount subtracted from count equals the operand bytes already taken from o: two
          // here, one in the other branch. The dump therefore covers exactly what has not been
          // printed yet.
          avct_disp_dump(o, nullptr, count - 2);
        } else {
          avct_disp_dump(o, nullptr, count - 1);
        }
      }
      break;
    case 0x7C:
      avctdisp_passthrough(r, count, code, trace);
      break;
    default:
      avct_disp_dump(frame, "AVRCP Command/Response Message Info:", plen);
      break;
  }
  say(trace, "--");
  BTDISP_UNLOCK_LOG();
}
