// Data elements, request-list parsing, UUID comparison, the ErrorResponse and
// the connection blocks.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_int.h"

namespace {

// Kept apart from sdp_cb so that sdp_init leaves them.
std::atomic<tSDP_TRACE_GATE> g_trace_gate{nullptr};
// Null means no tracing, for this gate and the one above.
std::atomic<tSDP_LIST_TRACE_GATE> g_list_gate{nullptr};

// These types carry an explicit length even when the value is 1, 2, 4, 8 or 16 bytes long.
bool has_length_field(uint8_t type) {
  return type == TEXT_STR_DESC_TYPE || type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE ||
         type == URL_DESC_TYPE;
}

// Size index for a fixed-size value, or SIZE_IN_NEXT_BYTE.
uint8_t fixed_size_index(uint32_t len) {
  // A length of 4 gives SIZE_FOUR_BYTES; 3 has no fixed index and gives SIZE_IN_NEXT_BYTE.
  switch (len) {
    case 1: return SIZE_ONE_BYTE;
    case 2: return SIZE_TWO_BYTES;
    case 4: return SIZE_FOUR_BYTES;
    case 8: return SIZE_EIGHT_BYTES;
    case 16: return SIZE_SIXTEEN_BYTES;
    default: return SIZE_IN_NEXT_BYTE;
  }
}

// Bytes of the value element's header (descriptor and length field).
uint16_t value_header_len(const tSDP_ATTRIBUTE* a) {
  // A 2-byte unsigned integer needs just the descriptor, 1 byte. A 4-byte text needs 2 and a
  // 300-byte text needs 3, for the 16-bit length.
  if (has_length_field(a->type) || fixed_size_index(a->len) == SIZE_IN_NEXT_BYTE) return a->len < 256 ? 2 : 3;
  return 1;
}

}  // namespace

// Null switches a gate off. The two stores are independent, so another thread may briefly see one
// new gate and one old.
void SDP_SetTraceGate(tSDP_TRACE_GATE p_gate, tSDP_LIST_TRACE_GATE p_list_gate) {
  g_trace_gate.store(p_gate, std::memory_order_relaxed);
  g_list_gate.store(p_list_gate, std::memory_order_relaxed);
}

void sdpu_trace_pdu(BT_HDR* p_buf, uint8_t is_recv, uint8_t is_continued) {
  // Loaded once into a local, so a gate cleared between the test and the call cannot lead to a
  // call through null.
  if (tSDP_TRACE_GATE g = g_trace_gate.load(std::memory_order_relaxed)) g(p_buf, is_recv, is_continued);
}

void sdpu_trace_full_list(const uint8_t* p_data, uint16_t len) {
  if (tSDP_LIST_TRACE_GATE g = g_list_gate.load(std::memory_order_relaxed)) g(p_data, len, 1);
}

// The Bluetooth base UUID in wire order. A 32-bit UUID replaces bytes 0 to 3, a 16-bit one bytes 2
// and 3.
const uint8_t sdp_base_uuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Takes the length from the header's low three bits, reading a following length field from r where
// there is one. Header 0x35 followed by 0x05 gives 5. Returns false when that field is cut short;
// whether the value itself fits is for the caller to check.
bool sdpu_read_de_len(hvp::ByteReader& r, uint8_t hdr, uint32_t* p_len) {
  switch (hdr & 7) {
    case SIZE_ONE_BYTE: *p_len = 1; break;
    case SIZE_TWO_BYTES: *p_len = 2; break;
    case SIZE_FOUR_BYTES: *p_len = 4; break;
    case SIZE_EIGHT_BYTES: *p_len = 8; break;
    case SIZE_SIXTEEN_BYTES: *p_len = 16; break;
    case SIZE_IN_NEXT_BYTE: *p_len = r.u8(); break;
    case SIZE_IN_NEXT_WORD: *p_len = r.u16be(); break;
    default: *p_len = r.u32be() & 0xFFFF; break;  // only the low 16 bits count
  }
  return r.ok();
}

// Raw-pointer form of sdpu_read_de_len that returns the first value byte. It is given no buffer
// end, so the caller must guarantee that the length field, up to 4 bytes, is readable.
const uint8_t* sdpu_get_len_from_type(const uint8_t* p, uint8_t type, uint32_t* p_len) {
  const uint8_t size = type & 7;
  const size_t field = size == SIZE_IN_NEXT_BYTE ? 1u : size == SIZE_IN_NEXT_WORD ? 2u : size == SIZE_IN_NEXT_LONG ? 4u : 0u;
  hvp::ByteReader r(p, field);
  sdpu_read_de_len(r, type, p_len);
  return p + field;
}

// The 3 bytes are the attribute id element. A 2-byte integer takes 3 + 1 + 2 = 6 bytes, a 10-byte
// text 3 + 2 + 10 = 15. This must agree with sdpu_write_attrib_entry, because the sum sizes its
// output and the announced list lengths.
uint16_t sdpu_get_attrib_entry_len(const tSDP_ATTRIBUTE* p_attr) {
  return static_cast<uint16_t>(3 + value_header_len(p_attr) + p_attr->len);
}

// Writes one attribute entry; the writer's error flag reports a short buffer.
void sdpu_write_attrib_entry(hvp::ByteWriter& w, const tSDP_ATTRIBUTE* a) {
  w.u8(SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES));
  w.u16be(a->id);
  uint8_t size = fixed_size_index(a->len);
  // Replaces a fixed size index where the type needs an explicit length: a 4-byte text starts as
  // SIZE_FOUR_BYTES and becomes SIZE_IN_NEXT_BYTE.
  if (value_header_len(a) != 1) size = a->len < 256 ? uint8_t{SIZE_IN_NEXT_BYTE} : uint8_t{SIZE_IN_NEXT_WORD};
  w.u8(SDP_DE_HDR(a->type, size));
  if (size == SIZE_IN_NEXT_BYTE) w.u8(static_cast<uint8_t>(a->len));
  if (size == SIZE_IN_NEXT_WORD) w.u16be(static_cast<uint16_t>(a->len));
  w.bytes(a->value_ptr, a->len);
}

// p_out needs room for sdpu_get_attrib_entry_len bytes. Returns the position just past the entry.
uint8_t* sdpu_build_attrib_entry(uint8_t* p_out, const tSDP_ATTRIBUTE* p_attr) {
  hvp::ByteWriter w(p_out, sdpu_get_attrib_entry_len(p_attr));
  sdpu_write_attrib_entry(w, p_attr);
  return p_out + w.pos();
}

// Copies the next piece of an entry, at most len bytes, and advances *offset, which starts at 0.
// The entry is serialised again on each call: one of 100 bytes taken 40 at a time gives 40, 40 and
// 20, after which p_out comes back unchanged.
uint8_t* sdpu_build_partial_attrib_entry(uint8_t* p_out, const tSDP_ATTRIBUTE* p_attr, uint16_t len,
                                         uint16_t* offset) {
  uint8_t work[SDP_PART_ENTRY_WORK];
  hvp::ByteWriter w(work, sizeof(work));
  sdpu_write_attrib_entry(w, p_attr);
  const size_t built = w.pos();  // an entry larger than the work area is cut to it
  if (*offset >= built) return p_out;
  const size_t n = std::min<size_t>(len, built - *offset);
  std::memcpy(p_out, work + *offset, n);
  *offset = static_cast<uint16_t>(*offset + n);
  return p_out + n;
}

uint8_t* sdpu_build_attrib_seq(uint8_t* p_out, const uint16_t* p_attr, uint16_t num_attrs) {
  // No list means every attribute, sent as the single range 0x0000 to 0xFFFF in 7 bytes.
  if (p_attr == nullptr || num_attrs == 0) {
    static constexpr uint8_t kAll[] = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(p_out, kAll, sizeof(kAll));
    return p_out + sizeof(kAll);
  }
  // Each id takes 3 bytes, so p_out needs 3 * num_attrs plus a header of 2 or 3. With 85 ids the
  // body is 255 and fits a one-byte length; 86 ids make 258 and need two.
  const uint32_t body = 3u * num_attrs;
  hvp::ByteWriter w(p_out, body + 3);
  if (body < 256) {
    w.u8(SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE));
    w.u8(static_cast<uint8_t>(body));
  } else {
    w.u8(SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_WORD));
    w.u16be(static_cast<uint16_t>(body));
  }
  for (uint16_t i = 0; i < num_attrs; ++i) {
    w.u8(SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES));
    w.u16be(p_attr[i]);
  }
  return p_out + w.pos();
}

// Reads the UUID list that opens a search request and returns the position just past it, or null
// if it is malformed. UUIDs keep their wire length and byte order. An empty list is not refused
// here, so callers check num_uids too; after null, the entries may be partly filled.
const uint8_t* sdpu_extract_uid_seq(const uint8_t* p, uint16_t param_len, tSDP_UUID_SEQ* p_seq) {
  p_seq->num_uids = 0;
  hvp::ByteReader r(p, param_len);
  const uint8_t hdr = r.u8();
  if (!r.ok() || (hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE) return nullptr;
  const uint8_t size = hdr & 7;
  if (size == SIZE_ONE_BYTE || size == SIZE_EIGHT_BYTES) return nullptr;
  uint32_t seq_len = 0;
  if (!sdpu_read_de_len(r, hdr, &seq_len)) return nullptr;
  // Equality is refused as well, since further parameters must follow the list: a 3-byte list with
  // just 3 bytes remaining is rejected.
  if (seq_len >= r.remaining()) return nullptr;
  // The sub-reader ends with the list, so an element claiming more bytes fails instead of reading
  // into the next parameter.
  hvp::ByteReader s = r.sub(seq_len);
  while (!s.empty()) {
    const uint8_t eh = s.u8();
    if ((eh >> 3) != UUID_DESC_TYPE) return nullptr;
    const uint8_t es = eh & 7;
    uint32_t ulen = 0;
    // One-byte and eight-byte sizes leave ulen at 0 and are refused by the length check below.
    if (es == SIZE_TWO_BYTES || es == SIZE_FOUR_BYTES || es == SIZE_SIXTEEN_BYTES || es >= SIZE_IN_NEXT_BYTE) {
      if (!sdpu_read_de_len(s, eh, &ulen)) return nullptr;
    }
    if (ulen != 2 && ulen != 4 && ulen != 16) return nullptr;
    // Too many UUIDs fail the whole list; dropping the extra ones would widen the search.
    if (p_seq->num_uids >= SDP_MAX_UUID_IN_PATTERN) return nullptr;
    auto& e = p_seq->uuid_entry[p_seq->num_uids];
    if (!s.bytes(e.value, ulen)) return nullptr;
    e.len = static_cast<uint16_t>(ulen);
    p_seq->num_uids++;
  }
  if (!s.ok()) return nullptr;
  return p + r.pos();
}

// Reads the attribute id list into ranges and returns the position after it. Some malformed lists
// give null, others a non-null pointer with num_attr still 0, so callers must test both.
const uint8_t* sdpu_extract_attr_seq(const uint8_t* p, uint16_t param_len, tSDP_ATTR_SEQ* p_seq) {
  p_seq->num_attr = 0;
  hvp::ByteReader r(p, param_len);
  const uint8_t hdr = r.u8();
  if (!r.ok()) return nullptr;
  // Not a sequence with an explicit length: num_attr stays 0, which read_attr_params turns into a
  // syntax error.
  if ((hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE || (hdr & 7) < SIZE_IN_NEXT_BYTE) return p + 1;
  uint32_t seq_len = 0;
  if (!sdpu_read_de_len(r, hdr, &seq_len)) return nullptr;
  if (seq_len > r.remaining()) return p + r.pos();
  hvp::ByteReader s = r.sub(seq_len);
  while (!s.empty()) {
    const uint8_t eh = s.u8();
    if ((eh >> 3) != UINT_DESC_TYPE) return nullptr;  // ids and ranges are unsigned integers
    uint32_t len = 0;
    const uint8_t es = eh & 7;
    if (es != SIZE_TWO_BYTES && es != SIZE_FOUR_BYTES && es < SIZE_IN_NEXT_BYTE) return nullptr;
    if (!sdpu_read_de_len(s, eh, &len)) return nullptr;
    if (len != 2 && len != 4) return nullptr;
    if (p_seq->num_attr >= SDP_MAX_RANGES) return nullptr;
    auto& e = p_seq->attr_entry[p_seq->num_attr];
    e.start = s.u16be();
    // Two bytes name one id, four a range: 0x09 0x00 0x04 gives 4 to 4, and 0x0A 0x00 0x00 0xFF
    // 0xFF gives 0 to 0xFFFF. Order is not checked; a range whose start exceeds its end matches no
    // id.
    e.end = len == 4 ? s.u16be() : e.start;
    if (!s.ok()) return nullptr;
    p_seq->num_attr++;
  }
  return p + r.pos();
}

// Compares only the last 12 of 16 bytes, so it holds for any UUID that has a 16-bit or 32-bit
// short form.
BOOLEAN sdpu_is_base_uuid(const uint8_t* p_uuid) {
  return std::memcmp(p_uuid + 4, sdp_base_uuid + 4, 12) == 0 ? TRUE : FALSE;
}

// Compares UUIDs in wire order across lengths by widening the shorter one. A length other than 2,
// 4 or 16 never matches, not even an identical array.
BOOLEAN sdpu_compare_uuid_arrays(const uint8_t* p_uuid1, uint32_t len1, const uint8_t* p_uuid2, uint16_t len2) {
  const uint8_t* a = p_uuid1;
  const uint8_t* b = p_uuid2;
  uint32_t la = len1;
  uint32_t lb = len2;
  auto ok_len = [](uint32_t l) { return l == 2 || l == 4 || l == 16; };
  if (!ok_len(la) || !ok_len(lb)) return FALSE;
  if (la == lb) return std::memcmp(a, b, la) == 0 ? TRUE : FALSE;
  if (la > lb) {  // a the shorter
    std::swap(a, b);
    std::swap(la, lb);
  }
  if (lb == 16) {
    uint8_t full[16];
    std::memcpy(full, sdp_base_uuid, 16);
    // The short form is laid over the base: 0x1101 goes to bytes 2 and 3, so the full UUID starts
    // 00 00 11 01.
    std::memcpy(la == 2 ? full + 2 : full, a, la);
    return std::memcmp(full, b, 16) == 0 ? TRUE : FALSE;
  }
  // 2 against 4 bytes.
  return (b[0] == 0 && b[1] == 0 && b[2] == a[0] && b[3] == a[1]) ? TRUE : FALSE;
}

// Unlike sdpu_compare_uuid_arrays this widens nothing: a 16-bit UUID does not equal its own
// 128-bit form.
BOOLEAN sdpu_compare_bt_uuids(const tSDP_UUID* p_uuid1, const tSDP_UUID* p_uuid2) {
  if (p_uuid1->len != p_uuid2->len) return FALSE;
  switch (p_uuid1->len) {
    case 2: return p_uuid1->uu.uuid16 == p_uuid2->uu.uuid16 ? TRUE : FALSE;
    case 4: return p_uuid1->uu.uuid32 == p_uuid2->uu.uuid32 ? TRUE : FALSE;
    case 16: return std::memcmp(p_uuid1->uu.uuid128, p_uuid2->uu.uuid128, 16) == 0 ? TRUE : FALSE;
    default: return FALSE;
  }
}

// Looks at the attribute's length but not its type, so the caller must already know that it holds
// a UUID. Lengths must be equal here too.
BOOLEAN sdpu_compare_uuid_with_attr(const tSDP_UUID* p_btuuid, const tSDP_DISC_ATTR* p_attr) {
  const uint16_t len = SDP_DISC_ATTR_LEN(p_attr->attr_len_type);
  if (p_btuuid->len != len) return FALSE;
  switch (len) {
    case 2: return p_btuuid->uu.uuid16 == p_attr->attr_value.v.u16 ? TRUE : FALSE;
    case 4: return p_btuuid->uu.uuid32 == p_attr->attr_value.v.u32 ? TRUE : FALSE;
    case 16: return std::memcmp(p_btuuid->uu.uuid128, sdp_attr_bytes(p_attr), 16) == 0 ? TRUE : FALSE;
    default: return FALSE;
  }
}

void sdpu_sort_attr_list(uint16_t num_attr, tSDP_DISCOVERY_DB* p_db) {
  if (p_db == nullptr) return;
  // Keeps the sort inside the filter array when the caller's count is larger.
  num_attr = std::min(num_attr, SDP_MAX_ATTR_FILTERS);
  std::sort(p_db->attr_filters, p_db->attr_filters + num_attr);
}

// Returns an empty buffer with SDP_DATA_BUF_OFFSET bytes left free ahead of the data, or null when
// the pool has none. The caller owns it until L2CA_DataWrite or GKI_freebuf.
BT_HDR* sdpu_get_pdu_buf() {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_4));
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->len = 0;
  p->offset = SDP_DATA_BUF_OFFSET;
  p->layer_specific = 0;
  return p;
}

// Answers a request with an error and leaves the channel open. p_error_text may be null, which
// makes a 7-byte PDU with parameter length 2. Without a buffer nothing is sent.
void sdpu_build_n_send_error(tCONN_CB* p_ccb, uint16_t trans_num, uint16_t error_code, const char* p_error_text) {
  SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - sdpu_build_n_send_error  code: 0x%x  CID: 0x%x", error_code,
                   p_ccb->connection_id);
  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (p_buf == nullptr) {
    SDP_TRACE_LIMITED(TRACE_TYPE_ERROR, "SDP - no buf for err msg");
    return;
  }
  const size_t text = p_error_text != nullptr ? std::strlen(p_error_text) : 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset;
  hvp::ByteWriter w(p, GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - p_buf->offset);
  w.u8(SDP_PDU_ERROR_RESPONSE);
  w.u16be(trans_num);
  w.u16be(static_cast<uint16_t>(2 + text));
  w.u16be(error_code);
  w.bytes(reinterpret_cast<const uint8_t*>(p_error_text), text);
  p_buf->len = static_cast<uint16_t>(w.pos());
  sdpu_trace_pdu(p_buf, 0, 0);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
}

// The client's blocks are the first of the table, the server's the rest.
tCONN_CB* sdpu_allocate_ccb(BOOLEAN is_orig, const uint8_t* bd_addr) {
  // Separate ranges keep incoming channels from using up the blocks that our own searches need.
  const uint16_t first = is_orig ? 0 : SDP_MAX_CLIENT_CONNECTIONS;
  const uint16_t last = is_orig ? SDP_MAX_CLIENT_CONNECTIONS : SDP_MAX_CONNECTIONS;
  // Counts the peer's server blocks in use by device_address, which the caller must therefore copy
  // into the block after allocation, as sdp_connect_ind does.
  if (!is_orig && bd_addr != nullptr) {
    uint16_t held = 0;
    for (uint16_t i = first; i < last; ++i) {
      const tCONN_CB& c = sdp_cb.ccb[i];
      if (c.con_state != SDP_STATE_IDLE && std::memcmp(c.device_address, bd_addr, BD_ADDR_LEN) == 0) ++held;
    }
    if (held >= SDP_MAX_SERVER_CONN_PER_PEER) return nullptr;
  }
  for (uint16_t i = first; i < last; ++i) {
    tCONN_CB& c = sdp_cb.ccb[i];
    if (c.con_state == SDP_STATE_IDLE) {
      // Wipes what the last connection left behind. The returned block still counts as idle, so
      // the caller must set con_state before anything else allocates, or the same block is handed
      // out twice.
      std::memset(&c, 0, sizeof(c));
      GKI_init_timer_list_entry(&c.timer_entry);
      // The timer entry carries its block, which is what sdp_conn_timeout works on.
      c.timer_entry.param = reinterpret_cast<uintptr_t>(&c);
      return &c;
    }
  }
  return nullptr;
}

tCONN_CB* sdpu_find_ccb_by_cid(uint16_t cid) {
  for (tCONN_CB& c : sdp_cb.ccb) {
    // The state test matters: release leaves the old connection_id in an idle block, and L2CAP may
    // use that CID again.
    if (c.con_state != SDP_STATE_IDLE && c.connection_id == cid) return &c;
  }
  return nullptr;
}

tCONN_CB* sdpu_find_ccb_by_db(const tSDP_DISCOVERY_DB* p_db) {
  if (p_db == nullptr) return nullptr;
  for (tCONN_CB& c : sdp_cb.ccb) {
    // Release does not clear p_db either, so idle blocks are skipped here for the same reason.
    if (c.con_state != SDP_STATE_IDLE && c.p_db == p_db) return &c;
  }
  return nullptr;
}

// Stops the timer and frees the response list, but neither closes the L2CAP channel nor runs the
// callback; callers do both where needed. The timer must stop first, since allocation later
// reinitialises its entry.
void sdpu_release_ccb(tCONN_CB* p_ccb) {
  btu_stop_timer(&p_ccb->timer_entry);
  p_ccb->is_attr_search = FALSE;
  p_ccb->con_state = SDP_STATE_IDLE;
  if (p_ccb->rsp_list != nullptr) {
    SDP_TRACE(TRACE_TYPE_DEBUG, "releasing SDP rsp_list");
    GKI_freebuf(p_ccb->rsp_list);
    p_ccb->rsp_list = nullptr;
  }
}

// Adds up the entries of the record's attributes that the ranges select, without any sequence
// header.
uint16_t sdpu_get_attrib_seq_len(const tSDP_RECORD* p_rec, const tSDP_ATTR_SEQ* attr_seq) {
  uint32_t len = 0;
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const tSDP_ATTRIBUTE& a = p_rec->attribute[i];
    for (uint16_t j = 0; j < attr_seq->num_attr; ++j) {
      if (a.id >= attr_seq->attr_entry[j].start && a.id <= attr_seq->attr_entry[j].end) {
        len += sdpu_get_attrib_entry_len(&a);
        // Counts an attribute once even if ranges overlap: id 4 in both 0 to 10 and 4 to 4 adds
        // its length a single time.
        break;
      }
    }
  }
  // Saturates instead of wrapping: a sum of 70000 gives 65535, not 4464.
  return static_cast<uint16_t>(std::min<uint32_t>(len, 0xFFFF));
}

// Adds up the matching records, each with a 3-byte sequence header; the outer list header is not
// included. Records with no selected attribute add nothing, so lengths of 40 and 0 give 43.
uint16_t sdpu_get_list_len(const tSDP_UUID_SEQ* uid_seq, const tSDP_ATTR_SEQ* attr_seq) {
  uint32_t len = 0;
  for (tSDP_RECORD* p = sdp_db_service_search(nullptr, uid_seq); p != nullptr; p = sdp_db_service_search(p, uid_seq)) {
    const uint16_t n = sdpu_get_attrib_seq_len(p, attr_seq);
    if (n != 0) len += 3u + n;
  }
  return static_cast<uint16_t>(std::min<uint32_t>(len, 0xFFFF));
}
