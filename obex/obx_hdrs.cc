// The packet builder and the header readers. Every walk over received bytes
// goes through the bounds-checked reader: a header whose length is short of
// its class's minimum or reaches past the packet ends the walk.
#include <cstring>

#include "obex/obx_int.h"
#include "runtime/gki/byte_io.h"

// Indexed by event minus 1, so event 1 reads entry 0. Events 1 and 9 take the connect offset and
// event 6 the set-path offset, since extra fields stand before the headers there. The order must
// follow the event numbering, or hdr_region starts its walk in the middle of a field.
const uint8_t obx_hdr_start_offset[OBX_MAX_EVT_MAP_NUM] = {
    OBX_CONN_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET,
    OBX_SETPATH_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_CONN_HDRS_OFFSET, OBX_HDRS_OFFSET,
    OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET, OBX_HDRS_OFFSET};

// The final 0x00 marks the end for a scan that does not know the size. A code added here must go
// before it, and the count asserted below must change with it.
const uint8_t obx_rsp_code[] = {
    0x10, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x40, 0x41,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51,
    0x52, 0x53, 0x54, 0x55, 0x60, 0x61, 0x00};
static_assert(sizeof(obx_rsp_code) == 39, "38 response codes and the end mark");

namespace {

// Length of a whole header from its id and (for the two counted classes) its
// length field; 0 when malformed or not readable within remain.
uint16_t hdr_len(hvp::ByteReader r) {
  const uint8_t id = r.u8();
  uint16_t len = 0;
  switch (id & OBX_HI_TYPE_MASK) {
    case OBX_HI_TYPE_UNIC:
    case OBX_HI_TYPE_ARRAY:
      len = r.u16be();
      if (!r.ok() || len < 3) return 0;  // shorter than its own id and length
      break;
    case OBX_HI_TYPE_BYTE:
      len = 2;
      break;
    default:
      // The remaining class is the four-byte integer: one id byte and four value bytes.
      len = 5;
      break;
  }
  return r.ok() ? len : 0;
}

bool is_counted(uint8_t id) {
  return (id & OBX_HI_TYPE_MASK) == OBX_HI_TYPE_UNIC || (id & OBX_HI_TYPE_MASK) == OBX_HI_TYPE_ARRAY;
}

// A view into the packet, not a copy, so it is usable only as long as the packet buffer is. A
// counted header of length 10 has 7 value bytes at p + 3; a one-byte header has its single value
// byte at p + 1. value_len cannot wrap, because hdr_len rejects counted lengths below 3.
struct tOBX_HDR_VIEW {
  uint8_t* p;    // the id byte
  uint16_t len;  // whole header
  uint8_t id() const { return p[0]; }
  uint8_t* value() const { return p + (is_counted(p[0]) ? 3 : 1); }
  uint16_t value_len() const { return static_cast<uint16_t>(len - (is_counted(p[0]) ? 3 : 1)); }
};

// A walk over the headers of a packet.
class HdrWalk {
 public:
  HdrWalk(uint8_t* p, uint16_t n) : base_(p), r_(p, n) {}
  // Gives the next header and moves past it. False means either the end of the region or a
  // malformed header; callers cannot tell which, and treat both as the end.
  bool next(tOBX_HDR_VIEW& h) {
    if (r_.empty()) return false;
    const size_t pos = r_.pos();
    const uint16_t len = hdr_len(r_);
    if (len == 0 || !r_.has(len)) {
      // Marking the reader as failed keeps the walk stopped: hdr_len gives 0 for a failed reader,
      // so a further call cannot resume in the middle of a bad header.
      r_.fail();
      return false;
    }
    r_.skip(len);
    h = {base_ + pos, len};
    return true;
  }
  // Bytes behind the header that next returned last.
  uint16_t remain() const { return static_cast<uint16_t>(r_.remaining()); }

 private:
  uint8_t* base_;
  hvp::ByteReader r_;
};

// The headers of a received packet, or of one whose event the API set
// (1..15): from the event's start offset to its length field, never past len.
// With allow_building, a packet with event 0 gives its len bytes from offset.
bool hdr_region(BT_HDR* p_pkt, bool allow_building, uint8_t*& p_start, uint16_t& size) {
  if (p_pkt == nullptr) return false;
  uint8_t* p = bt_hdr_data(p_pkt);
  if (p_pkt->event == 0) {
    if (!allow_building) return false;
    p_start = p;
    size = p_pkt->len;
    return true;
  }
  // The table lookup below needs an event of at most 15, and the opcode with its length field
  // takes three bytes.
  if (p_pkt->event > 15 || p_pkt->len < 3) return false;
  hvp::ByteReader r(p, p_pkt->len);
  r.skip(1);
  uint16_t total = r.u16be();
  // The length field comes from the packet itself and may claim more than arrived: a field of 200
  // in a packet with len 120 is walked as 120.
  if (total > p_pkt->len) total = p_pkt->len;
  const uint8_t start = obx_hdr_start_offset[p_pkt->event - 1];
  // Keeps the subtraction below from wrapping. A total equal to start is accepted and gives an
  // empty region, which means a packet without headers.
  if (total < start) return false;
  p_start = p + start;
  size = static_cast<uint16_t>(total - start);
  return true;
}

// Finds the first header with this id. A packet still being built (event 0) is refused, and a
// header that lies behind a malformed one is not found. On false, out is left unset.
bool find_hdr(BT_HDR* p_pkt, uint8_t id, tOBX_HDR_VIEW& out) {
  uint8_t* p;
  uint16_t n;
  if (!hdr_region(p_pkt, false, p, n)) return false;
  HdrWalk w(p, n);
  tOBX_HDR_VIEW h;
  while (w.next(h)) {
    if (h.id() == id) {
      out = h;
      return true;
    }
  }
  return false;
}

// The end of the headers already in a packet being built, and its room.
uint8_t* end_of(BT_HDR* p_pkt) { return bt_hdr_data(p_pkt) + p_pkt->len; }

// Moves n bytes from the room to the used length, so the sum of len and layer_specific stays
// constant while headers are added. Call it only after fits has accepted n, as the room would wrap
// otherwise.
void advance(BT_HDR* p_pkt, uint16_t n) {
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + n);
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific - n);
}

// In a packet being built, layer_specific holds the room left for headers. The size is taken as 32
// bits so that a large total is compared before it is narrowed. The null check here also covers
// the writers that call it.
bool fits(BT_HDR* p_pkt, uint32_t n) { return p_pkt != nullptr && n <= p_pkt->layer_specific; }

}  // namespace

// Adds the check hdr_len leaves to its caller: a counted header that claims 20 bytes with 10
// remaining gives 0, as does a lone id byte.
uint16_t obx_read_header_len(const uint8_t* p_hdr, uint16_t remain) {
  hvp::ByteReader r(p_hdr, remain);
  const uint16_t len = hdr_len(r);
  return len <= remain ? len : 0;
}

// Measures the room from the real size of the buffer, unlike layer_specific, which OBX_HdrInit
// also limits by the MTU.
uint16_t obx_pkt_room(BT_HDR* p_pkt) {
  const uint16_t bufsize = GKI_get_buf_size(p_pkt);
  const uint32_t used = BT_HDR_SIZE + p_pkt->offset + p_pkt->len;
  return bufsize > used ? static_cast<uint16_t>(bufsize - used) : 0;
}

// Allocates an empty packet ready for the OBX_Add functions; the caller owns it. The buffer size
// is the smaller of req_size - 8 and the MTU, plus 41: a request of 508 with an MTU of 1000 asks
// for 541 bytes. Returns null when no buffer is to be had.
BT_HDR* OBX_HdrInit(tOBX_HANDLE handle, uint16_t req_size) {
  const uint16_t mtu = OBX_HandleToMtu(handle);
  // A request of 8 or less counts as 0 instead of wrapping to a huge size.
  const uint32_t want = req_size > 8 ? static_cast<uint32_t>(req_size - 8) : 0;
  const uint32_t size = (want < mtu ? want : mtu) + 41;
  BT_HDR* p_pkt = nullptr;
  if (size > OBX_LRG_DATA_POOL_SIZE - 1) {
    p_pkt = static_cast<BT_HDR*>(GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID));
    if (p_pkt == nullptr) {
      OBX_TRACE_WARNING("Out of Large buffers. Trying pkt_size:%d", OBX_LRG_DATA_POOL_SIZE);
      // The large pool is empty, so try a general buffer of the standard large size before giving
      // up.
      p_pkt = static_cast<BT_HDR*>(GKI_getbuf(OBX_LRG_DATA_POOL_SIZE));
    }
  } else {
    p_pkt = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size)));
  }
  if (p_pkt == nullptr) {
    OBX_TRACE_ERROR("OBX_HdrInit: No buffers for size (%d)", static_cast<int>(size));
    return nullptr;
  }
  const uint16_t bufsize = GKI_get_buf_size(p_pkt);
  // Event 0 marks a packet under construction. The find and read functions refuse it until an
  // event is set; counting its headers is still allowed.
  p_pkt->event = 0;
  p_pkt->len = 0;
  p_pkt->offset = OBX_HDR_OFFSET;
  const uint16_t data = static_cast<uint16_t>(bufsize - BT_HDR_SIZE);
  // The room follows the buffer actually received, which may be larger than asked for, but stays
  // bound by the MTU. With 600 data bytes and an MTU of 1000 it is 565; with an MTU of 300 it is
  // 265.
  p_pkt->layer_specific = static_cast<uint16_t>((data < mtu ? data : mtu) - 35);
  std::memset(obx_rx_hdr(p_pkt), 0, sizeof(tOBX_RX_HDR));
  return p_pkt;
}

// Copies the buffer header, the gap up to offset and the data in one block, so event, len and
// layer_specific carry over. The caller owns the copy and still owns the original. Returns null
// when no buffer of sufficient size is available.
BT_HDR* obx_dup_pkt(BT_HDR* p_pkt) {
  const uint32_t size = BT_HDR_SIZE + p_pkt->offset + p_pkt->len;
  void* p_new = nullptr;
  if (size > OBX_LRG_DATA_POOL_SIZE - 1) {
    p_new = GKI_getpoolbuf(OBX_LRG_DATA_POOL_ID);
  } else {
    p_new = GKI_getbuf(OBX_LRG_DATA_POOL_SIZE);
  }
  // The size of the buffer received is checked before the copy, since neither request above names
  // the size needed.
  if (p_new == nullptr || GKI_get_buf_size(p_new) < size) {
    if (p_new != nullptr) GKI_freebuf(p_new);
    return nullptr;
  }
  std::memcpy(p_new, p_pkt, size);
  return static_cast<BT_HDR*>(p_new);
}

// Writes the final len big-endian into bytes 1 and 2, behind the opcode or response code: a len of
// 0x0123 is stored as 01 23. Call it after the last header is added, because the writers change
// len without touching this field.
void obx_adjust_packet_len(BT_HDR* p_pkt) {
  if (p_pkt->len < 3) return;
  hvp::ByteWriter w(bt_hdr_data(p_pkt) + 1, 2);
  w.u16be(p_pkt->len);
}

// Works in both directions: a nonzero *p_code is stored as the packet's first byte, while zero
// asks for that byte to be read back. An empty packet leaves *p_code at zero. len is not changed.
void obx_access_rsp_code(BT_HDR* p_pkt, uint8_t* p_code) {
  uint8_t* p = bt_hdr_data(p_pkt);
  if (*p_code != 0) {
    p[0] = *p_code;
  } else if (p_pkt->len > 0) {
    *p_code = p[0];
  }
}

// --- writers -----------------------------------------------------------------------

BOOLEAN OBX_Add1ByteHdr(BT_HDR* p_pkt, uint8_t id, uint8_t data) {
  // The class bits of the id tell a reader how long the header is, so an id of another class is
  // refused: two bytes written under a four-byte id would throw off the walk over everything
  // behind it.
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_BYTE || !fits(p_pkt, 2)) return FALSE;
  hvp::ByteWriter w(end_of(p_pkt), 2);
  w.u8(id);
  w.u8(data);
  advance(p_pkt, 2);
  return TRUE;
}

BOOLEAN OBX_Add4ByteHdr(BT_HDR* p_pkt, uint8_t id, uint32_t data) {
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_INT || !fits(p_pkt, 5)) return FALSE;
  hvp::ByteWriter w(end_of(p_pkt), 5);
  w.u8(id);
  w.u32be(data);
  advance(p_pkt, 5);
  return TRUE;
}

BOOLEAN OBX_AddByteStrHdr(BT_HDR* p_pkt, uint8_t id, const uint8_t* p_data, uint16_t len) {
  // Computed in 32 bits so that the limit check sees the true sum: a len of 65534 gives 65537 and
  // is refused, where 16 bits would wrap to 1.
  const uint32_t total = static_cast<uint32_t>(len) + 3;
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_ARRAY || total > 0xFFFF || !fits(p_pkt, total)) return FALSE;
  hvp::ByteWriter w(end_of(p_pkt), total);
  w.u8(id);
  w.u16be(static_cast<uint16_t>(total));
  // In-place values are those written at the address from OBX_AddByteStrStart, which leaves three
  // bytes for the id and length.
  if (p_data != nullptr) w.bytes(p_data, len);  // null: the value is already in place
  advance(p_pkt, static_cast<uint16_t>(total));
  return TRUE;
}

BOOLEAN OBX_AddUnicodeHdr(BT_HDR* p_pkt, uint8_t id, const uint16_t* p_data, uint16_t len) {
  // len counts 16-bit units, so 5 units make a 13-byte header. A terminator is included only if
  // the caller counts it in len.
  const uint32_t total = 2u * len + 3;
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_UNIC || total > 0xFFFF || !fits(p_pkt, total)) return FALSE;
  if (len != 0 && p_data == nullptr) return FALSE;
  hvp::ByteWriter w(end_of(p_pkt), total);
  w.u8(id);
  w.u16be(static_cast<uint16_t>(total));
  for (uint16_t i = 0; i < len; ++i) w.u16be(p_data[i]);
  advance(p_pkt, static_cast<uint16_t>(total));
  return TRUE;
}

BOOLEAN OBX_AddTriplet(BT_HDR* p_pkt, uint8_t id, const tOBX_TRIPLET* p_triplet, uint8_t num) {
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_ARRAY || (num != 0 && p_triplet == nullptr)) return FALSE;
  uint32_t total = 3;
  // The whole size is summed before anything is written, so a list that does not fit leaves the
  // packet unchanged. Each item costs its value plus tag and length: values of 4 and 1 bytes give
  // 3 + 6 + 3 = 12.
  for (uint8_t i = 0; i < num; ++i) total += p_triplet[i].len + 2u;
  if (total > 0xFFFF || !fits(p_pkt, total)) return FALSE;
  hvp::ByteWriter w(end_of(p_pkt), total);
  w.u8(id);
  w.u16be(static_cast<uint16_t>(total));
  for (uint8_t i = 0; i < num; ++i) {
    w.u8(p_triplet[i].tag);
    w.u8(p_triplet[i].len);
    if (p_triplet[i].len != 0) {
      if (p_triplet[i].p_array != nullptr) {
        w.bytes(p_triplet[i].p_array, p_triplet[i].len);
      } else {
        // An item with a length but no data gets a zero-filled value, which keeps the stated
        // length true.
        w.zeros(p_triplet[i].len);
      }
    }
  }
  advance(p_pkt, static_cast<uint16_t>(total));
  return TRUE;
}

BOOLEAN OBX_AddTargetHdr(BT_HDR* p_pkt, const uint8_t* p_target, uint16_t len) {
  if (p_pkt == nullptr) return FALSE;
  uint8_t num_body = 0;
  const uint8_t num = OBX_ReadNumHdrs(p_pkt, &num_body);
  uint8_t* p_first = nullptr;
  uint16_t n = 0;
  // The result needs no check: if there is no region, OBX_ReadNumHdrs has counted 0 as well, and
  // p_first is not read.
  hdr_region(p_pkt, true, p_first, n);
  // Only behind nothing, or behind a lone Session Sequence Number.
  if (num == 0 || (num == 1 && n >= 2 && p_first[0] == OBX_HI_SESSION_SN)) {
    return OBX_AddByteStrHdr(p_pkt, OBX_HI_TARGET, p_target, len);
  }
  OBX_TRACE_ERROR("Target header must be the first:%d", num);
  return FALSE;
}

BOOLEAN OBX_AddTypeHdr(BT_HDR* p_pkt, const char* p_type) {
  if (p_type == nullptr) return FALSE;
  // The scan limit keeps the header within its 16-bit length: at most 65531 + 1 + 3 = 65535.
  const size_t n = strnlen(p_type, 0xFFFF - 4) + 1;  // with its terminator
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_TYPE, reinterpret_cast<const uint8_t*>(p_type), static_cast<uint16_t>(n));
}

BOOLEAN OBX_AddWhoHdr(BT_HDR* p_pkt, const uint8_t* p_who, uint16_t len) {
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_WHO, p_who, len);
}

BOOLEAN OBX_AddBodyHdr(BT_HDR* p_pkt, const uint8_t* p_body, uint16_t len, BOOLEAN end) {
  return OBX_AddByteStrHdr(p_pkt, end ? OBX_HI_BODY_END : OBX_HI_BODY, p_body, len);
}

BOOLEAN OBX_AddAppParamHdr(BT_HDR* p_pkt, const tOBX_TRIPLET* p_triplet, uint8_t num) {
  return OBX_AddTriplet(p_pkt, OBX_HI_APP_PARMS, p_triplet, num);
}

BOOLEAN OBX_AddLengthHdr(BT_HDR* p_pkt, uint32_t len) { return OBX_Add4ByteHdr(p_pkt, OBX_HI_LENGTH, len); }

BOOLEAN OBX_AddPermissionHdr(BT_HDR* p_pkt, uint8_t user, uint8_t group, uint8_t other) {
  // Packs one byte each, the lowest being other: user 7, group 5 and other 1 give 0x00070501.
  const uint32_t v = (static_cast<uint32_t>(user) << 16) | (static_cast<uint32_t>(group) << 8) | other;
  return OBX_Add4ByteHdr(p_pkt, OBX_HI_PERMISSION, v);
}

namespace {

// Converts the text into a temporary UTF-16 buffer and adds it as a Unicode header. A null text
// still adds a header, one with no value. False means the text was too large, no buffer was free,
// or the packet lacked room.
BOOLEAN add_utf8(BT_HDR* p_pkt, uint8_t id, const char* p_text) {
  if (p_pkt == nullptr) return FALSE;
  if (p_text == nullptr) return OBX_AddUnicodeHdr(p_pkt, id, nullptr, 0);
  const size_t len = strnlen(p_text, 0x7FFF);
  // One unit per UTF-8 byte is enough, as no sequence yields more units than it has bytes; four
  // bytes become a surrogate pair. The extra unit is for the terminator.
  const size_t units = len + 1;
  if (units * 2 > GKI_MAX_BUF_SIZE) return FALSE;
  auto* p_buf = static_cast<uint16_t*>(GKI_getbuf(static_cast<uint16_t>(units * 2)));
  if (p_buf == nullptr) return FALSE;
  // A text longer than the scan above is cut there; the copy keeps it terminated.
  const uint16_t n = utfc_8_to_16(p_buf, static_cast<uint16_t>(units), reinterpret_cast<const uint8_t*>(p_text));
  const BOOLEAN ok = OBX_AddUnicodeHdr(p_pkt, id, p_buf, n);
  // OBX_AddUnicodeHdr has already written the units into the packet, so the buffer is released
  // whether or not that succeeded.
  GKI_freebuf(p_buf);
  return ok;
}

}  // namespace

BOOLEAN OBX_AddUtf8NameHdr(BT_HDR* p_pkt, const char* p_name) { return add_utf8(p_pkt, OBX_HI_NAME, p_name); }
BOOLEAN OBX_AddUtf8DescrHdr(BT_HDR* p_pkt, const char* p_descr) {
  return add_utf8(p_pkt, OBX_HI_DESCRIPTION, p_descr);
}
BOOLEAN OBX_AddUtf8DestNameHdr(BT_HDR* p_pkt, const char* p_dest) {
  return add_utf8(p_pkt, OBX_HI_DEST_NAME, p_dest);
}

// Lets the caller write a value straight into the packet. It changes nothing in the packet; the
// header exists only after OBX_AddBodyEnd, or OBX_AddByteStrHdr with null data, is called with the
// length written. Adding another header in between would overwrite the value.
uint8_t* OBX_AddByteStrStart(BT_HDR* p_pkt, uint16_t* p_len) {
  if (p_pkt == nullptr || p_len == nullptr || p_pkt->layer_specific < 3) return nullptr;
  const uint16_t room = p_pkt->layer_specific;
  // A length of 0 asks for all there is, and one that is too large is cut down. With a room of
  // 100, both 0 and 98 become 97, while 50 stays.
  if (*p_len == 0 || *p_len >= room - 2) *p_len = static_cast<uint16_t>(room - 3);
  return end_of(p_pkt) + 3;
}

uint8_t* OBX_AddBodyStart(BT_HDR* p_pkt, uint16_t* p_len) { return OBX_AddByteStrStart(p_pkt, p_len); }

// Writes the id and length in front of a value already placed by way of OBX_AddBodyStart. The data
// pointer is ignored, so the value must lie exactly three bytes behind the current end.
BOOLEAN OBX_AddBodyEnd(BT_HDR* p_pkt, const uint8_t*, uint16_t len, BOOLEAN end) {
  const uint32_t total = static_cast<uint32_t>(len) + 3;
  if (!fits(p_pkt, total)) return FALSE;
  hvp::ByteWriter w(end_of(p_pkt), 3);
  w.u8(end ? OBX_HI_BODY_END : OBX_HI_BODY);
  w.u16be(static_cast<uint16_t>(total));
  advance(p_pkt, static_cast<uint16_t>(total));
  return TRUE;
}

// --- readers -------------------------------------------------------------------------

uint8_t* OBX_CheckHdr(BT_HDR* p_pkt, uint8_t id) {
  tOBX_HDR_VIEW h;
  return find_hdr(p_pkt, id, h) ? h.p : nullptr;
}

// Returns the first matching header at or behind p_start. The walk begins at the first header, not
// at p_start, so an address inside a header is never parsed as one. A header that starts at
// p_start itself matches; pass an address past it to get the following one.
uint8_t* OBX_CheckNext(BT_HDR* p_pkt, uint8_t* p_start, uint8_t id) {
  uint8_t* p;
  uint16_t n;
  if (p_start == nullptr || !hdr_region(p_pkt, false, p, n)) return nullptr;
  HdrWalk w(p, n);
  tOBX_HDR_VIEW h;
  while (w.next(h)) {
    if (h.p >= p_start && h.id() == id) {
      OBX_TRACE_DEBUG("OBX_CheckNext: remain: %d len:%d", w.remain(), h.len);
      return h.p;
    }
  }
  return nullptr;
}

// The length covers the id and any length field, not just the value. 0xFFFF means the header was
// not found.
uint16_t OBX_ReadHdrLen(BT_HDR* p_pkt, uint8_t id) {
  tOBX_HDR_VIEW h;
  return find_hdr(p_pkt, id, h) ? h.len : 0xFFFF;
}

uint8_t OBX_ReadNumHdrs(BT_HDR* p_pkt, uint8_t* p_num_body) {
  uint8_t num = 0, num_body = 0;
  uint8_t* p;
  uint16_t n;
  if (hdr_region(p_pkt, true, p, n)) {
    HdrWalk w(p, n);
    tOBX_HDR_VIEW h;
    // Stops at 255 so the 8-bit count cannot wrap back to 0. A malformed header ends the count,
    // and those before it still count.
    while (w.next(h) && num < 0xFF) {
      ++num;
      if (h.id() == OBX_HI_BODY || h.id() == OBX_HI_BODY_END) ++num_body;
    }
  }
  if (p_num_body != nullptr) *p_num_body = num_body;
  return num;
}

BOOLEAN OBX_Read1ByteHdr(BT_HDR* p_pkt, uint8_t id, uint8_t* p_data) {
  tOBX_HDR_VIEW h;
  // The class check makes the read of p[1] valid: a header of this class is two bytes long, and
  // the walk has checked that both lie in the packet.
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_BYTE || p_data == nullptr || !find_hdr(p_pkt, id, h)) return FALSE;
  *p_data = h.p[1];
  return TRUE;
}

BOOLEAN OBX_Read4ByteHdr(BT_HDR* p_pkt, uint8_t id, uint32_t* p_data) {
  tOBX_HDR_VIEW h;
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_INT || p_data == nullptr || !find_hdr(p_pkt, id, h)) return FALSE;
  hvp::ByteReader r(h.p + 1, 4);
  *p_data = r.u32be();
  return TRUE;
}

// Gives a pointer into the packet and the value's length, without copying. next is 0 for the first
// header with this id. On failure *p_len is 0 and *p_data is untouched.
BOOLEAN OBX_ReadByteStrHdr(BT_HDR* p_pkt, uint8_t id, uint8_t** p_data, uint16_t* p_len, uint8_t next) {
  if (p_len != nullptr) *p_len = 0;
  if (p_data == nullptr || p_len == nullptr || !is_counted(id) || next == 0xFF) return FALSE;
  uint8_t* p;
  uint16_t n;
  if (!hdr_region(p_pkt, false, p, n)) return FALSE;
  HdrWalk w(p, n);
  tOBX_HDR_VIEW h;
  bool found = false;
  while (w.next(h)) {
    if (h.id() == id) {
      found = true;
      break;
    }
  }
  if (!found) return FALSE;
  // next = n: the n-th of the headers with this id directly behind the first.
  for (uint8_t i = 0; i < next; ++i) {
    // A header with another id ends the run. For ids A, A, B, A, next = 1 gives the second A, but
    // next = 2 fails although a third exists.
    if (!w.next(h) || h.id() != id) return FALSE;
  }
  *p_data = h.value();
  *p_len = h.value_len();
  return TRUE;
}

BOOLEAN OBX_ReadTargetHdr(BT_HDR* p_pkt, uint8_t** p_data, uint16_t* p_len, uint8_t next) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TARGET, p_data, p_len, next);
}

BOOLEAN OBX_ReadTypeHdr(BT_HDR* p_pkt, uint8_t** p_type, uint16_t* p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TYPE, p_type, p_len, 0);
}

BOOLEAN OBX_ReadWhoHdr(BT_HDR* p_pkt, uint8_t** p_who, uint16_t* p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_WHO, p_who, p_len, 0);
}

// Returns how many of the two kinds, body and end of body, are present, not how many headers. With
// both present it gives 2 and hands out the plain body with *p_end FALSE, so the end of body is
// still to be read. *p_end is TRUE only when the end of body stands alone.
uint8_t OBX_ReadBodyHdr(BT_HDR* p_pkt, uint8_t** p_body, uint16_t* p_len, BOOLEAN* p_end) {
  uint8_t* p_b = nullptr;
  uint16_t n_b = 0;
  uint8_t* p_e = nullptr;
  uint16_t n_e = 0;
  const BOOLEAN has_body = OBX_ReadByteStrHdr(p_pkt, OBX_HI_BODY, &p_b, &n_b, 0);
  const BOOLEAN has_end = OBX_ReadByteStrHdr(p_pkt, OBX_HI_BODY_END, &p_e, &n_e, 0);
  if (p_end != nullptr) *p_end = FALSE;
  if (has_body) {
    if (p_body != nullptr) *p_body = p_b;
    if (p_len != nullptr) *p_len = n_b;
  } else if (has_end) {
    if (p_body != nullptr) *p_body = p_e;
    if (p_len != nullptr) *p_len = n_e;
    if (p_end != nullptr) *p_end = TRUE;
  } else if (p_len != nullptr) {
    *p_len = 0;
  }
  return static_cast<uint8_t>((has_body ? 1 : 0) + (has_end ? 1 : 0));
}

BOOLEAN OBX_ReadLengthHdr(BT_HDR* p_pkt, uint32_t* p_len) { return OBX_Read4ByteHdr(p_pkt, OBX_HI_LENGTH, p_len); }

BOOLEAN OBX_ReadPermissionHdr(BT_HDR* p_pkt, uint8_t* p_user, uint8_t* p_group, uint8_t* p_other) {
  uint32_t v = 0;
  if (!OBX_Read4ByteHdr(p_pkt, OBX_HI_PERMISSION, &v)) return FALSE;
  // Undoes the packing in OBX_AddPermissionHdr; the casts drop the higher bits, including the
  // unused top byte.
  if (p_user != nullptr) *p_user = static_cast<uint8_t>(v >> 16);
  if (p_group != nullptr) *p_group = static_cast<uint8_t>(v >> 8);
  if (p_other != nullptr) *p_other = static_cast<uint8_t>(v);
  return TRUE;
}

BOOLEAN OBX_ReadActionIdHdr(BT_HDR* p_pkt, uint8_t* p_action) {
  uint8_t v = 0;
  // Values above the last known action are treated like a missing header, and *p_action keeps its
  // old value.
  if (!OBX_Read1ByteHdr(p_pkt, OBX_HI_ACTION_ID, &v) || v > OBX_ACT_PERMISSION) return FALSE;
  if (p_action != nullptr) *p_action = v;
  return TRUE;
}

// *p_num is the capacity of p_triplet on entry and the number of items filled on return. The
// p_array pointers lead into the packet. With a null p_triplet the capacity is 0, so the call only
// tells whether the header exists.
BOOLEAN OBX_ReadTriplet(BT_HDR* p_pkt, uint8_t id, tOBX_TRIPLET* p_triplet, uint8_t* p_num) {
  tOBX_HDR_VIEW h;
  if (p_num == nullptr) return FALSE;
  if (!is_counted(id) || !find_hdr(p_pkt, id, h)) {
    *p_num = 0;
    return FALSE;
  }
  const uint8_t max = p_triplet != nullptr ? *p_num : 0;
  uint8_t count = 0;
  hvp::ByteReader r(h.value(), h.value_len());
  while (count < max && r.has(2)) {
    const uint8_t tag = r.u8();
    const uint8_t len = r.u8();
    // An item whose length runs past its header ends the list there.
    if (!r.has(len)) break;
    // Taken after tag and length are read, so pos is the offset of the value. For 01 02 AA BB 05
    // 09 CC the first item has two bytes at offset 2; the second claims nine with one left, so the
    // count stays 1.
    uint8_t* p_val = h.value() + r.pos();
    r.skip(len);
    p_triplet[count] = {tag, len, p_val};
    OBX_TRACE_DEBUG("OBX_ReadTriplet: count: %d, tag: %x, len: %d", count, tag, len);
    ++count;
  }
  *p_num = count;
  return TRUE;
}

BOOLEAN OBX_ReadAppParamHdr(BT_HDR* p_pkt, uint8_t* p_tag, uint8_t** p_app_param, uint8_t* p_len, uint8_t next) {
  tOBX_TRIPLET items[3];
  uint8_t num = 3;
  // Only the first three items are read, so next can be at most 2, and less when the header holds
  // fewer.
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_APP_PARMS, items, &num) || next >= num) return FALSE;
  OBX_TRACE_DEBUG("OBX_ReadAppParamHdr: next: %d, tag: %x, len: %d", next, items[next].tag, items[next].len);
  if (p_tag != nullptr) *p_tag = items[next].tag;
  if (p_app_param != nullptr) *p_app_param = items[next].p_array;
  if (p_len != nullptr) *p_len = items[next].len;
  return TRUE;
}

// *p_len is the capacity in 16-bit units on entry and the number of units stored on return. A null
// p_data counts as capacity 0, which reports presence with a length of 0. Text beyond the capacity
// is cut.
BOOLEAN OBX_ReadUnicodeHdr(BT_HDR* p_pkt, uint8_t id, uint16_t* p_data, uint16_t* p_len) {
  if (p_len == nullptr) return FALSE;
  const uint16_t cap = p_data != nullptr ? *p_len : 0;
  *p_len = 0;
  if ((id & OBX_HI_TYPE_MASK) != OBX_HI_TYPE_UNIC) return FALSE;
  uint8_t* p;
  uint16_t n;
  if (!hdr_region(p_pkt, false, p, n)) return FALSE;
  HdrWalk w(p, n);
  tOBX_HDR_VIEW h;
  bool found = false;
  while (w.next(h)) {
    if (h.id() == id) {
      found = true;
      break;
    }
  }
  if (!found) return FALSE;
  uint16_t count = 0;
  // A long name may span several headers in a row: their units join.
  do {
    // Without this a zero would stay in the middle of the joined text: "ab" and "cd", each
    // terminated, become a, b, c, d, 0. The last part keeps its terminator.
    if (count > 0 && p_data[count - 1] == 0) --count;  // the terminator of the part before
    hvp::ByteReader r(h.value(), h.value_len());
    while (count < cap && r.has(2)) p_data[count++] = r.u16be();
  } while (count < cap && w.next(h) && h.id() == id);
  *p_len = count;
  return TRUE;
}

namespace {

// Reads the header as UTF-16 into a temporary buffer, then converts it to at most max_len bytes in
// p_text.
BOOLEAN read_utf8(BT_HDR* p_pkt, uint8_t id, uint8_t* p_text, uint16_t max_len) {
  if (p_text == nullptr || max_len == 0) return FALSE;
  // Set before the steps that can fail, so p_text is an empty string if the header is missing or
  // no buffer is free.
  p_text[0] = 0;
  // Each UTF-16 unit takes at least one byte in UTF-8, so more units than this could not fit into
  // max_len bytes anyway.
  const uint32_t units = static_cast<uint32_t>(max_len) + 1;
  if (units * 2 > GKI_MAX_BUF_SIZE) return FALSE;
  auto* p_buf = static_cast<uint16_t*>(GKI_getbuf(static_cast<uint16_t>(units * 2)));
  if (p_buf == nullptr) return FALSE;
  uint16_t n = static_cast<uint16_t>(units);
  const BOOLEAN found = OBX_ReadUnicodeHdr(p_pkt, id, p_buf, &n);
  if (found) utfc_16_to_8(p_text, max_len, p_buf, n);
  GKI_freebuf(p_buf);
  return found;
}

}  // namespace

BOOLEAN OBX_ReadUtf8NameHdr(BT_HDR* p_pkt, uint8_t* p_name, uint16_t max_len) {
  return read_utf8(p_pkt, OBX_HI_NAME, p_name, max_len);
}
BOOLEAN OBX_ReadUtf8DescrHdr(BT_HDR* p_pkt, uint8_t* p_descr, uint16_t max_len) {
  return read_utf8(p_pkt, OBX_HI_DESCRIPTION, p_descr, max_len);
}
BOOLEAN OBX_ReadUtf8DestNameHdr(BT_HDR* p_pkt, uint8_t* p_dest, uint16_t max_len) {
  return read_utf8(p_pkt, OBX_HI_DEST_NAME, p_dest, max_len);
}
