// The local service database: 20 records of up to 13 sorted attributes whose
// values sit in a 350-byte pad of the record.
#include <cstring>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_int.h"

namespace {

// The functions here all work on this single global database and take no lock of their own.
tSDP_DB& db() { return sdp_cb.server_db; }

// True when the element content holds the UUID, searching nested sequences
// down to three levels below the attribute's own.
bool find_uuid_in_seq(hvp::ByteReader r, const uint8_t* p_uuid, uint16_t uuid_len, int level) {
  // Each pass reads one element: header, length, then the content as a separate reader. The outer
  // reader is thus already behind the element, whatever the content turns out to be.
  while (!r.empty()) {
    const uint8_t hdr = r.u8();
    uint32_t len = 0;
    if (!sdpu_read_de_len(r, hdr, &len)) return false;
    // A null element has no content, so whatever length was derived from its header is dropped
    // before the content is cut out.
    if ((hdr >> 3) == NULL_DESC_TYPE) len = 0;
    hvp::ByteReader e = r.sub(len);
    // A length that the reader cannot satisfy ends the search as not found, before any of the
    // content is used.
    if (!r.ok()) return false;
    const uint8_t type = hdr >> 3;
    if (type == UUID_DESC_TYPE) {
      const auto v = e.view(len);
      if (sdpu_compare_uuid_arrays(p_uuid, uuid_len, v.data(), static_cast<uint16_t>(len))) return true;
    } else if (type == DATA_ELE_SEQ_DESC_TYPE && level < 3) {
      if (find_uuid_in_seq(e, p_uuid, uuid_len, level + 1)) return true;
    }
  }
  return false;
}

// Looks at UUID values directly and at sequences through find_uuid_in_seq. Attributes of other
// types, alternatives included, cannot produce a match.
bool uuid_in_record(const tSDP_RECORD* p_rec, const uint8_t* p_uuid, uint16_t uuid_len) {
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const tSDP_ATTRIBUTE& a = p_rec->attribute[i];
    if (a.type == UUID_DESC_TYPE) {
      if (sdpu_compare_uuid_arrays(p_uuid, uuid_len, a.value_ptr, static_cast<uint16_t>(a.len))) return true;
    } else if (a.type == DATA_ELE_SEQ_DESC_TYPE) {
      if (find_uuid_in_seq(hvp::ByteReader(a.value_ptr, a.len), p_uuid, uuid_len, 0)) return true;
    }
  }
  return false;
}

tSDP_ATTRIBUTE* find_attr(tSDP_RECORD* p_rec, uint16_t id) {
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    if (p_rec->attribute[i].id == id) return &p_rec->attribute[i];
  }
  return nullptr;
}

void trace_add(uint32_t handle, uint16_t attr_id, uint8_t type, uint32_t len, const uint8_t* p_val) {
  // Hex takes two characters a byte and plain text one, hence the two different limits below. The
  // last byte is never written and stays 0 as the terminator. The bytes 01 00 are shown as 0100.
  char shown[2 * SDP_LIST_WORK_AREA + 1] = {};
  if (p_val != nullptr) {
    if (type == UINT_DESC_TYPE || type == TWO_COMP_INT_DESC_TYPE || type == UUID_DESC_TYPE ||
        type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const uint32_t n = len < SDP_LIST_WORK_AREA ? len : SDP_LIST_WORK_AREA;
      for (uint32_t i = 0; i < n; ++i) {
        shown[2 * i] = kHex[p_val[i] >> 4];
        shown[2 * i + 1] = kHex[p_val[i] & 0xF];
      }
    } else {
      // Printable characters only, and never past the value.
      const uint32_t n = len < 2 * SDP_LIST_WORK_AREA ? len : 2 * SDP_LIST_WORK_AREA;
      for (uint32_t i = 0; i < n && p_val[i] != 0; ++i) shown[i] = (p_val[i] >= 0x20 && p_val[i] < 0x7F) ? p_val[i] : '.';
    }
  }
  SDP_TRACE(TRACE_TYPE_DEBUG, "SDP_AddAttribute: handle:%X, id:%04X, type:%d, len:%d, p_val:%p, *p_val:%s", handle, attr_id,
         type, len, static_cast<const void*>(p_val), shown);
}

}  // namespace

// The result points into the record array. SDP_DeleteRecord moves later records down, so the
// pointer must not be kept across a deletion.
tSDP_RECORD* sdp_db_find_record(uint32_t handle) {
  for (uint16_t i = 0; i < db().num_records; ++i) {
    if (db().record[i].record_handle == handle) return &db().record[i];
  }
  return nullptr;
}

// Both bounds are inclusive. As the attributes are sorted, the first hit has the lowest id in the
// range, so a caller can step through a range by raising start_attr past each hit; equal bounds
// ask for one id.
tSDP_ATTRIBUTE* sdp_db_find_attr_in_rec(tSDP_RECORD* p_rec, uint16_t start_attr, uint16_t end_attr) {
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    tSDP_ATTRIBUTE& a = p_rec->attribute[i];
    if (a.id >= start_attr && a.id <= end_attr) return &a;
  }
  return nullptr;
}

tSDP_RECORD* sdp_db_service_search(tSDP_RECORD* p_rec, const tSDP_UUID_SEQ* p_seq) {
  // Continues with the slot behind p_rec: the record in slot 4 leads to slot 5. This is pointer
  // arithmetic on the array, so p_rec must be null or an element of it.
  uint16_t i = p_rec == nullptr ? 0 : static_cast<uint16_t>(p_rec - db().record + 1);
  for (; i < db().num_records; ++i) {
    tSDP_RECORD* r = &db().record[i];
    bool all = true;
    // A record has to contain every UUID of the sequence, in whichever attributes they appear. An
    // empty sequence rules nothing out and matches the next record.
    for (uint16_t u = 0; u < p_seq->num_uids && all; ++u) {
      all = uuid_in_record(r, p_seq->uuid_entry[u].value, p_seq->uuid_entry[u].len);
    }
    if (all) return r;
  }
  return nullptr;
}

uint32_t SDP_CreateRecord() {
  tSDP_DB& d = db();
  if (d.num_records >= SDP_MAX_RECORDS) {
    SDP_TRACE(TRACE_TYPE_ERROR, "SDP_CreateRecord fail, exceed maximum records:%d", SDP_MAX_RECORDS);
    return 0;
  }
  tSDP_RECORD* r = &d.record[d.num_records];
  // The slot may still hold a deleted record, since deletion only lowers the count. Clearing it
  // also resets the attribute count and the pad's fill level, on which SDP_AddAttribute relies.
  std::memset(r, 0, sizeof(*r));
  // Handles ascend along the array, so one more than the last is unused. With handles H, H+1 and
  // H+2, deleting the middle one makes the next H+3; deleting the last one makes H+2 available
  // again.
  r->record_handle = d.num_records == 0 ? SDP_FIRST_DB_HANDLE : d.record[d.num_records - 1].record_handle + 1;
  // The count has to go up before the handle attribute is added, because SDP_AddAttribute looks
  // the record up by handle among the counted slots.
  d.num_records++;
  // Attribute values are stored in the big-endian order in which SDP sends them.
  uint8_t be[4] = {static_cast<uint8_t>(r->record_handle >> 24), static_cast<uint8_t>(r->record_handle >> 16),
                   static_cast<uint8_t>(r->record_handle >> 8), static_cast<uint8_t>(r->record_handle)};
  SDP_AddAttribute(r->record_handle, ATTR_ID_SERVICE_RECORD_HDL, UINT_DESC_TYPE, 4, be);
  return r->record_handle;
}

BOOLEAN SDP_DeleteRecord(uint32_t handle) {
  tSDP_DB& d = db();
  if (handle == 0 || d.num_records == 0) {
    // Lowering the count is enough to empty the database; old contents are cleared when a slot is
    // taken again. The primary handle must go too, or it would name a record that is no longer
    // there.
    d.num_records = 0;
    d.di_primary_handle = 0;
    return TRUE;
  }
  tSDP_RECORD* r = sdp_db_find_record(handle);
  if (r == nullptr) return FALSE;
  const uint16_t idx = static_cast<uint16_t>(r - d.record);
  // Closes the gap by moving each later record down one slot, which keeps the array dense and its
  // handles ascending.
  for (uint16_t i = idx; i + 1 < d.num_records; ++i) {
    std::memcpy(&d.record[i], &d.record[i + 1], sizeof(tSDP_RECORD));
    for (uint16_t a = 0; a < d.record[i].num_attributes; ++a) {
      tSDP_ATTRIBUTE& at = d.record[i].attribute[a];
      // The copied pointer still aims at the pad of the slot it came from. Its offset there is
      // kept and applied to the new pad: a value at offset 4 of slot 3 ends up at offset 4 of slot
      // 2.
      at.value_ptr = d.record[i].attr_pad + (at.value_ptr - d.record[i + 1].attr_pad);
    }
  }
  d.num_records--;
  if (handle == d.di_primary_handle) d.di_primary_handle = 0;
  return TRUE;
}

BOOLEAN SDP_DeleteAttribute(uint32_t handle, uint16_t attr_id) {
  tSDP_RECORD* r = sdp_db_find_record(handle);
  if (r == nullptr) return FALSE;
  tSDP_ATTRIBUTE* a = find_attr(r, attr_id);
  if (a == nullptr) return FALSE;
  SDP_TRACE(TRACE_TYPE_API, "Deleting attr_id 0x%04x for handle 0x%x", attr_id, handle);
  // Length and position are saved now, because the shift of the attribute array below overwrites
  // the entry that a points to.
  const uint32_t len = a->len;
  uint8_t* gap = a->value_ptr;
  const uint8_t* pad_end = r->attr_pad + r->free_pad_ptr;
  // Values packed after it move down, and so do their pointers.
  if (len != 0) std::memmove(gap, gap + len, static_cast<size_t>(pad_end - (gap + len)));
  const uint16_t idx = static_cast<uint16_t>(a - r->attribute);
  for (uint16_t i = idx; i + 1 < r->num_attributes; ++i) r->attribute[i] = r->attribute[i + 1];
  r->num_attributes--;
  for (uint16_t i = 0; i < r->num_attributes; ++i) {
    // Only values stored behind the removed one have moved. If 2 bytes at offset 4 go, a value at
    // offset 6 is now at offset 4, while one at offset 0 stays. Pad order is the order of adding,
    // not of ids, so each attribute has to be checked.
    if (r->attribute[i].value_ptr > gap) r->attribute[i].value_ptr -= len;
  }
  r->free_pad_ptr -= len;
  return TRUE;
}

BOOLEAN SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len,
                         const uint8_t* p_val) {
  // Traced ahead of the checks, so refused additions show up as well.
  if (sdp_traces(TRACE_TYPE_DEBUG)) trace_add(handle, attr_id, attr_type, attr_len, p_val);
  tSDP_RECORD* r = sdp_db_find_record(handle);
  if (r == nullptr) return FALSE;
  if (attr_len != 0 && p_val == nullptr) {
    SDP_TRACE(TRACE_TYPE_ERROR, "SDP_AddAttribute fail, length exceed maximum: ID %d: attr_len:%d ", attr_id, attr_len);
    return FALSE;
  }
  // Judged against the record as it will be once an old value is gone, so a
  // refused replacement leaves the old value in place.
  const tSDP_ATTRIBUTE* old = find_attr(r, attr_id);
  // With 300 bytes in use, 40 of them by the old value, a new value of 60 is judged as 260 + 60 =
  // 320 and accepted.
  const uint32_t used = r->free_pad_ptr - (old != nullptr ? old->len : 0);
  const uint16_t count = static_cast<uint16_t>(r->num_attributes - (old != nullptr ? 1 : 0));
  if (count >= SDP_MAX_REC_ATTR) return FALSE;
  // A value other than text must leave at least one byte of the pad free: with 340 bytes used, 9
  // more are accepted and 10 are refused. Text is shortened instead, so a text of 20 keeps its
  // first 10 bytes and fills the pad.
  if (used + attr_len >= SDP_MAX_ATTR_LEN) {
    if (attr_type != TEXT_STR_DESC_TYPE) {
      SDP_TRACE(TRACE_TYPE_ERROR, "SDP_AddAttribute fail, length exceed maximum: ID %d: attr_len:%d ", attr_id, attr_len);
      return FALSE;
    }
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP_AddAttribute: attr_len:%d too long. truncate to (%d)", attr_len,
           SDP_MAX_ATTR_LEN - used);
    attr_len = SDP_MAX_ATTR_LEN - used;
  }
  // Happens only after the last check that can refuse. It moves bytes within the pad, so p_val
  // must not point into this record.
  if (old != nullptr) SDP_DeleteAttribute(handle, attr_id);

  // Finds the first attribute with a larger id and opens a slot there. The ascending order is what
  // makes sdp_db_find_attr_in_rec return the lowest match.
  uint16_t pos = 0;
  while (pos < r->num_attributes && r->attribute[pos].id < attr_id) pos++;
  for (uint16_t i = r->num_attributes; i > pos; --i) r->attribute[i] = r->attribute[i - 1];
  tSDP_ATTRIBUTE& a = r->attribute[pos];
  a.id = attr_id;
  a.type = attr_type;
  a.len = attr_len;
  // The bytes always go at the end of the used part of the pad; only the attribute entries are
  // sorted.
  a.value_ptr = r->attr_pad + r->free_pad_ptr;
  if (attr_len != 0) std::memcpy(a.value_ptr, p_val, attr_len);
  r->free_pad_ptr += attr_len;
  r->num_attributes++;
  return TRUE;
}

int32_t SDP_ReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len) {
  tSDP_RECORD* r = sdp_db_find_record(handle);
  if (r == nullptr || p_data == nullptr || p_data_len == nullptr || *p_data_len < 3) return -1;
  const int32_t cap = *p_data_len;
  // Three bytes are left free in front for the sequence header, whose form is known only once the
  // content has been written.
  hvp::ByteWriter w(p_data + 3, static_cast<size_t>(cap - 3));
  for (uint16_t i = 0; i < r->num_attributes; ++i) {
    const tSDP_ATTRIBUTE& a = r->attribute[i];
    // The subtraction is done in signed 64-bit arithmetic, so that less than 6 bytes of room gives
    // a negative limit instead of wrapping round. Writing stops at the first attribute that does
    // not fit, and the shorter record still counts as a success.
    if (static_cast<int64_t>(a.len) > static_cast<int64_t>(w.remaining()) - 6 ||
        sdpu_get_attrib_entry_len(&a) > w.remaining()) {
      break;
    }
    sdpu_write_attrib_entry(w, &a);
  }
  const int32_t whole = static_cast<int32_t>(w.pos() + 3);
  // The short header takes two bytes, so it is placed right before the content and byte 0 is
  // unused. For 40 bytes of content whole is 43, the stored length is 40, *p_data_len is 42 and
  // the result, 1, is the start offset.
  if (whole < 256) {
    p_data[1] = SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE);
    p_data[2] = static_cast<uint8_t>(whole - 3);
    *p_data_len = whole - 1;
    return 1;
  }
  // The long header fills all three reserved bytes. For 300 bytes of content the length bytes are
  // 1 and 44, and the sequence starts at offset 0.
  p_data[0] = SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_WORD);
  p_data[1] = static_cast<uint8_t>((whole - 3) >> 8);
  p_data[2] = static_cast<uint8_t>(whole - 3);
  *p_data_len = whole;
  return 0;
}

// ---- Value builders ----

namespace {

// The builders write without checking each step; this one test of the writer turns an overrun into
// a refusal before the record is touched.
BOOLEAN add_seq(uint32_t handle, uint16_t attr_id, const hvp::ByteWriter& w) {
  if (!w.ok()) {
    SDP_TRACE(TRACE_TYPE_ERROR, "SDP: attribute 0x%04x refused, its list passes the %d-byte work area", attr_id,
           SDP_LIST_WORK_AREA);
    return FALSE;
  }
  return SDP_AddAttribute(handle, attr_id, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(w.pos()), w.data());
}

// One protocol element sequence {UUID16, parameters}.
void write_proto_elem(hvp::ByteWriter& w, const tSDP_PROTOCOL_ELEM& e) {
  // Bounds the count by the size of params, so that a larger num_params does not read past the
  // array.
  const uint16_t np = e.num_params < SDP_MAX_PROTOCOL_PARAMS ? e.num_params : SDP_MAX_PROTOCOL_PARAMS;
  const bool rfcomm = e.protocol_uuid == UUID_PROTOCOL_RFCOMM;
  w.u8(SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE));
  // The UUID takes 3 bytes with its header, and each parameter 2 for RFCOMM or 3 otherwise. RFCOMM
  // with one channel gives 3 + 2 = 5, L2CAP with one parameter 3 + 3 = 6.
  w.u8(static_cast<uint8_t>(3 + np * (rfcomm ? 2 : 3)));
  w.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_TWO_BYTES));
  w.u16be(e.protocol_uuid);
  for (uint16_t i = 0; i < np; ++i) {
    if (rfcomm) {
      w.u8(SDP_DE_HDR(UINT_DESC_TYPE, SIZE_ONE_BYTE));
      // Only the low byte is sent, so an RFCOMM parameter has to be below 256.
      w.u8(static_cast<uint8_t>(e.params[i]));
    } else {
      w.u8(SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES));
      w.u16be(e.params[i]);
    }
  }
}

}  // namespace

BOOLEAN SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t* p_service_uuids) {
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_services; ++i) {
    w.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_TWO_BYTES));
    w.u16be(p_service_uuids[i]);
  }
  return add_seq(handle, ATTR_ID_SERVICE_CLASS_ID_LIST, w);
}

BOOLEAN SDP_AddLanguageBaseAttrIDList(uint32_t handle, uint16_t lang, uint16_t char_enc, uint16_t base_id) {
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, sizeof(buf));
  // One group of three values, 9 bytes in all, in the order language, encoding, base id. Calling
  // again replaces the group rather than adding a second one.
  for (uint16_t v : {lang, char_enc, base_id}) {
    w.u8(SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES));
    w.u16be(v);
  }
  return add_seq(handle, ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST, w);
}

BOOLEAN SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version) {
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, sizeof(buf));
  w.u8(SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE));
  // Content length of the one descriptor: 3 bytes for the UUID and 3 for the version, each with
  // its header byte.
  w.u8(6);
  w.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_TWO_BYTES));
  w.u16be(profile_uuid);
  w.u8(SDP_DE_HDR(UINT_DESC_TYPE, SIZE_TWO_BYTES));
  w.u16be(version);
  return add_seq(handle, ATTR_ID_BT_PROFILE_DESC_LIST, w);
}

// The elements are written in the order given, and that order is what a peer sees.
BOOLEAN SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTOCOL_ELEM* p_elem_list) {
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_elem; ++i) write_proto_elem(w, p_elem_list[i]);
  return add_seq(handle, ATTR_ID_PROTOCOL_DESC_LIST, w);
}

BOOLEAN SDP_AddAdditionProtoLists(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_LIST_ELEM* p_proto_list) {
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, sizeof(buf));
  for (uint16_t l = 0; l < num_elem; ++l) {
    const tSDP_PROTO_LIST_ELEM& list = p_proto_list[l];
    const uint16_t n = list.num_elems < SDP_MAX_LIST_ELEMS ? list.num_elems : SDP_MAX_LIST_ELEMS;
    // Each inner list is built apart because its length byte has to be written in front of it.
    uint8_t inner[SDP_LIST_WORK_AREA];
    hvp::ByteWriter iw(inner, sizeof(inner));
    for (uint16_t i = 0; i < n; ++i) write_proto_elem(iw, list.list_elem[i]);
    if (!iw.ok() || iw.pos() > 255) return add_seq(handle, ATTR_ID_ADDITION_PROTO_DESC_LISTS, iw);
    w.u8(SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE));
    w.u8(static_cast<uint8_t>(iw.pos()));
    w.bytes(inner, iw.pos());
  }
  return add_seq(handle, ATTR_ID_ADDITION_PROTO_DESC_LISTS, w);
}

BOOLEAN SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t* p_uuids) {
  // Too many UUIDs shorten the list with a warning rather than failing the call; the first ones
  // are kept.
  if (num_uuids > SDP_MAX_UUID_SEQ_ADD) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP_AddUuidSequence - too long, add %d uuids of %d", SDP_MAX_UUID_SEQ_ADD, num_uuids);
    num_uuids = SDP_MAX_UUID_SEQ_ADD;
  }
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, sizeof(buf));
  for (uint16_t i = 0; i < num_uuids; ++i) {
    w.u8(SDP_DE_HDR(UUID_DESC_TYPE, SIZE_TWO_BYTES));
    w.u16be(p_uuids[i]);
  }
  return add_seq(handle, attr_id, w);
}

BOOLEAN SDP_AddSequence(uint32_t handle, uint16_t attr_id, uint16_t num_elem, const uint8_t type[],
                        const uint8_t len[], const uint8_t* const p_val[]) {
  uint8_t buf[SDP_LIST_WORK_AREA];
  hvp::ByteWriter w(buf, SDP_MAX_SEQ_VALUE);
  for (uint16_t i = 0; i < num_elem; ++i) {
    // Lengths of 1, 2, 4, 8 and 16 are expressed by the header byte itself; other lengths need an
    // extra length byte behind it.
    uint8_t size = SIZE_IN_NEXT_BYTE;
    switch (len[i]) {
      case 1: size = SIZE_ONE_BYTE; break;
      case 2: size = SIZE_TWO_BYTES; break;
      case 4: size = SIZE_FOUR_BYTES; break;
      case 8: size = SIZE_EIGHT_BYTES; break;
      case 16: size = SIZE_SIXTEEN_BYTES; break;
      default: break;
    }
    // Header, optional length byte and value: a 4-byte value needs 5 bytes, a 5-byte value 7.
    // Testing this first means that an element is written whole or not at all.
    const size_t need = 1u + (size == SIZE_IN_NEXT_BYTE ? 1u : 0u) + len[i];
    if (need > w.remaining()) {
      // With nothing written yet there is no shortened list to offer, so the record is left as it
      // was. Later on, the elements already written are still added.
      if (i == 0) {
        SDP_TRACE(TRACE_TYPE_ERROR, "SDP_AddSequence - too long(attribute is not added)!!");
        return FALSE;
      }
      SDP_TRACE(TRACE_TYPE_WARNING, "SDP_AddSequence - too long, add %d elements of %d", i, num_elem);
      break;
    }
    w.u8(SDP_DE_HDR(type[i], size));
    if (size == SIZE_IN_NEXT_BYTE) w.u8(len[i]);
    w.bytes(p_val[i], len[i]);
  }
  return SDP_AddAttribute(handle, attr_id, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(w.pos()), buf);
}
