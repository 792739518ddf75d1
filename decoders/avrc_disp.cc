// AVRCP metadata and browsing decoder, reached from the AVCTP decoder with the
// bytes after the AV/C header (vendor dependent) or the AVCTP header
// (browsing). Texts are converted from their character set to UTF-8 into a
// bounded buffer before they are printed.
#include "decoders/avct_disp_int.h"
#include "decoders/disp_text.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Names PDU ids for the vendor-dependent path, the browsing path and the target id of the
// continuation commands, so one table has the ids of both channels.
const char* pdu_name(uint8_t id) {
  switch (id) {
    case 0x10: return "GET_CAPABILITIES";
    case 0x11: return "LIST_PLAYER_APP_ATTR";
    case 0x12: return "LIST_PLAYER_APP_VALUES";
    case 0x13: return "GET_CUR_PLAYER_APP_VALUE";
    case 0x14: return "SET_PLAYER_APP_VALUE";
    case 0x15: return "GET_PLAYER_APP_ATTR_TEXT";
    case 0x16: return "GET_PLAYER_APP_VALUE_TEXT";
    case 0x17: return "INFORM_DISPLAY_CHARSET";
    case 0x18: return "INFORM_BATTERY_STATUS";
    case 0x20: return "GET_ELEMENT_ATTR";
    case 0x30: return "GET_PLAY_STATUS";
    case 0x31: return "REGISTER_NOTIFICATION";
    case 0x40: return "REQUEST_CONTINUATION_RSP";
    case 0x41: return "ABORT_CONTINUATION_RSP";
    case 0x50: return "SET_ABSOLUTE_VOLUME";
    case 0x60: return "SET_ADDRESSED_PLAYER";
    case 0x70: return "SET_BROWSED_PLAYER";
    case 0x71: return "GET_FOLDER_ITEMS";
    case 0x72: return "CHANGE_PATH";
    case 0x73: return "GET_ITEM_ATTRIBUTES";
    case 0x74: return "PLAY_ITEM";
    case 0x80: return "SEARCH";
    case 0x90: return "ADD_TO_NOW_PLAYING";
    case 0xA0: return "GENERAL_REJECT";
    default: return "?????";
  }
}

constexpr const char* MetaPktTypes[] = {"Non-fragmented", "Start Fragment", "Continue Fragment", "End Fragment"};

// The values are IANA character set numbers, 0x006A being 106. The same number is handed to the
// text converter.
const char* charset_name(uint16_t cs) {
  switch (cs) {
    case 0x006A: return "UTF-8";
    case 3: return "ASCII";
    case 1015: return "UTF-16";
    case 1017: return "UTF-32";
    default: return "?????";
  }
}
const char* media_attr_name(uint32_t a) {
  static constexpr const char* names[] = {"ATTR_ID_TITLE",     "ATTR_ID_ARTIST", "ATTR_ID_ALBUM",
                                          "ATTR_ID_TRACK_NUM", "ATTR_ID_NUM_TRACKS", "ATTR_ID_GENRE",
                                          "ATTR_ID_PLAYING_TIME"};
  // Ids start at 1. The lower bound matters as much as the upper one: a is unsigned, so 0 - 1
  // would index far past the table.
  return a >= 1 && a <= 7 ? names[a - 1] : "?????";
}
const char* play_status_name(uint8_t s) {
  static constexpr const char* names[] = {"PLAYSTATE_STOPPED", "PLAYSTATE_PLAYING", "PLAYSTATE_PAUSED",
                                          "PLAYSTATE_FWD_SEEK", "PLAYSTATE_REV_SEEK"};
  if (s == 0xFF) return "PLAYSTATE_ERROR";
  return s <= 4 ? names[s] : "?????";
}
const char* battery_name(uint8_t s) {
  static constexpr const char* names[] = {"NORMAL", "WARNING", "CRITICAL", "EXTERNAL", "FULLY CHARGED"};
  return s <= 4 ? names[s] : "?????";
}
const char* system_status_name(uint8_t s) {
  static constexpr const char* names[] = {"Power On", "Power Off", "Unplugged"};
  return s <= 2 ? names[s] : "?????";
}
const char* scope_name(uint8_t s) {
  static constexpr const char* names[] = {"PLAYER_LIST", "FILE_SYSTEM", "SEARCH", "NOW_PLAYING"};
  return s <= 3 ? names[s] : "?????";
}
const char* item_type_name(uint8_t t) {
  static constexpr const char* names[] = {"PLAYER", "FOLDER", "MEDIA"};
  // Item types count from 1, unlike folder types and scopes, which count from 0.
  return t >= 1 && t <= 3 ? names[t - 1] : "?????";
}
const char* folder_type_name(uint8_t t) {
  static constexpr const char* names[] = {"MIXED", "TITLES", "ALNUMS", "ARTISTS", "GENRES", "PLAYLISTS", "YEARS"};
  return t <= 6 ? names[t] : "?????";
}

// The three lines of a vendor-dependent text: character set, length, text.
// The reader moves past the text.
void text_lines(ByteReader& r, int idx, uint16_t cs, uint16_t len, tBT_TRACE_TYPE trace) {
  say(trace, "              Character Set[%2d] : %s", idx, charset_name(cs));
  say(trace, "              String Length[%2d] : %u", idx, len);
  // Sized for the longest converted text: 500 bytes of UTF-16 are 250 units of up to 3 bytes, 750
  // in all, and the constant adds 4.
  char text[AVCT_DISP_TEXT_BUF];
  // A text over the limit prints cut short, yet the reader still moves past all len bytes, so the
  // next attribute of a list starts at the right place. Callers test ok() afterwards, since a
  // short packet fails the reader here.
  avct_disp_text(r, len, cs, text);
  say(trace, "                 Text Value[%2d] : %s", idx, text);
}

void status_line(uint8_t s, tBT_TRACE_TYPE trace) {
  say(trace, "                     Status     : %u  %s", s, GetStatusCode(s));
}

// p is a copy bounded to the bytes present, and cmd picks between the two layouts an id can have.
// Counts come from the packet, so the loops stop at whichever ends first, the count or the data.
void vendor_params(ByteReader p, uint8_t pdu, bool cmd, uint8_t meta_pkt, tBT_TRACE_TYPE trace) {
  const int nparams = static_cast<int>(p.remaining());
  switch (pdu) {
    case 0x10: {
      uint8_t cap = p.u8();
      if (!p.ok()) return;
      if (cap == 2) {
        say(trace, "                  Capability ID : [0x02] COMPANY_ID");
      } else if (cap == 3) {
        say(trace, "                  Capability ID : [0x03] EVENTS_SUPPORTED");
      } else {
        say(trace, "                  Capability ID : [0x%x] ???", cap);
      }
      if (cmd) return;
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                     Num Values : %u", n);
      // nparams was taken before any read, so 2 means the capability id and the count alone, with
      // no values behind them.
      if (nparams <= 2) return;
      for (int i = 0; i < n && !p.empty(); ++i) {
        // The capability decides the entry width, 3 bytes for a company id and 1 for an event, so
        // an unknown capability has to end the list.
        if (cap == 2) {
          uint32_t c = p.u24be();
          if (!p.ok()) return;
          say(trace, "                           [%d] : 0x%06x", i, c);
        } else if (cap == 3) {
          uint8_t e = p.u8();
          say(trace, "                           [%d] : 0x%02x - %s", i, e, GetMetaEventDescr(e));
        } else {
          return;
        }
      }
      return;
    }
    case 0x11:
      // The command has no parameters to print. Its response has the shape of the value list, a
      // count and one byte per entry, so it falls through.
      if (cmd) return;
      [[fallthrough]];
    case 0x12: {
      if (pdu == 0x12 && cmd) {
        uint8_t a = p.u8();
        if (p.ok()) say(trace, "                        Attr ID : 0x%02x - %s", a, avct_disp_player_attr_name(a));
        return;
      }
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                     Num Values : %u", n);
      for (int i = 0; i < n && !p.empty(); ++i) {
        uint8_t v = p.u8();
        if (pdu == 0x11) {
          say(trace, "                  Attr ID[%2d] : 0x%02x - %s", i, v, avct_disp_player_attr_name(v));
        } else {
          say(trace, "     Supported Attr Value[%2d] : 0x%02x - %u", i, v, v);
        }
      }
      return;
    }
    case 0x13:
    case 0x14:
    case 0x15: {
      if (pdu == 0x14 && !cmd) return;
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                       Num Attr : %u", n);
      // GET has settings in its response and SET in its command, so the two share the settings
      // printer. The remaining forms go through the attribute id loop below.
      if ((pdu == 0x13 && !cmd) || pdu == 0x14) {
        avctdisp_trace_player_setting(n, p, static_cast<int>(p.remaining()), trace);
        return;
      }
      for (int i = 0; i < n && !p.empty(); ++i) {
        uint8_t a = p.u8();
        say(trace, "                    Attr ID[%2d] : 0x%02x - %s", i, a, avct_disp_player_attr_name(a));
        // Only the text response goes on after the id: the character set in 2 bytes, the text
        // length in 1, then the text.
        if (pdu == 0x15 && !cmd) {
          uint16_t cs = p.u16be();
          uint8_t len = p.u8();
          if (!p.ok()) return;
          text_lines(p, i, cs, len, trace);
          if (!p.ok() || p.empty()) return;
        }
      }
      return;
    }
    case 0x16: {
      // The command names one attribute and the values whose text is wanted; the response leaves
      // the attribute out and gives each value with its text.
      if (cmd) {
        uint8_t a = p.u8();
        uint8_t n = p.u8();
        if (!p.ok()) return;
        say(trace, "                        Attr ID : 0x%02x - %s ", a, avct_disp_player_attr_name(a));
        say(trace, "                     Num Values : %u", n);
        for (int i = 0; i < n && !p.empty(); ++i) say(trace, "                 Value [%2d] : 0x%02x ", i, p.u8());
        return;
      }
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                     Num Values : %u", n);
      for (int i = 0; i < n && !p.empty(); ++i) {
        uint8_t v = p.u8();
        uint16_t cs = p.u16be();
        uint8_t len = p.u8();
        if (!p.ok()) return;
        say(trace, "              Element Value[%2d] : 0x%08x ", i, v);
        text_lines(p, i, cs, len, trace);
        if (!p.ok() || p.empty()) return;
      }
      return;
    }
    case 0x17: {
      if (!cmd) return;
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                     Num Values : %u", n);
      // has(2) stops before half an entry, where a test for emptiness would let a single leftover
      // byte through.
      for (int i = 0; i < n && p.has(2); ++i) {
        say(trace, "             Character Set [%d] : %s", i, charset_name(p.u16be()));
      }
      return;
    }
    case 0x18: {
      if (!cmd) return;
      uint8_t s = p.u8();
      if (p.ok()) say(trace, "                         Status : %u - %s", s, battery_name(s));
      return;
    }
    case 0x20: {
      if (cmd) {
        // The 8-byte identifier is printed as two 32-bit halves, high one first. Disp32 moves the
        // reader, so the order of the two calls matters.
        Disp32(trace, p, "                        ID High : ");
        Disp32(trace, p, "                        ID Low  : ");
        uint8_t n = p.u8();
        if (!p.ok()) return;
        say(trace, "                     Num Values : %u", n);
        for (int i = 0; i < n && p.has(4); ++i) {
          uint32_t a = p.u32be();
          say(trace, "                   Element Attr : 0x%08x - %s", a, media_attr_name(a));
        }
        return;
      }
      // A fragment can start or stop inside an attribute, and no bytes are kept from one packet to
      // the next, so only an unfragmented response is taken apart. For the others the raw dump
      // made by avctdisp_vendor has to do.
      if (meta_pkt != 0) return;
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                     Num Values : %u", n);
      for (int i = 0; i < n && !p.empty(); ++i) {
        uint32_t a = p.u32be();
        uint16_t cs = p.u16be();
        // The length is 2 bytes here, against 1 in the player setting texts above; mixing the two
        // up would put the reader off by one for the rest of the list.
        uint16_t len = p.u16be();
        if (!p.ok()) return;
        say(trace, "               Element Attr[%2d] : 0x%08x - %s", i, a, media_attr_name(a));
        text_lines(p, i, cs, len, trace);
        if (!p.ok() || p.empty()) return;
      }
      return;
    }
    case 0x30: {
      if (cmd) return;
      Disp32(trace, p, "                    Song Length : ");
      Disp32(trace, p, "                  Song Position : ");
      uint8_t s = p.u8();
      if (p.ok()) say(trace, "                    Play Status : 0x%02x - %s", s, play_status_name(s));
      return;
    }
    case 0x31: {
      uint8_t e = p.u8();
      if (!p.ok()) return;
      say(trace, "                       Event ID : 0x%02x - %s", e, GetMetaEventDescr(e));
      // The command follows the event id with a time interval, whatever the event; only the
      // response has a layout that depends on it.
      if (cmd) {
        Disp32(trace, p, "                  Time Interval : ");
        return;
      }
      switch (e) {
        case 1: {
          uint8_t s = p.u8();
          if (p.ok()) say(trace, "                    Play Status : 0x%02x - %s", s, play_status_name(s));
          break;
        }
        case 2: avct_disp_uid(p, "Track ID", trace); break;
        case 5: Disp32(trace, p, "                   New Position : "); break;
        case 6: {
          uint8_t s = p.u8();
          if (p.ok()) say(trace, "                 Battery Status : 0x%02x - %s", s, battery_name(s));
          break;
        }
        case 7: {
          uint8_t s = p.u8();
          if (p.ok()) say(trace, "                  System Status : 0x%02x - %s", s, system_status_name(s));
          break;
        }
        case 8: {
          uint8_t n = p.u8();
          if (!p.ok()) break;
          say(trace, "                     Num Values : %u", n);
          avctdisp_trace_player_setting(n, p, static_cast<int>(p.remaining()), trace);
          break;
        }
        case 11: {
          uint16_t id = p.u16be();
          uint16_t uc = p.u16be();
          if (!p.ok()) break;
          say(trace, "                     Player ID  : %u", id);
          say(trace, "                    UID Counter : %u", uc);
          break;
        }
        case 12: {
          uint16_t uc = p.u16be();
          if (p.ok()) say(trace, "                    UID Counter : %u", uc);
          break;
        }
        case 13: {
          uint8_t v = p.u8();
          if (p.ok()) say(trace, "                         Volume : %u", v);
          break;
        }
        // Events without a case here, such as 3 and 4, end with the event line.
        default:
          break;
      }
      return;
    }
    case 0x40:
    case 0x41: {
      if (!cmd) return;
      uint8_t t = p.u8();
      if (p.ok()) say(trace, "                  Target PDU ID : [0x%02x] %s", t, pdu_name(t));
      return;
    }
    // Command and response have the same one-byte layout, so cmd isn't tested.
    case 0x50: {
      uint8_t v = p.u8();
      if (p.ok()) say(trace, "                         Volume : %u", v);
      return;
    }
    case 0x60:
    case 0x74:
    case 0x90: {
      // The responses of these three are a single status byte, which is why they share a case. Of
      // the commands, 0x60 has a player id and the other two a scope, a UID and a counter.
      if (!cmd) {
        uint8_t s = p.u8();
        if (p.ok()) status_line(s, trace);
        return;
      }
      if (pdu == 0x60) {
        uint16_t id = p.u16be();
        if (p.ok()) say(trace, "                     Player ID  : %u", id);
        return;
      }
      uint8_t sc = p.u8();
      if (!p.ok()) return;
      say(trace, "                          Scope : %u  %s", sc, scope_name(sc));
      avct_disp_uid(p, "     UID", trace);
      uint16_t uc = p.u16be();
      if (p.ok()) say(trace, "                    UID Counter : %u", uc);
      return;
    }
    default:
      return;
  }
}

}  // namespace

// count covers everything from the company id on: 3 bytes of company id, a 4-byte PDU header, then
// the parameters. The first two stages are each checked against count before they are read.
void avctdisp_vendor(ByteReader ops, int count, uint8_t code, tBT_TRACE_TYPE trace, uint8_t avct_pkt_type) {
  if (count <= 2) {
    say(trace, "           !!! Bad length !!!");
    return;
  }
  uint32_t company = ops.u24be();
  if (!ops.ok()) return;
  if (company == 0x001958) {
    say(trace, "                      CompanyID : METADATA COMPANY_ID");
  } else {
    say(trace, "                      CompanyID : 0x%06x", company);
  }
  if (count == 3) return;
  // Dumped before parsing, so the bytes are in the log even when the header or the parameters turn
  // out too short. The dump takes its reader by value, so ops stays at the PDU id.
  avct_disp_dump(ops, "Raw Vendor Data", count - 3);
  if (count - 3 < 4) return;
  uint8_t pdu = ops.u8();
  // Only the low two bits are used as the packet type; the mask also keeps the MetaPktTypes index
  // in range.
  uint8_t pkt = ops.u8() & 3;
  uint16_t plen = ops.u16be();
  if (!ops.ok()) return;
  say(trace, "Parsed Vendor Data:");
  say(trace, "                     PDU ID     : [0x%02x] %s", pdu, pdu_name(pdu));
  say(trace, "                     Pkt Type   : [0x%02x] %s", pkt, MetaPktTypes[pkt]);
  // 7 is the company id's 3 bytes plus the PDU header's 4: a count of 12 leaves 5.
  const int present = count - 7;
  // When AVCTP itself split the message, the declared length describes more than this packet
  // holds, so a difference is expected and not flagged.
  say(trace, "                     PDU Len    : %u  %s", plen,
      avct_pkt_type == 1 ? " AVCT Fragmented " : plen == present ? "" : " !! LEN MISMATCH !!");
  // The parameters are cut by what is present, not by plen, so a wrong declared length changes the
  // printed line and nothing else.
  ByteReader params = ops.sub(static_cast<size_t>(present));
  // A rejected response has an error code in place of the PDU's parameters, so it must not reach
  // vendor_params.
  if (code == 10) {
    uint8_t e = params.u8();
    if (params.ok()) say(trace, "                     Error Code : [0x%02x] %s", e, GetStatusCode(e));
    return;
  }
  if (code == 8) return;
  // Codes 0 to 7 are commands and higher ones responses. With 8 and 10 already handled, cmd is
  // false for 9 and for 11 and up.
  vendor_params(params, pdu, code <= 7, pkt, trace);
}

namespace {

void attr_ids(ByteReader& p, int n, tBT_TRACE_TYPE trace) {
  // has(4) ends the list before a partial id, so a count larger than the data does no more than
  // stop early.
  for (int i = 0; i < n && p.has(4); ++i) {
    uint32_t a = p.u32be();
    say(trace, "                   Attribute ID : 0x%08x - %s", a, media_attr_name(a));
  }
}

// One attribute of an item or item-attributes response: id, character set,
// value. False when the list must end.
bool attr_value(ByteReader& p, int i, const char* id_fmt, const char* cs_fmt, tBT_TRACE_TYPE trace) {
  uint32_t a = p.u32be();
  uint16_t cs = p.u16be();
  if (!p.ok()) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The formats come from the caller, whose index widths differ, and the compiler's check is off
  // here. id_fmt must take the index, the id and a name, cs_fmt the index, the character set and a
  // name, in that order.
  say(trace, id_fmt, i, a, media_attr_name(a));
  say(trace, cs_fmt, i, cs, charset_name(cs));
#pragma GCC diagnostic pop
  avct_disp_str("Attribute Value", p, trace, cs);
  // False is also the normal end: a last attribute that uses up the data has been printed by now,
  // and there is nothing left to read.
  return p.ok() && !p.empty();
}

// Moves the caller's reader from item to item. Known types are passed by reading their fields to
// the end, and ilen is only printed for them, so a field of the wrong width would shift all items
// after it.
void folder_items(ByteReader& p, uint16_t n, tBT_TRACE_TYPE trace) {
  for (int i = 0; i < n && !p.empty(); ++i) {
    ByteReader item_start = p;
    uint8_t type = p.u8();
    uint16_t ilen = p.u16be();
    if (!p.ok()) return;
    say(trace, "             Item Type/Len [%4d] : %u  %s / %u", i, type, item_type_name(type), ilen);
    if (type == 1) {
      uint16_t id = p.u16be();
      uint8_t major = p.u8();
      uint32_t sub = p.u32be();
      uint8_t state = p.u8();
      // mask has no initial value, so it must not be used before the ok() test below. That test
      // covers the 26 fixed bytes of a player item: 2 + 1 + 4 + 1 + 16 + 2.
      uint8_t mask[16];
      p.bytes(mask, 16);
      uint16_t cs = p.u16be();
      if (!p.ok()) return;
      say(trace, "                 Player ID [%4d] : %u", i, id);
      Line mj, sb;
      static constexpr const char* majors[] = {"AUDIO ", "VIDEO ", "BC_AUDIO ", "BC_VIDEO "};
      for (int b = 0; b < 4; ++b) {
        if (major & (1u << b)) mj.add("%s", majors[b]);
      }
      if (sub & 1) sb.add("AUDIO_BOOK ");
      if (sub & 2) sb.add("PODCAST ");
      say(trace, "            Type Major/Sub [%4d] : %u  %s/ %u  %s", i, major, mj.c_str(), sub, sb.c_str());
      say(trace, "                Play State [%4d] : %u  %s", i, state, play_status_name(state));
      say(trace,
          " Player Features Mask : %02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x",
          mask[0], mask[1], mask[2], mask[3], mask[4], mask[5], mask[6], mask[7], mask[8], mask[9], mask[10], mask[11],
          mask[12], mask[13], mask[14], mask[15]);
      Line names;
      // Feature n is bit n % 8 of byte n / 8, so the last one named, 66, is bit 2 of mask[8]. The
      // limit must match the size of avct_disp_feature_str.
      for (int bit = 0; bit < 67; ++bit) {
        if (mask[bit / 8] & (1u << (bit % 8))) names.add("%s", avct_disp_feature_str[bit]);
        // Breaks the names into lines: once over 70 characters, the line is printed and started
        // anew, and the rest goes out after the loop.
        if (names.size() > 70) {
          say(trace, "                      : %s", names.c_str());
          names.clear();
        }
      }
      if (!names.empty()) say(trace, "                      : %s", names.c_str());
      say(trace, "             Character Set [%4d] : %u %s", i, cs, charset_name(cs));
      avct_disp_str("Displayable Name", p, trace, cs);
    } else if (type == 2) {
      avct_disp_uid(p, "     UID", trace);
      uint8_t ft = p.u8();
      uint8_t playable = p.u8();
      uint16_t cs = p.u16be();
      if (!p.ok()) return;
      say(trace, "               Folder Type [%4d] : %u  %s", i, ft, folder_type_name(ft));
      say(trace, "               Is Playable [%4d] : %u  %s", i, playable, playable ? "yes" : "no");
      say(trace, "             Character Set [%4d] : %u %s", i, cs, charset_name(cs));
      avct_disp_str("Displayable Name", p, trace, cs);
    } else if (type == 3) {
      avct_disp_uid(p, "     UID", trace);
      uint8_t mt = p.u8();
      uint16_t cs = p.u16be();
      if (!p.ok()) return;
      say(trace, "                Media Type [%4d] : %u  %s", i, mt, mt == 0 ? "Audio" : "Video");
      say(trace, "             Character Set [%4d] : %u %s", i, cs, charset_name(cs));
      avct_disp_str("Displayable Name", p, trace, cs);
      uint8_t na = p.u8();
      for (int k = 0; k < na && p.ok() && !p.empty(); ++k) {
        // The attributes are printed under the index of their item, i, not under their own place
        // in the list.
        if (!attr_value(p, i, "              Attribute ID [%4d] : 0x%08x - %s",
                        "             Character Set [%4d] : %u %s", trace)) {
          break;
        }
      }
    } else {
      ByteReader skip = item_start;
      // An item of unknown type is passed by its own length, 3 header bytes plus ilen: 13 for an
      // ilen of 10. If the data ends first, the list stops.
      if (!skip.skip(3u + ilen)) return;
      p = skip;
    }
    if (!p.ok()) return;
  }
}

}  // namespace

void avctdisp_browse(ByteReader pdu, int len, uint8_t cr, tBT_TRACE_TYPE trace) {
  // len includes the 3-byte header of PDU id and parameter length, so 3 or less leaves no
  // parameter to decode.
  if (len <= 3) {
    say(trace, "           !!! Bad length !!!");
    return;
  }
  avct_disp_dump(pdu, "Raw Browsing Data", len);
  uint8_t id = pdu.u8();
  uint16_t plen = pdu.u16be();
  if (!pdu.ok()) return;
  const int present = len - 3;
  say(trace, "                     PDU ID     : [0x%02x] %s", id, pdu_name(id));
  if (plen == present) {
    say(trace, "                     PDU Len    : %u  %s", plen, "");
  } else {
    say(trace, "                     PDU Len    : %u  %s", plen, " !! LEN MISMATCH !!");
    say(trace, "                                : %u  %u", plen, present);
  }
  // As on the vendor path, the present bytes bound the parameters; plen is only compared and
  // printed.
  ByteReader p = pdu.sub(static_cast<size_t>(present));
  const bool cmd = cr == 0;
  if (!cmd) {
    // These are the PDUs whose response is decoded, and it starts with a status or error byte,
    // read here once for the cases below. Other ids stop before a byte is misread as a status.
    if (id != 0x70 && id != 0x71 && id != 0x72 && id != 0x73 && id != 0x80 && id != 0xA0) return;
    uint8_t s = p.u8();
    if (!p.ok()) return;
    if (id == 0xA0) {
      say(trace, "                     Error Code : %u  %s", s, GetStatusCode(s));
      return;
    }
    status_line(s, trace);
    // A response may be the status alone, and then the cases below have no fields to read.
    if (p.empty()) return;
  }
  switch (id) {
    case 0x70: {
      if (cmd) {
        uint16_t pid = p.u16be();
        if (p.ok()) say(trace, "                     Player ID  : %u", pid);
        return;
      }
      uint16_t uc = p.u16be();
      uint32_t items = p.u32be();
      uint16_t cs = p.u16be();
      uint8_t depth = p.u8();
      if (!p.ok()) return;
      say(trace, "                    UID Counter : %u", uc);
      say(trace, "                Number of Items : %u", items);
      say(trace, "                  Character Set : %u %s", cs, charset_name(cs));
      say(trace, "                   Folder Depth : %u", depth);
      // Each folder name has its own length but shares the one character set read above, unlike
      // attributes, which bring their own.
      for (int i = 0; i < depth && !p.empty(); ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "Folder [%d] Name", i);
        avct_disp_str(label, p, trace, cs);
        if (!p.ok()) return;
      }
      return;
    }
    case 0x71: {
      if (cmd) {
        uint8_t sc = p.u8();
        uint32_t start = p.u32be();
        uint32_t end = p.u32be();
        uint8_t n = p.u8();
        if (!p.ok()) return;
        say(trace, "                          Scope : %u  %s", sc, scope_name(sc));
        say(trace, "            Range (Start - End) : %u - %u", start, end);
        say(trace, "                Attribute Count : %u", n);
        attr_ids(p, n, trace);
        return;
      }
      uint16_t uc = p.u16be();
      uint16_t n = p.u16be();
      if (!p.ok()) return;
      say(trace, "                    UID Counter : %u", uc);
      say(trace, "                Number of Items : %u", n);
      folder_items(p, n, trace);
      return;
    }
    case 0x72: {
      if (cmd) {
        uint16_t uc = p.u16be();
        uint8_t d = p.u8();
        if (!p.ok()) return;
        say(trace, "                    UID Counter : %u", uc);
        say(trace, "                      Direction : %u  %s", d, d == 0 ? "Up" : "Down");
        avct_disp_uid(p, "     UID", trace);
        return;
      }
      // Unlike the other responses with a total of items, this one has no UID counter in front.
      uint32_t n = p.u32be();
      if (p.ok()) say(trace, "                Number of Items : %u", n);
      return;
    }
    case 0x73: {
      if (cmd) {
        uint8_t sc = p.u8();
        if (!p.ok()) return;
        say(trace, "                          Scope : %u  %s", sc, scope_name(sc));
        // The UID lies between the scope and the counter, so the scope is printed first and the
        // later fields get a check of their own.
        avct_disp_uid(p, "     UID", trace);
        uint16_t uc = p.u16be();
        uint8_t n = p.u8();
        if (!p.ok()) return;
        say(trace, "                    UID Counter : %u", uc);
        say(trace, "                Number of Attrs : %u", n);
        attr_ids(p, n, trace);
        return;
      }
      uint8_t n = p.u8();
      if (!p.ok()) return;
      say(trace, "                Number of Attrs : %u", n);
      for (int i = 0; i < n && !p.empty(); ++i) {
        if (!attr_value(p, i, "              Attribute ID [%2d] : 0x%08x - %s",
                        "             Character Set [%2d] : %u %s", trace)) {
          return;
        }
      }
      return;
    }
    case 0x80: {
      if (cmd) {
        uint16_t cs = p.u16be();
        if (!p.ok()) return;
        say(trace, "                  Character Set : %u %s", cs, charset_name(cs));
        avct_disp_str("Search String", p, trace, cs);
        return;
      }
      // The response gives totals only. Listing what was found is a separate request, 0x71 with
      // the SEARCH scope.
      uint16_t uc = p.u16be();
      uint32_t n = p.u32be();
      if (!p.ok()) return;
      say(trace, "                    UID Counter : %u", uc);
      say(trace, "                Number of Items : %u", n);
      return;
    }
    default:
      return;
  }
}
