// OBEX decoder: the operation or response, the fixed fields and every header,
// with the triplets of application parameters, authentication and session
// parameters. A small map learned from connect responses names application
// parameters by service. Authentication nonces and digests are shown by their
// length only: with them an offline password guess is possible.
#include <array>
#include <cstring>

#include "decoders/disp.h"
#include "decoders/disp_text.h"
#include "decoders/upper_disp.h"

using hvp::ByteReader;
using hvp::disp::Line;
using hvp::disp::say;

namespace {

// Traces one OBEX packet: its opcode or response code, its fixed fields, then its headers.
// RPC_DispObxMsg takes the log lock, decides from the first byte and the message type what
// precedes the headers, and passes the reader to disp_obx_headers, which splits each header by its
// encoding bits. Connection ids and WHO values go to obx_disp_add_conn_id, which pairs them in
// connect responses; in later packets obx_disp_find_serv_by_conn_id turns the id into the service
// that tag_name needs. This state is shared: map entries 1 to 9 last between packets, the rest is
// cleared when a packet ends.
constexpr tBT_TRACE_TYPE kTrace = bt_trace_type(TRACE_LAYER_OBEX, 2, TRACE_TYPE_API);

// Indexed by the message type without its direction bit. RPC_DispObxMsg relies on this order: 9 is
// the connect response and 10 to 16 are the other responses.
constexpr std::array<const char*, 20> obx_disp_type_name = {
    "null",        "connect_req",    "session_req", "disconnect_req", "put_req",   "get_req",    "setpath_req",
    "abort_req",   "action_req",     "connect_rsp", "session_rsp",    "disconnect_rsp", "rsp", "get_rsp",
    "setpath_rsp", "abort_rsp",      "action_rsp",  "close_ind",      "timeout",   "password"};

// value is 16 bits wide, so the closing 0x100 entry of both tables can never equal a byte from the
// packet.
struct Code {
  uint16_t value;
  const char* name;
};

// Searched before the response table, with the byte unmasked. Bit 7 is the final flag, so a put
// has two entries, 0x02 and 0x82.
constexpr Code obx_operation_codes[] = {
    {0x80, "OBX_CONNECT"}, {0x81, "OBX_DISCONNECT"}, {0x02, "OBX_PUT"},    {0x82, "Final OBX_PUT"},
    {0x03, "OBX_GET"},     {0x83, "Final OBX_GET"},  {0x85, "OBX_SET_PATH"}, {0x06, "OBX_ACTION"},
    {0x86, "OBX_ACTION"},  {0x87, "OBX_SESSION"},    {0xFF, "OBX_ABORT"},  {0x100, "Unknown OBX"}};

// Compared with the final bit masked off: 0xA0 in the packet is looked up as 0x20, OBX_RSP_OK.
constexpr Code obx_response_codes[] = {
    {0x10, "OBX_RSP_CONTINUE"},
    {0x20, "OBX_RSP_OK"},
    {0x21, "OBX_RSP_CREATED"},
    {0x22, "OBX_RSP_ACCEPTED"},
    {0x23, "OBX_RSP_NON_AUTHORITATIVE_INFO"},
    {0x24, "OBX_RSP_NO_CONTENT"},
    {0x25, "OBX_RSP_RESET_CONTENT"},
    {0x26, "OBX_RSP_PARTIAL_CONTENT"},
    {0x30, "OBX_RSP_MULTIPLE_CHOICES"},
    {0x31, "OBX_RSP_MOVED_PERMANENTLY"},
    {0x32, "OBX_RSP_MOVED_TEMPORARILY"},
    {0x33, "OBX_RSP_SEE_OTHER"},
    {0x34, "OBX_RSP_NOT_MODIFIED"},
    {0x35, "OBX_RSP_USE_PROXY"},
    {0x40, "OBX_RSP_BAD_REQUEST"},
    {0x41, "OBX_RSP_UNAUTHORIZED"},
    {0x42, "OBX_RSP_PAYMENT_REQUIRED"},
    {0x43, "OBX_RSP_FORBIDDEN"},
    {0x44, "OBX_RSP_NOT_FOUND"},
    {0x45, "OBX_RSP_METHOD_NOT_ALLOWED"},
    {0x46, "OBX_RSP_NOT_ACCEPTABLE"},
    {0x47, "OBX_RSP_PROXY_AUTHENTICATION_REQUIRED"},
    {0x48, "OBX_RSP_REQUEST_TIME_OUT"},
    {0x49, "OBX_RSP_CONFLICT"},
    {0x4A, "OBX_RSP_GONE"},
    {0x4B, "OBX_RSP_LENGTH_REQUIRED"},
    {0x4C, "OBX_RSP_PRECONDITION_FAILED"},
    {0x4D, "OBX_RSP_REQUESTED_ENTITY_TOO_LARGE"},
    {0x4E, "OBX_RSP_REQUEST_URL_TOO_LARGE"},
    {0x4F, "OBX_RSP_UNSUPPORTED_MEDIA_TYPE"},
    {0x50, "OBX_RSP_INTERNAL_SERVER_ERROR"},
    {0x51, "OBX_RSP_NOT_IMPLEMENTED"},
    {0x52, "OBX_RSP_BAD_GATEWAY"},
    {0x53, "OBX_RSP_SERVICE_UNAVAILABLE"},
    {0x54, "OBX_RSP_GATEWAY_TIMEOUT"},
    {0x55, "OBX_RSP_HTTP_VERSION_NOT_SUPPORTED"},
    {0x60, "OBX_RSP_DATABASE_FULL"},
    {0x61, "OBX_RSP_DATABASE_LOCKED"},
    {0x100, ""}};

using Uuid = std::array<uint8_t, 16>;

// Targets as the profiles publish them.
constexpr Uuid kBipTargets[8] = {
    // ImagePush, ImagePull, AdvancedImagePrinting, AutomaticArchive
    Uuid{0xE3, 0x3D, 0x95, 0x45, 0x83, 0x74, 0x4A, 0xD7, 0x9E, 0xC5, 0xC1, 0x6B, 0xE3, 0x1E, 0xDE, 0x8E},
    Uuid{0x8E, 0xE9, 0xB3, 0xD0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    Uuid{0x92, 0x35, 0x33, 0x50, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    Uuid{0x94, 0x01, 0x26, 0xC0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    // RemoteCamera, RemoteDisplay, ReferencedObjects, ArchivedObjects
    Uuid{0x94, 0x7E, 0x74, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    Uuid{0x94, 0xC7, 0xCD, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E},
    Uuid{0x8E, 0x61, 0xF9, 0x5D, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34},
    Uuid{0x8E, 0x61, 0xF9, 0x5E, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34},
};
// Widens a 16-bit Bluetooth UUID by placing it in bytes 2 and 3 of the Bluetooth base UUID: 0x11
// and 0x18 give 00001118-0000-1000-8000-00805F9B34FB.
constexpr Uuid base_uuid(uint8_t hi, uint8_t lo) {
  return Uuid{0x00, 0x00, hi, lo, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}
constexpr Uuid kBppTargets[3] = {base_uuid(0x11, 0x18), base_uuid(0x11, 0x23), base_uuid(0x11, 0x20)};
constexpr Uuid kPbapTarget = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                              0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// The three service numbers must differ from each other and from 0, which stands for no known
// service in the map and in obx_disp_cur_service.
constexpr uint8_t kServImaging = 35;
constexpr uint8_t kServPrinting = 22;
constexpr uint8_t kServPhonebook = 30;

// Entry 0 of the map collects the id and service of the connect response being decoded; 1 to 9 are
// the learned pairs. A conn_id of 0 marks a free entry, so a pair with id 0 is never stored.
struct MapEntry {
  uint32_t conn_id;
  uint8_t service;
};

// Only the protocol task decodes OBEX.
MapEntry obx_disp_map[10];
// The id found in the current packet when that is not a connect response; 0 means none was seen.
// It is cleared after each packet so that it cannot name parameters of the next.
uint32_t obx_disp_use_conn_id;
// The service used to name application parameters. While it is 0 their tags are printed without
// names.
uint8_t obx_disp_cur_service;
// Must be set before the headers of a connect response are read, since obx_disp_add_conn_id
// chooses by it between learning a pair and noting an id.
uint8_t obx_disp_is_conn_rsp;

// Rows of `per` bytes, hex then characters, at most max bytes of the value.
void rows(ByteReader r, int vlen, int per, int max, bool who_form) {
  // r is a copy, so the caller's position does not move. The count is the least of vlen, max and
  // the bytes held. vlen must not be negative: the cast to size_t would make it huge, and the rest
  // of the reader would be dumped. The header code tests for that before it calls.
  int n = vlen < max ? vlen : max;
  if (static_cast<size_t>(n) > r.remaining()) n = static_cast<int>(r.remaining());
  // For 25 bytes at 10 a row, the rows start at 0, 10 and 20; the last has 5 bytes and blanks for
  // the other 5, which keeps the character column in line.
  for (int off = 0; off < n; off += per) {
    Line hex;
    // Room for 23 characters and the terminator, so per must not exceed 23; the callers use 10 and
    // 20.
    char chars[24] = {};
    hex.add("%02d: ", off);
    int k = 0;
    for (int i = 0; i < per; ++i) {
      if (off + i < n) {
        uint8_t b = r.u8();
        hex.add("%02X ", b);
        chars[k++] = hvp::disp::printable(b);
      } else {
        hex.add("   ");
      }
    }
    while (k < per && k < 23) chars[k++] = ' ';
    chars[k] = '\0';
    if (who_form) {
      say(kTrace, "%s  %10s", hex.c_str(), chars);
    } else {
      say(kTrace, "%53s  %10s", hex.c_str(), chars);
    }
  }
}

// Uses the same row layout as the received WHO value, so the two can be compared in the trace.
void who_row(const uint8_t* b, int n) {
  ByteReader r(b, static_cast<size_t>(n));
  rows(r, n, 20, 200, true);
}

}  // namespace

// Forgets the learned pairs as well, whereas the cleanup at the end of RPC_DispObxMsg clears only
// entry 0 of the map. It takes no lock itself.
void obx_disp_reset_map() {
  std::memset(obx_disp_map, 0, sizeof obx_disp_map);
  obx_disp_use_conn_id = 0;
  obx_disp_cur_service = 0;
  obx_disp_is_conn_rsp = 0;
}

// kind 1: a CONNECTION ID value; kind 2: a WHO header's value bytes.
void obx_disp_add_conn_id(ByteReader value, uint8_t kind, int length) {
  // Outside a connect response an id is only noted for the later lookup, and a WHO value is
  // ignored.
  if (!obx_disp_is_conn_rsp) {
    if (kind == 1) obx_disp_use_conn_id = value.u32be();
    return;
  }
  // The two headers may come in either order: the first fills half of entry 0 and leaves at the
  // zero test below, the second completes the pair and goes on to store it.
  if (kind == 1) {
    obx_disp_map[0].conn_id = value.u32be();
  } else {
    say(kTrace, "who");
    rows(value, length, 20, 200, true);
    uint8_t service = 0;
    Uuid who{};
    // The known targets are 16 bytes long, so a value of another length, or one cut short, leaves
    // service at 0.
    if (length == 16 && value.bytes(who.data(), 16)) {
      // The loop stops once service is set, so a match on the third target traces bip0 to bip2.
      // Each later comparison also asks for service 0, so the first match stands.
      for (int i = 0; i < 8 && service == 0; ++i) {
        say(kTrace, "bip%d", i);
        who_row(kBipTargets[i].data(), 16);
        if (who == kBipTargets[i]) service = kServImaging;
      }
      for (const Uuid& t : kBppTargets) {
        if (service == 0 && who == t) service = kServPrinting;
      }
      if (service == 0 && who == kPbapTarget) service = kServPhonebook;
    }
    // A WHO that matches no target stores 0, and the test below then keeps the pair out of the
    // map.
    obx_disp_map[0].service = service;
  }
  if (obx_disp_map[0].conn_id == 0 || obx_disp_map[0].service == 0) return;
  // A reused connection id takes the service learned last.
  for (int i = 1; i < 10; ++i) {
    if (obx_disp_map[i].conn_id == obx_disp_map[0].conn_id) {
      obx_disp_map[i].service = obx_disp_map[0].service;
      return;
    }
  }
  // A free entry is taken only after the whole map was searched for the id; otherwise one id could
  // hold two entries and the lookup would return the first. With nine ids stored, a new one is
  // dropped.
  for (int i = 1; i < 10; ++i) {
    if (obx_disp_map[i].conn_id == 0) {
      obx_disp_map[i] = obx_disp_map[0];
      return;
    }
  }
}

void obx_disp_find_serv_by_conn_id() {
  // The connection id has to come before the application parameters in the packet for this to
  // work. With no id, or one not in the map, obx_disp_cur_service keeps its value, which the
  // cleanup after the previous packet left at 0.
  if (obx_disp_use_conn_id == 0) return;
  for (int i = 1; i < 10; ++i) {
    if (obx_disp_map[i].conn_id == obx_disp_use_conn_id) {
      obx_disp_cur_service = obx_disp_map[i].service;
      return;
    }
  }
}

namespace {

void OBXDisp4(const char* label, uint32_t v) { say(kTrace, "%20s : %u (0x%08x)", label, v, v); }

// Says which numbering a tag belongs to, since the numbers repeat: tag 0 is a nonce in a challenge
// and a digest in a response.
enum class Triplets { kApp, kAuthReq, kAuthRsp, kSession };

// service matters only for application parameters, where tag 1 is NbReturnedHandles in imaging,
// Order in the phonebook and Offset in printing. Each bound is the last index of the table beside
// it and must change with that table.
const char* tag_name(Triplets kind, uint8_t tag, uint8_t service) {
  switch (kind) {
    case Triplets::kAuthReq: {
      static constexpr const char* n[] = {"(Nonce)", "(Options)", "(Realm)"};
      return tag <= 2 ? n[tag] : "";
    }
    case Triplets::kAuthRsp: {
      static constexpr const char* n[] = {"(Digest)", "(UserId)", "(Nonce)"};
      return tag <= 2 ? n[tag] : "";
    }
    case Triplets::kSession: {
      static constexpr const char* n[] = {"(Device Addr)",   "(Nonce)",        "(Session ID)", "(NextSeqNum)",
                                          "(TimeOut)",       "(SessionOpcode)", "(ObjectOffset)"};
      return tag <= 6 ? n[tag] : "(Unknown)";
    }
    case Triplets::kApp:
      if (service == kServImaging) {
        static constexpr const char* n[] = {"",
                                            "(NbReturnedHandles)",
                                            "(ListStartOffset)",
                                            "(LatestCapturedImages)",
                                            "(PartialFileLength)",
                                            "(PartialFileStartOffset)",
                                            "(TotalFileSize)",
                                            "(EndFlag)",
                                            "(RemoteDisplay)",
                                            "(ServiceID)",
                                            "(StoreFlag)"};
        return tag <= 10 ? n[tag] : "";
      }
      if (service == kServPhonebook) {
        static constexpr const char* n[] = {"",          "(Order)",  "(SearchValue)",   "(SearchAttribute)",
                                            "(MaxListCount)", "(ListStartOffset)", "(Filter)", "(Format)",
                                            "(PhoneBookSize)", "(NewMissedCall)"};
        return tag <= 9 ? n[tag] : "";
      }
      if (service == kServPrinting) {
        static constexpr const char* n[] = {"", "(Offset)", "(Count)", "(JobID)", "(FileSize)"};
        return tag <= 4 ? n[tag] : "";
      }
      return "";
  }
  return "";
}

// Secrets a peer could guess a password from are shown by length only.
bool secret_tag(Triplets kind, uint8_t tag) {
  // These numbers follow the tables in tag_name: tag 0 of a challenge is the nonce, while in a
  // response tag 0 is the digest and tag 2 the nonce. A change there has to be made here too.
  return (kind == Triplets::kAuthReq && tag == 0) || (kind == Triplets::kAuthRsp && (tag == 0 || tag == 2));
}

// The triplets of a header's value (vbytes long), from r.
void triplets(ByteReader& r, int vbytes, Triplets kind, bool named) {
  int used = 0;
  int n = 1;
  // used is held against the header's own length, because r runs on to the end of the message. A
  // triplet with one value byte brings it to 3, a second with two value bytes to 7, which finishes
  // a value of 7 bytes.
  while (used < vbytes && !r.empty()) {
    uint8_t tag = r.u8();
    uint8_t len = r.u8();
    if (!r.ok()) return;
    if (named) {
      say(kTrace, "%13s%1d):%4s : %3d (0x%02X) %s", "(", n, "Tag", tag, tag, tag_name(kind, tag, obx_disp_cur_service));
    } else {
      say(kTrace, "%13s%1d):%4s : %3d (0x%02X)", "(", n, "Tag", tag, tag);
    }
    say(kTrace, "%20s : %3d (0x%02X)", "len", len, len);
    // The session opcode is shown by name instead of as a dump. The step is a fixed 3: tag, length
    // and the opcode byte just read.
    if (kind == Triplets::kSession && tag == 5) {
      uint8_t op = r.u8();
      if (!r.ok()) return;
      static constexpr const char* ops[] = {"CreateSession", "CloseSession", "SuspendSession", "ResumeSession",
                                            "SetTimeout"};
      say(kTrace, "%20s : %02X (%s)", "00", op, op <= 4 ? ops[op] : "Unknown");
      used += 3;
      ++n;
      continue;
    }
    // Tag and length are already printed, so a withheld value still shows its size. rows works on
    // a copy; the skip below is what moves r, past withheld values too.
    if (!secret_tag(kind, tag)) rows(r, len, 10, 100, false);
    if (!r.skip(len)) return;
    used += 2 + len;
    ++n;
  }
}

void wrong_encoding(const char* label, int found, const char* should) {
  say(kTrace, "%s Header is in wrong encoding %d. Should be %s", label, found, should);
}

// Decodes the headers from r to the message end. Returns at the first header
// that ends the decode.
void disp_obx_headers(ByteReader& r) {
  say(kTrace, "%20s ---", "--- Headers");
  int user_count = 0;
  while (!r.empty()) {
    // The length field counts from the identifier byte, so the next header is found by skipping
    // hlen from this copy, however far r has read.
    ByteReader whole = r;  // the header from its identifier byte
    uint8_t hi = r.u8();
    // The top two bits are the encoding and the low six the id: 0x42 is encoding 1 with id 0x02, a
    // TYPE header, and 0xCB is encoding 3 with id 0x0B, a connection id.
    const int enc = hi >> 6;
    const int id = hi & 0x3F;
    // Lengths and values by encoding.
    int hlen = 0;
    uint32_t v4 = 0;
    uint8_t v1 = 0;
    // Encodings 0 and 1 start with a two-byte length, 2 is a single byte and 3 is four bytes. For
    // the last two the value is now fully read, and r already stands at the next header.
    if (enc <= 1) {
      hlen = r.u16be();
    } else if (enc == 2) {
      v1 = r.u8();
    } else {
      v4 = r.u32be();
    }
    if (!r.ok()) return;
    // The length includes the identifier and the length field, 3 bytes. A length under 3 makes
    // this negative and ends the decode. For encodings 2 and 3 hlen stays 0 and vlen is not used.
    const int vlen = hlen - 3;

    // Shows at most 100 bytes of the value, then puts r at the next header. It returns false when
    // nothing is left, when the header is longer than the message, or when the length is under 3;
    // a length of 0 would otherwise bring the loop back to the same header.
    auto block = [&](const char* label) -> bool {
      say(kTrace, "%20s : length %d", label, vlen);
      if (r.empty() || vlen < 0) return false;
      rows(r, vlen, 10, 100, false);
      ByteReader w = whole;
      if (!w.skip(static_cast<size_t>(hlen))) return false;
      r = w;
      return true;
    };
    // Must run before block, which depends on hlen having been read. The callers return on false,
    // so a mismatch ends the decode.
    auto need = [&](int want, const char* label, const char* should) -> bool {
      if (enc == want) return true;
      wrong_encoding(label, enc, should);
      return false;
    };
    constexpr const char* k4 = "of type 4 byte";
    constexpr const char* kU = "of type UNI Code";
    constexpr const char* kB = "of type Byte Sequence";
    constexpr const char* k1 = "of type 1 byte";

    switch (id) {
      case 0x00:
        if (!need(3, "COUNT", k4)) return;
        OBXDisp4("COUNT", v4);
        break;
      case 0x01:
        if (!need(0, "NAME", kU) || !block("NAME")) return;
        break;
      case 0x02:
        if (!need(1, "TYPE", kB) || !block("TYPE")) return;
        break;
      case 0x03:
        if (!need(3, "LENGTH", k4)) return;
        OBXDisp4("LENGTH", v4);
        break;
      case 0x04:
        // TIME is the one header with a fixed id that is accepted in two encodings, so it tests
        // enc itself instead of calling need.
        if (enc == 1) {
          if (!block("TIME")) return;
        } else if (enc == 3) {
          OBXDisp4("TIME", v4);
        } else {
          say(kTrace, "TIME Header is in wrong encoding %d. Should be either Byte Sequence or 4 byte", enc);
          return;
        }
        break;
      case 0x05:
        if (!need(0, "DESCRIPTION", kU) || !block("DESCRIPTION")) return;
        break;
      case 0x06:
        if (!need(1, "TARGET", kB) || !block("TARGET")) return;
        break;
      case 0x07:
        if (!need(1, "HTTP", kB) || !block("HTTP")) return;
        break;
      case 0x08:
        if (!need(1, "BODY", kB) || !block("BODY")) return;
        break;
      case 0x09:
        if (!need(1, "END of BODY", kB) || !block("END BODY")) return;
        break;
      case 0x0A: {
        if (!need(1, "WHO", kB)) return;
        say(kTrace, "%20s : length %d", "WHO", vlen);
        // Tested before the calls below, since obx_disp_add_conn_id and rows both need a length of
        // zero or more. block is not used because the value also has to reach
        // obx_disp_add_conn_id.
        if (r.empty() || vlen < 0) return;
        ByteReader val = r;
        obx_disp_add_conn_id(val, 2, vlen);
        rows(r, vlen, 10, 100, false);
        ByteReader w = whole;
        if (!w.skip(static_cast<size_t>(hlen))) return;
        r = w;
        break;
      }
      case 0x0B: {
        if (!need(3, "CONNECTION ID", k4)) return;
        // Puts the value back in wire order, highest byte first, because obx_disp_add_conn_id
        // reads it with u32be.
        uint8_t b[4] = {static_cast<uint8_t>(v4 >> 24), static_cast<uint8_t>(v4 >> 16), static_cast<uint8_t>(v4 >> 8),
                        static_cast<uint8_t>(v4)};
        obx_disp_add_conn_id(ByteReader(b, 4), 1, 4);
        OBXDisp4("CONNECTION ID", v4);
        break;
      }
      case 0x0C:
      case 0x0D:
      case 0x0E:
      case 0x12: {
        const char* label = id == 0x0C ? "APP PARAMS" : id == 0x0D ? "AUTH CHALLENGE" : id == 0x0E ? "AUTH RESPONSE"
                                                                                                 : "SESS_PARAM";
        if (!need(1, label, kB)) return;
        say(kTrace, "%20s : length %d", label, hlen);
        if (hlen <= 3) return;
        ByteReader val = r;
        if (id == 0x0C) {
          // Has to come before the triplets are read: it sets the service that both the named
          // argument and tag_name use.
          obx_disp_find_serv_by_conn_id();
          triplets(val, vlen, Triplets::kApp, obx_disp_cur_service != 0);
        } else {
          triplets(val, vlen, id == 0x0D ? Triplets::kAuthReq : id == 0x0E ? Triplets::kAuthRsp : Triplets::kSession,
                   true);
        }
        // The next header is found from hlen and not from where the triplets stopped, so an odd
        // triplet length does not shift it.
        ByteReader w = whole;
        if (!w.skip(static_cast<size_t>(hlen))) return;
        r = w;
        break;
      }
      case 0x0F:
        if (!need(3, "CREATOR_ID", k4)) return;
        OBXDisp4("CREATOR_ID", v4);
        break;
      case 0x10:
        if (!need(1, "WAN_UUID", kB) || !block("WAN_UUID")) return;
        break;
      case 0x11:
        if (!need(1, "OBJECT CLASS", kB) || !block("OBJECT CLASS")) return;
        break;
      case 0x13:
        if (!need(2, "SESS_SN", k1)) return;
        say(kTrace, "%20s : %u (0x%02x)", "SESS_SN", v1, v1);
        break;
      case 0x14:
      case 0x17:
      case 0x18: {
        const char* label = id == 0x14 ? "ACTION_ID" : id == 0x17 ? "SRM" : "SRM_PARAM";
        if (!need(2, label, k1)) return;
        static constexpr const char* action[] = {"Copy", "Move/Rename", "SetPermission"};
        static constexpr const char* srm[] = {"Disable", "Enable", "Support"};
        static constexpr const char* srmp[] = {"More", "Wait", "MoreNWait"};
        // Each of the three tables has three entries, which the single test v1 <= 2 relies on.
        const char* const* names = id == 0x14 ? action : id == 0x17 ? srm : srmp;
        say(kTrace, "%20s : (0x%02x) %s", label, v1, v1 <= 2 ? names[v1] : "Unknown");
        break;
      }
      case 0x15:
        if (!need(0, "DEST_NAME", kU) || !block("DEST_NAME")) return;
        break;
      case 0x16: {
        if (!need(3, "PERMISSION", k4)) return;
        // One byte per class follows a reserved byte: 0x00070301 prints User RWD, Group RW and
        // Other R.
        uint8_t b[4] = {static_cast<uint8_t>(v4 >> 24), static_cast<uint8_t>(v4 >> 16), static_cast<uint8_t>(v4 >> 8),
                        static_cast<uint8_t>(v4)};
        say(kTrace, "%20s : (0x%02x) %s", "PERMISSION", b[0], "Reserved");
        static constexpr const char* who[] = {"User", "Group", "Other"};
        for (int i = 1; i <= 3; ++i) {
          Line l;
          l.add("%20s : %s (0x%02x): ", "PERMISSION", who[i - 1], b[i]);
          if (b[i] & 0x01) l.add("R");
          if (b[i] & 0x02) l.add("W");
          if (b[i] & 0x04) l.add("D");
          if (b[i] & 0x80) l.add("M");
          hvp::disp::put(kTrace, l);
        }
        break;
      }
      default:
        // Ids 0x30 to 0x3F are user defined, so only the encoding tells how to show them. The
        // label carries the whole identifier byte, encoding bits included.
        if (id >= 0x30) {
          static constexpr const char* encs[] = {"UNICODE", "BYTE SEQ", "UINT8", "UINT32"};
          say(kTrace, "%16s (%d) : %s", "USER", ++user_count, encs[enc]);
          char label[16];
          std::snprintf(label, sizeof label, "id: 0x%X", hi);
          if (enc <= 1) {
            if (!block(label)) return;
          } else if (enc == 2) {
            say(kTrace, "%20s : %u (0x%02x)", label, v1, v1);
          } else {
            OBXDisp4(label, v4);
          }
          break;
        }
        // Ids 0x19 to 0x2F end the decode, so headers after one of them are not shown.
        say(kTrace, "%20s: 0x%x", "BAD HEADER ID", hi);
        return;
    }
  }
}

}  // namespace

void RPC_DispObxMsg(BT_HDR* p_buf, uint8_t obx_msg_type) {
  // Returns before the lock is taken. After it there is one way out, through the cleanup and the
  // unlock at the end.
  if (p_buf == nullptr) return;
  BTDISP_LOCK_LOG();
  // The top bit gives the direction and the rest the type: 0x89 is a received connect response.
  const uint8_t type = obx_msg_type & 0x7F;
  const bool recv = (obx_msg_type & 0x80) != 0;
  say(kTrace, "DispObxMsg with type %d(%s)", type, type < obx_disp_type_name.size() ? obx_disp_type_name[type] : "?");
  obx_disp_is_conn_rsp = 0;
  ByteReader r = hvp::disp::packet_reader(p_buf);
  uint8_t c = r.u8();
  if (r.ok()) {
    bool request = false;
    Line text;
    for (const Code& op : obx_operation_codes) {
      if (op.value == c) {
        text.add("%s Request", op.name);
        request = true;
        break;
      }
    }
    if (!request) {
      for (const Code& rsp : obx_response_codes) {
        if (rsp.value == (c & 0x7F)) {
          text.add("Response code %s ", rsp.name);
          break;
        }
      }
      // request is set although nothing matched, so that the message type is not consulted: the
      // byte falls through the request branches to no headers, and a packet of type 9 does not
      // start learning.
      if (text.empty()) {
        text.add("Bad or corrupt");
        request = true;
      }
    }
    say(kTrace, "OBX %s %s (0x%02x)", recv ? "RECV" : "SEND", text.c_str(), c);

    bool headers = true;
    // The length is shown but sets no limit; the headers are decoded to the end of the packet
    // reader.
    auto length_line = [&](const char* label) {
      uint16_t n = r.u16be();
      if (r.ok()) say(kTrace, "%20s : %u (0x%04x)", label, n, n);
    };
    auto version_mtu = [&]() {
      uint8_t ver = r.u8();
      // The version is two four-bit halves: 0x10 prints as 1.0.
      if (r.ok()) say(kTrace, "%20s : %d.%d", "OBX Protocol Version", ver >> 4, ver & 0x0F);
      r.u8();  // flags
      uint16_t mtu = r.u16be();
      if (r.ok()) say(kTrace, "%20s : %u (0x%04x)", "OBX MTU", mtu, mtu);
    };
    if (!request) {
      // A response code does not tell which request it answers, so the message type has to. Only
      // the connect response has version, flags and MTU ahead of its headers.
      if (type == 9) {
        obx_disp_is_conn_rsp = 1;
        length_line("Connect Response pkt length");
        version_mtu();
      } else if (type >= 10 && type <= 16) {
        length_line("Packet length");
      } else {
        headers = false;
      }
    } else if (c == 0x80) {
      length_line("Connect pkt length");
      version_mtu();
    } else if (c == 0x02 || c == 0x03 || c == 0x81 || c == 0x82 || c == 0x83 || c == 0x86 || c == 0x87 || c == 0xFF) {
      length_line("Packet length");
    } else if (c == 0x85) {
      length_line("Packet length");
      // SETPATH has two more bytes between the length and the headers. Both must be read, or the
      // header loop would start two bytes early.
      uint8_t flags = r.u8();
      r.u8();  // constants
      if (r.ok()) {
        say(kTrace, "%20s : %s", "Backup", (flags & 1) ? "TRUE" : "FALSE");
        say(kTrace, "%20s : %s", "Don't create", (flags & 2) ? "TRUE" : "FALSE");
      }
    } else {
      headers = false;
    }
    // A fixed field that ran short leaves r failed; the packet is then reported as having no
    // headers.
    if (headers && r.ok() && !r.empty()) {
      disp_obx_headers(r);
    } else {
      say(kTrace, "%20s ---", "--- No Headers");
    }
  }
  // Entry 0 must be emptied, or an id left by a response without a known WHO could pair with the
  // service of the next one. Entries 1 to 9 stay for later packets.
  obx_disp_map[0] = {};
  obx_disp_cur_service = 0;
  obx_disp_use_conn_id = 0;
  obx_disp_is_conn_rsp = 0;
  BTDISP_UNLOCK_LOG();
}
