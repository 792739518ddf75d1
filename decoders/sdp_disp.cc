// SDP decoder: PDU headers and parameters, and every data element of the
// patterns, attribute-id lists and attribute lists, with attribute and UUID
// names. The flags that carry a name from one element to a later one are
// cleared at the start of every PDU and every full list.
#include <array>
#include <cstring>

#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Prints SDP traffic as labelled trace lines, from single PDUs and from complete attribute lists.
// The entry points reset the flags, check the outer header or descriptor, and pass the body to
// SDPDispDataElemSeq, which walks the data elements and calls itself for nested sequences. All
// readers share one convention: a read beyond the buffer marks the reader failed, and loops and
// printers stop on that. Looking up an attribute name also sets flags that decide how later values
// are shown, so elements have to be decoded in wire order. That state is file-wide, which rules
// out decoding from two tasks at once.
constexpr tBT_TRACE_TYPE kTrace = bt_trace_type(TRACE_LAYER_SDP, 2, TRACE_TYPE_API);

struct Name16 {
  uint16_t id;
  const char* name;
};

constexpr Name16 kUuidNames[] = {
    {0x0001, "PROTOCOL_SDP"},
    {0x0002, "PROTOCOL_UDP"},
    {0x0003, "PROTOCOL_RFCOMM"},
    {0x0004, "PROTOCOL_TCP"},
    {0x0005, "PROTOCOL_TCS_BIN"},
    {0x0006, "PROTOCOL_TCS_AT"},
    {0x0008, "PROTOCOL_OBEX"},
    {0x0009, "PROTOCOL_IP"},
    {0x000A, "PROTOCOL_FTP"},
    {0x000C, "PROTOCOL_HTTP"},
    {0x000E, "PROTOCOL_WSP"},
    {0x000F, "PROTOCOL_BNEP"},
    {0x0010, "PROTOCOL_UPNP"},
    {0x0011, "PROTOCOL_HIDP"},
    {0x0012, "PROTOCOL_HCRP_CTRL"},
    {0x0014, "PROTOCOL_HCRP_DATA"},
    {0x0016, "PROTOCOL_HCRP_NOTIF"},
    {0x0017, "PROTOCOL_AVCTP"},
    {0x0019, "PROTOCOL_AVDTP"},
    {0x001B, "PROTOCOL_CMTP"},
    {0x001D, "PROTOCOL_UDI"},
    {0x001E, "UUID_PROTOCOL_MCAP_CTRL"},
    {0x001F, "UUID_PROTOCOL_MCAP_DATA"},
    {0x0100, "PROTOCOL_L2CAP"},
    {0x1000, "SERVCLASS_SERVICE_DISCOVERY_SERVER"},
    {0x1001, "SERVCLASS_BROWSE_GROUP_DESCRIPTOR"},
    {0x1002, "SERVCLASS_PUBLIC_BROWSE_GROUP"},
    {0x1101, "SERVCLASS_SERIAL_PORT"},
    {0x1102, "SERVCLASS_LAN_ACCESS_USING_PPP"},
    {0x1103, "SERVCLASS_DIALUP_NETWORKING"},
    {0x1104, "SERVCLASS_IRMC_SYNC"},
    {0x1105, "SERVCLASS_OBEX_OBJECT_PUSH"},
    {0x1106, "SERVCLASS_OBEX_FILE_TRANSFER"},
    {0x1107, "SERVCLASS_IRMC_SYNC_COMMAND"},
    {0x1108, "SERVCLASS_HEADSET"},
    {0x1109, "SERVCLASS_CORDLESS_TELEPHONY"},
    {0x110A, "SERVCLASS_AUDIO_SOURCE"},
    {0x110B, "SERVCLASS_AUDIO_SINK"},
    {0x110C, "SERVCLASS_AV_REM_CTRL_TARGET"},
    {0x110D, "SERVCLASS_ADV_AUDIO_DISTRIBUTION"},
    {0x110E, "SERVCLASS_AV_REMOTE_CONTROL"},
    {0x110F, "SERVCLASS_AV_REM_CTRL_CONTROL"},
    {0x1110, "SERVCLASS_INTERCOM"},
    {0x1111, "SERVCLASS_FAX"},
    {0x1112, "SERVCLASS_HEADSET_AUDIO_GATEWAY"},
    {0x1113, "SERVCLASS_WAP"},
    {0x1114, "SERVCLASS_WAP_CLIENT"},
    {0x1115, "SERVCLASS_PANU"},
    {0x1116, "SERVCLASS_NAP"},
    {0x1117, "SERVCLASS_GN"},
    {0x1118, "SERVCLASS_DIRECT_PRINTING"},
    {0x1119, "SERVCLASS_REFERENCE_PRINTING"},
    {0x111A, "SERVCLASS_IMAGING"},
    {0x111B, "SERVCLASS_IMAGING_RESPONDER"},
    {0x111C, "SERVCLASS_IMAGING_AUTO_ARCHIVE"},
    {0x111D, "SERVCLASS_IMAGING_REF_OBJECTS"},
    {0x111E, "SERVCLASS_HF_HANDSFREE"},
    {0x111F, "SERVCLASS_AG_HANDSFREE"},
    {0x1120, "SERVCLASS_DIR_PRT_REF_OBJ_SERVICE"},
    {0x1121, "SERVCLASS_REFLECTED_UI"},
    {0x1122, "SERVCLASS_BASIC_PRINTING"},
    {0x1123, "SERVCLASS_PRINTING_STATUS"},
    {0x1124, "SERVCLASS_HUMAN_INTERFACE"},
    {0x1125, "SERVCLASS_CABLE_REPLACEMENT"},
    {0x1126, "SERVCLASS_HCRP_PRINT"},
    {0x1127, "SERVCLASS_HCRP_SCAN"},
    {0x1128, "SERVCLASS_COMMON_ISDN_ACCESS"},
    {0x1129, "SERVCLASS_VIDEO_CONFERENCING_GW"},
    {0x112A, "SERVCLASS_UDI_MT"},
    {0x112B, "SERVCLASS_UDI_TA"},
    {0x112C, "SERVCLASS_VCP"},
    {0x112D, "SERVCLASS_SAP"},
    {0x112E, "SERVCLASS_PHONEBOOK_ACCESS_PCE"},
    {0x112F, "SERVCLASS_PHONEBOOK_ACCESS_PSE"},
    {0x1130, "SERVCLASS_PHONEBOOK_ACCESS"},
    {0x1131, "SERVCLASS_HEADSET_HS"},
    {0x1132, "UUID_SERVCLASS_MESSAGE_ACCESS"},
    {0x1133, "UUID_SERVCLASS_MESSAGE_NOTIFICATION"},
    {0x1200, "SERVCLASS_PNP_INFORMATION"},
    {0x1201, "SERVCLASS_GENERIC_NETWORKING"},
    {0x1202, "SERVCLASS_GENERIC_FILE TRANSFER"},
    {0x1203, "SERVCLASS_GENERIC_AUDIO"},
    {0x1204, "SERVCLASS_GENERIC_TELEPHONY"},
    {0x1205, "SERVCLASS_UPNP_SERVICE"},
    {0x1206, "SERVCLASS_UPNP_IP_SERVICE"},
    {0x1300, "SERVCLASS_ESDP_UPNP_IP_PAN"},
    {0x1301, "SERVCLASS_ESDP_UPNP_IP_LAP"},
    {0x1302, "SERVCLASS_ESDP_UPNP_IP_L2CAP"},
    {0x1303, "SERVCLASS_VIDEO_SOURCE"},
    {0x1304, "SERVCLASS_VIDEO_SINK"},
    {0x1305, "UUID_SERVCLASS_VIDEO_DISTRIBUTION"},
    {0x1400, "UUID_SERVCLASS_HDP_PROFILE"},
    {0x1401, "UUID_SERVCLASS_HDP_SOURCE"},
    {0x1402, "UUID_SERVCLASS_HDP_SINK"},
};

constexpr Name16 kAttrNames[] = {
    {0x0000, "ATTR_ID_SERVICE_RECORD_HDL"},
    {0x0001, "ATTR_ID_SERVICE_CLASS_ID_LIST"},
    {0x0002, "ATTR_ID_SERVICE_RECORD_STATE"},
    {0x0003, "ATTR_ID_SERVICE_ID"},
    {0x0004, "ATTR_ID_PROTOCOL_DESC_LIST"},
    {0x0005, "ATTR_ID_BROWSE_GROUP_LIST"},
    {0x0006, "ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST"},
    {0x0007, "ATTR_ID_SERVICE_INFO_TIME_TO_LIVE"},
    {0x0008, "ATTR_ID_SERVICE_AVAILABILITY"},
    {0x0009, "ATTR_ID_BT_PROFILE_DESC_LIST"},
    {0x000A, "ATTR_ID_DOCUMENTATION_URL"},
    {0x000B, "ATTR_ID_CLIENT_EXE_URL"},
    {0x000C, "ATTR_ID_ICON_URL"},
    {0x000D, "ATTR_ID_ADDITION_PROTO_DESC_LISTS"},
    {0x0100, "ATTR_ID_SERVICE_NAME"},
    {0x0101, "ATTR_ID_SERVICE_DESCRIPTION"},
    {0x0102, "ATTR_ID_PROVIDER_NAME"},
    {0x0206, "ATTR_ID_HID_DESCRIPTOR_LIST"},
    {0x0207, "ATTR_ID_HID_LANGUAGE_ID_BASE"},
    {0x0208, "ATTR_ID_HID_SDP_DISABLE"},
    {0x0209, "ATTR_ID_HID_BATTERY_POWER"},
    {0x020A, "ATTR_ID_HID_REMOTE_WAKE"},
    {0x020B, "ATTR_ID_HID_PROFILE_VERSION"},
    {0x020C, "ATTR_ID_HID_LINK_SUPERVISION_TO"},
    {0x020D, "ATTR_ID_HID_NORMALLY_CONNECTABLE"},
    {0x020E, "ATTR_ID_HID_BOOT_DEVICE"},
    {0x0303, "ATTR_ID_FORMATS_OR_FAX_2_0"},
    {0x0304, "ATTR_ID_FAX_CLASS_2_OR_FRIENDLY_NAME"},
    {0x0305, "ATTR_ID_AUDIO_FEEDBACK_SUPPORT"},
    {0x0306, "ATTR_ID_NETADDRESS_OR_DEVLOCATION"},
    {0x0307, "ATTR_ID_WAP_GATEWAY"},
    {0x0308, "ATTR_ID_HOME_PAGE_URL"},
    {0x0309, "ATTR_ID_WAP_STACK_TYPE"},
    {0x030A, "ATTR_ID_SECURITY_DESCRIPTION"},
    {0x030B, "ATTR_ID_NET_ACCESS_TYPE"},
    {0x030C, "ATTR_ID_MAX_NET_ACCESS_RATE"},
    {0x030D, "ATTR_ID_IPV4_SUBNET"},
    {0x030E, "ATTR_ID_IPV6_SUBNET"},
    {0x0310, "ATTR_ID_SUPPORTED_CAPABILITIES"},
    {0x0311, "ATTR_ID_SUPPORTED_FEATURES"},
    {0x0312, "ATTR_ID_SUPPORTED_FUNCTIONS"},
    {0x0313, "ATTR_ID_TOTAL_IMAGING_DATA_CAPACITY"},
    {0x0350, "ATTR_ID_DOCUMENT_FORMATS_SUPPORTED"},
    {0x0352, "ATTR_ID_CHARACTER_REPERTOIRES_SUPPORTED"},
    {0x0354, "ATTR_ID_XHTML_IMAGE_FORMATS_SUPPORTED"},
    {0x0356, "ATTR_ID_COLOR_SUPPORTED"},
    {0x0358, "ATTR_ID_1284ID"},
    {0x035A, "ATTR_ID_PRINTER_NAME"},
    {0x035C, "ATTR_ID_PRINTER_LOCATION"},
    {0x035E, "ATTR_ID_DUPLEX_SUPPORTED"},
    {0x0360, "ATTR_ID_MEDIA_TYPES_SUPPORTED"},
    {0x0362, "ATTR_ID_MAX_MEDIA_WIDTH"},
    {0x0364, "ATTR_ID_MAX_MEDIA_LENGTH"},
    {0x0366, "ATTR_ID_ENHANCED_LAYOUT_SUPPORTED"},
    {0x0368, "ATTR_ID_RUI_FORMATS_SUPPORTED"},
    {0x0370, "ATTR_ID_RUI_REF_PRINTING_SUPPORTED"},
    {0x0372, "ATTR_ID_RUI_DIRECT_PRINTING_SUPPORTED"},
    {0x0374, "ATTR_ID_REF_PRINTING_TOP_URL"},
    {0x0376, "ATTR_ID_DIRECT_PRINTING_TOP_URL"},
    {0x0378, "ATTR_ID_PRINTER_ADMIN_RUI_TOP_URL"},
    {0x037A, "ATTR_ID_BPP_DEVICE_NAME"},
    {0x0400, "ATTR_ID_PAN_SECURITY"},
};

// Indexed directly by PDU id; the caller rejects ids outside 1 to 7 beforehand.
constexpr std::array<const char*, 8> sdp_pdu_descr = {
    " ???",           "ERROR_RESPONSE",   "SERVICE_SEARCH_REQ",      "SERVICE_SEARCH_RSP",
    "SERVICE_ATTR_REQ", "SERVICE_ATTR_RSP", "SERVICE_SEARCH_ATTR_REQ", "SERVICE_SEARCH_ATTR_RSP"};
// Indexed by the upper five bits of a descriptor, which can reach 31, so every lookup needs a test
// against 8.
constexpr std::array<const char*, 9> sdp_data_type_descr = {"Null",    "Uint",         "Two_Comp_Int",
                                                            "UUID",    "Text_Str",     "Boolean",
                                                            "Data_Ele_Seq", "Data_Ele_Alt", "Url"};
// Indexed by the low three bits of a descriptor. All eight values have an entry, so no range test
// is needed.
constexpr std::array<const char*, 8> sdp_size_type_descr = {"1 byte",   "2 bytes",      "4 bytes",
                                                            "8 bytes",  "16 bytes",     "In next byte",
                                                            "In next word", "In next double"};

// Service classes that are recorded as 8, the OBEX protocol UUID, instead of their own value, so
// that attribute 0x0200 can be named with a single comparison.
constexpr uint16_t kObexClasses[] = {0x1104, 0x1105, 0x1106, 0x1107, 0x1118, 0x1119, 0x111A, 0x111B,
                                     0x111C, 0x111D, 0x1120, 0x1121, 0x1122, 0x1123, 0x112E, 0x112F,
                                     0x1130, 0x1132, 0x1133, 0x1134, 0x1400, 0x1401, 0x1402};

// Decoder state. Only the protocol task decodes SDP.
uint8_t current_pdu;
// Class of the record being decoded, 0 until one is seen. It picks between the meanings that
// attribute ids from 0x0200 upwards have in different profiles.
uint16_t SdpDisp_ServiceClassId;
// Set on attribute 0x0001 and cleared by the next 16-bit UUID, so the first class in the list is
// the one recorded.
uint8_t SdpDisp_ServiceClassIdAttr;
// One-shot: the next 16-bit value is printed as major.minor, and the flag is cleared by that
// print.
uint8_t VerNumItem;
// Set on attribute 0x0206. While it is set, a one-byte 0x22 or 0x23 gets a descriptor kind, and
// the next text string is dumped as binary and clears it.
uint8_t SdpDisp_HidReportDescAttr;
// While set, 16-bit values go through the attribute name lookup even if VerNumList is on, and ids
// 0x0200 and 0x0203 get no version handling.
uint8_t BrowseGroupList;
// While set, and BrowseGroupList is not, disp_u16_attr_desc prints 16-bit values as version
// numbers instead of attribute ids.
uint8_t VerNumList;

// A requested id list sets flags although no values follow it, and truncated input can leave
// others set. Clearing them here keeps them out of the next decode. The PDU id is not touched.
void reset_state() {
  SdpDisp_ServiceClassId = 0;
  SdpDisp_ServiceClassIdAttr = 0;
  VerNumItem = 0;
  SdpDisp_HidReportDescAttr = 0;
  BrowseGroupList = 0;
  VerNumList = 0;
}

}  // namespace

// The full reset also forgets the PDU id, which the per-PDU reset leaves alone.
void sdp_disp_reset_state() {
  reset_state();
  current_pdu = 0;
}

const char* SDPGetUUID16Descr(uint16_t uuid) {
  for (const Name16& n : kUuidNames) {
    if (n.id == uuid) return n.name;
  }
  return "";
}

// Not a pure lookup: it arms the flags for the value that follows the id, so call it once per id
// and in wire order. Ids whose meaning depends on the service class are resolved in the switch,
// the rest in the table. An unknown id gives an empty string, never null.
const char* SDPGetAttrDescr(uint16_t id) {
  const uint16_t cls = SdpDisp_ServiceClassId;
  switch (id) {
    case 0x0001:
      SdpDisp_ServiceClassIdAttr = 1;
      break;
    case 0x0206:
      SdpDisp_HidReportDescAttr = 1;
      break;
    case 0x020B:
      VerNumItem = 1;
      break;
    case 0x0200:
      // With no class seen yet the id is ambiguous, so the possible meanings are listed together.
      // The same pattern is used for the ids below.
      if (cls == 0) return "ATTR_ID_GROUP_ID, IP_SUBNET, VER_NUM_LIST, SPEC_ID, or HID_DEVICE_RELNUM";
      if (cls == 8) return "ATTR_ID_OBX_OVR_L2CAP_PSM";
      if (cls == 0x1124) return "HID_DEVICE_RELNUM";
      if (cls == 0x1200) return "SPEC_ID";
      return "ATTR_ID_GROUP_ID, IP_SUBNET, or VER_NUM_LIST";
    case 0x0201:
      if (cls == 0) return "ATTR_ID_SERVICE_DATABASE_STATE, VENDOR_ID, or HID_PARSER_VERSION";
      if (cls == 0x1124) {
        // In a HID record this id is followed by a version, so a value of 0x0111 prints as
        // (01.11).
        VerNumItem = 1;
        return "HID_PARSER_VERSION";
      }
      if (cls == 0x1200) return "VENDOR_ID";
      return "ATTR_ID_SERVICE_DATABASE_STATE";
    case 0x0202:
      if (cls == 0) return "DI_PRODUCT_ID or HID_DEVICE_SUBCLASS";
      return cls == 0x1124 ? "HID_DEVICE_SUBCLASS" : "DI_PRODUCT_ID";
    case 0x0203:
      if (cls == 0) return "DI_PRODUCT_VERSION or HID_COUNTRY_CODE";
      return cls == 0x1124 ? "HID_COUNTRY_CODE" : "DI_PRODUCT_VERSION";
    case 0x0204:
      if (cls == 0) return "DI_PRIMARY_RECORD or HID_VIRTUAL_CABLE";
      return cls == 0x1124 ? "HID_VIRTUAL_CABLE" : "DI_PRIMARY_RECORD";
    case 0x0205:
      if (cls == 0) return "DI_VENDOR_ID_SOURCE or HID_RECONN_INIT";
      return cls == 0x1124 ? "ATTR_ID_HID_RECONNECT_INITIATE" : "DI_VENDOR_ID_SOURCE";
    case 0x0300:
      if (cls == 0) return "ATTR_ID_SERV_VERS_OR_1284ID";
      // The value is armed as a version only when the class is known; without a class the id may
      // stand for something else.
      VerNumItem = 1;
      return "ATTR_ID_SERVICE_VERSION";
    case 0x0301:
      return "ATTR_ID_DATA_STORES_OR_NETWORK_OR_EXTERNAL_NETWORK";
    case 0x0302:
      return "ATTR_ID_FAX_1_OR_AUD_VOL_OR_DEV_NAME";
    default:
      break;
  }
  for (const Name16& n : kAttrNames) {
    if (n.id == id) return n.name;
  }
  return "";
}

void check_browse_group_list(uint16_t v) {
  // Only a service search request (PDU 2) changes the flag. There each UUID checked overwrites it,
  // so the last one decides; in other PDUs the call has no effect.
  if (current_pdu == 2) BrowseGroupList = v == 0x1001 ? 1 : 0;
}

namespace {

// Field printers: each reads its field through r; a field past the buffer
// fails r and prints nothing.
void SDPDisp1(const char* label, ByteReader& r) {
  uint8_t v = r.u8();
  if (r.ok()) say(kTrace, "%40s : %u (0x%02x)", label, v, v);
}

void SDPDisp2(const char* label, ByteReader& r) {
  // The copy is taken before the read so that the two bytes can be shown separately as major and
  // minor: 0x01, 0x02 prints as (01.02).
  ByteReader peek = r;
  uint16_t v = r.u16be();
  if (!r.ok()) return;
  if (VerNumItem) {
    // Cleared only after a successful read and before printing, so exactly one value is shown as a
    // version.
    VerNumItem = 0;
    uint8_t hi = peek.u8();
    uint8_t lo = peek.u8();
    say(kTrace, "%40s : (%02x.%02x) ", "Version", hi, lo);
  } else {
    say(kTrace, "%40s : %u (0x%04x)", label, v, v);
  }
}

void SDPDisp4(const char* label, ByteReader& r) {
  uint32_t v = r.u32be();
  if (!r.ok()) return;
  say(kTrace, "%40s : %u (0x%08x)", label, v, v);
  // A 16-bit UUID may also arrive in 32-bit form, where the low half holds the short value:
  // 0x00001001 counts as 0x1001.
  check_browse_group_list(static_cast<uint16_t>(v));
}

// Peer text is shown with control bytes as '.', up to its first NUL.
void SDPDispString(const char* label, ByteReader& r, int length) {
  if (length < 0) length = 0;
  // Leaves room for the terminator in the 1000-byte buffer. The value itself may be longer; only
  // its display is cut.
  int n = length < 999 ? length : 999;
  if (static_cast<size_t>(n) > r.remaining()) n = static_cast<int>(r.remaining());
  char text[1000];
  int k = 0;
  ByteReader t = r;
  for (int i = 0; i < n; ++i) {
    uint8_t b = t.u8();
    if (b == 0) break;
    text[k++] = (b < 0x20 || b == 0x7F) ? '.' : static_cast<char>(b);
  }
  text[k] = '\0';
  // Advances by the full length, whatever part was shown, so that the next element starts in the
  // right place. If the bytes are not there, r is failed, which ends the entry loop of the caller.
  if (!r.skip(static_cast<size_t>(length))) r.fail();
  say(kTrace, "%40s : %s  (len: %d)", label, text, n);
}

// One line of at most 20 bytes; shows only the bytes the buffer holds.
void SDPDispArray1(const char* label, ByteReader& r, int count) {
  Line l;
  l.add("%40s : ", label);
  // Consumes only what it prints: bytes past the twentieth stay in r, and a short buffer does not
  // fail it. Callers that go on decoding therefore use short_dump and skip the value themselves.
  for (int i = 0; i < count && i < 20 && r.has(1); ++i) l.add("%02x ", r.u8());
  hvp::disp::put(kTrace, l);
}

// Shows the whole value in rows of 20 with the label on the first row only: 45 bytes give rows of
// 20, 20 and 5.
void SDPDispArray1All(const char* label, ByteReader& r, int count) {
  const char* lab = label;
  while (count > 0 && r.has(1)) {
    Line l;
    l.add("%40s : ", lab);
    for (int i = 0; i < 20 && count > 0 && r.has(1); ++i, --count) l.add("%02x ", r.u8());
    hvp::disp::put(kTrace, l);
    lab = "";
  }
  // Bytes announced but not present fail the reader, so the caller does not go on as if the value
  // were complete.
  if (count > 0) r.fail();
}

// A short dump from a copy of r: what follows is not consumed.
void short_dump(const char* label, const ByteReader& r, int count) {
  ByteReader c = r;
  SDPDispArray1(label, c, count);
}

}  // namespace

// Prints the descriptor (and its length bytes); stores the value's size.
bool SDPDispDataElemDescr(ByteReader& r, uint16_t* size, uint8_t* type_out = nullptr) {
  uint8_t d = r.u8();
  if (!r.ok()) return false;
  // The upper five bits are the type, the lower three the size index. For example 0x35 is a
  // sequence (6) with its length in the next byte (5), and 0x09 is an unsigned integer (1) of 2
  // bytes.
  uint8_t type = d >> 3;
  uint8_t si = d & 7;
  say(kTrace, "%40s : 0x%02x [%s (0x%02x)/%s (0x%02x)]", "Data Descriptor(Type/Size)", d,
      type <= 8 ? sdp_data_type_descr[type] : "Invalid", type, sdp_size_type_descr[si], si);
  // For indexes 0 to 4 the size is implied and no length bytes follow the descriptor.
  static constexpr uint16_t fixed[] = {1, 2, 4, 8, 16};
  if (si <= 4) {
    *size = fixed[si];
  } else if (si == 5) {
    uint8_t v = r.u8();
    if (!r.ok()) return false;
    say(kTrace, "%40s : %u (0x%02x)", "Length", v, v);
    *size = v;
  } else if (si == 6) {
    uint16_t v = r.u16be();
    if (!r.ok()) return false;
    say(kTrace, "%40s : %u (0x%04x)", "Length", v, v);
    *size = v;
  } else {
    uint32_t v = r.u32be();
    if (!r.ok()) return false;
    say(kTrace, "%40s : %u (0x%08x)", "Length", v, v);
    *size = static_cast<uint16_t>(v);
  }
  // Written only on success, like the size. A caller must test the result before using either one.
  if (type_out != nullptr) *type_out = type;
  return true;
}

void disp_u16_attr_desc(uint16_t v) {
  // A 16-bit integer can be an attribute id or a version, and the element itself does not tell
  // which. The name lookup is skipped for versions so that a version number cannot arm any of its
  // flags.
  if (!VerNumList || BrowseGroupList) {
    const char* name = SDPGetAttrDescr(v);
    say(kTrace, "%40s : %u (0x%04x) %s", "UINT value", v, v, name);
  } else {
    say(kTrace, "%40s : (%02x.%02x) ", "Version", v >> 8, v & 0xFF);
  }
}

namespace {

void entry_line(int level, int e) { say(kTrace, "%20s : %u.%u", "Sequence entry", level, e); }

// The descriptor byte alone, for the fixed 3-byte language-base elements.
void descr_only(uint8_t d) {
  uint8_t type = d >> 3;
  uint8_t si = d & 7;
  say(kTrace, "%40s : 0x%02x [%s (0x%02x)/%s (0x%02x)]", "Data Descriptor(Type/Size)", d,
      type <= 8 ? sdp_data_type_descr[type] : "Invalid", type, sdp_size_type_descr[si], si);
}

void language_base_list(ByteReader& r, uint16_t size, int level) {
  int k = 1;
  // Each language takes three elements of 3 bytes, a descriptor and a 16-bit value, hence 9 bytes.
  // A size of 18 gives two rounds and entries numbered 1 to 6.
  for (int t = 0; t < size / 9 && r.ok(); ++t) {
    entry_line(level, k++);
    uint8_t d = r.u8();
    uint8_t c0 = r.u8();
    uint8_t c1 = r.u8();
    if (!r.ok()) return;
    descr_only(d);
    say(kTrace, "%40s : %c%c", "Language", hvp::disp::printable(c0), hvp::disp::printable(c1));
    entry_line(level, k++);
    d = r.u8();
    uint16_t enc = r.u16be();
    if (!r.ok()) return;
    descr_only(d);
    // 106 is the IANA MIBenum of UTF-8; other encodings are shown by number.
    if (enc == 106) {
      say(kTrace, "%40s : UTF-8", "Character encoding");
    } else {
      say(kTrace, "%40s : MIBenum %d", "Character encoding", enc);
    }
    entry_line(level, k++);
    d = r.u8();
    uint16_t base = r.u16be();
    if (!r.ok()) return;
    descr_only(d);
    if (base == 0x0100) {
      say(kTrace, "%40s : %u (0x%04x) %s", "UINT value", 256, 256, "PRIMARY_LANGUAGE_BASE_ID");
    } else {
      say(kTrace, "Bad language base attribute ID");
    }
  }
}

}  // namespace

// Decodes the entries from r's position for length bytes; r ends after the
// last entry decoded. Nesting deeper than SDP_DISP_MAX_LEVEL is not followed.
void SDPDispDataElemSeq(ByteReader& r, uint16_t length, int level, uint8_t flag) {
  // The end may lie beyond the buffer when the length is wrong; the loop then stops on the failed
  // read instead.
  const size_t end = r.pos() + length;
  // Bounds the recursion, whose depth is otherwise set by the input. The value is still skipped so
  // that the caller resumes after it.
  if (level > SDP_DISP_MAX_LEVEL) {
    say(kTrace, "Data element nesting deeper than %d levels not shown", SDP_DISP_MAX_LEVEL);
    if (!r.skip(length)) r.fail();
    VerNumList = 0;
    return;
  }
  const char* chosen = nullptr;  // "Report" / "Physical" for HID descriptors
  int e = 1;
  while (r.ok() && r.pos() < end) {
    entry_line(level, e);
    uint16_t size = 0;
    uint8_t type = 0;
    if (!SDPDispDataElemDescr(r, &size, &type)) break;
    switch (type) {
      case 1:
      case 2: {
        const bool sgn = type == 2;
        const char* lab = sgn ? "~UINT value" : "UINT value";
        if (size == 1) {
          ByteReader peek = r;
          uint8_t b = peek.u8();
          // Within the HID descriptor list these two bytes give the kind of the descriptor that
          // follows. The choice is local to this sequence and labels its later one-byte values
          // too.
          if (!sgn && SdpDisp_HidReportDescAttr && peek.ok() && (b == 0x22 || b == 0x23)) {
            chosen = b == 0x22 ? "Report" : "Physical";
          }
          if (!sgn && chosen != nullptr) {
            uint8_t v = r.u8();
            if (r.ok()) say(kTrace, "%40s : %u (0x%02x) (%s)", "UINT value", v, v, chosen);
          } else {
            SDPDisp1(lab, r);
          }
        } else if (size == 2) {
          if (sgn) {
            // The signed case goes through SDPDisp2 and takes no part in the id/value alternation.
            SDPDisp2(lab, r);
            break;
          }
          uint16_t v = r.u16be();
          if (!r.ok()) break;
          if (flag) {
            disp_u16_attr_desc(v);
          } else if ((e & 1) == 0) {
            // A value: the same printer as SDPDisp2, on the bytes just read.
            if (VerNumItem) {
              VerNumItem = 0;
              say(kTrace, "%40s : (%02x.%02x) ", "Version", v >> 8, v & 0xFF);
            } else {
              say(kTrace, "%40s : %u (0x%04x)", "UINT value", v, v);
            }
          } else {
            disp_u16_attr_desc(v);
            // Some attribute ids take their value along as the next entry.
            if (r.pos() >= end) break;
            ByteReader peek = r;
            // Looks at the descriptor of the value without consuming it. Unless a branch below
            // claims the value, the next turn of the loop decodes it as an ordinary even entry.
            uint8_t vd = peek.u8();
            if (!peek.ok()) break;
            if (v == 0x0005) {
              BrowseGroupList = 1;
              // The value gets its own entry number here, and the increment at the end of the loop
              // moves on to the next id. Both steps are needed to keep ids on odd numbers.
              entry_line(level, ++e);
              uint16_t vs = 0;
              if (!SDPDispDataElemDescr(r, &vs)) break;
              SDPDispDataElemSeq(r, vs, level + 1, flag);
              // This branch is reached only with flag 0, so the assignment switches the mode off
              // again. The same holds for VerNumList after the profile list.
              BrowseGroupList = flag;
            } else if (v == 0x0006) {
              entry_line(level, ++e);
              uint16_t vs = 0;
              if (!SDPDispDataElemDescr(r, &vs)) break;
              // Anything but a multiple of 9 cannot be made up of whole language entries, so the
              // fixed-layout decoder is not entered.
              if (vs % 9 != 0) {
                say(kTrace, "Bad sequence length");
              } else {
                language_base_list(r, vs, level + 1);
              }
            } else if (v == 0x0009) {
              VerNumList = 1;
              entry_line(level, ++e);
              uint16_t vs = 0;
              if (!SDPDispDataElemDescr(r, &vs)) break;
              // Passing 1 sends the 16-bit values to disp_u16_attr_desc regardless of their
              // position, where the version mode set above applies.
              SDPDispDataElemSeq(r, vs, level + 1, 1);
              VerNumList = flag;
            } else if (((v == 0x0200 && SdpDisp_ServiceClassId != 8) || v == 0x0203) && !BrowseGroupList) {
              if ((vd >> 3) == 6) {
                VerNumList = 1;
                entry_line(level, ++e);
                uint16_t vs = 0;
                if (!SDPDispDataElemDescr(r, &vs)) break;
                SDPDispDataElemSeq(r, vs, level + 1, 0);
                VerNumList = 0;
              } else if ((vd & 7) == 1) {
                VerNumList = 1;
                entry_line(level, ++e);
                uint16_t vs = 0;
                if (!SDPDispDataElemDescr(r, &vs)) break;
                uint16_t ver = r.u16be();
                if (!r.ok()) break;
                disp_u16_attr_desc(ver);
                if (vs > 2 && !r.skip(vs - 2u)) r.fail();
                VerNumList = 0;
              }
            }
          }
        } else if (size == 4) {
          SDPDisp4(lab, r);
        } else if (size == 8 || size == 16) {
          // The dump works on a copy and shows whatever is there; the skip that follows advances r
          // and detects missing bytes.
          short_dump(lab, r, size);
          if (!r.skip(size)) r.fail();
        } else {
          say(kTrace, sgn ? "Invalid length for ~UINT_TYPE" : "Invalid length for UINT_TYPE");
          if (!r.skip(size)) r.fail();
        }
        break;
      }
      case 3:
        if (size == 2) {
          uint16_t u = r.u16be();
          if (!r.ok()) break;
          // Only the first class after attribute 0x0001 is kept. For instance 0x1105 is in the
          // OBEX list and is stored as 8, while 0x1124 stays as it is and selects the HID names.
          if (SdpDisp_ServiceClassIdAttr) {
            SdpDisp_ServiceClassIdAttr = 0;
            SdpDisp_ServiceClassId = u;
            for (uint16_t c : kObexClasses) {
              if (c == u) SdpDisp_ServiceClassId = 8;
            }
          }
          check_browse_group_list(u);
          say(kTrace, "%40s : %u (0x%04x) %s", "UUID value", u, u, SDPGetUUID16Descr(u));
        } else if (size == 4) {
          SDPDisp4("UUID value", r);
        } else if (size == 16) {
          ByteReader peek = r;
          // Bytes 2 and 3 of a 128-bit UUID built on the Bluetooth base UUID hold its 16-bit short
          // form, so 00 00 10 01 at the start yields 0x1001.
          peek.skip(2);
          uint16_t mid = peek.u16be();
          // The short form is used only if the whole UUID is present; a truncated one leaves the
          // flag alone.
          if (r.has(16)) check_browse_group_list(mid);
          short_dump("UUID value", r, 16);
          if (!r.skip(16)) r.fail();
        } else {
          say(kTrace, "Invalid length for UUID_TYPE");
          if (!r.skip(size)) r.fail();
        }
        break;
      case 4: {
        // A HID report descriptor travels as a text string but is binary, so it is dumped in full
        // rather than shown as characters.
        if (SdpDisp_HidReportDescAttr) {
          SdpDisp_HidReportDescAttr = 0;
          SDPDispArray1All("Report Desc", r, size);
          break;
        }
        int n = size;
        ByteReader peek = r;
        uint8_t first = peek.u8();
        // A string that does not start with printable ASCII loses up to two leading bytes from the
        // display. Ten bytes starting with 0x01 show the last eight; a single such byte leaves an
        // empty string.
        if (n > 0 && peek.ok() && !(first >= 0x20 && first <= 0x7E)) {
          size_t skip = n >= 2 ? 2 : static_cast<size_t>(n);
          if (!r.skip(skip)) {
            r.fail();
            break;
          }
          // Lowered by the bytes already skipped, so that r still ends exactly at the end of the
          // element.
          n -= static_cast<int>(skip);
        }
        SDPDispString("Text_String value", r, n);
        break;
      }
      case 5:
        if (size == 1) {
          SDPDisp1("Boolean value", r);
        } else {
          say(kTrace, "Invalid length for BOOLEAN");
          if (!r.skip(size)) r.fail();
        }
        break;
      case 6:
      case 7:
        // Sequences and alternatives are walked alike, and flag is handed down so that nested
        // entries are read by the same rule.
        SDPDispDataElemSeq(r, size, level + 1, flag);
        break;
      case 8:
        SDPDispString("URL value", r, size);
        break;
      default:
        break;  // nil and unknown types: their value is read as entries
    }
    ++e;
  }
  // Version mode does not outlast the sequence. This also covers the breaks above that leave it
  // set after a failed read.
  VerNumList = 0;
}

namespace {

void continuation_state(ByteReader& r, int k) {
  // SDPDisp1 prints the length but does not return it, so it is first read from a copy.
  ByteReader peek = r;
  uint8_t n = peek.u8();
  SDPDisp1("Continuation State Len", r);
  if (!r.ok() || n == 0) return;
  // The data shown is capped at k bytes even if the length byte claims more: a length of 40 with k
  // = 16 shows at most 16.
  SDPDispArray1("Cont. State Data", r, n < k ? n : k);
}

// Prints the descriptor and checks that it opens a sequence that fits the
// parameters; otherwise prints the reason and a short dump.
bool checked_sequence(ByteReader& r, uint16_t limit, uint16_t* size, int dump) {
  uint8_t type = 0;
  if (!SDPDispDataElemDescr(r, size, &type)) return false;
  // A false result without a message means that the descriptor itself was cut off. After a
  // mismatch r stands behind the descriptor, and the dump does not move it.
  if (type != 6 || *size > limit) {
    say(kTrace, type != 6 ? "Wrong descriptor type" : "Bad sequence length");
    short_dump("Next few bytes", r, dump);
    return false;
  }
  return true;
}

// Handles both attribute responses: a byte count, that many bytes of list, then the continuation
// state. The list is decoded element by element only if this PDU holds all of it.
void list_part(ByteReader& r, uint16_t plen, uint8_t is_continued, bool heading) {
  ByteReader peek = r;
  uint16_t c = peek.u16be();
  SDPDisp2(heading ? "Attribute Lists Byte Count" : "Attribute List Byte Count", r);
  if (!r.ok()) return;
  // Jumps over the list on a copy to reach the continuation length, since a nonzero value there
  // means that more of the list is still to come.
  ByteReader after = r;
  if (!after.skip(c)) after.fail();
  uint8_t cont_len = after.u8();
  // A fragment may begin or end in the middle of an element, so its bytes are shown raw, 16 at
  // most. A list running past the buffer is treated the same way.
  if (is_continued || !after.ok() || cont_len != 0) {
    short_dump("List Data ...", r, c < 16 ? c : 16);
    if (!r.skip(c)) return;
    continuation_state(r, 16);
    return;
  }
  if (heading) say(kTrace, "Attribute Lists:");
  uint16_t size = 0;
  if (!checked_sequence(r, plen, &size, 10)) return;
  SDPDispDataElemSeq(r, size, 1, 0);
  if (r.ok()) continuation_state(r, 16);
}

}  // namespace

// The flags are cleared first, so nothing learned from an earlier PDU affects this one. The five
// header bytes are then read as id, transaction and parameter length, and a single ok() test
// covers them.
void RPC_DispSdp(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_SDP) == 0 || p_buf == nullptr) return;
  reset_state();
  say(kTrace, "--");
  ByteReader r = hvp::disp::packet_reader(p_buf);
  uint8_t id = r.u8();
  uint16_t tid = r.u16be();
  uint16_t plen = r.u16be();
  if (!r.ok()) return;
  const char* dir = is_recv ? "Rcvd" : "Sent";
  if (id < 1 || id > 7) {
    say(kTrace, "%s SDP message.  INVALID PDU Id: %d  Trans: %d Param Len: %d", dir, id, tid, plen);
    return;
  }
  say(kTrace, "%s SDP message.  PDU Id: %s  (Hex: 0x%02x) Trans: %d Param Len: %d", dir, sdp_pdu_descr[id], id, tid,
      plen);
  // Refused before current_pdu is updated, so a rejected PDU leaves the previous id in place.
  if (plen > 253) {
    say(kTrace, "Bad param length");
    return;
  }
  current_pdu = id;
  uint16_t size = 0;
  switch (id) {
    case 1: {
      SDPDisp2("Error code", r);
      // The error code takes the first two parameter bytes; without the test the count could go
      // negative.
      if (plen > 2) SDPDispArray1("Error text", r, plen - 2);
      break;
    }
    case 2:
      say(kTrace, "Service Search Pattern:");
      if (!checked_sequence(r, plen, &size, 10)) break;
      // With current_pdu at 2, UUIDs in this pattern also update BrowseGroupList.
      SDPDispDataElemSeq(r, size, 1, 0);
      SDPDisp2("Max Service Record Count", r);
      continuation_state(r, 16);
      break;
    case 3: {
      SDPDisp2("Total Service Record Count", r);
      ByteReader peek = r;
      // Taken from a copy, because the print below consumes the count without returning it.
      uint16_t n = peek.u16be();
      SDPDisp2("Current Service Record Count", r);
      for (int i = 0; i < n && r.ok(); ++i) {
        // The first 12 handles are printed and the rest only stepped over, so the continuation
        // state is still read from the right place. With 15 handles, the last three cost 12
        // skipped bytes. A count larger than the data ends at the first failed read.
        if (i < 12) {
          char lab[24];
          std::snprintf(lab, sizeof lab, "Handle: %d", i);
          SDPDisp4(lab, r);
        } else if (!r.skip(4)) {
          r.fail();
        }
      }
      if (r.ok()) continuation_state(r, 10);
      break;
    }
    case 4:
      SDPDisp4("Service Record Handle", r);
      SDPDisp2("Max Attribute Len", r);
      if (!r.ok() || !checked_sequence(r, plen, &size, 10)) break;
      say(kTrace, "Requested Attribute ID List:");
      // Here each 16-bit entry is an id, so the flag is 1. A range of ids arrives as a 4-byte
      // integer and goes to SDPDisp4 instead.
      SDPDispDataElemSeq(r, size, 1, 1);
      continuation_state(r, 16);
      break;
    case 5:
      list_part(r, plen, is_continued, false);
      break;
    case 6:
      if (!checked_sequence(r, plen, &size, 10)) break;
      say(kTrace, "Service Search Pattern:");
      SDPDispDataElemSeq(r, size, 1, 0);
      SDPDisp2("Max Attribute Byte Count", r);
      say(kTrace, "Requested Attribute ID List:");
      if (!SDPDispDataElemDescr(r, &size)) break;
      // Two sequences follow each other in this request: the pattern is walked with flag 0 and the
      // id list with 1. The byte count between them can only be found if the first walk ended at
      // its exact end.
      SDPDispDataElemSeq(r, size, 1, 1);
      continuation_state(r, 16);
      break;
    case 7:
      list_part(r, plen, is_continued, true);
      break;
  }
  say(kTrace, "--");
}

// Takes an attribute list as plain bytes, with no PDU header, byte count or continuation state
// around it. The list must open with a sequence descriptor.
void RPC_DispSdpFullList(const uint8_t* p_data, uint16_t len, uint8_t /*is_recv*/) {
  if ((ScrProtocolTraceFlag & KSN_PROTO_TRACE_SDP) == 0 || p_data == nullptr) return;
  reset_state();
  say(kTrace, "--");
  say(kTrace, "Full Attribute List:");
  ByteReader r(p_data, len);
  uint16_t size = 0;
  uint8_t type = 0;
  if (SDPDispDataElemDescr(r, &size, &type)) {
    // The size excludes the descriptor bytes, so a size above len cannot fit; the bytes after the
    // descriptor are then shown raw.
    if (type != 6 || size > len) {
      say(kTrace, type != 6 ? "Wrong descriptor type" : "Bad sequence length");
      short_dump("Next few bytes", r, 16);
    } else {
      SDPDispDataElemSeq(r, size, 1, 0);
    }
  }
  say(kTrace, "--");
}
