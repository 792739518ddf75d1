// The SDP client: the requests of a discovery transaction, the collection of
// responses split over continuations and their parsing into the caller's
// discovery database.
#include <cstddef>
#include <cstring>

#include "runtime/btu/btu.h"
#include "sdp/sdp_int.h"

namespace {

// Drives one client SDP transaction on an open channel. sdp_disc_connected sends the first
// request: a combined search for attributes, or a search for handles that is followed by an
// attribute request per handle. sdp_disc_server_rsp matches an answer's PDU id against disc_state
// and hands its parameters to a handler, which repeats the request while the peer returns a
// continuation state. Attribute bytes gather in rsp_list and are parsed once complete, into
// records and attribute trees carved from the memory of p_db. Progress between answers lives in
// tCONN_CB, and the transaction ends through sdp_disconnect with a status.
constexpr size_t kNodeAlign = alignof(tSDP_DISC_ATTR);

// The mask works because an alignment is a power of two: with 8, a size of 13 becomes 20, then 16.
size_t round_up(size_t n) { return (n + kNodeAlign - 1) & ~(kNodeAlign - 1); }

uint8_t* pdu_data(BT_HDR* p) { return reinterpret_cast<uint8_t*>(p + 1) + p->offset; }
// Counts from the data offset to the end of the buffer. Header and offset must fit in it, as the
// unsigned subtraction would wrap.
size_t pdu_room(BT_HDR* p) { return GKI_get_buf_size(p) - sizeof(BT_HDR) - p->offset; }

void write_pattern(hvp::ByteWriter& w, const tSDP_DISCOVERY_DB* p_db) {
  // 17 is one header byte plus the longest UUID, so the body holds the full number of filters.
  uint8_t body[SDP_MAX_UUID_FILTERS * 17];
  hvp::ByteWriter b(body, sizeof(body));
  for (uint16_t i = 0; i < p_db->num_uuid_filters && i < SDP_MAX_UUID_FILTERS; ++i) {
    const tSDP_UUID& u = p_db->uuid_filters[i];
    if (u.len == 2) {
      b.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_TWO_BYTES));
      b.u16be(u.uu.uuid16);
    } else if (u.len == 4) {
      b.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_FOUR_BYTES));
      b.u32be(u.uu.uuid32);
    } else {
      // A length other than 2 or 4 is taken as 128 bits.
      b.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_SIXTEEN_BYTES));
      b.bytes(u.uu.uuid128, 16);
    }
  }
  // The body is built aside because its length goes first. One filter 0x1101 gives 35 03 19 11 01.
  // The single length byte covers 255 bytes, which is fifteen 128-bit UUIDs.
  w.u8(SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE));
  w.u8(static_cast<uint8_t>(b.pos()));
  w.bytes(body, b.pos());
}

// Sends the request of the current step; `cont` is the peer's continuation
// state (length byte first) or null.
void send_request(tCONN_CB* p_ccb, uint8_t pdu, const uint8_t* cont) {
  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (p_buf == nullptr) {
    SDP_TRACE(TRACE_TYPE_ERROR, "SDP - no buf for request");
    return sdp_disconnect(p_ccb, SDP_NO_RESOURCES);
  }
  hvp::ByteWriter w(pdu_data(p_buf), pdu_room(p_buf));
  w.u8(pdu);
  w.u16be(p_ccb->transaction_id++);
  // Holds the place of the length, known only when the parameters are written.
  w.u16be(0);  // parameter length, below
  const tSDP_DISCOVERY_DB* p_db = p_ccb->p_db;
  // An attribute request names one record by handle; both kinds of search start with the UUID
  // pattern instead.
  if (pdu == SDP_PDU_SERVICE_ATTR_REQ) {
    w.u32be(p_ccb->handles[p_ccb->cur_handle]);
  } else {
    write_pattern(w, p_db);
  }
  if (pdu == SDP_PDU_SERVICE_SEARCH_REQ) {
    // A search for handles is limited by a number of records, the other requests by a number of
    // bytes, followed by the attribute ids wanted.
    w.u16be(sdp_cb.max_recs_per_search);
  } else {
    w.u16be(sdp_cb.max_attr_list_size);
    uint8_t list[3 + 3 * SDP_MAX_ATTR_FILTERS];
    const uint8_t* end = sdpu_build_attrib_seq(list, p_db->attr_filters, p_db->num_attr_filters);
    w.bytes(list, static_cast<size_t>(end - list));
  }
  if (cont != nullptr) {
    // The peer's state goes back unchanged with its length byte, hence the extra 1. Without a
    // state, a single zero byte must still be sent.
    w.bytes(cont, 1u + cont[0]);
  } else {
    w.u8(0);
  }
  // The length excludes the 5 header bytes: PDU id, transaction id and the length itself. It is
  // stored high byte first.
  const uint16_t plen = static_cast<uint16_t>(w.pos() - 5);
  w.data()[3] = static_cast<uint8_t>(plen >> 8);
  w.data()[4] = static_cast<uint8_t>(plen);
  p_buf->len = static_cast<uint16_t>(w.pos());
  sdpu_trace_pdu(p_buf, 0, 0);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
  // Runs anew for each request; sdp_disc_server_rsp stops it when an answer arrives.
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_SDP, SDP_INACT_TIMEOUT);
}

// Carves a node out of the database's free memory; null when it is full.
void* take_node(tSDP_DISCOVERY_DB* p_db, size_t size) {
  // Rounding before the check keeps both the free pointer aligned for the next node and mem_free
  // in step with it.
  size = round_up(size);
  if (size > p_db->mem_free) return nullptr;
  void* p = p_db->p_free_mem;
  p_db->p_free_mem += size;
  p_db->mem_free -= static_cast<uint32_t>(size);
  // The zeros matter: append and the list walks rely on a fresh node having null next and child
  // pointers.
  std::memset(p, 0, size);
  return p;
}

// Walks to the last link, so nodes keep the order sent by the peer. Taking the address of the head
// makes an empty list no special case.
void append(tSDP_DISC_ATTR** pp_head, tSDP_DISC_ATTR* p_attr) {
  while (*pp_head != nullptr) pp_head = &(*pp_head)->p_next_attr;
  *pp_head = p_attr;
}

// Parses one value at `r` into a node under the parent (or the record);
// FALSE when the database is full or the element is malformed.
bool add_attr(tSDP_DISCOVERY_DB* p_db, hvp::ByteReader& r, tSDP_DISC_REC* p_rec, uint16_t attr_id,
              tSDP_DISC_ATTR* p_parent, int nest_level);

// Takes content by value, so the loop can run to its end without moving the caller's reader.
bool add_children(tSDP_DISCOVERY_DB* p_db, hvp::ByteReader content, tSDP_DISC_REC* p_rec, uint16_t attr_id,
                  tSDP_DISC_ATTR* p_node, int nest_level) {
  while (!content.empty()) {
    if (attr_id == ATTR_ID_ADDITION_PROTO_DESC_LISTS) {
      // A UINT16 0x0004 inside the additional lists heads the protocol list
      // that follows it: a 0x0004 node whose single child is that element.
      hvp::ByteReader peek = content;
      const uint8_t h = peek.u8();
      const uint16_t v = peek.u16be();
      if (peek.ok() && h == SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES) && v == ATTR_ID_PROTOCOL_DESC_LIST) {
        // Only a full match moves content past the UINT16; otherwise the peeked bytes are parsed
        // again below as an ordinary element.
        content = peek;
        auto* p_head = static_cast<tSDP_DISC_ATTR*>(take_node(p_db, sizeof(tSDP_DISC_ATTR)));
        if (p_head == nullptr) return false;
        p_head->attr_id = ATTR_ID_PROTOCOL_DESC_LIST;
        p_head->attr_len_type = static_cast<uint16_t>(DATA_ELE_SEQ_DESC_TYPE << 12);
        append(&p_node->attr_value.v.p_sub_attr, p_head);
        // The head adds no nesting level: its child gets the level of a direct child of p_node.
        // The changed attr_id also keeps this special case from applying again inside that child.
        // A 0x0004 at the very end leaves a head without a child.
        if (!content.empty() &&
            !add_attr(p_db, content, p_rec, ATTR_ID_PROTOCOL_DESC_LIST, p_head, nest_level + 1)) {
          return false;
        }
        continue;
      }
    }
    if (!add_attr(p_db, content, p_rec, attr_id, p_node, nest_level + 1)) return false;
  }
  return content.ok();
}

// Recurses through add_children for sequences. TRUE means that parsing can go on, also when the
// element was dropped; FALSE stops the whole record.
bool add_attr(tSDP_DISCOVERY_DB* p_db, hvp::ByteReader& r, tSDP_DISC_REC* p_rec, uint16_t attr_id,
              tSDP_DISC_ATTR* p_parent, int nest_level) {
  const uint8_t hdr = r.u8();
  uint32_t len = 0;
  if (!sdpu_read_de_len(r, hdr, &len)) return false;
  const uint8_t type = hdr >> 3;
  // Size index 0 means one byte for other types, but a null element carries no data.
  if (type == NULL_DESC_TYPE) len = 0;
  if (len > 0x0FFF) return false;  // the node keeps 12 bits of length
  // Moves r past the whole element, so the early TRUE returns below skip just this one and the
  // next is read from the right place.
  hvp::ByteReader e = r.sub(len);
  if (!r.ok()) return false;

  const bool is_seq = type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE;
  // Bounds the recursion. Top-level values are level 0, so a sequence at level 4 is kept along
  // with its plain values at level 5, while a sequence at level 5 is dropped.
  if (is_seq && nest_level > SDP_DISC_NEST_LIMIT) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - attr nesting too deep");
    return true;
  }
  // The UUID case below reads 16 bytes for any length but 2 and 4, so other lengths must not reach
  // it.
  if (type == UUID_DESC_TYPE && len != 2 && len != 4 && len != 16) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - bad len in UUID attr: %d", len);
    return true;
  }
  if (type == BOOLEAN_DESC_TYPE && len != 1) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - bad len in boolean attr: %d", len);
    return true;
  }

  const size_t head = offsetof(tSDP_DISC_ATTR, attr_value);
  // Sequences need only the child pointer and short values fit the union. Longer ones run on past
  // the struct: a text of 100 bytes takes head + 100, rounded up by take_node.
  const size_t node = (is_seq || len <= 4) ? sizeof(tSDP_DISC_ATTR)
                                           : std::max(sizeof(tSDP_DISC_ATTR), head + static_cast<size_t>(len));
  auto* p_attr = static_cast<tSDP_DISC_ATTR*>(take_node(p_db, node));
  if (p_attr == nullptr) return false;
  p_attr->attr_id = attr_id;
  uint16_t stored_len = static_cast<uint16_t>(len);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&p_attr->attr_value);
  const auto v = e.view(len);

  switch (type) {
    case UINT_DESC_TYPE:
    case TWO_COMP_INT_DESC_TYPE:
      if (len == 1) {
        p_attr->attr_value.v.u8 = v[0];
      } else if (len == 2) {
        p_attr->attr_value.v.u16 = static_cast<uint16_t>((v[0] << 8) | v[1]);
      } else if (len == 4) {
        p_attr->attr_value.v.u32 = (static_cast<uint32_t>(v[0]) << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
      } else if (len != 0) {
        // Integers of other sizes, such as 8 or 16 bytes, stay in wire order, most significant
        // byte first, unlike the converted ones above.
        std::memcpy(bytes, v.data(), len);
      }
      break;
    case UUID_DESC_TYPE:
      if (len == 2) {
        p_attr->attr_value.v.u16 = static_cast<uint16_t>((v[0] << 8) | v[1]);
      } else if (len == 4) {
        const uint32_t u = (static_cast<uint32_t>(v[0]) << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
        // UUIDs shrink to their shortest form, so one service looks the same whatever width the
        // peer chose: 00 00 11 01 is stored as 0x1101 with length 2.
        if (u < 0x10000) {
          p_attr->attr_value.v.u16 = static_cast<uint16_t>(u);
          stored_len = 2;
        } else {
          p_attr->attr_value.v.u32 = u;
        }
      } else if (sdpu_is_base_uuid(v.data())) {
        // In a UUID built on the base, the first four bytes hold the short value:
        // 0000110A-0000-1000-8000-00805F9B34FB becomes 0x110A.
        if (v[0] == 0 && v[1] == 0) {
          p_attr->attr_value.v.u16 = static_cast<uint16_t>((v[2] << 8) | v[3]);
          stored_len = 2;
        } else {
          p_attr->attr_value.v.u32 = (static_cast<uint32_t>(v[0]) << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
          stored_len = 4;
        }
      } else {
        std::memcpy(bytes, v.data(), 16);
      }
      break;
    case TEXT_STR_DESC_TYPE:
    case URL_DESC_TYPE:
      if (len != 0) std::memcpy(bytes, v.data(), len);
      break;
    case BOOLEAN_DESC_TYPE:
      p_attr->attr_value.v.u8 = v[0];
      break;
    default:
      break;
  }
  // Type in the top 4 bits, length in the low 12: a 16-bit UUID gives 0x3002. For a sequence the
  // length is that of its encoded content.
  p_attr->attr_len_type = static_cast<uint16_t>((type << 12) | (stored_len & 0x0FFF));
  // Linked before its children are parsed, so a failure further down leaves the part already read
  // in the database.
  append(p_parent != nullptr ? &p_parent->attr_value.v.p_sub_attr : &p_rec->p_first_attr, p_attr);
  if (is_seq) return add_children(p_db, hvp::ByteReader(v.data(), v.size()), p_rec, attr_id, p_attr, nest_level);
  return true;
}

// Parses one record's attribute sequence (header included) at `r`.
bool save_attr_seq(tCONN_CB* p_ccb, hvp::ByteReader& r) {
  const uint8_t hdr = r.u8();
  if (!r.ok() || (hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Wrong type: 0x%02x in attr_rsp", hdr);
    return false;
  }
  uint32_t seq_len = 0;
  if (!sdpu_read_de_len(r, hdr, &seq_len) || seq_len > r.remaining()) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Bad len in attr_rsp %d", seq_len);
    return false;
  }
  // Confines the attributes to this record and leaves r at the next one, which lets the caller
  // loop over several records.
  hvp::ByteReader s = r.sub(seq_len);
  tSDP_DISCOVERY_DB* p_db = p_ccb->p_db;
  auto* p_rec = static_cast<tSDP_DISC_REC*>(take_node(p_db, sizeof(tSDP_DISC_REC)));
  if (p_rec == nullptr) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - DB full");
    return false;
  }
  // The record joins the list before its attributes are read, so it stays there, partly filled, if
  // one of them fails.
  std::memcpy(p_rec->remote_bd_addr, p_ccb->device_address, BD_ADDR_LEN);
  tSDP_DISC_REC** pp = &p_db->p_first_rec;
  while (*pp != nullptr) pp = &(*pp)->p_next_rec;
  *pp = p_rec;

  while (!s.empty()) {
    const uint8_t id_hdr = s.u8();
    // The content must alternate between a 16-bit attribute id and its value, so another header
    // means the pairing is lost.
    if (id_hdr != SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES)) {
      SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Bad type: 0x%02x or len: %d in attr_rsp", id_hdr, 0);
      return false;
    }
    const uint16_t attr_id = s.u16be();
    if (!s.ok()) return false;
    // A null parent hangs the value directly on the record.
    if (!add_attr(p_db, s, p_rec, attr_id, nullptr, 0)) {
      SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - DB full");
      return false;
    }
  }
  return s.ok();
}

// Appends an attribute-list part to the collecting buffer: the status to end
// with, or SDP_SUCCESS.
tSDP_STATUS collect(tCONN_CB* p_ccb, hvp::ByteReader& r) {
  const uint16_t count = r.u16be();
  if (!r.ok() || count > r.remaining()) return SDP_GENERIC_ERROR;  // count past the PDU
  // Added in 32 bits so that the sum cannot wrap: 4000 bytes held and 100 more make 4100, over the
  // 4096 of the buffer.
  if (static_cast<uint32_t>(p_ccb->list_len) + count > SDP_MAX_LIST_BYTE_COUNT) return SDP_INVALID_PDU_SIZE;
  // Allocated at full size for the first part, then reused for later parts and for the records
  // that follow.
  if (p_ccb->rsp_list == nullptr) {
    p_ccb->rsp_list = static_cast<uint8_t*>(GKI_getbuf(SDP_MAX_LIST_BYTE_COUNT));
    if (p_ccb->rsp_list == nullptr) {
      SDP_TRACE(TRACE_TYPE_ERROR, "SDP - no gki buf to save rsp");
      return SDP_NO_RESOURCES;
    }
  }
  r.bytes(p_ccb->rsp_list + p_ccb->list_len, count);
  p_ccb->list_len = static_cast<uint16_t>(p_ccb->list_len + count);
  return SDP_SUCCESS;
}

// Reads the continuation state into cont (length byte first): the status to
// end with, or SDP_SUCCESS.
tSDP_STATUS read_cont(hvp::ByteReader& r, uint8_t* cont) {
  // cont needs room for the length byte and SDP_MAX_CONTINUATION_LEN more; the length is checked
  // before the bytes are copied.
  cont[0] = r.u8();
  if (!r.ok()) return SDP_GENERIC_ERROR;
  if (cont[0] > SDP_MAX_CONTINUATION_LEN) return SDP_INVALID_CONT_STATE;
  if (!r.bytes(cont + 1, cont[0])) return SDP_GENERIC_ERROR;
  return SDP_SUCCESS;
}

// Follows the peer's continuation state; a server that keeps answering with
// one would hold the transaction and its block for ever, so their number in
// one transaction is bounded.
void send_cont(tCONN_CB* p_ccb, uint8_t pdu, const uint8_t* cont) {
  // Counts over the whole transaction, not per record: 256 continuations are followed and the next
  // one ends it.
  if (++p_ccb->num_cont > SDP_MAX_CONT_PER_TRANSACTION) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - too many continuations: %u", static_cast<unsigned>(p_ccb->num_cont));
    return sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
  }
  send_request(p_ccb, pdu, cont);
}

// The whole list, traced when it came in several parts.
void trace_list(tCONN_CB* p_ccb, uint16_t before) {
  // before is the length held ahead of the last part, so zero means the list came in one piece.
  if (before != 0) sdpu_trace_full_list(p_ccb->rsp_list, p_ccb->list_len);
}

// Appends the list to the caller's raw buffer if it fits whole; otherwise it is left out and
// parsing goes on. With 900 of 1000 bytes used, a list of 150 is skipped. Checking raw_used
// against raw_size first keeps the subtraction from wrapping.
void copy_raw(tCONN_CB* p_ccb) {
  tSDP_DISCOVERY_DB* p_db = p_ccb->p_db;
  if (p_db->raw_data != nullptr && p_db->raw_used <= p_db->raw_size &&
      p_ccb->list_len <= p_db->raw_size - p_db->raw_used) {
    std::memcpy(p_db->raw_data + p_db->raw_used, p_ccb->rsp_list, p_ccb->list_len);
    p_db->raw_used += p_ccb->list_len;
  }
}

void process_service_search_rsp(tCONN_CB* p_ccb, hvp::ByteReader& r) {
  r.u16be();  // TotalServiceRecordCount
  const uint16_t cur = r.u16be();
  // Four bytes per handle: a count of 3 needs 12 bytes left.
  if (!r.ok() || static_cast<size_t>(cur) * 4 > r.remaining()) return sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
  for (uint16_t i = 0; i < cur; ++i) {
    const uint32_t h = r.u32be();
    // Handles beyond the array are read but dropped, as r must reach the continuation state behind
    // them.
    if (p_ccb->num_handles < SDP_MAX_DISC_SERVER_RECS) p_ccb->handles[p_ccb->num_handles++] = h;
  }
  // Tests the total so far, so an empty later part is no failure, while an empty first answer ends
  // the search even if it has a continuation state.
  if (p_ccb->num_handles == 0) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd ServiceSearchRsp, no matches");
    return sdp_disconnect(p_ccb, SDP_NO_RECS_MATCH);
  }
  uint8_t cont[1 + 255];
  const tSDP_STATUS st = read_cont(r, cont);
  if (st != SDP_SUCCESS) return sdp_disconnect(p_ccb, st);
  if (cont[0] != 0) return send_cont(p_ccb, SDP_PDU_SERVICE_SEARCH_REQ, cont);
  // From here the dispatcher accepts only attribute answers, starting with the first handle.
  p_ccb->disc_state = SDP_DISC_WAIT_ATTR;
  p_ccb->cur_handle = 0;
  send_request(p_ccb, SDP_PDU_SERVICE_ATTR_REQ, nullptr);
}

void process_service_attr_rsp(tCONN_CB* p_ccb, hvp::ByteReader& r) {
  const uint16_t before = p_ccb->list_len;
  tSDP_STATUS st = collect(p_ccb, r);
  uint8_t cont[1 + 255];
  if (st == SDP_SUCCESS) st = read_cont(r, cont);
  if (st != SDP_SUCCESS) return sdp_disconnect(p_ccb, st);
  if (cont[0] != 0) return send_cont(p_ccb, SDP_PDU_SERVICE_ATTR_REQ, cont);
  trace_list(p_ccb, before);
  copy_raw(p_ccb);
  hvp::ByteReader list(p_ccb->rsp_list, p_ccb->list_len);
  // An empty list and any parsing failure are reported as SDP_DB_FULL, not just a lack of memory.
  if (p_ccb->list_len == 0 || !save_attr_seq(p_ccb, list)) return sdp_disconnect(p_ccb, SDP_DB_FULL);
  // Empties the buffer but keeps it; otherwise the next record's bytes would land behind this
  // one's.
  p_ccb->list_len = 0;
  if (++p_ccb->cur_handle < p_ccb->num_handles) return send_request(p_ccb, SDP_PDU_SERVICE_ATTR_REQ, nullptr);
  sdp_disconnect(p_ccb, SDP_SUCCESS);
}

void process_service_search_attr_rsp(tCONN_CB* p_ccb, hvp::ByteReader& r) {
  const uint16_t before = p_ccb->list_len;
  tSDP_STATUS st = collect(p_ccb, r);
  uint8_t cont[1 + 255];
  if (st == SDP_SUCCESS) st = read_cont(r, cont);
  if (st != SDP_SUCCESS) return sdp_disconnect(p_ccb, st);
  if (cont[0] != 0) return send_cont(p_ccb, SDP_PDU_SERVICE_SEARCH_ATTR_REQ, cont);
  trace_list(p_ccb, before);
  copy_raw(p_ccb);
  hvp::ByteReader list(p_ccb->rsp_list, p_ccb->list_len);
  // Here the records sit inside one outer sequence, whose header is removed before they are parsed
  // one by one.
  const uint8_t hdr = list.u8();
  if (!list.ok() || (hdr >> 3) != DATA_ELE_SEQ_DESC_TYPE) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Wrong type: 0x%02x in attr_rsp", hdr);
    return sdp_disconnect(p_ccb, SDP_DB_FULL);
  }
  uint32_t seq_len = 0;
  // The outer sequence must fill the collected list exactly, with neither missing nor trailing
  // bytes. An empty one passes and ends in success without records.
  if (!sdpu_read_de_len(list, hdr, &seq_len) || seq_len != list.remaining()) {
    return sdp_disconnect(p_ccb, SDP_INVALID_CONT_STATE);
  }
  while (!list.empty()) {
    if (!save_attr_seq(p_ccb, list)) return sdp_disconnect(p_ccb, SDP_DB_FULL);
  }
  p_ccb->list_len = 0;
  sdp_disconnect(p_ccb, SDP_SUCCESS);
}

}  // namespace

// Starts the transaction once the channel is up. The state is set before sending, since it decides
// which answer will be accepted.
void sdp_disc_connected(tCONN_CB* p_ccb) {
  if (p_ccb->is_attr_search) {
    p_ccb->disc_state = SDP_DISC_WAIT_SEARCH_ATTR;
    send_request(p_ccb, SDP_PDU_SERVICE_SEARCH_ATTR_REQ, nullptr);
  } else {
    // Handles add up over continued answers, so the count must start from zero.
    p_ccb->num_handles = 0;
    p_ccb->disc_state = SDP_DISC_WAIT_HANDLES;
    send_request(p_ccb, SDP_PDU_SERVICE_SEARCH_REQ, nullptr);
  }
}

// Handles one answer: the handler it picks either sends the next request, which restarts the
// timer, or disconnects. p_msg is parsed in place and not freed here.
void sdp_disc_server_rsp(tCONN_CB* p_ccb, BT_HDR* p_msg) {
  btu_stop_timer(&p_ccb->timer_entry);
  // A later part of a list or of the handles continues an exchange.
  const bool continued =
      p_ccb->list_len != 0 || (p_ccb->disc_state == SDP_DISC_WAIT_HANDLES && p_ccb->num_handles != 0);
  sdpu_trace_pdu(p_msg, 1, continued);
  hvp::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset, p_msg->len);
  const uint8_t pdu = r.u8();
  r.u16be();  // transaction id
  const uint16_t param_len = r.u16be();
  // The declared length may be shorter than the message; bytes beyond it are left out of params.
  if (!r.ok() || param_len > r.remaining()) return sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
  hvp::ByteReader params = r.sub(param_len);
  // Id and state must both match, so an answer to another step is not parsed. An error response
  // matches no branch and ends the transaction with SDP_GENERIC_ERROR.
  if (pdu == SDP_PDU_SERVICE_SEARCH_RSP && p_ccb->disc_state == SDP_DISC_WAIT_HANDLES) {
    process_service_search_rsp(p_ccb, params);
  } else if (pdu == SDP_PDU_SERVICE_ATTR_RSP && p_ccb->disc_state == SDP_DISC_WAIT_ATTR) {
    process_service_attr_rsp(p_ccb, params);
  } else if (pdu == SDP_PDU_SERVICE_SEARCH_ATTR_RSP && p_ccb->disc_state == SDP_DISC_WAIT_SEARCH_ATTR) {
    process_service_search_attr_rsp(p_ccb, params);
  } else {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Unexp. PDU: %d in state: %d", pdu, p_ccb->disc_state);
    sdp_disconnect(p_ccb, SDP_GENERIC_ERROR);
  }
}
