// The SDP server: ServiceSearch, ServiceAttribute and ServiceSearchAttribute
// requests answered from the local database, long answers split with a
// 2-byte continuation state.
//
// An attribute answer is cut from its list serialised again for every
// request: the continuation state is the count of list bytes already sent,
// and each response carries the next MaximumAttributeByteCount bytes of the
// list. No per-connection copy of the list is kept, so a later request with a
// larger byte count cannot outgrow one.
#include <algorithm>
#include <cstring>

#include "runtime/btu/btu.h"
#include "sdp/sdp_int.h"

namespace {

constexpr uint16_t kAttrEntryMax = 3 + 3 + SDP_MAX_ATTR_LEN;
constexpr uint16_t kSplittableEntry = 255;  // longer entries are never split

// Writes the part of a virtual byte stream that falls in [start, start + limit).
class ListWindow {
 public:
  ListWindow(size_t start, size_t limit, uint8_t* out) : start_(start), end_(start + limit), out_(out) {}

  void put(const uint8_t* p, size_t n) {
    const size_t lo = std::max(pos_, start_);
    const size_t hi = std::min(pos_ + n, end_);
    if (lo < hi) std::memcpy(out_ + (lo - start_), p + (lo - pos_), hi - lo);
    pos_ += n;
  }
  void entry(const tSDP_ATTRIBUTE* a) {
    uint8_t buf[kAttrEntryMax];
    hvp::ByteWriter w(buf, sizeof(buf));
    sdpu_write_attrib_entry(w, a);
    if (w.pos() > kSplittableEntry && pos_ >= start_ && pos_ < end_ && pos_ + w.pos() > end_) {
      too_big_len_ = static_cast<uint16_t>(w.pos());
    }
    put(buf, w.pos());
  }
  void seq_header(size_t content_len, bool short_form) {
    uint8_t h[3];
    if (short_form) {
      h[0] = SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_BYTE);
      h[1] = static_cast<uint8_t>(content_len);
      put(h, 2);
    } else {
      h[0] = SDP_DE_HDR(DATA_ELE_SEQ_DESC_TYPE, SIZE_IN_NEXT_WORD);
      h[1] = static_cast<uint8_t>(content_len >> 8);
      h[2] = static_cast<uint8_t>(content_len);
      put(h, 3);
    }
  }
  size_t pos() const { return pos_; }
  size_t written() const { return pos_ <= start_ ? 0 : std::min(pos_, end_) - start_; }
  uint16_t too_big_len() const { return too_big_len_; }

 private:
  size_t start_, end_;
  uint8_t* out_;
  size_t pos_ = 0;
  uint16_t too_big_len_ = 0;
};

bool in_ranges(uint16_t id, const tSDP_ATTR_SEQ& seq) {
  for (uint16_t j = 0; j < seq.num_attr; ++j) {
    if (id >= seq.attr_entry[j].start && id <= seq.attr_entry[j].end) return true;
  }
  return false;
}

// The record's requested attributes, each once and in ascending id order
// (the record keeps them sorted) however the ranges overlap.
void put_record_attrs(ListWindow& lw, tSDP_RECORD* p_rec, const tSDP_ATTR_SEQ& seq) {
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const tSDP_ATTRIBUTE& a = p_rec->attribute[i];
    if (in_ranges(a.id, seq)) lw.entry(&a);
  }
}

uint32_t record_attrs_len(tSDP_RECORD* p_rec, const tSDP_ATTR_SEQ& seq) {
  uint32_t n = 0;
  for (uint16_t i = 0; i < p_rec->num_attributes; ++i) {
    const tSDP_ATTRIBUTE& a = p_rec->attribute[i];
    if (in_ranges(a.id, seq)) n += sdpu_get_attrib_entry_len(&a);
  }
  return n;
}

uint8_t* pdu_data(BT_HDR* p) { return reinterpret_cast<uint8_t*>(p + 1) + p->offset; }
size_t pdu_room(BT_HDR* p) { return GKI_get_buf_size(p) - sizeof(BT_HDR) - p->offset; }

// The byte-count limit of one attribute response (after checking the
// continuation); 0 when the request is refused (an error has been sent).
uint16_t list_limit(tCONN_CB* p_ccb, uint16_t max_list_len) {
  const uint16_t mtu = p_ccb->rem_mtu_size;
  if (mtu > 10 && max_list_len >= mtu - 9) max_list_len = static_cast<uint16_t>(mtu - 10);
  // The recorded MTU is at most 256, so is every response.
  return std::min<uint16_t>(max_list_len, SDP_MTU_SIZE - 10);
}

// Reads the continuation state, the last parameter: FALSE with an error
// sent when it is bad. Only the state this server gave for an answer of the
// same kind is valid; bytes after it disagree with the parameter length.
bool read_cont(tCONN_CB* p_ccb, hvp::ByteReader& r, uint16_t trans, uint8_t pdu, uint16_t* p_offset) {
  const uint8_t len = r.u8();
  if (!r.ok()) {
    sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
    return false;
  }
  uint16_t v = 0;
  if (len != 0) {
    v = r.u16be();
    if (len != 2 || !r.ok() || v != p_ccb->cont_offset || p_ccb->cont_pdu != pdu) {
      sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_CONT_STATE, nullptr);
      return false;
    }
  }
  if (!r.empty()) {
    sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_PDU_SIZE, nullptr);
    return false;
  }
  *p_offset = v;
  return true;
}

void process_service_search(tCONN_CB* p_ccb, uint16_t trans, hvp::ByteReader params) {
  const auto all = params.rest();
  tSDP_UUID_SEQ uid_seq;
  const uint8_t* p = sdpu_extract_uid_seq(all.data(), static_cast<uint16_t>(all.size()), &uid_seq);
  if (p == nullptr || uid_seq.num_uids == 0) {
    return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
  }
  hvp::ByteReader r(p, static_cast<size_t>(all.data() + all.size() - p));
  uint16_t max_replies = r.u16be();
  // A count of 0 asks for nothing: not a request the protocol allows.
  if (!r.ok() || max_replies == 0) return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
  max_replies = std::min(max_replies, SDP_MAX_RECORDS);

  uint32_t handles[SDP_MAX_RECORDS];
  uint16_t found = 0;
  for (tSDP_RECORD* rec = sdp_db_service_search(nullptr, &uid_seq); rec != nullptr && found < max_replies;
       rec = sdp_db_service_search(rec, &uid_seq)) {
    handles[found++] = rec->record_handle;
  }

  uint16_t offset = 0;
  if (!read_cont(p_ccb, r, trans, SDP_PDU_SERVICE_SEARCH_REQ, &offset)) return;
  if (offset > found) return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_CONT_STATE, nullptr);

  const uint16_t per_rsp = static_cast<uint16_t>(p_ccb->rem_mtu_size > 12 ? (p_ccb->rem_mtu_size - 12) / 4 : 0);
  const uint16_t left = static_cast<uint16_t>(found - offset);
  const uint16_t now = std::min(left, per_rsp);
  const bool more = now < left;

  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (p_buf == nullptr) {
    SDP_TRACE_LIMITED(TRACE_TYPE_ERROR, "SDP - no buf for search rsp");
    return;
  }
  hvp::ByteWriter w(pdu_data(p_buf), pdu_room(p_buf));
  w.u8(SDP_PDU_SERVICE_SEARCH_RSP);
  w.u16be(trans);
  w.u16be(static_cast<uint16_t>(4 + 4 * now + (more ? 3 : 1)));
  w.u16be(found);
  w.u16be(now);
  for (uint16_t i = 0; i < now; ++i) w.u32be(handles[offset + i]);
  const uint8_t continued = offset != 0;
  if (more) {
    p_ccb->cont_offset = static_cast<uint16_t>(offset + now);
    p_ccb->cont_pdu = SDP_PDU_SERVICE_SEARCH_REQ;
    w.u8(2);
    w.u16be(p_ccb->cont_offset);
  } else {
    p_ccb->cont_offset = 0;
    p_ccb->cont_pdu = 0;
    w.u8(0);
  }
  p_buf->len = static_cast<uint16_t>(w.pos());
  sdpu_trace_pdu(p_buf, 0, continued);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
}

// Sends one attribute response holding the window of the list that `fill`
// produces; the list's total length decides its outer header.
template <typename Fill>
void send_attr_window(tCONN_CB* p_ccb, uint16_t trans, uint8_t req_pdu, uint16_t offset, uint16_t limit,
                      size_t total, Fill fill) {
  if (offset > total) return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_CONT_STATE, nullptr);
  // Byte count, list header and continuation offset are 16 bits wide.
  if (total > 0xFFFF) {
    SDP_TRACE_LIMITED(TRACE_TYPE_ERROR, "SDP - attribute list too long: %u", static_cast<unsigned>(total));
    return sdpu_build_n_send_error(p_ccb, trans, SDP_NO_RESOURCES, nullptr);
  }
  BT_HDR* p_buf = sdpu_get_pdu_buf();
  if (p_buf == nullptr) {
    SDP_TRACE_LIMITED(TRACE_TYPE_ERROR, "SDP - no buf for search rsp");
    return;
  }
  hvp::ByteWriter w(pdu_data(p_buf), pdu_room(p_buf));
  w.u8(static_cast<uint8_t>(req_pdu + 1));
  w.u16be(trans);
  w.u16be(0);  // parameter length, below
  w.u16be(0);  // byte count, below
  uint8_t window[SDP_MTU_SIZE];
  ListWindow lw(offset, std::min<size_t>(limit, sizeof(window)), window);
  fill(lw);
  if (lw.too_big_len() != 0) {
    GKI_freebuf(p_buf);
    SDP_TRACE_LIMITED(TRACE_TYPE_ERROR, "SDP attr too big: max_list_len=%d,attr_len=%d", limit, lw.too_big_len());
    return sdpu_build_n_send_error(p_ccb, trans, SDP_NO_RESOURCES, nullptr);
  }
  const uint16_t count = static_cast<uint16_t>(lw.written());
  w.bytes(window, count);
  const uint16_t next = static_cast<uint16_t>(offset + count);
  const bool more = next < lw.pos();
  if (more) {
    w.u8(2);
    w.u16be(next);
    p_ccb->cont_offset = next;
    p_ccb->cont_pdu = req_pdu;
  } else {
    w.u8(0);
    p_ccb->cont_offset = 0;
    p_ccb->cont_pdu = 0;
  }
  uint8_t* d = w.data();
  const uint16_t plen = static_cast<uint16_t>(w.pos() - 5);
  d[3] = static_cast<uint8_t>(plen >> 8);
  d[4] = static_cast<uint8_t>(plen);
  d[5] = static_cast<uint8_t>(count >> 8);
  d[6] = static_cast<uint8_t>(count);
  p_buf->len = static_cast<uint16_t>(w.pos());
  sdpu_trace_pdu(p_buf, 0, offset != 0);
  L2CA_DataWrite(p_ccb->connection_id, p_buf);
}

// Reads MaximumAttributeByteCount and the AttributeIDList; FALSE with an
// error sent when either is bad.
bool read_attr_params(tCONN_CB* p_ccb, uint16_t trans, hvp::ByteReader& r, uint16_t* p_limit,
                      tSDP_ATTR_SEQ* p_seq) {
  const uint16_t max_list_len = r.u16be();
  // The least byte count the protocol allows; below it no answer can progress.
  if (!r.ok() || max_list_len < SDP_MIN_ATTR_BYTE_COUNT) {
    sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
    return false;
  }
  const auto rest = r.rest();
  const uint8_t* p = sdpu_extract_attr_seq(rest.data(), static_cast<uint16_t>(rest.size()), p_seq);
  if (p == nullptr || p_seq->num_attr == 0 || p > rest.data() + rest.size()) {
    sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
    return false;
  }
  r = hvp::ByteReader(p, static_cast<size_t>(rest.data() + rest.size() - p));
  *p_limit = list_limit(p_ccb, max_list_len);
  return true;
}

void process_service_attr_req(tCONN_CB* p_ccb, uint16_t trans, hvp::ByteReader r) {
  const uint32_t handle = r.u32be();
  if (!r.ok()) return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_SERV_REC_HDL, nullptr);
  uint16_t limit = 0;
  tSDP_ATTR_SEQ seq;
  if (!read_attr_params(p_ccb, trans, r, &limit, &seq)) return;
  tSDP_RECORD* p_rec = sdp_db_find_record(handle);
  if (p_rec == nullptr) return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_SERV_REC_HDL, nullptr);
  uint16_t offset = 0;
  if (!read_cont(p_ccb, r, trans, SDP_PDU_SERVICE_ATTR_REQ, &offset)) return;

  const uint32_t body = record_attrs_len(p_rec, seq);
  const bool short_hdr = body + 3 < 256;
  const size_t total = body + (short_hdr ? 2 : 3);
  send_attr_window(p_ccb, trans, SDP_PDU_SERVICE_ATTR_REQ, offset, limit, total, [&](ListWindow& lw) {
    lw.seq_header(body, short_hdr);
    put_record_attrs(lw, p_rec, seq);
  });
}

void process_service_search_attr_req(tCONN_CB* p_ccb, uint16_t trans, hvp::ByteReader r) {
  const auto all = r.rest();
  tSDP_UUID_SEQ uid_seq;
  const uint8_t* p = sdpu_extract_uid_seq(all.data(), static_cast<uint16_t>(all.size()), &uid_seq);
  if (p == nullptr || uid_seq.num_uids == 0) {
    return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
  }
  r = hvp::ByteReader(p, static_cast<size_t>(all.data() + all.size() - p));
  uint16_t limit = 0;
  tSDP_ATTR_SEQ seq;
  if (!read_attr_params(p_ccb, trans, r, &limit, &seq)) return;
  uint16_t offset = 0;
  if (!read_cont(p_ccb, r, trans, SDP_PDU_SERVICE_SEARCH_ATTR_REQ, &offset)) return;

  uint32_t body = 0;
  for (tSDP_RECORD* rec = sdp_db_service_search(nullptr, &uid_seq); rec != nullptr;
       rec = sdp_db_service_search(rec, &uid_seq)) {
    const uint32_t n = record_attrs_len(rec, seq);
    if (n != 0) body += 3 + n;
  }
  const bool short_hdr = body + 3 < 256;
  const size_t total = body + (short_hdr ? 2 : 3);
  send_attr_window(p_ccb, trans, SDP_PDU_SERVICE_SEARCH_ATTR_REQ, offset, limit, total, [&](ListWindow& lw) {
    lw.seq_header(body, short_hdr);
    for (tSDP_RECORD* rec = sdp_db_service_search(nullptr, &uid_seq); rec != nullptr;
         rec = sdp_db_service_search(rec, &uid_seq)) {
      const uint32_t n = record_attrs_len(rec, seq);
      if (n == 0) continue;  // a record without the attributes is left out
      lw.seq_header(n, false);
      put_record_attrs(lw, rec, seq);
    }
  });
}

}  // namespace

void sdp_server_handle_client_req(tCONN_CB* p_ccb, BT_HDR* p_msg) {
  hvp::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset, p_msg->len);
  const uint8_t pdu_id = r.u8();
  const uint16_t trans = r.u16be();
  const uint16_t param_len = r.u16be();
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_SDP, SDP_INACT_TIMEOUT);
  sdpu_trace_pdu(p_msg, 1, 0);
  // A client waits for each answer: a request that comes while this
  // channel's answers still wait in L2CAP is part of a flood, and answering
  // it would take buffers without bound.
  if (L2CA_FlushChannel(p_ccb->connection_id, 0) >= SDP_MAX_QUEUED_RSP) {
    sdp_cb.reqs_dropped++;
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - answers waiting, request dropped (%u), CID: 0x%x",
                      static_cast<unsigned>(sdp_cb.reqs_dropped), p_ccb->connection_id);
    return;
  }
  if (!r.ok() || param_len != r.remaining()) {
    return sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_PDU_SIZE, nullptr);
  }
  hvp::ByteReader params = r.sub(param_len);
  switch (pdu_id) {
    case SDP_PDU_SERVICE_SEARCH_REQ:
      process_service_search(p_ccb, trans, params);
      break;
    case SDP_PDU_SERVICE_ATTR_REQ:
      process_service_attr_req(p_ccb, trans, params);
      break;
    case SDP_PDU_SERVICE_SEARCH_ATTR_REQ:
      process_service_search_attr_req(p_ccb, trans, params);
      break;
    default:
      sdpu_build_n_send_error(p_ccb, trans, SDP_INVALID_REQ_SYNTAX, nullptr);
      SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - server got unknown PDU: 0x%x", pdu_id);
      break;
  }
}
